// Whole runs in memory with the N-th file operation failing, or the run killed there (with and
// without losing what was not flushed): no message and no old record is ever lost, no .pdb under
// a final name is partial, and a failed run says so.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>

#include "driver/console.h"
#include "driver/run.h"
#include "fidopkt/packet.h"
#include "palmdb/message_store.h"
#include "platform/fault_platform.h"
#include "platform/mem_platform.h"
#include "tools/lib/pkt_writer.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

constexpr const char* kConfigPath = "/prog/toss_cfg.ini";

std::string PacketBytes(const std::string& area, int first, int n) {
  std::vector<PktMessageFields> messages;
  for (int i = first; i < first + n; ++i) {
    EchoTextFields text;
    text.area = area;
    text.msgid = StrPrintf("2:5020/1 %08x", 0x1000 + i);
    text.body = {StrPrintf("Text of message %d", i), std::string(200, 'x')};
    PktMessageFields m;
    m.from_name = "Sender";
    m.subject = StrPrintf("m%d", i);
    m.date = FormatFidoDate(2003, 1, 1 + i % 28, 10, 0, 0);
    m.text = ComposeEchoText(text);
    messages.push_back(m);
  }
  return BuildPacket(messages);
}

// The inbound, an earlier output and (optionally) a duplicate database, on a fresh file system.
MemPlatform MakeWorld(bool dup_check) {
  MemPlatform fs;
  fs.MakeDir("/prog");
  fs.MakeDir("/in");
  fs.MakeDir("/out");
  fs.MakeDir("/db");
  std::string options =
      "append_to_last_file=1\ndelete_pkt_after_toss=1\npkt_size_limit=1500\n"
      "log_file_name=/log.txt\n";
  if (dup_check) options += "DupCheckerFileName=/db/dupes.dat\nDupCheckerFileSize=4096\n";
  fs.WriteFile("/prog/toss_cfg.ini",
               "[Directories]\nInbound=/in\nTossed_PDB=/out\n[Options]\n" + options);
  fs.WriteFile("/in/a.pkt", PacketBytes("AREA.ONE", 0, 4));
  fs.WriteFile("/in/b.pkt", PacketBytes("AREA.TWO", 4, 3));
  fs.WriteFile("/in/c.pkt", PacketBytes("AREA.ONE", 7, 2));
  {
    MessageStore old(fs);
    for (int i = 0; i < 3; ++i) {
      PacketMessage m;
      m.area = "AREA.ONE";
      m.subject = StrPrintf("old%d", i);
      old.AddMessage(m);
    }
    old.SaveToFile("/out/old.pdb");
    fs.SyncDir("/out");
  }
  if (dup_check) {
    std::string keys;
    for (uint8_t b : {0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}) keys += static_cast<char>(b);
    fs.WriteFile("/db/dupes.dat", keys);
  }
  return fs;
}

std::set<std::string> Expected() {
  std::set<std::string> all;
  for (int i = 0; i < 9; ++i) all.insert(StrPrintf("m%d", i));
  for (int i = 0; i < 3; ++i) all.insert(StrPrintf("old%d", i));
  return all;
}

// Every subject found in a final .pdb or in an inbound packet; fails the test on a .pdb that does
// not load whole.
// With `aside`, packets and the appended .pdb set aside by a run whose undo could not rename
// them back count too (the next run gives them their names back).
std::set<std::string> Kept(MemPlatform& fs, const std::string& context, bool aside = false) {
  std::set<std::string> kept;
  std::vector<DirEntry> pdbs = fs.FindFiles("/out/*.pdb", false);
  if (aside) {
    for (auto& e : fs.FindFiles("/out/*.pdb.tmp", false)) pdbs.push_back(e);
  }
  for (const auto& e : pdbs) {
    MessageStore db(fs);
    try {
      db.LoadFromFile("/out/" + e.name);
    } catch (const std::exception& error) {
      ADD_FAILURE() << context << ": partial or damaged " << e.name << ": " << error.what();
      continue;
    }
    for (int i = 0; i < db.Count(); ++i) kept.emplace(db.GetHeader(i).Subject());
  }
  for (const auto& e : fs.FindFiles(aside ? "/in/*.pkt*" : "/in/*.pkt", false)) {
    Packet packet;
    try {
      packet.LoadFromFile(fs, "/in/" + e.name);
    } catch (const std::exception& error) {
      ADD_FAILURE() << context << ": damaged packet " << e.name << ": " << error.what();
      continue;
    }
    for (int i = 0; i < packet.messages.Count(); ++i)
      kept.insert(packet.messages.GetItem(i)->subject);
  }
  return kept;
}

bool Committed(MemPlatform& fs) {
  return fs.Exists("/out/vandrel.vdjournal") || !fs.FindFiles("/out/fido*.pdb", false).empty();
}

struct Outcome {
  int exit_code;
  std::string out;
};

