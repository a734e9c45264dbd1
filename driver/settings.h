// The settings of one run, derived from the keyed sections of toss_cfg.ini.
#ifndef VANDREL_DRIVER_SETTINGS_H_
#define VANDREL_DRIVER_SETTINGS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "driver/ini_file.h"
#include "dupecheck/duplicate_checker.h"
#include "dupecheck/msgid_key.h"
#include "fidopkt/packet_message.h"

namespace vandrel {

struct Settings {
  std::string inbound;  // as read, quotes included (RunConfig holds them without)
  std::string tossed_pdb;
  bool read_area_list = false;  // auto_fill_area_list == 0
  bool delete_pkt_after_toss = false;
  uint32_t pkt_size_limit = 0;
  bool append_to_last_file = false;
  bool convert_filter_strings = false;
  std::string dup_file_name;
  int32_t dup_file_size = 0;
  DuplicateAction::Kind dup_action = DuplicateAction::Kind::kDelete;
  std::string dup_move_to;                       // "_Duplicates_" for a move without one
  DuplicateKey dup_key = DuplicateKey::kSerial;  // DupCheckerKey=msgid: kMsgIdText
  std::string log_file_name;
  MessageReadOptions read;          // decode_chrs, drop_linefeeds, netmail_area, lenient_packet_end
  bool unpack_bundles = false;      // mail bundles of the inbound become packets before the toss
  bool log_causes = false;          // the causes on standard error go into the log too
  bool rename_bad_packets = false;  // a packet or bundle refused for its content becomes *.bad
};

// The `Options` keys (the directories are read separately, before them).
void ReadOptions(const IniFile& ini, Settings* settings);

// True when the duplicate check is on: a database file named and a ring size above 0.
bool DupCheckOn(const Settings& settings);

// What of the keyed settings is not used as written, one reason each, in file order: a UTF-8
// byte-order mark, a NUL that ends the text early, a section or key the program does not know
// (the lines of [area_list] and [output_filters] are no keys), and an integer that does not parse
// and so gives its default (an empty value gives it by rule and is not named).
std::vector<std::string> SettingsWarnings(const IniFile& ini);

}  // namespace vandrel

#endif  // VANDREL_DRIVER_SETTINGS_H_
