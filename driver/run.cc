// The run frame: configuration, locks and recovery, log, duplicate database, the pipeline under
// its catch-all handler, and clean-up.
#include "driver/run.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "bundle/bundle_unpacker.h"
#include "driver/dup_phase.h"
#include "driver/phase_times.h"
#include "driver/pipeline.h"
#include "driver/reporter.h"
#include "driver/run_config.h"
#include "driver/run_context.h"
#include "driver/run_transaction.h"
#include "palmdb/msg_id_serials.h"
#include "platform/host_paths.h"
#include "textio/log.h"
#include "util/errors.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

// A directory of the run and what it is to the run, for its causes (a drive that is not there
// does not say that it is where the duplicate database lives).
struct RunDirectory {
  std::string dir;
  std::string_view what;
};

// How often a run looks again at a lock another run holds.
constexpr uint64_t kLockPollMs = 250;

// Another run still held a lock when the wait for it ran out.
class LockWaitExpired : public Error {
 public:
  LockWaitExpired(const std::string& dir, int32_t seconds) : Error("Lock wait expired") {
    set_path(dir);
    set_detail(seconds == 0
                   ? std::string("another run holds the lock of this directory, and "
                                 "lock_wait_seconds=0 says not to wait")
                   : StrPrintf("another run still holds the lock of this directory after %d "
                               "seconds of waiting (lock_wait_seconds); the run gives up",
                               seconds));
  }
};

// The directory's lock, waited for until `deadline` on the platform's steady clock.
std::unique_ptr<Lock> LockWithin(Platform& platform, const std::string& dir, uint64_t deadline,
                                 int32_t seconds) {
  std::unique_ptr<Lock> lock = platform.TryLockDir(dir);
  while (!lock) {
    const uint64_t now = platform.SteadyMilliseconds();
    if (now >= deadline) throw LockWaitExpired(dir, seconds);
    platform.Pause(static_cast<uint32_t>(std::min(kLockPollMs, deadline - now)));
    lock = platform.TryLockDir(dir);
  }
  return lock;
}

// Exclusive locks on the distinct directories a run changes, taken in a fixed order so that two
// runs never wait for each other crosswise; all of them within `wait_seconds`, or the run
// gives up (LockWaitExpired).
std::vector<std::unique_ptr<Lock>> LockRunDirectories(Platform& platform,
                                                      const std::vector<RunDirectory>& dirs,
                                                      int32_t wait_seconds) {
  struct Entry {
    FileId id;
    std::string dir;
    std::string_view what;
  };
  std::vector<Entry> entries;
  for (const auto& d : dirs) {
    std::string dir = d.dir.empty() ? "." : d.dir;
    // A directory that does not exist (that of a duplicate database not made yet) has nothing
    // to guard; one that cannot be examined fails the run.
    std::optional<FileId> id;
    try {
      id = platform.FileIdOf(dir);
    } catch (Error& error) {
      error.AddContext(d.what);
      throw;
    }
    if (!id) continue;
    bool seen = false;
    for (const auto& x : entries) seen = seen || x.id == *id;
    if (!seen) entries.push_back({*id, dir, d.what});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.id < b.id; });
  const uint64_t deadline =
      platform.SteadyMilliseconds() + static_cast<uint64_t>(wait_seconds) * 1000;
  std::vector<std::unique_ptr<Lock>> locks;
  for (const auto& e : entries) {
    try {
      locks.push_back(LockWithin(platform, e.dir, deadline, wait_seconds));
    } catch (FileError& error) {
      // An inbound that names a file holds no packets and needs no lock.
      if (error.err() != ENOTDIR) {
        error.AddContext(e.what);
        throw;
      }
    }
  }
  return locks;
}

// The journals and temporaries of a run lie in the output directory, which must therefore not be
// where remote systems write.
void RefuseInboundAsOutput(Platform& platform, const RunConfig& config) {
  const std::optional<FileId> inbound =
      platform.FileIdOf(config.inbound.empty() ? "." : config.inbound);
  if (!inbound || inbound != platform.FileIdOf(config.output.empty() ? "." : config.output)) return;
  Error error("Tossed_PDB is the inbound");
  error.set_path(config.output.empty() ? "." : config.output);
  error.set_detail(
      "the output directory (Tossed_PDB) is the inbound, where remote systems write: the run's "
      "journals are kept out of it; name another output directory");
  throw error;
}

// The run's directories locked, and what an earlier run left finished or undone.
struct LockedRun {
  std::vector<std::unique_ptr<Lock>> locks;  // held to the end of the run
  // Why the locks could not be taken, or a journal left by an earlier run could not be finished
  // or is not to be carried out; nullptr when the run may go on.
  std::exception_ptr failure;
};

// One run at a time on these directories; recovery is safe only under their locks. A failure is
// told with the run's "Run-time error.", once the log is open. Warnings about files recovery
// leaves alone go to `reporter` at once.
LockedRun LockAndRecover(Platform& platform, const RunConfig& config, Reporter& reporter) {
  const std::string dup_file = config.DupFile();
  LockedRun locked;
  try {
    locked.locks = LockRunDirectories(
        platform,
        {{config.inbound, "inbound directory (Inbound)"},
         {config.output, "output directory (Tossed_PDB)"},
         dup_file.empty()
             ? RunDirectory{config.output, "output directory (Tossed_PDB)"}
             : RunDirectory{DirectoryPart(dup_file),
                            "directory of the duplicate database (DupCheckerFileName)"}},
        config.settings.lock_wait_seconds);
    RefuseInboundAsOutput(platform, config);
    // Every journal is checked before any is carried out.
    if (config.settings.unpack_bundles)
      BundleUnpacker::CheckJournals(platform, config.inbound_dir, config.output_dir);
    RunTransaction::Recover(platform, config.inbound_dir, config.output_dir, dup_file,
                            [&](const std::string& path, const std::string& reason) {
                              reporter.Warning(path, reason);
                            });
  } catch (...) {
    locked.failure = std::current_exception();
  }
  return locked;
}

