// Texts of the program's own errors.
#include "util/errors.h"

#include <cstring>

#include "util/strutil.h"

namespace vandrel {

// Fills in the detail text that travels beside an error's unchanging what(): at construction for
// malformed streams and file errors, and later through AddContext, which prefixes Reason(), so
// each further call puts its context outermost.
void Error::AddContext(std::string_view context) {
  std::string detail(context);
  detail += ": ";
  detail += Reason();
  detail_ = std::move(detail);
}

StreamError StreamError::Malformed(std::string detail) {
  StreamError error;
  error.set_detail(std::move(detail));
  return error;
}

ListError::ListError(long long index)
    : Error(StrPrintf("List index exceeds bounds (%lld)", index)) {}

FileError::FileError(const std::string& what, const std::string& path, int err)
    : Error(what + " \"" + path + "\"" + (err ? std::string(". ") + std::strerror(err) : "")),
      action_(what),
      err_(err) {
  set_path(path);
  std::string detail = what;
  // An empty `what` has no first letter to change.
  if (!detail.empty()) detail[0] = LowerAscii(detail[0]);
  if (err) detail += std::string(": ") + std::strerror(err);
  set_detail(std::move(detail));
}

}  // namespace vandrel
