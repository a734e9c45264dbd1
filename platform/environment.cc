/*
 * Turns two environment variables into optional values, reading them afresh on each call. An unset
 * variable and an unusable one both give nullopt, so a caller cannot tell them apart.
 */
#include "platform/environment.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace vandrel {

std::optional<DateTime> FixedTimeFromEnvironment() {
  const char* text = std::getenv("VANDREL_FIXED_TIME");
  if (text == nullptr) return std::nullopt;
  DateTimeParts p;
  // All six numbers must be read: "2003-01-05 09:07" gives five and is refused.
  if (std::sscanf(text, "%d-%d-%d %d:%d:%d", &p.year, &p.month, &p.day, &p.hour, &p.minute,
                  &p.second) != 6)
    return std::nullopt;
  DateTime out = 0;
  if (!TryEncodeDateTime(p, &out)) return std::nullopt;
  return out;
}

std::optional<uint32_t> FixedSeedFromEnvironment() {
  const char* env = std::getenv("VANDREL_FIXED_SEED");
  if (env == nullptr) return std::nullopt;
  std::string_view text = env;
  int base = 10;
  // A bare "0x" is too short to count as a prefix, stays decimal and fails at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9'                 ? c - '0'
                : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
    if (digit < 0) return std::nullopt;
    value = value * base + static_cast<uint64_t>(digit);
    // Tested after each digit, so value stays below 2^32 before the next multiplication and a long
    // text cannot overflow 64 bits.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace vandrel
