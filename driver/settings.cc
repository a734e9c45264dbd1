// The table of every key there is, and the settings and warnings derived from it.
#include "driver/settings.h"

#include <algorithm>

#include "bundle/external_unpacker.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

constexpr std::string_view kDirectories = "Directories";
constexpr std::string_view kOptions = "Options";

// The sections read line by line (textio/section_reader.h): their lines are no keys.
constexpr std::string_view kLineSections[] = {"area_list", "output_filters", "unpackers"};

using Kind = KnownKey::Kind;

// Rows are applied in this order, so a key whose meaning depends on another comes after it.
// Keys of features not built yet belong here too, so that a file written for them draws no
// warning.
constexpr KnownKey kKnownKeys[] = {
    {kDirectories, "Inbound", Kind::kText, 0,
     [](Settings& s, const KeyValue& v) { s.inbound = v.text; }},
    {kDirectories, "Tossed_PDB", Kind::kText, 0,
     [](Settings& s, const KeyValue& v) { s.tossed_pdb = v.text; }},
    {kOptions, "auto_fill_area_list", Kind::kInteger, 1,
     [](Settings& s, const KeyValue& v) { s.read_area_list = v.number == 0; }},
    {kOptions, "delete_pkt_after_toss", Kind::kInteger, 0,
     [](Settings& s, const KeyValue& v) { s.delete_pkt_after_toss = v.number == 1; }},
    {kOptions, "pkt_size_limit", Kind::kInteger, 0,
     [](Settings& s, const KeyValue& v) { s.pkt_size_limit = static_cast<uint32_t>(v.number); }},
    {kOptions, "append_to_last_file", Kind::kInteger, 0,
     [](Settings& s, const KeyValue& v) { s.append_to_last_file = v.number == 1; }},
    {kOptions, "ConvertFilterStringsTo1251", Kind::kInteger, 0,
     [](Settings& s, const KeyValue& v) { s.convert_filter_strings = v.number == 1; }},
    {kOptions, "DupCheckerFileName", Kind::kText, 0,
     [](Settings& s, const KeyValue& v) { s.dup_file_name = v.text; }},
    {kOptions, "DupCheckerFileSize", Kind::kInteger, 0,
     [](Settings& s, const KeyValue& v) { s.dup_file_size = v.number; }},
    {kOptions, "DupCheckerAction", Kind::kText, 0,
     [](Settings& s, const KeyValue& v) {
       s.dup_action = LowerAscii(v.text) == "move" ? DuplicateAction::Kind::kMove
                                                   : DuplicateAction::Kind::kDelete;
     }},
    {kOptions, "DupCheckerMoveTo", Kind::kText, 0,
     [](Settings& s, const KeyValue& v) {
       s.dup_move_to = v.text.substr(0, 40);
       if (s.dup_action == DuplicateAction::Kind::kMove && s.dup_move_to.empty())
         s.dup_move_to = "_Duplicates_";
     }},
    {kOptions, "DupCheckerKey", Kind::kText, 0,
     [](Settings& s, const KeyValue& v) {
       if (LowerAscii(v.text) == "msgid") s.dup_key = DuplicateKey::kMsgIdText;
     }},
    {kOptions, "log_file_name", Kind::kText, 0,
     [](Settings& s, const KeyValue& v) { s.log_file_name = v.text; }},
    {kOptions, "unpack_bundles", Kind::kInteger, 0,
     [](Settings& s, const KeyValue& v) { s.unpack_bundles = v.number == 1; }},
    // Below one second no unpacker could start; above a day it is no limit a run should wait for.
    {kOptions, "unpack_time_limit", Kind::kInteger, kDefaultUnpackTimeLimit,
     [](Settings& s, const KeyValue& v) {
       s.unpack_time_limit = static_cast<uint32_t>(std::clamp(v.number, 1, 86400));
     }},
    {kOptions, "decode_chrs", Kind::kInteger, 0,
     [](Settings& s, const KeyValue& v) { s.read.decode_chrs = v.number == 1; }},
    {kOptions, "drop_linefeeds", Kind::kInteger, 0,
     [](Settings& s, const KeyValue& v) { s.read.drop_linefeeds = v.number == 1; }},
    // Cut and upper-cased as an AREA line's tag is, so that lists and rules name it the same way.
    {kOptions, "netmail_area", Kind::kText, 0,
     [](Settings& s, const KeyValue& v) {
       s.read.netmail_area = UpperAscii(v.text.substr(0, PacketMessage::kAreaLength));
     }},
    {kOptions, "lock_wait_seconds", Kind::kInteger, kDefaultLockWaitSeconds,
     [](Settings& s, const KeyValue& v) { s.lock_wait_seconds = std::max(v.number, 0); }},
    {kOptions, "log_causes", Kind::kInteger, 0,
     [](Settings& s, const KeyValue& v) { s.log_causes = v.number == 1; }},
    {kOptions, "rename_bad_packets", Kind::kInteger, 0,
     [](Settings& s, const KeyValue& v) { s.rename_bad_packets = v.number == 1; }},
    {kOptions, "lenient_packet_end", Kind::kInteger, 0,
     [](Settings& s, const KeyValue& v) { s.read.lenient_packet_end = v.number == 1; }},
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

}  // namespace

std::span<const KnownKey> KnownKeys() { return kKnownKeys; }

Settings ReadSettings(const IniFile& ini) {
  Settings settings;
  for (const KnownKey& key : kKnownKeys) {
    KeyValue value;
    value.text = ini.ReadString(key.section, key.name, "");
    if (key.kind == Kind::kInteger)
      value.number = ini.ReadInteger(key.section, key.name, key.default_value);
    key.apply(settings, value);
  }
  return settings;
}

bool DupCheckOn(const Settings& s) { return !s.dup_file_name.empty() && s.dup_file_size > 0; }

std::vector<std::string> SettingsWarnings(const IniFile& ini) {
  std::vector<std::string> warnings;
  if (ini.starts_with_bom())
    warnings.push_back("starts with a UTF-8 byte-order mark, which is skipped");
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
      } else if (known->kind == Kind::kInteger && !key.value.empty() &&
                 !ParseIniInteger(key.value)) {
        warnings.push_back(StrPrintf("%s=%s is not a 32-bit integer; the default %d is used",
                                     key.name.c_str(), key.value.c_str(), known->default_value));
      }
    }
  }
  // The sign is read as written: 0xFFFFFFFF is -1, not the largest ring. (A ring too large for
  // the host is told when the database is loaded.)
  const Settings settings = ReadSettings(ini);
  if (!settings.dup_file_name.empty() && settings.dup_file_size < 0)
    warnings.push_back(StrPrintf(
        "DupCheckerFileSize=%s reads as %d, so there is no duplicate check (0 turns it off)",
        ini.ReadString(kOptions, "DupCheckerFileSize", "").c_str(), settings.dup_file_size));
  if (ini.nul_offset())
    warnings.push_back(StrPrintf(
        "a NUL byte at offset %zu ends the settings; none after it is read", *ini.nul_offset()));
  return warnings;
}

}  // namespace vandrel
