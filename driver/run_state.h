// What the run driver owns during one run, shared by the run frame and the pipeline's phases.
#ifndef VANDREL_DRIVER_RUN_STATE_H_
#define VANDREL_DRIVER_RUN_STATE_H_

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "driver/console.h"
#include "driver/settings.h"
#include "platform/platform.h"
#include "textio/log.h"

namespace vandrel {

class RuleBook;
class DuplicateChecker;

struct RunState {
  RunState(Platform& p, Console& c);
  ~RunState();

  Platform& platform;
  Console& console;
  Settings settings;
  std::string inbound_dir;  // completed with "/" before the pipeline
  std::string output_dir;
  std::vector<std::string> area_list;
  std::unordered_set<std::string> area_set;  // the same lines, for lookups while tossing
  std::unique_ptr<RuleBook> filters;
  std::unique_ptr<Log> log;
  std::unique_ptr<DuplicateChecker> dup_checker;

  // Standard output with a line end, and the same text as a stamped log line.
  void Say(std::string_view text) { console.WriteLn(text); }
  void LogLine(std::string_view text) {
    if (log) log->WriteLnStamped(text);
  }
  void SayAndLog(std::string_view text) {
    Say(text);
    LogLine(text);
  }
};

// Start-up pieces used by the run frame.
void LoadRawSections(RunState& state, const std::string& config_path);
void SetUpDuplicateChecker(RunState& state);

class MessageStore;
class RunTransaction;
// The duplicate phase: check, report, and write the database to the transaction's temporary.
void RunDuplicatePhase(RunState& state, MessageStore& store, RunTransaction& txn);
// The filter phase: "Filtering..." and the rule book applied to the store.
void RunFilterPhase(RunState& state, MessageStore& store);

// The toss pipeline, inside the run's catch-all handler; ends with the commit and "Done.".
void RunPipeline(RunState& state, RunTransaction& txn);

}  // namespace vandrel

#endif  // VANDREL_DRIVER_RUN_STATE_H_
