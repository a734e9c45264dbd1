// The MSGID serials of the real binary: VANDREL_FIXED_SEED fixes where they start, so that two
// runs over the same mail under a fixed clock write the same bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/e2e_mail.h"

namespace vandrel::testing {
namespace {

class FixedSeedTest : public E2ETest {
 protected:
  // A duplicate moved aside and a filter copy: the two things that take new serials, in this
  // order (the duplicate phase runs before the filters).
  FixedSeedTest() {
    WriteConfig("DupCheckerFileName=dupes.dat\nDupCheckerFileSize=4096\nDupCheckerAction=move\n",
                "[output_filters]\narea:TEST.ECHO\nmask:*,*,*,copy*\naction:copy COPIES\n");
    WriteFile(Sub("in/p.pkt"), MailPacket({{.msgid = 0x101, .subject = "first"},
                                           {.msgid = 0x101, .subject = "again"},
                                           {.msgid = 0x102, .subject = "copy me"}}));
  }

  // Runs over the packet with a fresh database and output; the .pdb files by name.
  std::map<std::string, std::string> FreshRun(const std::map<std::string, std::string>& env) {
    std::remove(Sub("dupes.dat").c_str());
    for (const auto& f : Files("out")) std::remove(Sub("out/" + f).c_str());
    RunResult r = Run(env);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::map<std::string, std::string> pdbs;
    for (const auto& f : Files("out")) pdbs[f] = ReadFile(Sub("out/" + f));
    return pdbs;
  }

  // The serial of each record that got one, by subject and area.
  std::map<std::string, uint32_t> NewSerials() {
    std::map<std::string, uint32_t> out;
    for (const Record& r : ReadRecords(Sub("out")))
      if (r.msgid != 0x101 && r.msgid != 0x102) out[r.area + "|" + r.subject] = r.msgid;
    return out;
  }
};

TEST_F(FixedSeedTest, SameSeedSameBytes) {
  const auto first = FreshRun({{"VANDREL_FIXED_SEED", "0x12345678"}});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(NewSerials(), (std::map<std::string, uint32_t>{{"_Duplicates_|again", 0x12345678},
                                                           {"COPIES|copy me", 0x12345679}}));
  // The same number in decimal.
  EXPECT_EQ(FreshRun({{"VANDREL_FIXED_SEED", "305419896"}}), first);
  EXPECT_NE(FreshRun({{"VANDREL_FIXED_SEED", "0x12345679"}}), first);
}

TEST_F(FixedSeedTest, WithoutASeedTheClockGivesTheLowBits) {
  DateTime now = 0;
  ASSERT_TRUE(TryEncodeDateTime({2003, 1, 5, 14, 30, 1, 0}, &now));  // the fixture's clock
  for (const char* seed : {"", "not a number"}) {
    std::map<std::string, std::string> env;
    if (*seed) env["VANDREL_FIXED_SEED"] = seed;
    FreshRun(env);
    const auto serials = NewSerials();
    ASSERT_EQ(serials.size(), 2u) << seed;
    const uint32_t moved = serials.at("_Duplicates_|again");
    // Bits 0-23 are the Unix time of the fixed clock; bits 24-31 come from the boot counter.
    EXPECT_EQ(moved & 0xFFFFFF, UnixTimeOf(now) & 0xFFFFFF) << seed;
    EXPECT_EQ(serials.at("COPIES|copy me"), moved + 1) << seed;
  }
}

}  // namespace
}  // namespace vandrel::testing
