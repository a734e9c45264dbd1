// The duplicate phase. A database that cannot be loaded or saved turns the check off or loses
// this run's keys, never the run's mail.
#include "driver/dup_phase.h"

#include <cstdint>
#include <limits>
#include <new>

#include "util/errors.h"
#include "util/strutil.h"

namespace vandrel {

namespace {

// The ring is rounded up to a multiple of 16 bytes and its size must stay a positive int32_t.
constexpr int32_t kLargestRing = std::numeric_limits<int32_t>::max() & ~int32_t{15};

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
    reporter.Cause(error, file);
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
      reporter.Cause(error, file);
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
    checker.SaveToFile(platform, temp, settings.dup_file_name);
    txn.SetDupWritten();
  } catch (const std::exception& error) {
    reporter.Cause(error, temp);
    platform.DeleteFile(temp);  // a temporary that stays is removed by the next run's recovery
    reporter.Line(
        StrPrintf("Can`t write duplicates database into %s.", settings.dup_file_name.c_str()));
  }
}

}  // namespace vandrel
