// Stream helpers and the in-memory stream.
#include "util/stream.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "util/errors.h"

namespace vandrel {

int64_t Stream::Size() {
  int64_t pos = Seek(0, kFromCurrent);
  int64_t size = Seek(0, kFromEnd);
  Seek(pos, kFromBeginning);
  return size;
}

StreamError Stream::ShortTransfer(const char* what, const char* action) const {
  StreamError error(what);
  error.set_path(FilePath());
  if (last_error_ != 0) error.set_detail(std::string(action) + ": " + std::strerror(last_error_));
  return error;
}

void Stream::ReadBuffer(void* buffer, int64_t count) {
  if (count > 0 && Read(buffer, count) != count)
    throw ShortTransfer("Stream read error", "cannot read file");
}

void Stream::WriteBuffer(const void* buffer, int64_t count) {
  if (count > 0 && Write(buffer, count) != count)
    throw ShortTransfer("Stream write error", "cannot write file");
}

void CopyStream(Stream& dest, Stream& source, int64_t count) {
  char piece[kCopyPieceSize];
  while (count > 0) {
    int64_t n = std::min<int64_t>(count, sizeof piece);
    source.ReadBuffer(piece, n);
    dest.WriteBuffer(piece, n);
    count -= n;
  }
}

int64_t MemoryStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || pos_ >= Size()) return 0;
  int64_t n = std::min<int64_t>(count, Size() - pos_);
  std::memcpy(buffer, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

int64_t MemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  if (pos_ + count > Size()) data_.resize(pos_ + count);
  std::memcpy(data_.data() + pos_, buffer, count);
  pos_ += count;
  return count;
}

int64_t MemoryStream::Seek(int64_t offset, int origin) {
  int64_t target = pos_;
  if (origin == kFromBeginning)
    target = offset;
  else if (origin == kFromCurrent)
    target = pos_ + offset;
  else if (origin == kFromEnd)
    target = Size() + offset;
  pos_ = std::max<int64_t>(0, target);
  return pos_;
}

}  // namespace vandrel
