// The documents name every key of the table: toss_cfg.ini(5), the README's settings table and
// the installed sample, each key under its own section.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/settings.h"
#include "tests/testing/test_util.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

using testing::ReadFile;
using testing::SplitLines;

std::string Source(const std::string& name) {
  const std::string text = ReadFile(std::string(VANDREL_SOURCE_DIR) + "/" + name);
  EXPECT_FALSE(text.empty()) << name << " is missing or empty";
  return text;
}

// The man page describes a key as ".BI name= value" (or ".B name=...") between the heading
// ".SH SECTION [section]" and the next heading.
bool ManPageNames(const std::string& page, const KnownKey& key) {
  bool in_section = false;
  for (const std::string& line : SplitLines(page)) {
    if (line.starts_with(".SH ")) {
      in_section = EqualsNoCaseAscii(line, ".SH SECTION [" + std::string(key.section) + "]");
      continue;
    }
    if (!in_section) continue;
    for (const char* macro : {".BI ", ".B "})
      if (line.starts_with(std::string(macro) + std::string(key.name) + "=")) return true;
  }
  return false;
}

// A row "| `section` | `name` | ...".
bool ReadmeNames(const std::string& readme, const KnownKey& key) {
  const std::string row =
      "| `" + std::string(key.section) + "` | `" + std::string(key.name) + "` |";
  return readme.find(row) != std::string::npos;
}

// "[section]", built by appending: gcc 12 takes "[" + std::string(...) for an overlapping copy
// (-Wrestrict) in an optimised build.
std::string Bracketed(std::string_view section) {
  std::string text = "[";
  text += section;
  text += ']';
  return text;
}

// A line "name=..." (or ";name=...", shown and commented out) after "[section]".
bool SampleNames(const std::string& sample, const KnownKey& key) {
  bool in_section = false;
  for (const std::string& line : SplitLines(sample)) {
    if (line.starts_with("[")) {
      in_section = EqualsNoCaseAscii(line, Bracketed(key.section));
      continue;
    }
    std::string_view entry = line;
    if (entry.starts_with(";")) entry.remove_prefix(1);
    if (in_section && entry.starts_with(std::string(key.name) + "=")) return true;
  }
  return false;
}

TEST(SettingsDocsTest, EveryKnownKeyIsDocumented) {
  const std::string page = Source("man/toss_cfg.ini.5.in");
  const std::string readme = Source("README.md");
  const std::string sample = Source("examples/toss_cfg.ini");
  ASSERT_FALSE(KnownKeys().empty());
  for (const KnownKey& key : KnownKeys()) {
    const std::string name = Bracketed(key.section) + " " + std::string(key.name);
    EXPECT_TRUE(ManPageNames(page, key))
        << name << " is not described in toss_cfg.ini(5): add \".BI " << key.name
        << "= value\" under \".SH SECTION [" << key.section << "]\" of man/toss_cfg.ini.5.in";
    EXPECT_TRUE(ReadmeNames(readme, key))
        << name << " is missing from the settings table of README.md: add a row \"| `"
        << key.section << "` | `" << key.name << "` | default | meaning |\"";
    EXPECT_TRUE(SampleNames(sample, key))
        << name << " is missing from the installed sample examples/toss_cfg.ini: add \"" << key.name
        << "=\" (or \";" << key.name << "=\") under [" << key.section << "]";
  }
}

}  // namespace
}  // namespace vandrel
