// The reading rules of the keyed settings and the integer forms.
#include "driver/ini_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/settings.h"

namespace vandrel {
namespace {

// These tables run from raw INI text up to the settings built from it. The first tests check
// IniFile's line rules, the integer forms and the fallback to a default. The later ones pass
// parsed text to ReadSettings and SettingsWarnings, so they rest on the same rules: a repeated
// section that the parser drops, for example, can cause no warning either. Each row carries a name
// or its own text, which a failure prints.
TEST(IniFileTest, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    const char* section;
    const char* key;
    const char* want;
  };
  // The NUL row gives its length explicitly, since a string built from a plain literal would stop
  // at the NUL and never hold the key behind it. In the last row the mark is not at the start of
  // the text, so it becomes part of the key's name and "k" is not found.
  const Case cases[] = {
      {"crlf", "[A]\r\nk=v\r\n", "A", "k", "v"},
      {"lf only", "[A]\nk=v\n", "A", "k", "v"},
      {"cr only", "[A]\rk=v\r", "A", "k", "v"},
      {"no final line end", "[A]\nk=v", "A", "k", "v"},
      {"trimmed line and parts", " \t[A] \t\n\t k \t=\t v w \t\n", "A", "k", "v w"},
      {"comment line", "[A]\n;k=c\nk=v\n", "A", "k", "v"},
      {"section case", "[OPTIONS]\nk=v\n", "Options", "k", "v"},
      {"key case", "[A]\nDELETE_PKT_AFTER_TOSS=1\n", "A", "delete_pkt_after_toss", "1"},
      {"first key wins", "[A]\nk=1\nK=2\n", "A", "k", "1"},
      {"first section wins", "[A]\nx=1\n[a]\nk=2\n", "A", "k", "<default>"},
      {"quotes stay", "[A]\nk=\"c:\\in\"\n", "A", "k", "\"c:\\in\""},
      {"first equals splits", "[A]\nk=a=b\n", "A", "k", "a=b"},
      {"empty value", "[A]\nk=\n", "A", "k", ""},
      {"NUL ends the text", std::string("[A]\nj=1\n\0k=v\n", 14), "A", "k", "<default>"},
      {"key before any section", "k=v\n[A]\n", "A", "k", "<default>"},
      {"missing section", "[B]\nk=v\n", "A", "k", "<default>"},
      {"key of another section", "[A]\nx=1\n[B]\nk=v\n", "A", "k", "<default>"},
      {"byte-order mark skipped", "\xEF\xBB\xBF[A]\r\nk=v\r\n", "A", "k", "v"},
      {"byte-order mark only at the start", "[A]\n\xEF\xBB\xBFk=v\n", "A", "k", "<default>"},
  };
  for (const auto& c : cases) {
    IniFile ini(c.text);
    // The marker "<default>" occurs in no text here, so a missing key cannot be mistaken for one
    // with an empty value, which must come back as "".
    EXPECT_EQ(ini.ReadString(c.section, c.key, "<default>"), c.want) << c.name;
  }
}

TEST(IniFileTest, IntegerForms) {
  struct Case {
    const char* text;
    std::optional<int32_t> want;
  };
  // The decimal rows sit on both sides of the int32_t limits. The prefixed forms may fill all 32
  // bits, so 0xFFFFFFFF is -1, while 0x100000000 needs a 33rd bit and is refused. "&8" and "%2"
  // hold a digit equal to their base, and "32k" shows that a valid beginning is not enough.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"0x8000", 32768},
      {"0X1f", 31},
      {"0xFFFFFFFF", -1},
      {"0x100000000", std::nullopt},
      {"0x", std::nullopt},
      {"$FFFFFFFF", -1},
      {"$ff", 255},
      {"-$10", -16},
      {"%101", 5},
      {"&17", 15},
      {"&8", std::nullopt},
      {"%2", std::nullopt},
      {"32k", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"yes", std::nullopt},
      {"1 2", std::nullopt},
      {"$", std::nullopt},
  };
  // Comparing optionals keeps a refused text apart from a parsed 0.
  for (const auto& c : cases) EXPECT_EQ(ParseIniInteger(c.text), c.want) << c.text;
}

