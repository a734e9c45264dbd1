// Tests of the mask pattern language: compiling, matching and the cost of matching.
#include "filter/mask.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "filter/testing/mask_match_reference.h"
#include "tests/testing/test_util.h"
#include "util/errors.h"

namespace vandrel {
namespace {

using testing::ExpectThrowMsg;

// One pattern, one text and the answer that both the matcher and the backtracking reference must
// give. The text is a C string, so it ends at its first NUL byte.
struct MatchCase {
  const char* pattern;
  const char* text;
  bool expected;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// MatchCase. Without it a failing parameter would be shown as raw bytes.
void PrintTo(const MatchCase& c, std::ostream* os) {
  *os << "'" << c.pattern << "' on '" << c.text << "'";
}

class MatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchTest, AnswersAsTheLanguageSays) {
  const MatchCase& c = GetParam();
  Mask mask;
  mask.SetPattern(c.pattern);
  EXPECT_EQ(mask.Match(c.text), c.expected)
      << "pattern '" << c.pattern << "' text '" << c.text << "'";
  // One position per token looser than the bound promised in mask.h. "a*b" on "axxb" has 3 tokens
  // and 4 characters, which allows 4 x 6 = 24 states; the matcher counts 6: one for "a", one for
  // the run, three for "b" at positions 1 to 3, and the final state.
  const uint64_t states =
      (static_cast<uint64_t>(mask.tokens()->Count()) + 1) * (std::string_view(c.text).size() + 2);
  EXPECT_LE(CountMatchSteps(mask, c.text), states);
  // The fast matcher and the backtracking reference must agree on every case.
  EXPECT_EQ(ReferenceMatch(*mask.tokens(), c.text), c.expected);
}

// Backslashes are doubled by C++, so "a\\*b" is the four-character pattern a\*b. Two rules are
// easy to break. A group commits to its first fitting alternative: "[a,ab]z" on "abz" takes "a",
// then finds "b" instead of "z" and does not go back to "ab". A run that is not the last token
// stops before the end of the text: for "a*[!b]" on "ax" the run leaves only position 1, the
// negated group consumes nothing, and the end at position 2 is not reached.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, MatchTest,
    ::testing::Values(
        // empty pattern and the bare run
        MatchCase{"", "", true}, MatchCase{"", "a", false}, MatchCase{"*", "", true},
        MatchCase{"*", "anything at all", true},
        // a final run ends the matching at once
        MatchCase{"abc*", "abc", true}, MatchCase{"abc*", "abcdef", true},
        MatchCase{"abc*", "ab", false}, MatchCase{"abc*", "xabc", false},
        MatchCase{"*abc", "abc", true}, MatchCase{"*abc", "xxabc", true},
        MatchCase{"*abc", "abcx", false}, MatchCase{"a*b", "ab", true},
        MatchCase{"a*b", "axxb", true}, MatchCase{"a*b", "axxbc", false},
        MatchCase{"?*", "x", true}, MatchCase{"?*", "xyz", true}, MatchCase{"?*", "", false},
        // "*?" is "*", "**" is "*"
        MatchCase{"*?", "", true}, MatchCase{"*?", "abc", true}, MatchCase{"a*?b", "ab", true},
        MatchCase{"**", "", true}, MatchCase{"**", "abc", true}, MatchCase{"a**b", "ab", true},
        MatchCase{"*a?", "xab", true}, MatchCase{"*a?", "xa", false},
        // digits
        MatchCase{"#", "0", true}, MatchCase{"#", "9", true}, MatchCase{"#", "a", false},
        MatchCase{"#", "", false}, MatchCase{"#", "12", false}, MatchCase{"##", "12", true},
        MatchCase{"##", "1a", false}, MatchCase{"?", "", false}, MatchCase{"?", "x", true},
        // the first fitting alternative decides
        MatchCase{"[a,ab]z", "abz", false}, MatchCase{"[a,ab]z", "az", true},
        MatchCase{"[ab,a]z", "abz", true}, MatchCase{"[ab,a]z", "az", true},
        MatchCase{"[Re,Fwd]:*", "Re: x", true}, MatchCase{"[Re,Fwd]:*", "Fwd: y", true},
        MatchCase{"[Re,Fwd]:*", "re: x", false},
        // negated groups consume nothing
        MatchCase{"[!Re]*", "Hello", true}, MatchCase{"[!Re]*", "", true},
        MatchCase{"[!Re]*", "Re: x", false}, MatchCase{"[!Re]*", "R", true},
        MatchCase{"[!Re]Re", "Re", false}, MatchCase{"[!a,b]c", "c", true},
        MatchCase{"[!a,b]c", "bc", false}, MatchCase{"a*[!b]", "a", false},
        MatchCase{"a*[!b]", "ax", false}, MatchCase{"a*[!b]", "ab", false},
        // empty groups
        MatchCase{"[]", "", false}, MatchCase{"[]", "a", false}, MatchCase{"[!]abc", "abc", true},
        MatchCase{"[!]", "", true}, MatchCase{"[,]", "", false}, MatchCase{"[!,]x", "x", true},
        // escapes
        MatchCase{"a\\*b", "a*b", true}, MatchCase{"a\\*b", "axb", false},
        MatchCase{"a\\*b", "ab", false}, MatchCase{"a\\,b", "a,b", true},
        MatchCase{"\\a", "\\a", true}, MatchCase{"\\a", "a", false},
        MatchCase{"a\\\\b", "a\\b", true}, MatchCase{"a\\", "a\\", true},
        MatchCase{"\\#", "#", true}, MatchCase{"\\#", "1", false}, MatchCase{"\\?", "?", true},
        MatchCase{"\\[a]", "[a]", true}, MatchCase{"\\[a]", "a", false},
        MatchCase{"[a\\,b,d]", "a,b", true}, MatchCase{"[a\\,b,d]", "d", true},
        MatchCase{"[a\\,b,d]", "a", false}, MatchCase{"[a\\]b]", "a]b", true},
        MatchCase{"[\\\\,x]y", "\\y", true},
        // unclosed groups are literal text
        MatchCase{"ab[xy", "ab[xy", true}, MatchCase{"ab[xy", "abx", false},
        MatchCase{"ab[x*", "ab[x", true}, MatchCase{"ab[x*", "ab[xyz", true},
        MatchCase{"ab[x*", "abx", false}, MatchCase{"[!", "[!", true}, MatchCase{"[", "[", true},
        MatchCase{"a[b\\]", "a[b]", true}, MatchCase{"a[b\\]", "a[b\\]", false},
        // '!' and ']' outside a group
        MatchCase{"!a", "!a", true}, MatchCase{"a]", "a]", true}, MatchCase{"a,b", "a,b", true},
        // comparison is byte for byte
        MatchCase{"Sysop", "sysop", false}, MatchCase{"\xC0\xE1*", "\xC0\xE1\xE2", true}));

// The exact token list a pattern compiles to. It tells apart patterns that match alike, such as
// "[a]" and "[a,]", whose empty alternative the matcher skips.
struct CompileCase {
  const char* pattern;
  std::vector<MaskToken> tokens;
};

using Alts = std::vector<std::string>;

// A literal run compiles to a group with a single alternative that is already unescaped, so `s` is
// given without its escaping backslashes.
MaskToken Lit(std::string s) { return {TokenKind::kOneOf, Alts{std::move(s)}}; }
// No list at all, which differs from the empty list of "[]". Matching treats the two alike, so
// only a comparison of tokens notices a mix-up.
MaskToken Tok(TokenKind kind) { return {kind, std::nullopt}; }

class CompileTest : public ::testing::TestWithParam<CompileCase> {};

TEST_P(CompileTest, GivesTokens) {
  const CompileCase& c = GetParam();
  MaskTokens split(c.pattern);
  // Must be fatal: the loop runs to the compiled count and would index past the end of the
  // expected tokens if that were larger.
  ASSERT_EQ(split.Count(), static_cast<int>(c.tokens.size())) << c.pattern;
  for (int i = 0; i < split.Count(); ++i) {
    EXPECT_EQ(split.Item(i).kind, c.tokens[i].kind) << c.pattern << " token " << i;
    EXPECT_EQ(split.Item(i).strings, c.tokens[i].strings) << c.pattern << " token " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, CompileTest,
    ::testing::Values(CompileCase{"", {}}, CompileCase{"abc", {Lit("abc")}},
                      CompileCase{"**", {Tok(TokenKind::kAnyRun)}},
                      CompileCase{"*?", {Tok(TokenKind::kAnyRun)}},
                      CompileCase{"*??", {Tok(TokenKind::kAnyRun)}},
                      CompileCase{"?*", {Tok(TokenKind::kAnyChar), Tok(TokenKind::kAnyRun)}},
                      CompileCase{"*a?",
                                  {Tok(TokenKind::kAnyRun), Lit("a"), Tok(TokenKind::kAnyChar)}},
                      CompileCase{"*#", {Tok(TokenKind::kAnyRun), Tok(TokenKind::kDigit)}},
                      CompileCase{"a#b", {Lit("a"), Tok(TokenKind::kDigit), Lit("b")}},
                      CompileCase{"a\\*b", {Lit("a*b")}}, CompileCase{"\\a", {Lit("\\a")}},
                      CompileCase{"[a\\,b,d]", {{TokenKind::kOneOf, Alts{"a,b", "d"}}}},
                      CompileCase{"[a\\]b]", {{TokenKind::kOneOf, Alts{"a]b"}}}},
                      CompileCase{"[]", {{TokenKind::kOneOf, Alts{}}}},
                      CompileCase{"[!]", {{TokenKind::kNoneOf, Alts{}}}},
                      CompileCase{"[!a,b]", {{TokenKind::kNoneOf, Alts{"a", "b"}}}},
                      CompileCase{"[a,]", {{TokenKind::kOneOf, Alts{"a", ""}}}},
                      CompileCase{"x[a]y", {Lit("x"), {TokenKind::kOneOf, Alts{"a"}}, Lit("y")}},
                      CompileCase{"ab[xy", {Lit("ab[xy")}}, CompileCase{"[!", {Lit("[!")}},
                      CompileCase{"a\\[b]", {Lit("a[b]")}}, CompileCase{"a!]", {Lit("a!]")}}));

TEST(UnescapeTest, RemovesOnlyEscapingBackslashes) {
  EXPECT_EQ(Unescape("a\\*b"), "a*b");
  EXPECT_EQ(Unescape("a\\\\b"), "a\\b");
  EXPECT_EQ(Unescape("\\a"), "\\a");
  EXPECT_EQ(Unescape("a\\"), "a\\");
  EXPECT_EQ(Unescape("\\!"), "\\!");
  EXPECT_EQ(Unescape("\\#\\,\\?\\[\\]"), "#,?[]");
}

TEST(MaskTokensTest, ItemIndexOutsideBoundsRaisesListError) {
  MaskTokens split("a*");
  // Index 2 equals the count of "a*", so this pins the upper bound as exclusive.
  ExpectThrowMsg<ListError>([&] { split.Item(2); }, "List index exceeds bounds (2)");
  ExpectThrowMsg<ListError>([&] { split.SetItem(-1, {}); }, "List index exceeds bounds (-1)");
}

TEST(MaskTokensTest, SetItemReplacesToken) {
  MaskTokens split("a*");
  split.SetItem(0, {TokenKind::kNoneOf, Alts{"x"}});
  EXPECT_EQ(split.Item(0).kind, TokenKind::kNoneOf);
  EXPECT_EQ(split.Item(0).strings, Alts{"x"});
  // Index 2 also shows that SetItem replaced in place and left the count at two.
  EXPECT_EQ(split.Add(Tok(TokenKind::kDigit)), 2);
}

TEST(MaskTest, NeverSetMaskMatchesEveryText) {
  Mask mask;
  EXPECT_EQ(mask.pattern(), "");
  // Match must answer before it touches the tokens, as there are none yet.
  EXPECT_EQ(mask.tokens(), nullptr);
  EXPECT_TRUE(mask.Match(""));
  EXPECT_TRUE(mask.Match("Sysop"));
  // Once set, even to the empty text, the pattern rules.
  mask.SetPattern("");
  EXPECT_TRUE(mask.Match(""));
  // The empty pattern compiles to zero tokens, so matching ends at position 0, which is the end of
  // an empty text only.
  EXPECT_FALSE(mask.Match("Sysop"));
}

TEST(MaskTest, SetMaskRecompiles) {
  Mask mask;
  mask.SetPattern("a*");
  EXPECT_EQ(mask.pattern(), "a*");
  EXPECT_TRUE(mask.Match("ab"));
  mask.SetPattern("b*");
  // Fails if any part of the state derived from "a*" survives the second SetPattern.
  EXPECT_FALSE(mask.Match("ab"));
  EXPECT_TRUE(mask.Match("ba"));
}

// The backtracking reference needs billions of steps here.
TEST(MaskTest, PathologicalPatternStaysWithinStateCount) {
  Mask mask;
  mask.SetPattern("*a*a*a*a*a*a*b");
  const std::string text(72, 'a');
  EXPECT_FALSE(mask.Match(text));
  const uint64_t tokens = static_cast<uint64_t>(mask.tokens()->Count());
  // Seven runs, six "a" and one "b".
  EXPECT_EQ(tokens, 14u);
  // Guards the upper bound below, which a counter stuck at zero would also meet.
  EXPECT_GT(CountMatchSteps(mask, text), 0u);
  // The limit is 15 x 74 = 1110. The matcher counts 490: 7 for the runs, 72 + 71 + 70 + 69 + 68 +
  // 67 = 417 for the "a" tokens, and 66 for "b", which fails at each position still reachable.
  EXPECT_LE(CountMatchSteps(mask, text), (tokens + 1) * (text.size() + 2));
  EXPECT_TRUE(mask.Match(text + "b"));
  // The text is now one character longer, hence 3 in place of 2.
  EXPECT_LE(CountMatchSteps(mask, text + "b"), (tokens + 1) * (text.size() + 3));
}

TEST(MaskTest, LongTextsNeedNoRecursion) {
  Mask mask;
  mask.SetPattern("*[x,y]?#*z");
  // Far beyond the 128 positions that fit the matcher's inline buffer, so this runs on the heap
  // buffer. With no digit in the text, the set of positions is empty after '#'.
  std::string text(200000, 'x');
  EXPECT_FALSE(mask.Match(text));
  // Now "[x,y]", '?' and '#' can take "xx1", the second run takes nothing, and "z" ends the text.
  text += "x1z";
  EXPECT_TRUE(mask.Match(text));
}

// Random short patterns over a small alphabet of special and plain characters, against random
// short texts: the fast matcher gives the answers of the backtracking reference.
TEST(MaskTest, AgreesWithBacktrackingReferenceOnRandomInput) {
  // The fixed seed, with plain remainders instead of library distributions, repeats the same cases
  // on every run and platform.
  std::mt19937 rng(20240611);
  const std::string pattern_chars = "ab1*?#[],!\\";
  // Holds ',', ']' and the backslash so that escaped and literal special characters get a chance
  // to match.
  const std::string text_chars = "ab1,]\\";
  for (int round = 0; round < 20000; ++round) {
    std::string pattern, text;
    // The length, 0 to 9 here and 0 to 7 for the text, is drawn once, in the loop's initializer.
    for (int i = static_cast<int>(rng() % 10); i > 0; --i)
      pattern += pattern_chars[rng() % pattern_chars.size()];
    for (int i = static_cast<int>(rng() % 8); i > 0; --i)
      text += text_chars[rng() % text_chars.size()];
    Mask mask;
    mask.SetPattern(pattern);
    // The reference walks the same compiled tokens, so this compares matching alone; CompileTest
    // checks the compiler. The first disagreement ends the test.
    ASSERT_EQ(mask.Match(text), ReferenceMatch(*mask.tokens(), text))
        << "pattern '" << pattern << "' text '" << text << "'";
  }
}

}  // namespace
}  // namespace vandrel
