// The mask pattern language (docs/filter-syntax.md): tokens, the compiler and the matcher of
// whole texts.
//
// Patterns: literal runs, `*` (any run), `?` (one character), `#` (one digit), `[a,b]` (the first
// alternative the text begins with), `[!a,b]` (consumes nothing, fails where the text begins with
// an alternative) and `\` escaping one of kSpecialChars. Comparison is byte for byte.
#ifndef VANDREL_FILTER_MASK_H_
#define VANDREL_FILTER_MASK_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel {

// Token kinds (the values are part of the token record).
enum class TokenKind : int32_t {
  kOneOf = 0,
  kAnyRun = 1,
  kAnyChar = 2,
  kDigit = 3,
  kNoneOf = 4,
};

// One token. `Strings` holds the alternatives of TokenKind::kOneOf and TokenKind::kNoneOf, in the
// order written, and is empty (no list at all) for the other kinds.
struct MaskToken {
  TokenKind kind = TokenKind::kOneOf;
  std::optional<std::vector<std::string>> strings;
};

// The characters a backslash escapes. '!' is not among them.
inline constexpr std::string_view kSpecialChars = "#*,?[\\]";

// Removes the backslashes that escape a member of kSpecialChars; every other backslash stays.
std::string Unescape(std::string_view s);

// The compiled form of a pattern: its tokens in order.
class MaskTokens {
 public:
  MaskTokens() = default;
  // Compiles `pattern`.
  explicit MaskTokens(std::string_view pattern);

  int Count() const { return static_cast<int>(items_.size()); }
  // Appends a copy of `item`; returns its index.
  int Add(const MaskToken& item);
  // A copy of the token at `index`; raises ListError outside 0 .. Count - 1.
  MaskToken Item(int index) const;
  // Replaces the token at `index` (its old alternatives are freed); raises ListError likewise.
  void SetItem(int index, MaskToken item);
  void Clear() { items_.clear(); }

  const std::vector<MaskToken>& items() const { return items_; }

 private:
  std::vector<MaskToken> items_;
};

// A pattern text with its compiled form.
class Mask {
 public:
  Mask() = default;
  Mask(Mask&&) noexcept = default;
  Mask& operator=(Mask&&) noexcept = default;

  const std::string& pattern() const { return pattern_; }
  // Stores the text and compiles it, every time, also when the text is unchanged.
  void SetPattern(std::string_view value);

  // Null until a pattern has been set.
  const MaskTokens* tokens() const { return tokens_.get(); }

  // True when the whole of `text` matches. A mask whose pattern was never set matches every
  // text. Time O(tokens x length x alternatives), no recursion; raises nothing.
  bool Match(std::string_view text) const {
    // No pattern, or the pattern "*": the common fields of a filter mask.
    return matches_all_ || MatchTokens(text);
  }

 private:
  friend uint64_t CountMatchSteps(const Mask& mask, std::string_view text);

  bool MatchTokens(std::string_view text) const;

  std::string pattern_;
  std::unique_ptr<MaskTokens> tokens_;
  // Per token, the set of bytes its non-empty alternatives begin with: a position whose byte is
  // not in it needs no comparison.
  std::vector<std::array<uint64_t, 4>> first_bytes_;
  bool matches_all_ = true;
};

// What Match costs, for tests: the number of (token, position) states that matching `text`
// evaluates, at most (tokens + 1) x (length + 1); 0 for a mask whose pattern was never set. The
// count comes from the same matcher as Match's answer, which counts nothing itself.
uint64_t CountMatchSteps(const Mask& mask, std::string_view text);

}  // namespace vandrel

#endif  // VANDREL_FILTER_MASK_H_
