// Tests of the raw section reader on real files.
#include "textio/section_reader.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/testing/test_util.h"

namespace vandrel {
namespace {

using Lines = std::vector<std::string>;

// These tests write small INI-style files to a temporary directory, open them with SectionReader
// on the host platform and compare the lines ReadSection gives for a section name. The table of
// SectionCase values drives one parameterized test, in which a new file and a new reader serve a
// single call. A separate test keeps one reader open over several calls, which shows that results
// are appended and that sections can be asked for in any order.
struct SectionCase {
  const char* label;
  std::string file;
  std::string name;
  Lines expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of SectionCase. Without it a failing case would be shown as a dump of the struct's bytes instead
// of its label.
void PrintTo(const SectionCase& c, std::ostream* os) { *os << c.label; }

class ReadSectionTest : public ::testing::TestWithParam<SectionCase> {};

TEST_P(ReadSectionTest, GivesTheSectionLines) {
  const SectionCase& c = GetParam();
  testing::TempDir dir;
  const std::string path = dir.Sub("toss_cfg.ini");
  testing::WriteFile(path, c.file);
  SectionReader stream(HostPlatform(), path, OpenMode::kRead);
  Lines lines;
  stream.ReadSection(c.name, lines);
  EXPECT_EQ(lines, c.expected);
}

// For the name "a", "[ax" is taken as the header, while "[ab]", "[a] " and " [a]" are not: the
// bracket must come first and the length must fit, but the closing character is not compared.
// Inside a section a line with '[' in its first column ends it, even "[junk" or a lone "[". A ';'
// drops a line just when it is the first character, so " ;d" is kept with its blank.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadSectionTest,
    ::testing::Values(
        SectionCase{"capital header",
                    "[OUTPUT_FILTERS]\r\nmask:a\r\naction:delete\r\n",
                    "output_filters",
                    {"mask:a", "action:delete"}},
        SectionCase{
            "mixed case name", "[a]\r\nx\r\n[Area_List]\r\nLOCAL\r\n", "area_list", {"LOCAL"}},
        SectionCase{"blank before bracket", " [a]\r\nx\r\n", "a", {}},
        SectionCase{"blank after bracket", "[a] \r\nx\r\n", "a", {}},
        SectionCase{"last character not looked at", "[ax\r\nx\r\n", "a", {"x"}},
        SectionCase{"longer header", "[ab]\r\nx\r\n", "a", {}},
        SectionCase{
            "section twice: first only", "[a]\r\n1\r\n[b]\r\n2\r\n[a]\r\n3\r\n", "a", {"1"}},
        SectionCase{"comment lines", "[a]\r\n;c\r\n ;d\r\n;\r\n", "a", {" ;d"}},
        SectionCase{"commented header", ";[a]\r\n1\r\n", "a", {}},
        SectionCase{"commented bracket inside", "[a]\r\n;[b]\r\n1\r\n", "a", {"1"}},
        SectionCase{
            "blanks kept", "[a]\r\n  x = 1 ; note  \r\n\tt\r\n", "a", {"  x = 1 ; note  ", "\tt"}},
        SectionCase{"bracket line ends the section", "[a]\r\n1\r\n[junk\r\n2\r\n", "a", {"1"}},
        SectionCase{"lone bracket ends the section", "[a]\r\n1\r\n[\r\n2\r\n", "a", {"1"}},
        SectionCase{"last section without line end", "[b]\r\nq\r\n[a]\r\n1\r\n2", "a", {"1", "2"}},
        SectionCase{"blank lines absent", "[a]\r\n\r\n1\r\n\r\n\r\n2\r\n", "a", {"1", "2"}},
        SectionCase{"line feeds only", "[a]\n1\n2\n", "a", {"1", "2"}},
        SectionCase{"empty name", "[]\r\n1\r\n", "", {"1"}},
        SectionCase{"byte-order mark before the header", "\xEF\xBB\xBF[a]\r\n1\r\n", "a", {"1"}},
        SectionCase{"byte-order mark only at the start",
                    "[a]\r\n\xEF\xBB\xBFx\r\n",
                    "a",
                    {"\xEF\xBB\xBFx"}},
        SectionCase{"no such section", "[b]\r\n1\r\n", "a", {}},
        SectionCase{"empty file", "", "a", {}}));

// The order of the calls matters: area_list is the last section of the file and is read first, so
// finding output_filters afterwards shows that a search does not depend on where the previous one
// stopped.
TEST(ReadSectionTest, ReadsSeveralSectionsFromOneStreamAndAppends) {
  testing::TempDir dir;
  const std::string path = dir.Sub("toss_cfg.ini");
  testing::WriteFile(path,
                     "[Options]\r\nx=1\r\n[output_filters]\r\narea:$ALL$\r\n"
                     "[area_list]\r\nLOCAL.TEST\r\nRU.FIDO\r\n");
  SectionReader stream(HostPlatform(), path, OpenMode::kRead);
  // The vector starts non-empty, so a ReadSection that cleared its output would lose "KEPT".
  Lines areas{"KEPT"};
  stream.ReadSection("area_list", areas);
  EXPECT_EQ(areas, (Lines{"KEPT", "LOCAL.TEST", "RU.FIDO"}));
  Lines filters;
  stream.ReadSection("output_filters", filters);
  EXPECT_EQ(filters, Lines{"area:$ALL$"});
  // Reading the same section again adds its two lines a second time: 1 + 2 + 2 = 5 entries. A
  // caller that wants a fresh result has to pass an empty vector.
  stream.ReadSection("area_list", areas);
  EXPECT_EQ(areas, (Lines{"KEPT", "LOCAL.TEST", "RU.FIDO", "LOCAL.TEST", "RU.FIDO"}));
}

}  // namespace
}  // namespace vandrel
