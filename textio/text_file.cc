// Line reading with a read-ahead buffer, so a line costs no system call per byte.
#include "textio/text_file.h"

#include "util/errors.h"

namespace vandrel {

TextFile::TextFile(Platform& platform, const std::string& file_name, OpenMode mode)
    : platform_(platform), stream_(platform.OpenFile(file_name, mode)) {}

TextFile::~TextFile() = default;

bool TextFile::Eof() {
  // Bytes still in the buffer: no need to ask the host for the size.
  if (buffer_pos_ >= 0 && offset_ < buffer_.size()) return false;
  return Position() >= Size();
}

void TextFile::SetPosition(int64_t pos) {
  DropBuffer();
  stream_->SetPosition(pos);
}

void TextFile::DropBuffer() {
  if (buffer_pos_ >= 0) stream_->SetPosition(buffer_pos_ + static_cast<int64_t>(offset_));
  buffer_.clear();
  buffer_pos_ = -1;
  offset_ = 0;
}

bool TextFile::NextByte(char* c) {
  if (buffer_pos_ < 0 || offset_ >= buffer_.size()) {
    int64_t start = Position();
    stream_->SetPosition(start);
    buffer_.resize(4096);
    int64_t n = stream_->Read(buffer_.data(), static_cast<int64_t>(buffer_.size()));
    buffer_.resize(n > 0 ? static_cast<size_t>(n) : 0);
    buffer_pos_ = start;
    offset_ = 0;
    // Short of the end, a read that moves nothing is an error: returning an empty line would
    // leave a reader looping on Eof forever.
    if (buffer_.empty()) {
      if (start < Size()) throw StreamError("Stream read error");
      return false;
    }
  }
  *c = buffer_[offset_++];
  return true;
}

std::string TextFile::ReadLn() {
  std::string line;
  bool line_end = false;
  while (!Eof()) {
    char c;
    if (!NextByte(&c)) break;
    if (c == '\r' || c == '\n') {
      line_end = true;
    } else if (line_end) {
      --offset_;  // this byte begins the next line
      break;
    } else {
      line += c;
    }
  }
  return line;
}

bool TextFile::Write(std::string_view text) {
  try {
    DropBuffer();
    const auto size = static_cast<int64_t>(text.size());
    return text.empty() || stream_->Write(text.data(), size) == size;
  } catch (const FileError&) {
    // The seek back to the reading position failed: the text is not written, as when the write
    // itself fails.
    return false;
  }
}

bool TextFile::WriteLn(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  return Write(line);
}

}  // namespace vandrel
