// Tests of the duplicate checker: the walk over the store, and the duplicate database file.
#include "dupecheck/duplicate_checker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fidopkt/packet_message.h"
#include "palmdb/message_store.h"
#include "palmdb/msg_id_serials.h"
#include "platform/fault_platform.h"
#include "platform/mem_platform.h"
#include "platform/platform.h"
#include "util/bytes.h"
#include "util/errors.h"
#include "util/stream.h"

namespace vandrel {
namespace {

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
    PacketMessage m;
    m.msg_id = key;
    m.area = "AREA" + std::to_string(n);
    m.from_name = "Ann";
    m.subject = "Subject " + std::to_string(n);
    m.date_time = 37000.25 + n;
    m.SetLines({"text " + std::to_string(n)});
    db.AddMessage(m);
  }
}

// "AREA#MsgId" per record, in store order.
std::vector<std::string> Describe(const MessageStore& db) {
  std::vector<std::string> out;
  for (int i = 0; i < db.Count(); ++i) {
    const RecordHeader h = db.GetHeader(i);
    out.push_back(std::string(h.Area()) + "#" + std::to_string(h.MsgId()));
  }
  return out;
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
    EXPECT_EQ(Describe(db), c.left) << c.name;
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

TEST_F(CheckTest, MarkedRemovalMatchesDeletingOneByOne) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 300; ++round) {
    const int32_t capacity = 16 * static_cast<int32_t>(rng() % 6 + 1);
    const uint32_t pool = rng() % 30 + 2;
    std::vector<uint32_t> preload(rng() % 20), keys(rng() % 60);
    for (uint32_t& k : preload) k = rng() % pool;
    for (uint32_t& k : keys) k = rng() % 5 == 0 ? 0 : rng() % pool + 1;
    const DuplicateAction action{rng() % 2 ? kMove : kDelete, "MOVED"};
    // Counter values that collide with pool keys now and then.
    const uint32_t first_id = rng() % (pool + 3);

    MessageStore db(platform_), ref_db(platform_);
    AddMessages(db, keys);
    AddMessages(ref_db, keys);
    DuplicateChecker checker(capacity);
    DuplicateChecker ref_ring(capacity);
    for (uint32_t k : preload) {
      checker.Add(k);
      ref_ring.Add(k);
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
  }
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
      DuplicateChecker from_file(capacity);
      from_file.Add(0x11111111);  // loading starts at position 0 whatever the ring held
      from_file.LoadFromFile(fs_, "dup.db");
      MsgIdRing reference(capacity);
      reference.Write("\x11\x11\x11\x11", 4);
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

TEST_F(DupFileTest, SaveWritesStorageOrderAndLoadsBack) {
  const struct {
    std::vector<uint32_t> added;
    std::string file;
    int32_t position_after;
  } cases[] = {
      {{}, "", 0},
      {{1, 2, 3}, Entries({1, 2, 3}), 12},
      {{1, 2, 3, 4, 5, 6}, Entries({5, 6, 3, 4}), 0},
  };
  for (const auto& c : cases) {
    DuplicateChecker checker(16);
    for (uint32_t k : c.added) checker.Add(k);
    fs_.WriteFile("dup.db", "old content that is longer than the ring");
    checker.SaveToFile(fs_, "dup.db");
    EXPECT_EQ(fs_.ReadFile("dup.db"), c.file);
    EXPECT_EQ(checker.ring().Position(), c.position_after);
    // The same as the stream copy from position 0.
    checker.ring().Seek(0, kFromBeginning);
    MemoryStream copy;
    checker.ring().SaveToStream(copy);
    EXPECT_EQ(copy.data(), c.file);
    EXPECT_EQ(checker.ring().Position(), c.position_after);

    DuplicateChecker again(16);
    again.LoadFromFile(fs_, "dup.db");
    EXPECT_EQ(Block(again.ring()), Block(checker.ring()));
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
  try {
    checker.LoadFromFile(fs_, "missing.db");
    ADD_FAILURE();
  } catch (const FileError& e) {
    EXPECT_STREQ(e.what(), "Cannot open file \"missing.db\". No such file or directory");
  }
  checker.Add(42);
  // Operations of a save: 1 create, 2 write, 3 flush.
  const struct {
    int64_t fail_at;
    const char* message;
    bool file_error;
  } cases[] = {
      {1, "Cannot create file \"dup.db\". Input/output error", true},
      {2, "Stream write error", false},
      {3, "Cannot write file \"dup.db\"", true},
  };
  for (const auto& c : cases) {
    FaultPlatform faulty(fs_);
    faulty.FailAt(c.fail_at);
    try {
      checker.SaveToFile(faulty, "dup.db");
      ADD_FAILURE() << c.fail_at;
    } catch (const FileError& e) {
      EXPECT_TRUE(c.file_error) << c.fail_at;
      EXPECT_STREQ(e.what(), c.message);
    } catch (const StreamError& e) {
      EXPECT_FALSE(c.file_error) << c.fail_at;
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(faulty.failures(), 1);
  }
  // A read that comes back short.
  fs_.WriteFile("dup.db", Entries({1, 2}));
  FaultPlatform faulty(fs_);
  faulty.FailAt(2);
  try {
    checker.LoadFromFile(faulty, "dup.db");
    ADD_FAILURE();
  } catch (const StreamError& e) {
    EXPECT_STREQ(e.what(), "Stream read error");
  }
}

}  // namespace
}  // namespace vandrel
