// Start-up of the raw sections and the duplicate checker, and the duplicate and filter phases.
#include "driver/commit.h"
#include "driver/run_state.h"
#include "palmdb/palm_fido_db.h"

namespace vandrel {

RunState::RunState(Platform& p, Console& c) : platform(p), console(c) {}
RunState::~RunState() = default;

void LoadRawSections(RunState&, const std::string&) {}

void SetUpDuplicateChecker(RunState&) {}

void RunDuplicatePhase(RunState&, TPalmFidoDB&, RunTransaction&) {}

void RunFilterPhase(RunState& state, TPalmFidoDB&) { state.SayAndLog("Filtering..."); }

}  // namespace vandrel
