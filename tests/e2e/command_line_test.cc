// The command line of the real binary: answers that start no toss, a configuration file given
// with --config, and the reason why a configuration file cannot be read.
#include "driver/command_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/e2e_mail.h"

namespace vandrel::testing {
namespace {

using Strings = std::vector<std::string>;

// Each test lays out its files below the fixture's directory, starts the program through RunWith
// and then compares the exit code and the printed text.
class CommandLineTest : public E2ETest {
 protected:
  // The program is started by its path inside the test directory, so the settings file beside it
  // is the test's own. The fixed time keeps the clock out of the results.
  RunResult RunWith(const Strings& args, const std::string& cwd) {
    Strings argv = {Sub("vandrel")};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, cwd, {{"VANDREL_FIXED_TIME", "2003-01-05 14:30:01"}});
  }
};

TEST_F(CommandLineTest, AnswersStartNoToss) {
  // With deletion switched on and a packet waiting, a toss begun by mistake would show: the packet
  // would go, out/ would fill or the log would appear. The last three checks of the loop look for
  // these traces.
  WriteConfig("delete_pkt_after_toss=1\nlog_file_name=vandrel.log");
  WriteFile(Sub("in/0001.pkt"), MailPacket({{.msgid = 0x101, .subject = "kept"}}));
  const std::string usage = UsageText();
  struct Case {
    Strings args;
    int exit_code;
    std::string out, err;
  };
  // Usage goes to standard output with exit code 0 when asked for, and to standard error after the
  // reason with exit code 2 otherwise. Help wins over --version even when it comes second, but
  // "--help -x" is refused, so an early --help does not stop the later arguments from being
  // checked.
  const Case cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"--version"}, 0, "vandrel " VANDREL_VERSION "\n", ""},
      {{"--version", "--help"}, 0, usage, ""},
      {{"-c", "toss_cfg.ini", "--version"}, 0, "vandrel " VANDREL_VERSION "\n", ""},
      {{"--config"}, 2, "", "vandrel: --config needs a file name\n" + usage},
      {{"-c", "toss_cfg.ini", "-c", "toss_cfg.ini"}, 2, "", "vandrel: -c is given twice\n" + usage},
      {{"toss_cfg.ini"}, 2, "", "vandrel: unknown argument \"toss_cfg.ini\"\n" + usage},
      {{"--help", "-x"}, 2, "", "vandrel: unknown argument \"-x\"\n" + usage},
  };
  for (const Case& c : cases) {
    // The label reads the first argument unconditionally, so a case with an empty argument list
    // must not be added here.
    const std::string name = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    RunResult r = RunWith(c.args, dir_.path());
    EXPECT_EQ(r.exit_code, c.exit_code) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
    EXPECT_EQ(Files("in"), Strings{"0001.pkt"}) << name;
    EXPECT_EQ(Files("out"), Strings{}) << name;
    EXPECT_FALSE(FileExists(Sub("vandrel.log"))) << name;
  }
}

TEST_F(CommandLineTest, ConfigFromAnotherDirectory) {
  // The file beside the program names directories that do not exist: reading it would fail.
  WriteFile(Sub("toss_cfg.ini"), "[Directories]\nInbound=nowhere\nTossed_PDB=nowhere\n");
  MakeDir(Sub("etc"));
  WriteFile(Sub("etc/fido.ini"), "[Directories]\nInbound=in\nTossed_PDB=out\n");
  struct Case {
    const char* point;  // the current directory of the run, below the test's directory
    Strings args;
  };
  const Case cases[] = {
      {"point1", {"--config", "../etc/fido.ini"}},
      {"point2", {"-c", Sub("etc/fido.ini")}},
  };
  for (const Case& c : cases) {
    // Both runs share one file in etc/, yet each has its own in/ and out/. The relative
    // directories in that file must therefore be taken from the current directory of the run, not
    // from where the file lies.
    const std::string point = Sub(c.point);
    MakeDir(point + "/in");
    MakeDir(point + "/out");
    WriteFile(point + "/in/0001.pkt", MailPacket({{.msgid = 0x101, .subject = c.point}}));
    RunResult r = RunWith(c.args, point);
    EXPECT_EQ(r.exit_code, 0) << c.point << ": " << r.out << r.err;
    EXPECT_NE(r.out.find("Tossing packet: 0001.pkt - Ok."), std::string::npos) << r.out;
    const std::vector<Record> records = ReadRecords(point + "/out");
    ASSERT_EQ(records.size(), 1u) << c.point;
    EXPECT_EQ(records[0].subject, c.point);
  }
  // Nothing may land in the out/ beside the program, whose own settings file must stay unread.
  EXPECT_EQ(Files("out"), Strings{});
}

TEST_F(CommandLineTest, MessagesNameTheGivenFile) {
  MakeDir(Sub("etc"));
  // Inbound is left out on purpose, to provoke the message that quotes the file name as typed.
  WriteFile(Sub("etc/fido.ini"), "[Directories]\nTossed_PDB=out\n");
  RunResult r = RunWith({"--config", "etc/fido.ini"}, dir_.path());
  EXPECT_EQ(r.exit_code, 28);
  EXPECT_EQ(r.out, "\nError. Can`t read \"inbound\" parameter from etc/fido.ini.\n");
}

TEST_F(CommandLineTest, UnreadableConfigSaysWhyOnStandardError) {
  MakeDir(Sub("a_directory"));
  struct Case {
    Strings args;
    std::string path;  // as the messages name it
    std::string reason;
  };
  // Without arguments the messages name the full path beside the program; with an option they
  // repeat the name as it was given.
  std::vector<Case> cases = {
      {{}, Sub("toss_cfg.ini"), "No such file or directory"},
      {{"--config", "missing.ini"}, "missing.ini", "No such file or directory"},
      {{"-c", "a_directory"}, "a_directory", "Is a directory"},
  };
  if (::geteuid() != 0) {  // root reads whatever the mode bits say
    WriteFile(Sub("secret.ini"), "[Directories]\nInbound=in\nTossed_PDB=out\n");
    ::chmod(Sub("secret.ini").c_str(), 0);
    cases.push_back({{"-c", "secret.ini"}, "secret.ini", "Permission denied"});
  }
  for (const Case& c : cases) {
    RunResult r = RunWith(c.args, dir_.path());
    // Exit code and standard output are the same for each cause, even where the file exists, so
    // the reason on standard error is what tells them apart.
    EXPECT_EQ(r.exit_code, 28) << c.path;
    EXPECT_EQ(r.out, "\nError. File: " + c.path + " is not found in current directiry\n");
    EXPECT_EQ(r.err, "vandrel: " + c.path + ": " + c.reason + "\n");
  }
}

// This needs no packets or settings, hence no fixture.
TEST(VandrelDumpTest, Version) {
  RunResult r = RunProgram({ToolPath("vandrel-dump"), "--version"}, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "vandrel-dump " VANDREL_VERSION "\n");
}

}  // namespace
}  // namespace vandrel::testing
