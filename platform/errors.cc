// Texts of the class library's errors.
#include "platform/errors.h"

#include <cstring>

#include "platform/strutil.h"

namespace vandrel {

// Message texts are put together once, in the constructors, and passed to the base class.
EListError::EListError(long long index)
    : EError(StrPrintf("List index exceeds bounds (%lld)", index)) {}

// An err of 0 drops the strerror part.
EFileError::EFileError(const std::string& what, const std::string& path, int err)
    : EError(what + " \"" + path + "\"" + (err ? std::string(". ") + std::strerror(err) : "")),
      path_(path),
      err_(err) {}

}  // namespace vandrel
