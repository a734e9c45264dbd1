// Tests of the wrapping byte ring, the MSGID ring and the index behind its lookups.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "dupecheck/key_count_index.h"
#include "dupecheck/msgid_ring.h"
#include "tests/testing/parts_stream.h"
#include "tests/testing/test_util.h"
#include "util/bytes.h"
#include "util/stream.h"

namespace vandrel {
namespace {

// Entry bytes of key k.
std::string Entry(uint32_t k) {
  std::string s(4, '\0');
  PutLE32(reinterpret_cast<uint8_t*>(s.data()), k);
  return s;
}

std::string Entries(const std::vector<uint32_t>& keys) {
  std::string s;
  for (uint32_t k : keys) s += Entry(k);
  return s;
}

void WriteAll(Stream& s, const std::string& bytes) {
  ASSERT_EQ(s.Write(bytes.data(), static_cast<int64_t>(bytes.size())),
            static_cast<int64_t>(bytes.size()));
}

std::string Block(const RingBuffer& ring) {
  return std::string(reinterpret_cast<const char*>(ring.Memory()), ring.Capacity());
}

std::vector<uint32_t> AllItems(const MsgIdRing& ring) {
  std::vector<uint32_t> out;
  for (int32_t i = 0; i < ring.Count(); ++i) out.push_back(ring.Items(i));
  return out;
}

bool WalkHolds(const MsgIdRing& ring, uint32_t key) {
  for (int32_t i = 0; i < ring.Count(); ++i)
    if (ring.Items(i) == key) return true;
  return false;
}

// The wrapping rule as loops, literally; the ring computes it in closed form.
int64_t LoopWrap(int64_t p, int64_t data_size, int64_t capacity) {
  if (data_size == 0) return p;
  while (p < 0) p += data_size;
  while (p > data_size || p == capacity) p -= data_size;
  return p;
}

TEST(MsgIdRingTest, CapacityIsRoundedUpToSixteen) {
  const struct {
    int32_t asked, capacity;
  } cases[] = {{1, 16}, {15, 16}, {16, 16}, {17, 32}, {40, 48}, {48, 48}};
  for (const auto& c : cases) {
    MsgIdRing ring(c.asked);
    EXPECT_EQ(ring.Capacity(), c.capacity) << c.asked;
    EXPECT_EQ(ring.DataSize(), 0);
    EXPECT_EQ(ring.Position(), 0);
  }
  MsgIdRing ring(40);
  for (uint32_t k = 1; k <= 13; ++k) WriteAll(ring, Entry(k));
  EXPECT_EQ(ring.Count(), 12);
  EXPECT_EQ(AllItems(ring), (std::vector<uint32_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
}

TEST(MsgIdRingTest, BadCapacitiesRaise) {
  for (int32_t bad : {0, -1, -16}) {
    SCOPED_TRACE(bad);
    testing::ExpectThrowMsg<std::invalid_argument>([&] { MsgIdRing ring(bad); },
                                                   "ring capacity must be positive");
  }
  // Rounding 2^31 - 1 up would not fit the 32-bit capacity.
  EXPECT_THROW(MsgIdRing ring(0x7FFFFFFF), std::bad_alloc);
}

// Appends of 4 bytes into a 16-byte ring, one row per append.
TEST(RingBufferTest, AppendsFillThenOverwriteTheOldest) {
  const struct {
    int32_t data_size, position;
    std::vector<uint32_t> block;  // the ring's storage, byte 0 first
    std::vector<uint32_t> items;  // oldest first
  } after[] = {
      {4, 4, {1, 0, 0, 0}, {1}},           {8, 8, {1, 2, 0, 0}, {1, 2}},
      {12, 12, {1, 2, 3, 0}, {1, 2, 3}},   {16, 0, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {16, 4, {5, 2, 3, 4}, {2, 3, 4, 5}}, {16, 8, {5, 6, 3, 4}, {3, 4, 5, 6}},
  };
  MsgIdRing ring(16);
  uint32_t key = 1;
  for (const auto& row : after) {
    WriteAll(ring, Entry(key));
    EXPECT_EQ(ring.DataSize(), row.data_size) << "after key " << key;
    EXPECT_EQ(ring.Position(), row.position) << "after key " << key;
    EXPECT_EQ(Block(ring), Entries(row.block)) << "after key " << key;
    EXPECT_EQ(AllItems(ring), row.items) << "after key " << key;
    ++key;
  }
}

TEST(RingBufferTest, FullRingSizeAndPositionThroughTheStream) {
  MsgIdRing ring(16);
  WriteAll(ring, Entries({1, 2, 3, 4}));
  Stream& stream = ring;
  EXPECT_EQ(stream.Size(), 16);
  EXPECT_EQ(stream.Position(), 0);
  EXPECT_EQ(stream.Seek(0, kFromEnd), 16);  // the unwrapped target
  EXPECT_EQ(ring.Position(), 0);            // wrapped: Capacity becomes 0
  WriteAll(ring, Entries({5, 6}));
  EXPECT_EQ(stream.Size(), 16);
  EXPECT_EQ(stream.Position(), 8);
  EXPECT_EQ(ring.Position(), 8);
}

TEST(RingBufferTest, ItemsOfAFullRingStartAtThePosition) {
  MsgIdRing ring(16);
  WriteAll(ring, Entries({10, 20, 30, 40}));
  ring.Seek(8, kFromBeginning);
  ASSERT_EQ(ring.Position(), 8);
  EXPECT_EQ(ring.Items(0), 30u);  // the entry at byte 8
  EXPECT_EQ(ring.Items(1), 40u);
  EXPECT_EQ(ring.Items(2), 10u);
  EXPECT_EQ(ring.Items(3), 20u);  // the entry at byte 4
  EXPECT_EQ(ring.Position(), 8);
}

TEST(RingBufferTest, ItemsOfAPartlyFilledRingAreInStorageOrder) {
  MsgIdRing ring(32);
  WriteAll(ring, Entries({7, 8, 9}));
  ring.Seek(4, kFromBeginning);  // not the append point: Position < DataSize
  // A ring that has not wrapped but whose Position is inside its data starts there too.
  EXPECT_EQ(AllItems(ring), (std::vector<uint32_t>{8, 9, 7}));
  ring.Seek(0, kFromEnd);
  EXPECT_EQ(AllItems(ring), (std::vector<uint32_t>{7, 8, 9}));
}

TEST(RingBufferTest, OneLongWriteIsPlacedBackwards) {
  const struct {
    const char* name;
    std::vector<uint32_t> before;  // appended one by one first
    int64_t seek;                  // then the position is set here
    std::vector<uint32_t> write;   // then one Write
    std::vector<uint32_t> block;
    int32_t data_size, position;
  } cases[] = {
      // Six entries into an empty 16-byte ring: the last four go to 0..15, then the first two
      // to 0..7 over them.
      {"24 bytes into 16", {}, 0, {1, 2, 3, 4, 5, 6}, {1, 2, 5, 6}, 16, 8},
      {"fits without wrap", {}, 0, {1, 2, 3}, {1, 2, 3, 0}, 12, 12},
      // At position 8 of a full ring, entries 3 and 4 go to 8..15, 1 and 2 to 0..7.
      {"wraps at the end", {9, 9, 9, 9}, 8, {1, 2, 3, 4}, {1, 2, 3, 4}, 16, 8},
      {"wraps late", {9, 9, 9, 9}, 12, {1, 2, 3}, {1, 2, 9, 3}, 16, 8},
      // Overwriting the middle of a partly filled ring still grows DataSize by the count.
      {"middle of partial ring", {1, 2}, 0, {7}, {7, 2, 0, 0}, 12, 4},
      // Longer than the ring: 6..9, then 2..5 over them, then 1.
      {"twice the ring", {}, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 3, 4, 5}, 16, 4},
  };
  for (const auto& c : cases) {
    MsgIdRing ring(16);
    for (uint32_t k : c.before) WriteAll(ring, Entry(k));
    ring.Seek(c.seek, kFromBeginning);
    WriteAll(ring, Entries(c.write));
    EXPECT_EQ(Block(ring), Entries(c.block)) << c.name;
    EXPECT_EQ(ring.DataSize(), c.data_size) << c.name;
    EXPECT_EQ(ring.Position(), c.position) << c.name;
  }
}

TEST(RingBufferTest, ReadUndoesTheBackwardPlacementOfWrite) {
  MsgIdRing ring(16);
  WriteAll(ring, Entries({9, 9, 9, 9}));
  ring.Seek(8, kFromBeginning);
  const std::string data = Entries({1, 2, 3});
  WriteAll(ring, data);
  ring.Seek(8, kFromBeginning);
  std::string back(data.size(), 'x');
  EXPECT_EQ(ring.Read(back.data(), 12), 12);
  EXPECT_EQ(back, data);
  EXPECT_EQ(ring.Position(), 4);
}

TEST(RingBufferTest, ReadAtTheEndStartsAgainAtZero) {
  MsgIdRing ring(32);
  WriteAll(ring, Entries({1, 2, 3}));
  ASSERT_EQ(ring.Position(), 12);
  std::string got(4, 'x');
  ring.Read(got.data(), 4);
  EXPECT_EQ(got, Entry(1));
  EXPECT_EQ(ring.Position(), 4);
}

TEST(RingBufferTest, ReadingAnEmptyRingGivesZerosAndReturns) {
  RingBuffer ring(16);
  std::string got(40, 'x');
  EXPECT_EQ(ring.Read(got.data(), 40), 40);
  EXPECT_EQ(got, std::string(40, '\0'));
}

TEST(RingBufferTest, SeekReturnsTheUnwrappedTarget) {
  const struct {
    int64_t offset;
    int origin;
    int64_t result;
    int32_t position;
  } partial[] = {
      // 12 of 32 bytes valid, position 4 before each seek.
      {0, kFromBeginning, 0, 0},
      {12, kFromBeginning, 12, 12},
      {13, kFromBeginning, 13, 1},
      {28, kFromBeginning, 28, 4},
      {32, kFromBeginning, 32, 8},
      {-4, kFromBeginning, -4, 8},
      {-28, kFromCurrent, -24, 0},
      {8, kFromCurrent, 12, 12},
      {0, kFromEnd, 12, 12},
      {-16, kFromEnd, -4, 8},
      {100, 7, 4, 4},
  };
  for (const auto& c : partial) {
    RingBuffer ring(32);
    WriteAll(ring, std::string(12, 'a'));
    ring.Seek(4, kFromBeginning);
    EXPECT_EQ(ring.Seek(c.offset, c.origin), c.result) << c.offset << " from " << c.origin;
    EXPECT_EQ(ring.Position(), c.position) << c.offset << " from " << c.origin;
  }
}

// The closed-form wrap against the literal loops, for every small ring and offset.
TEST(RingBufferTest, WrapMatchesTheLoops) {
  for (int32_t capacity : {5, 16, 24}) {
    for (int32_t data_size = 1; data_size <= capacity; ++data_size) {
      RingBuffer ring(capacity);
      WriteAll(ring, std::string(static_cast<size_t>(data_size), 'z'));
      ASSERT_EQ(ring.DataSize(), data_size);
      for (int64_t p = -3 * capacity - 1; p <= 3 * capacity + 1; ++p) {
        ring.Seek(p, kFromBeginning);
        EXPECT_EQ(ring.Position(), LoopWrap(p, data_size, capacity))
            << "capacity " << capacity << " size " << data_size << " p " << p;
      }
    }
  }
  // Far offsets, where the loops would run for a long time.
  RingBuffer ring(16);
  WriteAll(ring, std::string(12, 'z'));
  ring.Seek(int64_t{1} << 40, kFromBeginning);
  EXPECT_EQ(ring.Position(), ((int64_t{1} << 40) - 1) % 12 + 1);
  ring.Seek(-(int64_t{1} << 40), kFromBeginning);
  EXPECT_EQ(ring.Position(), 12 - (int64_t{1} << 40) % 12);
}

TEST(RingBufferTest, EmptyRingKeepsOffsetsInsideTheBlock) {
  const struct {
    int64_t offset;
    int32_t position;
  } cases[] = {{0, 0}, {8, 8}, {16, 16}, {17, 16}, {-1, 0}, {int64_t{1} << 40, 16}};
  for (const auto& c : cases) {
    RingBuffer ring(16);
    EXPECT_EQ(ring.Seek(c.offset, kFromBeginning), c.offset);
    EXPECT_EQ(ring.Position(), c.position) << c.offset;
    WriteAll(ring, "abcd");  // must stay inside the block (the sanitizer watches)
    EXPECT_EQ(ring.DataSize(), 4);
  }
}

TEST(RingBufferTest, LoadFromStreamCopiesTheRestOfTheSource) {
  MsgIdRing ring(16);
  MemoryStream source(Entries({1, 2, 3, 4, 5, 6}));
  ring.LoadFromStream(source);
  EXPECT_EQ(Block(ring), Entries({1, 2, 5, 6}));
  EXPECT_EQ(ring.DataSize(), 16);
  EXPECT_EQ(ring.Position(), 8);

  MsgIdRing from_middle(32);
  source.SetPosition(16);
  from_middle.LoadFromStream(source);
  EXPECT_EQ(AllItems(from_middle), (std::vector<uint32_t>{5, 6}));
  from_middle.LoadFromStream(source);  // nothing left: nothing happens
  EXPECT_EQ(from_middle.DataSize(), 8);
  EXPECT_EQ(from_middle.Position(), 8);
}

// A source longer than 1024 bytes arrives in 1024-byte pieces, each placed backwards on its own.
TEST(RingBufferTest, LoadFromStreamWritesPiecesOfAtMost1024Bytes) {
  std::vector<uint32_t> keys;
  for (uint32_t k = 1; k <= 300; ++k) keys.push_back(k);  // 1200 bytes
  MemoryStream source(Entries(keys));
  MsgIdRing loaded(1008);
  loaded.LoadFromStream(source);

  MsgIdRing by_pieces(1008);
  const std::string all = Entries(keys);
  WriteAll(by_pieces, all.substr(0, 1024));
  WriteAll(by_pieces, all.substr(1024));
  EXPECT_EQ(Block(loaded), Block(by_pieces));
  EXPECT_EQ(loaded.Position(), by_pieces.Position());

  MsgIdRing one_write(1008);
  WriteAll(one_write, all);
  EXPECT_NE(Block(loaded), Block(one_write));  // the piece boundary is visible
}

// The bytes read straight into an empty ring leave it as Write of them in pieces does, whether
// read at once or in parts on several threads; a ring that holds something, or a count larger
// than it, is left to Write.
TEST(RingBufferTest, FillEmptyLeavesTheRingAsWritesWould) {
  std::mt19937 rng(3);
  for (const int32_t count : {0, 12, 1000, 4096, 3 << 20}) {
    std::string bytes(static_cast<size_t>(count), '\0');
    for (char& b : bytes) b = static_cast<char>(rng());
    for (const bool in_parts : {false, true}) {
      MsgIdRing filled(4096 > count ? 4096 : count);
      MsgIdRing written(filled.Capacity());
      std::unique_ptr<MemoryStream> source = in_parts
                                                 ? std::make_unique<testing::PartsStream>(bytes)
                                                 : std::make_unique<MemoryStream>(bytes);
      ASSERT_TRUE(filled.FillEmpty(*source, count)) << count;
      for (size_t at = 0; at < bytes.size(); at += 1000) WriteAll(written, bytes.substr(at, 1000));
      EXPECT_EQ(Block(filled), Block(written)) << count << " " << in_parts;
      EXPECT_EQ(filled.Position(), written.Position()) << count;
      EXPECT_EQ(filled.DataSize(), written.DataSize()) << count;
      EXPECT_EQ(source->Position(), count);
    }
  }
  MsgIdRing ring(16);
  MemoryStream source(std::string(32, 'x'));
  EXPECT_FALSE(ring.FillEmpty(source, 32));
  WriteAll(ring, "abcd");
  ring.Seek(0, kFromBeginning);
  EXPECT_FALSE(ring.FillEmpty(source, 4));
  EXPECT_EQ(source.Position(), 0);
}

// A part that comes short is read again in order, where a read that fails raises as ever.
TEST(RingBufferTest, FillEmptyReadsAShortPartAgainInOrder) {
  const std::string bytes(4 << 20, 'k');
  std::atomic<int> reads_at = 0;
  testing::PartsStream source(bytes, 1 << 20, &reads_at);
  MsgIdRing ring(4 << 20);
  ASSERT_TRUE(ring.FillEmpty(source, 4 << 20));
  EXPECT_GT(reads_at.load(), 1);
  EXPECT_EQ(Block(ring), bytes);
  EXPECT_EQ(source.Position(), 4 << 20);

  testing::PartsStream cut(std::string(3 << 20, 'k'));  // shorter than it is asked for
  MsgIdRing too_big(4 << 20);
  EXPECT_THROW(too_big.FillEmpty(cut, 4 << 20), StreamError);
}

TEST(RingBufferTest, SaveAfterSeekToZeroWritesStorageOrder) {
  const struct {
    std::vector<uint32_t> appended;
    std::vector<uint32_t> saved;
    int32_t position_after;
  } cases[] = {
      {{}, {}, 0},
      {{1, 2, 3}, {1, 2, 3}, 12},
      {{1, 2, 3, 4}, {1, 2, 3, 4}, 0},
      {{1, 2, 3, 4, 5, 6}, {5, 6, 3, 4}, 0},
  };
  for (const auto& c : cases) {
    MsgIdRing ring(16);
    for (uint32_t k : c.appended) WriteAll(ring, Entry(k));
    ring.Seek(0, kFromBeginning);
    MemoryStream out;
    ring.SaveToStream(out);
    EXPECT_EQ(out.data(), Entries(c.saved)) << c.appended.size() << " appended";
    EXPECT_EQ(ring.Position(), c.position_after) << c.appended.size() << " appended";
  }
}

TEST(KeyCountIndexTest, CountsAgreeWithAMapUnderRandomAddsAndRemoves) {
  std::mt19937 rng(7);
  KeyCountIndex index(0);  // starts small, so it regrows many times
  std::map<uint32_t, uint32_t> model;
  for (int step = 0; step < 200000; ++step) {
    // A small key range gives long probe runs and many removals from their middle.
    const uint32_t key = rng() % 3000 * (step % 2 ? 1u : 0x10001u);
    if (rng() % 3 != 0) {
      index.Add(key);
      ++model[key];
    } else {
      index.Remove(key);
      auto it = model.find(key);
      if (it != model.end() && --it->second == 0) model.erase(it);
    }
    if (step % 997 == 0) {
      ASSERT_EQ(index.size(), model.size()) << step;
      for (uint32_t k = 0; k < 3000; ++k) {
        for (uint32_t probe : {k, k * 0x10001u}) {
          auto it = model.find(probe);
          ASSERT_EQ(index.Count(probe), it == model.end() ? 0u : it->second) << probe;
        }
      }
    }
  }
  index.Clear();
  EXPECT_EQ(index.size(), 0u);
  EXPECT_FALSE(index.Contains(0));
}

// The index behind Holds against the plain walk over Items, after every operation of a random
// mix: appends, whole-entry writes and seeks anywhere, loads longer than the ring, and (in the
// second half) partial-entry writes and seeks that leave the ring out of step.
TEST(MsgIdRingTest, HoldsAgreesWithTheWalkAfterEveryOperation) {
  for (int32_t capacity : {16, 32, 48, 112, 1040}) {
    for (int partial : {0, 1}) {
      std::mt19937 rng(static_cast<uint32_t>(capacity * 2 + partial));
      MsgIdRing ring(capacity);
      auto key = [&] { return rng() % 8 == 0 ? 0u : rng() % 24 + 1; };
      for (int step = 0; step < 1500; ++step) {
        const uint32_t op = rng() % 10;
        std::string bytes;
        if (op < 4) {
          WriteAll(ring, Entry(key()));
        } else if (op < 6) {
          const uint32_t n = rng() % (2 * static_cast<uint32_t>(capacity) / 4 + 2) + 1;
          for (uint32_t i = 0; i < n; ++i) bytes += Entry(key());
          WriteAll(ring, bytes);
        } else if (op < 8) {
          const int64_t offset = 4 * (static_cast<int64_t>(rng() % (4 * capacity)) - capacity);
          ring.Seek(offset, static_cast<int>(rng() % 3));
        } else if (op < 9) {
          // A load from position 0, through the stream copy or as one bulk write.
          const uint32_t n = rng() % (3 * static_cast<uint32_t>(capacity) / 4 + 300);
          for (uint32_t i = 0; i < n; ++i) bytes += Entry(key());
          ring.Seek(0, kFromBeginning);
          if (rng() % 2) {
            MemoryStream source(bytes);
            ring.LoadFromStream(source);
          } else {
            MsgIdRing::BulkWrite bulk(ring);
            for (size_t at = 0; at < bytes.size(); at += kCopyPieceSize)
              ring.Write(bytes.data() + at, std::min<int64_t>(kCopyPieceSize, bytes.size() - at));
          }
        } else if (partial) {
          if (rng() % 2) {
            WriteAll(ring, std::string(rng() % 7 + 1, static_cast<char>(rng() % 3)));
          } else {
            ring.Seek(static_cast<int64_t>(rng() % (2 * capacity)) - capacity / 2, kFromBeginning);
          }
        }
        for (uint32_t k = 0; k <= 26; ++k)
          ASSERT_EQ(ring.Holds(k), WalkHolds(ring, k))
              << "capacity " << capacity << " step " << step << " key " << k;
        for (int32_t i = 0; i < ring.Count(); ++i) ASSERT_TRUE(ring.Holds(ring.Items(i)));
      }
    }
  }
}

}  // namespace
}  // namespace vandrel
