// The duplicate phase of the real binary: the database loaded at start-up, the check, what is
// printed and logged around it, and when the database file is (not) rewritten.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/e2e_mail.h"

namespace vandrel::testing {
namespace {

// A database whose length is no multiple of 4: a rewrite always drops the two odd bytes, so
// whether the run wrote the file shows in its content.
const std::string kOddDatabase = DupDatabase({0x101}) + "\x07\x07";

// Runs the installed program over packets placed in "in" and judges the duplicate phase from
// outside, by exit code, console text, run.log, the records in "out" and the bytes of dupes.dat.
// Config() has to come before Run(), since it writes the settings the program starts with, and a
// test that needs known keys writes dupes.dat before the run as well. The inherited fixed clock is
// what lets whole logs, with their 14:30:01 stamps, be compared literally.
class DupPhaseTest : public E2ETest {
 protected:
  // `options` comes first, so a key given there wins over the defaults after it.
  void Config(const std::string& options = "") {
    // The newline after `options` ends the caller's last line, which comes without one. 4096 bytes
    // hold 1024 four-byte keys, so no test here fills the ring and old keys are never pushed out.
    WriteConfig(options + "\nlog_file_name=run.log\nDupCheckerFileName=dupes.dat\n" +
                "DupCheckerFileSize=4096\n");
  }
  std::string Log() { return ReadFile(Sub("run.log")); }
  std::string Database() { return ReadFile(Sub("dupes.dat")); }
  // Leaves dupes.dat and the inbound alone, so the next run meets the same packet with its keys
  // known. With the old records and log gone, ReadRecords() and Log() show that next run only.
  void ClearOutput() {
    for (const auto& f : Files("out")) std::remove(Sub("out/" + f).c_str());
    std::remove(Sub("run.log").c_str());
  }
};

// The packet is not deleted after tossing, so the second run reads it again. Of its five messages
// the three with a MSGID are then found, and the two without one are delivered a second time.
TEST_F(DupPhaseTest, SecondRunOverTheSameMailFindsEveryMessageWithMsgid) {
  Config();
  // Two messages without MSGID share the key 0; they must never count as duplicates.
  WriteFile(Sub("in/p.pkt"), MailPacket({{.msgid = 0x101, .subject = "a"},
                                         {.subject = "no id 1"},
                                         {.msgid = 0x102, .subject = "b"},
                                         {.subject = "no id 2"},
                                         {.msgid = 0x103, .subject = "c"}}));
  RunResult first = Run();
  ASSERT_EQ(first.exit_code, 0) << first.out;
  EXPECT_NE(first.out.find("Check for duplicates... 0 duplicates is found\n"), std::string::npos)
      << first.out;
  EXPECT_EQ(ReadRecords(Sub("out")).size(), 5u);
  // Exactly three keys: the 0 of the messages without MSGID is not entered.
  EXPECT_EQ(Database(), DupDatabase({0x101, 0x102, 0x103}));

  ClearOutput();
  RunResult second = Run();
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out,
            "\nTossing packet: p.pkt - Ok. (   5 message(s) is read)\n"
            "Inbound packets: 1, messages: 5\n"
            "Check for duplicates... 3 duplicates is found\n"
            "Filtering...\n"
            "Created packets: " +
                FirstPdbName() +
                ";\n"
                "Done.\n");
  // Unlike the console, the log names the loading of the database, which is there now because the
  // first run created it.
  EXPECT_EQ(Log(),
            "14:30:01 05 Jan 2003, \r\n"
            "14:30:01 Loading Duplicates Database...Ok\r\n"
            "14:30:01 Processing inbound packet p.pkt - Ok (   5 message(s) is read)\r\n"
            "14:30:01 Inbound packets: 1, messages: 5\r\n"
            "14:30:01 Check for duplicates... 3 duplicates is found\r\n"
            "14:30:01 Filtering...\r\n"
            "14:30:01 Created packets: " +
                FirstPdbName() +
                ";\r\n"
                "\r\n");
  EXPECT_EQ(Placement(ReadRecords(Sub("out"))),
            (std::vector<std::string>{"TEST.ECHO|no id 1", "TEST.ECHO|no id 2"}));
  // A duplicate's key is not entered a second time, and the order stays as it was.
  EXPECT_EQ(Database(), DupDatabase({0x101, 0x102, 0x103}));
}

struct ActionCase {
  const char* name;
  std::string options;
  bool moves;
  std::string move_to;  // the area a moved duplicate ends in
};
// GoogleTest finds this overload through the argument's namespace and prints the name in failure
// messages, where it would otherwise dump the struct's raw bytes.
void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.name; }

