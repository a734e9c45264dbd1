// Every character goes through one mapping, Unicode to 1251 (the 1251 byte, else our
// transliteration, else '?'); the byte tables and the UTF-8 decoder's tables for the common
// ranges are that mapping computed once, so that decoding is a look-up per character.
#include "textio/charset.h"

#include <cstdint>
#include <cstring>

#include "textio/charset_tables.h"
#include "textio/cp866.h"
#include "util/strutil.h"

namespace vandrel {
namespace {

// What one character becomes: 0 to Charset::kMaxExpansion bytes.
struct Translation {
  char bytes[Charset::kMaxExpansion];
  uint8_t size;
};

// Transliterations of characters 1251 lacks, by code point range, ascending and disjoint. Text is
// ASCII; "" drops the character (zero-width marks).
struct TranslitRange {
  uint32_t first, last;
  const char* text;
};
constexpr TranslitRange kTranslit[] = {
    {0x00A1, 0x00A1, "!"},
    {0x00A2, 0x00A2, "c"},
    {0x00A3, 0x00A3, "L"},
    {0x00A5, 0x00A5, "Y"},
    {0x00A8, 0x00A8, "\""},
    {0x00AA, 0x00AA, "a"},
    {0x00AF, 0x00AF, "-"},
    {0x00B2, 0x00B2, "2"},
    {0x00B3, 0x00B3, "3"},
    {0x00B4, 0x00B4, "'"},
    {0x00B8, 0x00B8, ","},
    {0x00B9, 0x00B9, "1"},
    {0x00BA, 0x00BA, "o"},
    {0x00BC, 0x00BC, "1/4"},
    {0x00BD, 0x00BD, "1/2"},
    {0x00BE, 0x00BE, "3/4"},
    {0x00BF, 0x00BF, "?"},
    {0x00C6, 0x00C6, "AE"},
    {0x00D7, 0x00D7, "x"},
    {0x00DE, 0x00DE, "TH"},
    {0x00DF, 0x00DF, "ss"},
    {0x00E6, 0x00E6, "ae"},
    {0x00F7, 0x00F7, "/"},
    {0x00FE, 0x00FE, "th"},
    {0x0132, 0x0132, "IJ"},
    {0x0133, 0x0133, "ij"},
    {0x0152, 0x0152, "OE"},
    {0x0153, 0x0153, "oe"},
    {0x0192, 0x0192, "f"},
    {0x02C6, 0x02C6, "^"},
    {0x02DC, 0x02DC, "~"},
    {0x2000, 0x200A, " "},
    {0x200B, 0x200D, ""},
    {0x2010, 0x2012, "-"},
    {0x2015, 0x2015, "-"},
    {0x2016, 0x2016, "|"},
    {0x2017, 0x2017, "_"},
    {0x201B, 0x201B, "'"},
    {0x201F, 0x201F, "\""},
    {0x2024, 0x2024, "."},
    {0x2025, 0x2025, ".."},
    {0x202F, 0x202F, " "},
    {0x2032, 0x2032, "'"},
    {0x2033, 0x2033, "\""},
    {0x203C, 0x203C, "!!"},
    {0x2044, 0x2044, "/"},
    {0x205F, 0x205F, " "},
    {0x2060, 0x2060, ""},
    {0x2190, 0x2190, "<-"},
    {0x2191, 0x2191, "^"},
    {0x2192, 0x2192, "->"},
    {0x2193, 0x2193, "v"},
    {0x2194, 0x2194, "<->"},
    {0x2212, 0x2212, "-"},
    {0x2215, 0x2215, "/"},
    {0x2217, 0x2217, "*"},
    {0x2219, 0x2219, "."},
    {0x2248, 0x2248, "~"},
    {0x2260, 0x2260, "!="},
    {0x2261, 0x2261, "="},
    {0x2264, 0x2264, "<="},
    {0x2265, 0x2265, ">="},
    // Box drawing: lines to '-' and '|', double horizontals to '=', the rest to '+'.
    {0x2500, 0x2501, "-"},
    {0x2502, 0x2503, "|"},
    {0x2504, 0x2505, "-"},
    {0x2506, 0x2507, "|"},
    {0x2508, 0x2509, "-"},
    {0x250A, 0x250B, "|"},
    {0x250C, 0x254B, "+"},
    {0x254C, 0x254D, "-"},
    {0x254E, 0x254F, "|"},
    {0x2550, 0x2550, "="},
    {0x2551, 0x2551, "|"},
    {0x2552, 0x2570, "+"},
    {0x2571, 0x2571, "/"},
    {0x2572, 0x2572, "\\"},
    {0x2573, 0x2573, "X"},
    {0x2574, 0x2574, "-"},
    {0x2575, 0x2575, "|"},
    {0x2576, 0x2576, "-"},
    {0x2577, 0x2577, "|"},
    {0x2578, 0x2578, "-"},
    {0x2579, 0x2579, "|"},
    {0x257A, 0x257A, "-"},
    {0x257B, 0x257B, "|"},
    {0x257C, 0x257C, "-"},
    {0x257D, 0x257D, "|"},
    {0x257E, 0x257E, "-"},
    {0x257F, 0x257F, "|"},
    {0x2580, 0x25A0, "#"},  // block elements, shades and the black square
    {0xFEFF, 0xFEFF, ""},   // byte order mark
};

// Base letters of U+00C0..U+017F, the letters with diacritics; ' ' where kTranslit decides.
constexpr char kLatinBase[] =
    "AAAAAA CEEEEIIII"
    "DNOOOOO OUUUUY  "
    "aaaaaa ceeeeiiii"
    "dnooooo ouuuuy y"
    "AaAaAaCcCcCcCcDd"
    "DdEeEeEeEeEeGgGg"
    "GgGgHhHhIiIiIiIi"
    "Ii  JjKkkLlLlLlL"
    "lLlNnNnNnnNnOoOo"
    "Oo  RrRrRrSsSsSs"
    "SsTtTtTtUuUuUuUu"
    "UuUuWwYyYZzZzZzs";
static_assert(sizeof(kLatinBase) - 1 == 0x180 - 0xC0);

constexpr uint32_t kLatinFirst = 0xC0;
constexpr uint32_t kLatinEnd = 0x180;

Translation Bytes(std::string_view text) {
  Translation t{};
  for (char c : text) t.bytes[t.size++] = c;
  return t;
}

// The one mapping from Unicode to 1251. Slow (linear searches); the tables below cache it.
Translation Translate(uint32_t cp) {
  if (cp < 0x80) return Translation{{static_cast<char>(cp)}, 1};
  for (int k = 0; k < 128; ++k) {
    if (kCp1251High[k] == cp && cp != 0xFFFD) return Translation{{static_cast<char>(0x80 + k)}, 1};
  }
  for (const TranslitRange& r : kTranslit) {
    if (cp >= r.first && cp <= r.last) return Bytes(r.text);
  }
  if (cp >= kLatinFirst && cp < kLatinEnd && kLatinBase[cp - kLatinFirst] != ' ')
    return Translation{{kLatinBase[cp - kLatinFirst]}, 1};
  return Bytes("?");
}

// Byte tables, indexed like kCharsets' table numbers.
enum TableIndex {
  kCp866,
  kCp1251,
  kKoi8R,
  kKoi8U,
  kCp437,
  kCp850,
  kLatin1,
  kIso8859_5,
  kTableCount
};
const uint16_t* const kHighHalves[kTableCount] = {nullptr,     kCp1251High,   kKoi8RHigh,
                                                  kKoi8UHigh,  kCp437High,    kCp850High,
                                                  kLatin1High, kIso8859_5High};

// The mapping for the ranges where nearly all characters of Cyrillic and Latin text lie.
constexpr uint32_t kLowEnd = 0x500;  // U+0000..U+04FF: Latin, Cyrillic
constexpr uint32_t kPunctFirst = 0x2000;
constexpr uint32_t kPunctEnd = 0x2600;  // punctuation, symbols, box drawing

struct Tables {
  Translation bytes[kTableCount][128];
  Translation low[kLowEnd];
  Translation punct[kPunctEnd - kPunctFirst];

