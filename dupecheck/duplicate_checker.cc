// The duplicate checker's file transfer and the walk over the message store.
#include "dupecheck/duplicate_checker.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "util/bytes.h"
#include "util/errors.h"
#include "util/stream.h"

namespace vandrel {
namespace {

// The ring copies to and from streams in pieces of kCopyPieceSize; files move in larger blocks
// made of whole pieces, so that the ring sees exactly the writes of the piecewise copy.
constexpr int64_t kFileBlock = 1024 * kCopyPieceSize;
// How many records ahead the walk asks for index slots (twice that for the records' bytes,
// three times for the record objects that point at them).
constexpr int kAhead = 8;

uint32_t KeyOf(const MessageStore& store, int index) {
  // The header's first field, read in place: GetHeader would copy all 232 bytes per record.
  std::string_view record = store.GetRecord(index);
  if (record.size() >= 4) return GetLE32(reinterpret_cast<const uint8_t*>(record.data()));
  // A short record (only AddRecord makes one) reads as GetHeader pads it: with zeros.
  uint32_t key = 0;
  for (size_t b = 0; b < record.size(); ++b)
    key |= uint32_t{static_cast<uint8_t>(record[b])} << (8 * b);
  return key;
}

}  // namespace

DuplicateChecker::DuplicateChecker(int32_t capacity) : buffer_(capacity) {}

void DuplicateChecker::Add(uint32_t key) {
  uint8_t bytes[4];
  PutLE32(bytes, key);
  buffer_.Write(bytes, sizeof bytes);
}

void DuplicateChecker::LoadFromFile(Platform& platform, const std::string& file_name) {
  buffer_.Seek(0, kFromBeginning);
  std::unique_ptr<Stream> file = platform.OpenFile(file_name, OpenMode::kRead);
  const int64_t size = file->Size();
  if (size < 0) throw StreamError("Stream read error");
  int64_t left = size & ~int64_t{3};
  std::vector<char> block(static_cast<size_t>(std::min(left, kFileBlock)));
  MsgIdRing::BulkWrite bulk(buffer_);
  while (left > 0) {
    const int64_t n = std::min<int64_t>(left, kFileBlock);
    file->ReadBuffer(block.data(), n);
    for (int64_t at = 0; at < n; at += kCopyPieceSize)
      buffer_.Write(block.data() + at, std::min(kCopyPieceSize, n - at));
    left -= n;
  }
}

void DuplicateChecker::SaveToFile(Platform& platform, const std::string& file_name) const {
  std::unique_ptr<Stream> file = platform.OpenFile(file_name, OpenMode::kCreate);
  const MsgIdRing& ring = buffer_;
  const int64_t size = ring.DataSize();
  // Once the ring has filled up, its oldest entry is the one at the write position; starting the
  // file there keeps it oldest first, so that the next run's load, which writes from 0, again
  // overwrites the oldest key first instead of the ones this run added.
  const int64_t start = size == ring.Capacity() ? ring.Position() : 0;
  // The same blocks as a plain copy, so a save costs the host the same calls whatever the
  // position; only the block that spans the wrap is put together first.
  std::vector<uint8_t> spanning;
  for (int64_t at = 0; at < size; at += kFileBlock) {
    const int64_t n = std::min(kFileBlock, size - at);
    const int64_t from = (start + at) % size;
    if (from + n <= size) {
      file->WriteBuffer(ring.Memory() + from, n);
      continue;
    }
    const int64_t head = size - from;
    spanning.resize(static_cast<size_t>(n));
    std::memcpy(spanning.data(), ring.Memory() + from, static_cast<size_t>(head));
    std::memcpy(spanning.data() + head, ring.Memory(), static_cast<size_t>(n - head));
    file->WriteBuffer(spanning.data(), n);
  }
  if (const IoStatus flushed = file->Flush(); !flushed)
    throw FileError("Cannot write file", file_name, flushed.err());
}

int32_t DuplicateChecker::Check(MessageStore& store, const DuplicateAction& action,
                                MsgIdSerials& serials) {
  const bool move = action.kind == DuplicateAction::Kind::kMove;
  const int count = store.Count();
  std::vector<bool> marked;
  int32_t duplicates = 0;
  try {
    // Deleting record I would move the next one into place I and cost O(n) per duplicate;
    // marking it and stepping past it examines the same records in the same order.
    for (int i = 0; i < count;) {
      // Records, index slots and the ring entries being overwritten are all far apart in
      // memory; asking for them ahead hides most of the cache misses of the walk.
      store.PrefetchAhead(i + kAhead, kAhead, sizeof(uint32_t));  // their MsgIds
      if (i + kAhead < count) ring().PrefetchHolds(KeyOf(store, i + kAhead));
      ring().PrefetchOverwritten(kAhead);
      const uint32_t key = KeyOf(store, i);
      if (key == 0) {
        // Without a MSGID there is nothing to compare: all such messages would share key 0.
        ++i;
      } else if (!Contains(key)) {
        Add(key);
        ++i;
      } else {
        ++duplicates;
        if (move) {
          RecordHeader header = store.GetHeader(i);
          header.SetMsgId(serials.Next());
          header.SetArea(action.move_to);
          store.SetHeader(i, header);
          // Same record again: its new key normally enters the ring on the next turn.
        } else {
          if (marked.empty()) marked.resize(static_cast<size_t>(count));
          marked[static_cast<size_t>(i)] = true;
          ++i;
        }
      }
    }
  } catch (...) {
    if (!marked.empty()) store.RemoveMarked(marked);
    throw;
  }
  if (!marked.empty()) store.RemoveMarked(marked);
  return duplicates;
}

}  // namespace vandrel
