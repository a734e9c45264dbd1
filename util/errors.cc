// Texts of the class library's errors.
#include "util/errors.h"

#include <cstring>

#include "util/strutil.h"

namespace vandrel {

ListError::ListError(long long index)
    : Error(StrPrintf("List index exceeds bounds (%lld)", index)) {}

FileError::FileError(const std::string& what, const std::string& path, int err)
    : Error(what + " \"" + path + "\"" + (err ? std::string(". ") + std::strerror(err) : "")),
      action_(what),
      path_(path),
      err_(err) {}

}  // namespace vandrel
