// The backtracking matcher written step by step as the pattern language defines it. Exponential
// on hostile input: only for tests and fuzzing, as the oracle of TOrvStringSearcher::Match.
#ifndef VANDREL_UTIL_MASK_MATCH_REFERENCE_H_
#define VANDREL_UTIL_MASK_MATCH_REFERENCE_H_

#include <string>
#include <string_view>

#include "util/orv_string_searcher.h"

namespace vandrel {

// Positions count from 1, as in the definition; the rest of the text is a copy.
inline bool ReferenceMatchFrom(const TOrvStringSplitArray& split, std::string_view text, int t,
                               int p) {
  const int length = static_cast<int>(text.size());
  auto rest = [&](int from) {
    return from > length ? std::string() : std::string(text.substr(from - 1));
  };
  while (t < split.Count()) {
    const TOrvSplitItem token = split.Item(t);
    switch (token.Kind) {
      case skOneOf: {
        const std::string tail = rest(p);
        if (token.Strings) {
          for (const std::string& alt : *token.Strings) {
            if (!alt.empty() && tail.compare(0, alt.size(), alt) == 0)
              return ReferenceMatchFrom(split, text, t + 1, p + static_cast<int>(alt.size()));
          }
        }
        return false;
      }
      case skAnyRun:
        if (t == split.Count() - 1) return true;
        for (int q = p; q <= length; ++q)
          if (ReferenceMatchFrom(split, text, t + 1, q)) return true;
        return false;
      case skAnyChar:
        if (p > length) return false;
        ++p;
        break;
      case skDigit:
        if (p > length || text[p - 1] < '0' || text[p - 1] > '9') return false;
        ++p;
        break;
      case skNoneOf: {
        const std::string tail = rest(p);
        if (token.Strings) {
          for (const std::string& alt : *token.Strings)
            if (!alt.empty() && tail.compare(0, alt.size(), alt) == 0) return false;
        }
        break;
      }
      default:
        break;
    }
    ++t;
  }
  return p > length;
}

inline bool ReferenceMatch(const TOrvStringSplitArray& split, std::string_view text) {
  return ReferenceMatchFrom(split, text, 0, 1);
}

}  // namespace vandrel

#endif  // VANDREL_UTIL_MASK_MATCH_REFERENCE_H_
