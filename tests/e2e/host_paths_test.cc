// The real binary on a real host: path names split at '/' only, a rename cut off between its link
// and its unlink, and a host failure that is not absence.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/e2e_mail.h"

namespace vandrel::testing {
namespace {

using HostPathsTest = E2ETest;

std::string Hex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += StrPrintf("%02x", c);
  return out;
}

TEST_F(HostPathsTest, BackslashesAndColonsAreBytesOfAName) {
  // Each name is one file in the current directory: no directory part to lock or to miss.
  for (const char* dup_file : {"dupes:v2.dat", "dupes\\v2.dat"}) {
    SCOPED_TRACE(dup_file);
    WriteConfig(std::string("log_file_name=run.log\nDupCheckerFileName=") + dup_file +
                "\nDupCheckerFileSize=64\n");
    WriteFile(Sub("in/a.pkt"), MailPacket({{.msgid = 0x11, .subject = "one"}}));
    RunResult r = Run();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Check for duplicates... 0 duplicates is found\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(ReadFile(Sub(dup_file)).size(), 4u);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(HostPathsTest, TheProgramsOwnPathIsSplitAtTheLastSlash) {
  // Started as DIR/a:b\\vandrel, it reads DIR/toss_cfg.ini.
  WriteConfig("log_file_name=run.log");
  CopyFile(Sub("vandrel"), Sub("a:b\\vandrel"));
  RunResult r = RunProgram({Sub("a:b\\vandrel")}, dir_.path(),
                           {{"VANDREL_FIXED_TIME", "2003-01-05 14:30:01"}});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, "\nDone.\n");
}

TEST_F(HostPathsTest, AJournalStepWhoseTwoNamesAreOneFileCountsAsDone) {
  // A rename by link and unlink, cut off between the two, leaves the new file under both names.
  WriteConfig("log_file_name=run.log");
  const std::string final_name = Sub("out/" + FirstPdbName());
  WriteFile(final_name, "new records");
  ASSERT_EQ(::link(final_name.c_str(), (final_name + ".vdnew").c_str()), 0);
  WriteFile(Sub("in/a.pkt.vdtossed"), MailPacket({{.subject = "tossed"}}));
  WriteFile(Sub("out/vandrel.vdjournal"),
            "VANDREL-JOURNAL 1\nR " + Hex("out/" + FirstPdbName() + ".vdnew") + " " +
                Hex("out/" + FirstPdbName()) + "\nX " + Hex("in/a.pkt.vdtossed") + " \nEND\n");
  for (int run = 0; run < 2; ++run) {
    RunResult r = Run();
    EXPECT_EQ(r.exit_code, 0) << run << r.out << r.err;
    EXPECT_EQ(r.out, "\nDone.\n") << run;
  }
  EXPECT_EQ(Files("out"), std::vector<std::string>{FirstPdbName()});
  EXPECT_EQ(ReadFile(final_name), "new records");
  EXPECT_EQ(Files("in"), std::vector<std::string>{});
}

TEST_F(HostPathsTest, AnInboundThatCannotBeResolvedFailsTheRunWithItsCause) {
  // A symbolic link to itself exists, but what it names cannot be examined or listed.
  ASSERT_EQ(::symlink("loop", Sub("loop").c_str()), 0);
  WriteFile(Sub("toss_cfg.ini"),
            "[Directories]\nInbound=loop\nTossed_PDB=out\n[Options]\nlog_file_name=run.log\n");
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "\nRun-time error.\n");
  EXPECT_EQ(r.err, std::string("vandrel: loop: inbound directory (Inbound): cannot examine: ") +
                       std::strerror(ELOOP) + "\n");
  EXPECT_EQ(ReadFile(Sub("run.log")), "14:30:01 05 Jan 2003, \r\n14:30:01 Run-time error.\r\n\r\n");
}

}  // namespace
}  // namespace vandrel::testing
