// Why a run failed, and what of toss_cfg.ini it could not use, on standard error of the real
// binary: one "vandrel: PATH: reason" line each, with standard output and the log as they were.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/e2e_mail.h"
#include "util/bytes.h"

namespace vandrel::testing {
namespace {

// The tests compare complete texts of standard error, standard output and the log, so an extra
// line fails them as surely as a missing one. Several first make an undisturbed run and use its
// output as the expected text for the disturbed ones.
class DiagnosticsTest : public E2ETest {
 protected:
  // Works for runs whose settings say log_file_name=run.log, which is why the configurations here
  // repeat that line.
  std::string Log() const { return ReadFile(Sub("run.log")); }
  // Warnings about the settings give the full path, unlike those about packets and output, which
  // use the relative names from the settings.
  std::string Cfg() const { return Sub("toss_cfg.ini"); }
  // Output and log of the last run gone, so that the next run writes the same.
  void Forget() {
    // Inbound packets, the settings and a duplicate database are left in place; a test that
    // changes those must restore them itself.
    for (const auto& f : Files("out")) std::filesystem::remove_all(Sub("out/" + f));
    std::remove(Sub("run.log").c_str());
  }
};

TEST_F(DiagnosticsTest, BadPacketsSayWhy) {
  const Mail a{.subject = "a"}, b{.subject = "b"};
  // Message 2 starts where a packet of message 1 alone has its terminator.
  const size_t second = MailPacket({a}).size() - 2;
  std::string type3 = MailPacket({a, b});
  // A message begins with its type as a little-endian 16-bit word, so writing 3 at this offset
  // spoils message 2 and leaves message 1 intact. The packet must still fail as a whole: no
  // message of it is counted below.
  PutLE16(reinterpret_cast<uint8_t*>(type3.data() + second), 3);
  WriteFile(Sub("in/0001ABCD.PKT"), type3);
  const std::string one = MailPacket({a});
  // The last two bytes are the terminating zero word, so the message itself is complete and just
  // the end mark is lacking.
  WriteFile(Sub("in/cut.pkt"), one.substr(0, one.size() - 2));
  WriteFile(Sub("in/empty.pkt"), "");
  WriteFile(Sub("in/good.pkt"), one);
  WriteConfig("log_file_name=run.log");
  RunResult r = Run();
  // Bad packets do not fail the run: three of the four are refused, the good one is delivered and
  // the exit code stays 0.
  EXPECT_EQ(r.exit_code, 0);
  // The offset in the message is that of the message's first byte, the same number that was used
  // to plant the bad type.
  EXPECT_EQ(r.err, "vandrel: in/0001ABCD.PKT: message 2 at offset " + std::to_string(second) +
                       ": unknown message type 3\n"
                       "vandrel: in/cut.pkt: the packet ends without its terminating zero word\n"
                       "vandrel: in/empty.pkt: the file is empty\n");
  // Standard output keeps its bare "Error." for the three packets; the causes belong to standard
  // error alone.
  EXPECT_EQ(r.out,
            "\nTossing packet: 0001ABCD.PKT - Error.\n"
            "Tossing packet: cut.pkt - Error.\n"
            "Tossing packet: empty.pkt - Error.\n"
            "Tossing packet: good.pkt - Ok. (   1 message(s) is read)\n"
            "Inbound packets: 1, messages: 1\n"
            "Filtering...\n"
            "Created packets: " +
                FirstPdbName() + ";\nDone.\n");
  // The log ends its lines with CR LF where standard output has a bare LF, and it does not carry
  // the causes either.
  EXPECT_EQ(Log(),
            "14:30:01 05 Jan 2003, \r\n"
            "14:30:01 Processing inbound packet 0001ABCD.PKT - Error\r\n"
            "14:30:01 Processing inbound packet cut.pkt - Error\r\n"
            "14:30:01 Processing inbound packet empty.pkt - Error\r\n"
            "14:30:01 Processing inbound packet good.pkt - Ok (   1 message(s) is read)\r\n"
            "14:30:01 Inbound packets: 1, messages: 1\r\n"
            "14:30:01 Filtering...\r\n"
            "14:30:01 Created packets: " +
                FirstPdbName() + ";\r\n\r\n");
}

// A .pdb damaged while append_to_last_file=1 fails every run: the run says which file and where.
TEST_F(DiagnosticsTest, DamagedPdbOfAnAppendIsNamed) {
  // Five messages give the database enough records that one in the middle can be cut.
  WriteFile(Sub("in/p.pkt"), MailPacket({{.subject = "1"},
                                         {.subject = "2"},
                                         {.subject = "3"},
                                         {.subject = "4"},
                                         {.subject = "5"}}));
  // No deletion is asked for, so the packet stays in in/ and the second run has something to
  // append.
  WriteConfig("log_file_name=run.log");
  ASSERT_EQ(Run().exit_code, 0);
  const std::string pdb = Sub("out/" + FirstPdbName());
  // Cut inside record 3: record 4 then starts past the end.
  const std::string whole = ReadFile(pdb);
  // A Palm database has a 78-byte header and then 8 bytes per record, beginning with the record's
  // big-endian offset. The entry at 78 + 3 * 8 = 102 is the fourth, so the value read is where
  // record 3 ends, counting from one. Cutting 10 bytes before it shortens record 3.
  const uint32_t fourth = GetBE32(reinterpret_cast<const uint8_t*>(whole.data() + 78 + 3 * 8));
  const std::string damaged = whole.substr(0, fourth - 10);
  WriteFile(pdb, damaged);
  // The first run's log has to go, since the log is later compared as a whole with the lines of
  // the second run.
  std::remove(Sub("run.log").c_str());

  WriteConfig("log_file_name=run.log\nappend_to_last_file=1");
  // The later date shows in the first line of the expected log, which proves that those lines come
  // from this run.
  RunResult r = Run({{"VANDREL_FIXED_TIME", "2003-01-06 14:30:01"}});
  EXPECT_EQ(r.exit_code, 1);
  // The cause comes first and the rollback report after it. No packet had to be restored, because
  // the append failed before any was set aside.
  EXPECT_EQ(r.err, "vandrel: out/" + FirstPdbName() +
                       ": not a Palm database: record 3 runs past the end of the file; every run "
                       "that appends will end so until the file is moved away\n"
                       "vandrel: rolled back: 0 packet(s) restored, no output kept\n");
  EXPECT_EQ(r.out,
            "\nTossing packet: p.pkt - Ok. (   5 message(s) is read)\n"
            "Inbound packets: 1, messages: 5\n"
            "Filtering...\n"
            "Run-time error.\n");
  EXPECT_EQ(Log(),
            "14:30:01 06 Jan 2003, \r\n"
            "14:30:01 Processing inbound packet p.pkt - Ok (   5 message(s) is read)\r\n"
            "14:30:01 Inbound packets: 1, messages: 5\r\n"
            "14:30:01 Filtering...\r\n"
            "14:30:01 Run-time error.\r\n\r\n");
  // A failed append must leave the damaged file byte for byte as it was, add nothing beside it and
  // keep the packet for a later run.
  EXPECT_EQ(ReadFile(pdb), damaged);
  EXPECT_EQ(Files("out"), std::vector<std::string>{FirstPdbName()});
  EXPECT_EQ(Files("in"), std::vector<std::string>{"p.pkt"});
}

// The duplicate check that cannot be had: standard output and the log are those of a run without
// it, or today's lines of the failure. A database that is there but cannot be read ends the run
// before it tosses anything.
TEST_F(DiagnosticsTest, DuplicateDatabaseFailuresSayWhy) {
  WriteFile(Sub("in/p.pkt"), MailPacket({{.msgid = 0x101, .subject = "a"}}));
  const std::string dup = "\nDupCheckerFileName=dupes.db\n";
  // Size 0 switches the check off although a file name is set. This quiet run supplies the
  // standard output and log from which the cases below build their expectations.
  WriteConfig("log_file_name=run.log" + dup + "DupCheckerFileSize=0");
  const RunResult off = Run();
  const std::string off_log = Log();
  ASSERT_EQ(off.err, "");
  struct Case {
    const char* name;
    std::string options;
    std::string in_the_way;  // a directory made where a file is wanted
    int exit_code;
    std::string err;
    std::string out;
    std::string log;
  };
  // These two lines are spliced into the baseline just before "Filtering", the point at which the
  // check reports.
  const std::string written =
      "Check for duplicates... 0 duplicates is found\n"
      "Can`t write duplicates database into dupes.db.\n";
  // One past the first line break, so the prefix up to here is the date line of the log.
  const size_t after_header = off_log.find('\n') + 1;
  // The splice needs this line in the baseline: were it not found, the position would be npos and
  // the later substr from it would throw.
  const size_t before_filtering = off_log.find("14:30:01 Filtering");
  // Three failures, three outcomes. 0x7FFFFFFF is 2147483647, 15 above the stated limit, and the
  // run goes on without the check. An unreadable database ends the run with exit code 1 before any
  // packet is read. A database that cannot be written costs just the new ring: the mail is
  // delivered and the exit code is 0.
  const Case cases[] = {
      {"ring too large", "DupCheckerFileSize=0x7FFFFFFF", "", 0,
       "vandrel: dupes.db: DupCheckerFileSize 2147483647 is too large (at most 2147483632)\n",
       off.out, off_log},
      {"database that cannot be read", "DupCheckerFileSize=64", "dupes.db", 1,
       "vandrel: dupes.db: the duplicate database cannot be read (not a file but a directory), "
       "so the run tosses nothing rather than deliver mail twice; should it stay so, move it "
       "away to start a new ring\n",
       "\nRun-time error.\n",
       off_log.substr(0, after_header) +
           "14:30:01 Loading Duplicates Database...Fails\r\n14:30:01 Run-time error.\r\n\r\n"},
      {"database that cannot be written", "DupCheckerFileSize=64", "dupes.db.vddupe", 0,
       "vandrel: dupes.db.vddupe: duplicate database (DupCheckerFileName): cannot create file: Is "
       "a directory\n",
       off.out.substr(0, off.out.find("Filtering")) + written +
           off.out.substr(off.out.find("Filtering")),
       off_log.substr(0, before_filtering) +
           "14:30:01 Check for duplicates... 0 duplicates is found\r\n"
           "14:30:01 Can`t write duplicates database into dupes.db.\r\n" +
           off_log.substr(before_filtering)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed before the first case too, since the baseline run has already left its output and
    // log.
    Forget();
    if (!c.in_the_way.empty()) {
      MakeDir(Sub(c.in_the_way));
      // Not empty, so that no clean-up on the way removes it.
      WriteFile(Sub(c.in_the_way + "/x"), "");
    }
    WriteConfig("log_file_name=run.log" + dup + c.options);
    RunResult r = Run();
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(Log(), c.log);
    // Forget does not touch this directory. Left behind, the one named dupes.db would stop the
    // next case before its toss.
    if (!c.in_the_way.empty()) std::filesystem::remove_all(Sub(c.in_the_way));
  }
}

TEST_F(DiagnosticsTest, RunTimeErrorsSayWhy) {
  WriteFile(Sub("in/p.pkt"), MailPacket({{.subject = "a"}}));
  // An ordinary file, named as the output directory by the first case below.
  WriteFile(Sub("a_file"), "x");
  const std::string tossed =
      "\nTossing packet: p.pkt - Ok. (   1 message(s) is read)\n"
      "Inbound packets: 1, messages: 1\n"
      "Filtering...\n";
  struct Case {
    const char* name;
    std::string directories;
    std::string journal;  // left in out/ by an earlier run
    std::string err;
    std::string out;
    std::string log;
  };
  // The first failure comes when output is to be written, after the packet was read, so the
  // tossing lines appear and a rollback is reported. The second comes before the toss, so neither
  // standard output nor the log mentions a packet.
  const Case cases[] = {
      {"Tossed_PDB names a file", "Inbound=in\nTossed_PDB=a_file\n", "",
       "vandrel: a_file: Tossed_PDB is not a directory\n"
       "vandrel: rolled back: 0 packet(s) restored, no output kept\n",
       tossed + "Run-time error.\n",
       "14:30:01 05 Jan 2003, \r\n"
       "14:30:01 Processing inbound packet p.pkt - Ok (   1 message(s) is read)\r\n"
       "14:30:01 Inbound packets: 1, messages: 1\r\n"
       "14:30:01 Filtering...\r\n"
       "14:30:01 Run-time error.\r\n\r\n"},
      {"journal that cannot be finished", "Inbound=in\nTossed_PDB=out\n", "not a journal",
       "vandrel: out/vandrel.vdjournal: not a complete journal of this program; it stays with "
       "the files it names\n",
       "\nRun-time error.\n", "14:30:01 05 Jan 2003, \r\n14:30:01 Run-time error.\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The leftover must be planted after the previous case's clean-up, because Forget empties out/
    // and would take it away. That is why Forget stands at the end of this loop and not at its
    // start.
    if (!c.journal.empty()) WriteFile(Sub("out/vandrel.vdjournal"), c.journal);
    WriteFile(Sub("toss_cfg.ini"),
              "[Directories]\n" + c.directories + "[Options]\nlog_file_name=run.log\n");
    RunResult r = Run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(Log(), c.log);
    // Whichever way the run fails, the packet must still be waiting.
    EXPECT_EQ(Files("in"), std::vector<std::string>{"p.pkt"});
    Forget();
  }
}

TEST_F(DiagnosticsTest, LogThatCannotBeCreatedSaysWhy) {
  WriteFile(Sub("in/p.pkt"), MailPacket({{.subject = "a"}}));
  // The directory does not exist, and the program is expected to report that rather than create
  // it.
  WriteConfig("log_file_name=nowhere/run.log");
  RunResult r = Run();
  // A missing log does not stop the mail: the packet is tossed and the exit code stays 0.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err,
            "vandrel: nowhere/run.log: log (log_file_name): cannot create file: No such file or "
            "directory\n");
  EXPECT_EQ(r.out,
            "\nError. Can`t read \"log_file_name\" parameter from ini file or create the file. "
            "Loging is disabled.\n"
            "Tossing packet: p.pkt - Ok. (   1 message(s) is read)\n"
            "Inbound packets: 1, messages: 1\n"
            "Filtering...\n"
            "Created packets: " +
                FirstPdbName() + ";\nDone.\n");
}

// Each warning once, and standard output and the log as in the run without what it names.
TEST_F(DiagnosticsTest, ConfigWarnings) {
  WriteFile(Sub("in/p.pkt"), MailPacket({{.msgid = 0x101, .subject = "a"}}));
  const std::string head = "[Directories]\nInbound=in\nTossed_PDB=out\n";
  // A duplicate database is named but no size is given, so the default of 0 leaves the check off.
  // Settings that fall back to that default can therefore be compared with this plain run.
  const std::string options = "[Options]\nlog_file_name=run.log\nDupCheckerFileName=dupes.db\n";
  WriteFile(Sub("toss_cfg.ini"), head + options);
  const RunResult plain = Run();
  const std::string plain_log = Log();
  ASSERT_EQ(plain.exit_code, 0);
  ASSERT_EQ(plain.err, "");
  struct Case {
    const char* name;
    std::string config;
    // In the order in which they are printed, for the loop joins them into one text. An empty list
    // demands complete silence on standard error.
    std::vector<std::string> warnings;  // after "vandrel: toss_cfg.ini: "
  };
  const std::string filters = "[output_filters]\narea:$ALL$\n";
  // A new case must leave the toss itself unchanged, since its output is compared with the plain
  // run. A repeated line is reported once: "su.general" stands twice in its list and yields one
  // warning. The NUL is the first byte after head and options, so its offset is the sum of their
  // sizes, and the misspelt section behind it brings no warning. 0xFFFFFFFF read as a signed
  // 32-bit number is -1. The bytes E0 A0 A7 form one valid UTF-8 character, so validity alone must
  // not trigger the encoding warning.
  const Case cases[] = {
      {"unknown section",
       head + options + "[Optoins]\nDupCheckerFileSize=64\n",
       {"unknown section [Optoins]"}},
      {"unknown key",
       head + options + "DupCheckFileName=dupes.db\n",
       {"unknown key DupCheckFileName in [Options]"}},
      {"keys of features to come", head + options + "unpack_bundles=0\nnetmail_area=\n", {}},
      {"not a number: no duplicate check",
       head + options + "DupCheckerFileSize=64k\n",
       {"DupCheckerFileSize=64k is not a 32-bit integer; the default 0 is used"}},
      {"byte-order mark before a comment",
       "\xEF\xBB\xBF; settings\n" + head + options,
       {"starts with a UTF-8 byte-order mark, which is skipped"}},
      {"NUL",
       head + options + std::string(1, '\0') + "[Optoins]\n",
       {"a NUL byte at offset " + std::to_string(head.size() + options.size()) +
        " ends the settings; none after it is read"}},
      {"area list lines that can never match, the same one twice",
       head + options + "auto_fill_area_list=0\n[area_list]\nsu.general\nTEST.ECHO\nRU.LINUX \n" +
           "su.general\n",
       {"[area_list] line \"su.general\" can never match: area tags are held in upper case, "
        "without blanks around them",
        "[area_list] line \"RU.LINUX \" can never match: area tags are held in upper case, "
        "without blanks around them"}},
      {"a mask in UTF-8",
       head + options + filters + "mask:Иван Петров,*,*,*\naction:delete\n",
       {"[output_filters] line \"mask:Иван Петров,*,*,*\" is written in UTF-8, but is read as "
        "code page 1251, so it matches nothing: save the file in that code page"}},
      {"masks in 1251 and in 866, this one valid UTF-8 by chance (\"раз\", three bytes)",
       head + options + filters +
           "mask:\xC8\xE2\xE0\xED,*,*,*\nmask:*,*,*,\xE0\xA0\xA7\naction:delete\n",
       {}},
      {"a ring size that reads as negative; 0 is the quiet off",
       head + options + "DupCheckerFileSize=0xFFFFFFFF\n",
       {"DupCheckerFileSize=0xFFFFFFFF reads as -1, so there is no duplicate check (0 turns it "
        "off)"}},
      {"dropped filter lines, the same one twice",
       head + options + filters + "mask:*\naction:copy\naction:copy\nnote:x\n",
       {"[output_filters] line \"mask:*\" is dropped: a mask without an action after it",
        "[output_filters] line \"action:copy\" is dropped: not an action (copy AREA, move AREA "
        "or delete)",
        "[output_filters] line \"note:x\" is dropped: not an area:, mask: or action: line"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Forget();
    WriteFile(Sub("toss_cfg.ini"), c.config);
    RunResult r = Run();
    std::string want;
    for (const auto& w : c.warnings) want += "vandrel: " + Cfg() + ": " + w + "\n";
    // Comparing the whole text also catches a warning printed twice or in another order.
    EXPECT_EQ(r.err, want);
    EXPECT_EQ(r.exit_code, 0);
    // The warnings may not leak into standard output or, as the next check shows, into the log.
    EXPECT_EQ(r.out, plain.out);
    EXPECT_EQ(Log(), plain_log);
  }

  // A byte-order mark right before the first section, as Windows editors write it, once hid the
  // directories (exit 28); it is skipped, and the run is the run without it.
  Forget();
  // Here the mark touches the [Directories] line itself, whereas the case in the table has a
  // comment between them.
  WriteFile(Sub("toss_cfg.ini"), "\xEF\xBB\xBF" + head + options);
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, plain.out);
  EXPECT_EQ(Log(), plain_log);
  EXPECT_EQ(r.err,
            "vandrel: " + Cfg() + ": starts with a UTF-8 byte-order mark, which is skipped\n");
}

// A name with no room for ".vdtossed" within the 255 bytes of a file name was tossed again by
// every run; now the commit deletes it under its own name.
TEST_F(DiagnosticsTest, PacketNameTooLongForTheSetAsideSuffixIsDeletedOnce) {
  // 247 letters and ".pkt" make 251 bytes, a valid file name, but the nine bytes of the suffix
  // would bring it to 260.
  const std::string name = std::string(247, 'L') + ".pkt";
  WriteFile(Sub("in/" + name), MailPacket({{.subject = "long"}}));
  WriteConfig("log_file_name=run.log\ndelete_pkt_after_toss=1");
  RunResult first = Run();
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out, "\nTossing packet: " + name +
                           " - Read & deleted. (   1 message(s) is read)\n"
                           "Inbound packets: 1, messages: 1\n"
                           "Filtering...\n"
                           "Created packets: " +
                           FirstPdbName() + ";\nDone.\n");
  // The deletion must have happened in the first run, or the second would read the packet again.
  EXPECT_TRUE(Files("in").empty());
  RunResult second = Run();
  // With nothing inbound the run prints just its closing line, without even the packet count.
  EXPECT_EQ(second.out, "\nDone.\n");
  // One copy after two runs: the message was neither lost nor delivered again.
  EXPECT_EQ(Placement(ReadRecords(Sub("out"))), std::vector<std::string>{"TEST.ECHO|long"});
}

}  // namespace
}  // namespace vandrel::testing
