// Compiler and matcher of the mask pattern language.
#include "filter/mask.h"

#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "util/errors.h"

namespace vandrel {

namespace {

bool IsSpecial(char c) { return kSpecialChars.find(c) != std::string_view::npos; }

// The alternatives of a group's content. A backslash toggles the escape flag, so that "\\," still
// separates while "\," does not; each alternative is unescaped afterwards.
std::vector<std::string> SplitAlternatives(std::string_view content) {
  std::vector<std::string> out;
  if (content.empty()) return out;
  bool escape = false;
  size_t start = 0;
  for (size_t k = 0; k < content.size(); ++k) {
    const char c = content[k];
    if (c == '\\') {
      escape = !escape;
    } else if (c == ',' && !escape) {
      out.push_back(Unescape(content.substr(start, k - start)));
      start = k + 1;
    } else {
      escape = false;
    }
  }
  out.push_back(Unescape(content.substr(start)));
  return out;
}

// The first alternative, not empty, with which `rest` begins. Most alternatives fail on their
// first byte, so that is compared before the rest.
const std::string* FirstFitting(const std::vector<std::string>& alternatives,
                                std::string_view rest) {
  for (const std::string& alt : alternatives) {
    if (alt.empty() || alt.size() > rest.size() || alt[0] != rest[0]) continue;
    if (std::memcmp(alt.data() + 1, rest.data() + 1, alt.size() - 1) == 0) return &alt;
  }
  return nullptr;
}

// One token other than a run, from position *p: false when it fails, else *p is where it leaves
// the text.
bool Step(const MaskToken& token, std::string_view text, size_t* p) {
  switch (token.kind) {
    case TokenKind::kOneOf: {
      const std::string* alt =
          token.strings ? FirstFitting(*token.strings, text.substr(*p)) : nullptr;
      if (!alt) return false;
      *p += alt->size();
      return true;
    }
    case TokenKind::kAnyChar:
      if (*p >= text.size()) return false;
      ++*p;
      return true;
    case TokenKind::kDigit:
      if (*p >= text.size() || text[*p] < '0' || text[*p] > '9') return false;
      ++*p;
      return true;
    case TokenKind::kNoneOf:
      return !token.strings || !FirstFitting(*token.strings, text.substr(*p));
    default:  // unknown kinds are passed over
      return true;
  }
}

}  // namespace

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && IsSpecial(s[i + 1])) ++i;
    out += s[i];
  }
  return out;
}

MaskTokens::MaskTokens(std::string_view pattern) {
  const size_t n = pattern.size();
  size_t run = 0;  // start of the pending literal run
  auto flush = [&](size_t end) {
    if (end > run)
      Add({TokenKind::kOneOf, std::vector<std::string>{Unescape(pattern.substr(run, end - run))}});
  };
  auto after_any_run = [&] { return !items_.empty() && items_.back().kind == TokenKind::kAnyRun; };

  size_t i = 0;
  while (i < n) {
    const char c = pattern[i];
    if (c == '#' || c == '*' || c == '?') {
      flush(i);
      if (c == '#') {
        Add({TokenKind::kDigit, std::nullopt});
      } else if (!after_any_run()) {
        // "**" is one run, and a '?' right after a run adds nothing.
        Add({c == '*' ? TokenKind::kAnyRun : TokenKind::kAnyChar, std::nullopt});
      }
      run = ++i;
    } else if (c == '[') {
      const bool negated = i + 1 < n && pattern[i + 1] == '!' && i + 1 != n - 1;
      const size_t content = negated ? i + 2 : i + 1;
      size_t j = content;
      bool escape = false;
      for (; j < n; ++j) {
        if (pattern[j] == '\\') {
          escape = !escape;
        } else if (pattern[j] == ']') {
          if (!escape) break;
          escape = false;
        } else {
          escape = false;
        }
      }
      if (j >= n) {  // unclosed: the '[' is literal text
        ++i;
        continue;
      }
      flush(i);
      Add({negated ? TokenKind::kNoneOf : TokenKind::kOneOf,
           SplitAlternatives(pattern.substr(content, j - content))});
      run = i = j + 1;
    } else if (c == '\\' && i + 1 < n && IsSpecial(pattern[i + 1])) {
      i += 2;  // the escaped character stays in the run, still escaped
    } else {
      ++i;
    }
  }
  flush(n);
}

int MaskTokens::Add(const MaskToken& item) {
  items_.push_back(item);
  return Count() - 1;
}

MaskToken MaskTokens::Item(int index) const {
  if (index < 0 || index >= Count()) throw ListError(index);
  return items_[index];
}

void MaskTokens::SetItem(int index, MaskToken item) {
  if (index < 0 || index >= Count()) throw ListError(index);
  items_[index] = std::move(item);
}

