// The area list and the filter rules of the real binary: which messages are tossed, and what the
// rules of output_filters make of them in the .pdb.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/e2e_mail.h"
#include "textio/cp866.h"

namespace vandrel::testing {
namespace {

// Runs the real program on one packet per test and checks the records it writes. Each test writes
// its configuration through Config, which also names the log, puts its mail in in/p.pkt, calls
// Run, and only then reads the output directory back with ReadRecords. The expected area and
// subject pairs are sorted first, so the order of records in the .pdb does not matter. The two
// derived fixtures add a table of cases to the same steps, one for the code page of masks and one
// for the area list.
class FiltersTest : public E2ETest {
 protected:
  // The log name goes first and ends its own line, so the options passed in may be empty.
  void Config(const std::string& options, const std::string& sections) {
    WriteConfig("log_file_name=run.log\n" + options, sections);
  }
  std::string Log() { return ReadFile(Sub("run.log")); }
};

// Takes its argument by value, so the caller's list keeps its order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Either of two masks before one action is enough to trigger it. Masks are case-sensitive and
// cover the whole field: "Sysop" matches neither "sysop" nor "Sysop Jr", and "Re: SPAM" escapes a
// mask that wants the word at the start. Of ten messages, 5, 6 and 8 are deleted and 1 and 2 are
// copied, which leaves 7 + 2 = 9 records. Message 7 is also to Sysop, but the copy rule names
// another area.
TEST_F(FiltersTest, ExampleFilterSection) {
  Config("",
         "[output_filters]\n"
         "area:$ALL$\n"
         "mask:*,*,*,[SPAM,Spam]*\n"
         "action:delete\n"
         "area:LOCAL.TEST\n"
         "mask:*,*,Sysop,*\n"
         "mask:Sysop,*,*,*\n"
         "action:copy PERSONAL\n");
  const std::string local = "LOCAL.TEST", other = "OTHER.ECHO";
  WriteFile(Sub("in/p.pkt"),
            MailPacket({
                {.area = local, .msgid = 1, .subject = "to sysop", .to = "Sysop"},
                {.area = local, .msgid = 2, .subject = "from sysop", .from = "Sysop"},
                {.area = local, .msgid = 3, .subject = "lower case", .from = "sysop"},
                {.area = local, .msgid = 4, .subject = "longer name", .to = "Sysop Jr"},
                // The all-areas block comes first: spam is deleted before it could be copied.
                {.area = local, .msgid = 5, .subject = "Spam for you", .to = "Sysop"},
                {.area = local, .msgid = 6, .subject = "SPAMMER"},
                {.area = other, .msgid = 7, .subject = "elsewhere", .to = "Sysop"},
                {.area = other, .msgid = 8, .subject = "SPAM offer"},
                {.area = other, .msgid = 9, .subject = "spam, lower case"},
                {.area = other, .msgid = 10, .subject = "Re: SPAM"},
            }));
  RunResult r = Run();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The total is taken before the rules act, so the three messages deleted later still count.
  EXPECT_NE(r.out.find("Inbound packets: 1, messages: 10\nFiltering...\n"), std::string::npos)
      << r.out;
  std::vector<Record> records = ReadRecords(Sub("out"));
  EXPECT_EQ(Placement(records),
            Sorted({"LOCAL.TEST|to sysop", "LOCAL.TEST|from sysop", "LOCAL.TEST|lower case",
                    "LOCAL.TEST|longer name", "OTHER.ECHO|elsewhere", "OTHER.ECHO|spam, lower case",
                    "OTHER.ECHO|Re: SPAM", "PERSONAL|to sysop", "PERSONAL|from sysop"}));
  // Copies get keys of their own; the originals keep theirs.
  for (const Record& rec : records) {
    // The packet uses serials 1 to 10, so a higher one cannot have been carried over from it.
    if (rec.area == "PERSONAL") {
      EXPECT_GT(rec.msgid, 10u) << rec.subject;
    } else {
      EXPECT_LE(rec.msgid, 10u) << rec.subject;
    }
  }
}

struct ConvertCase {
  const char* name;
  std::string option;
  bool mask_in_866;  // else written in 1251, as the records hold it
  // Whether the mask is expected to catch the Cyrillic sender.
  bool matches;
};
// GoogleTest finds this by argument type, so it must stay in the namespace of the struct; failures
// then show the case name instead of raw bytes.
void PrintTo(const ConvertCase& c, std::ostream* os) { *os << c.name; }

// FiltersTest is already a test class, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class ConvertTest : public FiltersTest, public ::testing::WithParamInterface<ConvertCase> {};

// The sender is always written in 866, while the mask is compared with the text in 1251. A mask in
// 866 therefore matches only if the option converts it, and one already in 1251 matches with the
// option off.
TEST_P(ConvertTest, MaskInCodePage866) {
  const ConvertCase& c = GetParam();
  const std::string name_866 = Utf8ToCp866("Иван Петров");
  const std::string mask_866 = Utf8ToCp866("Иван*");
  Config(c.option, "[output_filters]\narea:$ALL$\nmask:" +
                       (c.mask_in_866 ? mask_866 : Cp866ToCp1251(mask_866)) +
                       ",*,*,*\naction:move NAMED\n");
  // The Latin sender is the control: it must stay in TEST.ECHO in every case.
  WriteFile(Sub("in/p.pkt"), MailPacket({{.msgid = 1, .subject = "cyrillic", .from = name_866},
                                         {.msgid = 2, .subject = "latin", .from = "Ivan"}}));
  RunResult r = Run();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(
      Placement(ReadRecords(Sub("out"))),
      Sorted({std::string(c.matches ? "NAMED" : "TEST.ECHO") + "|cyrillic", "TEST.ECHO|latin"}));
}

// The value 2 shows that the option is not simply "non-zero means on".
INSTANTIATE_TEST_SUITE_P(
    Options, ConvertTest,
    ::testing::Values(ConvertCase{"OnConverts866", "ConvertFilterStringsTo1251=1", true, true},
                      ConvertCase{"OffKeeps866", "ConvertFilterStringsTo1251=0", true, false},
                      ConvertCase{"OffTakes1251AsWritten", "ConvertFilterStringsTo1251=0", false,
                                  true},
                      ConvertCase{"TwoIsOff", "ConvertFilterStringsTo1251=2", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct AreaCase {
  const char* name;
  std::string options;
  // Empty when the case wants no section beyond those WriteConfig writes itself.
  std::string sections;
  std::vector<std::string> tossed;  // areas of the records in the .pdb, sorted
};
void PrintTo(const AreaCase& c, std::ostream* os) { *os << c.name; }

class AreaListTest : public FiltersTest, public ::testing::WithParamInterface<AreaCase> {};

// None of these configurations has filter rules (most have no output_filters section at all):
// whatever is tossed is filtered by an empty rule book and written as it is.
TEST_P(AreaListTest, TossesTheListedAreas) {
  const AreaCase& c = GetParam();
  Config(c.options, c.sections);
  // One message for each area, so the areas found in the output tell exactly which messages were
  // taken.
  WriteFile(Sub("in/p.pkt"), MailPacket({{.area = "A.ECHO", .msgid = 1, .subject = "a"},
                                         {.area = "B.ECHO", .msgid = 2, .subject = "b"},
                                         {.area = ";X", .msgid = 3, .subject = "semicolon"},
                                         {.area = " ;X", .msgid = 4, .subject = "blank"}}));
  RunResult r = Run();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The packet is read and counted whatever is taken from it.
  EXPECT_NE(r.out.find("Tossing packet: p.pkt - Ok. (   4 message(s) is read)\n"
                       "Inbound packets: 1, messages: " +
                       std::to_string(c.tossed.size()) + "\n"),
            std::string::npos)
      << r.out;
  // Areas are kept with repeats, so a message written twice would fail the comparison too.
  std::vector<std::string> areas;
  for (const Record& rec : ReadRecords(Sub("out"))) areas.push_back(rec.area);
  EXPECT_EQ(Sorted(areas), c.tossed);
  // With nothing tossed, the filter phase must be skipped altogether: no line on the console, none
  // in the log, and no output file.
  const bool filtered = !c.tossed.empty();
  EXPECT_EQ(r.out.find("Filtering...\n") != std::string::npos, filtered) << r.out;
  EXPECT_EQ(Log().find("14:30:01 Filtering...\r\n") != std::string::npos, filtered) << Log();
  if (!filtered) {
    EXPECT_TRUE(Files("out").empty());
  }
}

// In byte order, as Sorted gives it: blank, then semicolon, then letters.
const std::vector<std::string> kAll = {" ;X", ";X", "A.ECHO", "B.ECHO"};

// An empty list means every area, but a list whose entries match nothing means none. So a section
// holding only ";X" gives kAll, while "a.echo" gives no records. In the last case " ;X" counts as
// an entry because the semicolon is not first, and the skipped ";X" adds nothing, which leaves one
// area.
INSTANTIATE_TEST_SUITE_P(
    Sections, AreaListTest,
    ::testing::Values(
        AreaCase{"Listed",
                 "auto_fill_area_list=0",
                 "[area_list]\nB.ECHO\nA.ECHO\n",
                 {"A.ECHO", "B.ECHO"}},
        // Configuration files written on OS/2 end their lines with CR LF.
        AreaCase{"CrLfLineEnds", "auto_fill_area_list=0", "[area_list]\r\nA.ECHO\r\n", {"A.ECHO"}},
        AreaCase{"NoSection", "auto_fill_area_list=0", "", kAll},
        AreaCase{"EmptySection", "auto_fill_area_list=0", "[area_list]\n[output_filters]\n", kAll},
        AreaCase{"AutoFillIgnoresSection", "auto_fill_area_list=1", "[area_list]\nA.ECHO\n", kAll},
        AreaCase{"AutoFillByDefault", "", "[area_list]\nA.ECHO\n", kAll},
        AreaCase{"OnlyZeroReadsTheSection", "auto_fill_area_list=2", "[area_list]\nA.ECHO\n", kAll},
        AreaCase{"LowerCaseMatchesNothing", "auto_fill_area_list=0", "[area_list]\na.echo\n", {}},
        AreaCase{
            "TrailingBlankMatchesNothing", "auto_fill_area_list=0", "[area_list]\nA.ECHO \n", {}},
        // Skipped, so the list stays empty and every area is tossed.
        AreaCase{"SemicolonLineSkipped", "auto_fill_area_list=0", "[area_list]\n;X\n", kAll},
        AreaCase{
            "BlankSemicolonIsATag", "auto_fill_area_list=0", "[area_list]\n ;X\n;X\n", {" ;X"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vandrel::testing