class DupActionTest : public DupPhaseTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(DupActionTest, DuplicateDeletedOrMoved) {
  const ActionCase& c = GetParam();
  Config(c.options);
  // Stands in for an earlier run: 0x101 is known from the start, so only the first of the two
  // messages is a duplicate.
  WriteFile(Sub("dupes.dat"), DupDatabase({0x101}));
  const std::string date = "03 Jan 03  09:08:07";
  WriteFile(Sub("in/p.pkt"), MailPacket({{.msgid = 0x101, .subject = "seen", .date = date},
                                         {.msgid = 0x102, .subject = "new"}}));
  RunResult r = Run();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Check for duplicates... 1 duplicates is found\n"), std::string::npos)
      << r.out;

  std::vector<Record> records = ReadRecords(Sub("out"));
  // Any action but a move drops the duplicate; its old key stays and just 0x102 is added.
  if (!c.moves) {
    EXPECT_EQ(Placement(records), std::vector<std::string>{"TEST.ECHO|new"});
    EXPECT_EQ(Database(), DupDatabase({0x101, 0x102}));
    return;
  }
  std::vector<std::string> want = {c.move_to + "|seen", "TEST.ECHO|new"};
  // Placement() sorts its result, so the expectation must be sorted too: '_' comes after 'T',
  // which puts "_Duplicates_|seen" behind "TEST.ECHO|new", while "Dupes.Here|seen" stays in front.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Placement(records), want);
  for (const Record& rec : records) {
    if (rec.subject != "seen") continue;
    // A new key, entered into the ring; the date after the area field is untouched.
    EXPECT_NE(rec.msgid, 0x101u);
    // 0 is the key of a message without MSGID, which the check passes over.
    EXPECT_NE(rec.msgid, 0u);
    EXPECT_EQ(rec.date, date);
    // Keys are entered in message order: the moved message comes first in the packet, so its new
    // key stands before 0x102.
    EXPECT_EQ(Database(), DupDatabase({0x101, rec.msgid, 0x102}));
  }
}

// 50 characters: the first 40 are the area, the last ten digits are cut off.
const std::string kLongMoveTo = "Duplicates.Of." + std::string(26, 'Q') + "0123456789";

// The three spellings of "move" show that its case does not matter. "remove" comes with a target
// area that must go unused, and the last case leaves the action unset.
INSTANTIATE_TEST_SUITE_P(
    Actions, DupActionTest,
    ::testing::Values(
        ActionCase{"MoveWithoutArea", "DupCheckerAction=Move", true, "_Duplicates_"},
        ActionCase{"MoveToNamedArea", "DupCheckerAction=MOVE\nDupCheckerMoveTo=Dupes.Here", true,
                   "Dupes.Here"},
        ActionCase{"MoveToFiftyCharacters",
                   "DupCheckerAction=move\nDupCheckerMoveTo=" + kLongMoveTo, true,
                   kLongMoveTo.substr(0, 40)},
        ActionCase{"OtherActionDeletes", "DupCheckerAction=remove\nDupCheckerMoveTo=X", false, ""},
        ActionCase{"NoActionDeletes", "", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing database is no error, unlike one that cannot be read: the run starts with no keys and
// creates the file.
TEST_F(DupPhaseTest, NoDatabaseYet) {
  Config();
  WriteFile(Sub("in/p.pkt"), MailPacket({{.msgid = 0x101, .subject = "a"},
                                         {.subject = "no id"},
                                         {.msgid = 0x102, .subject = "b"}}));
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 0);
  // No loading line; the check's begin and count on one stamped line.
  EXPECT_EQ(Log(),
            "14:30:01 05 Jan 2003, \r\n"
            "14:30:01 Processing inbound packet p.pkt - Ok (   3 message(s) is read)\r\n"
            "14:30:01 Inbound packets: 1, messages: 3\r\n"
            "14:30:01 Check for duplicates... 0 duplicates is found\r\n"
            "14:30:01 Filtering...\r\n"
            "14:30:01 Created packets: " +
                FirstPdbName() +
                ";\r\n"
                "\r\n");
  EXPECT_EQ(Database(), DupDatabase({0x101, 0x102}));
}

// Without the keys of a database that is there, a run would deliver their mail again: it ends
// before it tosses anything, and changes nothing.
TEST_F(DupPhaseTest, UnreadableDatabaseEndsTheRunUntouched) {
  Config();
  // A directory under the database's name exists but cannot be read as a file, even by root, for
  // whom taking away permissions would change nothing.
  MakeDir(Sub("dupes.dat"));
  WriteFile(Sub("in/p.pkt"),
            MailPacket({{.msgid = 0x101, .subject = "a"}, {.msgid = 0x101, .subject = "again"}}));
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "\nRun-time error.\n");
  EXPECT_EQ(Log(),
            "14:30:01 05 Jan 2003, \r\n"
            "14:30:01 Loading Duplicates Database...Fails\r\n"
            "14:30:01 Run-time error.\r\n"
            "\r\n");
  EXPECT_TRUE(ListDir(Sub("out")).empty());
  EXPECT_EQ(ListDir(Sub("in")), std::vector<std::string>{"p.pkt"});
  EXPECT_TRUE(ListDir(Sub("dupes.dat")).empty());
  // The full listing also shows that no temporary or replacement file was left beside the
  // database.
  EXPECT_EQ(Files(""), (std::vector<std::string>{"dupes.dat", "in", "out", "run.log",
                                                 "toss_cfg.ini", "vandrel"}));
}

// Packets that fail still count as packets found, so the check runs over zero messages and the
// database is written: its six bytes become the four of key 0x101. With no messages there is no
// filtering line and no output file.
TEST_F(DupPhaseTest, EveryPacketFailingStillRunsThePhase) {
  Config();
  WriteFile(Sub("dupes.dat"), kOddDatabase);
  WriteFile(Sub("in/a.pkt"), "");
  WriteFile(Sub("in/b.pkt"), "not a packet");
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "\nTossing packet: a.pkt - Error.\n"
            "Tossing packet: b.pkt - Error.\n"
            "Inbound packets: 0, messages: 0\n"
            "Check for duplicates... 0 duplicates is found\n"
            "Done.\n");
  EXPECT_NE(Log().find("14:30:01 Check for duplicates... 0 duplicates is found\r\n"),
            std::string::npos)
      << Log();
  EXPECT_EQ(Database(), DupDatabase({0x101}));  // rewritten
  EXPECT_TRUE(Files("out").empty());
}

