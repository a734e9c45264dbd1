// Phase times: which phases a run lists, in which order, and what a failed step leaves out.
#include "driver/phase_times.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "platform/mem_platform.h"

namespace vandrel {
namespace {

// A phase clock that advances one second at every reading.
class SteppingClock : public PlatformWrapper {
 public:
  explicit SteppingClock(Platform& target) : PlatformWrapper(target) {}
  std::optional<uint64_t> PhaseClock() override { return ++seconds_ * 1000000000ull; }

 private:
  uint64_t seconds_ = 0;
};

TEST(PhaseTimesTest, UntimedPlatformTimesNothing) {
  MemPlatform mem;
  PhaseTimes times(mem);
  times.End("start");
  { const PhaseScope phase(times, "toss"); }
  EXPECT_EQ(times.Summary(), "");
}

TEST(PhaseTimesTest, ScopesEndTheirPhaseUnlessLeftByAnException) {
  MemPlatform mem;
  SteppingClock clock(mem);
  PhaseTimes times(clock);
  times.End("start");
  { const PhaseScope phase(times, "toss"); }
  // Left early by a return: the phase is done.
  [&] {
    const PhaseScope phase(times, "sort");
    return;
  }();
  // A step that fails ends nothing: its time goes to the next phase that ends.
  EXPECT_THROW(
      {
        const PhaseScope phase(times, "write");
        throw std::runtime_error("disk full");
      },
      std::runtime_error);
  // Repeated phases add up where they first ended.
  { const PhaseScope phase(times, "toss"); }
  times.End("end");
  EXPECT_EQ(times.Summary(),
            "phase times: start 1.000 s, toss 2.000 s, sort 1.000 s, end 1.000 s, total 5.000 s");
}

// A scope made while an exception unwinds (in a destructor) still ends its phase.
TEST(PhaseTimesTest, ScopeInsideUnwindingEndsItsPhase) {
  MemPlatform mem;
  SteppingClock clock(mem);
  PhaseTimes times(clock);
  struct FreesOnUnwind {
    PhaseTimes& times;
    ~FreesOnUnwind() { const PhaseScope phase(times, "free"); }
  };
  try {
    const FreesOnUnwind frees{times};
    throw std::runtime_error("failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(times.Summary(), "phase times: free 1.000 s, total 1.000 s");
}

}  // namespace
}  // namespace vandrel
