// "Read & not deleted.": a packet to be deleted is set aside before its mail joins the store. One
// that cannot be set aside stays in the inbound with its mail for a later run, and the run goes
// on with the others: no run fails for it, and no message comes twice.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/console.h"
#include "driver/run.h"
#include "platform/mem_platform.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/e2e_mail.h"
#include "tests/e2e/e2e_mount.h"

namespace vandrel::testing {
namespace {

std::vector<std::string> Subjects(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const Record& r : records) out.push_back(r.subject);
  std::sort(out.begin(), out.end());
  return out;
}

class SetAsideTest : public E2ETest {
 protected:
  void WritePackets() {
    WriteFile(Sub("in/a.pkt"), MailPacket({{.subject = "a1"}, {.subject = "a2"}}));
    WriteFile(Sub("in/b.pkt"), MailPacket({{.subject = "b1"}}));
    WriteFile(Sub("in/c.pkt"), MailPacket({{.subject = "c1"}, {.subject = "c2"}}));
  }
  std::string Log() const { return ReadFile(Sub("run.log")); }
  const std::vector<std::string> all_ = {"a1", "a2", "b1", "c1", "c2"};
};

TEST_F(SetAsideTest, OnePacketThatCannotBeSetAsideWaitsForTheNextRun) {
  WritePackets();
  // The name the packet would be set aside under is taken (by a directory, which recovery leaves
  // alone): the host refuses the rename.
  MakeDir(Sub("in/b.pkt.vdtossed"));
  WriteConfig("delete_pkt_after_toss=1\nlog_file_name=run.log");
  RunResult r = Run();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "\nTossing packet: a.pkt - Read & deleted. (   2 message(s) is read)\n"
            "Tossing packet: b.pkt - Read & not deleted. (   1 message(s) is read)\n"
            "Tossing packet: c.pkt - Read & deleted. (   2 message(s) is read)\n"
            "Inbound packets: 2, messages: 4\n"
            "Filtering...\n"
            "Created packets: " +
                FirstPdbName() + ";\nDone.\n");
  EXPECT_EQ(r.err,
            "vandrel: in/b.pkt: cannot set the packet aside: File exists; it stays in the inbound "
            "and is not tossed\n");
  // The log as the old flow wrote it for such a packet.
  EXPECT_NE(Log().find("14:30:01 Processing inbound packet b.pkt - Ok (   1 message(s) is read)\r\n"
                       "14:30:01 Delete inbound packet b.pkt\r\n"
                       "14:30:01 Processing inbound packet c.pkt"),
            std::string::npos)
      << Log();
  EXPECT_EQ(Subjects(ReadRecords(Sub("out"))), (std::vector<std::string>{"a1", "a2", "c1", "c2"}));
  EXPECT_EQ(Files("in"), (std::vector<std::string>{"b.pkt", "b.pkt.vdtossed"}));

