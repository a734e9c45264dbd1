// Character set names, and decoding checked against independent converters (iconv, Python's
// codecs), today's 866 table, and broken UTF-8.
#include "textio/charset.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testing/peers.h"
#include "tests/testing/test_util.h"
#include "textio/cp866.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

using testing::RunProgram;
using testing::TempDir;
using testing::WriteFile;

// Looks character sets up by name or number, decodes bytes through them and compares the result
// with fixed byte strings, with the separate 866 table, with the output of outside programs, or
// with the decoder's own output on shorter input. The tests share no state, since a set is looked
// up afresh in each one and never changed. Where bytes may be unprintable, both sides usually pass
// through Hex first, so a mismatch shows as readable digits. The two tests that start iconv or
// python3 skip themselves on Windows and elsewhere first probe for the program with Runs.
bool Runs(const std::vector<std::string>& argv) { return RunProgram(argv, "").exit_code == 0; }

// The loop variable is unsigned so that bytes from 0x80 up stay two digits long: 0xC1 in a signed
// char would widen to a negative int and print as FFFFFFC1. With a fixed width, equal hex strings
// mean equal bytes.
std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += StrPrintf("%02X", c);
  return out;
}

TEST(CharsetTest, Names) {
  struct Case {
    const char* value;
    const char* want;  // canonical name; nullptr: unknown
  };
  // The unknown names guard against matching by prefix: "CP86" is shorter than a known name,
  // "UTF-8X" and "KOI8-RU" are longer. " 2 KOI8-R" shows that the first word is taken as the name,
  // not whichever word happens to be known.
  const Case chrs[] = {
      {" KOI8-R 2", "KOI8-R"},
      {"koi8-r", "KOI8-R"},
      {"\tKoi8-U 2 ", "KOI8-U"},
      {" UTF-8 4", "UTF-8"},
      {" IBMPC 2", "CP866"},
      {" +7_FIDO 2", "CP866"},
      {" +7", "CP866"},
      {" russian", "CP866"},
      {" Alt 2", "CP866"},
      {" CP866 2", "CP866"},
      {" cp1251", "CP1251"},
      {" WINDOWS-1251 2", "CP1251"},
      {" CP437 2", "CP437"},
      {" CP850", "CP850"},
      {" LATIN-1 2", "LATIN-1"},
      {" iso-8859-1", "LATIN-1"},
      {" ISO-8859-5 2", "ISO-8859-5"},
      {" KOI8-RU 2", nullptr},
      {" CP86", nullptr},
      {" UTF-8X", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {" 2 KOI8-R", nullptr},
  };
  for (const auto& c : chrs) {
    const Charset* set = Charset::FromChrs(c.value);
    if (c.want == nullptr) {
      EXPECT_EQ(set, nullptr) << "CHRS:" << c.value;
    } else {
      // ASSERT leaves the test at once, which keeps a null set from being dereferenced on the next
      // line. The cases after it are then not run.
      ASSERT_NE(set, nullptr) << "CHRS:" << c.value;
      EXPECT_EQ(set->name(), c.want) << "CHRS:" << c.value;
    }
  }
  // The whole value has to be a number, apart from blanks around it: " 866x" begins with a known
  // number and must still be refused.
  const Case codepages[] = {
      {" 866", "CP866"},   {"20866", "KOI8-R"},      {" 21866 ", "KOI8-U"},
      {" 65001", "UTF-8"}, {" 1251", "CP1251"},      {" 437", "CP437"},
      {" 850", "CP850"},   {" 28591", "LATIN-1"},    {" 28595", "ISO-8859-5"},
      {" 867", nullptr},   {" 866x", nullptr},       {" KOI8-R", nullptr},
      {"", nullptr},       {" 4294968162", nullptr},  // 866 + 2^32: no wrap-around
  };
  for (const auto& c : codepages) {
    const Charset* set = Charset::FromCodepage(c.value);
    if (c.want == nullptr) {
      EXPECT_EQ(set, nullptr) << "CODEPAGE:" << c.value;
    } else {
      ASSERT_NE(set, nullptr) << "CODEPAGE:" << c.value;
      EXPECT_EQ(set->name(), c.want) << "CODEPAGE:" << c.value;
    }
  }
}

// CHRS decides, but the generic IBMPC yields to a CODEPAGE line that names a known set.
TEST(CharsetTest, ControlLines) {
  const std::optional<std::string_view> none;
  struct Case {
    std::optional<std::string_view> chrs, codepage;
    const char* want;  // canonical name; nullptr: none, read as 866 by the caller
  };
  const Case cases[] = {
      {" IBMPC 2", " 437", "CP437"},
      {" ibmpc", "850", "CP850"},
      {" IBMPC 2", " 866", "CP866"},
      {" IBMPC 2", " 20866", "KOI8-R"},
      {" IBMPC 2", " 867", "CP866"},  // an unknown code page leaves IBMPC as it is
      {" IBMPC 2", " x437", "CP866"},
      {" IBMPC 2", none, "CP866"},
      {" CP866 2", " 437", "CP866"},  // a CHRS that names a code page stands
      {" +7_FIDO 2", " 437", "CP866"},
      {" CP850 2", " 437", "CP850"},
      {" KOI8-R 2", " 437", "KOI8-R"},
      {" IBMPCX 2", " 437", nullptr},  // unknown CHRS names stand too
      {" FOO 2", " 437", nullptr},
      {none, " 437", "CP437"},
      {none, " 867", nullptr},
      {none, none, nullptr},
  };
  for (const Case& c : cases) {
    const std::string trace = "CHRS:" + std::string(c.chrs.value_or("(none)")) +
                              " CODEPAGE:" + std::string(c.codepage.value_or("(none)"));
    const Charset* set = Charset::FromControlLines(c.chrs, c.codepage);
    if (c.want == nullptr) {
      EXPECT_EQ(set, nullptr) << trace;
    } else {
      ASSERT_NE(set, nullptr) << trace;
      EXPECT_EQ(set->name(), c.want) << trace;
    }
  }
  // 437's umlauts have no 1251 form: their base letters, as the sender's own text would show.
  EXPECT_EQ(Charset::FromControlLines(" IBMPC 2", " 437")->Decode("\x84\x94\x81"), "aou");
}

// A message marked with any name of the 866 family gives the bytes it gives unmarked.
TEST(CharsetTest, Cp866FamilyKeepsTodaysTable) {
  // Holds all 256 byte values in order, the zero byte included, so one comparison covers the ASCII
  // half as well as the table half.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (const char* name : {"CP866", "IBMPC", "+7_FIDO", "+7", "RUSSIAN", "ALT"}) {
    const Charset* set = Charset::FromChrs(name);
    ASSERT_NE(set, nullptr) << name;
    EXPECT_TRUE(set->IsCp866()) << name;
    EXPECT_EQ(set->Decode(all), Cp866ToCp1251(all)) << name;
  }
  EXPECT_TRUE(Charset::FromCodepage("866")->IsCp866());
  EXPECT_FALSE(Charset::FromChrs("KOI8-R")->IsCp866());
}

