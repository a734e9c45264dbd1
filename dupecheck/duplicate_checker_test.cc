// Tests of the duplicate checker: the walk over the store, and the duplicate database file.
#include "dupecheck/duplicate_checker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "fidopkt/packet_message.h"
#include "palmdb/message_store.h"
#include "palmdb/msg_id_serials.h"
#include "palmdb/testing/store_contents.h"
#include "platform/fault_platform.h"
#include "platform/mem_platform.h"
#include "platform/platform.h"
#include "platform/testing/fixed_clock_platform.h"
#include "tests/testing/test_util.h"
#include "util/bytes.h"
#include "util/errors.h"
#include "util/stream.h"

namespace vandrel {
namespace {

using testing::ExpectThrowMsg;

constexpr DateTime kNow = 45000.5;
constexpr uint32_t kFirstId = 0x500000;

std::string Entries(const std::vector<uint32_t>& keys) {
  std::string s(4 * keys.size(), '\0');
  for (size_t i = 0; i < keys.size(); ++i)
    PutLE32(reinterpret_cast<uint8_t*>(s.data()) + 4 * i, keys[i]);
  return s;
}

std::vector<uint32_t> AllItems(const MsgIdRing& ring) {
  std::vector<uint32_t> out;
  for (int32_t i = 0; i < ring.Count(); ++i) out.push_back(ring.Items(i));
  return out;
}

std::string Block(const RingBuffer& ring) {
  return std::string(reinterpret_cast<const char*>(ring.Memory()), ring.Capacity());
}

// One message per key; area "AREA<n>" and the date tell the records apart.
void AddMessages(MessageStore& db, const std::vector<uint32_t>& keys) {
  for (uint32_t key : keys) {
    const int n = db.Count();
    const std::string number = std::to_string(n);
    AddMail(db, {.msg_id = key,
                 .area = "AREA" + number,
                 .subject = "Subject " + number,
                 .date = 37000.25 + n,
                 .text = "text " + number});
  }
}

std::vector<std::string> Records(const MessageStore& db) {
  std::vector<std::string> out;
  for (int i = 0; i < db.Count(); ++i) out.emplace_back(db.GetRecord(i));
  return out;
}

class CheckTest : public ::testing::Test {
 protected:
  CheckTest() : platform_(HostPlatform(), kNow) {}
  FixedClockPlatform platform_;
  MsgIdSerials serials_{kFirstId};
};

constexpr uint32_t kA = 0xA;
constexpr uint32_t kB = 0xB;
constexpr uint32_t kN0 = kFirstId;  // the first serial of serials_
constexpr uint32_t kN1 = kFirstId + 1;
constexpr DuplicateAction::Kind kDelete = DuplicateAction::Kind::kDelete;
constexpr DuplicateAction::Kind kMove = DuplicateAction::Kind::kMove;

TEST_F(CheckTest, DuplicatesAreDeletedOrMoved) {
  const struct {
    const char* name;
    int32_t capacity;
    std::vector<uint32_t> ring;  // added before the check, as a loaded file would hold them
    std::vector<uint32_t> keys;  // the store's messages
    DuplicateAction::Kind action;
    std::string move_to;
    int32_t found;
    std::vector<std::string> left;
    std::vector<uint32_t> ring_after;  // oldest first
  } cases[] = {
      {"A B A, delete", 64, {}, {kA, kB, kA}, kDelete, "", 1, {"AREA0#10", "AREA1#11"}, {kA, kB}},
      {"A B A, move",
       64,
       {},
       {kA, kB, kA},
       kMove,
       "_Duplicates_",
       1,
       {"AREA0#10", "AREA1#11", "_Duplicates_#" + std::to_string(kN0)},
       {kA, kB, kN0}},
      {"key from the file", 64, {kB}, {kA, kB}, kDelete, "", 1, {"AREA0#10"}, {kB, kA}},
      {"every occurrence after the first",
       64,
       {},
       {kA, kA, kB, kA, kB},
       kDelete,
       "",
       3,
       {"AREA0#10", "AREA2#11"},
       {kA, kB}},
      // Without MSGID every message has key 0; none of them duplicates anything.
      {"two without MSGID, delete", 64, {}, {0, 0}, kDelete, "", 0, {"AREA0#0", "AREA1#0"}, {}},
      {"two without MSGID, move", 64, {}, {0, 0}, kMove, "DUPES", 0, {"AREA0#0", "AREA1#0"}, {}},
      {"0 in the ring", 64, {0}, {0, kA}, kDelete, "", 0, {"AREA0#0", "AREA1#10"}, {0, kA}},
      {"mixed",
       64,
       {},
       {kA, 0, kA, 0, kB, kB},
       kDelete,
       "",
       2,
       {"AREA0#10", "AREA1#0", "AREA3#0", "AREA4#11"},
       {kA, kB}},
      // A 16-byte ring holds 4 keys: 5 overwrites 1, then 1 is new again and overwrites 2,
      // while 3 is still there; then 2 is new again and overwrites 3.
      {"ring fills up and forgets",
       16,
       {1, 2, 3, 4},
       {5, 1, 3, 2},
       kDelete,
       "",
       1,
       {"AREA0#5", "AREA1#1", "AREA3#2"},
       {4, 5, 1, 2}},
      // The new key is itself in the ring: moved again, under the next counter value.
      {"moved record examined again",
       64,
       {kN0},
       {kA, kA},
       kMove,
       "DUPES",
       2,
       {"AREA0#10", "DUPES#" + std::to_string(kN1)},
       {kN0, kA, kN1}},
  };
  for (const auto& c : cases) {
    MsgIdSerials serials(kFirstId);
    MessageStore db(platform_);
    AddMessages(db, c.keys);
    DuplicateChecker checker(c.capacity);
    for (uint32_t k : c.ring) checker.Add(k);
    EXPECT_EQ(checker.Check(db, {c.action, c.move_to}, serials), c.found) << c.name;
    EXPECT_EQ(DescribeRecords(db), c.left) << c.name;
    EXPECT_EQ(AllItems(checker.ring()), c.ring_after) << c.name;
  }
}

TEST_F(CheckTest, MoveRewritesOnlyKeyAndAreaField) {
  const struct {
    std::string move_to;
    std::string area_after;
  } cases[] = {
      {"X", "X"},
      {std::string(40, 'M'), std::string(40, 'M')},  // fills the field, no terminator
      {std::string(50, 'L'), std::string(40, 'L')},  // cut to the field
  };
  for (const auto& c : cases) {
    MessageStore db(platform_);
    PacketMessage m;
    m.msg_id = kA;
    m.area = std::string(40, 'Z');  // a full field, so a short name must zero the rest
    m.reply_id = 77;
    m.SetLines({"body"});
    db.AddMessage(m);
    db.AddMessage(m);
    const std::string before = std::string(db.GetRecord(1));
    DuplicateChecker checker(64);
    EXPECT_EQ(checker.Check(db, {kMove, c.move_to}, serials_), 1);
    const RecordHeader h = db.GetHeader(1);
    EXPECT_EQ(h.Area(), c.area_after);
    const std::string after = std::string(db.GetRecord(1));
    ASSERT_EQ(after.size(), before.size());
    // The field is zero-filled behind the name; every byte outside key and area is as it was.
    std::string area_field = c.area_after;
    area_field.resize(RecordHeader::kAreaSize, '\0');
    EXPECT_EQ(after.substr(RecordHeader::kAreaOffset, RecordHeader::kAreaSize), area_field);
    EXPECT_EQ(after.substr(4, 4), before.substr(4, 4));
    EXPECT_EQ(after.substr(RecordHeader::kDateTextOffset),
              before.substr(RecordHeader::kDateTextOffset));
    EXPECT_FALSE(h.DateText().empty());
  }
}

// The walk exactly as described: Contains by walking the entries, duplicates deleted one at a
// time with the list's Delete, I staying in place.
int32_t ReferenceCheck(MessageStore& db, DuplicateChecker& ring, const DuplicateAction& action,
                       MsgIdSerials& serials) {
  int32_t found = 0;
  int i = 0;
  while (i < db.Count()) {
    const uint32_t key = db.GetHeader(i).MsgId();
    if (key == 0) {
      ++i;
      continue;
    }
    const std::vector<uint32_t> entries = AllItems(ring.ring());
    if (std::find(entries.begin(), entries.end(), key) == entries.end()) {
      ring.Add(key);
      ++i;
      continue;
    }
    ++found;
    if (action.kind == kMove) {
      RecordHeader h = db.GetHeader(i);
      h.SetMsgId(serials.Next());
      h.SetArea(action.move_to);
      db.SetHeader(i, h);
    } else {
      db.Delete(i);
    }
  }
  return found;
}

// Against the reference, from rings in the states a run meets (keys appended, a database
// loaded, shorter or longer than the ring) and after seeks, with stores longer than the ring, and
// with many moved duplicates (whose new serials the walk cannot answer from its own account).
TEST_F(CheckTest, MarkedRemovalMatchesDeletingOneByOne) {
  std::mt19937 rng(2024);
  MemPlatform files;
  for (int round = 0; round < 600; ++round) {
    const int32_t capacity = 16 * static_cast<int32_t>(rng() % 6 + 1);
    const uint32_t pool = rng() % 30 + 2;
    const int kind = round % 4;  // 0: appends, 1: a load, 2: a seek, 3: a store of one key
    std::vector<uint32_t> preload(rng() % (kind == 1 ? 40 : 20)), keys(rng() % 60);
    for (uint32_t& k : preload) k = rng() % pool;
    for (uint32_t& k : keys) k = rng() % 5 == 0 ? 0 : rng() % pool + 1;
    if (kind == 3) keys.assign(rng() % 40 + 30, 1 + rng() % pool);
    const DuplicateAction action{rng() % 2 || kind == 3 ? kMove : kDelete, "MOVED"};
    // Counter values that collide with pool keys now and then.
    const uint32_t first_id = rng() % (pool + 3);

    MessageStore db(platform_), ref_db(platform_);
    AddMessages(db, keys);
    AddMessages(ref_db, keys);
    DuplicateChecker checker(capacity);
    DuplicateChecker ref_ring(capacity);
    if (kind == 1) {
      files.WriteFile("/dupes.dat", Entries(preload));
      checker.LoadFromFile(files, "/dupes.dat");
      ref_ring.LoadFromFile(files, "/dupes.dat");
    } else {
      for (uint32_t k : preload) {
        checker.Add(k);
        ref_ring.Add(k);
      }
    }
    if (kind == 2) {
      const int64_t to = 4 * static_cast<int64_t>(rng() % (capacity / 4 + 1));
      checker.ring().Seek(to, kFromBeginning);
      ref_ring.ring().Seek(to, kFromBeginning);
    }
    MsgIdSerials serials(first_id), ref_serials(first_id);
    const int32_t found = checker.Check(db, action, serials);
    const int32_t ref_found = ReferenceCheck(ref_db, ref_ring, action, ref_serials);
    ASSERT_EQ(found, ref_found) << round;
    ASSERT_EQ(Records(db), Records(ref_db)) << round;
    ASSERT_EQ(Block(checker.ring()), Block(ref_ring.ring())) << round;
    ASSERT_EQ(checker.ring().Position(), ref_ring.ring().Position()) << round;
    ASSERT_EQ(checker.ring().DataSize(), ref_ring.ring().DataSize()) << round;
    ASSERT_EQ(serials.Next(), ref_serials.Next()) << round;
    // The ring answers for its entries afterwards, whatever way the walk kept its account.
    for (uint32_t k = 0; k <= pool + 3; ++k)
      ASSERT_EQ(checker.Contains(k), ref_ring.Contains(k)) << round << " key " << k;
  }
}

// A store large enough that its keys are read, entered in the walk's table and its duplicates
// removed in parts side by side, against the ring as a queue of its last keys.
TEST_F(CheckTest, ALargeStoreIsCheckedAsAQueueOfTheLastKeysSays) {
  std::mt19937 rng(31);
  constexpr size_t kEntries = 50000;
  constexpr uint32_t kPool = 120000;
  std::vector<uint32_t> preload(kEntries), keys(70000);
  for (uint32_t& k : preload) k = rng() % kPool + 1;
  for (uint32_t& k : keys) k = rng() % 20 == 0 ? 0 : rng() % kPool + 1;

  std::deque<uint32_t> queue(preload.begin(), preload.end());
  std::unordered_map<uint32_t, int> held;
  for (uint32_t k : preload) ++held[k];
  std::vector<uint32_t> kept;
  int32_t expected_found = 0;
  for (uint32_t k : keys) {
    if (k != 0 && held[k] > 0) {
      ++expected_found;
      continue;
    }
    kept.push_back(k);
    if (k == 0) continue;
    queue.push_back(k);
    ++held[k];
    --held[queue.front()];
    queue.pop_front();
  }

  MessageStore db(platform_);
  AddMessages(db, keys);
  DuplicateChecker checker(static_cast<int32_t>(4 * kEntries));
  for (uint32_t k : preload) checker.Add(k);
  MsgIdSerials serials(kFirstId);
  EXPECT_EQ(checker.Check(db, {kDelete, ""}, serials), expected_found);
  std::vector<uint32_t> kept_now;
  for (int i = 0; i < db.Count(); ++i) kept_now.push_back(db.GetHeader(i).MsgId());
  EXPECT_EQ(kept_now, kept);
  std::vector<uint32_t> ring_now = AllItems(checker.ring()), queued(queue.begin(), queue.end());
  std::sort(ring_now.begin(), ring_now.end());
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(ring_now, queued);
}

// Keys given beside the store decide as the same keys would as MsgIds, in both walks; the
// records keep their own MsgIds but for the moved ones, whose new serial becomes their key.
TEST_F(CheckTest, GivenKeysDecideAsMsgIdsWould) {
  std::mt19937 rng(77);
  for (int round = 0; round < 400; ++round) {
    const int32_t capacity = 16 * static_cast<int32_t>(rng() % 6 + 1);
    const uint32_t pool = rng() % 30 + 2;
    std::vector<uint32_t> preload(rng() % 20), keys(rng() % 60);
    for (uint32_t& k : preload) k = rng() % pool;
    for (uint32_t& k : keys) k = rng() % 5 == 0 ? 0 : rng() % pool + 1;
    const DuplicateAction action{rng() % 2 ? kMove : kDelete, "MOVED"};
    const uint32_t first_id = rng() % (pool + 3);
    std::vector<uint32_t> serials_of(keys.size());  // the records' own MsgIds
    for (size_t i = 0; i < keys.size(); ++i) serials_of[i] = 0x7000 + static_cast<uint32_t>(i);

    MessageStore by_msgid(platform_), by_keys(platform_);
    AddMessages(by_msgid, keys);
    AddMessages(by_keys, serials_of);
    DuplicateChecker a(capacity), b(capacity);
    for (uint32_t k : preload) {
      a.Add(k);
      b.Add(k);
    }
    if (round % 2) {  // out of append order: the walk with the index
      const int64_t to = 4 * static_cast<int64_t>(rng() % (capacity / 4 + 1));
      a.ring().Seek(to, kFromBeginning);
      b.ring().Seek(to, kFromBeginning);
    }
    MsgIdSerials serials_a(first_id), serials_b(first_id);
    std::vector<uint32_t> given = keys;
    ASSERT_EQ(a.Check(by_msgid, action, serials_a), b.Check(by_keys, action, serials_b, &given))
        << round;
    ASSERT_EQ(Block(a.ring()), Block(b.ring())) << round;
    ASSERT_EQ(a.ring().Position(), b.ring().Position()) << round;
    ASSERT_EQ(by_msgid.Count(), by_keys.Count()) << round;
    ASSERT_EQ(given.size(), keys.size()) << round;
    for (int i = 0; i < by_keys.Count(); ++i) {
      const RecordHeader ha = by_msgid.GetHeader(i), hb = by_keys.GetHeader(i);
      ASSERT_EQ(ha.Area(), hb.Area()) << round;
      const bool moved = hb.Area() == "MOVED";
      // AREA<n> names the message the record was made from.
      const size_t n = moved ? 0 : std::stoul(std::string(hb.Area().substr(4)));
      ASSERT_EQ(hb.MsgId(), moved ? ha.MsgId() : serials_of[n]) << round;
    }
    if (action.kind == kMove) {
      for (int i = 0; i < by_keys.Count(); ++i)
        ASSERT_EQ(given[static_cast<size_t>(i)], by_msgid.GetHeader(i).MsgId()) << round;
    }
  }
}

TEST_F(CheckTest, GivenKeysMustMatchTheStore) {
  MessageStore db(platform_);
  AddMessages(db, {kA, kB});
  DuplicateChecker checker(64);
  std::vector<uint32_t> keys = {kA};
  EXPECT_THROW(checker.Check(db, {kDelete, ""}, serials_, &keys), std::logic_error);
}

class DupFileTest : public ::testing::Test {
 protected:
  MemPlatform fs_;
};

TEST_F(DupFileTest, LoadTakesWholeKeysOnly) {
  const std::string six = Entries({1, 2, 3, 4, 5, 6});
  const struct {
    size_t length;  // of the file: the first bytes of six keys
    std::vector<uint32_t> block;
    int32_t data_size, position;
  } cases[] = {
      {0, {0, 0, 0, 0}, 0, 0},   {3, {0, 0, 0, 0}, 0, 0},   {4, {1, 0, 0, 0}, 4, 4},
      {5, {1, 0, 0, 0}, 4, 4},   {7, {1, 0, 0, 0}, 4, 4},   {8, {1, 2, 0, 0}, 8, 8},
      {16, {1, 2, 3, 4}, 16, 0}, {19, {1, 2, 3, 4}, 16, 0},  // exactly full: position 0
      {24, {1, 2, 5, 6}, 16, 8}, {23, {1, 3, 4, 5}, 16, 4},
  };
  for (const auto& c : cases) {
    fs_.WriteFile("dup.db", six.substr(0, c.length));
    DuplicateChecker checker(16);
    checker.LoadFromFile(fs_, "dup.db");
    EXPECT_EQ(Block(checker.ring()), Entries(c.block)) << c.length;
    EXPECT_EQ(checker.ring().DataSize(), c.data_size) << c.length;
    EXPECT_EQ(checker.ring().Position(), c.position) << c.length;
  }
}

// Files read in large blocks must leave the ring as the 1024-byte piecewise copy does, also for
// files longer than the ring and across the block size.
TEST_F(DupFileTest, LoadMatchesTheStreamCopyOfTheWholeKeys) {
  std::mt19937 rng(5);
  for (size_t length : {size_t{1020}, size_t{1024}, size_t{1029}, size_t{5000}, size_t{70001},
                        (size_t{1} << 20) + 4100}) {
    std::string bytes(length, '\0');
    for (char& b : bytes) b = static_cast<char>(rng());
    fs_.WriteFile("dup.db", bytes);
    for (int32_t capacity : {16, 1008, 4096, 2 << 20}) {
      for (const bool held : {true, false}) {
        DuplicateChecker from_file(capacity);
        // Loading starts at position 0 whatever the ring held; into an empty ring the file is read
        // in place.
        if (held) from_file.Add(0x11111111);
        from_file.LoadFromFile(fs_, "dup.db");
        MsgIdRing reference(capacity);
        if (held) reference.Write("\x11\x11\x11\x11", 4);
        reference.Seek(0, kFromBeginning);
        MemoryStream source(bytes.substr(0, length / 4 * 4));
        reference.LoadFromStream(source);
        ASSERT_EQ(Block(from_file.ring()), Block(reference)) << length << " " << capacity;
        ASSERT_EQ(from_file.ring().Position(), reference.Position()) << length << " " << capacity;
        ASSERT_EQ(from_file.ring().DataSize(), reference.DataSize()) << length << " " << capacity;
        // The index rebuilt after the load answers as the walk does.
        const std::vector<uint32_t> items = AllItems(from_file.ring());
        for (size_t w = 0; w < 16; ++w) {
          const uint32_t k = GetLE32(reinterpret_cast<const uint8_t*>(bytes.data()) + 4 * w);
          ASSERT_EQ(from_file.Contains(k), std::find(items.begin(), items.end(), k) != items.end())
              << length << " " << capacity << " word " << w;
        }
        ASSERT_EQ(from_file.Contains(0x11111111u),
                  std::find(items.begin(), items.end(), 0x11111111u) != items.end());
        for (size_t i = 0; i < items.size(); i += items.size() / 64 + 1)
          ASSERT_TRUE(from_file.Contains(items[i]));
      }
    }
  }
}

TEST_F(DupFileTest, SaveWritesTheKeysOldestFirstAndLeavesTheRing) {
  const struct {
    std::vector<uint32_t> added;  // to an empty 16-byte ring, which holds 4 keys
    std::vector<uint32_t> file;
  } cases[] = {
      {{}, {}},
      {{1, 2, 3}, {1, 2, 3}},
      {{1, 2, 3, 4}, {1, 2, 3, 4}},        // just full, oldest at 0
      {{1, 2, 3, 4, 5}, {2, 3, 4, 5}},     // block 5 2 3 4
      {{1, 2, 3, 4, 5, 6}, {3, 4, 5, 6}},  // block 5 6 3 4
      {{1, 2, 3, 4, 5, 6, 7}, {4, 5, 6, 7}},
      {{1, 2, 3, 4, 5, 6, 7, 8}, {5, 6, 7, 8}},  // wrapped twice, oldest at 0 again
  };
  for (const auto& c : cases) {
    const std::string name = "added " + std::to_string(c.added.size());
    DuplicateChecker checker(16);
    for (uint32_t k : c.added) checker.Add(k);
    const std::string block = Block(checker.ring());
    const int32_t position = checker.ring().Position();
    fs_.WriteFile("dup.db", "old content that is longer than the ring");
    checker.SaveToFile(fs_, "dup.db");
    EXPECT_EQ(fs_.ReadFile("dup.db"), Entries(c.file)) << name;
    EXPECT_EQ(Block(checker.ring()), block) << name;
    EXPECT_EQ(checker.ring().Position(), position) << name;

    // The loaded ring has the same keys in the same age order, and forgets the same one next.
    DuplicateChecker again(16);
    again.LoadFromFile(fs_, "dup.db");
    EXPECT_EQ(AllItems(again.ring()), c.file) << name;
    checker.Add(99);
    again.Add(99);
    EXPECT_EQ(AllItems(again.ring()), AllItems(checker.ring())) << name;
  }
}

// A save writes in blocks of 1 MiB; the wrap may fall inside one, on a boundary or in the last,
// short one. The host sees the same writes wherever it falls.
TEST_F(DupFileTest, SaveOfALargeRingWrapsInsideAndBetweenBlocks) {
  constexpr int32_t kMiB = 1 << 20;
  constexpr int32_t kCapacity = 2 * kMiB + 48;
  constexpr uint32_t kEntries = kCapacity / 4;
  DuplicateChecker checker(kCapacity);
  uint32_t added = 0;
  std::vector<std::string> first_ops;
  for (int32_t position : {0, 4, kMiB - 4, kMiB, kMiB + 4, 2 * kMiB, kCapacity - 4}) {
    while (added < kEntries || checker.ring().Position() != position) checker.Add(++added);
    ASSERT_EQ(checker.ring().DataSize(), kCapacity);
    FaultPlatform recording(fs_);
    recording.RecordOps(true);
    checker.SaveToFile(recording, "dup.db");
    std::vector<uint32_t> newest(kEntries);
    for (uint32_t i = 0; i < kEntries; ++i) newest[i] = added - kEntries + 1 + i;
    ASSERT_TRUE(fs_.ReadFile("dup.db") == Entries(newest)) << position;
    if (first_ops.empty()) first_ops = recording.recorded();
    EXPECT_EQ(recording.recorded(), first_ops) << position;
  }
  EXPECT_EQ(first_ops.size(), 5u);  // create, three writes, flush
}

// Runs of the duplicate phase over one file system: load when the file is there, check a store of
// one message per key (duplicates deleted), save. Returns the keys of the messages kept.
class DupRunsTest : public ::testing::Test {
 protected:
  DupRunsTest() { fs_.SetNow(kNow); }

