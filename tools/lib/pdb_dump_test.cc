// The viewer of stored messages: the 1251 table, the record blocks, and the program itself.
#include "tools/lib/pdb_dump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fidopkt/packet_message.h"
#include "palmdb/message_store.h"
#include "platform/platform.h"
#include "platform/testing/fixed_clock_platform.h"
#include "tests/testing/test_util.h"
#include "tools/lib/cp1251.h"
#include "util/date_time.h"

namespace vandrel {
namespace {

// The dump is tested at three levels: the conversion from code page 1251 to UTF-8, the text
// DumpFidoDb makes of a store in memory, and the vandrel-dump program run on files. The DumpTest
// fixture fills a store with one message, and both of its tests expect the same record block from
// it, so only the line about the database differs between memory and file.
TEST(Cp1251ToUtf8Test, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ASCII\n", "plain ASCII\n"},
      {"\xC0\xDF\xE0\xFF", "\xD0\x90\xD0\xAF\xD0\xB0\xD1\x8F"},  // А Я а я
      {"\xA8\xB8", "\xD0\x81\xD1\x91"},                          // Ё ё
      {"\xB9\x88\x96", "\xE2\x84\x96\xE2\x82\xAC\xE2\x80\x93"},  // № € –
      {"\x98", "\xEF\xBF\xBD"},                                  // unassigned
      {"\xA0\xAB\xBB", "\xC2\xA0\xC2\xAB\xC2\xBB"},              // nbsp « »
      {"\x80\x8F\xA5\xB4", "\xD0\x82\xD0\x8F\xD2\x90\xD2\x91"},  // Ђ Џ Ґ ґ
  };
  for (const Case& c : cases) EXPECT_EQ(Cp1251ToUtf8(c.in), c.out) << c.in;
}

class DumpTest : public ::testing::Test {
 protected:
  DumpTest() {
    // The message's own date, 5 January, differs from the platform's clock, which stands at 7
    // January. The date in the dump must therefore come from the record.
    DateTime date = 0;
    TryEncodeDateTime({2003, 1, 5, 9, 7, 3, 0}, &date);
    PacketMessage m;
    m.area = "RU.TEST";
    m.date_time = date;
    m.from_name = "\xC8\xE2\xE0\xED";  // Иван
    m.origin_addr = "2:5020/1";
    m.to_name = "All";
    m.subject = "Hello";
    // The ids are printed as eight hexadecimal digits with leading zeros, so 0x10 appears as
    // 00000010.
    m.msg_id = 0x1A2B3C4D;
    m.reply_id = 0x10;
    m.attribute = 0x0100;
    // The lines are given in code page 1251. The bell byte is there to show that a control
    // character does not reach the terminal raw: the dump prints the four characters \x07 for it.
    m.SetLines({"\xCF\xF0\xE8\xE2\xE5\xF2", "bell\x07", " * Origin: x (2:5020/1)"});
    db_.AddMessage(m);
  }
  // Unix seconds divided by 86400 become days, the unit of DateTime. The same number, 3E1A2B3C,
  // returns in the file name and database name expected after saving, so they must change
  // together. This member has to stay above db_, whose initializer uses it.
  FixedClockPlatform platform_{HostPlatform(), kUnixDateDelta + 0x3E1A2B3C / 86400.0};
  MessageStore db_{platform_};
};

constexpr char kExpectedRecord[] =
    "-- record 1 of 1\n"
    "Area:      RU.TEST\n"
    "Date:      05 Jan 03  09:07:03\n"
    "From:      \xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\n"
    "Origin:    2:5020/1\n"
    "To:        All\n"
    "Subject:   Hello\n"
    "MsgId:     1A2B3C4D\n"
    "ReplyId:   00000010\n"
    "Attribute: 0x0100\n"
    "\n"
    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\n"
    "bell\\x07\n"
    " * Origin: x (2:5020/1)\n"
    "\n";

TEST_F(DumpTest, OneBlockPerRecord) {
  // This store has not been saved, so its name is empty and its type is four zero bytes, shown in
  // escaped form. The saved file in the next test carries a name and a type.
  EXPECT_EQ(DumpFidoDb(db_, "t.pdb"),
            std::string("== t.pdb: 1 records, name \"\", type \"\\x00\\x00\\x00\\x00\", "
                        "creator \"ORV\\x00\"\n") +
                kExpectedRecord);
}

TEST_F(DumpTest, ProgramPrintsFilesAndReportsBadOnes) {
  testing::TempDir dir;
  // Saving returns pairs of names, and the file gets its final name by the rename from first to
  // second below. The size is asserted before the first pair is used.
  SaveResult saved = db_.SaveToFiles(dir.path() + "/", "", 0);
  ASSERT_EQ(saved.files.size(), 1u);
  ASSERT_TRUE(platform_.RenameFile(saved.files[0].first, saved.files[0].second, false));
  testing::WriteFile(dir.Sub("bad.pdb"), "too short");

  // The directory is passed as the working directory, so the program gets bare file names and
  // repeats them as such in its output. One bad file sets the exit code to 1 but does not suppress
  // the dump of the good one.
  testing::RunResult r = testing::RunProgram(
      {testing::ToolPath("vandrel-dump"), "fido3E1A2B3C.pdb", "bad.pdb"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, std::string("== fido3E1A2B3C.pdb: 1 records, name \"fido_3E1A2B3C_base\", "
                               "type \"fido\", creator \"DeVe\"\n") +
                       kExpectedRecord);
  EXPECT_EQ(r.err, "vandrel-dump: bad.pdb: Invalid stream format.\n");

  r = testing::RunProgram({testing::ToolPath("vandrel-dump"), "--help"}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  // rfind with position 0 can match just at the start, so this checks that the output begins with
  // the usage text.
  EXPECT_EQ(r.out.rfind("Usage: vandrel-dump", 0), 0u) << r.out;
  r = testing::RunProgram({testing::ToolPath("vandrel-dump")}, dir.path());
  EXPECT_EQ(r.exit_code, 2);
}

}  // namespace
}  // namespace vandrel
