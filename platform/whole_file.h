// A whole file in one read, through the host layer.
#ifndef VANDREL_PLATFORM_WHOLE_FILE_H_
#define VANDREL_PLATFORM_WHOLE_FILE_H_

#include <string>

#include "platform/platform.h"

namespace vandrel {

// Reads a whole file with one read; raises FileError when it cannot be opened, StreamError
// when it cannot be read whole.
std::string ReadWholeFile(Platform& platform, const std::string& path);

}  // namespace vandrel

#endif  // VANDREL_PLATFORM_WHOLE_FILE_H_
