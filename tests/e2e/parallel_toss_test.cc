// Packets are parsed by a pool of workers, yet a run must look as if they were parsed one after
// another: lines in name order, records in name order, and the same host operations in the same
// order on every run.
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
constexpr int kPackets = 150;

// Packet k holds 1 + k % 7 messages (packet 40 a few hundred, so that the workers finish out of
// order); every message has the same area and date, so the sort keeps the order they came in.
std::string GoodPacket(int k) {
  const int n = k == 40 ? 400 : 1 + k % 7;
  std::vector<PktMessageFields> messages;
  for (int i = 0; i < n; ++i) {
    EchoTextFields text;
    text.area = "ONE.AREA";
    text.msgid = StrPrintf("2:5020/1 %08x", 0x10000 + k * 1000 + i);
    text.body = {StrPrintf("Text %d of packet %d", i, k),
                 std::string(50 + (k * 37 + i) % 400, 'x')};
    PktMessageFields m;
    m.subject = StrPrintf("p%03d m%d", k, i);
    m.date = FormatFidoDate(2003, 1, 2, 10, 0, 0);
    m.text = ComposeEchoText(text);
    messages.push_back(m);
  }
  return BuildPacket(messages);
}

bool IsBad(int k) { return k == 10 || k == 77 || k == 149; }

// Bad packets of three kinds: empty, cut in a message, not a packet at all.
std::string BadPacket(int k) {
  if (k == 10) return "";
  if (k == 77) return GoodPacket(k).substr(0, 100);
  return std::string(300, 'z');
}

MemPlatform MakeWorld() {
  MemPlatform fs;
  fs.MakeDir("/prog");
  fs.MakeDir("/in");
  fs.MakeDir("/out");
  fs.WriteFile(kConfigPath,
               "[Directories]\nInbound=/in\nTossed_PDB=/out\n[Options]\n"
               "delete_pkt_after_toss=1\nlog_file_name=/log.txt\n");
  for (int k = 0; k < kPackets; ++k)
    fs.WriteFile(StrPrintf("/in/p%03d.pkt", k), IsBad(k) ? BadPacket(k) : GoodPacket(k));
  return fs;
}

TEST(ParallelTossTest, LinesAndRecordsInNameOrder) {
  MemPlatform fs = MakeWorld();
  StringConsole console;
  ASSERT_EQ(RunVandrel(fs, kConfigPath, console), 0) << console.text();

  std::string want_lines;
  std::vector<std::string> want_subjects;
  for (int k = 0; k < kPackets; ++k) {
    const int n = k == 40 ? 400 : 1 + k % 7;
    want_lines += StrPrintf("Tossing packet: p%03d.pkt - ", k);
    want_lines += IsBad(k) ? std::string("Error.\n")
                           : StrPrintf("Read & deleted. (%4d message(s) is read)\n", n);
    if (!IsBad(k))
      for (int i = 0; i < n; ++i) want_subjects.push_back(StrPrintf("p%03d m%d", k, i));
  }
  const std::string& out = console.text();
  const size_t first = out.find("Tossing packet: ");
  const size_t totals = out.find("Inbound packets: ");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(totals, std::string::npos);
  EXPECT_EQ(out.substr(first, totals - first), want_lines);

  std::vector<std::string> subjects;
  for (const auto& e : fs.FindFiles("/out/*.pdb", false)) {
    MessageStore db(fs);
    db.LoadFromFile("/out/" + e.name);
    for (int i = 0; i < db.Count(); ++i) subjects.emplace_back(db.GetHeader(i).Subject());
  }
  EXPECT_EQ(subjects, want_subjects);
  // The bad packets stay; the good ones are gone.
  EXPECT_EQ(fs.List("/in"), (std::vector<std::string>{"p010.pkt", "p077.pkt", "p149.pkt"}));
}

// The fault loops number a run's operations and fail the n-th: that needs one order, whatever
// the workers do.
TEST(ParallelTossTest, HostOperationsInOneOrder) {
  std::vector<std::vector<std::string>> runs;
  for (int run = 0; run < 3; ++run) {
    MemPlatform fs = MakeWorld();
    FaultPlatform faults(fs);
    faults.RecordOps(true);
    StringConsole console;
    ASSERT_EQ(RunVandrel(faults, kConfigPath, console), 0) << console.text();
    runs.push_back(faults.recorded());
  }
  ASSERT_GT(runs[0].size(), static_cast<size_t>(kPackets));
  EXPECT_EQ(runs[1], runs[0]);
  EXPECT_EQ(runs[2], runs[0]);
}

}  // namespace
}  // namespace vandrel
