// TextFile: a file stream read and written by lines.
#ifndef VANDREL_TEXTIO_TEXT_FILE_H_
#define VANDREL_TEXTIO_TEXT_FILE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace vandrel {

class TextFile {
 public:
  // Opens or creates the file; raises FileError when that fails (no object results). Eof,
  // ReadLn, Position, SetPosition and Size raise FileError when the host fails a seek or a size.
  TextFile(Platform& platform, const std::string& file_name, OpenMode mode);
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;
  virtual ~TextFile();

  // True at the end of the file. Asks the stream for the size only when no byte read ahead is
  // left, so reading a file line by line costs a few host calls per 4 KiB, not some per byte.
  bool Eof();
  // The next line: ends at the first CR or LF; every CR and LF after it is consumed with it.
  // Raises StreamError "Stream read error" when the file cannot be read before its end.
  std::string ReadLn();
  // Write and WriteLn never raise; a failed or short write, or a failed seek before it, gives
  // false and is otherwise ignored.
  bool Write(std::string_view text);
  bool WriteLn(std::string_view text);  // text + CR LF

  int64_t Position() { return buffer_pos_ < 0 ? stream_->Position() : buffer_pos_ + offset_; }
  void SetPosition(int64_t pos);
  int64_t Size() { return stream_->Size(); }

 protected:
  Platform& platform() { return platform_; }

 private:
  // Reads go through a buffer of what lies ahead; -1: no buffer, the stream's position counts.
  bool NextByte(char* c);
  void DropBuffer();

  Platform& platform_;
  std::unique_ptr<Stream> stream_;
  std::string buffer_;
  int64_t buffer_pos_ = -1;  // stream position of buffer_[0]
  size_t offset_ = 0;        // next byte in buffer_
};

}  // namespace vandrel

#endif  // VANDREL_TEXTIO_TEXT_FILE_H_
