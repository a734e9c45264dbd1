// The platform layer on POSIX hosts: files, flock for "writing by others excluded", the clock.
// On Linux it also uses renameat2, sync_file_range and CLOCK_BOOTTIME, unless
// VANDREL_PORTABLE_POSIX asks for the portable fallbacks (a build that tests them on Linux).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/environment.h"
#include "platform/heap_tuning.h"
#include "platform/host_flush.h"
#include "platform/host_paths.h"
#include "platform/platform.h"
#include "util/errors.h"
#include "util/wildcard.h"

#if defined(__linux__) && !defined(VANDREL_PORTABLE_POSIX)
#define VANDREL_LINUX_CALLS 1
#include <sys/prctl.h>
#include <sys/syscall.h>
#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#endif

namespace vandrel {
namespace {

// The host's errno as a failed IoStatus; a call that failed without one counts as EIO.
IoStatus HostFailure() { return IoStatus::Failure(errno != 0 ? errno : EIO); }

IoStatus StatusOf(int result) { return result == 0 ? IoStatus() : HostFailure(); }

// How many flushes may wait at once (16 beat 8 and 1 at pkt_size_limit=1048576 on ext4).

class FileStream : public Stream {
 public:
  FileStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileStream() override { ::close(fd_); }

  int64_t Read(void* buffer, int64_t count) override {
    set_last_error(0);
    int64_t done = 0;
    while (done < count) {
      ssize_t n = ::read(fd_, static_cast<char*>(buffer) + done, count - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        set_last_error(errno != 0 ? errno : EIO);
        return 0;
      }
      if (n == 0) break;
      done += n;
    }
    return done;
  }

  int64_t ReadAt(int64_t offset, void* buffer, int64_t count) override {
    int64_t done = 0;
    while (done < count) {
      ssize_t n = ::pread(fd_, static_cast<char*>(buffer) + done, count - done, offset + done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return 0;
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
      ssize_t n = ::write(fd_, static_cast<const char*>(buffer) + done, count - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that moves nothing without an error is a full device too.
        set_last_error(n < 0 && errno != 0 ? errno : ENOSPC);
        return done;
      }
      done += n;
    }
    StartWriteback(done);
    return done;
  }

  int64_t Seek(int64_t offset, int origin) override {
    int whence = origin == kFromBeginning ? SEEK_SET : origin == kFromEnd ? SEEK_END : SEEK_CUR;
    const off_t pos = ::lseek(fd_, offset, whence);
    if (pos < 0) throw FileError("Cannot seek in file", path_, errno);
    return pos;
  }

  int64_t Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) throw FileError("Cannot examine", path_, errno);
    return st.st_size;
  }

  IoStatus Flush() override { return StatusOf(::fsync(fd_)); }

  // The bytes written so far to the disk, while the rest is still being written; the size and
  // times wait for Flush.
  IoStatus FlushSoFar() {
#ifdef VANDREL_LINUX_CALLS
    return StatusOf(::fdatasync(fd_));
#else
    return StatusOf(::fsync(fd_));
#endif
  }

  std::string FilePath() const override { return path_; }

  // Has the disk start on every byte not yet sent, without waiting for it.
  void StartWritebackOfAll() {
#ifdef VANDREL_LINUX_CALLS
    ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    unwritten_back_ = 0;
#endif
  }

 private:
  // Files are flushed before they count as written. Sending the pages of a file to the disk
  // while the rest of it, or the next file, is still being written leaves the flush little to
  // wait for. Only a hint: the call does not wait for the disk, and its failure changes nothing.
  // The step is small enough for files of pkt_size_limit=1048576, which are written in one
  // piece, to go out while the files after them are written (run_bench: 8 MiB left the disk idle
  // until their flush).
  void StartWriteback(int64_t written) {
#ifdef VANDREL_LINUX_CALLS
    unwritten_back_ += written;
    if (unwritten_back_ < kWritebackStep) return;
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    if (end > 0)
      ::sync_file_range(fd_, std::max<off_t>(0, end - unwritten_back_), unwritten_back_,
                        SYNC_FILE_RANGE_WRITE);
    unwritten_back_ = 0;
#else
    (void)written;  // POSIX has no such hint; the flush does all the waiting
#endif
  }