TEST(IniFileTest, ReadIntegerFallsBackToDefault) {
  // One key reads well, one is malformed and one is empty. The default of 7 matches none of the
  // values, so getting 7 shows that the fallback was taken.
  IniFile ini("[O]\na=0x8000\nb=32k\nc=\n");
  EXPECT_EQ(ini.ReadInteger("O", "a", 7), 32768);
  EXPECT_EQ(ini.ReadInteger("O", "b", 7), 7);
  EXPECT_EQ(ini.ReadInteger("O", "c", 7), 7);
  EXPECT_EQ(ini.ReadInteger("O", "missing", 7), 7);
}

TEST(SettingsTest, DerivedOptions) {
  struct Case {
    const char* name;
    std::string options;
    Settings want;
  };
  // Builds the expected settings from the defaults plus one row's change. read_area_list is
  // cleared first because only auto_fill_area_list=0 turns it on; the change runs afterwards, so
  // that row can still set it.
  auto with = [](auto change) {
    Settings s;
    s.read_area_list = false;
    change(s);
    return s;
  };
  // The rows for 2 and "yes" show that only 1 turns deletion on. $FFFFFFFF reads as -1, yet the
  // size limit is expected as the same 32 bits unsigned, 4294967295.
  const Case cases[] = {
      {"defaults", "", with([](Settings&) {})},
      {"area list read only on 0", "auto_fill_area_list=0",
       with([](Settings& s) { s.read_area_list = true; })},
      {"delete on 1", "delete_pkt_after_toss=1",
       with([](Settings& s) { s.delete_pkt_after_toss = true; })},
      {"delete 2 is off", "delete_pkt_after_toss=2", with([](Settings&) {})},
      {"delete yes is off", "delete_pkt_after_toss=yes", with([](Settings&) {})},
      {"size limit hex", "pkt_size_limit=0x8000",
       with([](Settings& s) { s.pkt_size_limit = 32768; })},
      {"size limit 32k is none", "pkt_size_limit=32k", with([](Settings&) {})},
      {"size limit all ones", "pkt_size_limit=$FFFFFFFF",
       with([](Settings& s) { s.pkt_size_limit = 4294967295u; })},
      {"move without target", "DupCheckerAction=Move", with([](Settings& s) {
         // With no target named, a move still gets an area to go to.
         s.dup_action = DuplicateAction::Kind::kMove;
         s.dup_move_to = "_Duplicates_";
       })},
      {"remove deletes", "DupCheckerAction=remove\nDupCheckerMoveTo=X",
       with([](Settings& s) { s.dup_move_to = "X"; })},
      {"move target cut to 40", "DupCheckerAction=MOVE\nDupCheckerMoveTo=" + std::string(50, 'D'),
       with([](Settings& s) {
         // Fifty characters go in and the first forty are kept; MOVE also shows that the action's
         // case does not matter.
         s.dup_action = DuplicateAction::Kind::kMove;
         s.dup_move_to = std::string(40, 'D');
       })},
      {"lock wait", "lock_wait_seconds=5", with([](Settings& s) { s.lock_wait_seconds = 5; })},
      {"lock wait 0 waits not", "lock_wait_seconds=0",
       with([](Settings& s) { s.lock_wait_seconds = 0; })},
      {"lock wait below 0 waits not", "lock_wait_seconds=-3",
       with([](Settings& s) { s.lock_wait_seconds = 0; })},
  };
  for (const auto& c : cases) {
    // The options go under a single header, so a row with two keys only needs a line end between
    // them.
    const Settings got = ReadSettings(IniFile("[Options]\n" + c.options + "\n"));
    // Fields are compared one by one, so a failure shows which differs. A new setting needs its
    // own line here, or its rows would pass unchecked.
    EXPECT_EQ(got.read_area_list, c.want.read_area_list) << c.name;
    EXPECT_EQ(got.delete_pkt_after_toss, c.want.delete_pkt_after_toss) << c.name;
    EXPECT_EQ(got.pkt_size_limit, c.want.pkt_size_limit) << c.name;
    EXPECT_EQ(got.dup_action, c.want.dup_action) << c.name;
    EXPECT_EQ(got.dup_move_to, c.want.dup_move_to) << c.name;
    EXPECT_EQ(got.lock_wait_seconds, c.want.lock_wait_seconds) << c.name;
  }
}

