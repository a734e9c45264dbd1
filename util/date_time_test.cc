// Date-time encoding and decoding, and Unix time.
#include "util/date_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace vandrel {
namespace {

// Two DateTimeParts are compared through this text, since the struct defines no equality of its
// own; a failed check then prints both dates in readable form. Fixed widths keep the texts
// comparable: 1 January of year 1 starts "0001-01-01".
std::string Show(const DateTimeParts& p) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.year, p.month, p.day,
                p.hour, p.minute, p.second, p.millisecond);
  return buf;
}

// The check inside does not stop the test: after a rejected date the caller goes on with 0, which
// is 1899-12-30, so a second mismatch may follow the first.
DateTime Encode(const DateTimeParts& p) {
  DateTime v = 0;
  EXPECT_TRUE(TryEncodeDateTime(p, &v)) << Show(p);
  return v;
}

// The table covers the century rule (2000 and 2400 have a 29 February, 1900 and 2100 do not), both
// ends of the range of years, and day and month one step outside their limits.
TEST(DateTimeTest, TryEncodeDateChecksTheCalendar) {
  struct Case {
    int year, month, day;
    bool ok;
    double value;  // when ok
  };
  const Case cases[] = {
      {1899, 12, 30, true, 0},     {1899, 12, 29, true, -1},      {1900, 1, 1, true, 2},
      {1970, 1, 1, true, 25569},   {2003, 1, 5, true, 37626},     {2003, 1, 31, true, 37652},
      {2000, 2, 29, true, 36585},  {2004, 2, 29, true, 38046},    {2400, 2, 29, true, 182682},
      {1900, 2, 29, false, 0},     {2003, 2, 29, false, 0},       {2100, 2, 29, false, 0},
      {2003, 2, 28, true, 37680},  {2003, 4, 31, false, 0},       {2003, 4, 30, true, 37741},
      {2003, 12, 31, true, 37986}, {2003, 13, 1, false, 0},       {2003, 0, 1, false, 0},
      {2003, 1, 0, false, 0},      {2003, 1, 32, false, 0},       {0, 1, 1, false, 0},
      {1, 1, 1, true, -693593},    {9999, 12, 31, true, 2958465}, {10000, 1, 1, false, 0},
  };
  for (const auto& c : cases) {
    // Valid dates give whole numbers, so 123.5 can only survive if a rejected call left the output
    // alone.
    DateTime v = 123.5;
    EXPECT_EQ(TryEncodeDate(c.year, c.month, c.day, &v), c.ok)
        << c.year << "-" << c.month << "-" << c.day;
    EXPECT_EQ(v, c.ok ? c.value : 123.5) << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(DateTimeTest, TryEncodeTimeChecksTheClock) {
  struct Case {
    int hour, minute, second, ms;
    bool ok;
    double value;
  };
  const Case cases[] = {
      {0, 0, 0, 0, true, 0},     {12, 0, 0, 0, true, 0.5},
      {6, 0, 0, 0, true, 0.25},  {23, 59, 59, 999, true, 86399999.0 / 86400000},
      {24, 0, 0, 0, false, 0},   {-1, 0, 0, 0, false, 0},
      {0, 60, 0, 0, false, 0},   {0, 0, 60, 0, false, 0},
      {0, 0, 0, 1000, false, 0}, {0, 0, -1, 0, false, 0},
  };
  for (const auto& c : cases) {
    // A time of day is below 1, so 7 marks an output that was not written. The comparison of
    // accepted values is exact, with no tolerance.
    DateTime v = 7;
    EXPECT_EQ(TryEncodeTime(c.hour, c.minute, c.second, c.ms, &v), c.ok)
        << c.hour << ":" << c.minute;
    EXPECT_EQ(v, c.ok ? c.value : 7) << c.hour << ":" << c.minute;
  }
  // The first call fails by its date, the second by its time alone; in the second a valid date
  // must not reach the output before the time is checked.
  DateTime v = 7;
  EXPECT_FALSE(TryEncodeDateTime({2003, 2, 29, 1, 0, 0, 0}, &v));
  EXPECT_FALSE(TryEncodeDateTime({2003, 2, 28, 24, 0, 0, 0}, &v));
  EXPECT_EQ(v, 7);
}

// The round trip spans both signs and the far years. Near 2958465 neighbouring doubles lie 2^-31
// day apart, about 0.04 ms, so a millisecond is still recoverable there.
TEST(DateTimeTest, DecodeRoundsToTheMillisecond) {
  const DateTimeParts cases[] = {
      {2003, 1, 5, 2, 34, 56, 0},   {2003, 1, 5, 23, 59, 59, 999}, {2003, 1, 5, 0, 0, 0, 1},
      {2038, 1, 19, 3, 14, 7, 0},   {1899, 12, 30, 2, 34, 56, 0},  {1899, 12, 29, 6, 0, 0, 0},
      {1800, 1, 1, 2, 34, 56, 0},   {1, 1, 1, 0, 0, 1, 0},         {9999, 12, 31, 23, 59, 59, 0},
      {2000, 2, 29, 12, 0, 0, 500},
  };
  for (const auto& p : cases) EXPECT_EQ(Show(DecodeDateTime(Encode(p))), Show(p));

  // Every second of a day, each of whose values is a fraction that binary cannot hold exactly.
  for (int s = 0; s < 86400; ++s) {
    // For example s = 9296 gives hour 2, minute 154 % 60 = 34 and second 56.
    DateTimeParts p{2003, 1, 5, s / 3600, s / 60 % 60, s % 60, 0};
    DateTimeParts back = DecodeDateTime(Encode(p));
    if (Show(back) != Show(p)) {
      ADD_FAILURE() << Show(p) << " decoded as " << Show(back);
      // One report is enough: a rounding error would likely repeat for thousands of seconds.
      break;
    }
  }
}

TEST(DateTimeTest, DecodeEdges) {
  struct Case {
    DateTime value;
    const char* want;
  };
  const Case cases[] = {
      {0, "1899-12-30 00:00:00.000"},
      {-1.25, "1899-12-29 06:00:00.000"},  // before the epoch the time still counts forward
      {-0.5, "1899-12-30 12:00:00.000"},
      {37626 + (86400000 - 0.4) / 86400000, "2003-01-06 00:00:00.000"},  // rounds into the next day
      {-1 - (86400000 - 0.4) / 86400000, "1899-12-28 00:00:00.000"},
      {std::numeric_limits<double>::quiet_NaN(), "1899-12-30 00:00:00.000"},
      {std::numeric_limits<double>::infinity(), "1899-12-30 00:00:00.000"},
      {1e300, "1899-12-30 00:00:00.000"},  // no integer day count holds it
      {-1e19, "1899-12-30 00:00:00.000"},
      {2958466.0, "1899-12-30 00:00:00.000"},  // 10000-01-01
      {2958465.99999999, "9999-12-31 23:59:59.999"},
      {-693593.9999999, "0001-01-01 23:59:59.991"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(DecodeDateTime(c.value)), c.want) << c.value;
}

// For 2003-01-05 14:30:01 the sum is (37626 - 25569) * 86400 + 52201 = 1041777001. One second
// before 1970 is -1, which as 32 bits equals the last second of the range in 2106. The millisecond
// cases avoid 500, as that time has no exact binary day fraction and would not be a true tie.
TEST(DateTimeTest, UnixTimeOf) {
  struct Case {
    const char* name;
    DateTime value;
    uint32_t want;
  };
  const Case cases[] = {
      {"1970-01-01", Encode({1970, 1, 1, 0, 0, 0, 0}), 0},
      {"2003-01-05 14:30:01", Encode({2003, 1, 5, 14, 30, 1, 0}), 1041777001},
      {"2038-01-19 03:14:08", Encode({2038, 1, 19, 3, 14, 8, 0}), 2147483648u},
      {"2106-02-07 06:28:15", Encode({2106, 2, 7, 6, 28, 15, 0}), 4294967295u},
      {"1969-12-31 23:59:59 wraps", Encode({1969, 12, 31, 23, 59, 59, 0}), 4294967295u},
      {"499 ms rounds down", Encode({2003, 1, 5, 14, 30, 1, 499}), 1041777001},
      {"501 ms rounds up", Encode({2003, 1, 5, 14, 30, 1, 501}), 1041777002},
      // 1/256 day is exactly 337.5 s and 3/256 day exactly 1012.5 s: ties go to the even second.
      {"tie 337.5 to even", kUnixDateDelta + 1.0 / 256, 338},
      {"tie 1012.5 to even", kUnixDateDelta + 3.0 / 256, 1012},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(UnixTimeOf(c.value), c.want) << c.name;
}

// A month outside 1..12 has length 0, which no day from 1 up fits.
TEST(DateTimeTest, DaysInMonth) {
  EXPECT_EQ(DaysInMonth(2003, 2), 28);
  EXPECT_EQ(DaysInMonth(2000, 2), 29);
  EXPECT_EQ(DaysInMonth(1900, 2), 28);
  EXPECT_EQ(DaysInMonth(2003, 12), 31);
  EXPECT_EQ(DaysInMonth(2003, 13), 0);
  EXPECT_EQ(DaysInMonth(2003, 0), 0);
}

}  // namespace
}  // namespace vandrel
