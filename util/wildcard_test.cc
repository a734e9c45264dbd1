// Wildcard patterns of file names.
#include "util/wildcard.h"

#include <gtest/gtest.h>

#include <string>

namespace vandrel {
namespace {

// The name is a std::string so that a case can build a long one, while the patterns stay literals.
TEST(WildcardTest, Matches) {
  struct Case {
    const char* pattern;
    std::string name;
    bool match;
  };
  // The cases cover stars that match nothing, names that end too early or run on, and case
  // folding. The last one has many stars and a final b that the name lacks, which would keep a
  // matcher that retries every star busy for very long.
  const Case cases[] = {
      {"*.pkt", "FILE.PKT", true},
      {"*.PKT", "file.pkt", true},
      {"*.pkt", ".pkt", true},
      {"*.pkt", "a.pkt.bak", false},
      {"*.pkt", "a.pk", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"?", "", false},
      {"?", "a", true},
      {"??", "a", false},
      {"a?c", "ABC", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"*a", "aa", true},
      {"a*", "a", true},
      {"**", "x", true},
      {"*.*", "noext", false},
      {"*.*", "a.", true},
      {"[a]", "a", false},  // brackets are plain characters
      {"[a]", "[A]", true},
      {"\xE0*", "\xC0x", false},  // only ASCII letters fold
      {"\xE0*", "\xE0x", true},
      {"*a*a*a*a*a*b", std::string(2000, 'a'), false},
  };
  // EXPECT rather than ASSERT, so one failing pair does not hide the others.
  for (const auto& c : cases)
    EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
}

}  // namespace
}  // namespace vandrel
