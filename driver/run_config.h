// RunConfig: what toss_cfg.ini asks of one run, read before anything is touched.
#ifndef VANDREL_DRIVER_RUN_CONFIG_H_
#define VANDREL_DRIVER_RUN_CONFIG_H_

#include <optional>
#include <string>
#include <unordered_set>

#include "bundle/external_unpacker.h"
#include "driver/reporter.h"
#include "driver/settings.h"
#include "filter/rule_book.h"
#include "platform/host_paths.h"
#include "platform/platform.h"

namespace vandrel {

struct RunConfig {
  Settings settings;
  std::string inbound;  // the directories without their quotes, as the user named them
  std::string output;
  std::string inbound_dir;  // the same, ending in a separator (DirectoryPrefix)
  std::string output_dir;
  std::unordered_set<std::string> areas;  // the areas to toss; empty: every area
  RuleBook filters;
  std::vector<UnpackerRule> unpackers;  // [unpackers], read with unpack_bundles=1

  // The duplicate database file when the check is on, else "".
  std::string DupFile() const { return DupCheckOn(settings) ? settings.dup_file_name : ""; }
};

// Reads toss_cfg.ini at `config_path`: the directories, the options, [area_list] (with
// auto_fill_area_list=0), [output_filters] and [unpackers] (with unpack_bundles=1). When the file
// cannot be read, a directory is not named or does not exist, writes the reason to the console and
// returns nullopt: the run ends with kExitConfigError. Faults reading the two sections are silent:
// the run goes on without what could not be read. What of the file is not used as written
// (SettingsWarnings, dropped filter lines) is named on standard error.
std::optional<RunConfig> ReadRunConfig(Platform& platform, const std::string& config_path,
                                       Reporter& reporter);

}  // namespace vandrel

#endif  // VANDREL_DRIVER_RUN_CONFIG_H_
