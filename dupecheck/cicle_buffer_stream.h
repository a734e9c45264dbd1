// TCicleBufferStream: a byte stream over a fixed block of memory that wraps around, and
// TCicleMsgIdBufferStream: the same as a ring of 32-bit MSGID keys.
#ifndef VANDREL_DUPECHECK_CICLE_BUFFER_STREAM_H_
#define VANDREL_DUPECHECK_CICLE_BUFFER_STREAM_H_

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "dupecheck/key_count_index.h"
#include "platform/stream.h"

namespace vandrel {

// Writing past the end of the block continues at its start and overwrites the oldest bytes;
// DataSize, the number of valid bytes, never exceeds Capacity.
//
// Both Write and Read move their bytes in pieces that never cross the end of the ring, and place
// the pieces from the END of the caller's buffer backwards: a transfer that wraps puts the last
// Capacity - Position bytes of the buffer at Position .. Capacity - 1 and the bytes before them at
// the start of the ring. So bytes written by one Write come back intact from one Read of the same
// length at the same position, while one long write is not laid out in buffer order.
//
// Position wrapping (whenever Position is set): with DataSize 0 the offset is kept (clamped to
// 0 .. Capacity, as an offset outside that would address memory outside the ring); otherwise a
// negative offset is raised by DataSize until it is not negative, and an offset above DataSize, or
// equal to Capacity, is lowered by DataSize until it is neither. The append point DataSize is a
// valid position while the ring is not full; once it is full, Capacity wraps to 0.
class TCicleBufferStream : public Stream {
 public:
  // Raises std::invalid_argument for a capacity below 1. The ring is zero-filled.
  explicit TCicleBufferStream(int32_t capacity);
  ~TCicleBufferStream() override = default;

  // Always moves `count` bytes (cyclically) and returns count; count <= 0 does nothing and gives
  // 0. A read at Position == DataSize starts again at 0. Reading more than DataSize bytes is
  // outside the contract: the bytes come from the block as it is (and are zeros while the ring
  // is empty).
  int64_t Read(void* buffer, int64_t count) override;
  // DataSize grows by `count` (up to Capacity) first, wherever the bytes land.
  int64_t Write(const void* buffer, int64_t count) override;
  // Target: offset (kFromBeginning), Position + offset (kFromCurrent), DataSize + offset
  // (kFromEnd), Position for any other origin. Returns the target as computed, unwrapped, then
  // sets Position to the wrapped target. So the size seen through Stream is DataSize even when
  // the ring is full.
  int64_t Seek(int64_t offset, int origin) override;
  int64_t Size() override { return data_size_; }

  // Writes everything from the source's current position to its end into the ring through
  // Write, with CopyStream (pieces of at most 1024 bytes). Raises as CopyStream does.
  void LoadFromStream(Stream& source);
  // Copies DataSize bytes, read through Read from the current Position, to `dest` with
  // CopyStream.
  void SaveToStream(Stream& dest);

  int32_t Capacity() const { return capacity_; }
  // Hides Stream::Position(), which answers the same through Seek.
  int32_t Position() const { return position_; }
  int32_t DataSize() const { return data_size_; }
  // Capacity bytes (followed by three zero bytes that are never written, so that a 4-byte read
  // at any offset inside the ring stays inside the block).
  const uint8_t* Memory() const { return memory_.get(); }

 protected:
  // The wrapped form of candidate position `p` (see the class comment).
  int32_t Wrapped(int64_t p) const;

  // Called around every copy of `size` bytes into Memory at `offset` (offset + size <=
  // Capacity). Write has already raised DataSize when the first one comes.
  virtual void BeforeStore(int32_t /*offset*/, int32_t /*size*/) {}
  virtual void AfterStore(int32_t /*offset*/, int32_t /*size*/) {}
  // Called once at the end of every Write.
  virtual void AfterWrite() {}

  uint8_t* MutableMemory() { return memory_.get(); }

 private:
  struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
  };

  int32_t capacity_;
  int32_t position_ = 0;
  int32_t data_size_ = 0;
  std::unique_ptr<uint8_t[], FreeDeleter> memory_;
};

// A ring of 4-byte entries, each a 32-bit unsigned key stored little-endian. In use every write is
// whole entries, so Position and DataSize stay multiples of 4 and no entry is split by the wrap.
class TCicleMsgIdBufferStream : public TCicleBufferStream {
 public:
  // A capacity that is not a multiple of 16 is raised to the next one (1 -> 16, 16 -> 16,
  // 17 -> 32). Raises std::invalid_argument below 1, std::bad_alloc when the rounded capacity
  // does not fit 32 bits.
  explicit TCicleMsgIdBufferStream(int32_t capacity);

  // Whole entries: DataSize div 4.
  int32_t Count() const { return DataSize() / 4; }
  // Entry `index` counted from the oldest: while the ring has wrapped (Position < DataSize) the
  // oldest entry is the one at Position. Expected: 0 <= index < Count(); other indexes are taken
  // modulo DataSize as well (0 for an empty ring). Position does not change.
  uint32_t Items(int32_t index) const;
  // True when one of Items(0 .. Count() - 1) equals `key`. Answered from an index of the ring's
  // contents in O(1) while Position and DataSize are whole entries; otherwise (only after writes
  // or seeks of partial entries) by walking the entries.
  bool Holds(uint32_t key) const;

  // Hints for a caller that knows what comes next (the checker's walk over the store): the
  // index slot of `key`, and of the entry that the append `entries_ahead` entries from now will
  // overwrite. They change nothing.
  void PrefetchHolds(uint32_t key) const { index_.Prefetch(key); }
  void PrefetchOverwritten(int32_t entries_ahead) const;

  // While one lives, writes leave the index alone (Holds must not be asked then); its
  // destruction rebuilds the index from the ring once. For loading a whole file, where one bulk
  // rebuild beats millions of updates; the result is the index that updating on every write
  // would have given.
  class BulkWrite {
   public:
    explicit BulkWrite(TCicleMsgIdBufferStream& ring) : ring_(ring) { ring_.bulk_ = true; }
    ~BulkWrite() {
      ring_.bulk_ = false;
      ring_.RebuildIndex();
    }
    BulkWrite(const BulkWrite&) = delete;
    BulkWrite& operator=(const BulkWrite&) = delete;

   private:
    TCicleMsgIdBufferStream& ring_;
  };

 protected:
  void BeforeStore(int32_t offset, int32_t size) override;
  void AfterStore(int32_t offset, int32_t size) override;
  void AfterWrite() override;

 private:
  static int32_t RoundedCapacity(int32_t capacity);
  uint32_t WordAt(int32_t word) const;
  bool HoldsByWalk(uint32_t key) const;
  void RebuildIndex();

  // Holds the aligned words 0 .. indexed_words_ - 1 of Memory, one holder per word. While
  // Position and DataSize are multiples of 4 these are exactly the entries Items visits.
  TKeyCountIndex index_;
  int32_t indexed_words_ = 0;
  bool bulk_ = false;
};

}  // namespace vandrel

#endif  // VANDREL_DUPECHECK_CICLE_BUFFER_STREAM_H_
