// The bundle phase: the inbound's mail bundles turned into packets before the toss.
#ifndef VANDREL_DRIVER_BUNDLE_PHASE_H_
#define VANDREL_DRIVER_BUNDLE_PHASE_H_

#include <string>
#include <vector>

#include "driver/reporter.h"
#include "platform/platform.h"

namespace vandrel {

// Finishes an unpack a killed run left, then unpacks each bundle of `inbound_dir` in name order
// with one line on the console and the log: "Unpacking bundle: NAME - Ok. (N packet(s))", or
// "... - Error." with the cause on standard error (the bundle then stays as it was). Returns the
// paths of the bundles refused for their content (not for a host that failed them). Never raises
// but std::bad_alloc. REQUIRES: the inbound is locked; `inbound_dir` is "" or ends in '/'.
std::vector<std::string> RunBundlePhase(Platform& platform, const std::string& inbound_dir,
                                        Reporter& reporter);

}  // namespace vandrel

#endif  // VANDREL_DRIVER_BUNDLE_PHASE_H_
