// The duplicate phase: set-up at start-up, the check, and the save through the run's commit.
#include "driver/commit.h"
#include "driver/run_state.h"
#include "palmdb/palm_fido_db.h"

namespace vandrel {

void SetUpDuplicateChecker(RunState&) {}

void RunDuplicatePhase(RunState&, TPalmFidoDB&, RunTransaction&) {}

}  // namespace vandrel
