// Reading toss_cfg.ini: the keyed settings first, then the sections read line by line.
#include "driver/run_config.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "driver/ini_file.h"
#include "filter/filter_syntax.h"
#include "platform/host_paths.h"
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

// Area tags are held in upper case, trimmed, so a line with a lower-case letter or a blank
// around it names no area there is.
bool AreaLineCanMatch(std::string_view line) {
  if (line != TrimChars(line, " \t")) return false;
  for (char c : line)
    if (c >= 'a' && c <= 'z') return false;
  return true;
}

// True when `text` is valid UTF-8 with at least one multi-byte sequence, each of them two bytes
// long (U+0080 to U+07FF: Latin, Greek and Cyrillic letters, what an editor writes for them).
// Text in code page 1251 is seldom valid UTF-8 at all: two letters in a row are two lead
// bytes. Code page 866 is valid UTF-8 more often, but then nearly always as three-byte forms
// (a letter from "р" to "я" and two from "а" to "п"), which are left out, so that a mask written
// in 866 draws no false alarm.
bool LooksLikeUtf8(std::string_view text) {
  bool multibyte = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) continue;
    if (c < 0xC2 || c > 0xDF || i + 1 == text.size()) return false;
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if ((next & 0xC0) != 0x80) return false;
    ++i;
    multibyte = true;
  }
  return multibyte;
}

// The lines of [area_list]; none when the section cannot be read.
std::vector<std::string> LoadAreaList(SectionReader& reader, const std::string& config_path,
                                      Reporter& reporter) {
  std::vector<std::string> areas;
  try {
    reader.ReadSection("area_list", areas);
  } catch (const std::exception&) {
    areas.clear();
  }
  for (const std::string& area : areas)
    if (!AreaLineCanMatch(area))
      reporter.Warning(config_path,
                       StrPrintf("[area_list] line \"%s\" can never match: area tags are held "
                                 "in upper case, without blanks around them",
                                 area.c_str()));
  return areas;
}

// [output_filters] into `filters`; none when the section cannot be read.
void LoadFilters(SectionReader& reader, const std::string& config_path, bool convert,
                 RuleBook& filters, Reporter& reporter) {
  try {
    std::vector<std::string> lines;
    reader.ReadSection("output_filters", lines);
    for (const std::string& line : lines)
      if (HasKey(line, "mask") && LooksLikeUtf8(line))
        reporter.Warning(
            config_path,
            StrPrintf("[output_filters] line \"%s\" is written in UTF-8, but is read as code "
                      "page %s, so it matches nothing: save the file in that code page",
                      line.c_str(), convert ? "866" : "1251"));
    std::vector<std::string> converted;
    if (convert)
      for (const auto& line : lines) converted.push_back(Cp866ToCp1251(line));
    std::vector<DroppedLine> dropped;
    filters.LoadFromStrings(converted.empty() ? lines : converted, &dropped);
    // Quoted as written in the file.
    for (const DroppedLine& d : dropped)
      reporter.Warning(config_path,
                       "[output_filters] line \"" + lines[d.index] + "\" is dropped: " + d.reason);
  } catch (const std::exception&) {
    filters.Clear();
  }
}

// The unpackers of [unpackers] that can be read.
std::vector<UnpackerRule> LoadUnpackers(SectionReader& reader, const std::string& config_path,
                                        Reporter& reporter) {
  std::vector<std::string> lines;
  try {
    reader.ReadSection("unpackers", lines);
  } catch (const std::exception&) {
    // Without its unpackers a bundle of another kind waits, as with none configured.
    lines.clear();
  }
  std::vector<UnpackerRule> unpackers;
  for (const std::string& line : lines) {
    UnpackerLine parsed = ParseUnpackerLine(line);
    if (parsed.rule)
      unpackers.push_back(std::move(*parsed.rule));
    else
      reporter.Warning(config_path,
                       "[unpackers] line \"" + line + "\" is dropped: " + parsed.reason);
  }
  return unpackers;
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
    const std::vector<std::string> areas = LoadAreaList(*reader, config_path, reporter);
    config.areas.insert(areas.begin(), areas.end());
  }
  LoadFilters(*reader, config_path, config.settings.convert_filter_strings, config.filters,
              reporter);
  if (!config.settings.unpack_bundles) return;
  for (UnpackerRule& rule : LoadUnpackers(*reader, config_path, reporter))
    config.unpackers.push_back(std::move(rule));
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
  config.settings = ReadSettings(*ini);
  Settings& s = config.settings;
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
  ini.reset();
  LoadSections(platform, config_path, config, reporter);
  config.inbound_dir = DirectoryPrefix(config.inbound);
  config.output_dir = DirectoryPrefix(config.output);
  return config;
}

}  // namespace vandrel
