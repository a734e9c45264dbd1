// A packet larger than the pieces it is read in: a run tosses it as it tosses the same mail in
// small packets, and a read that fails in its middle costs the packet, never part of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/console.h"
#include "driver/run.h"
#include "palmdb/message_store.h"
#include "platform/fault_platform.h"
#include "platform/mem_platform.h"
#include "tools/lib/pkt_writer.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

constexpr const char* kConfigPath = "/prog/toss_cfg.ini";
constexpr int kBigMessages = 5000;  // about 10 MiB: ten pieces and a part

std::vector<PktMessageFields> Messages(int first, int n) {
  std::vector<PktMessageFields> messages;
  for (int i = first; i < first + n; ++i) {
    EchoTextFields text;
    text.area = i % 3 ? "ONE.AREA" : "TWO.AREA";
    text.msgid = StrPrintf("2:5020/1 %08x", 0x10000 + i);
    text.body = {StrPrintf("Text of message %d", i), std::string(1500 + i % 1000, 'x')};
    PktMessageFields m;
    m.subject = StrPrintf("m%05d", i);
    m.date = FormatFidoDate(2003, 1, 2, 10, 0, 0);  // one date: the sort keeps the file order
    m.text = ComposeEchoText(text);
    messages.push_back(m);
  }
  return messages;
}

// a.pkt and c.pkt small, b.pkt the big one (or, with `split`, its mail in packets of 50).
MemPlatform MakeWorld(bool split = false) {
  MemPlatform fs;
  for (const char* dir : {"/prog", "/in", "/out"}) fs.MakeDir(dir);
  fs.WriteFile(kConfigPath,
               "[Directories]\nInbound=/in\nTossed_PDB=/out\n[Options]\n"
               "delete_pkt_after_toss=1\nlog_file_name=/log.txt\n");
  fs.WriteFile("/in/a.pkt", BuildPacket(Messages(0, 3)));
  if (split) {
    for (int k = 0; k < kBigMessages / 50; ++k)
      fs.WriteFile(StrPrintf("/in/b%03d.pkt", k), BuildPacket(Messages(3 + 50 * k, 50)));
  } else {
    fs.WriteFile("/in/b.pkt", BuildPacket(Messages(3, kBigMessages)));
  }
  fs.WriteFile("/in/c.pkt", BuildPacket(Messages(3 + kBigMessages, 2)));
  return fs;
}

// Every record of the output files, in file order.
std::vector<std::string> Records(MemPlatform& fs) {
  std::vector<std::string> records;
  for (const auto& e : fs.FindFiles("/out/*.pdb", false)) {
    MessageStore db(fs);
    db.LoadFromFile("/out/" + e.name);
    for (int i = 0; i < db.Count(); ++i) records.emplace_back(db.GetRecord(i));
  }
  return records;
}

TEST(PacketPiecesTest, BigPacketTossedAsSmallOnes) {
  MemPlatform fs = MakeWorld();
  StringConsole console;
  ASSERT_EQ(RunVandrel(fs, kConfigPath, console), 0) << console.text();
  EXPECT_NE(console.text().find(StrPrintf("Tossing packet: b.pkt - Read & deleted. (%4d message(s) "
                                          "is read)\n",
                                          kBigMessages)),
            std::string::npos)
      << console.text();
  EXPECT_NE(console.text().find(StrPrintf("Inbound packets: 3, messages: %d", kBigMessages + 5)),
            std::string::npos);

  MemPlatform split = MakeWorld(true);
  StringConsole split_console;
  ASSERT_EQ(RunVandrel(split, kConfigPath, split_console), 0) << split_console.text();
  const std::vector<std::string> records = Records(fs);
  EXPECT_EQ(records.size(), static_cast<size_t>(kBigMessages + 5));
  // The same records, in the same order: the MSGID serials and names of the files aside.
  EXPECT_EQ(records.size(), Records(split).size());
  EXPECT_TRUE(records == Records(split));
}

// The fault loops need one order of host operations for a big packet too.
TEST(PacketPiecesTest, HostOperationsInOneOrder) {
  std::vector<std::vector<std::string>> runs;
  for (int run = 0; run < 2; ++run) {
    MemPlatform fs = MakeWorld();
    FaultPlatform faults(fs);
    faults.RecordOps(true);
    StringConsole console;
    ASSERT_EQ(RunVandrel(faults, kConfigPath, console), 0) << console.text();
    runs.push_back(faults.recorded());
  }
  int big_reads = 0;
  for (const auto& op : runs[0]) big_reads += op.starts_with("Read /in/b.pkt ") ? 1 : 0;
  EXPECT_EQ(big_reads, 11);  // about 10 MiB in reads of 1 MiB
  EXPECT_EQ(runs[1], runs[0]);
}

TEST(PacketPiecesTest, ReadFailingInTheMiddleCostsThePacket) {
  // Which operation is the second read of b.pkt.
  int64_t second_read = 0;
  {
    MemPlatform fs = MakeWorld();
    FaultPlatform faults(fs);
    faults.RecordOps(true);
    StringConsole console;
    ASSERT_EQ(RunVandrel(faults, kConfigPath, console), 0);
    int reads = 0;
    for (size_t i = 0; i < faults.recorded().size() && second_read == 0; ++i)
      if (faults.recorded()[i].starts_with("Read /in/b.pkt ") && ++reads == 2)
        second_read = static_cast<int64_t>(i) + 1;
    ASSERT_NE(second_read, 0);
  }
  MemPlatform fs = MakeWorld();
  FaultPlatform faults(fs);
  faults.FailAt(second_read);
  StringConsole console;
  ASSERT_EQ(RunVandrel(faults, kConfigPath, console), 0) << console.text();
  EXPECT_EQ(faults.failures(), 1);
  EXPECT_NE(console.text().find("Tossing packet: b.pkt - Error.\n"), std::string::npos);
  EXPECT_NE(console.text().find("Inbound packets: 2, messages: 5"), std::string::npos);
  // The host's failure, not a damaged message.
  EXPECT_EQ(console.errors(), "vandrel: /in/b.pkt: cannot read file: Input/output error\n");
  EXPECT_EQ(Records(fs).size(), 5u);
  EXPECT_EQ(fs.List("/in"), (std::vector<std::string>{"b.pkt"}));

  // Nothing of it was lost: the next run tosses it whole.
  StringConsole again;
  ASSERT_EQ(RunVandrel(fs, kConfigPath, again), 0) << again.text();
  EXPECT_NE(again.text().find(StrPrintf("Inbound packets: 1, messages: %d", kBigMessages)),
            std::string::npos);
  EXPECT_EQ(Records(fs).size(), static_cast<size_t>(kBigMessages + 5));
}

}  // namespace
}  // namespace vandrel
