// RingBuffer: the wrapping byte ring.
#include "dupecheck/ring_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "util/bytes.h"

namespace vandrel {
namespace {

// Three spare zero bytes behind the ring keep an entry read at any offset inside the block.
constexpr size_t kTailPad = 3;
// FillEmpty reads a large ring in parts of at least this many bytes, at most kMostFillParts.
constexpr size_t kFillPartBytes = size_t{1} << 20;
constexpr size_t kMostFillParts = 8;

}  // namespace

RingBuffer::RingBuffer(int32_t capacity) : capacity_(capacity) {
  if (capacity < 1) throw std::invalid_argument("ring capacity must be positive");
  // calloc: a large ring costs pages only as they are filled.
  auto* block = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(capacity) + kTailPad, 1));
  if (block == nullptr) throw std::bad_alloc();
  memory_.reset(block);
}

// The wrapping rule in closed form; the loops it replaces ("add DataSize while negative",
// "subtract DataSize while above DataSize or at Capacity") take up to 2^31 / DataSize turns for a
// far seek.
int32_t RingBuffer::Wrapped(int64_t p) const {
  const int64_t d = data_size_;
  if (d == 0) return static_cast<int32_t>(std::clamp<int64_t>(p, 0, capacity_));
  if (p < 0) {
    p %= d;
    return static_cast<int32_t>(p < 0 ? p + d : p);
  }
  if (d == capacity_) return static_cast<int32_t>(p % d);
  if (p <= d) return static_cast<int32_t>(p);
  return static_cast<int32_t>((p - 1) % d + 1);
}

int64_t RingBuffer::Seek(int64_t offset, int origin) {
  int64_t target = position_;
  if (origin == kFromBeginning) {
    target = offset;
  } else if (origin == kFromCurrent) {
    target = position_ + offset;
  } else if (origin == kFromEnd) {
    target = data_size_ + offset;
  }
  position_ = Wrapped(target);
  return target;
}

int64_t RingBuffer::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const auto* source = static_cast<const uint8_t*>(buffer);
  data_size_ = static_cast<int32_t>(std::min<int64_t>(data_size_ + count, capacity_));
  int64_t done = 0;
  while (done < count) {
    const int64_t n = std::min<int64_t>(capacity_ - position_, count - done);
    if (n > 0) {
      BeforeStore(position_, static_cast<int32_t>(n));
      std::memcpy(memory_.get() + position_, source + (count - done - n), static_cast<size_t>(n));
      AfterStore(position_, static_cast<int32_t>(n));
    }
    // n is 0 only at Position == Capacity, which the wrap below always leaves.
    position_ = Wrapped(position_ + n);
    done += n;
  }
  AfterWrite();
  return count;
}

int64_t RingBuffer::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  auto* dest = static_cast<uint8_t*>(buffer);
  if (position_ == data_size_) position_ = 0;
  int64_t done = 0;
  while (done < count) {
    const int64_t n = std::min<int64_t>(capacity_ - position_, count - done);
    if (n == 0) {
      // Only an empty ring read past its block gets here (its position no longer wraps); the
      // block is all zeros then, so the rest of the answer is too.
      std::memset(dest, 0, static_cast<size_t>(count - done));
      break;
    }
    std::memcpy(dest + (count - done - n), memory_.get() + position_, static_cast<size_t>(n));
    position_ = Wrapped(position_ + n);
    done += n;
  }
  return count;
}

void RingBuffer::LoadFromStream(Stream& source) {
  const int64_t left = source.Size() - source.Position();
  if (left > 0) CopyStream(*this, source, left);
}

void RingBuffer::SaveToStream(Stream& dest) { CopyStream(dest, *this, data_size_); }

bool RingBuffer::FillEmpty(Stream& source, int32_t count) {
  if (data_size_ != 0 || position_ != 0 || count < 0 || count > capacity_) return false;
  if (count == 0) return true;
  // Pieces that fit before the end of the block land one after another from 0, whatever their
  // sizes: one read does the same. Where the stream may be read from several threads, parts are
  // read side by side: the ring's pages are new, and the host's clearing of each page it gives,
  // not the copy, is most of a large load's time.
  BeforeStore(0, count);
  bool read = false;
  if (source.ReadsAtFromThreads() && static_cast<size_t>(count) >= 2 * kFillPartBytes) {
    const int64_t start = source.Position();
    read = ReadAtInParts(source, start, reinterpret_cast<char*>(memory_.get()), count,
                         kFillPartBytes, kMostFillParts) == count;
    // A part that came short is read again in order, which raises as a short read does.
    source.Seek(read ? start + count : start, kFromBeginning);
  }
  if (!read) source.ReadBuffer(memory_.get(), count);
  data_size_ = count;
  AfterStore(0, count);
  position_ = Wrapped(count);
  AfterWrite();
  return true;
}

}  // namespace vandrel
