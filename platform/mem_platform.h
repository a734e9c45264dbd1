// An in-memory file system behind the Platform interface, for in-process tests of whole runs,
// with a durability model so that tests can see what a power cut would leave behind.
#ifndef VANDREL_PLATFORM_MEM_PLATFORM_H_
#define VANDREL_PLATFORM_MEM_PLATFORM_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace vandrel {

// Paths are '/'-separated. A relative path is taken relative to the root "/", which is the fixed
// current directory ("a/b" and "/a/b" are the same file). Empty components and "." are ignored and
// ".." goes up one level, so "a/b/" and "a//b" name the directory "a/b". A trailing '/' on a
// path naming a file makes it unresolvable, as on POSIX. Letters are compared exactly.
//
// Every Platform operation behaves as on a POSIX host with flock:
// - OpenFile: kRead takes a shared lock, kCreate and kReadWrite an exclusive one, never waiting;
//   a conflict raises FileError (errno EAGAIN). A kCreate takes its lock before it empties
//   an existing file. A missing file (kRead, kReadWrite), a missing parent directory or a
//   directory raise FileError. Errors carry the host's texts: "Cannot create file" for kCreate,
//   "Cannot open file" otherwise. The lock is released when the stream is destroyed. A stream stays
//   usable after its file is deleted or renamed. Writing to a kRead stream moves no bytes.
// - Writes set the file's mtime to UnixTimeOf(Now()).
// - LockDir: exclusive. Since tests are single-threaded, a second LockDir of a directory whose
//   lock is held raises FileError (EAGAIN) instead of waiting forever.
// - FileIdOf: device 1 and a per-node number that never changes and is kept by Snapshot and
//   CrashImage.
// - Modes: every file has permission bits and a group; a new one gets 0666 less the umask (022
//   unless set) and group 0. CopyMode copies both, as for a user in every group.
// - Kinds: MakeSpecial makes a file that KindOf reports as a symbolic link or as a device or FIFO
//   (kOther). Such a file opens, reads and writes as a plain file would, and a rename replaces it
//   as any other, so that a test sees what was done to it; FindFiles lists a link as the file it
//   stands for and leaves a kOther out, as POSIX hosts do.
// - TryLockDir answers nullptr where LockDir would raise EAGAIN. SteadyMilliseconds starts at 0
//   and only Pause moves it on, by the time asked: a test's waits take no time.
// - Failures carry the errno a POSIX host gives: ENOENT and ENOTDIR for names that cannot be
//   resolved (the only failures LookUp, FindFiles and FileIdOf can meet: they read as absent),
//   EEXIST, EISDIR, ENOTEMPTY and EINVAL for renames and deletes that POSIX refuses, EINVAL for a
//   seek before the start of a file (raised as FileError "Cannot seek in file").
// - Now() starts at 2003-01-05 12:00:00, MillisecondsSinceBoot at 1000, Random is seeded with 1;
//   all are settable and the random sequence is the same on every host.
//
// Durability: every file has its current content and its durable content; Flush() of a stream
// makes the file's current content durable. Every directory has its current entries and its
// durable entries; SyncDir makes the directory's current entries durable, so a created, renamed
// or deleted name is durable only once its directory is synced. The set-up helpers below
// (MakeDir, WriteFile, SetMtime) change current and durable state alike. mtimes are not part of
// the durability model: an image keeps a file's latest mtime.
//
// Not thread-safe; meant for single-threaded tests. Movable, not copyable (use Snapshot).
class MemPlatform : public Platform {
 public:
  MemPlatform();
  ~MemPlatform() override;
  MemPlatform(MemPlatform&&) noexcept;
  MemPlatform& operator=(MemPlatform&&) noexcept;

  // --- Set-up and inspection helpers for tests (everything they change is durable at once). ---

  // Creates the directory and any missing parents. Raises FileError when a component is a file.
  void MakeDir(const std::string& path);
  // Creates or replaces a file's content (the node, and with it FileIdOf, is kept when it exists);
  // missing parent directories are created. Ignores locks. Raises FileError for a directory.
  void WriteFile(const std::string& path, const std::string& bytes);
  // Gives an existing file a second name in an existing directory, as a hard link does (and as a
  // crash inside a link-and-unlink rename leaves it). Raises FileError when `from` is not a file
  // or `to` cannot be made.
  void Link(const std::string& from, const std::string& to);
  // Gives an existing file a second name that FindFiles lists as a symbolic link (reads through
  // it read the file). Raises FileError as Link does.
  void Symlink(const std::string& target, const std::string& link);
  // Current content; raises FileError ("Cannot open file") when it is missing or a directory.
  std::string ReadFile(const std::string& path) const;
  bool Exists(const std::string& path) const;
  bool IsDir(const std::string& path) const;
  // Names of a directory's current entries (files and directories), sorted by bytes; empty when
  // it is missing.
  std::vector<std::string> List(const std::string& dir) const;
  // Every file of the tree by absolute path ("/in/a.pkt") with its current content.
  std::map<std::string, std::string> AllFiles() const;
  // Sets a file's or directory's mtime (whole seconds). Returns false when it is missing.
  bool SetMtime(const std::string& path, int64_t seconds);
  // Makes (or makes over) an empty file of `kind` (kLink or kOther), durable at once.
  void MakeSpecial(const std::string& path, FileKind kind);
  // A file's permission bits and group; raise FileError ("Cannot examine") when it is missing.
  uint32_t ModeOf(const std::string& path) const;
  uint32_t GroupOf(const std::string& path) const;
  void SetMode(const std::string& path, uint32_t mode);
  void SetGroup(const std::string& path, uint32_t group);
  void SetUmask(uint32_t umask) { umask_ = umask; }