  Tables() {
    for (int k = 0; k < 128; ++k)
      bytes[kCp866][k] = Translation{{static_cast<char>(kCp866ToCp1251[k])}, 1};
    for (int t = kCp1251; t < kTableCount; ++t)
      for (int k = 0; k < 128; ++k) bytes[t][k] = Translate(kHighHalves[t][k]);
    for (uint32_t cp = 0; cp < kLowEnd; ++cp) low[cp] = Translate(cp);
    for (uint32_t cp = kPunctFirst; cp < kPunctEnd; ++cp) punct[cp - kPunctFirst] = Translate(cp);
  }
};

const Tables& GetTables() {
  static const Tables tables;
  return tables;
}

char* Put(const Translation& t, char* out) {
  std::memcpy(out, t.bytes, Charset::kMaxExpansion);
  return out + t.size;
}

// REQUIRES: `out` has room for kMaxExpansion bytes.
char* PutCodePoint(const Tables& tables, uint32_t cp, char* out) {
  if (cp >= 0x410 && cp <= 0x44F) {  // А..я, the bulk of Russian text
    *out = static_cast<char>(0xC0 + (cp - 0x410));
    return out + 1;
  }
  if (cp < kLowEnd) return Put(tables.low[cp], out);
  if (cp >= kPunctFirst && cp < kPunctEnd) return Put(tables.punct[cp - kPunctFirst], out);
  return Put(Translate(cp), out);
}

constexpr std::string_view kBlanks = " \t";

}  // namespace

struct CharsetRegistry {
  static constexpr Charset kCp866Set{"CP866", Charset::Kind::kSingleByte, kCp866};
  static constexpr Charset kCp1251Set{"CP1251", Charset::Kind::kSingleByte, kCp1251};
  static constexpr Charset kKoi8RSet{"KOI8-R", Charset::Kind::kSingleByte, kKoi8R};
  static constexpr Charset kKoi8USet{"KOI8-U", Charset::Kind::kSingleByte, kKoi8U};
  static constexpr Charset kCp437Set{"CP437", Charset::Kind::kSingleByte, kCp437};
  static constexpr Charset kCp850Set{"CP850", Charset::Kind::kSingleByte, kCp850};
  static constexpr Charset kLatin1Set{"LATIN-1", Charset::Kind::kSingleByte, kLatin1};
  static constexpr Charset kIso8859_5Set{"ISO-8859-5", Charset::Kind::kSingleByte, kIso8859_5};
  static constexpr Charset kUtf8Set{"UTF-8", Charset::Kind::kUtf8, 0};

