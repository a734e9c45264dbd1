// A platform whose clock stands still, for tests, fuzz targets and benchmarks.
#ifndef VANDREL_PLATFORM_TESTING_FIXED_CLOCK_PLATFORM_H_
#define VANDREL_PLATFORM_TESTING_FIXED_CLOCK_PLATFORM_H_

#include <cstdint>
#include <optional>

#include "platform/platform.h"
#include "util/date_time.h"

namespace vandrel {

// The clock stands still at a given local time; everything else is the target's.
class FixedClockPlatform : public PlatformWrapper {
 public:
  FixedClockPlatform(Platform& target, DateTime now) : PlatformWrapper(target), now_(now) {}
  DateTime Now() override { return now_; }
  void SetNow(DateTime now) { now_ = now; }
  std::optional<uint32_t> MillisecondsSinceBoot() override { return 0x12345678; }

 private:
  DateTime now_;
};

}  // namespace vandrel

#endif  // VANDREL_PLATFORM_TESTING_FIXED_CLOCK_PLATFORM_H_
