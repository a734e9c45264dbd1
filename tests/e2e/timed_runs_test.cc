// The installed sample configuration on a timer: runs without new mail write nothing, and mail
// sent again is not delivered again.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/e2e_mail.h"

namespace vandrel::testing {
namespace {

class TimedRunsTest : public E2ETest {
 protected:
  TimedRunsTest() {
    CopyFile(std::string(VANDREL_SOURCE_DIR) + "/examples/toss_cfg.ini", Sub("toss_cfg.ini"));
  }

  void MakeSamplePackets() {
    const RunResult made =
        RunProgram({ToolPath("vandrel-pktgen"), "sample", "--dir", Sub("in")}, dir_.path());
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }

  std::map<std::string, std::string> Output() {
    std::map<std::string, std::string> files;
    for (const std::string& name : Files("out")) files[name] = ReadFile(Sub("out/" + name));
    return files;
  }
};

TEST_F(TimedRunsTest, SampleWritesNothingWithoutNewMailAndNeverDeliversMailTwice) {
  MakeSamplePackets();
  const RunResult first = Run();
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_TRUE(Files("in").empty()) << "the sample deletes packets once tossed";
  const std::map<std::string, std::string> delivered = Output();
  ASSERT_EQ(delivered.size(), 1u) << first.out;
  const size_t records = ReadRecords(Sub("out")).size();

  for (int run = 2; run <= 5; ++run) {
    SCOPED_TRACE(run);
    const RunResult r = Run();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "\nDone.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(Output() == delivered) << "a run without new mail changed the output";
  }

  // The uplink sends the same packets again: only the message without a MSGID, which no ring
  // can know, is delivered again.
  MakeSamplePackets();
  const RunResult again = Run();
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("Check for duplicates... 6 duplicates is found"), std::string::npos)
      << again.out;
  const std::vector<Record> all = ReadRecords(Sub("out"));
  ASSERT_EQ(all.size(), records + 1);
  EXPECT_EQ(all.back().subject, "Message without MSGID");
  EXPECT_EQ(all.back().msgid, 0u);
}

}  // namespace
}  // namespace vandrel::testing
