// A fault-injecting platform for reliability tests: fails or "kills" the N-th file operation of a
// run, in the manner of SQLite's I/O-error tests.
#ifndef VANDREL_PLATFORM_FAULT_PLATFORM_H_
#define VANDREL_PLATFORM_FAULT_PLATFORM_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace vandrel {

// Wraps any platform (normally a MemPlatform) and the streams it opens. One counter numbers every
// operation that can fail, from 1: FindFiles (the listing, then one "Stat" per entry it returns),
// LookUp, OpenFile, RenameFile, DeleteFile, SyncDir, LockDir, TryLockDir, FileIdOf, KindOf,
// CopyMode, FreeSpace, MillisecondsSinceBoot, ListDir, CreateDir, RemoveTree, FullPath,
// RunProgram (one, whatever the program does), and the streams' Read, ReadAt, Write, Seek, Size
// and Flush; FlushFiles counts (and fails) each of its streams as that stream's Flush, in the
// order given, and WriteFiles is the default's, made of these operations in one order (as
// ReadsFromThreads is the default's: the toss reads on the calling thread). Never counted: Now,
// Random, FixedSeed, SteadyMilliseconds and Pause. A failing operation is not passed on and fails
// as it does on a host, with the chosen errno (EIO unless set):
//   FindFiles, LookUp, FileIdOf, KindOf, FreeSpace, LockDir, TryLockDir, OpenFile, Seek, Size,
//   ListDir, FullPath and RunProgram raise FileError with the path (RunProgram: the program, not
//   started); a failing Stat lists its entry with `err` set and nothing else known; RenameFile,
//   DeleteFile, SyncDir, CopyMode, Flush, CreateDir and RemoveTree return the failure; Read,
//   ReadAt and Write move 0 bytes;
//   MillisecondsSinceBoot answers nullopt.
// Everything is deterministic: the same run on the same file system counts the same operations.
// Streams may outlive the FaultPlatform; their operations are still counted.
class FaultPlatform : public PlatformWrapper {
 public:
  explicit FaultPlatform(Platform& target);
  ~FaultPlatform() override;

  // Counted operations so far, the failed ones included.
  int64_t ops() const;
  // Operations made to fail so far (0 when the chosen one was never reached).
  int64_t failures() const;

  // Only the n-th counted operation fails; later ones succeed again. 0 disables.
  void FailAt(int64_t n);
  // The n-th counted operation and every later one fail, as on a full disk. 0 disables.
  void FailFrom(int64_t n);
  // At the n-th counted operation, before it is performed, calls `on_kill` once (the place to take
  // a MemPlatform's CrashImage or Snapshot); that operation and every later one fail, since the
  // process counts as dead. 0 disables.
  void KillAt(int64_t n, std::function<void()> on_kill);
  bool killed() const;
  // The errno failing operations report from now on. REQUIRES: err is neither 0 nor one that
  // means absence (ENOENT, ENOTDIR), which would turn a fault into an answer.
  void SetErrno(int err);
  // From now on FreeSpace answers `bytes` (once counted) instead of asking the wrapped platform: a
  // small disk over any file system. ClearFaults keeps it.
  void SetFreeSpace(uint64_t bytes);
  // Turns every fault off and revives a killed platform; the counter runs on.
  void ClearFaults();

  // With recording on, every counted operation is described in order ("Write out/a.tmp 1024"),
  // so that a failing loop can tell which operation its N was.
  void RecordOps(bool on);
  const std::vector<std::string>& recorded() const;

  std::vector<DirEntry> FindFiles(const std::string& pattern, bool include_dirs) override;
  Presence LookUp(const std::string& name) override;
  std::unique_ptr<Stream> OpenFile(const std::string& path, OpenMode mode) override;
  IoStatus RenameFile(const std::string& from, const std::string& to, bool replace) override;
  IoStatus DeleteFile(const std::string& path) override;
  IoStatus SyncDir(const std::string& dir) override;
  // One after another on the calling thread, each through its stream, so that the operations
  // keep their order whatever the wrapped platform would overlap.
  std::vector<IoStatus> FlushFiles(std::span<Stream* const> streams) override;
  std::unique_ptr<Lock> LockDir(const std::string& dir) override;
  std::unique_ptr<Lock> TryLockDir(const std::string& dir) override;
  std::optional<FileId> FileIdOf(const std::string& path) override;
  FileKind KindOf(const std::string& name) override;
  IoStatus CopyMode(const std::string& original, const std::string& copy) override;
  uint64_t FreeSpace(const std::string& dir) override;
  std::optional<uint32_t> MillisecondsSinceBoot() override;
  std::vector<DirItem> ListDir(const std::string& dir) override;
  IoStatus CreateDir(const std::string& dir) override;
  IoStatus RemoveTree(const std::string& dir) override;
  std::string FullPath(const std::string& path) override;
  ProgramOutcome RunProgram(const ProgramRun& run) override;

  struct State;  // shared with the wrapped streams

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vandrel

#endif  // VANDREL_PLATFORM_FAULT_PLATFORM_H_
