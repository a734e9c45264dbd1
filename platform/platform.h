// The host layer: everything the program asks of the operating system goes through Platform,
// so tests can replace the file system and fix the clock.
#ifndef VANDREL_PLATFORM_PLATFORM_H_
#define VANDREL_PLATFORM_PLATFORM_H_

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/program_run.h"
#include "util/date_time.h"
#include "util/io_status.h"
#include "util/stream.h"

namespace vandrel {

struct DirEntry {
  std::string name;  // without the directory
  int64_t size = 0;
  int64_t mtime = 0;  // whole seconds
  bool is_dir = false;
  // 0, or the errno of a listed entry that could not be examined; size, mtime and is_dir are then
  // unknown.
  int err = 0;
  // The entry is a symbolic link (size, mtime and is_dir are then its target's): what it names
  // may lie anywhere.
  bool is_link = false;
};

enum class OpenMode {
  kCreate,     // new empty file, replacing one of that name; exclusive lock taken before emptying
  kRead,       // existing file, shared lock: others may read but not write
  kReadWrite,  // existing file, exclusive lock
};

// What a look-up found. A failed look-up is neither: it raises.
enum class Presence { kAbsent, kExists };

// What kind of entry a name is, a final symbolic link not followed.
enum class FileKind {
  kAbsent,
  kRegular,
  kDirectory,
  kLink,   // a symbolic link (on Windows any reparse point), whatever it points to
  kOther,  // a device, a FIFO, a socket
};

// What a kind of entry is, for a cause: "a directory", "a symbolic link", "a device, FIFO or
// socket", "a file" (kRegular), "nothing" (kAbsent).
const char* FileKindName(FileKind kind);

// Identity of a file system entry: two names with the same FileId are one file.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
  auto operator<=>(const FileId&) const = default;
};

// One file of Platform::WriteFiles: created under `path` (OpenMode::kCreate) and filled by
// `write`, which raises to fail it.
struct FileWrite {
  std::string path;
  std::function<void(Stream&)> write;
};

// What became of one file of WriteFiles: whether it was created (so that the caller may delete
// it again), and the error of its creation, writing or flush, if any.
struct FileWritten {
  bool created = false;
  std::exception_ptr error;
};

// Held while alive; released on destruction.
class Lock {
 public:
  virtual ~Lock() = default;
};

// Host errors: only "does not exist" (ENOENT, or ENOTDIR for a parent that is not a directory)
// ever reads as absent. Every other failure raises FileError with the path and the host's errno,
// or comes back as a failed IoStatus carrying it.
class Platform {
 public:
  virtual ~Platform() = default;

