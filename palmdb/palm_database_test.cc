// The PDB container: the file layout byte for byte, the size limit, and loads that fail whole.
#include "palmdb/palm_database.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/testing/fixed_clock_platform.h"
#include "tests/testing/test_util.h"
#include "util/bytes.h"
#include "util/date_time.h"
#include "util/errors.h"
#include "util/stream.h"

namespace vandrel {
namespace {

using testing::ExpectThrowMsg;

constexpr uint32_t kNowUnix = 0x3E1A2B3C;

// Turns seconds into days and a fraction of a day, 86400 seconds to the day. The header tests rely
// on UnixTimeOf giving back exactly kNowUnix from this value.
DateTime NowValue() { return kUnixDateDelta + kNowUnix / 86400.0; }

// Record i of a fixture is `size` bytes of the value 'A' + i, so every record is recognisable.
std::string RecordBytes(int i, uint32_t size) {
  return std::string(size, static_cast<char>('A' + i));
}

// Letters start again at 'A' on each call, so a record's letter matches its index only when the
// store was empty before.
void Fill(PalmDatabase& db, const std::vector<uint32_t>& sizes) {
  for (size_t i = 0; i < sizes.size(); ++i)
    db.AddRecord(PalmRecord::FromBytes(RecordBytes(static_cast<int>(i), sizes[i])));
}

// Saves into a fresh stream from position 0, so positions in the returned string are also offsets
// within the database. SaveToStream sets numRecords in the store's own header, so a call changes
// `db` as well.
std::string Save(PalmDatabase& db, uint32_t first = 0, uint32_t limit = 0,
                 uint32_t* next = nullptr) {
  MemoryStream stream;
  uint32_t n = db.SaveToStream(stream, first, limit);
  if (next) *next = n;
  return stream.data();
}

class PalmDatabaseTest : public ::testing::Test {
 protected:
  // The stores keep a reference to their platform; as a fixture member it outlives the stores that
  // the test bodies create.
  FixedClockPlatform platform_{HostPlatform(), NowValue()};
};

TEST_F(PalmDatabaseTest, NewStoreHeader) {
  PalmDatabase db(platform_);
  const PdbHeader& h = db.Header();
  EXPECT_EQ(h.Get32(PdbHeader::kCreationDateOffset), kNowUnix);
  EXPECT_EQ(h.Get32(PdbHeader::kModificationDateOffset), kNowUnix);
  EXPECT_EQ(h.Creator(), std::string("ORV\0", 4));
  // Clears the three fields the constructor sets in a copy of the header; whatever remains must be
  // zero, including numRecords, since nothing has been saved yet.
  PdbHeader expected;
  std::memcpy(expected.bytes, h.bytes, PdbHeader::kSize);
  expected.Set32(PdbHeader::kCreationDateOffset, 0);
  expected.Set32(PdbHeader::kModificationDateOffset, 0);
  expected.SetCreator(std::string("\0\0\0\0", 4));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(expected.bytes), PdbHeader::kSize),
            std::string(PdbHeader::kSize, '\0'));
}

TEST_F(PalmDatabaseTest, ThreeRecordFileLayout) {
  PalmDatabase db(platform_);
  Fill(db, {10, 20, 30});
  const std::string file = Save(db);
  ASSERT_EQ(file.size(), 164u);
  const auto* b = reinterpret_cast<const uint8_t*>(file.data());
  // Stops at 76, where numRecords begins; the count is checked by itself on the next line.
  EXPECT_EQ(std::string_view(file).substr(0, 76),
            std::string_view(reinterpret_cast<const char*>(db.Header().bytes), 76));
  EXPECT_EQ(GetBE16(b + 76), 3);
  // Data starts after the 78-byte header, three 8-byte entries and the 2-byte gap: 78 + 24 + 2 =
  // 104. Adding the sizes 10 and 20 gives 114 and 134, and the last 30 bytes end the file at 164.
  const uint32_t offsets[] = {104, 114, 134};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    PdbRecordEntry e = PdbRecordEntry::DecodeFrom(b + 78 + 8 * k);
    EXPECT_EQ(e.offset, offsets[k]);
    EXPECT_EQ(e.attributes, 0x40);
    EXPECT_EQ(e.unique_id, 0x4B5300u + k);
    EXPECT_EQ(file.substr(offsets[k], 10 * (k + 1)), RecordBytes(k, 10 * (k + 1)));
  }
  EXPECT_EQ(file.substr(102, 2), std::string(2, '\0'));
}

