// RingBuffer: a byte stream over a fixed block of memory that wraps around.
#ifndef VANDREL_DUPECHECK_RING_BUFFER_H_
#define VANDREL_DUPECHECK_RING_BUFFER_H_

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "util/stream.h"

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
class RingBuffer : public Stream {
 public:
  // Raises std::invalid_argument for a capacity below 1. The ring is zero-filled.
  explicit RingBuffer(int32_t capacity);
  ~RingBuffer() override = default;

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
  // Write, with CopyStream (pieces of at most kCopyPieceSize bytes). Raises as CopyStream does.
  void LoadFromStream(Stream& source);
  // Copies DataSize bytes, read through Read from the current Position, to `dest` with
  // CopyStream.
  void SaveToStream(Stream& dest);
  // For an empty ring at Position 0: the next `count` bytes of `source` read straight into the
  // ring, as Write of the same bytes in any pieces would leave it; false (nothing read) for a ring
  // that is not empty or a count above Capacity. Raises as Stream::ReadBuffer does.
  bool FillEmpty(Stream& source, int32_t count);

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

}  // namespace vandrel

#endif  // VANDREL_DUPECHECK_RING_BUFFER_H_
