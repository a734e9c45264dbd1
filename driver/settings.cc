// Deriving the run's settings from the keys as read, and the list of every key there is.
#include "driver/settings.h"

#include "util/strutil.h"

namespace vandrel {
namespace {

constexpr std::string_view kDirectories = "Directories";
constexpr std::string_view kOptions = "Options";

// The sections read line by line (textio/section_reader.h): their lines are no keys.
constexpr std::string_view kLineSections[] = {"area_list", "output_filters"};

// Every key of toss_cfg.ini that the program knows, those of features not built yet included,
// so that a file written for them draws no warning. Integers carry their default, which is what
// ReadOptions gives for them.
struct KnownKey {
  std::string_view section, name;
  bool integer;
  int32_t default_value;
};
constexpr KnownKey kKnownKeys[] = {
    {kDirectories, "Inbound", false, 0},
    {kDirectories, "Tossed_PDB", false, 0},
    {kOptions, "auto_fill_area_list", true, 1},
    {kOptions, "delete_pkt_after_toss", true, 0},
    {kOptions, "pkt_size_limit", true, 0},
    {kOptions, "append_to_last_file", true, 0},
    {kOptions, "ConvertFilterStringsTo1251", true, 0},
    {kOptions, "DupCheckerFileName", false, 0},
    {kOptions, "DupCheckerFileSize", true, 0},
    {kOptions, "DupCheckerAction", false, 0},
    {kOptions, "DupCheckerMoveTo", false, 0},
    {kOptions, "DupCheckerKey", false, 0},
    {kOptions, "log_file_name", false, 0},
    {kOptions, "unpack_bundles", true, 0},
    {kOptions, "decode_chrs", true, 0},
    {kOptions, "drop_linefeeds", true, 0},
    {kOptions, "netmail_area", false, 0},
    {kOptions, "log_causes", true, 0},
    {kOptions, "rename_bad_packets", true, 0},
    {kOptions, "lenient_packet_end", true, 0},
};

const KnownKey* FindKey(std::string_view section, std::string_view name) {
  for (const KnownKey& key : kKnownKeys)
    if (EqualsNoCaseAscii(key.section, section) && EqualsNoCaseAscii(key.name, name)) return &key;
  return nullptr;
}

bool IsKnownSection(std::string_view name) {
  for (const KnownKey& key : kKnownKeys)
    if (EqualsNoCaseAscii(key.section, name)) return true;
  for (std::string_view line_section : kLineSections)
    if (EqualsNoCaseAscii(line_section, name)) return true;
  return false;
}

bool IsLineSection(std::string_view name) {
  for (std::string_view line_section : kLineSections)
    if (EqualsNoCaseAscii(line_section, name)) return true;
  return false;
}

// An integer of [Options] with the default of its table entry. REQUIRES: the key is listed.
int32_t Integer(const IniFile& ini, std::string_view name) {
  return ini.ReadInteger(kOptions, name, FindKey(kOptions, name)->default_value);
}

}  // namespace

void ReadOptions(const IniFile& ini, Settings* s) {
  s->read_area_list = Integer(ini, "auto_fill_area_list") == 0;
  s->delete_pkt_after_toss = Integer(ini, "delete_pkt_after_toss") == 1;
  s->pkt_size_limit = static_cast<uint32_t>(Integer(ini, "pkt_size_limit"));
  s->append_to_last_file = Integer(ini, "append_to_last_file") == 1;
  s->convert_filter_strings = Integer(ini, "ConvertFilterStringsTo1251") == 1;
  s->dup_file_name = ini.ReadString(kOptions, "DupCheckerFileName", "");
  s->dup_file_size = Integer(ini, "DupCheckerFileSize");
  s->dup_move_to = ini.ReadString(kOptions, "DupCheckerMoveTo", "").substr(0, 40);
  const bool move = LowerAscii(ini.ReadString(kOptions, "DupCheckerAction", "")) == "move";
  s->dup_action = move ? DuplicateAction::Kind::kMove : DuplicateAction::Kind::kDelete;
  if (move && s->dup_move_to.empty()) s->dup_move_to = "_Duplicates_";
  if (LowerAscii(ini.ReadString(kOptions, "DupCheckerKey", "")) == "msgid")
    s->dup_key = DuplicateKey::kMsgIdText;
  s->read.decode_chrs = Integer(ini, "decode_chrs") == 1;
  s->read.drop_linefeeds = Integer(ini, "drop_linefeeds") == 1;
  s->read.lenient_packet_end = Integer(ini, "lenient_packet_end") == 1;
  // Cut and upper-cased as an AREA line's tag is, so that lists and rules name it the same way.
  s->read.netmail_area = UpperAscii(
      ini.ReadString(kOptions, "netmail_area", "").substr(0, PacketMessage::kAreaLength));
  s->log_file_name = ini.ReadString(kOptions, "log_file_name", "");
  s->unpack_bundles = Integer(ini, "unpack_bundles") == 1;
  s->log_causes = Integer(ini, "log_causes") == 1;
  s->rename_bad_packets = Integer(ini, "rename_bad_packets") == 1;
}

bool DupCheckOn(const Settings& s) { return !s.dup_file_name.empty() && s.dup_file_size > 0; }

std::vector<std::string> SettingsWarnings(const IniFile& ini) {
  std::vector<std::string> warnings;
  if (ini.starts_with_bom())
    warnings.push_back("starts with a UTF-8 byte-order mark, so its first line is not read");
  for (const IniFile::Section& section : ini.sections()) {
    if (!IsKnownSection(section.name)) {
      warnings.push_back("unknown section [" + section.name + "]");
      continue;
    }
    if (IsLineSection(section.name)) continue;
    for (const IniFile::Key& key : section.keys) {
      const KnownKey* known = FindKey(section.name, key.name);
      if (!known) {
        warnings.push_back("unknown key " + key.name + " in [" + section.name + "]");
      } else if (known->integer && !key.value.empty() && !ParseIniInteger(key.value)) {
        warnings.push_back(StrPrintf("%s=%s is not a 32-bit integer; the default %d is used",
                                     key.name.c_str(), key.value.c_str(), known->default_value));
      }
    }
  }
  if (ini.nul_offset())
    warnings.push_back(StrPrintf(
        "a NUL byte at offset %zu ends the settings; none after it is read", *ini.nul_offset()));
  return warnings;
}

}  // namespace vandrel
