// Runs in memory whose packets, or whose appended .pdb, another program changes in place after
// the run has read them and before it writes their records (it reads their texts again then): the
// run fails, gives back everything it set aside and writes nothing under a final name, and the
// next run tosses the files as they are by then.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver/console.h"
#include "driver/run.h"
#include "fidopkt/packet.h"
#include "palmdb/message_store.h"
#include "platform/mem_platform.h"
#include "tests/e2e/e2e_mail.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

constexpr const char* kConfigPath = "/prog/toss_cfg.ini";

std::string PacketBytes(const std::string& area, int first, int n) {
  std::vector<testing::Mail> mails;
  for (int i = first; i < first + n; ++i) {
    mails.push_back({.area = area,
                     .msgid = static_cast<uint32_t>(0x2000 + i),
                     .subject = StrPrintf("m%d", i),
                     .date = StrPrintf("%02d Feb 03  10:00:00", 1 + i),
                     .body = {StrPrintf("Text of message %d", i), std::string(100, 'y')}});
  }
  return testing::MailPacket(mails);
}

MemPlatform MakeWorld(bool delete_packets) {
  MemPlatform fs;
  for (const char* dir : {"/prog", "/in", "/out", "/db"}) fs.MakeDir(dir);
  fs.WriteFile("/prog/toss_cfg.ini",
               StrPrintf("[Directories]\nInbound=/in\nTossed_PDB=/out\n[Options]\n"
                         "append_to_last_file=1\ndelete_pkt_after_toss=%d\n"
                         "DupCheckerFileName=/db/dupes.dat\nDupCheckerFileSize=4096\n",
                         delete_packets ? 1 : 0));
  fs.WriteFile("/in/a.pkt", PacketBytes("AREA.ONE", 0, 3));
  fs.WriteFile("/in/b.pkt", PacketBytes("AREA.TWO", 3, 2));
  MessageStore old(fs);
  PacketMessage m;
  m.area = "AREA.ONE";
  m.subject = "old0";
  m.SetLines({"An old text"});
  old.AddMessage(m);
  old.SaveToFile("/out/old.pdb");
  EXPECT_TRUE(fs.SyncDir("/out"));
  fs.WriteFile("/db/dupes.dat", std::string(8, '\x01'));
  return fs;
}

// Changes a file in place, as a program that takes no lock would, when the run creates its first
// new .pdb: after the toss, before any record is written.
class ChangingPlatform : public PlatformWrapper {
 public:
  ChangingPlatform(MemPlatform& fs, std::function<void(MemPlatform&)> change)
      : PlatformWrapper(fs), fs_(fs), change_(std::move(change)) {}

  std::unique_ptr<Stream> OpenFile(const std::string& path, OpenMode mode) override {
    if (change_ && mode == OpenMode::kCreate && path.ends_with(kNewPdbSuffix))
      std::exchange(change_, nullptr)(fs_);
    return PlatformWrapper::OpenFile(path, mode);
  }

 private:
  MemPlatform& fs_;
  std::function<void(MemPlatform&)> change_;
};

// The first of the names that exists.
std::string Existing(MemPlatform& fs, const std::vector<std::string>& names) {
  for (const auto& name : names)
    if (fs.Exists(name)) return name;
  ADD_FAILURE() << "none of the files to change exists";
  return names.front();
}

void ReplaceIn(MemPlatform& fs, const std::string& path, const std::string& from,
               const std::string& to) {
  std::string bytes = fs.ReadFile(path);
  const size_t at = bytes.find(from);
  ASSERT_NE(at, std::string::npos) << path;
  bytes.replace(at, from.size(), to);
  fs.WriteFile(path, bytes);
}

// Subject and text of every record in the final .pdb files.
std::multiset<std::string> Records(MemPlatform& fs) {
  std::multiset<std::string> records;
  for (const auto& e : fs.FindFiles("/out/*.pdb", false)) {
    MessageStore db(fs);
    db.LoadFromFile("/out/" + e.name);
    for (int i = 0; i < db.Count(); ++i)
      records.insert(std::string(db.GetHeader(i).Subject()) + ": " +
                     db.GetText(i).substr(0, db.GetText(i).find('\n')));
  }
  return records;
}

