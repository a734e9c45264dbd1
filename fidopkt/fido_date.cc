// The walk over a Fido date string, field by field, in 16-bit arithmetic.
#include "fidopkt/fido_date.h"

#include <cstdint>
#include <cstring>

namespace vandrel {
namespace {

enum Field { kDay, kMonth, kYear, kHour, kMinute, kSecond, kFieldCount };

}  // namespace

DateTime ParseFidoDate(std::string_view text) {
  uint16_t fields[kFieldCount] = {};
  int current = kDay;
  const size_t n = text.size();
  size_t i = 0;
  for (;;) {
    if (current == kMonth) {
      // A month name is looked for at the walk position, then skipped whether it matched or
      // not; the character after it (possibly the NUL that ends the string) is then treated
      // like any other.
      if (i + 3 <= n) {
        for (int m = 0; m < 12; ++m) {
          if (std::memcmp(text.data() + i, kMonthNames[m], 3) == 0) {
            fields[kMonth] = static_cast<uint16_t>(m + 1);
            break;
          }
        }
      }
      i += 3;
      if (i > n) break;
    } else if (i >= n) {
      break;
    }
    const uint8_t c = i < n ? static_cast<uint8_t>(text[i]) : 0;
    if (c == ' ' || c == ':') {
      while (i + 1 < n && text[i + 1] == ' ') ++i;
      if (++current == kFieldCount) break;
    } else {
      fields[current] = static_cast<uint16_t>(fields[current] * 10 + (c - 48));
    }
    ++i;
  }

  // Two-digit years: 70..99 are the 1900s, 00..69 the 2000s. The sum stays in the 16-bit field.
  uint16_t year = fields[kYear];
  year = static_cast<uint16_t>(year + (year < 70 ? 2000 : 1900));

  DateTimeParts parts;
  parts.year = year;
  parts.month = fields[kMonth];
  parts.day = fields[kDay];
  parts.hour = fields[kHour];
  parts.minute = fields[kMinute];
  parts.second = fields[kSecond];
  DateTime result = 0;
  if (!TryEncodeDateTime(parts, &result)) return 0;
  return result;
}

}  // namespace vandrel