  std::filesystem::remove(Sub("in/b.pkt.vdtossed"));
  r = Run({{"VANDREL_FIXED_TIME", "2003-01-06 14:30:01"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Subjects(ReadRecords(Sub("out"))), all_);
  EXPECT_TRUE(Files("in").empty());
}

// An inbound the tosser can never write delivers nothing, loudly, on every run; once it can be
// written, the next run delivers each message once.
TEST_F(SetAsideTest, ReadOnlyInboundDeliversNothingUntilWritable) {
  TmpfsMount in(Sub("in"), "size=1m");
  if (!in.ok()) GTEST_SKIP() << "the host lets this test mount no tmpfs";
  WritePackets();
  ASSERT_TRUE(in.SetReadOnly(true));
  WriteConfig(
      "delete_pkt_after_toss=1\nlog_file_name=run.log\nDupCheckerFileName=dupes.dat\n"
      "DupCheckerFileSize=4096");
  for (const char* time : {"2003-01-05 14:30:01", "2003-01-05 14:45:01"}) {
    SCOPED_TRACE(time);
    const RunResult r = Run({{"VANDREL_FIXED_TIME", time}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "\nTossing packet: a.pkt - Read & not deleted. (   2 message(s) is read)\n"
              "Tossing packet: b.pkt - Read & not deleted. (   1 message(s) is read)\n"
              "Tossing packet: c.pkt - Read & not deleted. (   2 message(s) is read)\n"
              "Inbound packets: 0, messages: 0\n"
              "Check for duplicates... 0 duplicates is found\n"
              "Done.\n");
    std::string want;
    for (const char* p : {"a", "b", "c"})
      want += std::string("vandrel: in/") + p +
              ".pkt: cannot set the packet aside: Read-only file system; it stays in the inbound "
              "and is not tossed\n";
    EXPECT_EQ(r.err, want);
    EXPECT_EQ(Files("in"), (std::vector<std::string>{"a.pkt", "b.pkt", "c.pkt"}));
    EXPECT_TRUE(ReadRecords(Sub("out")).empty());
  }
  ASSERT_TRUE(in.SetReadOnly(false));
  const RunResult r = Run({{"VANDREL_FIXED_TIME", "2003-01-05 15:00:01"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Inbound packets: 3, messages: 5\n"), std::string::npos) << r.out;
  EXPECT_EQ(Subjects(ReadRecords(Sub("out"))), all_);
  EXPECT_TRUE(Files("in").empty());
}

// The same on the in-memory platform, for hosts where no tmpfs can be mounted: every rename in
// the inbound is refused.
class NoRenameInInbound : public PlatformWrapper {
 public:
  using PlatformWrapper::PlatformWrapper;
  IoStatus RenameFile(const std::string& from, const std::string& to, bool replace) override {
    if (refuse && from.starts_with("/in/")) return IoStatus::Failure(EACCES);
    return PlatformWrapper::RenameFile(from, to, replace);
  }
  bool refuse = true;
};

TEST(SetAsideInProcessTest, UnwritableInboundKeepsEveryPacket) {
  MemPlatform fs;
  for (const char* dir : {"/prog", "/in", "/out"}) fs.MakeDir(dir);
  fs.WriteFile("/prog/toss_cfg.ini",
               "[Directories]\nInbound=/in\nTossed_PDB=/out\n[Options]\n"
               "delete_pkt_after_toss=1\nrename_bad_packets=1\nlog_file_name=/log.txt\n");
  fs.WriteFile("/in/a.pkt", MailPacket({{.subject = "a1"}, {.subject = "a2"}}));
  fs.WriteFile("/in/b.pkt", MailPacket({{.subject = "b1"}}));
  const std::string bad = MailPacket({{.subject = "bad"}});
  fs.WriteFile("/in/bad.pkt", bad.substr(0, bad.size() - 2));
  NoRenameInInbound host(fs);
  StringConsole console;
  EXPECT_EQ(RunVandrel(host, "/prog/toss_cfg.ini", console), 0);
  EXPECT_EQ(console.text(),
            "\nTossing packet: a.pkt - Read & not deleted. (   2 message(s) is read)\n"
            "Tossing packet: b.pkt - Read & not deleted. (   1 message(s) is read)\n"
            "Tossing packet: bad.pkt - Error.\n"
            "Inbound packets: 0, messages: 0\n"
            "Done.\n");
  // A bad packet that cannot be renamed is told again by the next run, and costs nothing else.
  EXPECT_EQ(console.errors(),
            "vandrel: /in/a.pkt: cannot set the packet aside: Permission denied; it stays in the "
            "inbound and is not tossed\n"
            "vandrel: /in/b.pkt: cannot set the packet aside: Permission denied; it stays in the "
            "inbound and is not tossed\n"
            "vandrel: /in/bad.pkt: the packet ends without its terminating zero word\n"
            "vandrel: /in/bad.pkt: refused for its content; cannot rename it to *.bad: "
            "Permission denied\n");
  EXPECT_EQ(fs.List("/in"), (std::vector<std::string>{"a.pkt", "b.pkt", "bad.pkt"}));
  EXPECT_TRUE(fs.List("/out").empty());

  host.refuse = false;
  StringConsole next;
  EXPECT_EQ(RunVandrel(host, "/prog/toss_cfg.ini", next), 0);
  EXPECT_NE(next.text().find("Inbound packets: 2, messages: 3\n"), std::string::npos)
      << next.text();
  EXPECT_EQ(fs.List("/in"), std::vector<std::string>{"bad.pkt.bad"});
  int records = 0;
  for (const auto& e : fs.FindFiles("/out/*.pdb", false)) {
    MessageStore db(fs);
    db.LoadFromFile("/out/" + e.name);
    records += db.Count();
  }
  EXPECT_EQ(records, 3);
}

}  // namespace
}  // namespace vandrel::testing
