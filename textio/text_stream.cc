// Line reading byte by byte: the files read this way are small configuration files.
#include "textio/text_stream.h"

namespace vandrel {

// Reads and writes text through one platform stream that the object owns; Eof and ReadLn work from
// that stream's current position, so each ReadLn goes on where the last one stopped.
TTextStream::TTextStream(Platform& platform, const std::string& file_name, OpenMode mode)
    : platform_(platform), stream_(platform.OpenFile(file_name, mode)) {}

TTextStream::~TTextStream() = default;

bool TTextStream::Eof() { return Position() >= Size(); }

std::string TTextStream::ReadLn() {
  std::string line;
  // Once set, only further CR or LF bytes are taken: "a\r\n\r\nb" gives "a", then "b", so blank
  // lines between texts are not returned.
  bool line_end = false;
  while (!Eof()) {
    char c;
    if (stream_->Read(&c, 1) != 1) break;
    if (c == '\r' || c == '\n') {
      line_end = true;
    } else if (line_end) {
      stream_->Seek(-1, kFromCurrent);
      break;
    } else {
      line += c;
    }
  }
  return line;
}

void TTextStream::Write(std::string_view text) {
  if (!text.empty()) stream_->Write(text.data(), static_cast<int64_t>(text.size()));
}

void TTextStream::WriteLn(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  Write(line);
}

bool PathExists(Platform& platform, const std::string& name) { return platform.PathExists(name); }

}  // namespace vandrel
