// Packets are parsed by a pool of workers (on the host also opened and read by them), yet a run
// must look as if they were parsed one after another: lines in name order, records in name order,
// and, where the fault loops count them, the same host operations in the same order on every
// run.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/console.h"
#include "driver/run.h"
#include "palmdb/message_store.h"
#include "platform/fault_platform.h"
#include "platform/mem_platform.h"
#include "tests/testing/test_util.h"
#include "tools/lib/pkt_writer.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

constexpr const char* kConfigPath = "/prog/toss_cfg.ini";
constexpr int kPackets = 150;

// Packet k holds 1 + k % 7 messages (packet 40 a few hundred, so that the workers finish out of
// order, and packet 41 more than a piece of 1 MiB, so that it is read in pieces by the driving
// thread between packets the workers read); every message has the same area and date, so the
// sort keeps the order they came in.
int MessagesOf(int k) { return k == 40 ? 400 : k == 41 ? 2500 : 1 + k % 7; }

std::string GoodPacket(int k) {
  const int n = MessagesOf(k);
  std::vector<PktMessageFields> messages;
  for (int i = 0; i < n; ++i) {
    EchoTextFields text;
    text.area = "ONE.AREA";
    text.msgid = StrPrintf("2:5020/1 %08x", 0x10000 + k * 10000 + i);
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

std::string Config(const std::string& root) {
  return "[Directories]\nInbound=" + root + "/in\nTossed_PDB=" + root +
         "/out\n[Options]\ndelete_pkt_after_toss=1\nlog_file_name=" + root + "/log.txt\n";
}

MemPlatform MakeWorld() {
  MemPlatform fs;
  fs.MakeDir("/prog");
  fs.MakeDir("/in");
  fs.MakeDir("/out");
  fs.WriteFile(kConfigPath, Config(""));
  for (int k = 0; k < kPackets; ++k)
    fs.WriteFile(StrPrintf("/in/p%03d.pkt", k), IsBad(k) ? BadPacket(k) : GoodPacket(k));
  return fs;
}

// The run's packet lines and the subjects of its records against those of one that parsed the
// packets one after another, and the bad packets left in `inbound`.
void ExpectRunInNameOrder(Platform& platform, const std::string& console_text,
                          const std::string& root) {
  std::string want_lines;
  std::vector<std::string> want_subjects;
  for (int k = 0; k < kPackets; ++k) {
    const int n = MessagesOf(k);
    want_lines += StrPrintf("Tossing packet: p%03d.pkt - ", k);
    want_lines += IsBad(k) ? std::string("Error.\n")
                           : StrPrintf("Read & deleted. (%4d message(s) is read)\n", n);
    if (!IsBad(k))
      for (int i = 0; i < n; ++i) want_subjects.push_back(StrPrintf("p%03d m%d", k, i));
  }
  const std::string& out = console_text;
  const size_t first = out.find("Tossing packet: ");
  const size_t totals = out.find("Inbound packets: ");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(totals, std::string::npos);
  EXPECT_EQ(out.substr(first, totals - first), want_lines);

  std::vector<std::string> subjects;
  std::vector<std::string> names;
  for (const auto& e : platform.FindFiles(root + "/out/*.pdb", false)) names.push_back(e.name);
  std::sort(names.begin(), names.end());  // named by time: in the order written
  for (const auto& name : names) {
    MessageStore db(platform);
    db.LoadFromFile(root + "/out/" + name);
    for (int i = 0; i < db.Count(); ++i) subjects.emplace_back(db.GetHeader(i).Subject());
  }
  EXPECT_EQ(subjects, want_subjects);
  // The bad packets stay; the good ones are gone.
  std::vector<std::string> left;
  for (const auto& e : platform.FindFiles(root + "/in/*", false)) left.push_back(e.name);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"p010.pkt", "p077.pkt", "p149.pkt"}));
}

TEST(ParallelTossTest, LinesAndRecordsInNameOrder) {
  MemPlatform fs = MakeWorld();
  ASSERT_FALSE(fs.ReadsFromThreads());  // the driving thread reads
  StringConsole console;
  ASSERT_EQ(RunVandrel(fs, kConfigPath, console), 0) << console.text();
  ExpectRunInNameOrder(fs, console.text(), "");
}

// The host lets the workers open and read the small packets themselves, the large one read in
// pieces between them: the run is the same.
TEST(ParallelTossTest, WorkersThatReadThePacketsGiveTheSameRun) {
  testing::TempDir dir;
  Platform& host = HostPlatform();
  ASSERT_TRUE(host.ReadsFromThreads());
  testing::MakeDir(dir.Sub("in"));
  testing::MakeDir(dir.Sub("out"));
  testing::WriteFile(dir.Sub("toss_cfg.ini"), Config(dir.path()));
  for (int k = 0; k < kPackets; ++k)
    testing::WriteFile(dir.Sub(StrPrintf("in/p%03d.pkt", k)),
                       IsBad(k) ? BadPacket(k) : GoodPacket(k));
  StringConsole console;
  ASSERT_EQ(RunVandrel(host, dir.Sub("toss_cfg.ini"), console), 0) << console.text();
  ExpectRunInNameOrder(host, console.text(), dir.path());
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
