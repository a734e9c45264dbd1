// Calendar arithmetic on the date-time value.
#include "util/date_time.h"

#include <cmath>

namespace vandrel {
namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day at the end: January and February belong
  // to the year before. For 2003-01-05, y becomes 2002, era 5, yoe 2, doy 310 and doe 1040, which
  // gives day 12057.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, filling only the date fields of *p. Day 12057 gives era 5, doe
// 1040, yoe 2, doy 310 and mp 10, so 5 January, and the year moves from 2002 back to 2003.
void CivilFromDays(int64_t z, DateTimeParts* p) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term matters only on the final day of
  // an era: without it doe 146096 would give year 400 instead of 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  p->day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  p->month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  p->year = static_cast<int>(yoe + era * 400 + (p->month <= 2));
}

constexpr int64_t kMsPerDay = 86400000;
// Just outside what TryEncodeDateTime gives for 0001-01-01 00:00 .. 9999-12-31 23:59:59.999.
constexpr double kMinValue = -693594.0;
// Both bounds are excluded. Times on 0001-01-01 run from -693593 down towards -693594, so the
// lower bound lies a whole day below that date's own value.
constexpr double kMaxValue = 2958466.0;

}  // namespace

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Guards the table index below; 0 also makes every day of such a month invalid.
  if (month < 1 || month > 12) return 0;
  return kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

bool TryEncodeDate(int year, int month, int day, DateTime* out) {
  if (year < 1 || year > 9999 || month < 1 || month > 12) return false;
  if (day < 1 || day > DaysInMonth(year, month)) return false;
  *out = static_cast<double>(DaysFromCivil(year, month, day)) + kUnixDateDelta;
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int millisecond, DateTime* out) {
  if (hour < 0 || hour >= 24 || minute < 0 || minute >= 60 || second < 0 || second >= 60 ||
      millisecond < 0 || millisecond >= 1000)
    return false;
  *out = (((hour * 60 + minute) * 60 + second) * 1000.0 + millisecond) / kMsPerDay;
  return true;
}

bool TryEncodeDateTime(const DateTimeParts& p, DateTime* out) {
  // Local values, so *out stays untouched when the date is valid but the time is not.
  DateTime date, time;
  if (!TryEncodeDate(p.year, p.month, p.day, &date)) return false;
  if (!TryEncodeTime(p.hour, p.minute, p.second, p.millisecond, &time)) return false;
  // Before the epoch the whole part counts down while the time of day still counts up.
  *out = date >= 0 ? date + time : date - time;
  return true;
}

DateTimeParts DecodeDateTime(DateTime value) {
  DateTimeParts p;
  // Outside the years 1..9999 there is no calendar date, and far outside them the day count would
  // not even fit an integer.
  if (!std::isfinite(value) || value <= kMinValue || value >= kMaxValue) value = 0;
  // Truncation goes towards zero, which undoes the encoding before the epoch: -1.25 splits into
  // day -1 and 0.25 of a day, 06:00.
  double whole = std::trunc(value);
  int64_t day = static_cast<int64_t>(whole);
  int64_t ms = std::llround(std::fabs(value - whole) * kMsPerDay);
  // Rounding can reach a full day, which would decode as hour 24. Just under 37627, the time
  // becomes 00:00 and the day 37627.
  if (ms >= kMsPerDay) {
    ms -= kMsPerDay;
    day += value < 0 ? -1 : 1;
  }
  CivilFromDays(day - static_cast<int64_t>(kUnixDateDelta), &p);
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.millisecond = static_cast<int>(ms % 1000);
  return p;
}

uint32_t UnixTimeOf(DateTime value) {
  double seconds = std::nearbyint((value - kUnixDateDelta) * 86400.0);  // ties to even
  if (!std::isfinite(seconds)) return 0;
  // fmod brings the count within 2^32 of zero, so the conversion to int64_t is defined for huge
  // values too. The final cast wraps negatives: -1 becomes 4294967295.
  return static_cast<uint32_t>(static_cast<int64_t>(std::fmod(seconds, 4294967296.0)));
}

}  // namespace vandrel