// The file holds ten bytes: two whole keys and 03 01, the low half of 0x103 in little-endian
// order. That half must neither match message "c" nor stay in the file, where it would shift the
// key written after it by two bytes.
TEST_F(DupPhaseTest, DatabaseWithAPartialKeyLoadsWithoutIt) {
  Config();
  WriteFile(Sub("dupes.dat"), DupDatabase({0x101, 0x102}) + "\x03\x01");
  WriteFile(Sub("in/p.pkt"), MailPacket({{.msgid = 0x101, .subject = "a"},
                                         {.msgid = 0x102, .subject = "b"},
                                         {.msgid = 0x103, .subject = "c"}}));
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Check for duplicates... 2 duplicates is found\n"), std::string::npos)
      << r.out;
  // The new key follows the whole ones, aligned.
  EXPECT_EQ(Database(), DupDatabase({0x101, 0x102, 0x103}));
  EXPECT_EQ(Placement(ReadRecords(Sub("out"))), std::vector<std::string>{"TEST.ECHO|c"});
}

// The counterpart of the run whose packets all fail: without a file named as a packet the database
// is loaded but never checked or written, so its two odd bytes survive.
TEST_F(DupPhaseTest, InboundWithoutPacketsLeavesTheDatabase) {
  Config();
  WriteFile(Sub("dupes.dat"), kOddDatabase);
  WriteFile(Sub("in/notes.txt"), "not a packet name");
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "\nDone.\n");
  EXPECT_EQ(Log(),
            "14:30:01 05 Jan 2003, \r\n"
            "14:30:01 Loading Duplicates Database...Ok\r\n"
            "\r\n");
  EXPECT_EQ(Database(), kOddDatabase);
}

struct OffCase {
  const char* name;
  std::string options;
};
void PrintTo(const OffCase& c, std::ostream* os) { *os << c.name; }

class DupOffTest : public DupPhaseTest, public ::testing::WithParamInterface<OffCase> {};

// Both messages carry key 0x101, so a check that still ran would drop the second one. The odd
// bytes of the database would likewise show a rewrite.
TEST_P(DupOffTest, NothingOfThePhaseHappens) {
  Config(GetParam().options);
  WriteFile(Sub("dupes.dat"), kOddDatabase);
  WriteFile(Sub("in/p.pkt"),
            MailPacket({{.msgid = 0x101, .subject = "a"}, {.msgid = 0x101, .subject = "again"}}));
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "\nTossing packet: p.pkt - Ok. (   2 message(s) is read)\n"
            "Inbound packets: 1, messages: 2\n"
            "Filtering...\n"
            "Created packets: " +
                FirstPdbName() +
                ";\n"
                "Done.\n");
  // The capital D is that of the loading line, so this shows that the database is not even read.
  EXPECT_EQ(Log().find("Duplicates"), std::string::npos) << Log();
  EXPECT_EQ(ReadRecords(Sub("out")).size(), 2u);
  EXPECT_EQ(Database(), kOddDatabase);
  // With an empty file name, too, no database may appear under some other name.
  EXPECT_EQ(Files(""), (std::vector<std::string>{"dupes.dat", "in", "out", "run.log",
                                                 "toss_cfg.ini", "vandrel"}));
}

// Each setting precedes the defaults that Config() adds and so overrides them. The negative size
// must switch the phase off like zero, not be taken as a huge unsigned number.
INSTANTIATE_TEST_SUITE_P(Settings, DupOffTest,
                         ::testing::Values(OffCase{"SizeZero", "DupCheckerFileSize=0"},
                                           OffCase{"SizeNegative", "DupCheckerFileSize=-16"},
                                           OffCase{"NameEmpty", "DupCheckerFileName="}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vandrel::testing
