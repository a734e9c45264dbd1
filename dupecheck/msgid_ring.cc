// MsgIdRing: the key ring and its index kept in step.
#include "dupecheck/msgid_ring.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

#include "util/bytes.h"

namespace vandrel {
namespace {

// Largest ring for which reserving its whole index up front is still modest (16 MiB of keys).
constexpr size_t kMaxReservedKeys = size_t{1} << 22;

}  // namespace

int32_t MsgIdRing::RoundedCapacity(int32_t capacity) {
  if (capacity < 1) throw std::invalid_argument("ring capacity must be positive");
  if (capacity % 16 == 0) return capacity;
  const int64_t rounded = (int64_t{capacity} & ~int64_t{15}) + 16;
  if (rounded > std::numeric_limits<int32_t>::max()) throw std::bad_alloc();
  return static_cast<int32_t>(rounded);
}

MsgIdRing::MsgIdRing(int32_t capacity)
    : RingBuffer(RoundedCapacity(capacity)),
      index_(std::min<size_t>(static_cast<size_t>(Capacity()) / 4, kMaxReservedKeys)) {}

uint32_t MsgIdRing::Items(int32_t index) const {
  const int64_t d = DataSize();
  if (d == 0) return 0;  // outside the contract; the block of an empty ring is all zeros
  int64_t offset = int64_t{4} * index;
  if (Position() < d) offset += Position();
  if (offset >= d) offset %= d;
  if (offset < 0) offset = offset % d + d;
  if (offset >= d) offset -= d;
  return GetLE32(Memory() + offset);
}

uint32_t MsgIdRing::WordAt(int32_t word) const { return GetLE32(Memory() + int64_t{4} * word); }

bool MsgIdRing::HoldsByWalk(uint32_t key) const {
  for (int32_t i = 0, n = Count(); i < n; ++i)
    if (Items(i) == key) return true;
  return false;
}

bool MsgIdRing::Holds(uint32_t key) const {
  // With whole-entry Position and DataSize, Items visits every aligned word below DataSize once
  // (Position only chooses where the visit starts), and those words are what the index holds.
  if (Position() % 4 == 0 && DataSize() % 4 == 0) {
    if (index_stale_) RebuildIndex();
    return index_.Contains(key);
  }
  return HoldsByWalk(key);
}

void MsgIdRing::PrefetchOverwritten(int32_t entries_ahead) const {
  if (index_stale_) return;
  const int32_t entries = Capacity() / 4;
  const int32_t word = static_cast<int32_t>((int64_t{Position() / 4} + entries_ahead) % entries);
  if (word >= 0 && word < indexed_words_) index_.Prefetch(WordAt(word));
}

void MsgIdRing::RebuildIndex() const {
  index_stale_ = false;
  index_.Clear();
  indexed_words_ = DataSize() / 4;
  // Slots are random in a table far larger than the cache: ask for them a few keys ahead.
  constexpr int32_t kAhead = 16;
  for (int32_t w = 0; w < indexed_words_; ++w) {
    if (w + kAhead < indexed_words_) index_.Prefetch(WordAt(w + kAhead));
    index_.Add(WordAt(w));
  }
}

void MsgIdRing::BeforeStore(int32_t offset, int32_t size) {
  if (bulk_ || index_stale_) return;
  const int32_t last = std::min((offset + size - 1) / 4 + 1, indexed_words_);
  for (int32_t w = offset / 4; w < last; ++w) index_.Remove(WordAt(w));
}

void MsgIdRing::AfterStore(int32_t offset, int32_t size) {
  if (bulk_ || index_stale_) return;
  const int32_t last = std::min((offset + size - 1) / 4 + 1, indexed_words_);
  for (int32_t w = offset / 4; w < last; ++w) index_.Add(WordAt(w));
}

void MsgIdRing::AfterWrite() {
  if (bulk_ || index_stale_) return;
  // Words that the grown DataSize now covers join the index with whatever they hold.
  const int32_t words = DataSize() / 4;
  for (int32_t w = indexed_words_; w < words; ++w) index_.Add(WordAt(w));
  indexed_words_ = words;
}

}  // namespace vandrel
