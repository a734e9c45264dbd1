/*
 * Splits paths at the host's separators, readies a directory for a name to be appended, and tells
 * an absent name from other errors.
 */
#include "platform/host_paths.h"

#include <cerrno>
#include <string>

namespace vandrel {

bool IsAbsentError(int err) { return err == ENOENT || err == ENOTDIR; }

std::string DirectoryPart(const std::string& path) {
#ifdef _WIN32
  const size_t pos = path.find_last_of("\\/");
  // Only a path without a separator gets here: "C:x" gives "C:", while "C:\in\x" is cut after its
  // last backslash.
  if (pos == std::string::npos && path.size() >= 2 && path[1] == ':') return path.substr(0, 2);
#else
  const size_t pos = path.rfind('/');
#endif
  return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

std::string DirectoryPrefix(std::string dir) {
#ifdef _WIN32
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir;
  if (dir.size() == 2 && dir[1] == ':') return dir;
  const size_t last = dir.find_last_of("\\/");
  dir += last == std::string::npos ? '\\' : dir[last];
#else
  if (dir.empty() || dir.back() != '/') dir += '/';
#endif
  return dir;
}

}  // namespace vandrel
