// A bundle that cannot be unpacked never stops the run: its mail waits in the bundle, and the
// toss goes on with the packets there are.
#include "driver/bundle_phase.h"

#include "bundle/bundle_unpacker.h"
#include "util/strutil.h"

namespace vandrel {

void RunBundlePhase(Platform& platform, const std::string& inbound_dir, Reporter& reporter) {
  BundleUnpacker unpacker(platform, inbound_dir);
  std::string path, reason;
  if (!unpacker.Recover(&path, &reason)) reporter.Cause(path, reason);
  for (const std::string& name : unpacker.FindBundles()) {
    const UnpackOutcome outcome = unpacker.Unpack(name);
    if (!outcome.reason.empty()) reporter.Cause(inbound_dir + name, outcome.reason);
    if (outcome.ok) {
      reporter.Line(
          StrPrintf("Unpacking bundle: %s - Ok. (%d packet(s))", name.c_str(), outcome.packets));
    } else {
      reporter.Line("Unpacking bundle: " + name + " - Error.");
    }
  }
}

}  // namespace vandrel