  std::vector<uint32_t> Run(int32_t capacity, const std::vector<uint32_t>& keys,
                            int32_t* found = nullptr) {
    DuplicateChecker checker(capacity);
    if (fs_.Exists("dup.db")) checker.LoadFromFile(fs_, "dup.db");
    MessageStore db(fs_);
    AddMessages(db, keys);
    MsgIdSerials serials(kFirstId);
    const int32_t n = checker.Check(db, DuplicateAction{}, serials);
    if (found != nullptr) *found = n;
    checker.SaveToFile(fs_, "dup.db");
    std::vector<uint32_t> kept;
    for (int i = 0; i < db.Count(); ++i) kept.push_back(db.GetHeader(i).MsgId());
    return kept;
  }
  std::string File() { return fs_.ReadFile("dup.db"); }

  MemPlatform fs_;
};

TEST_F(DupRunsTest, TheNewestKeysOfEarlierRunsAreKept) {
  // 16 bytes: 4 keys. The ring fills and wraps in run 1; in run 2, 7 takes the place of 3, the
  // oldest, and 5 is still known.
  int32_t found = -1;
  EXPECT_EQ(Run(16, {1, 2, 3, 4, 5, 6}, &found), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(found, 0);
  EXPECT_EQ(File(), Entries({3, 4, 5, 6}));
  EXPECT_EQ(Run(16, {7, 5}, &found), std::vector<uint32_t>{7});
  EXPECT_EQ(found, 1);
  EXPECT_EQ(File(), Entries({4, 5, 6, 7}));
  // Every run now forgets as many of the oldest keys as it adds: 8 takes the place of 4, which
  // is then new again and takes the place of 5.
  EXPECT_EQ(Run(16, {8, 4, 6}, &found), (std::vector<uint32_t>{8, 4}));
  EXPECT_EQ(found, 1);
  EXPECT_EQ(File(), Entries({6, 7, 8, 4}));
}

// 40 keys, 6 new messages a run and the first 3 of two runs earlier again: the 12 keys in
// between always fit, so every repeat is found in every run, long after the ring first filled.
TEST_F(DupRunsTest, RepeatsFromTwoRunsEarlierAreFoundEveryRun) {
  for (uint32_t run = 1; run <= 30; ++run) {
    std::vector<uint32_t> keys;
    for (uint32_t i = 1; i <= 6; ++i) keys.push_back(100 * run + i);
    if (run > 2)
      for (uint32_t i = 1; i <= 3; ++i) keys.push_back(100 * (run - 2) + i);
    int32_t found = -1;
    Run(160, keys, &found);
    EXPECT_EQ(found, run > 2 ? 3 : 0) << "run " << run;
  }
}

// Against a model of what the ring promises: the last Capacity / 4 keys added, over any number of
// runs, also when a run adds more keys than the ring holds and when DupCheckerFileSize grows
// between runs. Lowering it loads the file as before (the longer file wraps); the model takes the
// ring's order there and is held to it from then on.
TEST_F(DupRunsTest, ManyRunsRememberTheLastKeysAdded) {
  std::mt19937 rng(11);
  std::deque<uint32_t> model;  // oldest first
  uint32_t next_key = 1;
  const int32_t capacities[] = {16, 48, 48, 160, 32, 64, 16, 256};
  for (int phase = 0; phase < 8; ++phase) {
    const int32_t capacity = capacities[phase];
    const size_t limit = static_cast<size_t>(capacity) / 4;
    if (model.size() > limit) {
      DuplicateChecker loaded(capacity);
      loaded.LoadFromFile(fs_, "dup.db");
      const std::vector<uint32_t> items = AllItems(loaded.ring());
      model.assign(items.begin(), items.end());
    }
    for (int run = 0; run < 12; ++run) {
      std::vector<uint32_t> keys(rng() % (2 * limit + 2));
      for (uint32_t& k : keys) {
        // Fresh keys, and repeats of recent keys, some of which the ring has just forgotten.
        const uint32_t back = static_cast<uint32_t>(rng() % (limit + 4)) + 1;
        k = rng() % 3 != 0 || back >= next_key ? next_key++ : next_key - back;
      }
      std::vector<uint32_t> expect_kept;
      int32_t expect_found = 0;
      for (uint32_t k : keys) {
        if (std::find(model.begin(), model.end(), k) != model.end()) {
          ++expect_found;
          continue;
        }
        expect_kept.push_back(k);
        model.push_back(k);
        if (model.size() > limit) model.pop_front();
      }
      int32_t found = -1;
      ASSERT_EQ(Run(capacity, keys, &found), expect_kept) << phase << " " << run;
      ASSERT_EQ(found, expect_found) << phase << " " << run;
      ASSERT_EQ(File(), Entries({model.begin(), model.end()})) << phase << " " << run;
    }
  }
}

TEST_F(DupFileTest, SaveIsDurableOnceItReturns) {
  fs_.MakeDir("d");
  DuplicateChecker checker(64);
  checker.Add(42);
  fs_.WriteFile("d/dup.db", "");
  checker.SaveToFile(fs_, "d/dup.db");
  EXPECT_EQ(fs_.CrashImage().ReadFile("d/dup.db"), Entries({42}));
}

TEST_F(DupFileTest, FileErrorsRaise) {
  DuplicateChecker checker(64);
  ExpectThrowMsg<FileError>([&] { checker.LoadFromFile(fs_, "missing.db"); },
                            "Cannot open file \"missing.db\". No such file or directory");
  checker.Add(42);
  // Operations of a save: 1 create, 2 write, 3 flush.
  const struct {
    int64_t fail_at;
    const char* message;
    bool file_error;
  } cases[] = {
      {1, "Cannot create file \"dup.db\". Input/output error", true},
      {2, "Stream write error", false},
      {3, "Cannot write file \"dup.db\". Input/output error", true},
  };
  for (const auto& c : cases) {
    FaultPlatform faulty(fs_);
    faulty.FailAt(c.fail_at);
    SCOPED_TRACE(c.fail_at);
    const auto save = [&] { checker.SaveToFile(faulty, "dup.db"); };
    if (c.file_error) {
      ExpectThrowMsg<FileError>(save, c.message);
    } else {
      ExpectThrowMsg<StreamError>(save, c.message);
    }
    EXPECT_EQ(faulty.failures(), 1);
  }
  // A read that comes back short (operations of a load: 1 open, 2 size, 3 read).
  fs_.WriteFile("dup.db", Entries({1, 2}));
  FaultPlatform faulty(fs_);
  faulty.FailAt(3);
  ExpectThrowMsg<StreamError>([&] { checker.LoadFromFile(faulty, "dup.db"); }, "Stream read error");
}

}  // namespace
}  // namespace vandrel
