// A bundle that cannot be unpacked never stops the run: its mail waits in the bundle, and the
// toss goes on with the packets there are.
#include "driver/bundle_phase.h"

#include <map>
#include <utility>
#include <vector>

#include "bundle/bundle_unpacker.h"
#include "util/errors.h"
#include "util/strutil.h"

namespace vandrel {

std::vector<std::string> RunBundlePhase(Platform& platform, const std::string& inbound_dir,
                                        Reporter& reporter) {
  std::vector<std::string> bad;
  BundleUnpacker unpacker(platform, inbound_dir);
  std::string path, reason;
  if (!unpacker.Recover(&path, &reason)) reporter.Cause(path, reason);
  std::vector<std::pair<std::string, StageOutcome>> bundles;
  try {
    for (const std::string& name : unpacker.FindBundles())
      bundles.emplace_back(name, unpacker.Stage(name));
  } catch (const FileError& e) {
    reporter.Cause(e);  // the inbound cannot be listed: its bundles wait for a later run
    return bad;
  }
  std::map<std::string, std::string> dropped;
  std::string commit_reason;
  const bool committed = unpacker.Commit(&dropped, &commit_reason);
  if (committed && !commit_reason.empty())
    reporter.Cause(inbound_dir + kBundleJournalName, commit_reason);
  for (auto& [name, outcome] : bundles) {
    if (outcome.ok && dropped.count(name)) {
      outcome = {false, 0, dropped[name]};
    } else if (outcome.ok && !committed) {
      outcome = {false, 0, commit_reason};
    }
    if (outcome.ok) {
      reporter.Line(
          StrPrintf("Unpacking bundle: %s - Ok. (%d packet(s))", name.c_str(), outcome.packets));
    } else {
      reporter.Cause(inbound_dir + name, outcome.reason);
      reporter.Line("Unpacking bundle: " + name + " - Error.");
      if (outcome.bad) bad.push_back(inbound_dir + name);
    }
  }
  return bad;
}

}  // namespace vandrel