  struct Alias {
    const char* name;
    const Charset* set;
  };
  // CHRS names. The CP866 family is what Russian FidoNet software writes for code page 866.
  static constexpr Alias kChrsNames[] = {
      {"CP866", &kCp866Set},       {"IBMPC", &kCp866Set},          {"+7_FIDO", &kCp866Set},
      {"+7", &kCp866Set},          {"RUSSIAN", &kCp866Set},        {"ALT", &kCp866Set},
      {"KOI8-R", &kKoi8RSet},      {"KOI8", &kKoi8RSet},           {"KOI8-U", &kKoi8USet},
      {"UTF-8", &kUtf8Set},        {"CP1251", &kCp1251Set},        {"WINDOWS-1251", &kCp1251Set},
      {"CP437", &kCp437Set},       {"CP850", &kCp850Set},          {"LATIN-1", &kLatin1Set},
      {"ISO-8859-1", &kLatin1Set}, {"ISO-8859-5", &kIso8859_5Set},
  };
  struct CodePage {
    uint32_t number;
    const Charset* set;
  };
  static constexpr CodePage kCodePages[] = {
      {866, &kCp866Set},       {1251, &kCp1251Set}, {20866, &kKoi8RSet}, {878, &kKoi8RSet},
      {21866, &kKoi8USet},     {437, &kCp437Set},   {850, &kCp850Set},   {28591, &kLatin1Set},
      {28595, &kIso8859_5Set}, {65001, &kUtf8Set},
  };
};

const Charset* Charset::FromChrs(std::string_view value) {
  value = TrimChars(value, kBlanks);
  const std::string_view name = value.substr(0, value.find_first_of(kBlanks));
  for (const auto& alias : CharsetRegistry::kChrsNames) {
    if (EqualsNoCaseAscii(name, alias.name)) return alias.set;
  }
  return nullptr;
}

const Charset* Charset::FromCodepage(std::string_view value) {
  value = TrimChars(value, kBlanks);
  if (value.empty() || value.size() > 9) return nullptr;
  uint32_t number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return nullptr;
    number = number * 10 + static_cast<uint32_t>(c - '0');
  }
  for (const auto& page : CharsetRegistry::kCodePages) {
    if (page.number == number) return page.set;
  }
  return nullptr;
}

