// Reading toss_cfg.ini: the keyed settings first, then the sections read line by line.
#include "driver/run_config.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "driver/ini_file.h"
#include "textio/cp866.h"
#include "textio/section_reader.h"
#include "util/errors.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

// Removes a leading and then a trailing double quote.
std::string Unquote(std::string value) {
  if (!value.empty() && value.front() == '"') value.erase(0, 1);
  if (!value.empty() && value.back() == '"') value.pop_back();
  return value;
}

std::string CompleteDir(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

// The sections are optional, so a fault in them costs only what it could not read.
void LoadSections(Platform& platform, const std::string& config_path, RunConfig& config,
                  Reporter& reporter) {
  std::unique_ptr<SectionReader> reader;
  try {
    reader = std::make_unique<SectionReader>(platform, config_path, OpenMode::kRead);
  } catch (const std::exception&) {
    return;
  }
  if (config.settings.read_area_list) {
    std::vector<std::string> areas;
    try {
      reader->ReadSection("area_list", areas);
    } catch (const std::exception&) {
      areas.clear();
    }
    config.areas.insert(areas.begin(), areas.end());
  }
  try {
    std::vector<std::string> lines;
    reader->ReadSection("output_filters", lines);
    std::vector<std::string> converted;
    if (config.settings.convert_filter_strings)
      for (const auto& line : lines) converted.push_back(Cp866ToCp1251(line));
    std::vector<DroppedLine> dropped;
    config.filters.LoadFromStrings(converted.empty() ? lines : converted, &dropped);
    // Quoted as written in the file.
    for (const DroppedLine& d : dropped)
      reporter.Warning(config_path,
                       "[output_filters] line \"" + lines[d.index] + "\" is dropped: " + d.reason);
  } catch (const std::exception&) {
    config.filters.Clear();
  }
}

// False when the name does not exist, and when the host cannot tell: a run must not go on with a
// directory it cannot see. The cause names the directory, the key it came from, and the host's
// words.
bool DirectoryThere(Platform& platform, const std::string& dir, const char* key,
                    const std::string& config_path, Reporter& reporter) {
  const std::string named = StrPrintf("the %s directory of %s: ", key, config_path.c_str());
  try {
    if (platform.LookUp(dir) == Presence::kExists) return true;
    reporter.Cause(dir, named + std::strerror(ENOENT));
  } catch (const Error& error) {
    reporter.Cause(dir, named + error.Reason());
  } catch (const std::exception& error) {
    reporter.Cause(error, dir);
  }
  return false;
}

// A directory key that is missing or empty.
void NoKey(const char* key, const std::string& config_path, Reporter& reporter) {
  reporter.Cause(config_path, StrPrintf("no %s key in [Directories] (or it is empty)", key));
}

}  // namespace

std::optional<RunConfig> ReadRunConfig(Platform& platform, const std::string& config_path,
                                       Reporter& reporter) {
  std::optional<IniFile> ini;
  try {
    ini = IniFile::Read(platform, config_path);
  } catch (const std::exception& error) {
    reporter.ConsoleLine(
        StrPrintf("Error. File: %s is not found in current directiry", config_path.c_str()));
    // The host's words alone ("No such file or directory"): the path already says what was read.
    const auto* file_error = dynamic_cast<const FileError*>(&error);
    reporter.Cause(config_path, file_error != nullptr && file_error->err() != 0
                                    ? std::strerror(file_error->err())
                                    : error.what());
    return std::nullopt;
  }
  for (const std::string& warning : SettingsWarnings(*ini)) reporter.Warning(config_path, warning);
  RunConfig config;
  Settings& s = config.settings;
  s.inbound = ini->ReadString("Directories", "Inbound", "");
  s.tossed_pdb = ini->ReadString("Directories", "Tossed_PDB", "");
  if (s.inbound.empty()) {
    NoKey("Inbound", config_path, reporter);
    reporter.ConsoleLine(
        StrPrintf("Error. Can`t read \"inbound\" parameter from %s.", config_path.c_str()));
    return std::nullopt;
  }
  if (s.tossed_pdb.empty()) {
    NoKey("Tossed_PDB", config_path, reporter);
    reporter.ConsoleLine(
        StrPrintf("Error. Can`t read \"tossed_pdb\" parameter from %s.", config_path.c_str()));
    return std::nullopt;
  }
  config.inbound = Unquote(s.inbound);
  if (!DirectoryThere(platform, config.inbound, "Inbound", config_path, reporter)) {
    reporter.ConsoleLine("The \"inbound\" dir is absent.");
    return std::nullopt;
  }
  config.output = Unquote(s.tossed_pdb);
  if (!DirectoryThere(platform, config.output, "Tossed_PDB", config_path, reporter)) {
    reporter.ConsoleLine("The \"tossed_pdb\" dir is absent.");
    return std::nullopt;
  }
  ReadOptions(*ini, &s);
  ini.reset();
  LoadSections(platform, config_path, config, reporter);
  config.inbound_dir = CompleteDir(config.inbound);
  config.output_dir = CompleteDir(config.output);
  return config;
}

}  // namespace vandrel
