// The wrapping byte ring and the MSGID ring with its index.
#include "dupecheck/cicle_buffer_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "platform/bytes.h"

namespace vandrel {
namespace {

// Three spare zero bytes behind the ring keep an entry read at any offset inside the block.
constexpr size_t kTailPad = 3;
// Largest ring for which reserving its whole index up front is still modest (16 MiB of keys).
constexpr size_t kMaxReservedKeys = size_t{1} << 22;

}  // namespace

TCicleBufferStream::TCicleBufferStream(int32_t capacity) : capacity_(capacity) {
  if (capacity < 1) throw std::invalid_argument("ring capacity must be positive");
  // calloc: a large ring costs pages only as they are filled.
  auto* block = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(capacity) + kTailPad, 1));
  if (block == nullptr) throw std::bad_alloc();
  memory_.reset(block);
}

// The wrapping rule in closed form; the loops it replaces ("add DataSize while negative",
// "subtract DataSize while above DataSize or at Capacity") take up to 2^31 / DataSize turns for a
// far seek.
int32_t TCicleBufferStream::Wrapped(int64_t p) const {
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

int64_t TCicleBufferStream::Seek(int64_t offset, int origin) {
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

int64_t TCicleBufferStream::Write(const void* buffer, int64_t count) {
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

int64_t TCicleBufferStream::Read(void* buffer, int64_t count) {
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

void TCicleBufferStream::LoadFromStream(Stream& source) {
  const int64_t left = source.Size() - source.Position();
  if (left > 0) CopyStream(*this, source, left);
}

void TCicleBufferStream::SaveToStream(Stream& dest) { CopyStream(dest, *this, data_size_); }

// --- TCicleMsgIdBufferStream ---

int32_t TCicleMsgIdBufferStream::RoundedCapacity(int32_t capacity) {
  if (capacity < 1) throw std::invalid_argument("ring capacity must be positive");
  if (capacity % 16 == 0) return capacity;
  const int64_t rounded = (int64_t{capacity} & ~int64_t{15}) + 16;
  if (rounded > std::numeric_limits<int32_t>::max()) throw std::bad_alloc();
  return static_cast<int32_t>(rounded);
}

TCicleMsgIdBufferStream::TCicleMsgIdBufferStream(int32_t capacity)
    : TCicleBufferStream(RoundedCapacity(capacity)),
      index_(std::min<size_t>(static_cast<size_t>(Capacity()) / 4, kMaxReservedKeys)) {}

uint32_t TCicleMsgIdBufferStream::Items(int32_t index) const {
  const int64_t d = DataSize();
  if (d == 0) return 0;  // outside the contract; the block of an empty ring is all zeros
  int64_t offset = int64_t{4} * index;
  if (Position() < d) offset += Position();
  if (offset >= d) offset %= d;
  if (offset < 0) offset = offset % d + d;
  if (offset >= d) offset -= d;
  return GetLE32(Memory() + offset);
}

uint32_t TCicleMsgIdBufferStream::WordAt(int32_t word) const {
  return GetLE32(Memory() + int64_t{4} * word);
}

bool TCicleMsgIdBufferStream::HoldsByWalk(uint32_t key) const {
  for (int32_t i = 0, n = Count(); i < n; ++i)
    if (Items(i) == key) return true;
  return false;
}

bool TCicleMsgIdBufferStream::Holds(uint32_t key) const {
  // With whole-entry Position and DataSize, Items visits every aligned word below DataSize once
  // (Position only chooses where the visit starts), and those words are what the index holds.
  if (Position() % 4 == 0 && DataSize() % 4 == 0) return index_.Contains(key);
  return HoldsByWalk(key);
}

void TCicleMsgIdBufferStream::PrefetchOverwritten(int32_t entries_ahead) const {
  const int32_t entries = Capacity() / 4;
  const int32_t word = static_cast<int32_t>((int64_t{Position() / 4} + entries_ahead) % entries);
  if (word >= 0 && word < indexed_words_) index_.Prefetch(WordAt(word));
}

void TCicleMsgIdBufferStream::RebuildIndex() {
  index_.Clear();
  indexed_words_ = DataSize() / 4;
  // Slots are random in a table far larger than the cache: ask for them a few keys ahead.
  constexpr int32_t kAhead = 16;
  for (int32_t w = 0; w < indexed_words_; ++w) {
    if (w + kAhead < indexed_words_) index_.Prefetch(WordAt(w + kAhead));
    index_.Add(WordAt(w));
  }
}

void TCicleMsgIdBufferStream::BeforeStore(int32_t offset, int32_t size) {
  if (bulk_) return;
  const int32_t last = std::min((offset + size - 1) / 4 + 1, indexed_words_);
  for (int32_t w = offset / 4; w < last; ++w) index_.Remove(WordAt(w));
}

void TCicleMsgIdBufferStream::AfterStore(int32_t offset, int32_t size) {
  if (bulk_) return;
  const int32_t last = std::min((offset + size - 1) / 4 + 1, indexed_words_);
  for (int32_t w = offset / 4; w < last; ++w) index_.Add(WordAt(w));
}

void TCicleMsgIdBufferStream::AfterWrite() {
  if (bulk_) return;
  // Words that the grown DataSize now covers join the index with whatever they hold.
  const int32_t words = DataSize() / 4;
  for (int32_t w = indexed_words_; w < words; ++w) index_.Add(WordAt(w));
  indexed_words_ = words;
}

}  // namespace vandrel
