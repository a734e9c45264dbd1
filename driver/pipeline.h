// The toss pipeline of a run: packets into the store, the duplicate and filter phases, the output
// files, and the run's commit.
#ifndef VANDREL_DRIVER_PIPELINE_H_
#define VANDREL_DRIVER_PIPELINE_H_

#include "driver/run_context.h"

namespace vandrel {

// Unpacks the inbound's bundles first when the settings ask for it, then tosses every packet of
// the inbound directory, checks duplicates with the run's checker (none: no check), filters,
// writes the .pdb files and commits the run's transaction; ends with "Done.". A packet that
// cannot be examined or read says "Error." (the cause on standard error) and stays (with
// rename_bad_packets, one refused for its content is renamed by the commit); one to be deleted
// that cannot be set aside says "Read & not deleted." and stays, its mail not tossed. Any other
// error raises (a listing that fails, an output that cannot be written), and the caller rolls
// the transaction back. Each phase's time goes to the run's phase times. REQUIRES: the run's
// directories are locked and recovered.
void RunPipeline(const RunContext& run);

}  // namespace vandrel

#endif  // VANDREL_DRIVER_PIPELINE_H_
