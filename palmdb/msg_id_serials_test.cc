// Where a run's MSGID serials start, and how they count.
#include "palmdb/msg_id_serials.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "platform/platform.h"
#include "platform/testing/fixed_clock_platform.h"
#include "tests/testing/test_util.h"
#include "util/date_time.h"

namespace vandrel {
namespace {

// The host answers a fixed seed, or cannot tell the milliseconds since boot.
class HostAnswers : public PlatformWrapper {
 public:
  HostAnswers(Platform& target, std::optional<uint32_t> seed, bool boot_clock)
      : PlatformWrapper(target), seed_(seed), boot_clock_(boot_clock) {}
  std::optional<uint32_t> FixedSeed() override { return seed_; }
  std::optional<uint32_t> MillisecondsSinceBoot() override {
    if (!boot_clock_) return std::nullopt;
    return PlatformWrapper::MillisecondsSinceBoot();
  }
  uint32_t Random(uint32_t range) override {
    EXPECT_EQ(range, 256u);
    return 0xAB;
  }

 private:
  std::optional<uint32_t> seed_;
  bool boot_clock_;
};

TEST(MsgIdSerialsTest, SeededFromTheHost) {
  // Unix time 0x3E1A2B3C; the boot counter answers 0x12345678.
  FixedClockPlatform clock(HostPlatform(), kUnixDateDelta + 0x3E1A2B3C / 86400.0);
  const struct {
    const char* name;
    std::optional<uint32_t> seed;
    bool boot_clock;
    uint32_t first;
  } cases[] = {
      {"boot counter and clock", std::nullopt, true, 0x781A2B3C},
      {"no boot counter: random high byte", std::nullopt, false, 0xAB1A2B3C},
      {"fixed by the host", 0x12345678, true, 0x12345678},
      {"fixed at the top: wraps to 0", 0xFFFFFFFF, false, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    HostAnswers host(clock, c.seed, c.boot_clock);
    MsgIdSerials serials = MsgIdSerials::FromPlatform(host);
    EXPECT_EQ(serials.Next(), c.first) << c.name;
    EXPECT_EQ(serials.Next(), c.first + 1) << c.name;
  }
}

// The host platform reads VANDREL_FIXED_SEED once, when it is made; a death test in the
// "threadsafe" style runs its statement in a freshly started copy of this program.
TEST(MsgIdSerialsDeathTest, FixedSeedFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* value;
    std::optional<uint32_t> seed;
  } cases[] = {
      {"0x12345678", 0x12345678},   {"0XabcDEF01", 0xABCDEF01},    {"305419896", 0x12345678},
      {"4294967295", 0xFFFFFFFF},   {"0x100000000", std::nullopt},  // beyond 32 bits: no fixed seed
      {"4294967296", std::nullopt}, {"12ab", std::nullopt},        {"0x", std::nullopt},
      {"", std::nullopt},           {"-1", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::SetEnv("VANDREL_FIXED_SEED", c.value);
    EXPECT_EXIT(std::exit(HostPlatform().FixedSeed() == c.seed ? 0 : 1),
                ::testing::ExitedWithCode(0), "")
        << c.value;
    testing::SetEnv("VANDREL_FIXED_SEED", nullptr);
  }
}

}  // namespace
}  // namespace vandrel