TEST_F(PalmDatabaseTest, SizeLimit) {
  // Sizes 10, 20, 30 make files of 98 (one), 126 (two) and 164 bytes (all three); from record 1
  // on 108 and 146, from record 2 on 118.
  struct Case {
    // A limit equal to the file size still admits the record and one byte less does not: 164 takes
    // all three, 163 stops at two. Limits below the size of the first record's own file, such as
    // 97 from record 0 or 117 from record 2, still write that one record, so a caller looping over
    // `next` always moves on.
    uint32_t first, limit, next;
  } cases[] = {
      {0, 0, 3},   {0, 164, 3}, {0, 163, 2}, {0, 126, 2}, {0, 125, 1},
      {0, 98, 1},  {0, 97, 1},  {0, 1, 1},   {1, 0, 3},   {1, 146, 3},
      {1, 145, 2}, {1, 107, 2}, {2, 117, 3}, {2, 1, 3},   {0, 0xFFFFFFFF, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "first " << c.first << " limit " << c.limit);
    PalmDatabase db(platform_);
    Fill(db, {10, 20, 30});
    uint32_t next = 0;
    const std::string file = Save(db, c.first, c.limit, &next);
    EXPECT_EQ(next, c.next);
    const uint32_t n = c.next - c.first;
    EXPECT_EQ(GetBE16(file.data() + 76), n);
    // 80 is the header and the gap; each record adds its data and an 8-byte list entry. For first
    // 1 and next 2 that is 80 + 20 + 8 = 108.
    uint32_t expected_size = 80;
    for (uint32_t i = c.first; i < c.next; ++i) expected_size += 10 * (i + 1) + 8;
    EXPECT_EQ(file.size(), expected_size);
    // Unique IDs come from the index in the store, not from the position in the file.
    EXPECT_EQ(PdbRecordEntry::DecodeFrom(file.data() + 78).unique_id, 0x4B5300u + c.first);
  }
}

TEST_F(PalmDatabaseTest, AtMost65535RecordsPerDatabase) {
  PalmDatabase db(platform_);
  for (int i = 0; i < 65536; ++i) db.AddRecord(PalmRecord::FromBytes("x"));
  uint32_t next = 0;
  std::string file = Save(db, 0, 0, &next);
  EXPECT_EQ(next, 65535u);
  EXPECT_EQ(GetBE16(file.data() + 76), 65535);
  // Nine bytes per record: an 8-byte list entry and one byte of data.
  EXPECT_EQ(file.size(), 80u + 65535u * 9);
  file = Save(db, next, 0, &next);
  EXPECT_EQ(next, 65536u);
  EXPECT_EQ(GetBE16(file.data() + 76), 1);

  testing::TempDir dir;
  // SaveToFile counts the records before it creates the temporary, so the refusal leaves the
  // directory empty.
  ExpectThrowMsg<Error>([&] { db.SaveToFile(dir.Sub("big.pdb")); },
                        "Too many records for one database (65536)");
  EXPECT_TRUE(testing::ListDir(dir.path()).empty());
}