  // Entries of the directory part of `pattern` (DirectoryPart; the current directory when there
  // is none) whose names match its last part: '*' any run, '?' one character, letters
  // compared without regard to ASCII case. Names beginning with a dot are included; "." and ".."
  // never. Directories only with `include_dirs`; other kinds than files and directories never.
  // Sorted by the bytes of the name. A directory that does not exist has no entries; one that
  // cannot be listed raises FileError ("Cannot list directory"). An entry that vanishes while it
  // is listed is left out; one that cannot be examined for another reason is listed with `err`
  // set, whatever `include_dirs` says, so that the caller decides what it means.
  virtual std::vector<DirEntry> FindFiles(const std::string& pattern, bool include_dirs) = 0;
  // Whether an entry of the exact name exists, of any kind (a final symbolic link is not
  // followed), names compared as the host's file system compares them: case-sensitive on POSIX
  // hosts, without regard to case on Windows. "" is absent. Raises FileError ("Cannot examine")
  // when the host cannot tell.
  virtual Presence LookUp(const std::string& name) = 0;
  // Raises FileError when the file cannot be opened, created or locked (the lock never waits).
  // The stream's Seek and Size raise FileError with this path when the host fails them.
  virtual std::unique_ptr<Stream> OpenFile(const std::string& path, OpenMode mode) = 0;
  // Renames within one file system. Without `replace` an existing target makes it fail (EEXIST).
  virtual IoStatus RenameFile(const std::string& from, const std::string& to, bool replace) = 0;
  // Deletes a file; a missing one fails with ENOENT, a directory with EISDIR.
  virtual IoStatus DeleteFile(const std::string& path) = 0;
  // Makes the directory's entries durable (fsync of the directory); "" is the current directory.
  virtual IoStatus SyncDir(const std::string& dir) = 0;
  // Flushes every stream as its Flush does and answers each one's outcome, in the order given.
  // Every flush is issued and finished within the call; the host may let their waits overlap.
  // The default flushes them one after another, in order, on the calling thread. A stream this
  // platform did not open (a wrapper's, an in-memory one) is flushed that way too. REQUIRES:
  // distinct, open streams, which the call does not take over.
  virtual std::vector<IoStatus> FlushFiles(std::span<Stream* const> streams) {
    assert(DistinctStreams(streams));
    std::vector<IoStatus> out;
    out.reserve(streams.size());
    for (Stream* stream : streams) out.push_back(stream->Flush());
    return out;
  }
  // Creates, writes and flushes each file and answers each one's outcome, in the order given; a
  // failed flush as FileError "Cannot write file" with the path. The default works on the
  // calling thread through this platform's own calls: it creates and writes the files one after
  // another, stops at the first that fails (those after it are neither created nor written), and
  // flushes those written through FlushFiles; so a wrapper, also one that counts or fails
  // operations, sees them in one order. A host may write the files side by side, `write` then
  // running on several threads at once. Every stream is closed when the call returns.
  virtual std::vector<FileWritten> WriteFiles(std::span<const FileWrite> files);
  // True when OpenFile for reading and the reads of its streams may be called from several
  // threads at once; the toss then has its workers open and read the packets, in no fixed order.
  // False (the default, and every wrapper's answer) keeps every operation on the calling thread
  // in one order, so that a wrapper that counts or fails operations sees them so.
  virtual bool ReadsFromThreads() const { return false; }
  // Called by each thread that parses packets as it starts, before it makes records; it may be
  // called from several threads at once and changes no result. A host may grow the thread's heap
  // ahead there; the default does nothing.
  virtual void PrepareWorkerHeap() {}
  // How many files a run may hold open beside the few it needs for itself: the toss keeps up to
  // that many packets open to read their messages again when it writes them. `wanted` is how
  // many it would hold; the host may make room for them at once.
  virtual size_t FilesToHoldOpen(size_t wanted) {
    (void)wanted;
    return 4096;
  }
  // Exclusive lock on a directory, waiting for other holders. Raises FileError on failure.
  virtual std::unique_ptr<Lock> LockDir(const std::string& dir) = 0;
  // Identity of an entry, a final symbolic link followed; nullopt when it does not exist. Raises
  // FileError ("Cannot examine") when the host cannot tell.
  virtual std::optional<FileId> FileIdOf(const std::string& path) = 0;
  // Bytes this user may still write on the file system that holds `dir` ("" the current
  // directory): blocks kept for the superuser and quotas are left out. Raises FileError ("Cannot
  // examine free space") when the host cannot tell, a missing `dir` included.
  virtual uint64_t FreeSpace(const std::string& dir) = 0;

  // --- For external unpackers: a private directory, the program run in it, what it left. ---
  // Entries of directory `dir` ("" or ending in '/' not needed) of every kind, final symbolic
  // links not followed, sorted by the bytes of the name; "." and ".." never. A directory that
  // does not exist has none; one that cannot be listed or an entry that cannot be examined (other
  // than one that vanished) raises FileError.
  virtual std::vector<DirItem> ListDir(const std::string& dir);
  // Creates a directory only its owner may enter; an existing name fails (EEXIST).
  virtual IoStatus CreateDir(const std::string& dir);
  // Deletes a directory and everything under it, never following a symbolic link (one found is
  // deleted as a name); `dir` itself must be a directory, not a link to one (ENOTDIR). A missing
  // one fails with ENOENT.
  virtual IoStatus RemoveTree(const std::string& dir);
  // The path made absolute against the current directory, without resolving links. Raises
  // FileError when the current directory cannot be told.
  virtual std::string FullPath(const std::string& path);
  // Runs a program with no shell and waits for its end (a bare name is looked up in the PATH
  // only, never in the current directory), the limits of `run` enforced; on the time
  // or total limit the child and everything it started (its process group, a job object on
  // Windows) are killed. Standard input is empty. Raises FileError ("Cannot run program", the
  // program) when it cannot be started, and on Windows for a .bat or .cmd file, which the host
  // would hand to a shell.
  virtual ProgramOutcome RunProgram(const ProgramRun& run);
  // The kind of entry `name` is, a final symbolic link not followed; kAbsent exactly where LookUp
  // answers kAbsent. Raises FileError ("Cannot examine") when the host cannot tell. The default
  // knows no kinds and answers kRegular for whatever exists.
  virtual FileKind KindOf(const std::string& name) {
    return LookUp(name) == Presence::kAbsent ? FileKind::kAbsent : FileKind::kRegular;
  }
  // Gives the file `copy` the permission bits of the file `original` and, where the host lets
  // this user, its group, so that a file written to replace another is no more open than the one
  // it replaces. A host or file system without such modes (Windows, FAT) leaves `copy` as it
  // was, and so does the default. Fails with the host's errno when `original` cannot be
  // examined or `copy` cannot be changed.
  virtual IoStatus CopyMode(const std::string& /*original*/, const std::string& /*copy*/) {
    return {};
  }
  // The exclusive lock LockDir takes, without waiting: nullptr while another holder has it.
  // Raises FileError as LockDir does for every other failure. The default waits in LockDir.
  virtual std::unique_ptr<Lock> TryLockDir(const std::string& dir) { return LockDir(dir); }
  // Milliseconds of a steady clock from an arbitrary start, and a pause of about `ms` of them:
  // how a run waits for another's locks. The defaults are the host's steady clock and sleep.
  virtual uint64_t SteadyMilliseconds();
  virtual void Pause(uint32_t ms);

