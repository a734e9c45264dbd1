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
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/environment.h"
#include "platform/host_flush.h"
#include "platform/host_paths.h"
#include "platform/platform.h"
#include "util/errors.h"
#include "util/strutil.h"
#include "util/wildcard.h"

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
// How many flushes may wait at once.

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
    case ERROR_NEGATIVE_SEEK:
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

// The path without its trailing separators (a root such as "\" or "C:\" keeps one).
std::string WithoutTrailingSeparators(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && IsSeparator(path[end - 1]) && path[end - 2] != ':') --end;
  return path.substr(0, end);
}

bool HasTrailingSeparator(const std::string& path) {
  return !path.empty() && IsSeparator(path.back());
}

// Attributes of an entry, or INVALID_FILE_ATTRIBUTES with the last error set ("" names nothing).
DWORD AttributesOf(const std::string& path) { return ::GetFileAttributesA(path.c_str()); }

// The same for a directory argument, where "" is the current directory.
DWORD DirAttributesOf(const std::string& dir) { return AttributesOf(dir.empty() ? "." : dir); }

bool IsDirectory(DWORD attrs) {
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsFile(DWORD attrs) {
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Length of the root of an absolute path: "C:\" 3, "C:" 2, "\\server\share\" up to its end,
// "\" 1; 0 for a relative path.
size_t RootLength(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':') return path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    size_t end = 2;
    for (int part = 0; part < 2 && end < path.size(); ++part) {
      while (end < path.size() && !IsSeparator(path[end])) ++end;
      if (end < path.size()) ++end;  // the separator after the server, then after the share
    }
    return end;
  }
  return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

// Windows says "path not found" where a part of the path is a file; POSIX hosts say ENOTDIR, and
// callers take both for "absent". The nearest existing ancestor decides. A drive or share that
// is not there is no answer about the name: ENODEV, a failure.
int NotFoundErrno(const std::string& path) {
  const size_t root = RootLength(path);
  if (root > 1 && AttributesOf(path.substr(0, root)) == INVALID_FILE_ATTRIBUTES) return ENODEV;
  std::string p = WithoutTrailingSeparators(path);
  if (p != path && IsFile(AttributesOf(p))) return ENOTDIR;  // "file\"
  for (;;) {
    const std::string dir = DirectoryPart(p);
    if (dir.size() <= root) return ENOENT;  // up to the root, or the current directory
    p = WithoutTrailingSeparators(dir);
    const DWORD attrs = AttributesOf(p);
    if (attrs != INVALID_FILE_ATTRIBUTES) return IsDirectory(attrs) ? ENOENT : ENOTDIR;
  }
}

// ErrnoOf, with "not found" told apart for `path` as a POSIX host would.
int ErrnoOf(DWORD error, const std::string& path) {
  const int err = ErrnoOf(error);
  return err == ENOENT || error == ERROR_INVALID_NAME || error == ERROR_DIRECTORY
             ? NotFoundErrno(path)
             : err;
}

// Why a look-up of `path` found nothing or failed, after `attrs` came back invalid.
int LookUpErrno(const std::string& path) { return ErrnoOf(::GetLastError(), path); }

int64_t FileSizeOf(DWORD high, DWORD low) { return (static_cast<int64_t>(high) << 32) | low; }

// Whole seconds, rounded down as st_mtime is. FILETIME counts 100 ns steps since 1601-01-01.
int64_t UnixSeconds(const FILETIME& t) {
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) -
      int64_t{116444736000000000};
  return ticks >= 0 ? ticks / 10000000 : -((-ticks + 9999999) / 10000000);
}

IoStatus Failure(int err) { return IoStatus::Failure(err != 0 ? err : EIO); }

