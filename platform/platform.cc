// Host-independent parts of the platform layer.
#include "platform/platform.h"

#include <cerrno>

#include "util/errors.h"
#include "util/strutil.h"

namespace vandrel {

bool WildcardMatch(std::string_view pattern, std::string_view name) {
  // Iterative match with one backtrack point: linear in practice, never exponential.
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || LowerAscii(pattern[p]) == LowerAscii(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool IsAbsentError(int err) { return err == ENOENT || err == ENOTDIR; }

std::string DirectoryPart(const std::string& path) {
  size_t pos = path.rfind('/');
  return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

std::string ReadWholeFile(Platform& platform, const std::string& path) {
  auto stream = platform.OpenFile(path, OpenMode::kRead);
  std::string data;
  int64_t size = stream->Size();
  if (size < 0) throw StreamError("Stream read error");
  data.resize(static_cast<size_t>(size));
  stream->ReadBuffer(data.data(), size);
  return data;
}

}  // namespace vandrel
