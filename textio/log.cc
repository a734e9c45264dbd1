// Stamped log lines; one write per call so that a line is never split between writes.
#include "textio/log.h"

#include "util/strutil.h"

namespace vandrel {

std::string TimeStamp(DateTime now) {
  DateTimeParts p = DecodeDateTime(now);
  return StrPrintf("%02d:%02d:%02d ", p.hour, p.minute, p.second);
}

bool Log::WriteStamped(std::string_view text) {
  std::string line = TimeStamp(platform().Now());
  line += text;
  return Write(line);
}

bool Log::WriteLnStamped(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  return WriteStamped(line);
}

}  // namespace vandrel
