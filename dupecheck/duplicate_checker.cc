// The duplicate checker's file transfer and the walk over the message store.
#include "dupecheck/duplicate_checker.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/host_paths.h"
#include "util/bytes.h"
#include "util/errors.h"
#include "util/parallel.h"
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

// Gives the duplicate at `index` the next serial as its key and the area move_to; returns the
// new key.
uint32_t MoveDuplicate(MessageStore& store, int index, const DuplicateAction& action,
                       MsgIdSerials& serials) {
  RecordHeader header = store.GetHeader(index);
  header.SetMsgId(serials.Next());
  header.SetArea(action.move_to);
  store.SetHeader(index, header);
  return header.MsgId();
}

// Marks the duplicate at `index` for the removal at the end of the walk over `count` records.
void MarkDuplicate(std::vector<bool>& marked, int count, int index) {
  if (marked.empty()) marked.resize(static_cast<size_t>(count));
  marked[static_cast<size_t>(index)] = true;
}

// Moved duplicates whose new serials a walk without the index answers by looking through the
// whole ring; past this many, building the index costs less.
constexpr int kWalksBeforeIndex = 32;
// How many keys ahead the walk without the index asks for their table slots or filter words.
constexpr size_t kAgesAhead = 16;
// The pass over the ring is cut into parts of at least this many entries, the store's keys
// into parts of at least kKeysPerPart when they are read and entered in the table; at most
// kMostParts (a 16 MiB ring: 8 parts took 5 ms, 15 parts 3.5 ms).
constexpr size_t kEntriesPerPart = size_t{1} << 18;
constexpr size_t kKeysPerPart = 16384;
constexpr size_t kSlotsPerPart = size_t{1} << 16;
constexpr size_t kMostParts = 16;

int32_t AppendNumber(int64_t n) {
  return static_cast<int32_t>(std::min<int64_t>(n, std::numeric_limits<int32_t>::max()));
}

// For each key of the store: the append (numbered from 0 in this run) that overwrites its
// youngest copy among the ring's entries at the start (-1: none), and the append that added it
// in this run (-1: none). Open addressing in a table at most 5/8 full, behind a filter of 16 bits
// per key: most of a ring's millions of entries are no key of the store, and the filter says so
// from the cache, where the table would cost a random memory access each.
class KeyAges {
 public:
  // 12 bytes: at a million keys the table is a large part of the run's memory while it lives.
  struct Entry {
    uint32_t key;  // 0: the slot is free (0 is no key: it is never checked)
    // Append numbers fit: a walk appends at most once per record. An overwrite further away is
    // kept as the largest value, which no append number passes.
    int32_t kept_until;
    int32_t added_at;
  };

  // Room for `keys` distinct keys and kWalksBeforeIndex more.
  explicit KeyAges(size_t keys) {
    const size_t room = keys + kWalksBeforeIndex + 1;
    size_t slots = 16;
    while (slots / 8 * 5 < room) slots *= 2;
    // Filled side by side: the table's pages are new, and the host clears each one as it is
    // first touched (at 139,000 keys, 3 MiB: 3 ms on one thread).
    slots_ = std::make_unique_for_overwrite<Entry[]>(slots);
    slot_mask_ = slots - 1;
    RunInParts(slots, PartsFor(slots, kSlotsPerPart, kMostParts),
               [this](size_t, size_t begin, size_t end) {
                 std::fill(slots_.get() + begin, slots_.get() + end, Entry{0, -1, -1});
               });
    shift_ = ShiftFor(slots);
    size_t bits = 4096;
    while (bits < 16 * room) bits *= 2;
    filter_.resize(bits / 64, 0);
    filter_shift_ = ShiftFor(bits);
  }

  // The key's entry, made when it is new. Safe beside other threads that insert and do nothing
  // else. REQUIRES: key != 0, and fewer keys than the room asked for.
  Entry* Insert(uint32_t key) {
    assert(key != 0);
    size_t at = Home(key);
    for (;;) {
      uint32_t held = 0;
      if (std::atomic_ref<uint32_t>(slots_[at].key)
              .compare_exchange_strong(held, key, std::memory_order_relaxed) ||
          held == key)
        break;
      at = (at + 1) & slot_mask_;
    }
    const uint64_t bit = Hash(key) >> filter_shift_;
    std::atomic_ref<uint64_t>(filter_[bit / 64])
        .fetch_or(uint64_t{1} << (bit % 64), std::memory_order_relaxed);
    return &slots_[at];
  }
  Entry* Find(uint32_t key) {
    const uint64_t bit = Hash(key) >> filter_shift_;
    if ((filter_[bit / 64] >> (bit % 64) & 1) == 0) return nullptr;
    for (size_t at = Home(key); slots_[at].key != 0; at = (at + 1) & slot_mask_)
      if (slots_[at].key == key) return &slots_[at];
    return nullptr;
  }
  void Prefetch(uint32_t key) const { __builtin_prefetch(&slots_[Home(key)]); }
  void PrefetchFilter(uint32_t key) const {
    __builtin_prefetch(&filter_[(Hash(key) >> filter_shift_) / 64]);
  }

