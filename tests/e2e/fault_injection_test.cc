// Whole runs in memory with the N-th file operation failing, or the run killed there (with and
// without losing what was not flushed): no message and no old record is ever lost, no .pdb under
// a final name is partial, and a failed run says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "driver/console.h"
#include "driver/run.h"
#include "fidopkt/packet.h"
#include "palmdb/message_store.h"
#include "platform/fault_platform.h"
#include "platform/mem_platform.h"
#include "platform/whole_file.h"
#include "tests/e2e/e2e_mail.h"
#include "tools/lib/pkt_writer.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

using testing::NumberedPacket;

constexpr const char* kConfigPath = "/prog/toss_cfg.ini";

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
  fs.WriteFile("/in/a.pkt", NumberedPacket("AREA.ONE", 0, 4));
  fs.WriteFile("/in/b.pkt", NumberedPacket("AREA.TWO", 4, 3));
  fs.WriteFile("/in/c.pkt", NumberedPacket("AREA.ONE", 7, 2));
  {
    MessageStore old(fs);
    for (int i = 0; i < 3; ++i) {
      PacketMessage m;
      m.area = "AREA.ONE";
      m.subject = StrPrintf("old%d", i);
      old.AddMessage(m);
    }
    old.SaveToFile("/out/old.pdb");
    EXPECT_TRUE(fs.SyncDir("/out"));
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

using Counts = std::map<std::string, int>;

// How often each subject is found in the final .pdb files; fails the test on a .pdb that does not
// load whole. With `aside`, the appended .pdb set aside by a run whose undo could not rename it
// back counts too (the next run gives it its name back).
Counts InPdbs(MemPlatform& fs, const std::string& context, bool aside = false) {
  Counts counts;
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
    for (int i = 0; i < db.Count(); ++i) ++counts[std::string(db.GetHeader(i).Subject())];
  }
  return counts;
}

// Every subject found in a final .pdb or in an inbound packet; fails the test on a .pdb or a
// packet that does not load whole. With `aside`, packets and the appended .pdb set aside count
// too.
std::set<std::string> Kept(MemPlatform& fs, const std::string& context, bool aside = false) {
  std::set<std::string> kept;
  for (const auto& [subject, n] : InPdbs(fs, context, aside)) kept.insert(subject);
  for (const auto& e : fs.FindFiles(aside ? "/in/*.pkt*" : "/in/*.pkt", false)) {
    Packet packet;
    try {
      packet.LoadFromBuffer(ReadWholeFile(fs, "/in/" + e.name));
    } catch (const std::exception& error) {
      ADD_FAILURE() << context << ": damaged packet " << e.name << ": " << error.what();
      continue;
    }
    for (const auto& message : packet.messages) kept.insert(message->subject);
  }
  return kept;
}

// With deletion on, once a run has gone through: every message in the .pdb files exactly once,
// and no packet left in the inbound.
void ExpectEachMessageOnce(MemPlatform& fs, const std::string& context) {
  Counts want;
  for (const auto& subject : Expected()) want[subject] = 1;
  EXPECT_EQ(InPdbs(fs, context), want) << context;
  EXPECT_EQ(fs.List("/in"), std::vector<std::string>{}) << context;
}

bool Committed(MemPlatform& fs) {
  return fs.Exists("/out/vandrel.vdjournal") || !fs.FindFiles("/out/fido*.pdb", false).empty();
}

// The keys of the duplicate database; none when it is missing.
std::vector<uint32_t> DupKeys(MemPlatform& fs) {
  std::vector<uint32_t> keys;
  if (!fs.Exists("/db/dupes.dat")) return keys;
  const std::string bytes = fs.ReadFile("/db/dupes.dat");
  for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    uint32_t key = 0;
    for (int b = 3; b >= 0; --b) key = key << 8 | static_cast<uint8_t>(bytes[at + b]);
    keys.push_back(key);
  }
  return keys;
}

struct Outcome {
  int exit_code;
  std::string out;
  std::string errors;  // standard error
};

Outcome RunOn(Platform& platform) {
  StringConsole console;
  int code = RunVandrel(platform, kConfigPath, console);
  return {code, console.text(), console.errors()};
}

// The duplicate database is never lost, nor older than before the run: it keeps the keys it had,
// and a run that checked and saved without saying otherwise has added this run's keys.
void ExpectDupDatabaseKept(MemPlatform& fs, const Outcome& r, const std::string& context) {
  const std::vector<uint32_t> keys = DupKeys(fs);
  for (uint32_t old_key : {1u, 2u}) {
    EXPECT_TRUE(std::count(keys.begin(), keys.end(), old_key) > 0)
        << context << ": old key " << old_key << " lost" << r.out;
  }
  if (r.exit_code == 0 && r.out.find("Check for duplicates") != std::string::npos &&
      r.out.find("Can`t write duplicates database") == std::string::npos) {
    EXPECT_GT(keys.size(), 2u) << context << ": this run's keys are not in the database" << r.out;
  }
}

