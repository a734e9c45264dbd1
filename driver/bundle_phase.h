// The bundle phase: the inbound's mail bundles turned into packets before the toss.
#ifndef VANDREL_DRIVER_BUNDLE_PHASE_H_
#define VANDREL_DRIVER_BUNDLE_PHASE_H_

#include <string>
#include <vector>

#include "bundle/external_unpacker.h"
#include "driver/reporter.h"
#include "platform/platform.h"

namespace vandrel {

// Finishes an unpack a killed run left, then unpacks each bundle of `inbound_dir` in name order
// with one line on the console and the log: "Unpacking bundle: NAME - Ok. (N packet(s))", or
// "... - Error." with the cause on standard error (the bundle then stays as it was). The unpack's
// journal lies in `output_dir`. Bundles of other kinds than ZIP go to `unpackers` (each run for
// at most `time_limit_seconds`); holders of external unpacks a killed run left are removed
// first. Returns the paths of the bundles refused for their content (not for a host that failed
// them). Never raises but std::bad_alloc, and JournalRefusedError for a journal of an earlier
// run that is not to be carried out (the run then ends). REQUIRES: both directories are locked;
// each is "" or ends in '/'.
std::vector<std::string> RunBundlePhase(Platform& platform, const std::string& inbound_dir,
                                        const std::string& output_dir, Reporter& reporter,
                                        const std::vector<UnpackerSpec>& unpackers = {},
                                        uint32_t time_limit_seconds = kDefaultUnpackTimeLimit);

}  // namespace vandrel

#endif  // VANDREL_DRIVER_BUNDLE_PHASE_H_
