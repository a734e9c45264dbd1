// RunContext: what the steps of a run share, so that each step takes the run and what it works
// on, not the run's parts one by one.
#ifndef VANDREL_DRIVER_RUN_CONTEXT_H_
#define VANDREL_DRIVER_RUN_CONTEXT_H_

#include "driver/phase_times.h"
#include "driver/reporter.h"
#include "driver/run_config.h"
#include "driver/run_transaction.h"
#include "dupecheck/duplicate_checker.h"
#include "palmdb/msg_id_serials.h"
#include "platform/platform.h"

namespace vandrel {

// Made once the run's directories are locked and recovered and the duplicate database loaded;
// everything it refers to outlives the steps.
struct RunContext {
  Platform& platform;
  const RunConfig& config;
  Reporter& reporter;
  RunTransaction& txn;  // the run's commit: what the steps set aside and write goes to it
  MsgIdSerials& serials;
  PhaseTimes& times;
  DuplicateChecker* dup_checker;  // nullptr: the run checks no duplicates
};

}  // namespace vandrel

#endif  // VANDREL_DRIVER_RUN_CONTEXT_H_
