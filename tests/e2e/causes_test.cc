// Every failure explained where the user looks: start-up failures name the path and the key it
// came from, a full disk names the file and the host's words, an undone run says so, causes never
// split a line of standard output (2>&1), log_causes=1 puts them in the log too, and
// rename_bad_packets=1 sets a bad packet aside once so that later runs are quiet.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/console.h"
#include "driver/run.h"
#include "platform/fault_platform.h"
#include "platform/mem_platform.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/e2e_mail.h"
#include "tests/e2e/e2e_mount.h"

namespace vandrel::testing {
namespace {

class CausesTest : public E2ETest {
 protected:
  std::string Log() const { return ReadFile(Sub("run.log")); }
  std::string Cfg() const { return Sub("toss_cfg.ini"); }
  // Standard error merged into standard output, as cron mail and journald have them.
  RunResult RunMerged() {
    return RunProgram({"/bin/sh", "-c", "'" + Sub("vandrel") + "' 2>&1"}, dir_.path(),
                      {{"VANDREL_FIXED_TIME", "2003-01-05 14:30:01"}});
  }
  // A packet of one message, cut before its terminating zero word.
  static std::string CutPacket() {
    const std::string whole = MailPacket({{.subject = "cut"}});
    return whole.substr(0, whole.size() - 2);
  }
};

TEST_F(CausesTest, StartUpFailuresNameThePathAndTheKey) {
  struct Case {
    const char* name;
    std::string directories;
    std::string out;
    std::string err;
  };
  const std::string missing = Sub("nosuch/out");
  const Case cases[] = {
      {"no Inbound key", "Tossed_PDB=out\n",
       "\nError. Can`t read \"inbound\" parameter from " + Cfg() + ".\n",
       "vandrel: " + Cfg() + ": no Inbound key in [Directories] (or it is empty)\n"},
      {"empty Tossed_PDB key", "Inbound=in\nTossed_PDB=\n",
       "\nError. Can`t read \"tossed_pdb\" parameter from " + Cfg() + ".\n",
       "vandrel: " + Cfg() + ": no Tossed_PDB key in [Directories] (or it is empty)\n"},
      {"absent inbound", "Inbound=\"nosuch\"\nTossed_PDB=out\n",
       "\nThe \"inbound\" dir is absent.\n",
       "vandrel: nosuch: the Inbound directory of " + Cfg() + ": No such file or directory\n"},
      {"absent output", "Inbound=in\nTossed_PDB=" + missing + "\n",
       "\nThe \"tossed_pdb\" dir is absent.\n",
       "vandrel: " + missing + ": the Tossed_PDB directory of " + Cfg() +
           ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Cfg(), "[Directories]\n" + c.directories + "[Options]\nlog_file_name=run.log\n");
    const RunResult r = Run();
    EXPECT_EQ(r.exit_code, 28);
    EXPECT_EQ(r.out, c.out);  // as it always was
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(FileExists(Sub("run.log")));
  }
}

TEST_F(CausesTest, MergedOutputKeepsEveryLineWhole) {
  WriteFile(Sub("in/bad.pkt"), CutPacket());
  WriteFile(Sub("in/good.pkt"), MailPacket({{.subject = "good"}}));
  WriteConfig("log_file_name=run.log\nunknown_key=1");
  const RunResult r = RunMerged();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "\nvandrel: " + Cfg() +
                       ": unknown key unknown_key in [Options]\n"
                       "Tossing packet: bad.pkt - Error.\n"
                       "vandrel: in/bad.pkt: the packet ends without its terminating zero word\n"
                       "Tossing packet: good.pkt - Ok. (   1 message(s) is read)\n"
                       "Inbound packets: 1, messages: 1\n"
                       "Filtering...\n"
                       "Created packets: " +
                       FirstPdbName() + ";\nDone.\n");
  // Without log_causes the log is as it was: the fixed texts alone.
  EXPECT_EQ(Log(),
            "14:30:01 05 Jan 2003, \r\n"
            "14:30:01 Processing inbound packet bad.pkt - Error\r\n"
            "14:30:01 Processing inbound packet good.pkt - Ok (   1 message(s) is read)\r\n"
            "14:30:01 Inbound packets: 1, messages: 1\r\n"
            "14:30:01 Filtering...\r\n"
            "14:30:01 Created packets: " +
                FirstPdbName() + ";\r\n\r\n");
}

TEST_F(CausesTest, LogCausesWritesEachAfterItsFixedText) {
  WriteFile(Sub("in/bad.pkt"), CutPacket());
  WriteFile(Sub("in/good.pkt"), MailPacket({{.subject = "good"}}));
  // A database that cannot be read: its cause comes after "...Fails", inside no line, and the
  // run ends there.
  MakeDir(Sub("dupes.dat"));
  WriteConfig(
      "log_file_name=run.log\nlog_causes=1\nunknown_key=1\nDupCheckerFileName=dupes.dat\n"
      "DupCheckerFileSize=1024");
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 1);
  const std::string dup_cause =
      "vandrel: dupes.dat: the duplicate database cannot be read (not a file but a directory), "
      "so the run tosses nothing rather than deliver mail twice; should it stay so, move it away "
      "to start a new ring";
  const std::string cfg_cause = "vandrel: " + Cfg() + ": unknown key unknown_key in [Options]";
  EXPECT_EQ(r.err, cfg_cause + "\n" + dup_cause + "\n");
  EXPECT_EQ(Log(), "14:30:01 05 Jan 2003, \r\n14:30:01 " + cfg_cause +
                       "\r\n"
                       "14:30:01 Loading Duplicates Database...Fails\r\n"
                       "14:30:01 " +
                       dup_cause +
                       "\r\n"
                       "14:30:01 Run-time error.\r\n\r\n");

