// The message store: records built from messages, their sort, and the files of one save.
#include "palmdb/message_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fidopkt/packet_message.h"
#include "palmdb/record_header.h"
#include "platform/fault_platform.h"
#include "platform/mem_platform.h"
#include "platform/platform.h"
#include "platform/testing/fixed_clock_platform.h"
#include "tests/testing/peers.h"
#include "tests/testing/test_util.h"
#include "util/bytes.h"
#include "util/date_time.h"
#include "util/errors.h"
#include "util/stream.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

using testing::ExpectThrowMsg;

using Strings = std::vector<std::string>;

// The clock every fixture test sees. Its hex digits reappear in the expected names, such as
// fido3E1A2B3C.pdb, and files after the first count up from it, so changing the value means
// changing those strings too.
constexpr uint32_t kNowUnix = 0x3E1A2B3C;

// Turns Unix seconds into a DateTime, which counts days: the division by 86400.0 keeps the time of
// day as the fraction, and kUnixDateDelta moves day zero. An integer divisor would drop the time.
DateTime UnixToValue(uint32_t unix_time) { return kUnixDateDelta + unix_time / 86400.0; }

// Uses EXPECT_TRUE because the fatal ASSERT macros cannot be used in a function that returns a
// value; a bad date is reported and the test goes on.
DateTime Date(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  DateTime v = 0;
  EXPECT_TRUE(TryEncodeDateTime({y, mo, d, h, mi, s, 0}, &v));
  return v;
}

// A date of 0 stands for a date that did not parse; tests that do not care about the date pass it
// as well. Names, subject and the other fields keep their defaults.
PacketMessage Message(const std::string& area, DateTime date, const Strings& lines = {},
                      uint32_t msg_id = 0) {
  PacketMessage m;
  m.area = area;
  m.date_time = date;
  m.msg_id = msg_id;
  m.SetLines(lines);
  return m;
}

class MessageStoreTest : public ::testing::Test {
 protected:
  // Must stay declared before db_: members are built in declaration order and destroyed in
  // reverse, and the store is constructed on this platform.
  FixedClockPlatform platform_{HostPlatform(), UnixToValue(kNowUnix)};
  MessageStore db_{platform_};
};

// Lines are joined with a line feed between them, not after each, and one NUL closes the text. So
// {"a", "bc", ""} gives a, LF, b, c, LF, NUL, which is 6 bytes, while no lines and one empty line
// both give just the NUL. The text starts at offset 232, and its length including the NUL is
// stored big-endian in the two bytes before it.
TEST_F(MessageStoreTest, AddMessageText) {
  struct Case {
    Strings lines;
    // Built with explicit lengths, since a plain literal would end at its first NUL and lose the
    // terminator under test.
    std::string text_bytes;  // with the NUL
  } cases[] = {
      {{}, std::string("\0", 1)},
      {{"a", "bc", ""}, std::string("a\nbc\n\0", 6)},
      {{""}, std::string("\0", 1)},
      {{"", ""}, std::string("\n\0", 2)},
      {{"\xC0\xFF", " * Origin: x (1:2/3)"}, std::string("\xC0\xFF\n * Origin: x (1:2/3)\0", 24)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text_bytes);
    MessageStore db(platform_);
    ASSERT_EQ(db.AddMessage(Message("A", 0, c.lines)), 0);
    std::string_view record = db.GetRecord(0);
    EXPECT_EQ(record.size(), 232 + c.text_bytes.size());
    EXPECT_EQ(record.substr(232), c.text_bytes);
    EXPECT_EQ(db.GetTextLength(0), static_cast<int>(c.text_bytes.size()));
    EXPECT_EQ(GetBE16(record.data() + 230), c.text_bytes.size());
    // GetText leaves out the terminating NUL that GetTextLength counts.
    EXPECT_EQ(db.GetText(0), c.text_bytes.substr(0, c.text_bytes.size() - 1));
  }
}

// Pins the byte layout. The fields lie back to back: ids at 0 and 4, area at 8 (40 bytes), date at
// 48 (20), sender at 68 (36), origin address at 104 (16), addressee at 120 (36), subject at 156
// (72), attribute at 228, text length at 230. Area, sender and subject are filled to the full
// width, so a stray terminator would overwrite the next field.
TEST_F(MessageStoreTest, AddMessageHeaderFields) {
  PacketMessage m = Message(std::string(40, 'A'), Date(2003, 1, 5, 9, 7, 3), {"x"});
  m.msg_id = 0x11223344;
  m.reply_id = 0x55667788;
  m.attribute = 0x0102;
  m.from_name = std::string(36, 'F');
  m.origin_addr = "2:463/12.3";
  m.to_name = "All";
  m.subject = std::string(72, 'S');
  db_.AddMessage(m);
  std::string_view r = db_.GetRecord(0);
  // Both ids are stored low byte first.
  EXPECT_EQ(r.substr(0, 8), "\x44\x33\x22\x11\x88\x77\x66\x55");
  EXPECT_EQ(r.substr(8, 40), std::string(40, 'A'));  // no NUL: the date follows at once
  EXPECT_EQ(r.substr(48, 20), std::string("05 Jan 03  09:07:03\0", 20));
  EXPECT_EQ(r.substr(68, 36), std::string(36, 'F'));
  EXPECT_EQ(r.substr(104, 16), std::string("2:463/12.3\0\0\0\0\0\0", 16));
  EXPECT_EQ(r.substr(120, 36), std::string("All") + std::string(33, '\0'));
  EXPECT_EQ(r.substr(156, 72), std::string(72, 'S'));
  // Two byte orders meet here: attribute 0x0102 is stored low byte first as 02 01, but the text
  // length 2 (the x and its NUL) is stored high byte first as 00 02.
  EXPECT_EQ(r.substr(228, 4), std::string("\x02\x01\x00\x02", 4));

  // The accessors must undo the layout above, including fields that fill their width and so have
  // no NUL to stop at.
  RecordHeader h = db_.GetHeader(0);
  EXPECT_EQ(h.MsgId(), 0x11223344u);
  EXPECT_EQ(h.ReplyId(), 0x55667788u);
  EXPECT_EQ(h.Area(), std::string(40, 'A'));
  EXPECT_EQ(h.DateText(), "05 Jan 03  09:07:03");
  EXPECT_EQ(h.FromName(), std::string(36, 'F'));
  EXPECT_EQ(h.OriginAddr(), "2:463/12.3");
  EXPECT_EQ(h.ToName(), "All");
  EXPECT_EQ(h.Subject(), std::string(72, 'S'));
  EXPECT_EQ(h.Attribute(), 0x0102);
  EXPECT_EQ(h.TextLength(), 2);
}

