// The fault-injecting platform and its stream wrapper.
#include "platform/fault_platform.h"

#include <cassert>
#include <cerrno>
#include <optional>

#include "platform/host_paths.h"
#include "util/errors.h"
#include "util/strutil.h"

namespace vandrel {

// Counters and fault settings, held through shared_ptr by the platform and by each stream it
// opens. Operations on files and on the platform thus draw numbers from one sequence, a setting
// changed later also reaches streams already open, and a stream may outlive the platform object.
struct FaultPlatform::State {
  int64_t ops = 0;
  int64_t failures = 0;
  // Operation numbers begin at 1, so 0 in fail_at or kill_at matches nothing. fail_from needs its
  // own test against 0, because ops >= 0 would hold for every operation.
  int64_t fail_at = 0;
  int64_t fail_from = 0;
  int64_t kill_at = 0;
  int err = EIO;
  std::function<void()> on_kill;
  bool killed = false;
  bool recording = false;
  std::vector<std::string> recorded;
  std::optional<uint64_t> free_space;

  // Counts one operation; true when it must fail instead of being passed on.
  bool ShouldFail(const std::string& description) {
    ++ops;
    // Recorded before the outcome is decided, so the list also holds the operations that failed.
    if (recording) recorded.push_back(description);
    // With fail_at 3 only the third operation fails; with fail_from 3 the third and all later ones
    // do. Once killed is set, everything fails until ClearFaults.
    bool fail = killed || ops == fail_at || (fail_from > 0 && ops >= fail_from);
    if (!killed && ops == kill_at) {
      // Set before the callback runs, so operations the callback makes through this platform are
      // counted and fail too.
      killed = true;
      fail = true;
      // Moved out first: the callback runs once even if it touches this platform again.
      auto callback = std::move(on_kill);
      on_kill = nullptr;
      if (callback) callback();
    }
    // Counts injected failures only; an error from the real target is passed on without being
    // added here.
    if (fail) ++failures;
    return fail;
  }
};

namespace {

using State = FaultPlatform::State;

// Owns the real stream and asks State before each counted operation. An injected failure never
// reaches the inner stream, so its position and contents stay as they were. Each operation reports
// failure in its own way: Read and Write through a count of 0 and last_error, Seek and Size by
// throwing, Flush through its status.
class FaultStream : public Stream {
 public:
  FaultStream(std::unique_ptr<Stream> inner, std::shared_ptr<State> state, std::string path)
      : inner_(std::move(inner)), state_(std::move(state)), path_(std::move(path)) {}

  int64_t Read(void* buffer, int64_t count) override {
    if (state_->ShouldFail(
            StrPrintf("Read %s %lld", path_.c_str(), static_cast<long long>(count)))) {
      set_last_error(state_->err);
      return 0;
    }
    const int64_t n = inner_->Read(buffer, count);
    // Callers ask the wrapper for last_error, so the inner stream's value has to be copied over
    // after each transfer, successful or not.
    set_last_error(inner_->last_error());
    return n;
  }

  int64_t ReadAt(int64_t offset, void* buffer, int64_t count) override {
    if (state_->ShouldFail(StrPrintf("ReadAt %s %lld %lld", path_.c_str(),
                                     static_cast<long long>(offset),
                                     static_cast<long long>(count))))
      return 0;
    return inner_->ReadAt(offset, buffer, count);
  }

  int64_t Write(const void* buffer, int64_t count) override {
    if (state_->ShouldFail(
            StrPrintf("Write %s %lld", path_.c_str(), static_cast<long long>(count)))) {
      set_last_error(state_->err);
      return 0;
    }
    const int64_t n = inner_->Write(buffer, count);
    set_last_error(inner_->last_error());
    return n;
  }

  // Not counted: asking for the path uses up no operation number.
  std::string FilePath() const override { return path_; }

  int64_t Seek(int64_t offset, int origin) override {
    if (state_->ShouldFail(
            StrPrintf("Seek %s %lld %d", path_.c_str(), static_cast<long long>(offset), origin)))
      throw FileError("Cannot seek in file", path_, state_->err);
    return inner_->Seek(offset, origin);
  }

  int64_t Size() override {
    if (state_->ShouldFail("Size " + path_)) throw FileError("Cannot examine", path_, state_->err);
    return inner_->Size();
  }

  IoStatus Flush() override {
    if (state_->ShouldFail("Flush " + path_)) return IoStatus::Failure(state_->err);
    return inner_->Flush();
  }

