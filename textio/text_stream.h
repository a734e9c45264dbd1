// TTextStream: a file stream read and written by lines; PathExists.
#ifndef VANDREL_TEXTIO_TEXT_STREAM_H_
#define VANDREL_TEXTIO_TEXT_STREAM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace vandrel {

class TTextStream {
 public:
  // Opens or creates the file; raises EFileError when that fails (no object results).
  TTextStream(Platform& platform, const std::string& file_name, OpenMode mode);
  TTextStream(const TTextStream&) = delete;
  TTextStream& operator=(const TTextStream&) = delete;
  virtual ~TTextStream();

  bool Eof();
  // The next line: ends at the first CR or LF; every CR and LF after it is consumed with it.
  std::string ReadLn();
  // Write and WriteLn never raise; a failed or short write is ignored.
  void Write(std::string_view text);
  void WriteLn(std::string_view text);  // text + CR LF

  int64_t Position() { return stream_->Position(); }
  void SetPosition(int64_t pos) { stream_->SetPosition(pos); }
  int64_t Size() { return stream_->Size(); }

 protected:
  Platform& platform() { return platform_; }

 private:
  Platform& platform_;
  std::unique_ptr<Stream> stream_;
};

// True when an entry of that exact name exists, whatever its kind; "" gives false.
bool PathExists(Platform& platform, const std::string& name);

}  // namespace vandrel

#endif  // VANDREL_TEXTIO_TEXT_STREAM_H_
