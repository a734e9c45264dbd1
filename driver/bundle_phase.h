// The bundle phase: the inbound's mail bundles turned into packets before the toss.
#ifndef VANDREL_DRIVER_BUNDLE_PHASE_H_
#define VANDREL_DRIVER_BUNDLE_PHASE_H_

#include "driver/run_context.h"

namespace vandrel {

// Finishes an unpack a killed run left, then unpacks each bundle of the inbound in name order
// with one line on the console and the log: "Unpacking bundle: NAME - Ok. (N packet(s))", or
// "... - Error." with the cause on standard error (the bundle then stays as it was). The unpack's
// journal lies in the output directory. Bundles of other kinds than ZIP go to the configured
// unpackers (each run for at most unpack_time_limit); holders of external unpacks a killed run
// left are removed first. With rename_bad_packets, the bundles refused for their content (not
// for a host that failed them) go to the run's transaction, to be renamed by its commit. Never
// raises but std::bad_alloc, and JournalRefusedError for a journal of an earlier run that is not
// to be carried out (the run then ends). REQUIRES: both directories are locked.
void RunBundlePhase(const RunContext& run);

}  // namespace vandrel

#endif  // VANDREL_DRIVER_BUNDLE_PHASE_H_