class FileStream : public Stream {
 public:
  FileStream(HANDLE handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  ~FileStream() override { ::CloseHandle(handle_); }

  int64_t Read(void* buffer, int64_t count) override {
    set_last_error(0);
    int64_t done = 0;
    while (done < count) {
      DWORD n = 0;
      if (!::ReadFile(handle_, static_cast<char*>(buffer) + done, Chunk(count - done), &n,
                      nullptr)) {
        const int err = ErrnoOf(::GetLastError());
        set_last_error(err != 0 ? err : EIO);
        return 0;
      }
      if (n == 0) break;
      done += n;
    }
    return done;
  }

  // With an offset ReadFile reads there; calls on one handle from several threads are done one
  // after another by the system.
  int64_t ReadAt(int64_t offset, void* buffer, int64_t count) override {
    int64_t done = 0;
    while (done < count) {
      OVERLAPPED at = {};
      const auto where = static_cast<uint64_t>(offset + done);
      at.Offset = static_cast<DWORD>(where);
      at.OffsetHigh = static_cast<DWORD>(where >> 32);
      DWORD n = 0;
      if (!::ReadFile(handle_, static_cast<char*>(buffer) + done, Chunk(count - done), &n, &at)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) break;
        return 0;
      }
      if (n == 0) break;
      done += n;
    }
    return done;
  }

  bool ReadsAtFromThreads() const override { return true; }

  int64_t Write(const void* buffer, int64_t count) override {
    set_last_error(0);
    int64_t done = 0;
    while (done < count) {
      DWORD n = 0;
      if (!::WriteFile(handle_, static_cast<const char*>(buffer) + done, Chunk(count - done), &n,
                       nullptr)) {
        const int err = ErrnoOf(::GetLastError());
        set_last_error(err != 0 ? err : EIO);
        return done;
      }
      if (n == 0) {
        set_last_error(ENOSPC);
        return done;
      }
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
    if (!::SetFilePointerEx(handle_, distance, &position, method))
      throw FileError("Cannot seek in file", path_, ErrnoOf(::GetLastError()));
    return position.QuadPart;
  }

  int64_t Size() override {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(handle_, &size))
      throw FileError("Cannot examine", path_, ErrnoOf(::GetLastError()));
    return size.QuadPart;
  }

  IoStatus Flush() override {
    if (::FlushFileBuffers(handle_)) return {};
    return Failure(ErrnoOf(::GetLastError()));
  }

  std::string FilePath() const override { return path_; }

 private:
  // ReadFile and WriteFile move at most 4 GiB - 1 at a time.
  static DWORD Chunk(int64_t left) {
    return static_cast<DWORD>(std::min<int64_t>(left, int64_t{1} << 30));
  }

  HANDLE handle_;
  std::string path_;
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

// The full path, for telling whether one path lies within another; "" when it has none.
std::string FullPath(const std::string& path) {
  char buffer[MAX_PATH * 2];
  const DWORD n = ::GetFullPathNameA(path.c_str(), sizeof buffer, buffer, nullptr);
  return n > 0 && n < sizeof buffer ? WithoutTrailingSeparators(std::string(buffer, n)) : "";
}

bool IsWithin(const std::string& inner, const std::string& outer) {
  const std::string in = FullPath(inner), out = FullPath(outer);
  return !in.empty() && !out.empty() && in.size() > out.size() && IsSeparator(in[out.size()]) &&
         EqualsNoCaseAscii(std::string_view(in).substr(0, out.size()), out);
}

bool IsEmptyDirectory(const std::string& dir) {
  WIN32_FIND_DATAA data;
  HANDLE find = ::FindFirstFileExA(JoinPath(dir, "*").c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return false;
  bool empty = true;
  do {
    const std::string name = data.cFileName;
    empty = name == "." || name == "..";
  } while (empty && ::FindNextFileA(find, &data));
  ::FindClose(find);
  return empty;
}

// Why a rename fails, in POSIX terms: Windows says "access denied" or "exists" for most of the
// cases rename(2) tells apart, and Wine does some that Windows refuses, so the two entries are
// looked at. `error` is MoveFileEx's, or 0 when it was not called.
int RenameErrno(const std::string& from, const std::string& to, bool replace, DWORD error) {
  const DWORD from_attrs = AttributesOf(from);
  if (from_attrs == INVALID_FILE_ATTRIBUTES) return LookUpErrno(from);
  const DWORD to_attrs = AttributesOf(to);
  if (to_attrs == INVALID_FILE_ATTRIBUTES) {
    if (IsDirectory(from_attrs) && IsWithin(to, from)) return EINVAL;
    return error != 0 ? ErrnoOf(error, to) : LookUpErrno(to);
  }
  if (!replace) return EEXIST;
  if (IsFile(from_attrs) && IsDirectory(to_attrs)) return EISDIR;
  if (IsDirectory(from_attrs) && IsFile(to_attrs)) return ENOTDIR;
  if (IsDirectory(from_attrs)) return IsEmptyDirectory(to) ? EEXIST : ENOTEMPTY;
  return ErrnoOf(error);
}

// --- Programs run for the run, and their private directories ---

constexpr int kMaxTreeDepth = 32;
constexpr DWORD kWatchTickMs = 50;

std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n =
      ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// One argument as the C runtime's parser reads it back: quoted when it is empty or holds a blank
// or a quote, with the backslashes before a quote (and before the closing one) doubled.
void AppendQuoted(std::wstring* line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    *line += arg;
    return;
  }
  *line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line->append(backslashes, L'\\');
    backslashes = 0;
    *line += c;
  }
  line->append(backslashes * 2, L'\\');
  *line += L'"';
}