// The counted operations of an undisturbed run; with `recorded`, what each of them was.
int64_t CountOps(const MemPlatform& world, std::vector<std::string>* recorded = nullptr) {
  MemPlatform fs = world.Snapshot();
  FaultPlatform counting(fs);
  counting.RecordOps(recorded != nullptr);
  EXPECT_EQ(RunOn(counting).exit_code, 0);
  if (recorded) *recorded = counting.recorded();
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
  EXPECT_EQ(r.errors, "");
}

TEST_P(FaultInjectionTest, TheLoopsReachEveryKindOfOperation) {
  std::vector<std::string> ops;
  CountOps(MakeWorld(GetParam()), &ops);
  for (const char* kind :
       {"LookUp ", "FindFiles ", "Stat ", "FileIdOf ", "TryLockDir ", "KindOf ", "CopyMode ",
        "OpenFile ", "Read ", "ReadAt ", "Write ", "Seek ", "Size ", "Flush ", "RenameFile ",
        "DeleteFile ", "SyncDir ", "MillisecondsSinceBoot"}) {
    EXPECT_TRUE(std::any_of(ops.begin(), ops.end(), [&](const std::string& op) {
      return op.rfind(kind, 0) == 0;
    })) << kind;
  }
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
      // A failure that ends in a fixed text says why on standard error.
      if (r.exit_code == 1 || r.out.find(" - Error.\n") != std::string::npos) {
        EXPECT_EQ(r.errors.rfind("vandrel: ", 0), 0u) << context << r.out << r.errors;
      }
      if (GetParam()) ExpectDupDatabaseKept(fs, r, context);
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
      ExpectEachMessageOnce(fs, context + ", next run");
      if (GetParam()) ExpectDupDatabaseKept(fs, next, context + ", next run");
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
      ExpectEachMessageOnce(*after, context);
      if (GetParam()) ExpectDupDatabaseKept(*after, next, context);
      for (const auto& name : after->List("/out"))
        EXPECT_NE(name.find(".pdb"), std::string::npos) << context << ": left " << name;
    }
  }
}

// Files other than the log, which every run adds to.
std::map<std::string, std::string> AllButLog(const MemPlatform& fs) {
  auto files = fs.AllFiles();
  files.erase("/log.txt");
  return files;
}

// The world as a run killed just after its journal was on disk left it.
MemPlatform WorldWithJournal() {
  const MemPlatform world = MakeWorld(true);
  std::vector<std::string> ops;
  CountOps(world, &ops);
  const auto at = std::find(ops.begin(), ops.end(),
                            "RenameFile /out/vandrel.vdjournal.vdjnew /out/vandrel.vdjournal");
  EXPECT_TRUE(at != ops.end());
  MemPlatform fs = world.Snapshot();
  std::optional<MemPlatform> after;
  FaultPlatform faulty(fs);
  faulty.KillAt(at - ops.begin() + 2, [&] { after = fs.Snapshot(); });
  RunOn(faulty);
  EXPECT_TRUE(after && after->Exists("/out/vandrel.vdjournal"));
  return after ? std::move(*after) : MemPlatform();
}

