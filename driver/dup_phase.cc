// The duplicate phase. A database that cannot be loaded or saved turns the check off or loses
// this run's keys, never the run's mail.
#include "driver/dup_phase.h"

#include <cassert>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "platform/host_paths.h"
#include "util/errors.h"
#include "util/strutil.h"

namespace vandrel {

namespace {

// What the database's path is to the run, in its causes: the name alone may not tell.
constexpr std::string_view kDatabase = "duplicate database (DupCheckerFileName)";

// The ring is rounded up to a multiple of 16 bytes and its size must stay a positive int32_t.
constexpr int32_t kLargestRing = std::numeric_limits<int32_t>::max() & ~int32_t{15};

// The records with a key (0: none, never in the ring), as the check reads them.
int64_t KeyedRecords(const MessageStore& store, const std::vector<uint32_t>* keys) {
  int64_t keyed = 0;
  for (int i = 0; i < store.Count(); ++i)
    if ((keys ? (*keys)[i] : store.GetHeader(i).MsgId()) != 0) ++keyed;
  return keyed;
}

// Every keyed record adds one key to the ring, but a deleted duplicate; a moved one adds its new
// serial. A ring that holds fewer than a run adds has forgotten some of that run's mail at once,
// and finds it no more when it is sent again.
void WarnOfShortRing(const Settings& settings, int32_t holds, int64_t keyed, int32_t found,
                     Reporter& reporter) {
  const int64_t added = settings.dup_action == DuplicateAction::Kind::kMove ? keyed : keyed - found;
  if (added <= holds) return;
  reporter.Warning(settings.dup_file_name,
                   StrPrintf("the ring of DupCheckerFileSize=%d holds %d MSGIDs, but this run "
                             "added %lld: the oldest are forgotten already, and mail sent again "
                             "is not found as duplicate",
                             settings.dup_file_size, holds, static_cast<long long>(added)));
}

std::string ReasonOf(const std::exception& error) {
  if (const auto* own = dynamic_cast<const Error*>(&error)) return own->Reason();
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "out of memory";
  return error.what();
}

}  // namespace

DupLoad LoadDuplicateChecker(Platform& platform, const Settings& settings, Reporter& reporter) {
  if (!DupCheckOn(settings)) return {};
  const std::string& file = settings.dup_file_name;
  if (settings.dup_file_size > kLargestRing) {
    reporter.Cause(file, StrPrintf("DupCheckerFileSize %d is too large (at most %d)",
                                   settings.dup_file_size, kLargestRing));
    return {};
  }
  std::unique_ptr<DuplicateChecker> checker;
  try {
    checker = std::make_unique<DuplicateChecker>(settings.dup_file_size);
  } catch (const std::bad_alloc&) {
    reporter.Cause(file, StrPrintf("DupCheckerFileSize %d: not enough memory for the ring",
                                   settings.dup_file_size));
    return {};
  } catch (const std::exception& error) {
    reporter.Cause(error, file, kDatabase);
    return {};
  }
  // A database that cannot be looked up is not taken as missing: a new ring saved over it would
  // lose every key it holds. Nor does a run go on without one that is there: with the packets
  // kept in the inbound, it would deliver their mail a second time. A name that is no regular
  // file is not read, and never replaced by one (a device's name made into a file).
  bool looked_up = false;
  try {
    const FileKind kind = platform.KindOf(file);
    if (kind == FileKind::kAbsent) return {std::move(checker)};
    looked_up = true;
    reporter.LogBegin("Loading Duplicates Database...");
    if (kind != FileKind::kRegular)
      throw FileError(StrPrintf("Not a file but %s", FileKindName(kind)), file, 0);
    checker->LoadFromFile(platform, file);
    reporter.LogEnd("Ok");
  } catch (const std::exception& error) {
    if (!looked_up) reporter.LogBegin("Loading Duplicates Database...");
    const auto* file_error = dynamic_cast<const FileError*>(&error);
    if (file_error != nullptr && IsAbsentError(file_error->err())) {
      // Gone between the look-up and the open: there are no keys to lose.
      reporter.Cause(error, file, kDatabase);
      reporter.LogEnd("Fails");
      return {};
    }
    reporter.Cause(file, "the duplicate database cannot be read (" + ReasonOf(error) +
                             "), so the run tosses nothing rather than deliver mail twice; "
                             "should it stay so, move it away to start a new ring");
    reporter.LogEnd("Fails");
    return {nullptr, true};
  }
  return {std::move(checker)};
}

void RunDuplicatePhase(const RunContext& run, MessageStore& store, std::vector<uint32_t>* keys) {
  assert(run.dup_checker != nullptr);
  DuplicateChecker& checker = *run.dup_checker;
  const Settings& settings = run.config.settings;
  Reporter& reporter = run.reporter;
  reporter.BeginLine("Check for duplicates... ");
  // Counted only where the store alone could overflow the ring.
  const int32_t holds = checker.ring().Capacity() / 4;
  const int64_t keyed = store.Count() > holds ? KeyedRecords(store, keys) : 0;
  const int32_t found =
      checker.Check(store, {settings.dup_action, settings.dup_move_to}, run.serials, keys);
  reporter.EndLine(StrPrintf("%d duplicates is found", found));
  WarnOfShortRing(settings, holds, keyed, found, reporter);

  // Written beside the database and put in place by the commit, so that a run that fails later
  // leaves the old database as it was; named by the run's intent before it is made.
  run.txn.Intend();
  const std::string temp = run.txn.DupTempPath();
  try {
    checker.SaveToFile(run.platform, temp, settings.dup_file_name);
    run.txn.SetDupWritten();
  } catch (const std::exception& error) {
    reporter.Cause(error, temp, kDatabase);
    // Best effort: a temporary that stays is removed by the next run's recovery (the intent names
    // it).
    (void)run.platform.DeleteFile(temp);
    reporter.Line(
        StrPrintf("Can`t write duplicates database into %s.", settings.dup_file_name.c_str()));
  }
  // Nothing reads the ring again: its memory is the output's while the files are written.
  checker.ReleaseRing();
}

}  // namespace vandrel
