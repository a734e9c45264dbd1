// Whole runs on the host's own file system, in a temporary directory, with the N-th file operation
// failing once or from then on: what the in-memory loop proves must hold for the host layer too
// (its renames, share modes and directory locks), and a second run without faults must finish the
// work. Kills and power cuts stay with the in-memory platform, which can stage them.
#include <gtest/gtest.h>

#include <set>

#include "driver/console.h"
#include "driver/run.h"
#include "fidopkt/packet.h"
#include "palmdb/message_store.h"
#include "platform/fault_platform.h"
#include "platform/testing/fixed_clock_platform.h"
#include "platform/whole_file.h"
#include "tests/e2e/e2e_mail.h"
#include "tests/testing/test_util.h"
#include "tools/lib/pkt_writer.h"
#include "util/strutil.h"
#include "util/wildcard.h"

namespace vandrel {
namespace {

using testing::MakeDir;
using testing::NumberedPacket;
using testing::TempDir;
using testing::WriteFile;

class HostFaultTest : public ::testing::Test {
 protected:
  // A fresh world under `root`: the program's directory, an inbound of two packets, an earlier
  // .pdb to append to, and a duplicate database.
  void MakeWorld() {
    root_ = std::make_unique<TempDir>();
    for (const char* d : {"prog", "in", "out", "db"}) MakeDir(Sub(d));
    WriteFile(Sub("prog/toss_cfg.ini"),
              "[Directories]\nInbound=" + Sub("in") + "\nTossed_PDB=" + Sub("out") +
                  "\n[Options]\nappend_to_last_file=1\ndelete_pkt_after_toss=1\n"
                  "pkt_size_limit=1500\nlog_file_name=" +
                  Sub("log.txt") + "\nDupCheckerFileName=" + Sub("db/dupes.dat") +
                  "\nDupCheckerFileSize=4096\n");
    WriteFile(Sub("in/a.pkt"), NumberedPacket("AREA.ONE", 0, 4));
    WriteFile(Sub("in/b.pkt"), NumberedPacket("AREA.TWO", 4, 3));
    MessageStore old(HostPlatform());
    PacketMessage m;
    m.area = "AREA.ONE";
    m.subject = "old";
    old.AddMessage(m);
    old.SaveToFile(Sub("out/old.pdb"));
  }

  std::string Sub(const std::string& name) const { return root_->Sub(name); }

  int Run(Platform& platform, std::string* out) {
    StringConsole console;
    const int code = RunVandrel(platform, Sub("prog/toss_cfg.ini"), console);
    *out = console.text();
    return code;
  }

  // Every subject in a final .pdb or an inbound packet; a damaged one fails the test. With
  // `aside`, also those a run set aside and could not put back (the next run does).
  std::set<std::string> Kept(const std::string& context, bool aside = false) {
    Platform& host = HostPlatform();
    std::set<std::string> kept;
    std::vector<DirEntry> pdbs = host.FindFiles(Sub("out/*.pdb"), false);
    if (aside) {
      for (auto& e : host.FindFiles(Sub("out/*.pdb.tmp"), false)) pdbs.push_back(e);
    }
    for (const auto& e : pdbs) {
      MessageStore db(host);
      try {
        db.LoadFromFile(Sub("out/" + e.name));
      } catch (const std::exception& error) {
        ADD_FAILURE() << context << ": damaged " << e.name << ": " << error.what();
        continue;
      }
      for (int i = 0; i < db.Count(); ++i) kept.emplace(db.GetHeader(i).Subject());
    }
    for (const auto& e : host.FindFiles(Sub(aside ? "in/*.pkt*" : "in/*.pkt"), false)) {
      Packet packet;
      try {
        packet.LoadFromBuffer(ReadWholeFile(host, Sub("in/" + e.name)));
      } catch (const std::exception& error) {
        ADD_FAILURE() << context << ": damaged packet " << e.name << ": " << error.what();
        continue;
      }
      for (const auto& message : packet.messages) kept.insert(message->subject);
    }
    return kept;
  }

  std::unique_ptr<TempDir> root_;
};

TEST_F(HostFaultTest, NthOperationFailsAndTheNextRunFinishes) {
  const std::set<std::string> all = {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "old"};
  DateTime now = 0;
  ASSERT_TRUE(TryEncodeDateTime({2003, 1, 5, 14, 30, 1, 0}, &now));
  std::string out;

  MakeWorld();
  FixedClockPlatform clock(HostPlatform(), now);
  FaultPlatform counting(clock);
  ASSERT_EQ(Run(counting, &out), 0) << out;
  EXPECT_EQ(Kept("reference"), all) << out;
  EXPECT_TRUE(HostPlatform().FindFiles(Sub("in/*"), true).empty()) << out;
  const int64_t total = counting.ops();
  ASSERT_GT(total, 20);

  for (bool full_disk : {false, true}) {
    for (int64_t n = 1; n <= total; ++n) {
      const std::string context = StrPrintf(
          "%s at operation %lld", full_disk ? "full disk" : "failure", static_cast<long long>(n));
      MakeWorld();
      FaultPlatform faulty(clock);
      if (full_disk) {
        faulty.FailFrom(n);
      } else {
        faulty.FailAt(n);
      }
      const int code = Run(faulty, &out);
      EXPECT_TRUE(code == 0 || code == 1 || code == 28) << context << out;
      if (HostPlatform().LookUp(Sub("out/vandrel.vdjournal")) == Presence::kAbsent) {
        EXPECT_EQ(Kept(context, full_disk), all) << context << out;
      }
      EXPECT_EQ(Run(clock, &out), 0) << context << out;
      EXPECT_EQ(Kept(context + ", next run"), all) << context << out;
      // Nothing but .pdb files stays in the output: no journal, no lock file, no temporary.
      for (const auto& e : HostPlatform().FindFiles(Sub("out/*"), true))
        EXPECT_TRUE(WildcardMatch("*.pdb", e.name)) << context << ": left " << e.name;
    }
  }
}

}  // namespace
}  // namespace vandrel