// Each fault the host layer once read as "no", failed alone: the run takes the path meant for it,
// says why on standard error, and the next run finds every message exactly once.
TEST(HostErrorTest, EachFailedLookUpListingStatOrSeekTakesItsPath) {
  enum class After { kUntouched, kLogUntouched, kRolledBack, kJournalLeft, kDupUnread, kNone };
  struct Case {
    const char* op;  // the first operation of a run described so fails
    bool with_journal;
    int exit_code;
    std::string out;  // found in standard output
    std::string errors;
    After after;
  };
  const std::string kIo = ": Input/output error\n";
  const std::string kNoneBack = "vandrel: rolled back: 0 packet(s) restored, no output kept\n";
  const std::string kAllBack = "vandrel: rolled back: 3 packet(s) restored, no output kept\n";
  const Case cases[] = {
      {"LookUp /in", false, 28, "\nThe \"inbound\" dir is absent.\n",
       "vandrel: /in: the Inbound directory of /prog/toss_cfg.ini: cannot examine" + kIo,
       After::kUntouched},
      {"LookUp /out", false, 28, "\nThe \"tossed_pdb\" dir is absent.\n",
       "vandrel: /out: the Tossed_PDB directory of /prog/toss_cfg.ini: cannot examine" + kIo,
       After::kUntouched},
      {"KindOf /log.txt", false, 0, "Loging is disabled.\n",
       "vandrel: /log.txt: log (log_file_name): cannot examine" + kIo, After::kLogUntouched},
      {"Size /log.txt", false, 0, "Loging is disabled.\n",
       "vandrel: /log.txt: log (log_file_name): cannot examine" + kIo, After::kLogUntouched},
      {"Seek /log.txt 9 0", false, 0, "Loging is disabled.\n",
       "vandrel: /log.txt: log (log_file_name): cannot seek in file" + kIo, After::kLogUntouched},
      {"KindOf /db/dupes.dat", false, 1, "\nRun-time error.\n",
       "vandrel: /db/dupes.dat: the duplicate database cannot be read (cannot examine: "
       "Input/output error), so the run tosses nothing rather than deliver mail twice; should it "
       "stay so, move it away to start a new ring\n",
       After::kDupUnread},
      {"Read /db/dupes.dat 8", false, 1, "\nRun-time error.\n",
       "vandrel: /db/dupes.dat: the duplicate database cannot be read (cannot read file: "
       "Input/output error), so the run tosses nothing rather than deliver mail twice; should it "
       "stay so, move it away to start a new ring\n",
       After::kDupUnread},
      {"FileIdOf /in", false, 1, "\nRun-time error.\n",
       "vandrel: /in: inbound directory (Inbound): cannot examine" + kIo, After::kRolledBack},
      {"FindFiles /in/*.pkt", false, 1, "\nRun-time error.\n",
       "vandrel: /in/: cannot list directory" + kIo + kNoneBack, After::kRolledBack},
      {"FindFiles /out/*.pdb", false, 1, "\nRun-time error.\n",
       "vandrel: /out/: cannot list directory" + kIo + kNoneBack, After::kRolledBack},
      {"Stat /in/b.pkt", false, 0, "Tossing packet: b.pkt - Error.\n",
       "vandrel: /in/b.pkt: cannot examine" + kIo, After::kNone},
      // The first name generated for a new file (old.pdb is the first file of the append).
      {"LookUp /out/fido3E181E41.pdb", false, 1, "Filtering...\nRun-time error.\n",
       "vandrel: /out/fido3E181E41.pdb: cannot examine" + kIo + kAllBack, After::kRolledBack},
      // The packet stays with its mail for the next run; the others are tossed.
      {"RenameFile /in/a.pkt /in/a.pkt.vdtossed", false, 0,
       "Tossing packet: a.pkt - Read & not deleted. (   4 message(s) is read)\n"
       "Tossing packet: b.pkt - Read & deleted.",
       "vandrel: /in/a.pkt: cannot set the packet aside: Input/output error; it stays in the "
       "inbound and is not tossed\n",
       After::kNone},
      {"DeleteFile /in/a.pkt.vdtossed", false, 1, "Created packets: ",
       "vandrel: /in/a.pkt.vdtossed: cannot delete file" + kIo +
           "vandrel: /out/vandrel.vdjournal: the commit stopped halfway; the next run finishes "
           "it\n",
       After::kJournalLeft},
      {"LookUp /out/vandrel.vdjournal", true, 1, "\nRun-time error.\n",
       "vandrel: /out/vandrel.vdjournal: cannot examine" + kIo, After::kUntouched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    MemPlatform world = c.with_journal ? WorldWithJournal() : MakeWorld(true);
    world.WriteFile("/log.txt", "earlier\r\n");
    std::vector<std::string> ops;
    CountOps(world, &ops);
    const auto at = std::find(ops.begin(), ops.end(), c.op);
    ASSERT_TRUE(at != ops.end()) << "no such operation";
    MemPlatform fs = world.Snapshot();
    FaultPlatform faulty(fs);
    faulty.FailAt(at - ops.begin() + 1);
    Outcome r = RunOn(faulty);
    EXPECT_EQ(faulty.failures(), 1);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_EQ(r.errors, c.errors);
    switch (c.after) {
      case After::kUntouched:
        EXPECT_EQ(AllButLog(fs), AllButLog(world));
        break;
      case After::kLogUntouched:
        EXPECT_EQ(fs.ReadFile("/log.txt"), "earlier\r\n");
        break;
      case After::kRolledBack:
        EXPECT_EQ(AllButLog(fs), AllButLog(world));
        EXPECT_NE(fs.ReadFile("/log.txt").find("Run-time error.\r\n"), std::string::npos);
        break;
      case After::kJournalLeft:
        EXPECT_TRUE(fs.Exists("/out/vandrel.vdjournal"));
        break;
      case After::kDupUnread:
        // A load that fails ends the run before it tosses: nothing but the log changes.
        EXPECT_NE(fs.ReadFile("/log.txt")
                      .find(" Loading Duplicates Database...Fails\r\n"
                            "12:00:00 Run-time error.\r\n"),
                  std::string::npos)
            << fs.ReadFile("/log.txt");
        EXPECT_EQ(AllButLog(fs), AllButLog(world));
        break;
      case After::kNone:
        break;
    }
    ExpectDupDatabaseKept(fs, r, c.op);
    Outcome next = RunOn(fs);
    EXPECT_EQ(next.exit_code, 0) << next.out;
    EXPECT_EQ(next.errors, "");
    ExpectEachMessageOnce(fs, "next run");
    ExpectDupDatabaseKept(fs, next, "next run");
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutDuplicateCheck, FaultInjectionTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DupCheck" : "NoDupCheck"; });

}  // namespace
}  // namespace vandrel