bool Charset::IsCp866() const { return kind_ == Kind::kSingleByte && table_ == kCp866; }

void Charset::Decode(std::string_view text, std::string* out) const {
  const size_t old_size = out->size();
  out->resize(old_size + text.size() * kMaxExpansion);
  out->resize(old_size + DecodeTo(text, out->data() + old_size));
}

size_t Charset::DecodeTo(std::string_view text, char* out) const {
  if (kind_ == Kind::kUtf8) return DecodeUtf8(text, out);
  const Translation* table = GetTables().bytes[table_];
  char* p = out;
  for (char c : text) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x80) {
      *p++ = c;
    } else {
      p = Put(table[b - 0x80], p);
    }
  }
  return static_cast<size_t>(p - out);
}

std::string Charset::Decode(std::string_view text) const {
  std::string out;
  Decode(text, &out);
  return out;
}

// No sequence yields more than kMaxExpansion bytes, and every sequence is at least one byte, so
// DecodeTo's room suffices.
size_t Charset::DecodeUtf8(std::string_view text, char* out) const {
  const Tables& tables = GetTables();
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  char* p = out;
  size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {  // ASCII runs eight bytes at a time
      uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080u) == 0) {
        std::memcpy(p, s + i, 8);
        p += 8;
        i += 8;
        continue;
      }
    }
    const uint8_t lead = s[i];
    if (lead < 0x80) {
      *p++ = static_cast<char>(lead);
      ++i;
      continue;
    }
    // The well-formed sequences (Unicode's table 3-7): the second byte's range depends on the
    // lead, so that overlong forms, surrogates and code points above U+10FFFF are invalid.
    size_t follow;
    uint32_t cp;
    uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      follow = 1;
      cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      follow = 2;
      cp = lead & 0x0Fu;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      follow = 3;
      cp = lead & 0x07u;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      *p++ = '?';
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool complete = true;
    for (size_t k = 0; k < follow; ++k, ++j) {
      if (j >= n || s[j] < low || s[j] > high) {
        complete = false;
        break;
      }
      cp = (cp << 6) | (s[j] & 0x3Fu);
      low = 0x80;
      high = 0xBF;
    }
    if (complete) {
      p = PutCodePoint(tables, cp, p);
    } else {
      // One '?' for the bytes that began the sequence; the byte that broke it (or the end) is
      // where the next character starts.
      *p++ = '?';
    }
    i = j;
  }
  return static_cast<size_t>(p - out);
}

}  // namespace vandrel
