// What the environment fixes for tests of the real binary; read by the hosts' platforms alone.
#ifndef VANDREL_PLATFORM_ENVIRONMENT_H_
#define VANDREL_PLATFORM_ENVIRONMENT_H_

#include <cstdint>
#include <optional>

#include "util/date_time.h"

namespace vandrel {

// The time named by the environment variable VANDREL_FIXED_TIME ("YYYY-MM-DD hh:mm:ss"); nullopt
// when it is unset or names no valid time.
std::optional<DateTime> FixedTimeFromEnvironment();

// The number VANDREL_FIXED_SEED holds (below 2^32, decimal or hexadecimal after "0x"); nullopt
// when it is unset or anything else.
std::optional<uint32_t> FixedSeedFromEnvironment();

}  // namespace vandrel

#endif  // VANDREL_PLATFORM_ENVIRONMENT_H_