void Mask::SetPattern(std::string_view value) {
  pattern_ = std::string(value);
  tokens_ = std::make_unique<MaskTokens>(value);
  matches_all_ = tokens_->Count() == 1 && tokens_->items()[0].kind == TokenKind::kAnyRun;
  first_bytes_.assign(tokens_->items().size(), {});
  for (size_t t = 0; t < first_bytes_.size(); ++t) {
    const MaskToken& token = tokens_->items()[t];
    if (!token.strings) continue;
    for (const std::string& alt : *token.strings) {
      if (alt.empty()) continue;
      const auto b = static_cast<unsigned char>(alt[0]);
      first_bytes_[t][b >> 6] |= uint64_t{1} << (b & 63);
    }
  }
}

namespace {

// Match counts nothing (the calls compile away); CountMatchSteps counts every state.
struct NoSteps {
  void Add(uint64_t) {}
};
struct StepCount {
  void Add(uint64_t k) { value += k; }
  uint64_t value = 0;
};

// The answer of matching from token t at position p depends on (t, p) only, and every token
// moves on to token t + 1, so the states reachable at each token form a set of positions.
// Walking the tokens forward with that set gives the backtracking answer (the first fitting
// alternative still decides its state) with each state evaluated at most once. Up to the first
// run that is not the last token the set holds one position, so no set is built for the usual
// masks ("Sysop", "Re:*", "*").
template <class Steps>
bool MatchStates(const std::vector<MaskToken>& tokens,
                 const std::vector<std::array<uint64_t, 4>>& first_bytes, std::string_view text,
                 Steps& steps) {
  const size_t n = text.size();

  size_t t = 0;
  size_t p = 0;
  for (; t < tokens.size(); ++t) {
    const MaskToken& token = tokens[t];
    steps.Add(1);
    if (token.kind == TokenKind::kAnyRun) break;
    if (!Step(token, text, &p)) return false;
  }
  if (t == tokens.size()) {
    steps.Add(1);  // the final state
    return p == n;
  }
  if (t + 1 == tokens.size()) return true;  // a final run takes whatever is left
  // A run never reaches the position past the end.
  if (p >= n) return false;

  const size_t width = n + 1;  // positions 0 .. n, n being past the end
  constexpr size_t kInline = 128;
  uint8_t inline_buf[2 * kInline];
  std::vector<uint8_t> heap_buf;
  uint8_t* cur = inline_buf;
  if (width > kInline) {
    heap_buf.assign(2 * width, 0);
    cur = heap_buf.data();
  } else {
    std::memset(inline_buf, 0, 2 * width);
  }
  uint8_t* next = cur + width;

  // Invariant: cur is set exactly at the reachable positions, all inside [lo, hi]; next is zero.
  size_t lo = p, hi = n - 1;
  std::memset(cur + lo, 1, hi - lo + 1);
  for (++t; t < tokens.size(); ++t) {
    const MaskToken& token = tokens[t];
    size_t nlo = width, nhi = 0;
    if (token.kind == TokenKind::kAnyRun) {
      steps.Add(1);  // the lowest position reaches the targets of all the others
      if (t + 1 == tokens.size()) return true;
      if (lo < n) {
        std::memset(next + lo, 1, n - lo);
        nlo = lo;
        nhi = n - 1;
      }
    } else {
      const bool by_first_byte =
          token.kind == TokenKind::kOneOf || token.kind == TokenKind::kNoneOf;
      const std::array<uint64_t, 4>& first = first_bytes[t];
      auto may_begin = [&](size_t q) {
        if (q >= n) return false;
        const auto b = static_cast<unsigned char>(text[q]);
        return ((first[b >> 6] >> (b & 63)) & 1) != 0;
      };
      for (size_t q = lo; q <= hi; ++q) {
        if (!cur[q]) continue;
        steps.Add(1);
        size_t to = q;
        if (by_first_byte && !may_begin(q)) {
          // No alternative begins here: a group fails, a negated group lets the position pass.
          if (token.kind == TokenKind::kOneOf) continue;
        } else if (!Step(token, text, &to)) {
          continue;
        }
        next[to] = 1;
        if (to < nlo) nlo = to;
        if (to > nhi) nhi = to;
      }
    }
    std::memset(cur + lo, 0, hi - lo + 1);
    std::swap(cur, next);
    if (nlo > nhi) return false;
    lo = nlo;
    hi = nhi;
  }
  steps.Add(1);  // the final state
  return hi == n && cur[n];
}

}  // namespace

bool Mask::MatchTokens(std::string_view text) const {
  NoSteps steps;
  return MatchStates(tokens_->items(), first_bytes_, text, steps);
}

uint64_t CountMatchSteps(const Mask& mask, std::string_view text) {
  if (mask.matches_all_) return mask.tokens_ ? 1 : 0;
  StepCount steps;
  MatchStates(mask.tokens_->items(), mask.first_bytes_, text, steps);
  return steps.value;
}

}  // namespace vandrel