 private:
  // Fibonacci hashing: keys are often near-sequential serials, the multiply spreads them.
  static uint64_t Hash(uint32_t key) { return uint64_t{key} * 0x9E3779B97F4A7C15ull; }
  static int ShiftFor(size_t power_of_two) {
    int shift = 64;
    for (size_t s = power_of_two; s > 1; s >>= 1) --shift;
    return shift;
  }
  size_t Home(uint32_t key) const { return static_cast<size_t>(Hash(key) >> shift_); }

  std::unique_ptr<Entry[]> slots_;
  size_t slot_mask_ = 0;
  std::vector<uint64_t> filter_;
  int shift_ = 64;
  int filter_shift_ = 64;
};

// The keys of the store's records in record order: the ones given, or else their MsgIds.
std::vector<uint32_t> KeysOfStore(const MessageStore& store, const std::vector<uint32_t>* given) {
  if (given != nullptr) return *given;
  const auto count = static_cast<size_t>(store.Count());
  std::vector<uint32_t> keys(count);
  RunInParts(count, PartsFor(count, kKeysPerPart, kMostParts),
             [&](size_t, size_t begin, size_t end) {
               for (size_t i = begin; i < end; ++i) {
                 store.PrefetchAhead(static_cast<int>(i), kAhead, sizeof(uint32_t));
                 keys[i] = KeyOf(store, static_cast<int>(i));
               }
             });
  return keys;
}

// The ages of `keys` by the ring as it stands before the walk appends. Entry e of the ring is
// overwritten by the append numbered (e - first) mod entries, counting the walk's appends from 0.
KeyAges AgesInRing(const MsgIdRing& ring, const std::vector<uint32_t>& keys) {
  KeyAges ages(keys.size());
  RunInParts(keys.size(), PartsFor(keys.size(), kKeysPerPart, kMostParts),
             [&](size_t, size_t begin, size_t end) {
               for (size_t i = begin; i < end; ++i) {
                 if (i + kAgesAhead < end) ages.Prefetch(keys[i + kAgesAhead]);
                 if (keys[i] != 0) ages.Insert(keys[i]);
               }
             });
  const int64_t entries = ring.Capacity() / 4;
  const int64_t first = ring.Position() / 4;
  const auto held = static_cast<size_t>(ring.DataSize() / 4);
  // The ring in parts side by side, each noting where it holds keys of the store (few: most
  // entries are no key of the store, and the filter says so), which are then applied in order.
  const size_t parts = PartsFor(held, kEntriesPerPart, kMostParts);
  std::vector<std::vector<std::pair<KeyAges::Entry*, int32_t>>> found(parts);
  RunInParts(held, parts, [&](size_t part, size_t begin, size_t end) {
    for (size_t e = begin; e < end; ++e) {
      if (e + kAgesAhead < end) ages.PrefetchFilter(GetLE32(ring.Memory() + 4 * (e + kAgesAhead)));
      const uint32_t key = GetLE32(ring.Memory() + 4 * e);
      if (KeyAges::Entry* entry = key == 0 ? nullptr : ages.Find(key))
        found[part].emplace_back(
            entry, AppendNumber((static_cast<int64_t>(e) - first + entries) % entries));
    }
  });
  for (const auto& hits : found)
    for (const auto& [entry, kept_until] : hits)
      entry->kept_until = std::max(entry->kept_until, kept_until);
  return ages;
}

// The append that overwrites the youngest copy of `key` the ring holds after `appended` appends
// of the walk (-1: none), by a look through all of it.
int32_t KeptUntilNow(const MsgIdRing& ring, uint32_t key, int64_t appended) {
  const int64_t entries = ring.Capacity() / 4;
  const int64_t first = ring.Position() / 4;
  int32_t kept_until = -1;
  for (int32_t e = 0, size = ring.DataSize() / 4; e < size; ++e) {
    if (GetLE32(ring.Memory() + int64_t{4} * e) != key) continue;
    // The next append that reaches entry e, counting from the appends made so far.
    const int64_t next = appended + ((e - first - appended) % entries + entries) % entries;
    kept_until = std::max(kept_until, AppendNumber(next));
  }
  return kept_until;
}

