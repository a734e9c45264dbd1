// The hosts' conventions for names and paths: the longest name, which errors mean "absent", and
// which bytes separate a path's parts. They differ between hosts, so they live with the host
// layer.
#ifndef VANDREL_PLATFORM_HOST_PATHS_H_
#define VANDREL_PLATFORM_HOST_PATHS_H_

#include <cstddef>
#include <string>

namespace vandrel {

// The longest file name (without its directory) the hosts take: NAME_MAX on POSIX file systems.
constexpr size_t kLongestFileName = 255;

// True for the host errors that mean a name does not exist: ENOENT, and ENOTDIR (a component of
// the path is not a directory). Every other error is a failure, not an answer.
bool IsAbsentError(int err);

// The directory part of a path up to and including its last separator ("" when it has none). On
// POSIX hosts only '/' separates: '\\' and ':' are ordinary bytes of a name. On Windows '\\' and
// '/' do, and so does the ':' of a drive ("C:name" is in the current directory of drive C).
std::string DirectoryPart(const std::string& path);

// `dir` made ready for a name to be appended: a separator is added unless it ends in one. On
// Windows that is the separator `dir` uses already ('\\' when it has none), so that a path the
// run prints has one kind, and a drive alone ("C:") stays as it is, the current directory of
// that drive.
std::string DirectoryPrefix(std::string dir);

}  // namespace vandrel

#endif  // VANDREL_PLATFORM_HOST_PATHS_H_
