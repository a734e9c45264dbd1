// Host-independent parts of the platform layer.
#include "platform/platform.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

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

std::vector<FileWritten> Platform::WriteFiles(std::span<const FileWrite> files) {
  std::vector<FileWritten> out(files.size());
  std::vector<std::unique_ptr<Stream>> streams;
  for (size_t i = 0; i < files.size(); ++i) {
    try {
      std::unique_ptr<Stream> stream = OpenFile(files[i].path, OpenMode::kCreate);
      out[i].created = true;
      files[i].write(*stream);
      streams.push_back(std::move(stream));
    } catch (...) {
      out[i].error = std::current_exception();
      return out;
    }
  }
  std::vector<Stream*> open;
  for (const auto& stream : streams) open.push_back(stream.get());
  const std::vector<IoStatus> flushed = FlushFiles(open);
  for (size_t i = 0; i < flushed.size(); ++i)
    if (!flushed[i])
      out[i].error =
          std::make_exception_ptr(FileError("Cannot write file", files[i].path, flushed[i].err()));
  return out;
}

uint64_t Platform::SteadyMilliseconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void Platform::Pause(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

const char* FileKindName(FileKind kind) {
  switch (kind) {
    case FileKind::kAbsent:
      return "nothing";
    case FileKind::kRegular:
      return "a file";
    case FileKind::kDirectory:
      return "a directory";
    case FileKind::kLink:
      return "a symbolic link";
    case FileKind::kOther:
      return "a device, FIFO or socket";
  }
  return "?";
}

bool IsAbsentError(int err) { return err == ENOENT || err == ENOTDIR; }

std::string DirectoryPart(const std::string& path) {
#ifdef _WIN32
  const size_t pos = path.find_last_of("\\/");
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

bool FixedTimeFromEnvironment(DateTime* out) {
  const char* text = std::getenv("VANDREL_FIXED_TIME");
  if (text == nullptr) return false;
  DateTimeParts p;
  if (std::sscanf(text, "%d-%d-%d %d:%d:%d", &p.year, &p.month, &p.day, &p.hour, &p.minute,
                  &p.second) != 6)
    return false;
  return TryEncodeDateTime(p, out);
}

std::optional<uint32_t> FixedSeedFromEnvironment() {
  const char* env = std::getenv("VANDREL_FIXED_SEED");
  if (env == nullptr) return std::nullopt;
  std::string_view text = env;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9'                 ? c - '0'
                : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
    if (digit < 0) return std::nullopt;
    value = value * base + static_cast<uint64_t>(digit);
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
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

// A platform without the calls for external unpackers fails them as a host without them would.
std::vector<DirItem> Platform::ListDir(const std::string& dir) {
  throw FileError("Cannot list directory", dir, ENOSYS);
}
IoStatus Platform::CreateDir(const std::string&) { return IoStatus::Failure(ENOSYS); }
IoStatus Platform::RemoveTree(const std::string&) { return IoStatus::Failure(ENOSYS); }
std::string Platform::FullPath(const std::string& path) {
  throw FileError("Cannot examine", path, ENOSYS);
}
ProgramOutcome Platform::RunProgram(const ProgramRun& run) {
  throw FileError("Cannot run program", run.argv.empty() ? "" : run.argv[0], ENOSYS);
}

}  // namespace vandrel
