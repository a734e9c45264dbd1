// The [unpackers] lines: what a line may say and how its command becomes the program's words.
#include "bundle/external_unpacker.h"

#include <gtest/gtest.h>

namespace vandrel {
namespace {

using Words = std::vector<std::string>;

// Each case gives a line and the rule it must become. The second mixes tabs, runs of blanks and
// both cases of hex digit: 2d 6C 68 are the bytes "-lh", looked for at offset 2. Placeholders stay
// unexpanded here, and "" survives as an empty argument.
TEST(UnpackerLineTest, LinesBecomeSignaturesAndCommands) {
  struct Case {
    const char* line;
    uint32_t offset;
    std::string signature;
    Words words;
  };
  const Case cases[] = {
      {"0 60EA arj e -y %a", 0, "\x60\xEA", {"arj", "e", "-y", "%a"}},
      {"  2\t2d6C68   lhasa e %a  ", 2, "-lh", {"lhasa", "e", "%a"}},
      {"0 377ABCAF271C \"/opt/my tools/7z\" e \"-o%d\" %a",
       0,
       "7z\xBC\xAF\x27\x1C",
       {"/opt/my tools/7z", "e", "-o%d", "%a"}},
      {"0 1A nomarch \"\" %%a", 0, "\x1A", {"nomarch", "", "%%a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const UnpackerLine parsed = ParseUnpackerLine(c.line);
    // ASSERT, because the checks below dereference the rule; a failure here ends the whole test,
    // later cases included.
    ASSERT_TRUE(parsed.rule) << parsed.reason;
    EXPECT_EQ(parsed.rule->offset, c.offset);
    EXPECT_EQ(parsed.rule->signature, c.signature);
    EXPECT_EQ(parsed.rule->words, c.words);
  }
}

TEST(UnpackerLineTest, BadLinesSayWhy) {
  // The exact reason is compared, so the order of checks counts. 4095 is itself a valid offset,
  // but two signature bytes from there end at 4097, past 4096. An empty quoted word may be an
  // argument, yet not the program.
  const std::pair<const char*, const char*> cases[] = {
      {"0", "it needs an offset, a signature and a command"},
      {"0 60EA", "it names no program"},
      {"x 60EA arj", "the offset is not a decimal number up to 4096"},
      {"-1 60EA arj", "the offset is not a decimal number up to 4096"},
      {"4095 60EA arj", "the signature ends past byte 4096"},
      {"0 60E arj", "the signature is not an even number of hexadecimal digits"},
      {"0 60EG arj", "the signature is not an even number of hexadecimal digits"},
      {"0 60EA \"arj e", "a quote is not closed"},
      {"0 60EA \"arj\"e", "a quoted word runs on past its quote"},
      {"0 60EA arj a\"b", "a quote inside a word"},
      {"0 60EA arj %x", "a % is not followed by a, d or %"},
      {"0 60EA arj %", "a % is not followed by a, d or %"},
      {"0 60EA \"\" %a", "it names no program"},
  };
  for (const auto& [line, why] : cases) {
    SCOPED_TRACE(line);
    const UnpackerLine parsed = ParseUnpackerLine(line);
    EXPECT_FALSE(parsed.rule);
    EXPECT_EQ(parsed.reason, why);
  }
}

TEST(UnpackerLineTest, PlaceholdersBecomeWholeArgumentsAndTheFirstMatchWins) {
  const UnpackerRule rule = ParseUnpackerLine("0 60EA arj e -o%d %a 100%% %%a").rule.value();
  // The archive's blank and "-rf" stay inside one argument, and %%a yields a literal %a that is
  // not expanded again.
  EXPECT_EQ(ExpandCommand(rule, "/in/-rf my.su0", "/in/h/unpack"),
            (Words{"arj", "e", "-o/in/h/unpack", "/in/-rf my.su0", "100%", "%a"}));
  const UnpackerRule other = ParseUnpackerLine("1 EA second").rule.value();
  const std::vector<UnpackerRule> rules = {rule, other};
  // Both rules fit 60 EA, so list order decides; with 61 only the second does.
  EXPECT_EQ(MatchUnpacker(rules, "\x60\xEA..")->words[0], "arj");
  EXPECT_EQ(MatchUnpacker(rules, "\x61\xEA..")->words[0], "second");
  // A head too short for either signature is no match.
  EXPECT_EQ(MatchUnpacker(rules, "\x60"), nullptr);
  // Exactly eight hexadecimal digits are needed: seven, or a g among them, are refused.
  EXPECT_TRUE(IsHolderName("vandrel.0a1b2c3d.vdhold"));
  EXPECT_FALSE(IsHolderName("vandrel.0a1b2c3.vdhold"));
  EXPECT_FALSE(IsHolderName("vandrel.0a1b2c3g.vdhold"));
}

}  // namespace
}  // namespace vandrel