 private:
  std::unique_ptr<Stream> inner_;
  std::shared_ptr<State> state_;
  std::string path_;
};

// Spells the mode for the OpenFile line in the recorded list.
const char* ModeName(OpenMode mode) {
  switch (mode) {
    case OpenMode::kCreate:
      return "kCreate";
    case OpenMode::kRead:
      return "kRead";
    case OpenMode::kReadWrite:
      return "kReadWrite";
  }
  return "?";
}

}  // namespace

FaultPlatform::FaultPlatform(Platform& target)
    : PlatformWrapper(target), state_(std::make_shared<State>()) {}

FaultPlatform::~FaultPlatform() = default;

int64_t FaultPlatform::ops() const { return state_->ops; }
int64_t FaultPlatform::failures() const { return state_->failures; }
// The number counts from construction, not from this call. When ops() is 10, FailAt(12) hits the
// second operation from now, and FailAt(10) no longer hits anything.
void FaultPlatform::FailAt(int64_t n) { state_->fail_at = n; }
void FaultPlatform::FailFrom(int64_t n) { state_->fail_from = n; }

// The n-th operation fails after on_kill has run, and so does everything after it. An empty
// on_kill is allowed.
void FaultPlatform::KillAt(int64_t n, std::function<void()> on_kill) {
  state_->kill_at = n;
  state_->on_kill = std::move(on_kill);
}

bool FaultPlatform::killed() const { return state_->killed; }
void FaultPlatform::SetErrno(int err) {
  // Zero is refused because as an errno value it means no error.
  assert(err != 0 && !IsAbsentError(err));
  state_->err = err;
}
void FaultPlatform::SetFreeSpace(uint64_t bytes) { state_->free_space = bytes; }

// Disarms the faults but keeps the operation count, the failure count, the recorded list, the
// errno and the fixed free space. Numbers given to FailAt afterwards must therefore still allow
// for the operations already made.
void FaultPlatform::ClearFaults() {
  state_->fail_at = state_->fail_from = state_->kill_at = 0;
  state_->on_kill = nullptr;
  state_->killed = false;
}

// Switching recording off keeps what was recorded, and switching it on again appends.
void FaultPlatform::RecordOps(bool on) { state_->recording = on; }
const std::vector<std::string>& FaultPlatform::recorded() const { return state_->recorded; }

// Uses one operation for the listing and one more per entry found: with three entries and the
// listing as operation 5, the entries are operations 6 to 8.
std::vector<DirEntry> FaultPlatform::FindFiles(const std::string& pattern, bool include_dirs) {
  if (state_->ShouldFail(StrPrintf("FindFiles %s%s", pattern.c_str(), include_dirs ? " dirs" : "")))
    throw FileError("Cannot list directory",
                    DirectoryPart(pattern).empty() ? "." : DirectoryPart(pattern), state_->err);
  std::vector<DirEntry> entries = target().FindFiles(pattern, include_dirs);
  // Each entry was examined on its own by the host, and each examination can fail on its own.
  const std::string dir = DirectoryPart(pattern);
  for (DirEntry& e : entries) {
    // The failed entry stays in the result with its name, link flag and the injected error, while
    // the other entries are unaffected.
    if (state_->ShouldFail("Stat " + dir + e.name))
      e = DirEntry{e.name, 0, 0, false, state_->err, e.is_link};
  }
  return entries;
}

Presence FaultPlatform::LookUp(const std::string& name) {
  if (state_->ShouldFail("LookUp " + name)) throw FileError("Cannot examine", name, state_->err);
  return target().LookUp(name);
}

std::unique_ptr<Stream> FaultPlatform::OpenFile(const std::string& path, OpenMode mode) {
  // Decided before the target is called, so a failed kCreate neither creates nor truncates a file.
  if (state_->ShouldFail(StrPrintf("OpenFile %s %s", ModeName(mode), path.c_str())))
    throw FileError(mode == OpenMode::kCreate ? "Cannot create file" : "Cannot open file", path,
                    state_->err);
  return std::make_unique<FaultStream>(target().OpenFile(path, mode), state_, path);
}

IoStatus FaultPlatform::RenameFile(const std::string& from, const std::string& to, bool replace) {
  if (state_->ShouldFail(
          StrPrintf("RenameFile %s %s%s", from.c_str(), to.c_str(), replace ? " replace" : "")))
    return IoStatus::Failure(state_->err);
  return target().RenameFile(from, to, replace);
}

IoStatus FaultPlatform::DeleteFile(const std::string& path) {
  if (state_->ShouldFail("DeleteFile " + path)) return IoStatus::Failure(state_->err);
  return target().DeleteFile(path);
}

IoStatus FaultPlatform::SyncDir(const std::string& dir) {
  if (state_->ShouldFail("SyncDir " + dir)) return IoStatus::Failure(state_->err);
  return target().SyncDir(dir);
}

// Flushes through the streams themselves, so each FaultStream counts its own Flush: three of them
// use three operation numbers. A failure does not stop the rest, and the results keep the order of
// the streams.
std::vector<IoStatus> FaultPlatform::FlushFiles(std::span<Stream* const> streams) {
  std::vector<IoStatus> out;
  out.reserve(streams.size());
  for (Stream* stream : streams) out.push_back(stream->Flush());
  return out;
}

std::unique_ptr<Lock> FaultPlatform::LockDir(const std::string& dir) {
  if (state_->ShouldFail("LockDir " + dir))
    throw FileError("Cannot lock directory", dir, state_->err);
  return target().LockDir(dir);
}

std::optional<FileId> FaultPlatform::FileIdOf(const std::string& path) {
  // Thrown rather than returned as nullopt, so an injected failure stays distinct from an empty
  // answer.
  if (state_->ShouldFail("FileIdOf " + path)) throw FileError("Cannot examine", path, state_->err);
  return target().FileIdOf(path);
}

std::unique_ptr<Lock> FaultPlatform::TryLockDir(const std::string& dir) {
  if (state_->ShouldFail("TryLockDir " + dir))
    throw FileError("Cannot lock directory", dir, state_->err);
  return target().TryLockDir(dir);
}

FileKind FaultPlatform::KindOf(const std::string& name) {
  if (state_->ShouldFail("KindOf " + name)) throw FileError("Cannot examine", name, state_->err);
  return target().KindOf(name);
}

IoStatus FaultPlatform::CopyMode(const std::string& original, const std::string& copy) {
  if (state_->ShouldFail("CopyMode " + original + " " + copy))
    return IoStatus::Failure(state_->err);
  return target().CopyMode(original, copy);
}

uint64_t FaultPlatform::FreeSpace(const std::string& dir) {
  if (state_->ShouldFail("FreeSpace " + dir))
    throw FileError("Cannot examine free space", dir, state_->err);
  // The fault check comes first, so a fixed free space can still fail. Once fixed, the value is
  // given for every directory and the target is not asked.
  return state_->free_space ? *state_->free_space : target().FreeSpace(dir);
}

std::optional<uint32_t> FaultPlatform::MillisecondsSinceBoot() {
  // The result has no room for an error code, so the value from SetErrno plays no part here.
  if (state_->ShouldFail("MillisecondsSinceBoot")) return std::nullopt;
  return target().MillisecondsSinceBoot();
}

std::vector<DirItem> FaultPlatform::ListDir(const std::string& dir) {
  if (state_->ShouldFail("ListDir " + dir))
    throw FileError("Cannot list directory", dir, state_->err);
  return target().ListDir(dir);
}

IoStatus FaultPlatform::CreateDir(const std::string& dir) {
  if (state_->ShouldFail("CreateDir " + dir)) return IoStatus::Failure(state_->err);
  return target().CreateDir(dir);
}

IoStatus FaultPlatform::RemoveTree(const std::string& dir) {
  // The whole tree is one operation: an injected failure removes nothing, and a partial removal is
  // not simulated.
  if (state_->ShouldFail("RemoveTree " + dir)) return IoStatus::Failure(state_->err);
  return target().RemoveTree(dir);
}

std::string FaultPlatform::FullPath(const std::string& path) {
  if (state_->ShouldFail("FullPath " + path)) throw FileError("Cannot examine", path, state_->err);
  return target().FullPath(path);
}

ProgramOutcome FaultPlatform::RunProgram(const ProgramRun& run) {
  // An empty argv gives an empty name instead of reading a missing element. Only the program goes
  // into the record, not its arguments.
  const std::string program = run.argv.empty() ? std::string() : run.argv[0];
  if (state_->ShouldFail("RunProgram " + program))
    throw FileError("Cannot run program", program, state_->err);
  return target().RunProgram(run);
}

}  // namespace vandrel