  // A packet's cause follows the line of its "Error".
  std::filesystem::remove_all(Sub("dupes.dat"));
  std::filesystem::remove(Sub("run.log"));
  r = Run();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, cfg_cause +
                       "\nvandrel: in/bad.pkt: the packet ends without its terminating zero "
                       "word\n");
  EXPECT_EQ(Log(),
            "14:30:01 05 Jan 2003, \r\n14:30:01 " + cfg_cause +
                "\r\n"
                "14:30:01 Processing inbound packet bad.pkt - Error\r\n"
                "14:30:01 vandrel: in/bad.pkt: the packet ends without its terminating zero "
                "word\r\n"
                "14:30:01 Processing inbound packet good.pkt - Ok (   1 message(s) is read)\r\n"
                "14:30:01 Inbound packets: 1, messages: 1\r\n"
                "14:30:01 Check for duplicates... 0 duplicates is found\r\n"
                "14:30:01 Filtering...\r\n"
                "14:30:01 Created packets: " +
                FirstPdbName() + ";\r\n\r\n");
}

// The "vandrel: out/: Stream write error": now the file and the host's words, and the
// undone run says what it gave back.
TEST_F(CausesTest, FullFileSystemNamesTheFile) {
  TmpfsMount out(Sub("out"), "size=32k");
  if (!out.ok()) GTEST_SKIP() << "the host lets this test mount no tmpfs";
  std::vector<Mail> mails;
  for (int i = 0; i < 300; ++i) mails.push_back({.subject = "message " + std::to_string(i)});
  WriteFile(Sub("in/a.pkt"), MailPacket(mails));
  WriteConfig("delete_pkt_after_toss=1\nlog_file_name=run.log\nlog_causes=1");
  const RunResult r = Run();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "vandrel: out/" + FirstPdbName() +
                       ".vdnew: cannot write file: No space left on device\n"
                       "vandrel: rolled back: 1 packet(s) restored, no output kept\n");
  EXPECT_NE(r.out.find("Filtering...\nRun-time error.\n"), std::string::npos) << r.out;
  EXPECT_EQ(Files("in"), std::vector<std::string>{"a.pkt"});
  EXPECT_TRUE(Files("out").empty());
  const std::string log = Log();
  EXPECT_NE(log.find("14:30:01 Run-time error.\r\n14:30:01 vandrel: out/"), std::string::npos)
      << log;
}