// Bytes of the regular files under `dir`, reparse points not followed; UINT64_MAX when it nests
// too deep. What cannot be listed counts as nothing: this is a watch.
uint64_t TreeBytes(const std::string& dir, int depth) {
  if (depth > kMaxTreeDepth) return UINT64_MAX;
  WIN32_FIND_DATAA data;
  HANDLE find = ::FindFirstFileExA(JoinPath(dir, "*").c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return 0;
  uint64_t total = 0;
  do {
    const std::string name = data.cFileName;
    if (name == "." || name == "..") continue;
    uint64_t add = 0;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      add = 0;
    } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      add = TreeBytes(JoinPath(dir, name.c_str()), depth + 1);
    } else {
      add = static_cast<uint64_t>(FileSizeOf(data.nFileSizeHigh, data.nFileSizeLow));
    }
    total = add > UINT64_MAX - total ? UINT64_MAX : total + add;
  } while (::FindNextFileA(find, &data));
  ::FindClose(find);
  return total;
}

// Deletes what is in `dir` and below; a reparse point (a symbolic link, a junction) is deleted
// as a name, never entered.
IoStatus EmptyTree(const std::string& dir, int depth) {
  if (depth > kMaxTreeDepth) return IoStatus::Failure(ELOOP);
  std::vector<std::pair<std::string, DWORD>> entries;
  WIN32_FIND_DATAA data;
  HANDLE find = ::FindFirstFileExA(JoinPath(dir, "*").c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? IoStatus() : IoStatus::Failure(ErrnoOf(error));
  }
  do {
    const std::string name = data.cFileName;
    if (name != "." && name != "..") entries.emplace_back(name, data.dwFileAttributes);
  } while (::FindNextFileA(find, &data));
  ::FindClose(find);
  for (const auto& [name, attrs] : entries) {
    const std::string path = JoinPath(dir, name.c_str());
    if (attrs & FILE_ATTRIBUTE_READONLY)
      ::SetFileAttributesA(path.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    const bool is_dir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (is_dir && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
      const IoStatus emptied = EmptyTree(path, depth + 1);
      if (!emptied) return emptied;
    }
    const BOOL ok = is_dir ? ::RemoveDirectoryA(path.c_str()) : ::DeleteFileA(path.c_str());
    if (!ok && ::GetLastError() != ERROR_FILE_NOT_FOUND)
      return IoStatus::Failure(ErrnoOf(::GetLastError()));
  }
  return {};
}

// Names of a file: more than one for a hard link.
uint64_t LinksOf(const std::string& path) {
  HANDLE handle = ::CreateFileA(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    throw FileError("Cannot examine", path, ErrnoOf(::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info;
  const BOOL ok = ::GetFileInformationByHandle(handle, &info);
  const DWORD error = ::GetLastError();
  ::CloseHandle(handle);
  if (!ok) throw FileError("Cannot examine", path, ErrnoOf(error));
  return info.nNumberOfLinks;
}

bool EndsWithNoCase(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         EqualsNoCaseAscii(std::string_view(s).substr(s.size() - suffix.size()), suffix);
}

// Closes a handle when it goes.
struct HandleCloser {
  HANDLE handle = nullptr;
  ~HandleCloser() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};

// Appends what the pipe holds now, without waiting, keeping at most `limit` bytes in all.
void DrainPipe(HANDLE pipe, size_t limit, std::string* out) {
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) return;
    char buffer[4096];
    DWORD got = 0;
    if (!::ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) ||
        got == 0)
      return;
    const size_t room = limit - std::min(limit, out->size());
    out->append(buffer, std::min<size_t>(room, got));
  }
}

ProgramOutcome RunProgramHere(const ProgramRun& run) {
  const std::string program = run.argv.empty() ? std::string() : run.argv[0];
  if (program.empty()) throw FileError("Cannot run program", program, ENOENT);
  // The program's file as CreateProcess would find it, so that what runs is known first.
  // A bare name is looked for in the PATH alone: the search CreateProcess makes by itself starts
  // in the current directory, which may be the inbound, where remote systems put files.
  std::string path_list;
  if (DirectoryPart(program).empty()) {
    path_list.resize(32768);
    const DWORD got =
        ::GetEnvironmentVariableA("PATH", path_list.data(), static_cast<DWORD>(path_list.size()));
    path_list.resize(got < path_list.size() ? got : 0);
    if (path_list.empty()) throw FileError("Cannot run program", program, ENOENT);
  }
  char found[MAX_PATH * 2];
  const DWORD n = ::SearchPathA(path_list.empty() ? nullptr : path_list.c_str(), program.c_str(),
                                ".exe", sizeof found, found, nullptr);
  if (n == 0 || n >= sizeof found) throw FileError("Cannot run program", program, ENOENT);
  const std::string file(found, n);
  // CreateProcess hands a batch file to cmd.exe, which would read the arguments as commands.
  if (EndsWithNoCase(file, ".bat") || EndsWithNoCase(file, ".cmd"))
    throw FileError("Cannot run program", file, EACCES);
  std::wstring line;
  for (size_t i = 0; i < run.argv.size(); ++i) {
    if (i > 0) line += L' ';
    AppendQuoted(&line, Wide(i == 0 ? file : run.argv[i]));
  }

  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HandleCloser read_end, write_end, null_in, job, process, thread;
  if (!::CreatePipe(&read_end.handle, &write_end.handle, &inherit, 0))
    throw FileError("Cannot run program", file, ErrnoOf(::GetLastError()));
  ::SetHandleInformation(read_end.handle, HANDLE_FLAG_INHERIT, 0);
  null_in.handle = ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr);
  // The job ends everything the program starts, at the limits and when this process ends.
  job.handle = ::CreateJobObjectW(nullptr, nullptr);
  if (job.handle == nullptr) throw FileError("Cannot run program", file, ErrnoOf(::GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  ::SetInformationJobObject(job.handle, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_in.handle;
  startup.hStdOutput = write_end.handle;
  startup.hStdError = write_end.handle;
  PROCESS_INFORMATION info = {};
  const std::wstring wide_file = Wide(file), dir = Wide(run.dir);
  if (!::CreateProcessW(wide_file.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &startup, &info))
    throw FileError("Cannot run program", file, ErrnoOf(::GetLastError()));
  process.handle = info.hProcess;
  thread.handle = info.hThread;
  if (!::AssignProcessToJobObject(job.handle, info.hProcess)) {
    const DWORD error = ::GetLastError();
    ::TerminateProcess(info.hProcess, 1);
    throw FileError("Cannot run program", file, ErrnoOf(error));
  }
  ::ResumeThread(info.hThread);
  ::CloseHandle(write_end.handle);  // only the child writes now, so that the pipe can end
  write_end.handle = nullptr;

  ProgramOutcome outcome;
  const ULONGLONG start = ::GetTickCount64();
  for (;;) {
    DrainPipe(read_end.handle, run.output_limit, &outcome.output);
    if (::WaitForSingleObject(info.hProcess, kWatchTickMs) == WAIT_OBJECT_0) break;
    ProgramOutcome::End stop = ProgramOutcome::End::kExited;
    if (::GetTickCount64() - start >= run.time_limit_ms)
      stop = ProgramOutcome::End::kTimeLimit;
    else if (!run.watch_dir.empty() && TreeBytes(run.watch_dir, 0) > run.watch_limit)
      stop = ProgramOutcome::End::kOverTotal;
    if (stop != ProgramOutcome::End::kExited) {
      ::TerminateJobObject(job.handle, 1);
      ::WaitForSingleObject(info.hProcess, INFINITE);
      outcome.end = stop;
      outcome.output.clear();
      return outcome;
    }
  }
  DrainPipe(read_end.handle, run.output_limit, &outcome.output);
  DWORD code = 0;
  ::GetExitCodeProcess(info.hProcess, &code);
  // Whatever it left running goes with it.
  ::TerminateJobObject(job.handle, 1);
  outcome.code = static_cast<int>(code);
  return outcome;
}

// Calls each(entry) for every entry that the search `pattern` (a directory and "*") lists but "."
// and "..", in the order the system lists them; `shown` names the directory in errors. Nothing
// when the directory does not exist.
template <typename Each>
void ForEachEntry(const std::string& pattern, const std::string& shown, DWORD flags, Each each) {
  WIN32_FIND_DATAA data;
  HANDLE find = ::FindFirstFileExA(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, flags);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return;  // nothing at all, not even "."
    const int err = ErrnoOf(error, shown);
    if (IsAbsentError(err)) return;
    throw FileError("Cannot list directory", shown, err);
  }
  std::unique_ptr<void, BOOL(WINAPI*)(HANDLE)> closer(find, ::FindClose);
  do {
    const std::string_view name = data.cFileName;
    if (name == "." || name == "..") continue;
    each(data);
  } while (::FindNextFileA(find, &data));
  const DWORD error = ::GetLastError();
  if (error != ERROR_NO_MORE_FILES) throw FileError("Cannot list directory", shown, ErrnoOf(error));
}

class WindowsPlatform : public Platform {
 public:
  WindowsPlatform() : rng_(RandomSeed()) {
    fixed_time_ = FixedTimeFromEnvironment();
    fixed_seed_ = FixedSeedFromEnvironment();
  }

  std::vector<DirEntry> FindFiles(const std::string& pattern, bool include_dirs) override {
    const std::string dir = DirectoryPart(pattern);
    const std::string mask = pattern.substr(dir.size());
    const std::string shown = dir.empty() ? "." : dir;
    std::vector<DirEntry> out;
    // Every long name is listed and matched here: the system's own matching also tries the 8.3
    // short names ("x.pktx" is "X~1.PKT") and has rules of its own for dots.
    ForEachEntry(dir + "*", shown, FIND_FIRST_EX_LARGE_FETCH, [&](const WIN32_FIND_DATAA& data) {
      const std::string name = data.cFileName;
      if (!WildcardMatch(mask, name)) return;
      const bool is_dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      if (is_dir && !include_dirs) return;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) return;
      // A symbolic link or junction: a reparse point whose tag says it names another place.
      const bool is_link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                           (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
                            data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
      out.push_back({name, is_dir ? 0 : FileSizeOf(data.nFileSizeHigh, data.nFileSizeLow),
                     UnixSeconds(data.ftLastWriteTime), is_dir, 0, is_link});
    });
    std::sort(out.begin(), out.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }

  // The file system decides how names compare (on Windows without regard to case), so that a
  // name this calls free is one that no existing file answers to.
  Presence LookUp(const std::string& name) override {
    if (name.empty()) return Presence::kAbsent;
    const DWORD attrs = ::GetFileAttributesA(name.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      const int err = LookUpErrno(name);
      if (IsAbsentError(err)) return Presence::kAbsent;
      throw FileError("Cannot examine", name, err);
    }
    // "file\" names nothing (ENOTDIR), as on POSIX hosts.
    return HasTrailingSeparator(name) && !(attrs & FILE_ATTRIBUTE_DIRECTORY) ? Presence::kAbsent
                                                                             : Presence::kExists;
  }

  std::unique_ptr<Stream> OpenFile(const std::string& path, OpenMode mode) override {
    const char* what = mode == OpenMode::kCreate ? "Cannot create file" : "Cannot open file";
    if (HasTrailingSeparator(path)) {
      // Only a directory can be named so, and no directory is a file.
      const DWORD attrs = AttributesOf(path);
      throw FileError(what, path,
                      IsDirectory(attrs)                 ? EISDIR
                      : attrs == INVALID_FILE_ATTRIBUTES ? LookUpErrno(path)
                                                         : ENOTDIR);
    }
    // The share mode is the lock, and it never waits. Every open lets others read and delete or
    // rename, and none lets them write; as each open also refuses what the others' share modes
    // refuse, a reader admits other readers, a writer nobody of ours, while other programs may
    // still read, as flock is only advisory.
    const DWORD access = mode == OpenMode::kRead ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE;
    // OPEN_ALWAYS and then emptying, rather than CREATE_ALWAYS, which also refuses hidden files
    // and resets the attributes of the file it replaces.
    const DWORD disposition = mode == OpenMode::kCreate ? OPEN_ALWAYS : OPEN_EXISTING;
    HANDLE handle = ::CreateFileA(path.c_str(), access, share, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      // A directory is refused as "access denied"; say what it is.
      throw FileError(what, path, IsDirectory(AttributesOf(path)) ? EISDIR : ErrnoOf(error, path));
    }
    if (mode == OpenMode::kCreate && !::SetEndOfFile(handle)) {
      const DWORD error = ::GetLastError();
      ::CloseHandle(handle);
      throw FileError(what, path, ErrnoOf(error));
    }
    return std::make_unique<FileStream>(handle, path);
  }

  IoStatus RenameFile(const std::string& from, const std::string& to, bool replace) override {
    // Only a file replaces a file. Without `replace` a taken name is refused here too, also one
    // that names `from` itself, which MoveFileEx would take for a change of letter case.
    const DWORD to_attrs = AttributesOf(to);
    if (to_attrs != INVALID_FILE_ATTRIBUTES &&
        (!replace || IsDirectory(to_attrs) || IsDirectory(AttributesOf(from))))
      return Failure(RenameErrno(from, to, replace, 0));
    // Write-through: the rename is on disk when this returns, as a rename followed by a
    // directory sync is on POSIX hosts.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (::MoveFileExA(from.c_str(), to.c_str(), flags)) return {};
    return Failure(RenameErrno(from, to, replace, ::GetLastError()));
  }

  IoStatus DeleteFile(const std::string& path) override {
    const DWORD attrs = AttributesOf(path);
    if (attrs == INVALID_FILE_ATTRIBUTES) return Failure(LookUpErrno(path));
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Failure(EISDIR);
    if (HasTrailingSeparator(path)) return Failure(ENOTDIR);
    return DeleteName(path);
  }

  // FlushFileBuffers waits for the disk and has no asynchronous form; on a few threads the waits
  // of a batch overlap instead of following each other.
  std::vector<IoStatus> FlushFiles(std::span<Stream* const> streams) override {
    return FlushSideBySide<FileStream>(streams, [](FileStream&) {});
  }

  bool ReadsFromThreads() const override { return true; }

  std::vector<FileWritten> WriteFiles(std::span<const FileWrite> files) override {
    // FlushFileBuffers has not been measured beside writes to the same file: flushed at the end.
    return WriteSideBySide<FileStream>(
        *this, files, [](FileStream&) {}, nullptr);
  }

  // Handles have no small limit.
  size_t FilesToHoldOpen(size_t) override { return size_t{1} << 16; }

  // Windows has no way to flush a directory, and needs none: renames are written through.
  IoStatus SyncDir(const std::string& dir) override {
    const DWORD attrs = DirAttributesOf(dir);
    if (attrs == INVALID_FILE_ATTRIBUTES) return Failure(LookUpErrno(dir));
    return attrs & FILE_ATTRIBUTE_DIRECTORY ? IoStatus() : Failure(ENOTDIR);
  }

  std::unique_ptr<Lock> LockDir(const std::string& dir) override { return TakeDirLock(dir, true); }

  std::unique_ptr<Lock> TryLockDir(const std::string& dir) override {
    return TakeDirLock(dir, false);
  }

  // A reparse point is told as a link whatever it points to, and a device by its handle: names
  // such as "NUL" or "COM1" answer the attribute look-up as files do.
  FileKind KindOf(const std::string& name) override {
    if (name.empty()) return FileKind::kAbsent;
    const DWORD attrs = AttributesOf(name);
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      const int err = LookUpErrno(name);
      if (IsAbsentError(err)) return FileKind::kAbsent;
      throw FileError("Cannot examine", name, err);
    }
    if (HasTrailingSeparator(name) && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return FileKind::kAbsent;
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return FileKind::kLink;
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return FileKind::kDirectory;
    if (attrs & FILE_ATTRIBUTE_DEVICE) return FileKind::kOther;
    HANDLE handle = ::CreateFileA(
        name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const int err = ErrnoOf(::GetLastError(), name);
      if (IsAbsentError(err)) return FileKind::kAbsent;
      throw FileError("Cannot examine", name, err);
    }
    const DWORD type = ::GetFileType(handle);
    ::CloseHandle(handle);
    return type == FILE_TYPE_DISK ? FileKind::kRegular : FileKind::kOther;
  }

 private:
  // The lock file held without sharing; without `wait` nullptr while another run holds it.
  static std::unique_ptr<Lock> TakeDirLock(const std::string& dir, bool wait) {
    const DWORD attrs = DirAttributesOf(dir);
    if (attrs == INVALID_FILE_ATTRIBUTES)
      throw FileError("Cannot lock directory", dir, LookUpErrno(dir));
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) throw FileError("Cannot lock directory", dir, ENOTDIR);
    const std::string path = JoinPath(dir, kLockFileName);
    for (int denied = 0;;) {
      HANDLE handle =
          ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
      if (handle != INVALID_HANDLE_VALUE) return std::make_unique<DirLock>(handle);
      const DWORD error = ::GetLastError();
      const bool retry = error == ERROR_SHARING_VIOLATION ||
                         (error == ERROR_ACCESS_DENIED && ++denied <= kLockDeniedRetries);
      if (!retry) throw FileError("Cannot lock directory", dir, ErrnoOf(error));
      if (!wait && error == ERROR_SHARING_VIOLATION) return nullptr;
      ::Sleep(kLockRetryMs);
    }
  }

 public:
  // The volume serial number and the file index, which together name one file or directory.
  std::optional<FileId> FileIdOf(const std::string& path) override {
    if (path.empty()) return std::nullopt;
    HANDLE handle =
        ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const int err = ErrnoOf(::GetLastError(), path);
      if (IsAbsentError(err)) return std::nullopt;
      throw FileError("Cannot examine", path, err);
    }
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = ::GetFileInformationByHandle(handle, &info) != 0;
    const DWORD error = ::GetLastError();
    ::CloseHandle(handle);
    if (!ok) throw FileError("Cannot examine", path, ErrnoOf(error));
    return FileId{info.dwVolumeSerialNumber,
                  (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  }

  std::vector<DirItem> ListDir(const std::string& dir) override {
    const std::string shown = dir.empty() ? "." : dir;
    std::vector<DirItem> out;
    ForEachEntry(JoinPath(dir, "*"), shown, 0, [&](const WIN32_FIND_DATAA& data) {
      const std::string name = data.cFileName;
      DirItem item{name, EntryKind::kFile, 0, 1};
      const DWORD attrs = data.dwFileAttributes;
      if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
        item.kind = EntryKind::kLink;
      } else if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
        item.kind = EntryKind::kDir;
      } else if (attrs & FILE_ATTRIBUTE_DEVICE) {
        item.kind = EntryKind::kOther;
      } else {
        item.size = FileSizeOf(data.nFileSizeHigh, data.nFileSizeLow);
        item.links = LinksOf(JoinPath(dir, name.c_str()));
      }
      out.push_back(std::move(item));
    });
    std::sort(out.begin(), out.end(),
              [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
    return out;
  }

  IoStatus CreateDir(const std::string& dir) override {
    if (::CreateDirectoryA(WithoutTrailingSeparators(dir).c_str(), nullptr)) return {};
    return Failure(ErrnoOf(::GetLastError(), dir));
  }

  IoStatus RemoveTree(const std::string& dir) override {
    const std::string path = WithoutTrailingSeparators(dir);
    const DWORD attrs = AttributesOf(path);
    if (attrs == INVALID_FILE_ATTRIBUTES) return Failure(LookUpErrno(path));
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
      return Failure(ENOTDIR);
    IoStatus status;
    // A program still writing there can refill it; a few rounds outlast one being killed.
    for (int round = 0; round < 3; ++round) {
      status = EmptyTree(path, 0);
      if (!status) continue;
      if (::RemoveDirectoryA(path.c_str())) return {};
      status = Failure(ErrnoOf(::GetLastError()));
    }
    return status;
  }

  std::string FullPath(const std::string& path) override {
    std::string buffer(MAX_PATH, '\0');
    for (;;) {
      const DWORD n = ::GetFullPathNameA(path.empty() ? "." : path.c_str(),
                                         static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
      if (n == 0) throw FileError("Cannot examine", path, ErrnoOf(::GetLastError()));
      if (n < buffer.size()) {
        buffer.resize(n);
        return buffer;
      }
      buffer.resize(n + 1);
    }
  }

  ProgramOutcome RunProgram(const ProgramRun& run) override { return RunProgramHere(run); }

  // What the caller may use: quotas are counted. Paths go to the host in the ANSI code page, as
  // everywhere in this layer.
  uint64_t FreeSpace(const std::string& dir) override {
    ULARGE_INTEGER available, total, total_free;
    if (!::GetDiskFreeSpaceExA(dir.empty() ? nullptr : dir.c_str(), &available, &total,
                               &total_free))
      throw FileError("Cannot examine free space", dir, ErrnoOf(::GetLastError(), dir));
    return available.QuadPart;
  }

  DateTime Now() override {
    if (fixed_time_) return *fixed_time_;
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

  std::optional<uint32_t> MillisecondsSinceBoot() override {
    return static_cast<uint32_t>(::GetTickCount64());
  }

  uint32_t Random(uint32_t range) override {
    return std::uniform_int_distribution<uint32_t>(0, range - 1)(rng_);
  }

  std::optional<uint32_t> FixedSeed() override { return fixed_seed_; }

 private:
  // On POSIX hosts a deleted file loses its name at once, also while it is open; Windows keeps
  // the name of an open file until its last handle closes. So the file is deleted through an
  // open that shares nothing, which only succeeds when nobody has it open; when somebody does,
  // it is first renamed out of the way, to a name nothing looks for.
  IoStatus DeleteName(const std::string& path) {
    HANDLE handle = ::CreateFileA(path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      ::CloseHandle(handle);
      return {};
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_SHARING_VIOLATION) return Failure(ErrnoOf(error, path));
    const std::string aside =
        DirectoryPart(path) + StrPrintf("vandrel-%lu-%u.vddeleted",
                                        static_cast<unsigned long>(::GetCurrentProcessId()),
                                        ++names_set_aside_);
    if (!::MoveFileExA(path.c_str(), aside.c_str(), 0)) return Failure(ErrnoOf(::GetLastError()));
    // The name is free; the file goes when its last handle closes.
    ::DeleteFileA(aside.c_str());
    return {};
  }

  std::mt19937 rng_;
  std::optional<DateTime> fixed_time_;
  std::optional<uint32_t> fixed_seed_;
  unsigned names_set_aside_ = 0;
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