struct Change {
  const char* name;
  bool delete_packets;
  std::function<void(MemPlatform&)> change;
  const char* found_after;  // a record the next run writes, as the file is by then
};

TEST(RereadTest, AFileChangedBetweenReadingAndWritingFailsTheRunAndLosesNothing) {
  const std::vector<Change> changes = {
      {"a kept packet's text, same size", false,
       [](MemPlatform& fs) {
         ReplaceIn(fs, "/in/a.pkt", "Text of message 1", "Text of massage 1");
       },
       "m1: Text of massage 1"},
      {"a set-aside packet's text, same size", true,
       [](MemPlatform& fs) {
         ReplaceIn(fs, Existing(fs, {"/in/b.pkt.vdtossed", "/in/b.pkt"}), "Text of message 4",
                   "Text of messagE 4");
       },
       "m4: Text of messagE 4"},
      {"a kept packet rewritten shorter", false,
       [](MemPlatform& fs) { fs.WriteFile("/in/b.pkt", PacketBytes("AREA.TWO", 3, 1)); },
       "m3: Text of message 3"},
      {"the appended file's set-aside copy", true,
       [](MemPlatform& fs) {
         ReplaceIn(fs, Existing(fs, {"/out/old.pdb.tmp", "/out/old.pdb"}), "An old text",
                   "An odd text");
       },
       "old0: An odd text"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    MemPlatform fs = MakeWorld(c.delete_packets);
    const std::vector<std::string> inbound = fs.List("/in");
    const std::string dupes = fs.ReadFile("/db/dupes.dat");
    ChangingPlatform changing(fs, c.change);
    StringConsole console;
    EXPECT_EQ(RunVandrel(changing, kConfigPath, console), 1) << console.text();
    EXPECT_NE(console.errors().find("changed after they were read"), std::string::npos)
        << console.errors();
    // Everything is where it was before the run: the packets under their names, the old .pdb,
    // the duplicate database; nothing new under a final name, no temporary left.
    EXPECT_EQ(fs.List("/in"), inbound);
    EXPECT_EQ(fs.List("/out"), std::vector<std::string>{"old.pdb"});
    EXPECT_EQ(fs.ReadFile("/db/dupes.dat"), dupes);

    StringConsole again;
    ASSERT_EQ(RunVandrel(fs, kConfigPath, again), 0) << again.text() << again.errors();
    const std::multiset<std::string> records = Records(fs);
    EXPECT_EQ(records.count(c.found_after), 1u) << again.text();
    for (const char* subject : {"old0", "m0", "m2"}) {
      EXPECT_EQ(std::count_if(records.begin(), records.end(),
                              [&](const std::string& r) {
                                return r.rfind(std::string(subject) + ":", 0) == 0;
                              }),
                1)
          << subject;
    }
  }
}

// A host that lets the run hold only one packet open: the packets after it are tossed into records
// made whole, beside the first one's descriptions, and the output is byte for byte the same.
class HoldingOnePlatform : public PlatformWrapper {
 public:
  using PlatformWrapper::PlatformWrapper;
  size_t FilesToHoldOpen(size_t) override { return 1; }
};

TEST(RereadTest, PacketsPastThoseHeldOpenAreTossedWhole) {
  std::map<std::string, std::string> outputs[2];
  for (int held_one = 0; held_one < 2; ++held_one) {
    MemPlatform fs = MakeWorld(/*delete_packets=*/true);
    fs.WriteFile("/in/c.pkt", PacketBytes("AREA.ONE", 5, 4));
    HoldingOnePlatform holding(fs);
    StringConsole console;
    ASSERT_EQ(RunVandrel(held_one ? static_cast<Platform&>(holding) : fs, kConfigPath, console), 0)
        << console.text() << console.errors();
    for (const auto& name : fs.List("/out")) outputs[held_one][name] = fs.ReadFile("/out/" + name);
  }
  ASSERT_EQ(outputs[0].size(), 1u);  // every record appended to old.pdb
  EXPECT_TRUE(outputs[1] == outputs[0]);
}

}  // namespace
}  // namespace vandrel