bool IsLockWaitExpired(std::exception_ptr failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const LockWaitExpired&) {
    return true;
  } catch (...) {
    return false;
  }
}

void TellCause(std::exception_ptr failure, Reporter& reporter) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    reporter.Cause(error);
  } catch (...) {
    reporter.Cause("", "unknown error");
  }
}

// An existing log is appended to; nullptr (and a console note) when it cannot be opened.
std::unique_ptr<Log> OpenLog(Platform& platform, const std::string& file_name, Reporter& reporter) {
  try {
    // A log that cannot be looked up is not taken as missing: creating it would empty it. Only a
    // regular file is written to: not a device, a FIFO, nor what a link points to.
    const FileKind kind = platform.KindOf(file_name);
    if (kind != FileKind::kAbsent && kind != FileKind::kRegular)
      throw FileError(StrPrintf("Not a file but %s", FileKindName(kind)), file_name, 0);
    if (kind == FileKind::kRegular) {
      auto log = std::make_unique<Log>(platform, file_name, OpenMode::kReadWrite);
      // Should the end not be found, the log is left alone rather than written over from the
      // start.
      log->SetPosition(log->Size());
      return log;
    }
    return std::make_unique<Log>(platform, file_name, OpenMode::kCreate);
  } catch (const std::exception& error) {
    if (!file_name.empty()) reporter.Cause(error, file_name, "log (log_file_name)");
    reporter.ConsoleLine(
        "Error. Can`t read \"log_file_name\" parameter from ini file or create the file. "
        "Loging is disabled.");
    return nullptr;
  }
}

std::string HeaderLine(DateTime now) {
  DateTimeParts p = DecodeDateTime(now);
  return StrPrintf("%02d %s %04d, ", p.day, kMonthNames[(p.month + 11) % 12], p.year);
}

// The run's end when its directories could not be locked or recovered: nothing was done to undo.
int FailUnrecovered(std::exception_ptr failure, Reporter& reporter) {
  TellCause(failure, reporter);
  reporter.Line("Run-time error.");
  return kExitRunTimeError;
}

// The pipeline under the run's catch-all handler: whatever fails, what the run did is undone
// unless its journal is on disk. REQUIRES: the run's directories are locked and recovered, and
// nothing was done in the run's transaction yet.
int RunCommitted(const RunContext& run) {
  Reporter& reporter = run.reporter;
  try {
    RunPipeline(run);
    return kExitOk;
  } catch (...) {
    TellCause(std::current_exception(), reporter);
  }
  if (run.txn.committed()) {
    reporter.Cause(run.config.output_dir + kJournalName,
                   "the commit stopped halfway; the next run finishes it");
  } else {
    const RunTransaction::Undone undone = run.txn.Rollback();
    std::string left;
    if (undone.left > 0)
      left = StrPrintf(", %d left aside for the next run to restore", undone.left);
    reporter.Cause("", StrPrintf("rolled back: %d packet(s) restored%s, no output kept",
                                 undone.restored, left.c_str()));
  }
  reporter.Line("Run-time error.");
  return kExitRunTimeError;
}

}  // namespace

int RunVandrel(Platform& platform, const std::string& config_path, Console& console) {
  PhaseTimes times(platform);
  MsgIdSerials serials = MsgIdSerials::FromPlatform(platform);
  Reporter reporter(console);
  reporter.ConsoleLine("");
  std::optional<RunConfig> config = ReadRunConfig(platform, config_path, reporter);
  if (!config) return kExitConfigError;

  const LockedRun locked = LockAndRecover(platform, *config, reporter);
  // The log belongs to the run that holds the locks: this one leaves it alone.
  if (IsLockWaitExpired(locked.failure)) return FailUnrecovered(locked.failure, reporter);
  reporter.SetLog(OpenLog(platform, config->settings.log_file_name, reporter),
                  config->settings.log_causes, config->settings.log_file_name);
  reporter.LogLine(HeaderLine(platform.Now()));
  times.End("start");
  int exit_code = kExitRunTimeError;
  DupLoad dup;
  if (locked.failure) {
    times.End("dup-load");
    exit_code = FailUnrecovered(locked.failure, reporter);
  } else {
    dup = LoadDuplicateChecker(platform, config->settings, reporter);
    times.End("dup-load");
    if (dup.failed) {
      // Told as it failed to load; nothing was done to undo.
      reporter.Line("Run-time error.");
    } else {
      RunTransaction txn(platform, config->inbound_dir, config->output_dir, config->DupFile());
      exit_code =
          RunCommitted({platform, *config, reporter, txn, serials, times, dup.checker.get()});
    }
  }
  reporter.CloseLog();
  dup.checker.reset();
  times.End("end");
  // Standard error, so that standard output and the log stay as they are.
  const std::string summary = times.Summary();
  if (!summary.empty()) std::fprintf(stderr, "vandrel: %s\n", summary.c_str());
  return exit_code;
}

}  // namespace vandrel
