// Stream helpers and the in-memory stream.
#include "util/stream.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "util/errors.h"
#include "util/parallel.h"

namespace vandrel {

// Seeks to the end and back, so the position moves for a moment and nothing else may use it
// meanwhile.
int64_t Stream::Size() {
  int64_t pos = Seek(0, kFromCurrent);
  int64_t size = Seek(0, kFromEnd);
  Seek(pos, kFromBeginning);
  return size;
}

StreamError Stream::ShortTransfer(const char* what, const char* action) const {
  StreamError error(what);
  error.set_path(FilePath());
  // With last_error_ at 0 the transfer merely came short, as at the end of a file, and the error
  // names the path alone.
  if (last_error_ != 0) error.set_detail(std::string(action) + ": " + std::strerror(last_error_));
  return error;
}

void Stream::ReadBuffer(void* buffer, int64_t count) {
  // One Read must bring everything: fewer bytes raise, and a count of zero or less never reaches
  // the stream.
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
    // The last piece takes what is left: 2500 bytes go as 1024, 1024 and 452.
    int64_t n = std::min<int64_t>(count, sizeof piece);
    source.ReadBuffer(piece, n);
    dest.WriteBuffer(piece, n);
    count -= n;
  }
}

int64_t ReadAtInParts(Stream& source, int64_t offset, char* to, int64_t count, size_t part_size,
                      size_t max_parts) {
  if (count <= 0) return 0;
  const auto n = static_cast<size_t>(count);
  const size_t parts = PartsFor(n, part_size, max_parts);
  std::vector<int64_t> got(parts, 0);
  RunInParts(n, parts, [&](size_t part, size_t begin, size_t end) {
    // Each part writes only its own slot of got and its own range of to, so the threads need no
    // lock.
    got[part] = source.ReadAt(offset + static_cast<int64_t>(begin), to + begin,
                              static_cast<int64_t>(end - begin));
  });
  int64_t done = 0;
  for (size_t part = 0; part < parts; ++part) {
    const auto size = static_cast<int64_t>(n * (part + 1) / parts - n * part / parts);
    // A short part still adds its bytes, then ends the sum, since what follows lies behind a gap.
    // For 10 bytes in 3 parts (sizes 3, 3, 4), got of 3, 1, 4 returns 4.
    done += std::clamp<int64_t>(got[part], 0, size);
    if (got[part] != size) break;
  }
  return done;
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
  // After a seek past the end, resize fills the gap with zero bytes: size 3, position 5 and 2
  // bytes written give size 7.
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
  // Only the lower end is bounded; a position past the end stays, and Read returns 0 there.
  pos_ = std::max<int64_t>(0, target);
  return pos_;
}

}  // namespace vandrel
