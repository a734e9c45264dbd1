// MsgIdRing: the ring buffer as a ring of 32-bit MSGID keys, with an index for lookups.
#ifndef VANDREL_DUPECHECK_MSGID_RING_H_
#define VANDREL_DUPECHECK_MSGID_RING_H_

#include <cstdint>

#include "dupecheck/key_count_index.h"
#include "dupecheck/ring_buffer.h"

namespace vandrel {

// A ring of 4-byte entries, each a 32-bit unsigned key stored little-endian. In use every write is
// whole entries, so Position and DataSize stay multiples of 4 and no entry is split by the wrap.
class MsgIdRing : public RingBuffer {
 public:
  // A capacity that is not a multiple of 16 is raised to the next one (1 -> 16, 16 -> 16,
  // 17 -> 32). Raises std::invalid_argument below 1, std::bad_alloc when the rounded capacity
  // does not fit 32 bits.
  explicit MsgIdRing(int32_t capacity);

  // Whole entries: DataSize div 4.
  int32_t Count() const { return DataSize() / 4; }
  // Entry `index` counted from the oldest: while the ring has wrapped (Position < DataSize) the
  // oldest entry is the one at Position. Expected: 0 <= index < Count(); other indexes are taken
  // modulo DataSize as well (0 for an empty ring). Position does not change.
  uint32_t Items(int32_t index) const;
  // True when one of Items(0 .. Count() - 1) equals `key`. Answered from an index of the ring's
  // contents in O(1) while Position and DataSize are whole entries (the first question after a
  // BulkWrite builds the index, in O(Count)); otherwise (only after writes or seeks of partial
  // entries) by walking the entries.
  bool Holds(uint32_t key) const;

  // Hints for a caller that knows what comes next (the checker's walk over the store): the
  // index slot of `key`, and of the entry that the append `entries_ahead` entries from now will
  // overwrite. They change nothing.
  void PrefetchHolds(uint32_t key) const { index_.Prefetch(key); }
  void PrefetchOverwritten(int32_t entries_ahead) const;

  // While one lives, writes leave the index alone; from its destruction on the index is out of
  // date, and the next Holds rebuilds it from the ring once. For loading a whole file and for
  // walks that keep their own account of the ring (Holds must not be asked while one lives),
  // where one bulk rebuild, or none, beats millions of updates; the answers are those that
  // updating on every write would have given.
  class BulkWrite {
   public:
    explicit BulkWrite(MsgIdRing& ring) : ring_(ring) { ring_.bulk_ = true; }
    ~BulkWrite() {
      ring_.bulk_ = false;
      ring_.index_stale_ = true;
    }
    BulkWrite(const BulkWrite&) = delete;
    BulkWrite& operator=(const BulkWrite&) = delete;

   private:
    MsgIdRing& ring_;
  };

 protected:
  void BeforeStore(int32_t offset, int32_t size) override;
  void AfterStore(int32_t offset, int32_t size) override;
  void AfterWrite() override;

 private:
  static int32_t RoundedCapacity(int32_t capacity);
  uint32_t WordAt(int32_t word) const;
  bool HoldsByWalk(uint32_t key) const;
  void RebuildIndex() const;

  // Holds the aligned words 0 .. indexed_words_ - 1 of Memory, one holder per word. While
  // Position and DataSize are multiples of 4 these are exactly the entries Items visits.
  // Mutable: rebuilt on the first Holds after a bulk write, which is a question, not a change.
  mutable KeyCountIndex index_;
  mutable int32_t indexed_words_ = 0;
  mutable bool index_stale_ = false;
  bool bulk_ = false;
};

}  // namespace vandrel

#endif  // VANDREL_DUPECHECK_MSGID_RING_H_
