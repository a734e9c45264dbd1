// Arbitrary toss_cfg.ini text for the keyed reader and the raw section reader. Neither may crash,
// raise or read outside the text; every key the reader lists must be the one its look-ups find,
// its integers must read as ParseIniInteger reads them, and the section reader must give the same
// lines on every call, none of them empty, a comment or holding a line end.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "driver/ini_file.h"
#include "platform/mem_platform.h"
#include "textio/section_reader.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckKeys(const vandrel::IniFile& ini) {
  const std::string absent = "\x01 absent";
  for (const auto& section : ini.sections()) {
    for (const auto& key : section.keys) {
      Check(ini.ReadString(section.name, key.name, absent) == key.value);
      Check(ini.ReadInteger(section.name, key.name, -7) ==
            vandrel::ParseIniInteger(key.value).value_or(-7));
      Check(key.name.find_first_of("\r\n") == std::string::npos);
      Check(key.value.find_first_of("\r\n") == std::string::npos);
    }
  }
}

std::vector<std::string> Lines(vandrel::SectionReader& reader, std::string_view name) {
  std::vector<std::string> lines;
  reader.ReadSection(name, lines);
  return lines;
}

void CheckSections(const std::string& text, const vandrel::IniFile& ini) {
  vandrel::MemPlatform platform;
  platform.WriteFile("/toss_cfg.ini", text);
  vandrel::SectionReader reader(platform, "/toss_cfg.ini", vandrel::OpenMode::kRead);
  std::vector<std::string> names = {"area_list", "output_filters"};
  for (const auto& section : ini.sections()) names.push_back(section.name);
  for (const std::string& name : names) {
    const std::vector<std::string> lines = Lines(reader, name);
    Check(Lines(reader, name) == lines);
    for (const std::string& line : lines) {
      Check(!line.empty() && line[0] != ';' && line[0] != '[');
      Check(line.find_first_of("\r\n") == std::string::npos);
      Check(text.find(line) != std::string::npos);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const vandrel::IniFile ini(text);
  CheckKeys(ini);
  CheckSections(text, ini);
  return 0;
}
