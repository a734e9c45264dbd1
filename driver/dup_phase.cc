// The duplicate phase: set-up at start-up, the check, and the save through the run's commit.
#include "driver/run_state.h"
#include "driver/run_transaction.h"
#include "dupecheck/duplicate_checker.h"
#include "palmdb/message_store.h"
#include "util/strutil.h"

namespace vandrel {

void SetUpDuplicateChecker(RunState& state) {
  const Settings& s = state.settings;
  if (s.dup_file_name.empty() || s.dup_file_size <= 0) return;
  try {
    state.dup_checker = std::make_unique<DuplicateChecker>(s.dup_file_size);
  } catch (const std::exception&) {
    state.dup_checker.reset();
    return;
  }
  if (!state.platform.PathExists(s.dup_file_name)) return;
  if (state.log) state.log->WriteStamped("Loading Duplicates Database...");
  try {
    state.dup_checker->LoadFromFile(state.platform, s.dup_file_name);
    if (state.log) state.log->WriteLn("Ok");
  } catch (const std::exception&) {
    if (state.log) state.log->WriteLn("Fails");
    state.dup_checker.reset();
  }
}

void RunDuplicatePhase(RunState& state, MessageStore& store, RunTransaction& txn) {
  const char* kBegin = "Check for duplicates... ";
  state.console.Write(kBegin);
  if (state.log) state.log->WriteStamped(kBegin);
  DuplicateAction action;
  action.action = state.settings.dup_action;
  action.move_to = state.settings.dup_move_to;
  const int32_t found = state.dup_checker->Check(store, action);
  const std::string done = StrPrintf("%d duplicates is found", found);
  state.console.WriteLn(done);
  if (state.log) state.log->WriteLn(done);

  // Written beside the database and put in place by the commit, so that a run that fails later
  // leaves the old database as it was.
  const std::string temp = txn.DupTempPath();
  try {
    state.dup_checker->SaveToFile(state.platform, temp);
    txn.SetDupWritten();
  } catch (const std::exception&) {
    if (state.platform.PathExists(temp)) state.platform.DeleteFile(temp);
    state.SayAndLog(StrPrintf("Can`t write duplicates database into %s.",
                              state.settings.dup_file_name.c_str()));
  }
}

}  // namespace vandrel