TEST_F(PalmDatabaseTest, LoadGivesBackRecordsHeaderAndBytes) {
  PalmDatabase source(platform_);
  Fill(source, {10, 20, 30});
  source.Header().SetName("some name");
  source.Header().Set32(PdbHeader::kUniqueIdSeedOffset, 0x01020304);
  const std::string file = Save(source);

  // One day later than the source's clock, so the header can match the file only if the load
  // replaced the dates the new store gave itself.
  FixedClockPlatform later(HostPlatform(), NowValue() + 1);
  PalmDatabase db(later);
  MemoryStream stream(file);
  db.LoadFromStream(stream);
  ASSERT_EQ(db.Count(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(db.GetRecord(i), RecordBytes(i, 10 * (i + 1)));
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(db.Header().bytes), 78),
            file.substr(0, 78));
  // Saving again gives the same bytes because unique IDs follow from the index and a save leaves
  // the dates and the seed alone.
  EXPECT_EQ(Save(db), file);
}

TEST_F(PalmDatabaseTest, LoadAtStreamPositionAppendsAfterExistingRecords) {
  PalmDatabase source(platform_);
  Fill(source, {10, 20, 30});
  const std::string file = Save(source);

  PalmDatabase db(platform_);
  db.AddRecord(PalmRecord::FromBytes("held before"));
  MemoryStream stream("prefix" + file);
  stream.SetPosition(6);  // offsets count from where the database starts
  db.LoadFromStream(stream);
  ASSERT_EQ(db.Count(), 4);
  EXPECT_EQ(db.GetRecord(0), "held before");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(db.GetRecord(i + 1), RecordBytes(i, 10 * (i + 1)));
}

TEST_F(PalmDatabaseTest, EmptyDatabaseLoadsNoRecordsAndReplacesHeader) {
  // With a count of 0 the load returns before it checks the list, so both a bare 78-byte header
  // and one followed by the gap are accepted. The header has been replaced by then, and as nothing
  // was raised the records already held stay.
  for (size_t size : {78, 80}) {
    SCOPED_TRACE(size);
    std::string file(size, '\0');
    file.replace(0, 4, "NAME");
    PalmDatabase db(platform_);
    db.AddRecord(PalmRecord::FromBytes("kept"));
    MemoryStream stream(file);
    db.LoadFromStream(stream);
    ASSERT_EQ(db.Count(), 1);
    EXPECT_EQ(db.GetRecord(0), "kept");
    EXPECT_EQ(db.Header().Name(), "NAME");
    EXPECT_EQ(db.Header().Get32(PdbHeader::kCreationDateOffset), 0u);
  }
}

TEST_F(PalmDatabaseTest, EqualOffsetsGiveEmptyRecords) {
  PalmDatabase source(platform_);
  Fill(source, {0, 5, 0});
  // The offsets are 104, 104 and 109 in a file of 109 bytes. The last record starts exactly at the
  // end, which the load allows; only an offset beyond the end is refused.
  const std::string file = Save(source);
  PalmDatabase db(platform_);
  MemoryStream stream(file);
  db.LoadFromStream(stream);
  ASSERT_EQ(db.Count(), 3);
  EXPECT_EQ(db.GetRecord(0), "");
  EXPECT_EQ(db.GetRecord(1), "BBBBB");
  EXPECT_EQ(db.GetRecord(2), "");
}

// Sets a big-endian 32-bit value inside a byte image.
std::string With32(std::string image, size_t at, uint32_t value) {
  PutBE32(image.data() + at, value);
  return image;
}

