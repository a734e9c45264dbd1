/*
 * Matches a whole name against a pattern in one loop that remembers only the latest '*'; on a
 * mismatch that star takes one more character and the match resumes behind it.
 */
#include "util/wildcard.h"

#include <cstddef>
#include <string_view>

#include "util/strutil.h"

namespace vandrel {

bool WildcardMatch(std::string_view pattern, std::string_view name) {
  // Iterative match with one backtrack point: linear in practice, never exponential.
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || LowerAscii(pattern[p]) == LowerAscii(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // "*ab" on "aab" fails at the second a; mark becomes 1 and "ab" matches from there.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace vandrel