  static constexpr int64_t kWritebackStep = int64_t{512} << 10;
  int fd_;
  std::string path_;
  int64_t unwritten_back_ = 0;  // bytes written since the last hint
};

// Files the toss may hold open at most, and those it leaves free for everything else.
constexpr rlim_t kMostFilesHeld = 1 << 16;
constexpr rlim_t kFilesKeptFree = 256;

// --- Programs run for the run, and their private directories ---

// Deepest directory level walked under a private directory: an unpacker that nests deeper is
// hostile, and its tree counts as too large.
constexpr int kMaxTreeDepth = 32;

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Bytes of the regular files under an open directory, links not followed; UINT64_MAX when it
// nests too deep. Entries that vanish or cannot be read count as nothing: this is a watch.
uint64_t TreeBytes(int dir_fd, int depth) {
  if (depth > kMaxTreeDepth) {
    ::close(dir_fd);
    return UINT64_MAX;
  }
  DIR* d = ::fdopendir(dir_fd);
  if (!d) {
    ::close(dir_fd);
    return 0;
  }
  uint64_t total = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    uint64_t add = 0;
    if (S_ISREG(st.st_mode)) {
      add = static_cast<uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      const int fd =
          ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) add = TreeBytes(fd, depth + 1);
    }
    total = add > UINT64_MAX - total ? UINT64_MAX : total + add;
  }
  ::closedir(d);
  return total;
}

