// The date-time value: a double counting days since 1899-12-30 00:00, the fraction being the
// time of day. Calendar-checked encoding, decoding rounded to the millisecond, and Unix time.
#ifndef VANDREL_UTIL_DATE_TIME_H_
#define VANDREL_UTIL_DATE_TIME_H_

#include <cstdint>

namespace vandrel {

using DateTime = double;

// 25569 is the date-time value of 1970-01-01.
constexpr double kUnixDateDelta = 25569.0;

// The English month abbreviations, January first: the month names of Fido dates, of the records'
// date texts and of the log's header line.
inline constexpr char kMonthNames[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct DateTimeParts {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);

// Year 1..9999, month 1..12, day within its month. False (and *out untouched) otherwise.
bool TryEncodeDate(int year, int month, int day, DateTime* out);
// Hour below 24, minute and second below 60, millisecond below 1000.
bool TryEncodeTime(int hour, int minute, int second, int millisecond, DateTime* out);
// Both of the above added; false when either is invalid.
bool TryEncodeDateTime(const DateTimeParts& parts, DateTime* out);

// Splits a value into its fields, the time rounded to the nearest millisecond (so 02:34:56 never
// comes back as 02:34:55.999). A value outside the years 1..9999, NaN or an infinity decodes as
// 1899-12-30 00:00.
DateTimeParts DecodeDateTime(DateTime value);

// (value - 25569) * 86400, rounded to the nearest integer with ties to even, as 32 bits.
uint32_t UnixTimeOf(DateTime value);

}  // namespace vandrel

#endif  // VANDREL_UTIL_DATE_TIME_H_
