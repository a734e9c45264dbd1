// A counted set of 32-bit keys (key -> number of holders), the lookup side of the MSGID ring.
#ifndef VANDREL_DUPECHECK_KEY_COUNT_INDEX_H_
#define VANDREL_DUPECHECK_KEY_COUNT_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace vandrel {

// Open addressing with linear probing and backward-shift removal, so that a ring of millions of
// keys costs one flat table and a lookup touches one or two cache lines. Every key, 0 included,
// can be held; a slot is free when its count is 0.
class KeyCountIndex {
 public:
  // Room for `expected_keys` distinct keys before the first regrowth.
  explicit KeyCountIndex(size_t expected_keys = 0);
  KeyCountIndex(const KeyCountIndex&) = delete;
  KeyCountIndex& operator=(const KeyCountIndex&) = delete;

  void Add(uint32_t key);
  // Takes one holder away; a key that is not held is ignored.
  void Remove(uint32_t key);
  // Number of holders of `key` (0 when it is not held).
  uint32_t Count(uint32_t key) const;
  bool Contains(uint32_t key) const { return Count(key) > 0; }
  // A hint that `key` will be looked up soon: starts loading its slot into the cache.
  void Prefetch(uint32_t key) const { __builtin_prefetch(&slots_[Home(key)]); }
  // Distinct keys held.
  size_t size() const { return size_; }
  void Clear();

 private:
  struct Slot {
    uint32_t key;
    uint32_t count;
  };
  struct FreeDeleter {
    void operator()(Slot* p) const { std::free(p); }
  };

  static size_t SlotsFor(size_t keys);
  size_t Home(uint32_t key) const {
    // Fibonacci hashing: keys are often near-sequential serials, the multiply spreads them.
    return static_cast<size_t>((uint64_t{key} * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void Allocate(size_t slots);
  void Grow();

  std::unique_ptr<Slot[], FreeDeleter> slots_;
  size_t mask_ = 0;
  int shift_ = 64;
  size_t size_ = 0;
  size_t grow_at_ = 0;
};

}  // namespace vandrel

#endif  // VANDREL_DUPECHECK_KEY_COUNT_INDEX_H_