// Empties the open directory `dir_fd` (taken over) and its subdirectories, never following a
// link; the directory itself stays.
IoStatus EmptyTree(int dir_fd, int depth) {
  if (depth > kMaxTreeDepth) {
    ::close(dir_fd);
    return IoStatus::Failure(ELOOP);
  }
  DIR* d = ::fdopendir(dir_fd);
  if (!d) {
    const IoStatus failed = HostFailure();
    ::close(dir_fd);
    return failed;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return HostFailure();
      break;
    }
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  for (const std::string& name : names) {
    if (::unlinkat(::dirfd(d), name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) return HostFailure();
    // O_NOFOLLOW: a directory swapped for a link since it was listed is not entered.
    const int fd =
        ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return HostFailure();
    const IoStatus emptied = EmptyTree(fd, depth + 1);
    if (!emptied) return emptied;
    if (::unlinkat(::dirfd(d), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return HostFailure();
  }
  return {};
}

IoStatus RemoveTreeAt(const std::string& dir) {
  const std::string path = WithoutTrailingSlashes(dir);
  // A program still writing there can refill it between the walk and the removal; a few rounds
  // outlast a straggler that is being killed.
  IoStatus status;
  for (int round = 0; round < 3; ++round) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return IoStatus::Failure(errno == ELOOP ? ENOTDIR : (errno ? errno : EIO));
    status = EmptyTree(fd, 0);
    if (!status) continue;
    if (::rmdir(path.c_str()) == 0) return {};
    status = HostFailure();
  }
  return status;
}

// Calls each(directory's descriptor, entry) for every entry of `shown` but "." and "..", in the
// order the host lists them; false when the directory does not exist.
template <typename Each>
bool ForEachEntry(const std::string& shown, Each each) {
  DIR* d = ::opendir(shown.c_str());
  if (!d) {
    if (IsAbsentError(errno)) return false;
    throw FileError("Cannot list directory", shown, errno);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) throw FileError("Cannot list directory", shown, errno);
      return true;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    each(::dirfd(d), *e);
  }
}

std::vector<DirItem> ListDirAt(const std::string& dir) {
  const std::string shown = dir.empty() ? "." : dir;
  std::vector<DirItem> out;
  ForEachEntry(shown, [&](int dir_fd, const struct dirent& e) {
    const std::string name = e.d_name;
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return;
      throw FileError("Cannot examine", shown + "/" + name, errno);
    }
    DirItem item{name, EntryKind::kOther, 0, static_cast<uint64_t>(st.st_nlink)};
    if (S_ISREG(st.st_mode)) {
      item.kind = EntryKind::kFile;
      item.size = static_cast<int64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      item.kind = EntryKind::kDir;
    } else if (S_ISLNK(st.st_mode)) {
      item.kind = EntryKind::kLink;
    }
    out.push_back(std::move(item));
  });
  std::sort(out.begin(), out.end(),
            [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
  return out;
}

uint64_t MonotonicMs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// How often a running program's time and output total are looked at.
constexpr int kWatchTickMs = 50;

// The file of the program a run names: a path as it is. A bare name is looked for in the PATH's
// absolute directories alone: a relative one would name a directory the run does not mean, the
// inbound perhaps.
std::string ProgramFile(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    const std::string candidate = dir + "/" + program;
    struct stat st;
    if (!dir.empty() && dir[0] == '/' && ::stat(candidate.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  throw FileError("Cannot run program", program, ENOENT);
}

// The child's side of the fork: only calls that are safe in a copy of a threaded process. An
// error before the program runs goes to `err_fd` as its errno.
[[noreturn]] void BecomeProgram(const ProgramRun& run, const char* file, char* const* argv,
                                const char* dir, int null_fd, int out_fd, int err_fd,
                                const sigset_t& old, [[maybe_unused]] pid_t parent) {
  int err = 0;
  // Its own process group, so that the limit kills whatever it started too.
  ::setpgid(0, 0);
#ifdef VANDREL_LINUX_CALLS
  // A run killed while its unpacker works takes the unpacker with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
#endif
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  if (run.file_size_limit > 0) {
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(run.file_size_limit);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) err = errno;
  }
  if (err == 0 && ::chdir(dir) != 0) err = errno;
  if (err == 0 && null_fd >= 0 && ::dup2(null_fd, 0) < 0) err = errno;
  if (err == 0 && (::dup2(out_fd, 1) < 0 || ::dup2(out_fd, 2) < 0)) err = errno;
  if (err == 0) {
    ::execv(file, argv);
    err = errno;
  }
  [[maybe_unused]] ssize_t n = ::write(err_fd, &err, sizeof err);
  ::_exit(127);
}

int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Waits until the child has run its program or failed to: raises, the child reaped, when it
// could not. Closes `err_fd`, and `out_fd` when it raises.
void AwaitExec(pid_t pid, int err_fd, int out_fd, const std::string& program) {
  int exec_err = 0;
  ssize_t got;
  do {
    got = ::read(err_fd, &exec_err, sizeof exec_err);
  } while (got < 0 && errno == EINTR);
  ::close(err_fd);
  if (got == static_cast<ssize_t>(sizeof exec_err)) {
    ::close(out_fd);
    Reap(pid);
    throw FileError("Cannot run program", program, exec_err != 0 ? exec_err : EIO);
  }
}

// Which limit a running program has passed; kExited for none.
ProgramOutcome::End LimitPassed(const ProgramRun& run, uint64_t start) {
  if (MonotonicMs() - start >= run.time_limit_ms) return ProgramOutcome::End::kTimeLimit;
  if (!run.watch_dir.empty()) {
    const int fd = ::open(WithoutTrailingSlashes(run.watch_dir).c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && TreeBytes(fd, 0) > run.watch_limit) return ProgramOutcome::End::kOverTotal;
  }
  return ProgramOutcome::End::kExited;
}

// Keeps what fits of `n` more bytes of the program's output.
void KeepOutput(const ProgramRun& run, const char* bytes, ssize_t n, std::string& output) {
  const size_t room = run.output_limit - std::min(run.output_limit, output.size());
  output.append(bytes, std::min(room, static_cast<size_t>(n)));
}

// One tick of the watch: what the program wrote within it kept. Returns whether its output is
// still open.
bool WatchTick(const ProgramRun& run, int out_fd, bool pipe_open, std::string& output) {
  if (!pipe_open) {
    ::poll(nullptr, 0, kWatchTickMs);
    return false;
  }
  struct pollfd p = {out_fd, POLLIN, 0};
  if (::poll(&p, 1, kWatchTickMs) > 0) {
    char buffer[4096];
    const ssize_t n = ::read(out_fd, buffer, sizeof buffer);
    if (n > 0) {
      KeepOutput(run, buffer, n, output);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Watches the started child until it ends or passes a limit, keeping its output; closes
// `out_fd`. Whatever it left running in its group goes with it.
ProgramOutcome WatchProgram(const ProgramRun& run, pid_t pid, int out_fd,
                            const std::string& program) {
  ProgramOutcome outcome;
  const uint64_t start = MonotonicMs();
  bool pipe_open = true;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      // Its end cannot be told: no success, and nothing of it left running.
      const int err = errno;
      ::kill(-pid, SIGKILL);
      ::close(out_fd);
      throw FileError("Cannot run program", program, err);
    }
    if (const ProgramOutcome::End stop = LimitPassed(run, start);
        stop != ProgramOutcome::End::kExited) {
      ::kill(-pid, SIGKILL);
      Reap(pid);
      ::kill(-pid, SIGKILL);
      ::close(out_fd);
      outcome.end = stop;
      return outcome;
    }
    pipe_open = WatchTick(run, out_fd, pipe_open, outcome.output);
  }
  ::kill(-pid, SIGKILL);
  // What is still in the pipe is read.
  for (;;) {
    struct pollfd p = {out_fd, POLLIN, 0};
    if (!pipe_open || ::poll(&p, 1, 0) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(out_fd, buffer, sizeof buffer);
    if (n <= 0) break;
    KeepOutput(run, buffer, n, outcome.output);
  }
  ::close(out_fd);
  if (WIFSIGNALED(status)) {
    outcome.end = ProgramOutcome::End::kSignal;
    outcome.code = WTERMSIG(status);
  } else {
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return outcome;
}

ProgramOutcome RunProgramHere(const ProgramRun& run) {
  const std::string program = run.argv.empty() ? std::string() : run.argv[0];
  if (run.argv.empty() || program.empty()) throw FileError("Cannot run program", program, ENOENT);
  const std::string file = ProgramFile(program);
  // Everything the child needs is made before the fork: after it, only calls that are safe in a
  // copy of a threaded process.
  std::vector<char*> argv;
  for (const std::string& arg : run.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const char* dir = run.dir.empty() ? "." : run.dir.c_str();
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw FileError("Cannot run program", program, errno);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw FileError("Cannot run program", program, err);
  }
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t parent = 0;
#ifdef VANDREL_LINUX_CALLS
  parent = ::getpid();
#endif
  const pid_t pid = ::fork();
  if (pid == 0)
    BecomeProgram(run, file.c_str(), argv.data(), dir, null_fd, out_pipe[1], err_pipe[1], old,
                  parent);
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (null_fd >= 0) ::close(null_fd);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw FileError("Cannot run program", program, fork_err);
  }
  ::setpgid(pid, pid);  // both sides set it, so that it holds before either goes on
  AwaitExec(pid, err_pipe[0], out_pipe[0], program);
  return WatchProgram(run, pid, out_pipe[0], program);
}

class DirLock : public Lock {
 public:
  explicit DirLock(int fd) : fd_(fd) {}
  ~DirLock() override { ::close(fd_); }

 private:
  int fd_;
};

class PosixPlatform : public Platform {
 public:
  PosixPlatform() : rng_(std::random_device{}()) {
    TuneProcessHeap();
    fixed_time_ = FixedTimeFromEnvironment();
    fixed_seed_ = FixedSeedFromEnvironment();
    const char* phases = std::getenv("VANDREL_PHASE_TIMES");
    phase_clock_ = phases != nullptr && std::string_view(phases) == "1";
  }

  std::vector<DirEntry> FindFiles(const std::string& pattern, bool include_dirs) override {
    const std::string dir = DirectoryPart(pattern);
    const std::string mask = pattern.substr(dir.size());
    const std::string shown = dir.empty() ? "." : dir;
    std::vector<DirEntry> out;
    ForEachEntry(shown, [&](int dir_fd, const struct dirent& e) {
      const std::string name = e.d_name;
      if (!WildcardMatch(mask, name)) return;
      // The listing tells links apart where it can, so that only unknown kinds cost a call.
      bool is_link = false;
#if defined(VANDREL_PORTABLE_POSIX) || !defined(DT_LNK)
      const bool kind_known = false;
#else
      const bool kind_known = e.d_type != DT_UNKNOWN;
      is_link = e.d_type == DT_LNK;
#endif
      if (!kind_known) {
        struct stat lst;
        if (::fstatat(dir_fd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0)
          is_link = S_ISLNK(lst.st_mode);
      }
      struct stat st;
      if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) {
        // Gone since it was listed (or a link to nothing): not there. Anything else is the
        // caller's to judge.
        if (errno == ENOENT) return;
        out.push_back({name, 0, 0, false, errno, is_link});
        return;
      }
      const bool is_dir = S_ISDIR(st.st_mode);
      if (is_dir && !include_dirs) return;
      if (!is_dir && !S_ISREG(st.st_mode)) return;
      out.push_back({name, static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime),
                     is_dir, 0, is_link});
    });
    std::sort(out.begin(), out.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }

  Presence LookUp(const std::string& name) override {
    if (name.empty()) return Presence::kAbsent;
    struct stat st;
    if (::lstat(name.c_str(), &st) == 0) return Presence::kExists;
    if (IsAbsentError(errno)) return Presence::kAbsent;
    throw FileError("Cannot examine", name, errno);
  }

  std::unique_ptr<Stream> OpenFile(const std::string& path, OpenMode mode) override {
    int flags = mode == OpenMode::kRead     ? O_RDONLY
                : mode == OpenMode::kCreate ? O_RDWR | O_CREAT
                                            : O_RDWR;
    // New files get what the user's umask leaves of 0666, as other tools make them.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    const char* what = mode == OpenMode::kCreate ? "Cannot create file" : "Cannot open file";
    if (fd < 0) throw FileError(what, path, errno);
    struct stat st;
    bool stat_failed = ::fstat(fd, &st) != 0;
    if (stat_failed || S_ISDIR(st.st_mode)) {
      // errno is only meaningful when fstat failed; a directory leaves an older value behind.
      int err = stat_failed ? errno : EISDIR;
      ::close(fd);
      throw FileError(what, path, err);
    }
    if (::flock(fd, (mode == OpenMode::kRead ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      throw FileError(what, path, err);
    }
    if (mode == OpenMode::kCreate && ::ftruncate(fd, 0) != 0) {
      int err = errno;
      ::close(fd);
      throw FileError(what, path, err);
    }
    return std::make_unique<FileStream>(fd, path);
  }

  IoStatus RenameFile(const std::string& from, const std::string& to, bool replace) override {
    if (replace) return StatusOf(::rename(from.c_str(), to.c_str()));
#ifdef VANDREL_LINUX_CALLS
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) ==
        0)
      return {};
    if (errno != EINVAL && errno != ENOSYS) return HostFailure();
#endif
    // File systems without RENAME_NOREPLACE, and POSIX, which has no such rename: a hard link
    // fails on an existing target too. A crash between the link and the unlink leaves both names
    // of one file behind.
    if (::link(from.c_str(), to.c_str()) == 0) return StatusOf(::unlink(from.c_str()));
    if (errno != EPERM) return HostFailure();
    // Directories cannot be linked. rename(2) would replace an empty one, so a taken name is
    // refused first; the run's directory locks keep others from taking it in between.
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) return HostFailure();
    if (!S_ISDIR(st.st_mode)) return IoStatus::Failure(EPERM);
    if (::lstat(to.c_str(), &st) == 0) return IoStatus::Failure(EEXIST);
    if (!IsAbsentError(errno)) return HostFailure();
    return StatusOf(::rename(from.c_str(), to.c_str()));
  }

  IoStatus DeleteFile(const std::string& path) override { return StatusOf(::unlink(path.c_str())); }

  // The pages of every file go to the disk at once, and the flushes wait side by side: a flush
  // finds its data mostly written, and the file system commits the files' metadata in a few
  // journal transactions rather than one each (run_bench, pkt_size_limit=1048576).
  std::vector<IoStatus> FlushFiles(std::span<Stream* const> streams) override {
    return FlushSideBySide<FileStream>(streams,
                                       [](FileStream& file) { file.StartWritebackOfAll(); });
  }

  bool ReadsFromThreads() const override { return true; }
  void PrepareWorkerHeap() override { GrowThreadHeap(); }

  std::vector<FileWritten> WriteFiles(std::span<const FileWrite> files) override {
    return WriteSideBySide<FileStream>(
        *this, files, [](FileStream& file) { file.StartWritebackOfAll(); },
        [](FileStream& file) { return file.FlushSoFar(); });
  }

  // The toss holds packets open; the soft limit on open files is raised for that (up to the hard
  // one), a part is left for the run's other files (its outputs written side by side, the log,
  // the locks), and the table of descriptors is grown at once: grown one doubling at a time
  // while the workers run, each growth waits for every thread (a 200 MB toss took half again as
  // long).
  size_t FilesToHoldOpen(size_t wanted) override {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    const rlim_t want = std::min<rlim_t>(wanted, kMostFilesHeld) + kFilesKeptFree;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < want) {
      struct rlimit raised = limit;
      raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, want);
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    const rlim_t allowed =
        limit.rlim_cur == RLIM_INFINITY ? kMostFilesHeld + kFilesKeptFree : limit.rlim_cur;
    if (allowed <= kFilesKeptFree) return 0;
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe >= 0) {
      const int high =
          ::fcntl(probe, F_DUPFD_CLOEXEC, static_cast<int>(std::min<rlim_t>(want, allowed) - 1));
      if (high >= 0) ::close(high);
      ::close(probe);
    }
    return static_cast<size_t>(std::min<rlim_t>(allowed - kFilesKeptFree, kMostFilesHeld));
  }

  IoStatus SyncDir(const std::string& dir) override {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return HostFailure();
    IoStatus status = StatusOf(::fsync(fd));
    ::close(fd);
    return status;
  }

  std::unique_ptr<Lock> LockDir(const std::string& dir) override { return TakeDirLock(dir, 0); }

  FileKind KindOf(const std::string& name) override {
    if (name.empty()) return FileKind::kAbsent;
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0) {
      if (IsAbsentError(errno)) return FileKind::kAbsent;
      throw FileError("Cannot examine", name, errno);
    }
    if (S_ISREG(st.st_mode)) return FileKind::kRegular;
    if (S_ISDIR(st.st_mode)) return FileKind::kDirectory;
    if (S_ISLNK(st.st_mode)) return FileKind::kLink;
    return FileKind::kOther;
  }

  IoStatus CopyMode(const std::string& original, const std::string& copy) override {
    struct stat st;
    if (::stat(original.c_str(), &st) != 0) return HostFailure();
    // The group first: giving one clears the set-id bits, which the mode then sets again. A
    // group the user is no member of is the host's to refuse (EPERM), and so are modes on file
    // systems without them; the copy then keeps what it was created with.
    if (::chown(copy.c_str(), static_cast<uid_t>(-1), st.st_gid) != 0 && !NotAllowed(errno))
      return HostFailure();
    if (::chmod(copy.c_str(), st.st_mode & 07777) != 0 && !NotAllowed(errno)) return HostFailure();
    return {};
  }

  std::unique_ptr<Lock> TryLockDir(const std::string& dir) override {
    return TakeDirLock(dir, LOCK_NB);
  }

  std::optional<FileId> FileIdOf(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      if (IsAbsentError(errno)) return std::nullopt;
      throw FileError("Cannot examine", path, errno);
    }
    return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }

  std::vector<DirItem> ListDir(const std::string& dir) override { return ListDirAt(dir); }
  IoStatus CreateDir(const std::string& dir) override {
    return StatusOf(::mkdir(WithoutTrailingSlashes(dir).c_str(), 0700));
  }
  IoStatus RemoveTree(const std::string& dir) override { return RemoveTreeAt(dir); }
  std::string FullPath(const std::string& path) override {
    if (!path.empty() && path[0] == '/') return path;
    std::string cwd(4096, '\0');
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE || cwd.size() > (1u << 20)) throw FileError("Cannot examine", ".", errno);
      cwd.resize(cwd.size() * 2);
    }
    cwd.resize(std::strlen(cwd.c_str()));
    if (cwd.back() != '/') cwd += '/';
    return path.empty() || path == "." ? cwd : cwd + path;
  }
  ProgramOutcome RunProgram(const ProgramRun& run) override { return RunProgramHere(run); }
  uint64_t FreeSpace(const std::string& dir) override {
    struct statvfs st;
    while (::statvfs(dir.empty() ? "." : dir.c_str(), &st) != 0) {
      if (errno == EINTR) continue;
      throw FileError("Cannot examine free space", dir, errno);
    }
    // f_bavail counts fragments; a host that leaves f_frsize 0 means blocks.
    const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    return static_cast<uint64_t>(st.f_bavail) * unit;
  }

  DateTime Now() override {
    if (fixed_time_) return *fixed_time_;
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    ::localtime_r(&ts.tv_sec, &tm);
    DateTimeParts p;
    p.year = tm.tm_year + 1900;
    p.month = tm.tm_mon + 1;
    p.day = tm.tm_mday;
    p.hour = tm.tm_hour;
    p.minute = tm.tm_min;
    p.second = std::min(tm.tm_sec, 59);  // a leap second counts as :59
    p.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
    DateTime v = 0;
    TryEncodeDateTime(p, &v);
    return v;
  }

  std::optional<uint32_t> MillisecondsSinceBoot() override {
    struct timespec ts;
#ifdef VANDREL_LINUX_CALLS
    const clockid_t clock = CLOCK_BOOTTIME;
#else
    const clockid_t clock = CLOCK_MONOTONIC;  // POSIX: from an arbitrary start, often the boot
#endif
    if (::clock_gettime(clock, &ts) != 0) return std::nullopt;
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
  }

  uint32_t Random(uint32_t range) override {
    return std::uniform_int_distribution<uint32_t>(0, range - 1)(rng_);
  }

  std::optional<uint32_t> FixedSeed() override { return fixed_seed_; }

  std::optional<uint64_t> PhaseClock() override {
    struct timespec ts;
    if (!phase_clock_ || ::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return std::nullopt;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000 + static_cast<uint64_t>(ts.tv_nsec);
  }

  // Measured with the run benchmark, both with memory freed moments before and after idle
  // seconds, the hint made the toss faster where the system gives huge pages only to memory
  // marked for them; elsewhere it would change nothing or be refused.
 private:
  static bool NotAllowed(int err) { return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP; }

  // flock of the directory; with LOCK_NB nullptr while another holder has it.
  static std::unique_ptr<Lock> TakeDirLock(const std::string& dir, int no_wait) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw FileError("Cannot lock directory", dir, errno);
    while (::flock(fd, LOCK_EX | no_wait) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      if (no_wait != 0 && err == EWOULDBLOCK) return nullptr;
      throw FileError("Cannot lock directory", dir, err);
    }
    return std::make_unique<DirLock>(fd);
  }

  std::mt19937 rng_;
  std::optional<DateTime> fixed_time_;
  std::optional<uint32_t> fixed_seed_;
  bool phase_clock_ = false;
};

}  // namespace

Platform& HostPlatform() {
  static PosixPlatform platform;
  return platform;
}

std::string ProgramPath(const char* argv0) { return argv0; }

}  // namespace vandrel