TEST_F(CausesTest, RenameBadPacketsOnceOverTwoRuns) {
  WriteFile(Sub("in/bad.pkt"), CutPacket());
  WriteFile(Sub("in/bad.pkt.bad"), "an earlier one, kept");
  WriteFile(Sub("in/good.pkt"), MailPacket({{.subject = "good"}}));
  WriteFile(Sub("in/junk.su0"), "not a ZIP archive at all");
  WriteFile(Sub("a_file"), "x");
  const std::string options =
      "log_file_name=run.log\ndelete_pkt_after_toss=1\nunpack_bundles=1\nrename_bad_packets=1\n";

  // A run that is undone renames nothing.
  WriteFile(Cfg(), "[Directories]\nInbound=in\nTossed_PDB=a_file\n[Options]\n" + options);
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Files("in"),
            (std::vector<std::string>{"bad.pkt", "bad.pkt.bad", "good.pkt", "junk.su0"}));

  WriteConfig(options);
  r = Run();
  EXPECT_EQ(r.exit_code, 0);
  // Standard output as without the setting.
  EXPECT_EQ(r.out,
            "\nUnpacking bundle: junk.su0 - Error.\n"
            "Tossing packet: bad.pkt - Error.\n"
            "Tossing packet: good.pkt - Read & deleted. (   1 message(s) is read)\n"
            "Inbound packets: 1, messages: 1\n"
            "Filtering...\n"
            "Created packets: " +
                FirstPdbName() + ";\nDone.\n");
  EXPECT_NE(r.err.find("vandrel: in/bad.pkt: the packet ends without its terminating zero word\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("vandrel: in/junk.su0: refused for its content; renamed to "
                       "in/junk.su0.bad\n"
                       "vandrel: in/bad.pkt: refused for its content; renamed to "
                       "in/bad.pkt.1.bad\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Files("in"),
            (std::vector<std::string>{"bad.pkt.1.bad", "bad.pkt.bad", "junk.su0.bad"}));
  EXPECT_EQ(ReadFile(Sub("in/bad.pkt.bad")), "an earlier one, kept");
  EXPECT_EQ(ReadFile(Sub("in/bad.pkt.1.bad")), CutPacket());

  // The next run is quiet.
  r = Run({{"VANDREL_FIXED_TIME", "2003-01-06 14:30:01"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "\nDone.\n");
  EXPECT_EQ(r.err, "");
}

constexpr const char* kConfigPath = "/prog/toss_cfg.ini";

// An in-memory world of the two directories, the given options and packets.
MemPlatform MemWorld(const std::string& options,
                     const std::vector<std::pair<std::string, std::string>>& packets) {
  MemPlatform fs;
  for (const char* dir : {"/prog", "/in", "/out"}) fs.MakeDir(dir);
  fs.WriteFile(kConfigPath,
               "[Directories]\nInbound=/in\nTossed_PDB=/out\n[Options]\n" + options + "\n");
  for (const auto& [name, bytes] : packets) fs.WriteFile("/in/" + name, bytes);
  return fs;
}

// The number (from 1) of the first operation of a clean run on a copy of `fs` that begins with
// `prefix`; 0 when there is none.
int64_t FirstOp(const MemPlatform& fs, std::string_view prefix) {
  MemPlatform copy = fs.Snapshot();
  FaultPlatform counting(copy);
  counting.RecordOps(true);
  StringConsole console;
  if (RunVandrel(counting, kConfigPath, console) != 0) return 0;
  const std::vector<std::string>& ops = counting.recorded();
  for (size_t i = 0; i < ops.size(); ++i)
    if (ops[i].starts_with(prefix)) return static_cast<int64_t>(i) + 1;
  return 0;
}

// The full disk of the fault platform, for hosts where no tmpfs can be mounted: the journal of
// the commit is the file that does not fit.
TEST(CausesInProcessTest, FullDiskOfTheFaultPlatform) {
  MemPlatform fs = MemWorld("delete_pkt_after_toss=1", {{"a.pkt", MailPacket({{.subject = "a"}})},
                                                        {"b.pkt", MailPacket({{.subject = "b"}})}});
  const int64_t journal_write = FirstOp(fs, "Write /out/vandrel.vdjournal.vdjnew ");
  ASSERT_NE(journal_write, 0);
  const std::string cause =
      "vandrel: /out/vandrel.vdjournal.vdjnew: cannot write file: No space left on device\n";
  {
    MemPlatform copy = fs.Snapshot();
    FaultPlatform full(copy);
    full.SetErrno(ENOSPC);
    full.FailAt(journal_write);
    StringConsole console;
    EXPECT_EQ(RunVandrel(full, kConfigPath, console), 1);
    EXPECT_EQ(console.errors(),
              cause + "vandrel: rolled back: 2 packet(s) restored, no output kept\n");
    EXPECT_NE(console.text().find("Created packets: "), std::string::npos);
    EXPECT_EQ(copy.List("/in"), (std::vector<std::string>{"a.pkt", "b.pkt"}));
  }
  // A host that fails everything from then on cannot give the packets back now.
  FaultPlatform dead(fs);
  dead.SetErrno(ENOSPC);
  dead.FailFrom(journal_write);
  StringConsole console;
  EXPECT_EQ(RunVandrel(dead, kConfigPath, console), 1);
  EXPECT_EQ(console.errors(), cause +
                                  "vandrel: rolled back: 0 packet(s) restored, 2 left aside for "
                                  "the next run to restore, no output kept\n");
  StringConsole next;
  EXPECT_EQ(RunVandrel(fs, kConfigPath, next), 0);
  EXPECT_EQ(next.errors(), "");
  EXPECT_NE(next.text().find("Inbound packets: 2, messages: 2\n"), std::string::npos);
}

// A packet the host fails to read is no bad packet: it keeps its name for a later run.
TEST(CausesInProcessTest, HostReadErrorIsNeverRenamed) {
  MemPlatform fs = MemWorld("rename_bad_packets=1", {{"a.pkt", MailPacket({{.subject = "a"}})}});
  const int64_t read = FirstOp(fs, "Read /in/a.pkt ");
  ASSERT_NE(read, 0);
  FaultPlatform faulty(fs);
  faulty.FailAt(read);
  StringConsole console;
  EXPECT_EQ(RunVandrel(faulty, kConfigPath, console), 0);
  EXPECT_EQ(console.errors(), "vandrel: /in/a.pkt: cannot read file: Input/output error\n");
  EXPECT_EQ(fs.List("/in"), std::vector<std::string>{"a.pkt"});
}

}  // namespace
}  // namespace vandrel::testing