// A copy is held until the append that overwrites it has been made; the walk's own copy is
// overwritten by the append one ring's worth of entries after the one that made it.
bool HeldNow(const KeyAges::Entry& entry, int64_t appended, int64_t entries) {
  return entry.kept_until >= appended ||
         (entry.added_at >= 0 && entry.added_at + entries >= appended);
}

// Keys appended to the ring a batch at a time, as the same keys appended one by one would land:
// a batch is cut where the ring's block ends, so that no write wraps. For a walk that does not
// read the ring in between, or sends what is held first (Send).
class Appender {
 public:
  explicit Appender(MsgIdRing& ring) : ring_(ring) {}
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;

  void Add(uint32_t key) {
    PutLE32(bytes_ + 4 * held_, key);
    if (++held_ == kBatch) Send();
  }
  void Send() {
    for (size_t at = 0; at < held_;) {
      const size_t room = static_cast<size_t>(ring_.Capacity() - ring_.Position()) / 4;
      const size_t n = std::min(held_ - at, room);
      ring_.Write(bytes_ + 4 * at, static_cast<int64_t>(4 * n));
      at += n;
    }
    held_ = 0;
  }

 private:
  static constexpr size_t kBatch = 1024;
  MsgIdRing& ring_;
  uint8_t bytes_[4 * kBatch];
  size_t held_ = 0;
};

}  // namespace

DuplicateChecker::DuplicateChecker(int32_t capacity)
    : ring_(std::make_unique<MsgIdRing>(capacity)) {}

void DuplicateChecker::ReleaseRing() { ring_ = std::make_unique<MsgIdRing>(16); }

void DuplicateChecker::Add(uint32_t key) {
  uint8_t bytes[4];
  PutLE32(bytes, key);
  ring_->Write(bytes, sizeof bytes);
}

void DuplicateChecker::LoadFromFile(Platform& platform, const std::string& file_name) {
  ring_->Seek(0, kFromBeginning);
  std::unique_ptr<Stream> file = platform.OpenFile(file_name, OpenMode::kRead);
  const int64_t size = file->Size();
  if (size < 0) throw StreamError("Stream read error");
  int64_t left = size & ~int64_t{3};
  MsgIdRing::BulkWrite bulk(*ring_);
  // The usual case, a file no larger than the ring read into a new one: read in place.
  if (left <= ring_->Capacity() && ring_->FillEmpty(*file, static_cast<int32_t>(left))) return;
  std::vector<char> block(static_cast<size_t>(std::min(left, kFileBlock)));
  while (left > 0) {
    const int64_t n = std::min<int64_t>(left, kFileBlock);
    file->ReadBuffer(block.data(), n);
    for (int64_t at = 0; at < n; at += kCopyPieceSize)
      ring_->Write(block.data() + at, std::min(kCopyPieceSize, n - at));
    left -= n;
  }
}

