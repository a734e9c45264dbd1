// The counted key set: a power-of-two table kept at most 5/8 full.
#include "dupecheck/key_count_index.h"

#include <new>

namespace vandrel {
namespace {

constexpr size_t kMinSlots = 16;

}  // namespace

KeyCountIndex::KeyCountIndex(size_t expected_keys) { Allocate(SlotsFor(expected_keys)); }

size_t KeyCountIndex::SlotsFor(size_t keys) {
  size_t slots = kMinSlots;
  while (slots / 8 * 5 < keys) slots *= 2;
  return slots;
}

void KeyCountIndex::Allocate(size_t slots) {
  // calloc: a table reserved for a large ring costs pages only as they are used.
  Slot* table = static_cast<Slot*>(std::calloc(slots, sizeof(Slot)));
  if (table == nullptr) throw std::bad_alloc();
  slots_.reset(table);
  mask_ = slots - 1;
  shift_ = 64;
  for (size_t s = slots; s > 1; s >>= 1) --shift_;
  size_ = 0;
  grow_at_ = slots / 8 * 5;
}

void KeyCountIndex::Grow() {
  std::unique_ptr<Slot[], FreeDeleter> old = std::move(slots_);
  const size_t old_slots = mask_ + 1;
  Allocate(old_slots * 2);
  for (size_t i = 0; i < old_slots; ++i) {
    const Slot& s = old[i];
    if (s.count == 0) continue;
    size_t at = Home(s.key);
    while (slots_[at].count != 0) at = (at + 1) & mask_;
    slots_[at] = s;
    ++size_;
  }
}

void KeyCountIndex::Add(uint32_t key) {
  size_t at = Home(key);
  while (slots_[at].count != 0) {
    if (slots_[at].key == key) {
      ++slots_[at].count;
      return;
    }
    at = (at + 1) & mask_;
  }
  if (size_ + 1 > grow_at_) {
    Grow();
    at = Home(key);
    while (slots_[at].count != 0) at = (at + 1) & mask_;
  }
  slots_[at] = Slot{key, 1};
  ++size_;
}

void KeyCountIndex::Remove(uint32_t key) {
  size_t at = Home(key);
  while (slots_[at].count != 0 && slots_[at].key != key) at = (at + 1) & mask_;
  if (slots_[at].count == 0) return;
  if (--slots_[at].count > 0) return;
  --size_;
  // Backward shift: pull later members of the run into the hole unless that would put one
  // before its home slot, so lookups never need tombstones.
  size_t hole = at;
  size_t next = (hole + 1) & mask_;
  while (slots_[next].count != 0) {
    const size_t home = Home(slots_[next].key);
    // Distances travelled from home, modulo the table size.
    if (((next - home) & mask_) >= ((next - hole) & mask_)) {
      slots_[hole] = slots_[next];
      hole = next;
    }
    next = (next + 1) & mask_;
  }
  slots_[hole] = Slot{0, 0};
}

uint32_t KeyCountIndex::Count(uint32_t key) const {
  size_t at = Home(key);
  while (slots_[at].count != 0) {
    if (slots_[at].key == key) return slots_[at].count;
    at = (at + 1) & mask_;
  }
  return 0;
}

void KeyCountIndex::Clear() {
  if (size_ == 0) return;  // keeps an untouched table's pages untouched
  for (size_t i = 0; i <= mask_; ++i) slots_[i] = Slot{0, 0};
  size_ = 0;
}

}  // namespace vandrel
