// A bundle that cannot be unpacked never stops the run: its mail waits in the bundle, and the
// toss goes on with the packets there are.
#include "driver/bundle_phase.h"

#include <cassert>
#include <map>
#include <utility>
#include <vector>

#include "bundle/bundle_unpacker.h"
#include "platform/host_paths.h"
#include "util/errors.h"
#include "util/strutil.h"

namespace vandrel {

void RunBundlePhase(const RunContext& run) {
  const std::string& inbound_dir = run.config.inbound_dir;
  const std::string& output_dir = run.config.output_dir;
  Reporter& reporter = run.reporter;
  // A directory's own part is all of it exactly when it is "" or ends in a separator.
  assert(DirectoryPart(inbound_dir) == inbound_dir && DirectoryPart(output_dir) == output_dir);
  BundleUnpacker unpacker(run.platform, inbound_dir, output_dir);
  const JournalWarn warn = [&](const std::string& path, const std::string& reason) {
    reporter.Warning(path, reason);
  };
  try {
    unpacker.Recover(warn);
  } catch (const JournalRefusedError&) {
    throw;
  } catch (const FileError& e) {
    reporter.Cause(e);  // the unpack waits for a later run; the toss goes on
  }
  if (!run.config.unpackers.empty()) {
    unpacker.SetExternalUnpackers(run.config.unpackers, run.config.settings.unpack_time_limit);
    try {
      unpacker.RemoveStaleHolders();
    } catch (const FileError& e) {
      reporter.Warning(e.path(), std::string(e.what()) + "; it is left for a later run");
    }
  }
  std::vector<std::pair<std::string, StageOutcome>> bundles;
  try {
    for (const std::string& name : unpacker.FindBundles(warn))
      bundles.emplace_back(name, unpacker.Stage(name));
  } catch (const FileError& e) {
    reporter.Cause(e);  // the inbound cannot be listed: its bundles wait for a later run
    return;
  }
  std::map<std::string, std::string> dropped;
  std::string failed;
  try {
    dropped = unpacker.Commit(warn);
  } catch (const Error& e) {
    failed = e.what();
  }
  for (auto& [name, outcome] : bundles) {
    if (outcome.ok && dropped.count(name)) {
      outcome = {false, 0, dropped[name]};
    } else if (outcome.ok && !failed.empty()) {
      outcome = {false, 0, failed};
    }
    if (outcome.ok) {
      reporter.Line(
          StrPrintf("Unpacking bundle: %s - Ok. (%d packet(s))", name.c_str(), outcome.packets));
    } else {
      reporter.Cause(inbound_dir + name, outcome.reason);
      reporter.Line("Unpacking bundle: " + name + " - Error.");
      if (outcome.bad && run.config.settings.rename_bad_packets) run.txn.SetBad(inbound_dir + name);
    }
  }
}

}  // namespace vandrel