TEST_F(PalmDatabaseTest, DamagedFilesFailAndLeaveTheStoreEmpty) {
  PalmDatabase source(platform_);
  Fill(source, {10, 20, 30});
  source.Header().SetName("damaged");
  const std::string good = Save(source);
  std::string huge_count = good;
  // 65535 entries would need a list of 524280 bytes, so the count is refused against the image
  // size before any offset is read.
  PutBE16(huge_count.data() + 76, 0xFFFF);
  // Records at 104, 114 and 134 of 164 bytes. The detail is what the user is told, after
  // "not a Palm database: ".
  struct Case {
    const char* what;
    std::string image;
    // For a cut file the record named is the one before the first that starts past the end. Cut to
    // 130 bytes, record 3 at 134 lies outside, so record 2 is named; cut to 110, record 2 at 114
    // lies outside too, so it is record 1.
    const char* detail;
  } cases[] = {
      {"shorter than the header", good.substr(0, 77), "77 bytes, shorter than a database header"},
      {"record list cut", good.substr(0, 78 + 8 * 2),
       "the list of 3 records runs past the end of the file"},
      {"gap missing", good.substr(0, 78 + 8 * 3 + 1),
       "the list of 3 records runs past the end of the file"},
      {"huge record count", huge_count, "the list of 65535 records runs past the end of the file"},
      {"first offset one late", With32(good, 78, 105),
       "record 1 starts at offset 105, not right after the record list"},
      {"first offset one early", With32(good, 78, 103),
       "record 1 starts at offset 103, not right after the record list"},
      {"decreasing offsets", With32(good, 78 + 8, 103), "record 2 starts before record 1"},
      {"offset past the end", With32(good, 78 + 16, 165), "record 2 runs past the end of the file"},
      {"truncated data", good.substr(0, 130), "record 2 runs past the end of the file"},
      {"cut in the first record", good.substr(0, 110), "record 1 runs past the end of the file"},
      {"negative last length", With32(good, 78 + 16, 0xFFFFFFF0),
       "record 2 runs past the end of the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PalmDatabase db(platform_);
    Fill(db, {3, 4});  // held before the load: freed as well
    MemoryStream stream(c.image);
    try {
      db.LoadFromStream(stream);
      ADD_FAILURE() << "loaded";
    } catch (const StreamError& e) {
      EXPECT_STREQ(e.what(), "Invalid stream format.");
      EXPECT_EQ(e.detail(), std::string("not a Palm database: ") + c.detail);
    }
    EXPECT_EQ(db.Count(), 0);
    // The header is taken over as soon as 78 bytes are there, before the layout checks, and
    // clearing the records does not undo that. The 77-byte image fails earlier and leaves the old
    // header.
    if (c.image.size() >= 78) {
      EXPECT_EQ(db.Header().Name(), "damaged");
    }
  }
}

// A stream that hands out or takes at most `budget` bytes in all, like a failing disk.
class ShortStream : public MemoryStream {
 public:
  ShortStream(std::string data, int64_t budget) : MemoryStream(std::move(data)), budget_(budget) {}
  // Only the count is cut, while Size still reports the full length, so LoadFromStream asks for
  // everything and the shortage shows up in the read itself.
  int64_t Read(void* buffer, int64_t count) override {
    int64_t n = MemoryStream::Read(buffer, std::min(count, budget_));
    budget_ -= n;
    return n;
  }
  int64_t Write(const void* buffer, int64_t count) override {
    int64_t n = MemoryStream::Write(buffer, std::min(count, budget_));
    budget_ -= n;
    return n;
  }

 private:
  int64_t budget_;
};

TEST_F(PalmDatabaseTest, ShortReadFailsTheLoad) {
  PalmDatabase source(platform_);
  Fill(source, {10, 20, 30});
  PalmDatabase db(platform_);
  Fill(db, {1});
  // One byte less than the 164 of the file. The record held before the load is dropped too.
  ShortStream stream(Save(source), 163);
  ExpectThrowMsg<StreamError>([&] { db.LoadFromStream(stream); }, "Stream read error");
  EXPECT_EQ(db.Count(), 0);
}

TEST_F(PalmDatabaseTest, ShortWriteFailsTheSave) {
  PalmDatabase db(platform_);
  Fill(db, {10, 20, 30});
  // The 164 bytes are gathered in ChunkWriter's buffer and reach the stream only at its last
  // flush, where the budget runs out. The save only reads the records, so all three remain.
  ShortStream stream("", 100);
  ExpectThrowMsg<StreamError>([&] { db.SaveToStream(stream, 0, 0); }, "Stream write error");
  EXPECT_EQ(db.Count(), 3);
}

TEST_F(PalmDatabaseTest, IndexErrors) {
  PalmDatabase db(platform_);
  Fill(db, {1, 2});
  ExpectThrowMsg<ListError>([&] { db.GetRecord(2); }, "List index exceeds bounds (2)");
  ExpectThrowMsg<ListError>([&] { db.GetRecord(-1); }, "List index exceeds bounds (-1)");
  MemoryStream stream;
  ExpectThrowMsg<ListError>([&] { db.SaveToStream(stream, 3, 0); },
                            "List index exceeds bounds (3)");
  // The start index is checked before the header goes out, so a bad one writes nothing.
  EXPECT_EQ(stream.Size(), 0);
}

TEST_F(PalmDatabaseTest, SaveToFileReplacesTheFileAndLeavesNoTemporary) {
  testing::TempDir dir;
  const std::string path = dir.Sub("out.pdb");
  // Longer than the 164-byte result, so old bytes left at the end would show in the comparison.
  testing::WriteFile(path, std::string(1000, 'z'));
  PalmDatabase db(platform_);
  Fill(db, {10, 20, 30});
  db.SaveToFile(path);
  EXPECT_EQ(testing::ReadFile(path), Save(db));
  EXPECT_EQ(testing::ListDir(dir.path()), (std::vector<std::string>{"out.pdb"}));

  PalmDatabase loaded(platform_);
  loaded.LoadFromFile(path);
  EXPECT_EQ(loaded.Count(), 3);
  EXPECT_EQ(Save(loaded), Save(db));
}

TEST_F(PalmDatabaseTest, MissingFileLeavesTheStoreUnchanged) {
  testing::TempDir dir;
  PalmDatabase db(platform_);
  Fill(db, {1, 2});
  // Opening fails before LoadFromStream is entered, and only there does an error clear the store.
  EXPECT_THROW(db.LoadFromFile(dir.Sub("missing.pdb")), FileError);
  EXPECT_EQ(db.Count(), 2);
}

// Fails Flush, like a disk that cannot make the data durable.
class NoFlushPlatform : public PlatformWrapper {
 public:
  using PlatformWrapper::PlatformWrapper;
  // Data still reaches the real file, so there is a temporary to clean up; only the stream's
  // Flush, which WriteTemporaryFile calls after the last write, reports EIO. The wrapper owns the
  // inner stream, so destroying it closes the file before it is deleted.
  std::unique_ptr<Stream> OpenFile(const std::string& path, OpenMode mode) override {
    struct NoFlush : Stream {
      explicit NoFlush(std::unique_ptr<Stream> s) : inner(std::move(s)) {}
      int64_t Read(void* b, int64_t n) override { return inner->Read(b, n); }
      int64_t Write(const void* b, int64_t n) override { return inner->Write(b, n); }
      int64_t Seek(int64_t o, int w) override { return inner->Seek(o, w); }
      IoStatus Flush() override { return IoStatus::Failure(EIO); }
      std::unique_ptr<Stream> inner;
    };
    return std::make_unique<NoFlush>(target().OpenFile(path, mode));
  }
};

TEST_F(PalmDatabaseTest, FailedFlushRemovesTheTemporaryAndKeepsTheOldFile) {
  testing::TempDir dir;
  const std::string path = dir.Sub("out.pdb");
  testing::WriteFile(path, "old");
  NoFlushPlatform failing(platform_);
  PalmDatabase db(failing);
  Fill(db, {10});
  // The error is raised before the rename, so the old file is never touched.
  EXPECT_THROW(db.SaveToFile(path), FileError);
  EXPECT_EQ(testing::ReadFile(path), "old");
  EXPECT_EQ(testing::ListDir(dir.path()), (std::vector<std::string>{"out.pdb"}));
}

}  // namespace
}  // namespace vandrel
