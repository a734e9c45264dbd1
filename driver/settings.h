// The settings of one run, derived from the keyed sections of toss_cfg.ini.
#ifndef VANDREL_DRIVER_SETTINGS_H_
#define VANDREL_DRIVER_SETTINGS_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/external_unpacker.h"
#include "driver/ini_file.h"
#include "dupecheck/duplicate_checker.h"
#include "dupecheck/msgid_key.h"
#include "fidopkt/packet_message.h"

namespace vandrel {

// How long a run waits for another run's locks when lock_wait_seconds is not set.
constexpr int32_t kDefaultLockWaitSeconds = 600;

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
  MessageReadOptions read;      // decode_chrs, drop_linefeeds, netmail_area, lenient_packet_end
  bool unpack_bundles = false;  // mail bundles of the inbound become packets before the toss
  // Seconds an external unpacker may run, 1 .. 86400.
  uint32_t unpack_time_limit = kDefaultUnpackTimeLimit;
  bool log_causes = false;          // the causes on standard error go into the log too
  bool rename_bad_packets = false;  // a packet or bundle refused for its content becomes *.bad
  // How long a run waits for another run's locks before it gives up; 0: it does not wait.
  int32_t lock_wait_seconds = kDefaultLockWaitSeconds;
};

// A key's value as read: its text ("" when the key is missing), and for an integer key the
// number it reads as (its default when missing or not an integer).
struct KeyValue {
  std::string text;
  int32_t number = 0;
};

// One key of toss_cfg.ini. The table of them is the one list of keys: the reader applies every
// row, the warnings know a key by it, and a test checks that the documents name each.
struct KnownKey {
  enum class Kind { kText, kInteger };
  std::string_view section, name;
  Kind kind;
  int32_t default_value;  // kInteger: what a missing or unreadable value gives
  // What the key sets.
  void (*apply)(Settings& settings, const KeyValue& value);
};

// Every key there is, in the order ReadSettings applies them.
std::span<const KnownKey> KnownKeys();

// Every key of the file, each as its row of KnownKeys says.
Settings ReadSettings(const IniFile& ini);

// True when the duplicate check is on: a database file named and a ring size above 0.
bool DupCheckOn(const Settings& settings);

// What of the keyed settings is not used as written, one reason each: a UTF-8 byte-order mark
// (skipped), then in file order a section or key the program does not know (the lines of
// [area_list], [output_filters] and [unpackers] are no keys) and an integer that does not parse and
// so gives its default (an empty value gives it by rule and is not named), then a negative
// DupCheckerFileSize beside a DupCheckerFileName, and a NUL that ends the text early.
std::vector<std::string> SettingsWarnings(const IniFile& ini);

}  // namespace vandrel

#endif  // VANDREL_DRIVER_SETTINGS_H_