Outcome RunOn(Platform& platform) {
  StringConsole console;
  int code = RunVandrel(platform, kConfigPath, console);
  return {code, console.text()};
}

// The counted file operations of an undisturbed run.
int64_t CountOps(const MemPlatform& world) {
  MemPlatform fs = world.Snapshot();
  FaultPlatform counting(fs);
  EXPECT_EQ(RunOn(counting).exit_code, 0);
  return counting.ops();
}

class FaultInjectionTest : public ::testing::TestWithParam<bool> {};

TEST_P(FaultInjectionTest, ReferenceRunTossesEverything) {
  MemPlatform fs = MakeWorld(GetParam());
  Outcome r = RunOn(fs);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Created packets: old.pdb; fido"), std::string::npos) << r.out;
  EXPECT_GE(fs.FindFiles("/out/*.pdb", false).size(), 3u) << r.out;
  EXPECT_TRUE(fs.List("/in").empty());
  EXPECT_EQ(Kept(fs, "reference"), Expected());
  // Nothing of ours is left behind.
  for (const auto& name : fs.List("/out")) EXPECT_NE(name.find(".pdb"), std::string::npos) << name;
  EXPECT_EQ(fs.List("/db").size(), GetParam() ? 1u : 0u);
}

TEST_P(FaultInjectionTest, NthOperationFails) {
  const MemPlatform world = MakeWorld(GetParam());
  const int64_t total = CountOps(world);
  ASSERT_GT(total, 20);
  const std::string old_db = GetParam() ? world.ReadFile("/db/dupes.dat") : "";
  // One operation failing, and every operation from the N-th on failing (a full disk).
  for (bool full_disk : {false, true}) {
    for (int64_t n = 1; n <= total; ++n) {
      MemPlatform fs = world.Snapshot();
      FaultPlatform faulty(fs);
      if (full_disk) {
        faulty.FailFrom(n);
      } else {
        faulty.FailAt(n);
      }
      Outcome r = RunOn(faulty);
      std::string context = StrPrintf("%s at operation %lld", full_disk ? "full disk" : "failure",
                                      static_cast<long long>(n));
      if (r.exit_code == 28) {
        // The configuration could not be read: nothing was touched.
        EXPECT_EQ(fs.AllFiles(), world.AllFiles()) << context;
      } else if (r.exit_code == 1) {
        EXPECT_NE(r.out.find("Run-time error.\n"), std::string::npos) << context << r.out;
      } else {
        EXPECT_EQ(r.exit_code, 0) << context << r.out;
        EXPECT_NE(r.out.find("Done.\n"), std::string::npos) << context << r.out;
      }
      // All or nothing: without new .pdb files (or a journal promising them) the duplicate
      // database is the old one.
      if (GetParam() && !Committed(fs)) {
        EXPECT_EQ(fs.ReadFile("/db/dupes.dat"), old_db) << context;
      }
      // Before its commit a run keeps everything where it was; a commit that could not be
      // finished leaves its journal, and the next run finishes it.
      if (!fs.Exists("/out/vandrel.vdjournal")) {
        EXPECT_EQ(Kept(fs, context, full_disk), Expected()) << context << r.out;
      }
      Outcome next = RunOn(fs);
      EXPECT_EQ(next.exit_code, 0) << context << next.out;
      EXPECT_EQ(Kept(fs, context + ", next run"), Expected()) << context << next.out;
    }
  }
}

TEST_P(FaultInjectionTest, KilledAtNthOperation) {
  const MemPlatform world = MakeWorld(GetParam());
  const int64_t total = CountOps(world);
  const std::string old_db = GetParam() ? world.ReadFile("/db/dupes.dat") : "";
  for (bool power_cut : {false, true}) {
    for (int64_t n = 1; n <= total; ++n) {
      MemPlatform fs = world.Snapshot();
      std::optional<MemPlatform> after;
      {
        FaultPlatform faulty(fs);
        faulty.KillAt(n, [&] { after = power_cut ? fs.CrashImage() : fs.Snapshot(); });
        RunOn(faulty);
      }
      ASSERT_TRUE(after.has_value());
      std::string context = StrPrintf("%s at operation %lld", power_cut ? "power cut" : "kill",
                                      static_cast<long long>(n));
      if (GetParam() && !Committed(*after)) {
        EXPECT_EQ(after->ReadFile("/db/dupes.dat"), old_db) << context;
      }
      Outcome next = RunOn(*after);
      EXPECT_EQ(next.exit_code, 0) << context << next.out;
      EXPECT_EQ(Kept(*after, context), Expected()) << context << next.out;
      for (const auto& name : after->List("/out"))
        EXPECT_NE(name.find(".pdb"), std::string::npos) << context << ": left " << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutDuplicateCheck, FaultInjectionTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DupCheck" : "NoDupCheck"; });

}  // namespace
}  // namespace vandrel
