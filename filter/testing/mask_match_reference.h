// The backtracking matcher, written step by step after the rules of the pattern language
// (docs/filter-syntax.md, "The pattern language"): a group's first fitting alternative decides,
// a run tries every position from the shortest on. Exponential on hostile input: only for tests
// and fuzzing, as the oracle of Mask::Match.
#ifndef VANDREL_FILTER_TESTING_MASK_MATCH_REFERENCE_H_
#define VANDREL_FILTER_TESTING_MASK_MATCH_REFERENCE_H_

#include <string>
#include <string_view>

#include "filter/mask.h"

namespace vandrel {

// `p` counts from 1 (p = length + 1 is past the end), `t` from 0; the rest of the text is a copy.
inline bool ReferenceMatchFrom(const MaskTokens& split, std::string_view text, int t, int p) {
  const int length = static_cast<int>(text.size());
  auto rest = [&](int from) {
    return from > length ? std::string() : std::string(text.substr(from - 1));
  };
  while (t < split.Count()) {
    const MaskToken token = split.Item(t);
    switch (token.kind) {
      case TokenKind::kOneOf: {
        const std::string tail = rest(p);
        if (token.strings) {
          for (const std::string& alt : *token.strings) {
            if (!alt.empty() && tail.compare(0, alt.size(), alt) == 0)
              return ReferenceMatchFrom(split, text, t + 1, p + static_cast<int>(alt.size()));
          }
        }
        return false;
      }
      case TokenKind::kAnyRun:
        if (t == split.Count() - 1) return true;
        for (int q = p; q <= length; ++q)
          if (ReferenceMatchFrom(split, text, t + 1, q)) return true;
        return false;
      case TokenKind::kAnyChar:
        if (p > length) return false;
        ++p;
        break;
      case TokenKind::kDigit:
        if (p > length || text[p - 1] < '0' || text[p - 1] > '9') return false;
        ++p;
        break;
      case TokenKind::kNoneOf: {
        const std::string tail = rest(p);
        if (token.strings) {
          for (const std::string& alt : *token.strings)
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

inline bool ReferenceMatch(const MaskTokens& split, std::string_view text) {
  return ReferenceMatchFrom(split, text, 0, 1);
}

}  // namespace vandrel

#endif  // VANDREL_FILTER_TESTING_MASK_MATCH_REFERENCE_H_
