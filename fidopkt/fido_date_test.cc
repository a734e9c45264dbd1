// Fido date parsing over a table of well-formed, foreign and broken date strings.
#include "fidopkt/fido_date.h"

#include <gtest/gtest.h>

#include <string>

namespace vandrel {
namespace {

struct DateCase {
  std::string text;
  bool valid;
  DateTimeParts want;  // when valid
};

DateTime Encode(const DateTimeParts& p) {
  DateTime value = 0;
  EXPECT_TRUE(TryEncodeDateTime(p, &value));
  return value;
}

TEST(ParseFidoDateTest, Table) {
  const DateCase cases[] = {
      {"01 Jan 86  02:34:56", true, {1986, 1, 1, 2, 34, 56, 0}},
      {"01 Jan 70 00:00:00", true, {1970, 1, 1, 0, 0, 0, 0}},
      {"01 Jan 70", true, {1970, 1, 1, 0, 0, 0, 0}},
      {"01 Jan 69 00:00:00", true, {2069, 1, 1, 0, 0, 0, 0}},
      {"01 Jan 69", true, {2069, 1, 1, 0, 0, 0, 0}},
      {"01 Jan 86", true, {1986, 1, 1, 0, 0, 0, 0}},
      {"31 Dec 99  23:59:59", true, {1999, 12, 31, 23, 59, 59, 0}},
      {"29 Feb 00  12:00:00", true, {2000, 2, 29, 12, 0, 0, 0}},
      {"1 Feb 03 1:2:3", true, {2003, 2, 1, 1, 2, 3, 0}},
      // Colons and spaces both end a field; runs of spaces count once.
      {"07 Mar 95:10   11 12", true, {1995, 3, 7, 10, 11, 12, 0}},
      // The walk stops once the sixth field has ended.
      {"01 Jan 86  02:34:56 Wed junk", true, {1986, 1, 1, 2, 34, 56, 0}},
      // A four-digit year gets 1900 added like any other.
      {"01 Jan 2003 00:00:00", true, {3903, 1, 1, 0, 0, 0, 0}},
      // Letters accumulate like digits: '8x' is 8 * 10 + 72 = 152, the year 2052.
      {"01 Jan 8x", true, {2052, 1, 1, 0, 0, 0, 0}},
      // Fields are 16 bits wide: 65537 wraps to 1.
      {"65537 Jan 86", true, {1986, 1, 1, 0, 0, 0, 0}},
      {"31 Feb 99 00:00:00", false, {}},
      {"29 Feb 01 00:00:00", false, {}},
      {"31 Apr 99", false, {}},
      {"01 Jan 86  24:00:00", false, {}},
      {"01 Jan 86  23:60:00", false, {}},
      {"00 Jan 86", false, {}},
      // Another date format (with a weekday) does not parse.
      {"Wed 13 Jan 93 12:34", false, {}},
      // The NUL after the string counts as a character of the month: 1 * 10 - 48.
      {"01 Jan", false, {}},
      {"01 Feb", false, {}},
      // Month names are case-sensitive.
      {"01 jan 86", false, {}},
      {"01 JAN 86", false, {}},
      {"", false, {}},
      {"01", false, {}},
      {"01 ", false, {}},
      {"01 Ja", false, {}},
      {" 01 Jan 86", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    const DateTime got = ParseFidoDate(c.text);
    if (c.valid) {
      EXPECT_DOUBLE_EQ(got, Encode(c.want));
    } else {
      EXPECT_EQ(got, 0.0);
    }
  }
}

// The month step looks at the bytes right after the string only as the one NUL; anything beyond
// must stay unread (ASan watches the copy's end).
TEST(ParseFidoDateTest, ReadsNothingPastTheString) {
  for (const char* text : {"01 Jan", "01 Ja", "01 J", "01 ", "1 Dec"}) {
    const std::string s(text);
    const std::unique_ptr<char[]> exact(new char[s.size()]);
    std::copy(s.begin(), s.end(), exact.get());
    EXPECT_EQ(ParseFidoDate(std::string_view(exact.get(), s.size())), 0.0) << text;
  }
}

}  // namespace
}  // namespace vandrel
