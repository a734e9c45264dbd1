// The duplicate ring of the real binary over many runs: once it has filled up, each run forgets
// the oldest keys and keeps the ones the last runs added.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/e2e_mail.h"
#include "util/strutil.h"

namespace vandrel::testing {
namespace {

class DupRingRunsTest : public E2ETest {
 protected:
  // Packets are deleted once tossed, as a point's daily runs would have it.
  void Config(int ring_bytes) {
    WriteConfig(
        StrPrintf("delete_pkt_after_toss=1\nDupCheckerFileName=dupes.dat\n"
                  "DupCheckerFileSize=%d\n",
                  ring_bytes));
  }

  // One run over one packet of one message per key; the output directory starts empty, so the
  // records read back are this run's. Returns the subjects ("m<key>") of the messages kept, sorted.
  std::vector<std::string> RunWith(const std::vector<uint32_t>& keys, int expect_found) {
    for (const std::string& f : Files("out")) std::remove(Sub("out/" + f).c_str());
    std::vector<Mail> mails;
    for (uint32_t k : keys) mails.push_back({.msgid = k, .subject = StrPrintf("m%u", k)});
    WriteFile(Sub("in/run.pkt"), MailPacket(mails));
    RunResult r = Run();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string line =
        StrPrintf("Check for duplicates... %d duplicates is found\n", expect_found);
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_TRUE(Files("in").empty());
    std::vector<std::string> kept;
    for (const Record& rec : ReadRecords(Sub("out"))) kept.push_back(rec.subject);
    std::sort(kept.begin(), kept.end());
    return kept;
  }

  std::string Database() { return ReadFile(Sub("dupes.dat")); }
};

TEST_F(DupRingRunsTest, SixteenByteRingKeepsTheLastFourKeys) {
  Config(16);
  EXPECT_EQ(RunWith({1, 2, 3, 4, 5, 6}, 0).size(), 6u);
  EXPECT_EQ(Database(), DupDatabase({3, 4, 5, 6}));
  // 7 takes the place of 3; 5 is still known.
  EXPECT_EQ(RunWith({7, 5}, 1), std::vector<std::string>{"m7"});
  EXPECT_EQ(Database(), DupDatabase({4, 5, 6, 7}));
  EXPECT_EQ(RunWith({8, 9, 4, 7}, 1), (std::vector<std::string>{"m4", "m8", "m9"}));
  EXPECT_EQ(Database(), DupDatabase({7, 8, 9, 4}));
}

// 40 keys, 6 new messages a run and 3 of two runs earlier again, well past the run in which the
// ring first fills (the seventh).
TEST_F(DupRingRunsTest, RepeatsFromTwoRunsEarlierAreFoundInEveryRun) {
  Config(160);
  std::vector<uint32_t> all;
  for (uint32_t run = 1; run <= 12; ++run) {
    std::vector<uint32_t> keys;
    for (uint32_t i = 1; i <= 6; ++i) keys.push_back(0x100 * run + i);
    all.insert(all.end(), keys.begin(), keys.end());
    if (run > 2)
      for (uint32_t i = 1; i <= 3; ++i) keys.push_back(0x100 * (run - 2) + i);
    SCOPED_TRACE(StrPrintf("run %u", run));
    EXPECT_EQ(RunWith(keys, run > 2 ? 3 : 0).size(), 6u);
    const size_t from = all.size() > 40 ? all.size() - 40 : 0;
    EXPECT_EQ(Database(),
              DupDatabase({all.begin() + static_cast<std::ptrdiff_t>(from), all.end()}));
  }
}

}  // namespace
}  // namespace vandrel::testing
