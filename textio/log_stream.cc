// Stamped log lines; one write per call so that a line is never split between writes.
#include "textio/log_stream.h"

#include "platform/strutil.h"

namespace vandrel {

std::string TimeStamp(TDateTime now) {
  DateTimeParts p = DecodeDateTime(now);
  return StrPrintf("%02d:%02d:%02d ", p.hour, p.minute, p.second);
}

void TLogStream::WriteStamped(std::string_view text) {
  std::string line = TimeStamp(platform().Now());
  line += text;
  Write(line);
}

void TLogStream::WriteLnStamped(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  WriteStamped(line);
}

}  // namespace vandrel
