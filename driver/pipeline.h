// The toss pipeline of a run: packets into the store, the duplicate and filter phases, the output
// files, and the run's commit.
#ifndef VANDREL_DRIVER_PIPELINE_H_
#define VANDREL_DRIVER_PIPELINE_H_

#include "driver/reporter.h"
#include "driver/run_config.h"
#include "driver/run_transaction.h"
#include "dupecheck/duplicate_checker.h"
#include "palmdb/msg_id_serials.h"
#include "platform/platform.h"

namespace vandrel {

// Unpacks the inbound's bundles first when the settings ask for it, then tosses every packet of
// the inbound directory, checks duplicates with `dup_checker` (nullptr:
// no check), filters, writes the .pdb files and commits `txn`; ends with "Done.". A packet that
// cannot be examined or read says "Error." (the cause on standard error) and stays; any other
// error raises (a listing that fails, a packet that cannot be set aside), and the caller rolls
// `txn` back. REQUIRES: the run's directories are locked and recovered.
void RunPipeline(Platform& platform, const RunConfig& config, DuplicateChecker* dup_checker,
                 MsgIdSerials& serials, Reporter& reporter, RunTransaction& txn);

}  // namespace vandrel

#endif  // VANDREL_DRIVER_PIPELINE_H_
