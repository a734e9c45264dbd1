// Settings that do less than they seem to, found while the run works (those found in the file
// alone are in diagnostics_test.cc): each draws one warning on standard error, and a run
// without such a fault draws none.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/e2e_mail.h"
#include "tests/e2e/e2e_mount.h"
#include "util/strutil.h"

namespace vandrel::testing {
namespace {

// One message a key, with CR line ends, or LF ones.
std::string Packet(int messages, bool lf_line_ends = false) {
  std::vector<Mail> mails;
  for (int i = 1; i <= messages; ++i)
    mails.push_back({.msgid = static_cast<uint32_t>(i),
                     .subject = StrPrintf("m%d", i),
                     .lf_line_ends = lf_line_ends});
  return MailPacket(mails);
}

class SettingsWarningsTest : public E2ETest {
 protected:
  // The warning as the program writes it for `path` relative to the run's directory, or for the
  // configuration file when empty.
  std::string Warning(const std::string& reason, const std::string& path = "") {
    return "vandrel: " + (path.empty() ? Sub("toss_cfg.ini") : path) + ": " + reason + "\n";
  }
};

TEST_F(SettingsWarningsTest, EachFaultIsNamedOnceAndACleanRunSaysNothing) {
  struct Case {
    const char* name;
    std::string options, more;
    int messages;
    bool lf_line_ends;
    std::string want_err;  // all of standard error
  };
  const Case cases[] = {
      {"clean",
       "auto_fill_area_list=0\ndrop_linefeeds=1\nDupCheckerFileName=dupes.dat\n"
       "DupCheckerFileSize=64\nlog_file_name=vandrel.log",
       "[area_list]\nTEST.ECHO\n", 3, true, ""},
      {"a ring smaller than the run's keys", "DupCheckerFileName=dupes.dat\nDupCheckerFileSize=16",
       "", 11, false,
       Warning("the ring of DupCheckerFileSize=16 holds 4 MSGIDs, but this run added 11: the "
               "oldest are forgotten already, and mail sent again is not found as duplicate",
               "dupes.dat")},
      {"LF line ends without drop_linefeeds", "", "", 2, true,
       Warning("its messages end their lines with LF, which drop_linefeeds=0 keeps in the text "
               "(their AREA, MSGID and other control lines are not read as such); "
               "drop_linefeeds=1 reads it",
               "in/run.pkt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& f : Files("out")) std::remove(Sub("out/" + f).c_str());
    std::remove(Sub("dupes.dat").c_str());
    WriteConfig(c.options, c.more);
    WriteFile(Sub("in/run.pkt"), Packet(c.messages, c.lf_line_ends));
    const RunResult r = Run();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.err, c.want_err);
    EXPECT_NE(r.out.find("Done."), std::string::npos) << r.out;
  }
}

// A log on a full file system: /dev/full would do, but a device is no log the run opens.
TEST_F(SettingsWarningsTest, LogThatCannotBeWritten) {
  std::filesystem::create_directories(Sub("logfs"));
  TmpfsMount mount(Sub("logfs"), "size=4k");
  if (!mount.ok()) GTEST_SKIP() << "this host does not let the test mount a tmpfs";
  {
    std::FILE* filler = std::fopen(Sub("logfs/filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    const std::string block(1024, 'x');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
           std::fflush(filler) == 0) {
    }
    std::fclose(filler);
  }
  const std::string log = Sub("logfs/run.log");
  WriteConfig("log_file_name=" + log);
  WriteFile(Sub("in/run.pkt"), Packet(2));
  const RunResult r = Run();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, Warning("cannot write the log: lines of this run are missing from it", log));
  EXPECT_NE(r.out.find("Created packets: "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vandrel::testing
