// Log: the run's log, each line stamped with the local time of day.
#ifndef VANDREL_TEXTIO_LOG_H_
#define VANDREL_TEXTIO_LOG_H_

#include <string>
#include <string_view>

#include "textio/text_file.h"

namespace vandrel {

class Log : public TextFile {
 public:
  using TextFile::TextFile;

  // "hh:mm:ss " and the text, without a line end: the first part of a continued line. False
  // when the write failed (as TextFile::Write).
  bool WriteStamped(std::string_view text);
  // The stamp, the text and CR LF, in one write.
  bool WriteLnStamped(std::string_view text);
};

// "hh:mm:ss " for the given local time.
std::string TimeStamp(DateTime now);

}  // namespace vandrel

#endif  // VANDREL_TEXTIO_LOG_H_
