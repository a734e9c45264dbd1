// The duplicate phase. A database that cannot be loaded or saved turns the check off or loses
// this run's keys, never the run's mail.
#include "driver/dup_phase.h"

#include <cstdint>
#include <limits>
#include <new>

#include "util/strutil.h"

namespace vandrel {

namespace {

// The ring is rounded up to a multiple of 16 bytes and its size must stay a positive int32_t.
constexpr int32_t kLargestRing = std::numeric_limits<int32_t>::max() & ~int32_t{15};

}  // namespace

std::unique_ptr<DuplicateChecker> LoadDuplicateChecker(Platform& platform, const Settings& settings,
                                                       Reporter& reporter) {
  if (!DupCheckOn(settings)) return nullptr;
  const std::string& file = settings.dup_file_name;
  if (settings.dup_file_size > kLargestRing) {
    reporter.Cause(file, StrPrintf("DupCheckerFileSize %d is too large (at most %d)",
                                   settings.dup_file_size, kLargestRing));
    return nullptr;
  }
  std::unique_ptr<DuplicateChecker> checker;
  try {
    checker = std::make_unique<DuplicateChecker>(settings.dup_file_size);
  } catch (const std::bad_alloc&) {
    reporter.Cause(file, StrPrintf("DupCheckerFileSize %d: not enough memory for the ring",
                                   settings.dup_file_size));
    return nullptr;
  } catch (const std::exception& error) {
    reporter.Cause(error, file);
    return nullptr;
  }
  // A database that cannot be looked up is not taken as missing: a new ring saved over it would
  // lose every key it holds.
  bool looked_up = false;
  try {
    if (platform.LookUp(file) == Presence::kAbsent) return checker;
    looked_up = true;
    reporter.LogBegin("Loading Duplicates Database...");
    checker->LoadFromFile(platform, file);
    reporter.LogEnd("Ok");
  } catch (const std::exception& error) {
    if (!looked_up) reporter.LogBegin("Loading Duplicates Database...");
    reporter.Cause(error, file);
    reporter.LogEnd("Fails");
    return nullptr;
  }
  return checker;
}

void RunDuplicatePhase(DuplicateChecker& checker, const Settings& settings, MsgIdSerials& serials,
                       MessageStore& store, RunTransaction& txn, Platform& platform,
                       Reporter& reporter, std::vector<uint32_t>* keys) {
  reporter.BeginLine("Check for duplicates... ");
  const int32_t found =
      checker.Check(store, {settings.dup_action, settings.dup_move_to}, serials, keys);
  reporter.EndLine(StrPrintf("%d duplicates is found", found));

  // Written beside the database and put in place by the commit, so that a run that fails later
  // leaves the old database as it was.
  const std::string temp = txn.DupTempPath();
  try {
    checker.SaveToFile(platform, temp);
    txn.SetDupWritten();
  } catch (const std::exception& error) {
    reporter.Cause(error, temp);
    platform.DeleteFile(temp);  // a temporary that stays is removed by the next run's recovery
    reporter.Line(
        StrPrintf("Can`t write duplicates database into %s.", settings.dup_file_name.c_str()));
  }
}

}  // namespace vandrel
