// Tests of the filter line syntax and of building the rule book from section lines.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "filter/filter_syntax.h"
#include "filter/rule_book.h"

namespace vandrel {
namespace {

using Lines = std::vector<std::string>;

// SetPattern builds tokens even for an empty pattern, so "<>" stands for a field given as empty
// and "-" for one never set. The two differ in matching: an unset field fits anything. The angle
// brackets also make leading and trailing blanks visible.
std::string Field(const Mask& s) {
  if (!s.tokens()) return "-";
  std::string out = "<";
  out += s.pattern();
  out += '>';
  return out;
}

// The rule book as text: one line per block, rule, mask and action; a mask without a
// pattern shows as "-".
std::string Describe(const RuleBook& book) {
  std::string out;
  for (int b = 0; b < book.Count(); ++b) {
    const AreaRules& block = *book.Item(b);
    out += "area " + block.Area() + "\n";
    for (int r = 0; r < block.Count(); ++r) {
      const Rule& rule = *block.Item(r);
      out += " rule\n";
      for (int m = 0; m < rule.masks.Count(); ++m) {
        const FieldMask& mask = *rule.masks.Item(m);
        // The fields are written in the order in which a mask line gives them, so "mask:a,b" reads
        // as <a>,<b>,-,- and a swapped field shows at once.
        out += "  mask " + Field(mask.from_name) + "," + Field(mask.origin_addr) + "," +
               Field(mask.to_name) + "," + Field(mask.subject) + "\n";
      }
      for (int a = 0; a < rule.actions.Count(); ++a) {
        const Action& action = *rule.actions.Item(a);
        // The kind appears as its number: the cases below have 1 for copy, 2 for move and 3 for
        // delete. A delete has an empty target, so its line ends with a blank after the 3, and the
        // expected strings need that blank. Renumbering ActionKind would break them.
        out += "  action " + std::to_string(static_cast<int>(action.kind)) + " " + action.target +
               "\n";
      }
    }
  }
  return out;
}

// One section given as lines, with the whole book expected from it as Describe writes it. An empty
// expected string means that no block was kept.
struct RulesCase {
  const char* label;
  Lines lines;
  std::string expected;
};

// Has to share a namespace with RulesCase for GoogleTest to find it; failures then name the case
// by its label.
void PrintTo(const RulesCase& c, std::ostream* os) { *os << c.label; }

class LoadFromStringsTest : public ::testing::TestWithParam<RulesCase> {};

// Each case starts from an empty book, so blocks and rules in the result come from its own lines
// alone.
TEST_P(LoadFromStringsTest, BuildsRuleBook) {
  const RulesCase& c = GetParam();
  RuleBook book;
  book.LoadFromStrings(c.lines);
  EXPECT_EQ(Describe(book), c.expected);
}

// A comma splits fields unless it is inside brackets or escaped, and patterns are stored with
// their escapes. In these literals each backslash is doubled: the source text for \\,x has four,
// and since the first escapes the second, the comma still separates. An unclosed bracket takes in
// the rest, so [a,b is one field. Names are cut at 40 characters: the target of 41 digits loses
// its last 1. "copy " with nothing after the blank is no action, because the text is stripped
// before the word is tested.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadFromStringsTest,
    ::testing::Values(
        RulesCase{"example section",
                  {"area:$ALL$", "mask:*,*,*,[SPAM,Spam]*", "action:delete", "area:LOCAL.TEST",
                   "mask:*,*,Sysop,*", "mask:Sysop,*,*,*", "action:copy PERSONAL"},
                  "area $ALL$\n rule\n  mask <*>,<*>,<*>,<[SPAM,Spam]*>\n  action 3 \n"
                  "area LOCAL.TEST\n rule\n  mask <*>,<*>,<Sysop>,<*>\n"
                  "  mask <Sysop>,<*>,<*>,<*>\n  action 1 PERSONAL\n"},
        RulesCase{"keys in any case",
                  {"AREA:x", "Mask:a", "ACTION:delete"},
                  "area X\n rule\n  mask <a>,-,-,-\n  action 3 \n"},
        RulesCase{"leading blank or blank before the colon: ignored",
                  {"area:x", " mask:a", "mask :b", "mask:c", " action:copy Y", "action :copy Z",
                   "action:delete", " area:y", "area :z", "mask:d", "action:delete"},
                  "area X\n rule\n  mask <c>,-,-,-\n  action 3 \n"
                  " rule\n  mask <d>,-,-,-\n  action 3 \n"},
        RulesCase{"blank before the first field belongs to the pattern",
                  {"area:x", "mask: *,*,*,*", "action:delete"},
                  "area X\n rule\n  mask < *>,<*>,<*>,<*>\n  action 3 \n"},
        RulesCase{"blanks inside and at the end are kept",
                  {"area:x", "mask:a b , c ,", "action:delete"},
                  "area X\n rule\n  mask <a b >,< c >,<>,-\n  action 3 \n"},
        RulesCase{"one field only",
                  {"area:x", "mask:*", "action:delete"},
                  "area X\n rule\n  mask <*>,-,-,-\n  action 3 \n"},
        RulesCase{"empty mask text: one empty pattern",
                  {"area:x", "mask:", "action:delete"},
                  "area X\n rule\n  mask <>,-,-,-\n  action 3 \n"},
        RulesCase{"fields after the fourth ignored",
                  {"area:x", "mask:a,b,x,y,z", "action:delete"},
                  "area X\n rule\n  mask <a>,<b>,<x>,<y>\n  action 3 \n"},
        RulesCase{"commas in brackets and escaped commas",
                  {"area:x", "mask:[Re,Fwd]*,*,*,*", "mask:a\\,b,*,*,*", "action:delete"},
                  "area X\n rule\n  mask <[Re,Fwd]*>,<*>,<*>,<*>\n  mask <a\\,b>,<*>,<*>,<*>\n"
                  "  action 3 \n"},
        RulesCase{
            "escaped bracket still opens a region; double backslash escapes nothing",
            {"area:x", "mask:\\[a,b],c", "mask:\\\\,x", "mask:[a,b", "mask:a]b,c", "action:delete"},
            "area X\n rule\n  mask <\\[a,b]>,<c>,-,-\n  mask <\\\\>,<x>,-,-\n"
            "  mask <[a,b>,-,-,-\n  mask <a]b>,<c>,-,-\n  action 3 \n"},
        RulesCase{"valid and invalid actions",
                  {"area:x", "mask:a", "action:copy", "action:copy ", "action:deleted",
                   "action:moveX", "action:delete", "action:DELETE old", "action:delete\tx",
                   "action:copy   Local.area  ", "action:Move\tB", "action:  copy C  ",
                   "action:copy 12345678901234567890123456789012345678901", "action:drop"},
                  "area X\n rule\n  mask <a>,-,-,-\n  action 3 \n  action 3 \n  action 3 \n"
                  "  action 1 Local.area\n  action 2 B\n  action 1 C\n"
                  "  action 1 1234567890123456789012345678901234567890\n"},
        RulesCase{"actions before any mask: rule dropped",
                  {"area:x", "action:delete", "mask:a", "action:copy B"},
                  "area X\n rule\n  mask <a>,-,-,-\n  action 1 B\n"},
        RulesCase{"only invalid actions: rule dropped, next mask starts a rule",
                  {"area:x", "mask:a", "action:bogus", "mask:b", "action:delete"},
                  "area X\n rule\n  mask <b>,-,-,-\n  action 3 \n"},
        RulesCase{"masks without actions: rule and block dropped", {"area:x", "mask:a"}, ""},
        RulesCase{"rules split at a mask after actions",
                  {"area:x", "mask:a", "mask:b", "action:copy C", "action:delete", "mask:c",
                   "action:move D"},
                  "area X\n rule\n  mask <a>,-,-,-\n  mask <b>,-,-,-\n  action 1 C\n"
                  "  action 3 \n rule\n  mask <c>,-,-,-\n  action 2 D\n"},
        RulesCase{"two area lines of different case form one block",
                  {"area:Local", "mask:a", "action:delete", "area:other", "mask:b", "action:delete",
                   "area:LOCAL", "mask:c", "action:copy X"},
                  "area LOCAL\n rule\n  mask <a>,-,-,-\n  action 3 \n rule\n  mask <c>,-,-,-\n"
                  "  action 1 X\n"
                  "area OTHER\n rule\n  mask <b>,-,-,-\n  action 3 \n"},
        RulesCase{
            "a block without rules keeps no place",
            {"area:a", "area:b", "mask:1", "action:delete", "area:a", "mask:2", "action:delete"},
            "area B\n rule\n  mask <1>,-,-,-\n  action 3 \n"
            "area A\n rule\n  mask <2>,-,-,-\n  action 3 \n"},
        RulesCase{"$all$ in lower case names the all-areas block",
                  {"area:$all$", "mask:*", "action:delete"},
                  "area $ALL$\n rule\n  mask <*>,-,-,-\n  action 3 \n"},
        RulesCase{"area name stripped, upper-cased, cut to 40",
                  {"area: \tlocal.test \r", "mask:a", "action:delete",
                   "area:abcdefghijabcdefghijabcdefghijabcdefghijXYZ", "mask:b", "action:delete"},
                  "area LOCAL.TEST\n rule\n  mask <a>,-,-,-\n  action 3 \n"
                  "area ABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJ\n rule\n  mask <b>,-,-,-\n"
                  "  action 3 \n"},
        RulesCase{"empty area name",
                  {"area:", "mask:a", "action:delete"},
                  "area \n rule\n  mask <a>,-,-,-\n  action 3 \n"},
        RulesCase{"lines before the first area line and after a bracket line have no effect",
                  {"mask:z", "action:delete", "area:x", "mask:a", "action:delete", "[other]",
                   "mask:b", "action:delete", "area:y", "mask:c", "action:delete"},
                  "area X\n rule\n  mask <a>,-,-,-\n  action 3 \n"
                  "area Y\n rule\n  mask <c>,-,-,-\n  action 3 \n"},
        RulesCase{
            "empty and comment lines skipped inside a block",
            {"area:x", "mask:a", "", ";action:copy Q", "action:delete", ";mask:b", "action:copy R"},
            "area X\n rule\n  mask <a>,-,-,-\n  action 3 \n  action 1 R\n"},
        RulesCase{"other keys ignored",
                  {"area:x", "mask:a", "note:hello", "action:delete", "areas:y", "mask:b",
                   "action:delete"},
                  "area X\n rule\n  mask <a>,-,-,-\n  action 3 \n rule\n  mask <b>,-,-,-\n"
                  "  action 3 \n"}));

// A plain TEST that takes no parameter: the table above is registered under the prefix Cases/, so
// the shared suite name does not mix the two.
TEST(LoadFromStringsTest, AddsToWhatTheBookHolds) {
  RuleBook book;
  book.LoadFromStrings({"area:x", "mask:a", "action:delete"});
  // The second load creates Y at index 1 and then returns to X, which is found despite the other
  // case and gets a second rule. Block X keeps index 0, since a block's place is set by its first
  // rule and not by its latest.
  book.LoadFromStrings({"area:y", "mask:b", "action:delete", "area:X", "mask:c", "action:delete"});
  EXPECT_EQ(Describe(book),
            "area X\n rule\n  mask <a>,-,-,-\n  action 3 \n rule\n  mask <c>,-,-,-\n"
            "  action 3 \n"
            "area Y\n rule\n  mask <b>,-,-,-\n  action 3 \n");
  // Lookup ignores case, so "y" finds the block stored as Y; a name without a block gives -1.
  EXPECT_EQ(book.IndexOfArea("y"), 1);
  EXPECT_EQ(book.IndexOfArea("X"), 0);
  EXPECT_EQ(book.IndexOfArea("z"), -1);
  book.Clear();
  EXPECT_EQ(book.Count(), 0);
}

// Each line that makes no rule is named once, with why, and naming them changes nothing built.
TEST(LoadFromStringsTest, NamesTheDroppedLines) {
  // Pairs a section with the reports wanted for it. Indexes count from 0 over all lines, so empty
  // and comment lines move the numbers on although they are not reported themselves.
  struct Case {
    const char* label;
    Lines lines;
    std::vector<std::string> dropped;  // "index: reason", in line order
  };
  // Reports come in line order even where a reason is known late. In the fifth case the masks at 1
  // and 2 can be judged only once their block ends, after the bad action at 3 has been read, yet
  // they are listed before it. In the fourth case the masks are not reported, because the valid
  // delete at 4 keeps their rule. A bracket line is reported too, as the 4 in the second case
  // shows.
  const Case cases[] = {
      {"a good book drops nothing",
       {"area:x", "mask:a", "", ";note", "action:delete", "mask:b", "action:copy Y"},
       {}},
      {"before the first area and after a bracket line",
       {"mask:z", "area:x", "mask:a", "action:delete", "[other]", "action:delete", "", ";c"},
       {"0: outside an area block", "4: outside an area block", "5: outside an area block"}},
      {"blank before the key, blank before the colon, another key",
       {"area:x", " mask:a", "mask :b", "note:c", "mask:d", "action:delete"},
       {"1: not an area:, mask: or action: line", "2: not an area:, mask: or action: line",
        "3: not an area:, mask: or action: line"}},
      {"invalid actions; the rule keeps its valid one",
       {"area:x", "mask:a", "action:copy", "action:deleted", "action:delete"},
       {"2: not an action (copy AREA, move AREA or delete)",
        "3: not an action (copy AREA, move AREA or delete)"}},
      {"masks whose rule has no valid action, at the block's end and before the next rule",
       {"area:x", "mask:a", "mask:b", "action:copy", "area:y", "mask:c"},
       {"1: a mask without an action after it", "2: a mask without an action after it",
        "3: not an action (copy AREA, move AREA or delete)",
        "5: a mask without an action after it"}},
      {"actions without a mask",
       {"area:x", "action:delete", "action:move Y", "mask:a", "action:delete"},
       {"1: an action without a mask before it", "2: an action without a mask before it"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The same lines are loaded with and without a report list, to show that asking for reports
    // does not change the book.
    RuleBook quiet, told;
    quiet.LoadFromStrings(c.lines);
    // The list starts with an entry that no case can produce, which shows that loading appends to
    // it and leaves earlier reports alone.
    std::vector<DroppedLine> dropped = {{99, "held before"}};
    told.LoadFromStrings(c.lines, &dropped);
    std::vector<std::string> got;
    // Starts at 1 to pass over the entry put in beforehand, which is checked separately below.
    for (size_t i = 1; i < dropped.size(); ++i)
      got.push_back(std::to_string(dropped[i].index) + ": " + dropped[i].reason);
    EXPECT_EQ(dropped[0].index, 99u);
    EXPECT_EQ(got, c.dropped);
    EXPECT_EQ(Describe(told), Describe(quiet));
  }
}

// ParseRules takes its start from index and leaves it on the line that stopped it, without using
// that line up, so a caller can go on from there.
TEST(ParseRulesTest, StopsAtAreaOrBracketLine) {
  const Lines lines{"mask:a", "action:delete", "area:y", "mask:b", "action:delete", "[x]"};
  AreaRules block("x");
  size_t index = 0;
  block.ParseRules(lines, &index);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(block.Count(), 1);
  // Steps over the area line by hand. The block takes the lines after it as its own, which shows
  // that ParseRules adds to the rules already held and does not look back at the name of the area.
  index = 3;
  block.ParseRules(lines, &index);
  EXPECT_EQ(index, 5u);
  EXPECT_EQ(block.Count(), 2);
}

// The kind returned depends on the key alone and not on whether the line could be used. The counts
// in between show what the rule really took in.
TEST(ParseLineTest, GivesTheLineKind) {
  using Kind = Rule::LineKind;
  Rule rule;
  // With true as the second argument a mask line is recognised but not stored. A mask that follows
  // actions can thus be noticed as the start of another rule without joining this one.
  EXPECT_EQ(rule.ParseLine("mask:a", true), Kind::kMask);
  EXPECT_EQ(rule.masks.Count(), 0);
  EXPECT_EQ(rule.ParseLine("mask:a", false), Kind::kMask);
  EXPECT_EQ(rule.masks.Count(), 1);
  // A bad action still counts as an action line, but it adds nothing: the count below is 1, from
  // the delete alone.
  EXPECT_EQ(rule.ParseLine("action:nonsense", false), Kind::kAction);
  // The flag holds back masks only, so this action is added although it is true.
  EXPECT_EQ(rule.ParseLine("action:delete", true), Kind::kAction);
  EXPECT_EQ(rule.actions.Count(), 1);
  EXPECT_EQ(rule.ParseLine("area:x", false), Kind::kOther);
  // Without a colon there is no key, so the bare word is treated like a line of an unknown kind.
  EXPECT_EQ(rule.ParseLine("mask", false), Kind::kOther);
}

// A refused text takes no place in the list: after the failed "copy", the move gets index 1.
// "delete" may stand alone, while copy needs a blank after it.
TEST(AddActionTest, GivesIndexOrMinusOne) {
  RuleActions actions;
  EXPECT_EQ(actions.AddAction("delete"), 0);
  EXPECT_EQ(actions.AddAction("copy"), -1);
  EXPECT_EQ(actions.AddAction("move x"), 1);
  EXPECT_EQ(actions.Count(), 2);
  // The target is what follows the first blank, stripped: here it is empty but the action valid.
  EXPECT_EQ(actions.AddAction("copy  "), 2);
  EXPECT_EQ(actions.Item(2)->target, "");
}

// One call of StartsWithWord with its result; allow_bare decides the single case in which the text
// ends right after the word.
struct WordCase {
  const char* text;
  const char* word;
  bool allow_bare;
  bool expected;
};

// Both helpers look at the character just behind the word, which is what separates a real key or
// action from a longer word that begins alike.
TEST(FilterSyntaxTest, HasKeyAndStartsWithWord) {
  EXPECT_TRUE(HasKey("mask:x", "mask"));
  // A colon is enough even with nothing behind it; the value is then empty.
  EXPECT_TRUE(HasKey("MaSk:", "mask"));
  EXPECT_FALSE(HasKey("mask", "mask"));
  EXPECT_FALSE(HasKey("mask x", "mask"));
  EXPECT_FALSE(HasKey(" mask:x", "mask"));
  // The colon has to be at position 4, the length of the key. Here position 4 holds the x.
  EXPECT_FALSE(HasKey("mas:x", "mask"));
  // KeyValue strips nothing. Blanks matter in masks, so trimming is left to the code that reads
  // areas and actions.
  EXPECT_EQ(KeyValue("Area: x ", "area"), " x ");

  // A carriage return is among the blanks stripped from the ends of a text, but it does not end a
  // word: only a space or a tab does. "deleted" fails on the d after the word, and "delet" and the
  // empty text are too short to be compared.
  const WordCase cases[] = {
      {"delete", "delete", true, true},    {"delete", "delete", false, false},
      {"DELETE x", "delete", false, true}, {"delete\tx", "delete", true, true},
      {"deleted", "delete", true, false},  {"delet", "delete", true, false},
      {"copy\rx", "copy", false, false},   {"", "copy", true, false},
  };
  for (const WordCase& c : cases)
    EXPECT_EQ(StartsWithWord(c.text, c.word, c.allow_bare), c.expected) << c.text;
}

}  // namespace
}  // namespace vandrel