void DuplicateChecker::SaveToFile(Platform& platform, const std::string& file_name,
                                  const std::string& mode_of) const {
  std::unique_ptr<Stream> file = platform.OpenFile(file_name, OpenMode::kCreate);
  if (!mode_of.empty()) {
    if (const IoStatus copied = platform.CopyMode(mode_of, file_name);
        !copied && !IsAbsentError(copied.err()))
      throw FileError("Cannot copy the mode of file", mode_of, copied.err());
  }
  const MsgIdRing& ring = *ring_;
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

bool DuplicateChecker::WalkWithoutIndexApplies() const {
  const MsgIdRing& ring = *ring_;
  // Appends go to consecutive entries from the position, wrapping at the capacity: the state a
  // load or a run of appends leaves. After seeks the ring's own rules take over.
  return ring.Position() % 4 == 0 && ring.DataSize() % 4 == 0 &&
         (ring.DataSize() == ring.Capacity() || ring.Position() == ring.DataSize());
}

DuplicateChecker::Walked DuplicateChecker::WalkWithoutIndex(MessageStore& store,
                                                            const DuplicateAction& action,
                                                            MsgIdSerials& serials,
                                                            std::vector<uint32_t>* given_keys) {
  // A run checks a few hundred thousand keys against a ring of millions. Indexing the ring costs
  // a random memory access per entry; instead one pass over the ring notes, for each key of the
  // store, when its youngest copy there will be overwritten, and the walk keeps its own account
  // of what it adds.
  const int count = store.Count();
  const int64_t entries = ring_->Capacity() / 4;
  std::vector<uint32_t> keys = KeysOfStore(store, given_keys);
  KeyAges ages = AgesInRing(*ring_, keys);
  Walked walked;
  walked.stopped_before = count;
  Appender appender(*ring_);
  try {
    MsgIdRing::BulkWrite bulk(*ring_);
    int64_t appended = 0;
    int walks = 0;
    for (int i = 0; i < count;) {
      if (static_cast<size_t>(i) + kAgesAhead < keys.size())
        ages.Prefetch(keys[static_cast<size_t>(i) + kAgesAhead]);
      const uint32_t key = keys[static_cast<size_t>(i)];
      if (key == 0) {
        ++i;
        continue;
      }
      KeyAges::Entry* entry = ages.Find(key);
      if (entry == nullptr) {
        // A moved duplicate's new serial: the ring as it stands now answers for it, by a walk
        // over all of it. Many of them (a run that moves thousands) go back to the index.
        appender.Send();  // the ring as it stands now
        if (++walks > kWalksBeforeIndex) {
          walked.stopped_before = i;
          return walked;
        }
        entry = ages.Insert(key);
        entry->kept_until = KeptUntilNow(*ring_, key, appended);
      }
      if (!HeldNow(*entry, appended, entries)) {
        appender.Add(key);
        entry->added_at = static_cast<int32_t>(appended++);
        ++i;
        continue;
      }
      ++walked.duplicates;
      if (action.kind == DuplicateAction::Kind::kMove) {
        keys[static_cast<size_t>(i)] = MoveDuplicate(store, i, action, serials);
        if (given_keys != nullptr)
          (*given_keys)[static_cast<size_t>(i)] = keys[static_cast<size_t>(i)];
      } else {
        MarkDuplicate(walked.marked, count, i++);
      }
    }
    appender.Send();
  } catch (...) {
    appender.Send();
    if (!walked.marked.empty()) store.RemoveMarkedSideBySide(walked.marked);
    throw;
  }
  return walked;
}

int32_t DuplicateChecker::Check(MessageStore& store, const DuplicateAction& action,
                                MsgIdSerials& serials, std::vector<uint32_t>* keys) {
  const bool move = action.kind == DuplicateAction::Kind::kMove;
  const int count = store.Count();
  if (keys != nullptr && keys->size() != static_cast<size_t>(count))
    throw std::logic_error("the duplicate keys do not match the store's records");
  auto key_of = [&](int index) {
    return keys != nullptr ? (*keys)[static_cast<size_t>(index)] : KeyOf(store, index);
  };
  Walked walked =
      WalkWithoutIndexApplies() ? WalkWithoutIndex(store, action, serials, keys) : Walked{};
  std::vector<bool> marked = std::move(walked.marked);
  int32_t duplicates = walked.duplicates;
  try {
    int i = walked.stopped_before;
    // Deleting record I would move the next one into place I and cost O(n) per duplicate;
    // marking it and stepping past it examines the same records in the same order.
    for (; i < count;) {
      // Records, index slots and the ring entries being overwritten are all far apart in
      // memory; asking for them ahead hides most of the cache misses of the walk.
      store.PrefetchAhead(i + kAhead, kAhead, sizeof(uint32_t));  // their MsgIds
      if (i + kAhead < count) ring().PrefetchHolds(key_of(i + kAhead));
      ring().PrefetchOverwritten(kAhead);
      const uint32_t key = key_of(i);
      if (key == 0) {
        // Without a MSGID there is nothing to compare: all such messages would share key 0.
        ++i;
      } else if (!Contains(key)) {
        Add(key);
        ++i;
      } else {
        ++duplicates;
        if (move) {
          // Same record again: its new key normally enters the ring on the next turn.
          const uint32_t moved = MoveDuplicate(store, i, action, serials);
          if (keys != nullptr) (*keys)[static_cast<size_t>(i)] = moved;
        } else {
          MarkDuplicate(marked, count, i++);
        }
      }
    }
  } catch (...) {
    if (!marked.empty()) store.RemoveMarkedSideBySide(marked);
    throw;
  }
  if (!marked.empty()) store.RemoveMarkedSideBySide(marked);
  return duplicates;
}

}  // namespace vandrel
