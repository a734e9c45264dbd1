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

#include "driver/dup_phase.h"
#include "driver/phase_times.h"
#include "driver/pipeline.h"
#include "driver/reporter.h"
#include "driver/run_config.h"
#include "driver/run_transaction.h"
#include "palmdb/msg_id_serials.h"
#include "textio/log.h"
#include "util/errors.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

// Exclusive locks on the distinct directories a run changes, taken in a fixed order so that two
// runs never wait for each other crosswise.
std::vector<std::unique_ptr<Lock>> LockRunDirectories(Platform& platform,
                                                      const std::vector<std::string>& dirs) {
  struct Entry {
    FileId id;
    std::string dir;
  };
  std::vector<Entry> entries;
  for (const auto& d : dirs) {
    std::string dir = d.empty() ? "." : d;
    // A directory that does not exist (that of a duplicate database not made yet) has nothing
    // to guard; one that cannot be examined fails the run.
    const std::optional<FileId> id = platform.FileIdOf(dir);
    if (!id) continue;
    bool seen = false;
    for (const auto& x : entries) seen = seen || x.id == *id;
    if (!seen) entries.push_back({*id, dir});
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.id < b.id; });
  std::vector<std::unique_ptr<Lock>> locks;
  for (const auto& e : entries) {
    try {
      locks.push_back(platform.LockDir(e.dir));
    } catch (const FileError& error) {
      // An inbound that names a file holds no packets and needs no lock.
      if (error.err() != ENOTDIR) throw;
    }
  }
  return locks;
}

// One run at a time on these directories; recovery is safe only under their locks. The failure,
// when the locks could not be taken or a journal left by an earlier run could not be finished;
// it is told with the run's "Run-time error.", once the log is open.
std::exception_ptr LockAndRecover(Platform& platform, const RunConfig& config,
                                  std::vector<std::unique_ptr<Lock>>* locks) {
  const std::string dup_file = config.DupFile();
  try {
    *locks =
        LockRunDirectories(platform, {config.inbound, config.output,
                                      dup_file.empty() ? config.output : DirectoryPart(dup_file)});
    RunTransaction::Recover(platform, config.inbound_dir, config.output_dir, dup_file);
    return nullptr;
  } catch (...) {
    return std::current_exception();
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
    // A log that cannot be looked up is not taken as missing: creating it would empty it.
    if (platform.LookUp(file_name) == Presence::kExists) {
      auto log = std::make_unique<Log>(platform, file_name, OpenMode::kReadWrite);
      // Should the end not be found, the log is left alone rather than written over from the
      // start.
      log->SetPosition(log->Size());
      return log;
    }
    return std::make_unique<Log>(platform, file_name, OpenMode::kCreate);
  } catch (const std::exception& error) {
    if (!file_name.empty()) reporter.Cause(error, file_name);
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

// The pipeline under the run's catch-all handler: whatever fails, what the run did is undone
// unless its journal is on disk.
int RunCommitted(Platform& platform, const RunConfig& config, std::exception_ptr not_recovered,
                 DuplicateChecker* dup_checker, MsgIdSerials& serials, Reporter& reporter,
                 PhaseTimes& times) {
  if (not_recovered) {
    // Nothing was done to undo.
    TellCause(not_recovered, reporter);
    reporter.Line("Run-time error.");
    return kExitRunTimeError;
  }
  RunTransaction txn(platform, config.inbound_dir, config.output_dir, config.DupFile());
  try {
    RunPipeline(platform, config, dup_checker, serials, reporter, txn, times);
    return kExitOk;
  } catch (...) {
    TellCause(std::current_exception(), reporter);
  }
  if (txn.committed()) {
    reporter.Cause(config.output_dir + kJournalName,
                   "the commit stopped halfway; the next run finishes it");
  } else {
    const RunTransaction::Undone undone = txn.Rollback();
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

  std::vector<std::unique_ptr<Lock>> locks;
  const std::exception_ptr not_recovered = LockAndRecover(platform, *config, &locks);
  reporter.SetLog(OpenLog(platform, config->settings.log_file_name, reporter),
                  config->settings.log_causes);
  reporter.LogLine(HeaderLine(platform.Now()));
  std::unique_ptr<DuplicateChecker> dup_checker;
  times.End("start");
  if (!not_recovered) dup_checker = LoadDuplicateChecker(platform, config->settings, reporter);
  times.End("dup-load");

  const int exit_code =
      RunCommitted(platform, *config, not_recovered, dup_checker.get(), serials, reporter, times);
  reporter.CloseLog();
  dup_checker.reset();
  times.End("end");
  // Standard error, so that standard output and the log stay as they are.
  const std::string summary = times.Summary();
  if (!summary.empty()) std::fprintf(stderr, "vandrel: %s\n", summary.c_str());
  return exit_code;
}

}  // namespace vandrel