  void SetNow(DateTime now) { *now_ = now; }
  // With `available` false, MillisecondsSinceBoot answers nullopt.
  void SetMillisecondsSinceBoot(uint32_t ms, bool available = true) {
    boot_ms_ = ms;
    boot_ms_available_ = available;
  }
  void SeedRandom(uint64_t seed) { rng_state_ = seed; }
  // What FreeSpace answers for every directory from now on (1 TiB unless set): a small disk for
  // tests. Writes do not change it.
  void SetFreeSpace(uint64_t bytes) { free_space_ = bytes; }

  // The fake of RunProgram: a program named `name` (argv[0], or its last component) runs as
  // `script`, which changes this file system as the program would (in run.dir, or outside it)
  // and answers its outcome; a script may answer kTimeLimit for one that hangs. Past the script,
  // the watch is applied as a host applies it: files under run.watch_dir totalling more than
  // run.watch_limit turn the outcome into kOverTotal. A program without a script cannot be
  // started (ENOENT). Snapshots and images share the scripts.
  using ProgramScript = std::function<ProgramOutcome(MemPlatform& fs, const ProgramRun& run)>;
  void SetProgram(const std::string& name, ProgramScript script);

  // A new file system with the whole current state (durable state too, locks not).
  MemPlatform Snapshot() const;
  // A new file system with only what was durable: each directory's durable entries, each file with
  // its durable content (empty when it was never flushed). What it holds is durable in it.
  MemPlatform CrashImage() const;

  // --- Platform ---
  std::vector<DirEntry> FindFiles(const std::string& pattern, bool include_dirs) override;
  Presence LookUp(const std::string& name) override;
  std::unique_ptr<Stream> OpenFile(const std::string& path, OpenMode mode) override;
  IoStatus RenameFile(const std::string& from, const std::string& to, bool replace) override;
  IoStatus DeleteFile(const std::string& path) override;
  IoStatus SyncDir(const std::string& dir) override;
  std::unique_ptr<Lock> LockDir(const std::string& dir) override;
  std::optional<FileId> FileIdOf(const std::string& path) override;
  // ListDir reports symbolic links (Symlink) as links, never as what they name, and each file's
  // count of names (Link).
  std::vector<DirItem> ListDir(const std::string& dir) override;
  IoStatus CreateDir(const std::string& dir) override;
  IoStatus RemoveTree(const std::string& dir) override;
  // "/" and the path, for every relative path names a file under the root.
  std::string FullPath(const std::string& path) override;
  ProgramOutcome RunProgram(const ProgramRun& run) override;
  FileKind KindOf(const std::string& name) override;
  IoStatus CopyMode(const std::string& original, const std::string& copy) override;
  std::unique_ptr<Lock> TryLockDir(const std::string& dir) override;
  uint64_t SteadyMilliseconds() override { return steady_ms_; }
  void Pause(uint32_t ms) override { steady_ms_ += ms; }
  // The figure SetFreeSpace gave; a missing `dir` raises FileError (ENOENT, ENOTDIR).
  uint64_t FreeSpace(const std::string& dir) override;
  DateTime Now() override { return *now_; }
  std::optional<uint32_t> MillisecondsSinceBoot() override;
  uint32_t Random(uint32_t range) override;

  struct Node;  // a file or directory; shared with the streams and locks that refer to it

 private:
  enum class Copy { kCurrent, kDurable };
  MemPlatform CopyOf(Copy what) const;
  std::shared_ptr<Node> NewNode(bool is_dir);
  // The node a path names, or null; `err` gets the POSIX errno of a failure.
  std::shared_ptr<Node> Resolve(const std::string& path, int* err = nullptr) const;
  // The directory holding the path's last component and that component's name; null (with
  // `err`) when the parent is missing or not a directory, or the path has no last component.
  std::shared_ptr<Node> ResolveParent(const std::string& path, std::string* leaf,
                                      int* err = nullptr) const;
  void CollectFiles(const Node& dir, const std::string& prefix,
                    std::map<std::string, std::string>* out) const;

  std::shared_ptr<Node> root_;
  uint64_t next_id_ = 1;
  std::shared_ptr<DateTime> now_;  // shared with streams, which stamp mtimes
  uint32_t boot_ms_ = 1000;
  bool boot_ms_available_ = true;
  uint64_t rng_state_ = 1;
  std::shared_ptr<std::map<std::string, ProgramScript>> programs_ =
      std::make_shared<std::map<std::string, ProgramScript>>();
  uint32_t umask_ = 022;
  uint64_t steady_ms_ = 0;
  uint64_t free_space_ = uint64_t{1} << 40;
};

}  // namespace vandrel

#endif  // VANDREL_PLATFORM_MEM_PLATFORM_H_