// SettingsWarnings gets parsed text, and each row lists the complete set of messages it must give,
// so an extra warning fails as surely as a missing one.
TEST(SettingsWarningsTest, NamesWhatIsNotUsedAsWritten) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  // Gives no warning by itself, so the byte-order mark row can put the mark in front and expect
  // exactly one message.
  const std::string good =
      "[Directories]\nInbound=in\nTossed_PDB=out\n[Options]\nDupCheckerFileSize=64\n"
      "[area_list]\nECHO=1\n[output_filters]\nmask:*,*,a=b\n";
  // In the integer row 4294967296 is 2^32, one past what 32 bits hold, and DupCheckerAction=64k
  // draws no warning because that key is text. In the negative ring row the second [options]
  // repeats the first in another case, so its -16 is dropped and only 0xFFFFFFFF is reported. The
  // NUL row hides a misspelt section behind the NUL, at offset 10 after "[Options]" and its line
  // end, and expects no word about it.
  const Case cases[] = {
      {"known sections and keys", good, {}},
      {"known names in another case",
       "[OPTIONS]\nDUPCHECKERFILESIZE=64\n[DIRECTORIES]\nINBOUND=in\n[AREA_LIST]\nX=1\n",
       {}},
      {"keys of features to come",
       "[Options]\nunpack_bundles=1\ndecode_chrs=1\n"
       "drop_linefeeds=1\nnetmail_area=NETMAIL\n",
       {}},
      {"unknown section, its keys not looked at",
       "[Optoins]\nDupCheckerFileSize=64k\n",
       {"unknown section [Optoins]"}},
      {"unknown keys, named as written",
       "[Options]\nDupCheckFileName=d\n[directories]\nOutbound=x\n",
       {"unknown key DupCheckFileName in [Options]", "unknown key Outbound in [directories]"}},
      {"integers that give their default; an empty value gives it by rule",
       "[Options]\nDupCheckerFileSize=64k\nauto_fill_area_list=yes\npkt_size_limit=\n"
       "delete_pkt_after_toss=4294967296\nDupCheckerAction=64k\n",
       {"DupCheckerFileSize=64k is not a 32-bit integer; the default 0 is used",
        "auto_fill_area_list=yes is not a 32-bit integer; the default 1 is used",
        "delete_pkt_after_toss=4294967296 is not a 32-bit integer; the default 0 is used"}},
      {"a negative ring with a database named; none without one, none for 0",
       "[Options]\nDupCheckerFileName=d\nDupCheckerFileSize=0xFFFFFFFF\n"
       "[options]\nDupCheckerFileSize=-16\n",
       {"DupCheckerFileSize=0xFFFFFFFF reads as -1, so there is no duplicate check (0 turns it "
        "off)"}},
      {"no database, no warning", "[Options]\nDupCheckerFileSize=-16\n", {}},
      {"0 is the quiet off", "[Options]\nDupCheckerFileName=d\nDupCheckerFileSize=0\n", {}},
      {"byte-order mark",
       "\xEF\xBB\xBF" + good,
       {"starts with a UTF-8 byte-order mark, which is skipped"}},
      {"NUL",
       std::string("[Options]\n\0[Optoins]\n", 21),
       {"a NUL byte at offset 10 ends the settings; none after it is read"}},
  };
  // Whole lists are compared, so the order of the messages counts too.
  for (const auto& c : cases) EXPECT_EQ(SettingsWarnings(IniFile(c.text)), c.want) << c.name;
}

}  // namespace
}  // namespace vandrel
