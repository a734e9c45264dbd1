// The platform layer on Windows: the ANSI file functions (names in toss_cfg.ini are bytes in the
// system's ANSI code page), share modes for "writing by others excluded", the Win32 clock.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h must come first for bcrypt.h.
#include <bcrypt.h>

// windows.h names its A/W pairs by macros; the Platform methods of these names are ours.
#undef DeleteFile
#undef CreateFile

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <random>

#include "platform/platform.h"
#include "util/errors.h"

namespace vandrel {
namespace {

// Held open without sharing while a run works in its directory; matches neither *.pkt nor *.pdb
// nor any name recovery looks for, and goes when its handle closes.
constexpr char kLockFileName[] = "vandrel.vdlock";
// Another run holds the lock: look again after this many milliseconds, for as long as it takes.
constexpr DWORD kLockRetryMs = 50;
// Access denied on the lock file may be its deletion by the run that just left; that passes in
// moments, a real permission problem does not.
constexpr int kLockDeniedRetries = 40;

// The errno value whose text says what the Windows error says, so that messages read as on
// POSIX hosts. Only "not found" becomes ENOENT, the one code callers take for "absent": a missing
// drive or an unreachable share is a failure, not an absent file.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_INVALID_DRIVE:
    case ERROR_NOT_READY:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DEV_NOT_EXIST:
      return ENODEV;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EAGAIN;  // what flock says of a lock held by another
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// `dir` followed by `name`; "" is the current directory and "C:" the current one of drive C.
std::string JoinPath(const std::string& dir, const char* name) {
  if (dir.empty() || IsSeparator(dir.back()) || dir.back() == ':') return dir + name;
  return dir + '\\' + name;
}

// Attributes of an entry, or INVALID_FILE_ATTRIBUTES with the last error set.
DWORD AttributesOf(const std::string& path) {
  return ::GetFileAttributesA(path.empty() ? "." : path.c_str());
}

// Whole seconds, rounded down as st_mtime is. FILETIME counts 100 ns steps since 1601-01-01.
int64_t UnixSeconds(const FILETIME& t) {
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) -
      int64_t{116444736000000000};
  return ticks >= 0 ? ticks / 10000000 : -((-ticks + 9999999) / 10000000);
}

class FileStream : public Stream {
 public:
  explicit FileStream(HANDLE handle) : handle_(handle) {}
  ~FileStream() override { ::CloseHandle(handle_); }

  int64_t Read(void* buffer, int64_t count) override {
    int64_t done = 0;
    while (done < count) {
      DWORD n = 0;
      if (!::ReadFile(handle_, static_cast<char*>(buffer) + done, Chunk(count - done), &n, nullptr))
        return 0;
      if (n == 0) break;
      done += n;
    }
    return done;
  }

  int64_t Write(const void* buffer, int64_t count) override {
    int64_t done = 0;
    while (done < count) {
      DWORD n = 0;
      if (!::WriteFile(handle_, static_cast<const char*>(buffer) + done, Chunk(count - done), &n,
                       nullptr) ||
          n == 0)
        return done;
      done += n;
    }
    return done;
  }

  int64_t Seek(int64_t offset, int origin) override {
    const DWORD method = origin == kFromBeginning ? FILE_BEGIN
                         : origin == kFromEnd     ? FILE_END
                                                  : FILE_CURRENT;
    LARGE_INTEGER distance, position;
    distance.QuadPart = offset;
    if (!::SetFilePointerEx(handle_, distance, &position, method)) return -1;
    return position.QuadPart;
  }

  int64_t Size() override {
    LARGE_INTEGER size;
    return ::GetFileSizeEx(handle_, &size) ? size.QuadPart : -1;
  }

  bool Flush() override { return ::FlushFileBuffers(handle_) != 0; }

 private:
  // ReadFile and WriteFile move at most 4 GiB - 1 at a time.
  static DWORD Chunk(int64_t left) {
    return static_cast<DWORD>(std::min<int64_t>(left, int64_t{1} << 30));
  }

  HANDLE handle_;
};

class DirLock : public Lock {
 public:
  explicit DirLock(HANDLE handle) : handle_(handle) {}
  ~DirLock() override { ::CloseHandle(handle_); }

 private:
  HANDLE handle_;
};

uint32_t RandomSeed() {
  uint32_t seed = 0;
  if (BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&seed), sizeof seed,
                                       BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    return seed;
  LARGE_INTEGER counter;
  ::QueryPerformanceCounter(&counter);
  return static_cast<uint32_t>(counter.QuadPart ^ ::GetCurrentProcessId());
}

class WindowsPlatform : public Platform {
 public:
  WindowsPlatform() : rng_(RandomSeed()) {
    has_fixed_time_ = FixedTimeFromEnvironment(&fixed_time_);
    fixed_seed_ = FixedSeedFromEnvironment();
  }

  std::vector<DirEntry> FindFiles(const std::string& pattern, bool include_dirs) override {
    const std::string dir = DirectoryPart(pattern);
    const std::string mask = pattern.substr(dir.size());
    std::vector<DirEntry> out;
    // Every long name is listed and matched here: the system's own matching also tries the 8.3
    // short names ("x.pktx" is "X~1.PKT") and has rules of its own for dots.
    WIN32_FIND_DATAA data;
    HANDLE find = ::FindFirstFileExA((dir + "*").c_str(), FindExInfoBasic, &data,
                                     FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) return out;
    do {
      const std::string name = data.cFileName;
      if (name == "." || name == "..") continue;
      if (!WildcardMatch(mask, name)) continue;
      const bool is_dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      if (is_dir && !include_dirs) continue;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) continue;
      const int64_t size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
      out.push_back({name, is_dir ? 0 : size, UnixSeconds(data.ftLastWriteTime), is_dir});
    } while (::FindNextFileA(find, &data));
    ::FindClose(find);
    std::sort(out.begin(), out.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }

  // The file system decides how names compare (on Windows mostly without regard to case), so
  // that a name this says is free is one that no existing file answers to.
  bool PathExists(const std::string& name) override {
    if (name.empty()) return false;
    const DWORD attrs = ::GetFileAttributesA(name.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return false;
    // "file\" names no entry, as on POSIX hosts.
    return !IsSeparator(name.back()) || (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  std::unique_ptr<Stream> OpenFile(const std::string& path, OpenMode mode) override {
    const char* what = mode == OpenMode::kCreate ? "Cannot create file" : "Cannot open file";
    // The share mode is the lock, and it never waits: a reader lets others read, a writer lets
    // nobody read or write. Deleting and renaming stay open to others, as on POSIX hosts.
    const DWORD access = mode == OpenMode::kRead ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    const DWORD share = (mode == OpenMode::kRead ? FILE_SHARE_READ : 0) | FILE_SHARE_DELETE;
    // OPEN_ALWAYS and then emptying, rather than CREATE_ALWAYS, which also refuses hidden files
    // and resets the attributes of the one it replaces.
    const DWORD disposition = mode == OpenMode::kCreate ? OPEN_ALWAYS : OPEN_EXISTING;
    HANDLE handle = ::CreateFileA(path.c_str(), access, share, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      // A directory is refused as "access denied"; say what it is.
      const DWORD attrs = AttributesOf(path);
      const bool is_dir = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
      throw FileError(what, path, is_dir ? EISDIR : ErrnoOf(error));
    }
    if (mode == OpenMode::kCreate && !::SetEndOfFile(handle)) {
      const DWORD error = ::GetLastError();
      ::CloseHandle(handle);
      throw FileError(what, path, ErrnoOf(error));
    }
    return std::make_unique<FileStream>(handle);
  }

  bool RenameFile(const std::string& from, const std::string& to, bool replace) override {
    // Write-through: the rename is on disk when this returns, as a rename followed by a
    // directory sync is on POSIX hosts.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    return ::MoveFileExA(from.c_str(), to.c_str(), flags) != 0;
  }

  bool DeleteFile(const std::string& path) override { return ::DeleteFileA(path.c_str()) != 0; }

  // Windows has no way to flush a directory, and needs none: renames are written through.
  bool SyncDir(const std::string& dir) override {
    const DWORD attrs = AttributesOf(dir);
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
  }

  std::unique_ptr<Lock> LockDir(const std::string& dir) override {
    const DWORD attrs = AttributesOf(dir);
    if (attrs == INVALID_FILE_ATTRIBUTES)
      throw FileError("Cannot lock directory", dir, ErrnoOf(::GetLastError()));
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) throw FileError("Cannot lock directory", dir, ENOTDIR);
    const std::string path = JoinPath(dir, kLockFileName);
    for (int denied = 0;;) {
      HANDLE handle =
          ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
      if (handle != INVALID_HANDLE_VALUE) return std::make_unique<DirLock>(handle);
      const DWORD error = ::GetLastError();
      if (error == ERROR_ACCESS_DENIED && ++denied > kLockDeniedRetries)
        throw FileError("Cannot lock directory", dir, ErrnoOf(error));
      if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED)
        throw FileError("Cannot lock directory", dir, ErrnoOf(error));
      ::Sleep(kLockRetryMs);
    }
  }

  // The volume serial number and the file index, which together name one file or directory.
  bool FileIdOf(const std::string& path, uint64_t* dev, uint64_t* ino) override {
    HANDLE handle = ::CreateFileA(path.empty() ? "." : path.c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = ::GetFileInformationByHandle(handle, &info) != 0;
    ::CloseHandle(handle);
    if (!ok) return false;
    *dev = info.dwVolumeSerialNumber;
    *ino = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
  }

  DateTime Now() override {
    if (has_fixed_time_) return fixed_time_;
    SYSTEMTIME t;
    ::GetLocalTime(&t);
    DateTimeParts p;
    p.year = t.wYear;
    p.month = t.wMonth;
    p.day = t.wDay;
    p.hour = t.wHour;
    p.minute = t.wMinute;
    p.second = std::min<int>(t.wSecond, 59);
    p.millisecond = t.wMilliseconds;
    DateTime v = 0;
    TryEncodeDateTime(p, &v);
    return v;
  }

  bool MillisecondsSinceBoot(uint32_t* ms) override {
    *ms = static_cast<uint32_t>(::GetTickCount64());
    return true;
  }

  uint32_t Random(uint32_t range) override {
    return std::uniform_int_distribution<uint32_t>(0, range - 1)(rng_);
  }

  std::optional<uint32_t> FixedSeed() override { return fixed_seed_; }

 private:
  std::mt19937 rng_;
  bool has_fixed_time_ = false;
  DateTime fixed_time_ = 0;
  std::optional<uint32_t> fixed_seed_;
};

}  // namespace

Platform& HostPlatform() {
  static WindowsPlatform platform;
  return platform;
}

std::string ProgramPath(const char* argv0) {
  // argv[0] is what the caller typed ("vandrel", found on PATH, or a shortcut's text); the module
  // path always names the program's own file.
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return argv0;
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace vandrel
