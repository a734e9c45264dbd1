// The mask pattern language: tokens, the compiler and the matcher of whole texts.
//
// Patterns: literal runs, `*` (any run), `?` (one character), `#` (one digit), `[a,b]` (the first
// alternative the text begins with), `[!a,b]` (consumes nothing, fails where the text begins with
// an alternative) and `\` escaping one of SpecialChars. Comparison is byte for byte.
#ifndef VANDREL_UTIL_ORV_STRING_SEARCHER_H_
#define VANDREL_UTIL_ORV_STRING_SEARCHER_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel {

// Token kinds (the values are part of the token record).
enum : int32_t {
  skOneOf = 0,
  skAnyRun = 1,
  skAnyChar = 2,
  skDigit = 3,
  skNoneOf = 4,
};

// One token. `Strings` holds the alternatives of skOneOf and skNoneOf, in the order written, and
// is empty (no list at all) for the other kinds.
struct TOrvSplitItem {
  int32_t Kind = skOneOf;
  std::optional<std::vector<std::string>> Strings;
};

// The characters a backslash escapes. '!' is not among them.
inline constexpr std::string_view SpecialChars = "#*,?[\\]";

// Removes the backslashes that escape a member of SpecialChars; every other backslash stays.
std::string Unescape(std::string_view s);

// The compiled form of a pattern: its tokens in order.
class TOrvStringSplitArray {
 public:
  TOrvStringSplitArray() = default;
  // Compiles `pattern`.
  explicit TOrvStringSplitArray(std::string_view pattern);

  int Count() const { return static_cast<int>(items_.size()); }
  // Appends a copy of `item`; returns its index.
  int Add(const TOrvSplitItem& item);
  // A copy of the token at `index`; raises EListError outside 0 .. Count - 1.
  TOrvSplitItem Item(int index) const;
  // Replaces the token at `index` (its old alternatives are freed); raises EListError likewise.
  void SetItem(int index, TOrvSplitItem item);
  void Clear() { items_.clear(); }

  const std::vector<TOrvSplitItem>& items() const { return items_; }

 private:
  std::vector<TOrvSplitItem> items_;
};

// A pattern text with its compiled form.
class TOrvStringSearcher {
 public:
  TOrvStringSearcher() = default;
  virtual ~TOrvStringSearcher() = default;
  TOrvStringSearcher(TOrvStringSearcher&&) noexcept = default;
  TOrvStringSearcher& operator=(TOrvStringSearcher&&) noexcept = default;

  virtual std::string GetMask() const { return mask_; }
  // Stores the text and compiles it, every time, also when the text is unchanged.
  virtual void SetMask(std::string_view value);

  const std::string& Mask() const { return mask_; }
  // Null until a mask has been set.
  const TOrvStringSplitArray* Split() const { return split_.get(); }

  // True when the whole of `text` matches. A searcher whose mask was never set matches every
  // text. Time O(tokens x length x alternatives), no recursion; raises nothing.
  bool Match(std::string_view text) const {
    if (matches_all_) {  // no mask, or the mask "*": the common fields of a filter mask
      last_steps_ = split_ ? 1 : 0;
      return true;
    }
    return MatchTokens(text);
  }

  // How many (token, position) states the last Match evaluated; at most
  // (tokens + 1) x (length + 1).
  uint64_t LastMatchSteps() const { return last_steps_; }

 private:
  bool MatchTokens(std::string_view text) const;

  std::string mask_;
  std::unique_ptr<TOrvStringSplitArray> split_;
  // Per token, the set of bytes its non-empty alternatives begin with: a position whose byte is
  // not in it needs no comparison.
  std::vector<std::array<uint64_t, 4>> first_bytes_;
  bool matches_all_ = true;
  mutable uint64_t last_steps_ = 0;
};

}  // namespace vandrel

#endif  // VANDREL_UTIL_ORV_STRING_SEARCHER_H_