// The text holds a two-digit year, so the century is lost: 1999 and 1899 both print 99, and value
// 0, which is 30 Dec 1899, prints as 30 Dec 99. The row with 0.4 / 86400 added is four tenths of a
// second later and must show the same second. The rows before value 0 check that the time of day
// still comes out right on that side of zero.
TEST_F(MessageStoreTest, DateText) {
  struct Case {
    DateTime value;
    const char* text;
  } cases[] = {
      {Date(2003, 1, 5, 9, 7, 3), "05 Jan 03  09:07:03"},
      {Date(1999, 12, 31, 23, 59, 59), "31 Dec 99  23:59:59"},
      {0, "30 Dec 99  00:00:00"},  // a date that did not parse
      {Date(2069, 6, 15, 12, 0, 0), "15 Jun 69  12:00:00"},
      {Date(1970, 2, 28, 0, 0, 1), "28 Feb 70  00:00:01"},
      {Date(2000, 11, 1, 10, 20, 30) + 0.4 / 86400, "01 Nov 00  10:20:30"},
      // Years before 1900 come from the parser's 16-bit year ("01 Jan 63637" is year 1).
      {Date(1899, 12, 29, 6, 0, 0), "29 Dec 99  06:00:00"},
      {Date(1, 1, 1), "01 Jan 01  00:00:00"},
      {Date(1, 1, 1, 12, 0, 0), "01 Jan 01  12:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MessageStore db(platform_);
    db.AddMessage(Message("A", c.value));
    // Nineteen characters and a NUL fill the 20-byte date field exactly.
    EXPECT_EQ(db.GetRecord(0).substr(48, 20), std::string(c.text) + '\0');
  }
}

// The text length is a 16-bit field that counts the NUL, so at most 65534 bytes of text fit.
// Longer text is cut at the last line feed that leaves it within the limit, and that line feed
// goes too. For 70 lines of 1000 bytes, 66 lines would need 66 * 1001 - 1 = 66065 bytes, so 65
// lines stay, 65064 bytes. Without a line feed to cut at, exactly 65534 bytes are kept.
TEST_F(MessageStoreTest, OverlongTextIsCutToFitTextLength) {
  struct Case {
    const char* what;
    Strings lines;
    size_t kept;  // text bytes kept, without the NUL
  } cases[] = {
      {"fits exactly", {std::string(65534, 'x')}, 65534},
      {"one byte over, no line feed", {std::string(65535, 'x')}, 65534},
      {"no line feed at all", {std::string(70000, 'x')}, 65534},
      {"cut at the last line feed", Strings(70, std::string(1000, 'x')), 65 * 1001 - 1},
      {"line feed at the last byte that fits", {std::string(65534, 'x'), "y"}, 65534},
      {"line feed just inside", {std::string(65533, 'x'), "yy"}, 65533},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MessageStore db(platform_);
    db.AddMessage(Message("A", 0, c.lines));
    std::string joined;
    // Rebuilds the uncut text independently of the store, so that the kept part can be checked as
    // a prefix of it.
    for (size_t i = 0; i < c.lines.size(); ++i) joined += (i ? "\n" : "") + c.lines[i];
    EXPECT_EQ(db.GetTextLength(0), static_cast<int>(c.kept + 1));
    EXPECT_EQ(db.GetRecord(0).size(), 232 + c.kept + 1);
    EXPECT_EQ(db.GetText(0), joined.substr(0, c.kept));
    EXPECT_EQ(db.GetRecord(0).back(), '\0');
  }
}

// A header passed in never decides the text length: SetHeader and AddRecordCopy both keep the
// length of the text the record really has. Otherwise header and text could disagree, which the
// load check rejects.
TEST_F(MessageStoreTest, HeaderAndTextAccess) {
  db_.AddMessage(Message("ONE", Date(2003, 1, 5), {"first", "text"}, 1));
  db_.AddMessage(Message("TWO", Date(2003, 1, 6), {"second"}, 2));

  RecordHeader h = db_.GetHeader(1);
  h.SetArea("CARBON");
  h.SetMsgId(77);
  h.SetTextLength(999);  // not taken over: TextLength belongs to the record's text
  db_.SetHeader(1, h);
  EXPECT_EQ(db_.GetHeader(1).Area(), "CARBON");
  EXPECT_EQ(db_.GetHeader(1).MsgId(), 77u);
  // "second" is 6 bytes plus the NUL, not the 999 set above.
  EXPECT_EQ(db_.GetTextLength(1), 7);
  EXPECT_EQ(db_.GetText(1), "second");
  EXPECT_EQ(db_.GetHeader(0).Area(), "ONE");

  RecordHeader copy = db_.GetHeader(0);
  copy.SetArea("COPY");
  copy.SetMsgId(5);
  // Also ignored: the copy takes its text from record 0, "first", a line feed, "text" and the NUL,
  // 11 bytes in all.
  copy.SetTextLength(0);
  ASSERT_EQ(db_.AddRecordCopy(0, copy), 2);
  EXPECT_EQ(db_.GetHeader(2).Area(), "COPY");
  EXPECT_EQ(db_.GetHeader(2).MsgId(), 5u);
  EXPECT_EQ(db_.GetTextLength(2), 11);
  EXPECT_EQ(db_.GetRecord(2).substr(232), db_.GetRecord(0).substr(232));
  EXPECT_EQ(db_.GetHeader(0).Area(), "ONE");  // the source is unchanged
  EXPECT_EQ(db_.GetHeader(0).MsgId(), 1u);
}

// With one record, index 1 is the first invalid one. The message carries the offending index, and
// the final count shows that neither AddRecordCopy nor Delete altered the list before throwing.
TEST_F(MessageStoreTest, IndexErrorsBeforeAnyChange) {
  db_.AddMessage(Message("A", 0, {"x"}));
  RecordHeader h;
  const char* text = "List index exceeds bounds (1)";
  ExpectThrowMsg<ListError>([&] { db_.GetHeader(1); }, text);
  ExpectThrowMsg<ListError>([&] { db_.SetHeader(1, h); }, text);
  ExpectThrowMsg<ListError>([&] { db_.GetText(1); }, text);
  ExpectThrowMsg<ListError>([&] { db_.GetTextLength(1); }, text);
  ExpectThrowMsg<ListError>([&] { db_.AddRecordCopy(1, h); }, text);
  ExpectThrowMsg<ListError>([&] { db_.Delete(1); }, text);
  ExpectThrowMsg<ListError>([&] { db_.GetHeader(-1); }, "List index exceeds bounds (-1)");
  EXPECT_EQ(db_.Count(), 1);
}

TEST_F(MessageStoreTest, DeleteAndRemoveMarkedKeepOrder) {
  // The MsgId records the original position, so the ids left at the end show which records
  // survived and in what order.
  for (uint32_t id = 0; id < 6; ++id) db_.AddMessage(Message("A", 0, {}, id));
  db_.Delete(0);
  // After the Delete, ids 1 to 5 sit at positions 0 to 4. The marks remove positions 1 and 3, ids
  // 2 and 4. There are four marks for five records, and the last record, having no mark, stays.
  db_.RemoveMarked({false, true, false, true});
  ASSERT_EQ(db_.Count(), 3);
  EXPECT_EQ(db_.GetHeader(0).MsgId(), 1u);
  EXPECT_EQ(db_.GetHeader(1).MsgId(), 3u);
  EXPECT_EQ(db_.GetHeader(2).MsgId(), 5u);
}

// MsgIds of the store in order.
std::vector<uint32_t> Ids(const MessageStore& db) {
  std::vector<uint32_t> ids;
  for (int i = 0; i < db.Count(); ++i) ids.push_back(db.GetHeader(i).MsgId());
  return ids;
}

// Records sort by area, then by the date read back from their date text, and ties keep their
// order. A date of 0 was written as 30 Dec 99, which reads back as 1999, so it falls between 29
// and 31 Dec 1999 and not at the very start. Areas compare as unsigned bytes: empty, Z (0x5A), a
// (0x61), then 0xC0, which a signed comparison would put before the letters.
TEST_F(MessageStoreTest, SortOrder) {
  struct Rec {
    std::string area;
    DateTime date;
  };
  struct Case {
    const char* what;
    std::vector<Rec> records;     // MsgId = position in this list
    std::vector<uint32_t> order;  // MsgIds after Sort
  } cases[] = {
      {"prefix first", {{"ECHO.AB", 0}, {"ECHO.A", 0}}, {1, 0}},
      {"bytes unsigned", {{"\xC0", 0}, {"a", 0}, {"Z", 0}, {"", 0}}, {3, 2, 1, 0}},
      {"two-digit year",
       {{"A", Date(2003, 1, 5, 9, 7, 3)}, {"A", Date(1999, 12, 31, 23, 59, 59)}},
       {1, 0}},
      {"unparsed date sorts as 30 Dec 1999",
       {{"A", Date(1999, 12, 31)}, {"A", 0}, {"A", Date(1999, 12, 29)}},
       {2, 1, 0}},
      {"area before date", {{"B", Date(1980, 1, 1)}, {"A", Date(2060, 1, 1)}}, {1, 0}},
      {"40-character areas by date",
       {{std::string(40, 'X'), Date(2001, 3, 1)}, {std::string(40, 'X'), Date(2001, 2, 1)}},
       {1, 0}},
      {"equal records keep their order",
       {{"B", 1000}, {"A", 1000}, {"B", 1000}, {"A", 1000}, {"B", 1000}, {"A", 1000}},
       {1, 3, 5, 0, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MessageStore db(platform_);
    for (size_t i = 0; i < c.records.size(); ++i)
      db.AddMessage(Message(c.records[i].area, c.records[i].date, {}, static_cast<uint32_t>(i)));
    db.Sort();
    EXPECT_EQ(Ids(db), c.order);
  }
}

// Differs from a date of 0, whose text is still a valid date and sorts as 1999. Text that cannot
// be read as a date comes before even 1975 within its area.
TEST_F(MessageStoreTest, DateTextThatDoesNotParseSortsFirst) {
  db_.AddMessage(Message("A", Date(1975, 1, 1), {}, 0));
  db_.AddMessage(Message("A", Date(1975, 1, 1), {}, 1));
  // AddMessage formats the date itself, so bad text can only be planted by editing the header
  // afterwards.
  RecordHeader h = db_.GetHeader(1);
  h.SetDateText("garbage");
  db_.SetHeader(1, h);
  db_.Sort();
  EXPECT_EQ(Ids(db_), (std::vector<uint32_t>{1, 0}));
}

// 100,000 records are enough for the keys to be read, and the areas sorted, on several threads,
// each part meeting the areas in another order.
TEST_F(MessageStoreTest, SortMatchesAStableReferenceOrder) {
  // Five areas and four dates make only 20 different keys, so even 2,000 records hold about 100 of
  // each. That makes the order of equal records a large part of what is tested.
  const char* areas[] = {"A", "AB", "B", "\xE0", "ECHO"};
  const DateTime dates[] = {Date(2003, 1, 5), Date(1999, 12, 31), Date(2003, 1, 5, 0, 0, 1), 0};
  struct Key {
    std::string area;
    DateTime date;
    uint32_t id;
  };
  for (uint32_t records : {2000u, 100000u}) {
    MessageStore db(platform_);
    std::vector<Key> reference;
    uint32_t seed = 12345;
    for (uint32_t id = 0; id < records; ++id) {
      // A linear congruential generator that relies on uint32_t wrapping round, which gives the
      // same records on every run. Its lowest bits repeat after short cycles, hence the shifts
      // before the remainders.
      seed = seed * 1103515245 + 12345;
      Key k{areas[(seed >> 16) % 5], dates[(seed >> 8) % 4], id};
      reference.push_back(k);
      db.AddMessage(Message(k.area, k.date, {"text " + std::to_string(id)}, id));
    }
    // DateText keeps whole seconds, as the sort compares them.
    std::stable_sort(reference.begin(), reference.end(), [](const Key& a, const Key& b) {
      // This shortcut is valid only for the areas listed above: the first byte settles each pair
      // except A and AB, where the shorter one comes first. Adding an area such as AC would make
      // it tie with AB, and the comparison would then no longer match byte order.
      if (a.area != b.area)
        return static_cast<unsigned char>(a.area[0]) < static_cast<unsigned char>(b.area[0]) ||
               (a.area[0] == b.area[0] && a.area.size() < b.area.size());
      // Mirrors the round trip through the date text, where value 0 comes back as 30 Dec 1999.
      DateTime da = a.date == 0 ? Date(1999, 12, 30) : a.date;
      DateTime db = b.date == 0 ? Date(1999, 12, 30) : b.date;
      return da < db;
    });
    db.Sort();
    ASSERT_EQ(db.Count(), static_cast<int>(records));
    for (int i = 0; i < db.Count(); ++i) {
      ASSERT_EQ(db.GetHeader(i).MsgId(), reference[i].id) << records << " records, " << i;
      // Checks that each text travelled with its header.
      ASSERT_EQ(db.GetText(i), "text " + std::to_string(reference[i].id)) << i;
    }
  }
}

// Each bad record differs from a good one in a single respect, so each case reaches its own check.
// Records are counted from 1 in the messages, and the first record must pass so that the complaint
// is about the second.
TEST_F(MessageStoreTest, LoadChecksTheRecords) {
  auto image = [&](const std::string& record) {
    // Built as a plain PalmDatabase, which lets records be written that are not messages.
    PalmDatabase raw(platform_);
    // A bad one, but 233 bytes and NUL-terminated.
    raw.AddRecord(PalmRecord::FromBytes(std::string(232, 'r') + '\0'));
    raw.AddRecord(PalmRecord::FromBytes(record));
    MemoryStream out;
    raw.SaveToStream(out, 0, 0);
    return out.data();
  };
  std::string good(232, '\0');
  good += "hi";
  good += '\0';
  // The two bytes of "hi" and the NUL make 3, so the well-formed record is 232 + 3 = 235 bytes.
  PutBE16(good.data() + 230, 3);
  std::string wrong_length = good;
  PutBE16(wrong_length.data() + 230, 4);
  std::string unterminated = good;
  unterminated.back() = '!';
  std::string cut_short = good;
  // Puts a NUL over the i, the second text byte. The size, the stored length and the last byte all
  // stay right, so only the search for an early NUL can reject this record.
  cut_short[233] = '\0';
  // The record under test is the database's second; `detail` is empty for one that loads.
  struct Case {
    const char* what;
    std::string record;
    std::string detail;
  } cases[] = {
      {"header only", std::string(232, '\0'),
       "record 2: not a message: 232 bytes, at least 233 needed"},
      {"TextLength disagrees", wrong_length,
       "record 2: not a message: its text length 4 does not fit its 235 bytes"},
      {"short", "abc", "record 2: not a message: 3 bytes, at least 233 needed"},
      {"text without NUL", unterminated,
       "record 2: not a message: its text has no terminating NUL"},
      {"NUL before the end", cut_short,
       "record 2: not a message: the first NUL of its text is byte 2 of 3, not the last"},
      {"well formed", good, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MessageStore db(platform_);
    // Shows what a load does to records already held: a good load adds its two records after this
    // one, giving 3, while a failed load leaves the store empty, this record included.
    db.AddMessage(Message("HELD", 0));
    std::string bytes = image(c.record);
    // The 233-byte filler claims TextLength 0x7272; give it the right one.
    PutBE16(bytes.data() + 96 + 230, 1);
    MemoryStream stream(bytes);
    if (c.detail.empty()) {
      db.LoadFromStream(stream);
      ASSERT_EQ(db.Count(), 3);
      EXPECT_EQ(db.GetText(2), "hi");
    } else {
      try {
        db.LoadFromStream(stream);
        ADD_FAILURE() << "loaded";
      } catch (const StreamError& e) {
        // The main message is the same for every bad record; the particular reason is in detail().
        EXPECT_STREQ(e.what(), "Invalid stream format.");
        EXPECT_EQ(e.detail(), c.detail);
      }
      EXPECT_EQ(db.Count(), 0);
    }
  }
}

// ---- SaveToFiles ----

struct PdbFile {
  PdbHeader header;
  std::vector<PdbRecordEntry> entries;
};

// Reads the file header and the 8-byte record entries that follow it from byte 78. Even a file
// without records has 80 bytes, so shorter input is reported and returned as an empty PdbFile
// instead of being decoded.
PdbFile ParsePdb(const std::string& bytes) {
  PdbFile f;
  EXPECT_GE(bytes.size(), 80u);
  if (bytes.size() < 80) return f;
  f.header = PdbHeader::DecodeFrom(bytes.data());
  for (int k = 0; k < f.header.NumRecords(); ++k)
    f.entries.push_back(PdbRecordEntry::DecodeFrom(bytes.data() + 78 + 8 * k));
  return f;
}

class SaveToFilesTest : public MessageStoreTest {
 protected:
  // SaveToFiles puts file names straight after the directory string, so the separator has to be
  // part of it.
  std::string Dir() const { return dir_.path() + "/"; }
  // Records of 232 + 100 + 1 = 333 bytes each; a file of n of them is 80 + 341 n bytes.
  void AddRecords(int n) {
    for (int i = 0; i < n; ++i)
      db_.AddMessage(Message("AREA", 0, {std::string(100, static_cast<char>('a' + i % 26))},
                             static_cast<uint32_t>(i)));
  }
  testing::TempDir dir_;
};

TEST_F(SaveToFilesTest, EmptyStoreWritesNothing) {
  SaveResult r = db_.SaveToFiles(Dir(), "", 0);
  EXPECT_EQ(r.names, "");
  EXPECT_TRUE(r.files.empty());
  EXPECT_TRUE(testing::ListDir(dir_.path()).empty());
}

TEST_F(SaveToFilesTest, OneFileNamedFromTheClock) {
  AddRecords(3);
  SaveResult r = db_.SaveToFiles(Dir(), "", 0);
  // Each name is followed by a semicolon, the last one too, with a space between names.
  EXPECT_EQ(r.names, "fido3E1A2B3C.pdb;");
  ASSERT_EQ(r.files.size(), 1u);
  // Each pair holds the temporary path first and the final path second; the renaming is left to
  // the caller.
  EXPECT_EQ(r.files[0].first, Dir() + "fido3E1A2B3C.pdb.vdnew");
  EXPECT_EQ(r.files[0].second, Dir() + "fido3E1A2B3C.pdb");
  // Nothing is under a final name until the run commits.
  EXPECT_EQ(testing::ListDir(dir_.path()), Strings{"fido3E1A2B3C.pdb.vdnew"});

  const std::string bytes = testing::ReadFile(r.files[0].first);
  EXPECT_EQ(bytes.size(), 80u + 3 * 341);
  PdbFile f = ParsePdb(bytes);
  const PdbHeader& h = f.header;
  // Compares the whole 32-byte name field: 18 characters and 14 NULs, so leftover bytes after the
  // name would show.
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(h.bytes), 32),
            std::string("fido_3E1A2B3C_base") + std::string(14, '\0'));
  EXPECT_EQ(h.Get16(PdbHeader::kAttributesOffset), 0x0008);
  EXPECT_EQ(h.Get16(PdbHeader::kVersionOffset), 1);
  EXPECT_EQ(h.Get32(PdbHeader::kCreationDateOffset), kNowUnix);
  EXPECT_EQ(h.Get32(PdbHeader::kModificationDateOffset), kNowUnix);
  EXPECT_EQ(h.Get32(PdbHeader::kLastBackupDateOffset), 0u);
  EXPECT_EQ(h.Type(), "fido");
  EXPECT_EQ(h.Creator(), "DeVe");
  EXPECT_EQ(h.NumRecords(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bytes.substr(f.entries[i].offset, 333), db_.GetRecord(i));
}

TEST_F(SaveToFilesTest, SeveralFilesCountUpFromTheClock) {
  // A third record would bring a file to 80 + 3 * 341 = 1103 bytes, over the limit of 762, so five
  // records split 2, 2, 1.
  AddRecords(5);
  // 80 + 2 * 341 = 762: two records per file.
  SaveResult r = db_.SaveToFiles(Dir(), "", 762);
  EXPECT_EQ(r.names, "fido3E1A2B3C.pdb; fido3E1A2B3D.pdb; fido3E1A2B3E.pdb;");
  ASSERT_EQ(r.files.size(), 3u);
  const char* hex[] = {"3E1A2B3C", "3E1A2B3D", "3E1A2B3E"};
  const int counts[] = {2, 2, 1};
  // Runs on across the files without being reset, because unique ids are numbered through the
  // whole save: the second file starts at 0x4B5302.
  int index = 0;
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(r.files[k].second, Dir() + "fido" + hex[k] + ".pdb");
    EXPECT_EQ(r.files[k].first, r.files[k].second + ".vdnew");
    PdbFile f = ParsePdb(testing::ReadFile(r.files[k].first));
    EXPECT_EQ(f.header.Name(), std::string("fido_") + hex[k] + "_base");
    ASSERT_EQ(f.entries.size(), static_cast<size_t>(counts[k]));
    for (const PdbRecordEntry& e : f.entries) EXPECT_EQ(e.unique_id, 0x4B5300u + index++);
  }
}

TEST_F(SaveToFilesTest, FirstFileNameIsReusedAndGeneratedNamesSkipTakenOnes) {
  AddRecords(3);
  testing::WriteFile(Dir() + "fido3E1A2B3E.pdb", "someone else's");
  // One record per file. The first file reuses the given name, its database name from t; the
  // second cannot take t + 1 (the given name) nor t + 2 (on disk).
  SaveResult r = db_.SaveToFiles(Dir(), "fido3E1A2B3D.pdb", 1);
  EXPECT_EQ(r.names, "fido3E1A2B3D.pdb; fido3E1A2B3F.pdb; fido3E1A2B40.pdb;");
  // Only the first file may have a database name that differs from its file name; the later ones
  // take both from the same number, after any skipping.
  const char* db_names[] = {"fido_3E1A2B3C_base", "fido_3E1A2B3F_base", "fido_3E1A2B40_base"};
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(ParsePdb(testing::ReadFile(r.files[k].first)).header.Name(), db_names[k]);
  EXPECT_EQ(testing::ReadFile(Dir() + "fido3E1A2B3E.pdb"), "someone else's");
}

// With no name given, a file already on disk under the clock's name pushes the first file to t +
// 1, and its database name moves with it. The older file must be left untouched.
TEST_F(SaveToFilesTest, ExistingNameAtTIsSkipped) {
  AddRecords(1);
  testing::WriteFile(Dir() + "fido3E1A2B3C.pdb", "old");
  SaveResult r = db_.SaveToFiles(Dir(), "", 0);
  EXPECT_EQ(r.names, "fido3E1A2B3D.pdb;");
  EXPECT_EQ(ParsePdb(testing::ReadFile(r.files[0].first)).header.Name(), "fido_3E1A2B3D_base");
  EXPECT_EQ(testing::ReadFile(Dir() + "fido3E1A2B3C.pdb"), "old");
}

TEST_F(SaveToFilesTest, NoMoreThan65535RecordsPerFile) {
  for (int i = 0; i < 65537; ++i) db_.AddMessage(Message("A", 0));
  // A limit of 0 sets no size limit, so only the record count splits this save: 65535 is the most
  // a 16-bit count can hold, and 2 records go to a second file.
  SaveResult r = db_.SaveToFiles(Dir(), "", 0);
  EXPECT_EQ(r.names, "fido3E1A2B3C.pdb; fido3E1A2B3D.pdb;");
  ASSERT_EQ(r.files.size(), 2u);
  EXPECT_EQ(ParsePdb(testing::ReadFile(r.files[0].first)).header.NumRecords(), 65535);
  PdbFile second = ParsePdb(testing::ReadFile(r.files[1].first));
  ASSERT_EQ(second.entries.size(), 2u);
  EXPECT_EQ(second.entries[0].unique_id, 0x4B5300u + 65535);
}

// Fails the creation of the n-th file (counting from 1).
class FailNthCreate : public PlatformWrapper {
 public:
  FailNthCreate(Platform& target, int n) : PlatformWrapper(target), left_(n) {}
  std::unique_ptr<Stream> OpenFile(const std::string& path, OpenMode mode) override {
    // The order of the tests matters: only creations count down, other opens leave left_ alone.
    // With n = 3 the third creation takes it to 0 and throws; later ones go below zero and pass
    // through.
    if (mode == OpenMode::kCreate && --left_ == 0) throw FileError("Cannot create file", path, 28);
    return target().OpenFile(path, mode);
  }

 private:
  int left_;
};

TEST_F(SaveToFilesTest, FailureRemovesTheTemporariesWritten) {
  FailNthCreate failing(platform_, 3);
  MessageStore db(failing);
  for (int i = 0; i < 4; ++i) db.AddMessage(Message("A", 0, {"x"}));
  // A limit of 1 is smaller than any record, yet a file always takes at least one, so four records
  // mean four files. The third creation fails after two temporaries exist, and both must be gone.
  EXPECT_THROW(db.SaveToFiles(Dir(), "", 1), FileError);
  EXPECT_TRUE(testing::ListDir(dir_.path()).empty());
  EXPECT_EQ(db.Count(), 4);
}

// Files are flushed in groups; a flush that fails anywhere in a group, the last group's included,
// costs every temporary written, and the error names the file whose flush failed.
TEST(SaveToFilesFlushTest, FailedFlushRemovesEveryTemporaryAndNamesItsFile) {
  constexpr int kFiles = 70;  // more than one group
  // Both the trial run and the failing runs go through this one function, so the operation numbers
  // recorded in the first point at the same operations in the others.
  const auto save = [&](FaultPlatform& fault) {
    MessageStore db(fault);
    for (int i = 0; i < kFiles; ++i) db.AddMessage(Message("A", 0, {"x"}));
    return db.SaveToFiles("out/", "", 1);  // one record a file
  };
  std::vector<int64_t> flush_ops;  // the counted operation of each file's flush, in save order
  std::vector<std::string> temporaries;
  {
    MemPlatform mem;
    mem.MakeDir("out");
    FaultPlatform fault(mem);
    fault.RecordOps(true);
    const SaveResult saved = save(fault);
    // Adds 1 because FailAt counts operations from 1, while the list is indexed from 0.
    for (size_t op = 0; op < fault.recorded().size(); ++op)
      if (fault.recorded()[op].starts_with("Flush ")) flush_ops.push_back(op + 1);
    for (const auto& file : saved.files) temporaries.push_back(file.first);
    ASSERT_EQ(flush_ops.size(), static_cast<size_t>(kFiles));
    // At most 64 files are open at once: the 65th is created after the first group's flushes.
    const auto op_of = [&](const std::string& description) {
      const auto& ops = fault.recorded();
      return std::find(ops.begin(), ops.end(), description) - ops.begin() + 1;
    };
    // The 64th file is created before anything is flushed, and the 65th only after the 64th flush.
    EXPECT_LT(op_of("OpenFile kCreate " + temporaries[63]), flush_ops[0]);
    EXPECT_GT(op_of("OpenFile kCreate " + temporaries[64]), flush_ops[63]);
  }
  // The first two files, the last of the first group, the first of the second group, and the last
  // file of all, in a group of only 6.
  for (int k : {0, 1, 63, 64, kFiles - 1}) {
    SCOPED_TRACE(k);
    MemPlatform mem;
    mem.MakeDir("out");
    FaultPlatform fault(mem);
    fault.SetErrno(ENOSPC);
    fault.FailAt(flush_ops[k]);
    try {
      save(fault);
      ADD_FAILURE() << "no error";
    } catch (const FileError& error) {
      EXPECT_EQ(error.action(), "Cannot write file");
      // The paths come from the trial run, so this needs the same names to be generated in both
      // runs.
      EXPECT_EQ(error.path(), temporaries[k]);
      EXPECT_EQ(error.err(), ENOSPC);
    }
    // When the failure is in the second group, this covers the 64 files already flushed as well.
    EXPECT_TRUE(mem.List("out").empty());
  }
}

// Palm::PDB (Debian libpalm-pdb-perl) reads what SaveToFiles wrote: an independent reader.
// Described records are laid out a batch at a time on several threads, the next batch while the
// writer writes the one before; what comes out must be what the records held whole give.
class DescribedSaveTest : public MessageStoreTest {
 protected:
  // Texts of 200 to 2,199 bytes: 2,000 of them make many batches at any number of cores.
  static void AddVaried(MessageStore& db, int n) {
    // 37 and 2000 have no common factor, so 2,000 records take each length from 200 to 2,199 once.
    // Ids and lengths start again on each call, so two calls do not give the same records as one
    // call with the sum.
    for (int i = 0; i < n; ++i)
      db.AddMessage(Message("AREA", 0, {std::string(200 + (i * 37) % 2000, 'a' + i % 26)},
                            static_cast<uint32_t>(i + 1)));
  }
  static std::string Saved(MessageStore& db) {
    MemoryStream out;
    db.SaveToStream(out, 0, 0);
    return out.data();
  }
  // A store of the 2,000 records described by the file they were saved to (read from several
  // threads, as the host allows); `whole_after` records held whole follow them.
  std::unique_ptr<MessageStore> Described(int whole_after) {
    MessageStore whole(platform_);
    AddVaried(whole, 2000);
    testing::WriteFile(Path(), Saved(whole));
    auto described = std::make_unique<MessageStore>(platform_);
    // The store goes on reading this file when it is saved, so the file must outlive it. It does:
    // dir_ belongs to the fixture, and the tests hold the store in a local variable.
    described->LoadDescribed(Path(), Path());
    AddVaried(*described, whole_after);
    return described;
  }
  std::string Path() const { return dir_.Sub("a.pdb"); }
  testing::TempDir dir_;
};

TEST_F(DescribedSaveTest, LaidOutAsTheRecordsHeldWhole) {
  for (int whole_after : {0, 1, 300}) {
    SCOPED_TRACE(whole_after);
    MessageStore whole(platform_);
    AddVaried(whole, 2000);
    // A second call and not one for 2000 + whole_after, to repeat exactly how Described builds its
    // records.
    AddVaried(whole, whole_after);
    EXPECT_EQ(Saved(*Described(whole_after)), Saved(whole));
  }
}

TEST_F(DescribedSaveTest, ABatchChangedAfterTheReadFailsTheSave) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows does not let another writer at a file the store holds open";
#endif
  // The first record, one in the middle and the last: laid out before any write, while one is
  // written, and after the writes of all the others.
  for (int record : {0, 1000, 1999}) {
    SCOPED_TRACE(record);
    std::unique_ptr<MessageStore> db = Described(0);
    std::string file = testing::ReadFile(Path());
    const PdbFile pdb = ParsePdb(file);
    // Flips one bit of a letter in the text. Every text has at least 200 bytes, so offset 10 lies
    // inside it, and a changed letter is never a NUL. Size and structure stay valid, which leaves
    // the content as the only sign of the change.
    file[pdb.entries[record].offset + RecordHeader::kSize + 10] ^= 1;
    testing::WriteFile(Path(), file);
    try {
      Saved(*db);
      ADD_FAILURE() << "the save went on";
    } catch (const FileError& error) {
      EXPECT_NE(error.detail().find("changed after they were read"), std::string::npos)
          << error.Reason();
    }
  }
}

// Refuses the one write that would pass `budget` bytes and takes all others: a save must fail
// on one lost write, whatever the writes after it do.
class OnceFailingStream : public MemoryStream {
 public:
  explicit OnceFailingStream(int64_t budget) : budget_(budget) {}
  int64_t Write(const void* buffer, int64_t count) override {
    // The budget is compared with the total written so far. Once failed_ is set, the check is
    // passed over, so a save that overlooked the 0 returned here would run to its end with a gap
    // in its output.
    if (!failed_ && data().size() + static_cast<size_t>(count) > static_cast<size_t>(budget_)) {
      failed_ = true;
      return 0;
    }
    return MemoryStream::Write(buffer, count);
  }

 private:
  int64_t budget_;
  bool failed_ = false;
};

TEST_F(DescribedSaveTest, AWriteThatFailsWhileTheNextBatchIsLaidOutFailsTheSave) {
  std::unique_ptr<MessageStore> db = Described(0);
  // The complete image is 80 + 2000 * 8 bytes of header and entries, 2000 * 233 of record headers
  // and NULs, and 2,399,000 of text: 2,881,080 bytes. Even the 2 MiB budget is below that, so a
  // write is refused in each round, from the very first to one late in the save.
  for (int64_t budget : {int64_t{0}, int64_t{100} << 10, int64_t{1} << 20, int64_t{2} << 20}) {
    SCOPED_TRACE(budget);
    OnceFailingStream out(budget);
    ExpectThrowMsg<StreamError>([&] { db->SaveToStream(out, 0, 0); }, "Stream write error");
  }
  // The store is unharmed by the failed saves.
  MessageStore whole(platform_);
  AddVaried(whole, 2000);
  EXPECT_EQ(Saved(*db), Saved(whole));
}

TEST_F(SaveToFilesTest, PalmPdbPerlModuleReadsTheFiles) {
#ifdef _WIN32
  GTEST_SKIP() << "Palm::PDB is run by the Linux perl";
#endif
  testing::TempDir work;
  const std::string script = work.Sub("read.pl");
  testing::WriteFile(script, R"(use strict;
use Palm::PDB;
use Palm::Raw;
for my $file (@ARGV) {
  my $pdb = Palm::PDB->new;
  $pdb->Load($file);
  printf "%d %s %s %s\n", scalar @{$pdb->{records}}, $pdb->{type}, $pdb->{creator}, $pdb->{name};
  for my $r (@{$pdb->{records}}) { printf "%06X %s\n", $r->{id}, unpack("H*", $r->{data}); }
}
)");
  // Loads the modules without reading a file first, so that a perl without them is told apart from
  // one that cannot read the files.
  testing::RunResult probe =
      testing::RunProgram({"/usr/bin/perl", "-MPalm::PDB", "-MPalm::Raw", "-e", "1"}, work.path());
  VANDREL_NEED_PEER(probe.exit_code == 0,
                    "perl's Palm::PDB is missing (install libpalm-pdb-perl): " + probe.err);

  db_.AddMessage(Message("ECHO.B", Date(2003, 1, 5), {"\xC0\xC1", "second line"}, 7));
  db_.AddMessage(Message("ECHO.A", Date(2003, 1, 6), {}, 8));
  db_.AddMessage(Message("ECHO.A", Date(2003, 1, 4), {std::string(3000, 'z')}, 9));
  // Sorting puts the 3000-byte message of 4 Jan first, then the empty one of 6 Jan, then ECHO.B.
  db_.Sort();
  // The first two records are 3233 and 233 bytes: 80 + 2 * 8 + 3466 = 3562. The third needs 8 +
  // 247 more, 3817 in all, and so goes to a second file.
  SaveResult r = db_.SaveToFiles(Dir(), "", 3700);  // 3562 bytes for the first two
  ASSERT_EQ(r.files.size(), 2u);
  std::vector<std::string> argv = {"/usr/bin/perl", script};
  for (const auto& [temp, final_path] : r.files) {
    // Does the renaming that SaveToFiles leaves to its caller, so perl reads the files under their
    // final names.
    ASSERT_TRUE(platform_.RenameFile(temp, final_path, false));
    argv.push_back(final_path);
  }
  testing::RunResult run = testing::RunProgram(argv, work.path());
  ASSERT_EQ(run.exit_code, 0) << run.err;

  // Follows the script's output: a line with count, type, creator and name, then id and data for
  // each record. Perl's H* unpacks to lower-case digits, which HexEncode has to match.
  std::string expected = "2 fido DeVe fido_3E1A2B3C_base\n";
  expected += "4B5300 " + HexEncode(db_.GetRecord(0)) + "\n";
  expected += "4B5301 " + HexEncode(db_.GetRecord(1)) + "\n";
  expected += "1 fido DeVe fido_3E1A2B3D_base\n";
  expected += "4B5302 " + HexEncode(db_.GetRecord(2)) + "\n";
  EXPECT_EQ(run.out, expected);
}

}  // namespace
}  // namespace vandrel