// Texts that 1251 can hold, made and expected by iconv: ours must give what iconv gives.
TEST(CharsetTest, AgreesWithIconv) {
#ifdef _WIN32
  GTEST_SKIP() << "iconv is a Linux program here; the decoding is the same code on every platform";
#endif
  VANDREL_NEED_PEER(Runs({"iconv", "--version"}), "iconv is missing (Debian package libc-bin)");
  struct Case {
    const char* chrs;
    const char* iconv_name;
    const char* utf8;
  };
  // Each text must exist both in the source set and in 1251. iconv exits with an error on a
  // character it cannot convert, and the exit code checks below would then end the test. The two
  // name fields are separate because the spellings can differ, as with LATIN-1 and ISO-8859-1.
  const Case cases[] = {
      {"KOI8-R", "KOI8-R", "Привет, мир! Ёлка, ёжик. ЪЬЫ ъьы"},
      {"KOI8-U", "KOI8-U", "Ґанок, їжак, Європа, і, ґ. Щука"},
      {"UTF-8", "UTF-8", "Привет, «мир» — ёлка №5… „Цитата“ ‘x’ €10 ™ § © ° ±"},
      {"CP1251", "CP1251", "Ђђ Љљ Њњ Ћћ Џџ Ўў Јј Ѕѕ — «Ёё»"},
      {"CP437", "CP437", "Noel, 10° ±2 µs · « » ¬"},
      {"CP850", "CP850", "«x» © ® ± ° µ ¶ § ¤ ¦ ·"},
      {"LATIN-1", "ISO-8859-1", "«Paris» © ® ± ° µ ¶ § ¤ ¦ · ¬"},
      {"ISO-8859-5", "ISO-8859-5", "Привет Ђ Љ Њ Ћ Џ Ў Ј Ѕ Є І Ї № §"},
      {"CP866", "CP866", "Привет, мир! Ёё Єє Її Ўў №"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // The same UTF-8 file feeds both runs: one makes the input for Decode, the other the expected
    // 1251 bytes. The expected side therefore never passes through the code under test.
    WriteFile(dir.Sub("text"), c.utf8);
    const auto encoded =
        RunProgram({"iconv", "-f", "UTF-8", "-t", c.iconv_name, dir.Sub("text")}, "");
    const auto expected = RunProgram({"iconv", "-f", "UTF-8", "-t", "CP1251", dir.Sub("text")}, "");
    ASSERT_EQ(encoded.exit_code, 0) << c.chrs << ": " << encoded.err;
    ASSERT_EQ(expected.exit_code, 0) << c.chrs << ": " << expected.err;
    const Charset* set = Charset::FromChrs(c.chrs);
    ASSERT_NE(set, nullptr) << c.chrs;
    EXPECT_EQ(Hex(set->Decode(encoded.out)), Hex(expected.out)) << c.chrs;
  }
}

// Every character of the single-byte sets and every code point of the Basic Multilingual Plane
// in UTF-8, against what Python's codecs say it is in 1251.
TEST(CharsetTest, AgreesWithPythonCodecsOnEveryCharacter) {
#ifdef _WIN32
  GTEST_SKIP()
      << "python3 is a Linux program here; the decoding is the same code on every platform";
#endif
  VANDREL_NEED_PEER(Runs({"python3", "-c", "import unicodedata"}),
                    "python3 is missing (Debian package python3)");
  const auto peer = RunProgram(
      {"python3", std::string(VANDREL_SOURCE_DIR) + "/tests/data/charset/peer_codecs.py"}, "");
  ASSERT_EQ(peer.exit_code, 0) << peer.err;
  std::istringstream lines(peer.out);
  std::string set_name, hex, want;
  int checked = 0, failures = 0;
  // Each record is three words separated by white space: set name, input bytes in hex,
  // expectation. The expectation starts with a mark, so it is never an empty word even when the
  // decoded text should be empty: a bare "L" stands for that.
  while (lines >> set_name >> hex >> want) {
    const Charset* set = Charset::FromChrs(set_name);
    ASSERT_NE(set, nullptr) << set_name;
    std::string input;
    // Takes two digits at a time, so "D09F" becomes the bytes D0 and 9F.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      input += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    const std::string got = set->Decode(input);
    bool ok;
    // '=' gives the one exact byte in hex, and "=CF" accepts only the single byte 0xCF. 'L' gives
    // the exact text. With any other mark the result is only bounded: at most kMaxExpansion bytes,
    // each printable ASCII, and nothing at all is accepted too.
    if (want[0] == '=') {
      ok = got.size() == 1 &&
           static_cast<unsigned char>(got[0]) == std::stoi(want.substr(1), nullptr, 16);
    } else if (want[0] == 'L') {
      ok = got == want.substr(1);
    } else {
      ok = got.size() <= Charset::kMaxExpansion;
      for (unsigned char c : got) ok = ok && c >= 0x20 && c < 0x7F;
    }
    ++checked;
    // The counter moves only on a failure, and reports stop after twenty so that a broad error
    // does not flood the output with thousands of lines.
    if (!ok && ++failures <= 20)
      ADD_FAILURE() << set_name << " " << hex << ": want " << want << ", got " << Hex(got);
  }
  // Without a floor, empty or cut-off peer output would pass with little or nothing compared. The
  // plane has 65,536 code points, 2,048 of them surrogates, which leaves 63,488 to draw on.
  EXPECT_GT(checked, 60000);
}

TEST(CharsetTest, Transliterations) {
  struct Case {
    const char* chrs;
    std::string input;
    std::string want;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: "\xE1"
  // directly followed by "e" would be read as one larger number. The same reason makes the "d" of
  // Lodz an escape. In the CP850 case 0x81 gives "u", 0xE1 "ss", 0x92 "AE" and 0x9B "o".
  const Case cases[] = {
      {"KOI8-R", "\x82\x80\x80\x83 \x84\x80\x80\x85 \x81", "+--+ +--+ |"},  // ┌──┐ └──┘ │
      {"CP437", "\xC9\xCD\xBB\xBA\xB0\xDB", "+=+|##"},                      // ╔═╗║░█
      {"CP850",
       "Gr\x81\xE1"
       "e, \x92r\x9B",
       "Grusse, AEro"},
      {"LATIN-1", "\xBD \xBC \xDF \xD7", "1/2 1/4 ss x"},
      {"UTF-8",
       "\xEF\xBB\xBF"
       "a\xE2\x80\x8B"
       "b",
       "ab"},                                             // byte order mark, zero-width space
      {"UTF-8", "\xC5\x81\xC3\xB3\x64\xC5\xBA", "Lodz"},  // Łódź
      {"UTF-8", "\xE2\x9C\x93 \xF0\x9F\x98\x80", "? ?"},  // ✓, an emoji: nothing near
      {"UTF-8", "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97", "+=+"},
  };
  for (const auto& c : cases) {
    // The lookup result is dereferenced unchecked, so a name in this table must be one that
    // FromChrs knows.
    EXPECT_EQ(Charset::FromChrs(c.chrs)->Decode(c.input), c.want) << c.chrs << " " << Hex(c.input);
  }
}

// Each broken sequence becomes one '?' and the rest of the text is decoded.
TEST(CharsetTest, BrokenUtf8) {
  const Charset& utf8 = *Charset::FromChrs("UTF-8");
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // The number of '?' follows from how far a sequence stays possible. E2 80 is a valid beginning,
  // so both bytes make one '?'. After E0 the byte 80 is not allowed, so E0 fails alone, and 80 and
  // AF then fail one by one, three in all. ED A0 and F4 90 break at the second byte in the same
  // way.
  const Case cases[] = {
      {"cut off at the end (a gateway's cut subject)", "\xD0\x91\xD1", "\xC1?"},
      {"cut off inside a three-byte sequence", "\xE2\x80", "?"},
      {"cut off, then ASCII", "\xD0 A", "? A"},
      {"cut off, then a letter", "\xE2\x80\xD0\x91", "?\xC1"},
      {"lone continuation bytes",
       "a\x80\xBF"
       "b",
       "a??b"},
      {"bytes that never begin a character", "\xC0\xC1\xF5\xFF", "????"},
      {"overlong slash", "\xC0\xAF", "??"},
      {"overlong three-byte form", "\xE0\x80\xAF", "???"},
      {"surrogate", "\xED\xA0\x80", "???"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"four-byte sequence cut off",
       "\xF0\x9F\x98"
       "x",
       "?x"},
      {"a long ASCII run with a broken byte in it",
       "0123456789\xFF"
       "abcdefghij",
       "0123456789?abcdefghij"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(utf8.Decode(c.input)), Hex(c.want)) << c.name;
}

// Long texts take the sixteen- and thirty-two-byte ways where they can: a text decodes as its
// pieces decode one by one, at every offset and with any mix. Each piece ends with a whole
// character, so it cannot change how the next one reads.
TEST(CharsetTest, LongTextsDecodeAsTheirPieces) {
  struct Set {
    const char* chrs;
    std::vector<std::string> pieces;
  };
  // The '!' closes a broken piece. Without it "\xE2\x80" followed by a piece starting with 0x80
  // would join into one valid three-byte character, and the whole text would no longer match its
  // pieces.
  const Set sets[] = {
      {"UTF-8",
       {"a",
        " ",
        "Hello, world. ",
        "\xD0\x9F",
        "\xD1\x80",
        "\xD0\xB8",
        "\xD1\x91",
        "\xD0\x81",
        "\xD1\x8F",
        "\xD0\xB0\xD0\xB1",
        "\xC2\xAB",
        "\xE2\x80\x94",
        "\xE2\x84\x96",
        "\xF0\x9F\x98\x80",
        "\xC2\xBD",
        "\xD2\x90",
        "\xD0\x80",
        "\xD1\xBF",
        "\xD0!",
        "\xE2\x80!",
        "\x80!",
        "\xFF",
        "\r",
        "\1",
        "\xD0\xD0\x91"}},
      {"KOI8-R",
       {"a", " Hello ", "\xF0\xD2\xC9", "\xA3\xB3", "\x80\x81\x82", "\x98", "\x99", "\x9C", "\xFF",
        "\r\1"}},
      {"CP437", {"a", " x ", "\x81\xE1", "\xAB", "\xC9\xCD\xBB", "\xFE"}},
  };
  // A fixed seed gives the same texts on every run, so a reported round can be repeated. The high
  // half of the state is used because the lowest bit of such a generator merely alternates.
  uint32_t state = 12345;
  const auto next = [&state](uint32_t range) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % range;
  };
  for (const Set& set : sets) {
    const Charset& charset = *Charset::FromChrs(set.chrs);
    for (int round = 0; round < 200; ++round) {
      std::string text, want;
      const size_t count = 1 + next(120);
      // Some rounds are nearly all letters and spaces, as running text is.
      const uint32_t pick = round % 2 ? static_cast<uint32_t>(set.pieces.size()) : 4;
      for (size_t k = 0; k < count; ++k) {
        // With a pick of 4 only the first four pieces can come up, so their order in the list
        // matters and each list needs at least four entries.
        const std::string& piece = set.pieces[next(pick)];
        text += piece;
        // The expectation comes from the same decoder, fed one piece at a time. This checks that
        // length and offset make no difference; the byte values themselves are checked by the
        // tests above.
        want += charset.Decode(piece);
      }
      ASSERT_EQ(Hex(charset.Decode(text)), Hex(want)) << set.chrs << " round " << round;
    }
  }
}

// The leading "x" must survive both calls, and an empty text must add nothing.
TEST(CharsetTest, DecodeAppends) {
  std::string out = "x";
  Charset::FromChrs("KOI8-R")->Decode("\xF0\xD2\xC9", &out);
  EXPECT_EQ(out, "x\xCF\xF0\xE8");  // "При"
  Charset::FromChrs("UTF-8")->Decode("", &out);
  EXPECT_EQ(out, "x\xCF\xF0\xE8");
}

}  // namespace
}  // namespace vandrel
