// Deriving the run's settings from the keys as read.
#include "driver/settings.h"

#include "util/strutil.h"

namespace vandrel {

void ReadOptions(const IniFile& ini, Settings* s) {
  const char* kOptions = "Options";
  s->read_area_list = ini.ReadInteger(kOptions, "auto_fill_area_list", 1) == 0;
  s->delete_pkt_after_toss = ini.ReadInteger(kOptions, "delete_pkt_after_toss", 0) == 1;
  s->pkt_size_limit = static_cast<uint32_t>(ini.ReadInteger(kOptions, "pkt_size_limit", 0));
  s->append_to_last_file = ini.ReadInteger(kOptions, "append_to_last_file", 0) == 1;
  s->convert_filter_strings = ini.ReadInteger(kOptions, "ConvertFilterStringsTo1251", 0) == 1;
  s->dup_file_name = ini.ReadString(kOptions, "DupCheckerFileName", "");
  s->dup_file_size = ini.ReadInteger(kOptions, "DupCheckerFileSize", 0);
  s->dup_move_to = ini.ReadString(kOptions, "DupCheckerMoveTo", "").substr(0, 40);
  const bool move = LowerAscii(ini.ReadString(kOptions, "DupCheckerAction", "")) == "move";
  s->dup_action = move ? DuplicateAction::Kind::kMove : DuplicateAction::Kind::kDelete;
  if (move && s->dup_move_to.empty()) s->dup_move_to = "_Duplicates_";
  s->log_file_name = ini.ReadString(kOptions, "log_file_name", "");
}

bool DupCheckOn(const Settings& s) { return !s.dup_file_name.empty() && s.dup_file_size > 0; }

}  // namespace vandrel