  // Local date and time now.
  virtual DateTime Now() = 0;
  // Milliseconds since the system started; nullopt when the host cannot tell.
  virtual std::optional<uint32_t> MillisecondsSinceBoot() = 0;
  // A random number in 0 .. range - 1 (range > 0).
  virtual uint32_t Random(uint32_t range) = 0;
  // The first MSGID serial of a run when the host fixes it (tests of the real binary); nullopt
  // when it is to be derived from the clock.
  virtual std::optional<uint32_t> FixedSeed() { return std::nullopt; }
  // Nanoseconds of a steady clock, for phase times that only benchmarks ask for; nullopt when
  // they did not ask (the default), and then the run times nothing.
  virtual std::optional<uint64_t> PhaseClock() { return std::nullopt; }
};

// Forwards every call to another platform; tests subclass it to change single calls.
class PlatformWrapper : public Platform {
 public:
  explicit PlatformWrapper(Platform& target) : target_(target) {}
  std::vector<DirEntry> FindFiles(const std::string& p, bool d) override {
    return target_.FindFiles(p, d);
  }
  Presence LookUp(const std::string& n) override { return target_.LookUp(n); }
  std::unique_ptr<Stream> OpenFile(const std::string& p, OpenMode m) override {
    return target_.OpenFile(p, m);
  }
  IoStatus RenameFile(const std::string& f, const std::string& t, bool r) override {
    return target_.RenameFile(f, t, r);
  }
  IoStatus DeleteFile(const std::string& p) override { return target_.DeleteFile(p); }
  IoStatus SyncDir(const std::string& d) override { return target_.SyncDir(d); }
  std::vector<IoStatus> FlushFiles(std::span<Stream* const> s) override {
    return target_.FlushFiles(s);
  }
  // WriteFiles and ReadsFromThreads are not passed on: the defaults work through this wrapper's
  // calls, in one order.
  size_t FilesToHoldOpen(size_t wanted) override { return target_.FilesToHoldOpen(wanted); }
  std::unique_ptr<Lock> LockDir(const std::string& d) override { return target_.LockDir(d); }
  std::optional<FileId> FileIdOf(const std::string& p) override { return target_.FileIdOf(p); }
  std::vector<DirItem> ListDir(const std::string& d) override { return target_.ListDir(d); }
  IoStatus CreateDir(const std::string& d) override { return target_.CreateDir(d); }
  IoStatus RemoveTree(const std::string& d) override { return target_.RemoveTree(d); }
  std::string FullPath(const std::string& p) override { return target_.FullPath(p); }
  ProgramOutcome RunProgram(const ProgramRun& r) override { return target_.RunProgram(r); }
  uint64_t FreeSpace(const std::string& d) override { return target_.FreeSpace(d); }
  FileKind KindOf(const std::string& n) override { return target_.KindOf(n); }
  IoStatus CopyMode(const std::string& o, const std::string& c) override {
    return target_.CopyMode(o, c);
  }
  std::unique_ptr<Lock> TryLockDir(const std::string& d) override { return target_.TryLockDir(d); }
  uint64_t SteadyMilliseconds() override { return target_.SteadyMilliseconds(); }
  void Pause(uint32_t ms) override { target_.Pause(ms); }
  DateTime Now() override { return target_.Now(); }
  std::optional<uint32_t> MillisecondsSinceBoot() override {
    return target_.MillisecondsSinceBoot();
  }
  uint32_t Random(uint32_t range) override { return target_.Random(range); }
  std::optional<uint32_t> FixedSeed() override { return target_.FixedSeed(); }
  std::optional<uint64_t> PhaseClock() override { return target_.PhaseClock(); }
  void PrepareWorkerHeap() override { target_.PrepareWorkerHeap(); }

 protected:
  Platform& target() { return target_; }

 private:
  Platform& target_;
};

// The host's platform. When the environment variable VANDREL_FIXED_TIME holds
// "YYYY-MM-DD hh:mm:ss", Now() answers that time, and when VANDREL_FIXED_SEED holds a number
// below 2^32 (decimal, or hexadecimal after "0x"), FixedSeed() answers it (for tests of the real
// binary). When VANDREL_PHASE_TIMES is "1", PhaseClock() answers (for benchmarks).
Platform& HostPlatform();

// The program's own path, whose directory holds toss_cfg.ini: on Windows the path of the running
// module (whatever the caller typed), elsewhere `argv0` as the program was started.
std::string ProgramPath(const char* argv0);

}  // namespace vandrel

#endif  // VANDREL_PLATFORM_PLATFORM_H_
