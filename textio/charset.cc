// Every character goes through one mapping, Unicode to 1251 (the 1251 byte, else our
// transliteration, else '?'); the byte tables and the UTF-8 decoder's tables for the common
// ranges are that mapping computed once, so that decoding is a look-up per character.
#include "textio/charset.h"

#include <cstdint>
#include <cstring>

#include "textio/byte_lookup.h"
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

// The decoding loops look up `single` first: the one byte a character becomes, or 0 when it
// becomes none or several (0 is never one, since NUL maps to itself only from byte 0, which
// `single` marks too). Only those few go through the Translations.
struct Tables {
  Translation bytes[kTableCount][256];
  uint8_t single[kTableCount][256];
  Translation low[kLowEnd];
  uint8_t cyrillic[0x80];  // `single` of U+0400..U+047F, the two-byte sequences D0 xx and D1 xx
  Translation punct[kPunctEnd - kPunctFirst];
  // For each 8-bit mask, the positions of its set bits in order, then 0x80 (a shuffle's zero).
  uint8_t compact[256][8];

  Tables() {
    for (int t = 0; t < kTableCount; ++t) {
      for (int b = 0; b < 256; ++b) {
        if (b < 0x80) {
          bytes[t][b] = Translate(static_cast<uint32_t>(b));
        } else if (t == kCp866) {
          bytes[t][b] = Translation{{static_cast<char>(kCp866ToCp1251[b - 0x80])}, 1};
        } else {
          bytes[t][b] = Translate(kHighHalves[t][b - 0x80]);
        }
        single[t][b] = SingleOf(bytes[t][b]);
      }
    }
    for (uint32_t cp = 0; cp < kLowEnd; ++cp) low[cp] = Translate(cp);
    for (uint32_t k = 0; k < 0x80; ++k) cyrillic[k] = SingleOf(low[0x400 + k]);
    for (uint32_t cp = kPunctFirst; cp < kPunctEnd; ++cp) punct[cp - kPunctFirst] = Translate(cp);
    for (int m = 0; m < 256; ++m) {
      int k = 0;
      for (int bit = 0; bit < 8; ++bit) {
        if (m & (1 << bit)) compact[m][k++] = static_cast<uint8_t>(bit);
      }
      while (k < 8) compact[m][k++] = 0x80;
    }
  }

  static uint8_t SingleOf(const Translation& t) {
    return t.size == 1 ? static_cast<uint8_t>(t.bytes[0]) : 0;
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

namespace {

// The name of a CHRS value: its first word; the level after it is of no use here.
std::string_view ChrsName(std::string_view value) {
  value = TrimChars(value, kBlanks);
  return value.substr(0, value.find_first_of(kBlanks));
}

}  // namespace

const Charset* Charset::FromChrs(std::string_view value) {
  const std::string_view name = ChrsName(value);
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

bool Charset::ChrsYieldsToCodepage(std::string_view value) {
  return EqualsNoCaseAscii(ChrsName(value), "IBMPC");
}

const Charset* Charset::FromControlLines(std::optional<std::string_view> chrs,
                                         std::optional<std::string_view> codepage) {
  if (!chrs) return codepage ? FromCodepage(*codepage) : nullptr;
  // IBMPC says "an IBM PC code page"; a CODEPAGE line beside it says which one (a German
  // gateway's 437, say), where 866 would turn its umlauts into Cyrillic.
  if (codepage && ChrsYieldsToCodepage(*chrs))
    if (const Charset* page = FromCodepage(*codepage)) return page;
  return FromChrs(*chrs);
}

bool Charset::IsCp866() const { return kind_ == Kind::kSingleByte && table_ == kCp866; }

void Charset::Decode(std::string_view text, std::string* out) const {
  const size_t old_size = out->size();
  out->resize(old_size + text.size() * kMaxExpansion);
  out->resize(old_size + DecodeTo(text, out->data() + old_size));
}

#if VANDREL_TEXTIO_X86

// Thirty-two bytes at a time while none of them is marked in `single`, by the one AVX2 kernel.
// Returns how many bytes it decoded, one output byte each; it stops before the first block with
// a marked byte.
__attribute__((target("avx2"))) size_t DecodeSingleAvx2(const uint8_t* single, const uint8_t* src,
                                                        size_t count, char* out) {
  const UpperRowsAvx2 table = LoadUpperRowsAvx2(single + 128);
  const __m256i zero = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    if (_mm256_movemask_epi8(v) == 0) {  // all ASCII
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), v);
      continue;
    }
    const __m256i result = LookUpUpperAvx2(table, v);
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(result, zero)) != 0) break;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), result);
  }
  return i;
}

// UTF-8 sixteen bytes at a time while each window holds only ASCII and Cyrillic letters of two
// bytes (a letter cut by the window's end waits for the next one): the letters are looked up by
// their 7 significant bits with eight shuffles, then the bytes that remain (ASCII and the letters'
// first bytes) are moved together, eight at a time. Returns the bytes consumed and sets *written;
// it stops before the first window with anything else. REQUIRES: `out` has room for
// count * Charset::kMaxExpansion bytes.
__attribute__((target("avx2,popcnt"))) size_t DecodeUtf8Avx2(const Tables& tables,
                                                             const uint8_t* src, size_t count,
                                                             char* out, size_t* written) {
  __m128i rows[8];
  for (int r = 0; r < 8; ++r)
    rows[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables.cyrillic + 16 * r));
  const __m128i zero = _mm_setzero_si128();
  char* p = out;
  size_t i = 0;
  while (count - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const int ascii = ~_mm_movemask_epi8(v) & 0xFFFF;
    if (ascii == 0xFFFF) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
      p += 16;
      i += 16;
      continue;
    }
    int lead =
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xFE))),
                                         _mm_set1_epi8(static_cast<char>(0xD0))));
    const int follow =
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xC0))),
                                         _mm_set1_epi8(static_cast<char>(0x80))));
    int width = 16;
    if (lead & 0x8000) {
      width = 15;
      lead &= 0x7FFF;
    }
    const int valid = (1 << width) - 1;
    // Every byte ASCII, a lead or a continuation; every lead's next byte (also the 16th, for a
    // lead at 14) a continuation, and every continuation a lead's next byte.
    const int pairs = lead << 1;
    if (((ascii | lead | follow) & valid) != valid || (pairs & ~follow) != 0 ||
        (follow & valid & ~pairs) != 0)
      break;
    // Index of a letter at its first byte: the lead's low bit, then the next byte's low six.
    const __m128i next = _mm_srli_si128(v, 1);
    const __m128i index = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(v, _mm_set1_epi8(1)), 6),
                                       _mm_and_si128(next, _mm_set1_epi8(0x3F)));
    const __m128i low = _mm_and_si128(index, _mm_set1_epi8(0x0F));
    // 0..7, since the index is below 128 (masked: the shift works on 16-bit lanes).
    const __m128i high = _mm_and_si128(_mm_srli_epi16(index, 4), _mm_set1_epi8(0x0F));
    __m128i letters = zero;
    for (int r = 0; r < 8; ++r) {
      const __m128i in_row = _mm_cmpeq_epi8(high, _mm_set1_epi8(static_cast<char>(r)));
      letters = _mm_blendv_epi8(letters, _mm_shuffle_epi8(rows[r], low), in_row);
    }
    const __m128i bytes = _mm_blendv_epi8(v, letters, _mm_cmplt_epi8(v, zero));
    const int keep = (ascii | lead) & valid;
    const __m128i first = _mm_shuffle_epi8(
        bytes, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(tables.compact[keep & 0xFF])));
    const __m128i second = _mm_shuffle_epi8(
        _mm_srli_si128(bytes, 8),
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(tables.compact[keep >> 8])));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), first);
    p += __builtin_popcount(keep & 0xFF);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), second);
    p += __builtin_popcount(keep >> 8);
    i += static_cast<size_t>(width);
  }
  *written = static_cast<size_t>(p - out);
  return i;
}

#endif  // VANDREL_TEXTIO_X86

size_t Charset::DecodeTo(std::string_view text, char* out) const {
  if (kind_ == Kind::kUtf8) return DecodeUtf8(text, out);
  const Tables& tables = GetTables();
  const uint8_t* const single = tables.single[table_];
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
#if VANDREL_TEXTIO_X86
  const bool avx2 = HostHasAvx2();
#endif
  const size_t n = text.size();
  size_t i = 0, j = 0;
  while (i < n) {
#if VANDREL_TEXTIO_X86
    if (avx2) {
      const size_t done = DecodeSingleAvx2(single, s + i, n - i, out + j);
      i += done;
      j += done;
    }
#endif
    // A block by the tables, where a marked byte stopped the fast way (or there is none), then
    // the fast way again. The output index moves by one per byte but for the marked ones, so
    // that the stores do not wait on the look-ups.
    const size_t stop = n - i < 32 ? n : i + 32;
    for (; i < stop; ++i) {
      const uint8_t c = single[s[i]];
      out[j] = static_cast<char>(c);
      if (c == 0) [[unlikely]] {
        j = static_cast<size_t>(Put(tables.bytes[table_][s[i]], out + j) - out);
        continue;
      }
      ++j;
    }
  }
  return j;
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
#if VANDREL_TEXTIO_X86
  const bool avx2 = HostHasAvx2();
  size_t next_try = 0;  // where the sixteen-byte way is tried again after it stopped
#endif
  while (i < n) {
#if VANDREL_TEXTIO_X86
    if (avx2 && i >= next_try) {
      size_t written = 0;
      const size_t done = DecodeUtf8Avx2(tables, s + i, n - i, p, &written);
      i += done;
      p += written;
      // Where it stopped, one character goes the way below; then it is tried again.
      next_try = i + 1;
      if (i >= n) break;
    }
#endif
    const uint8_t lead = s[i];
    if (lead < 0x80) {
      *p++ = static_cast<char>(lead);
      ++i;
      continue;
    }
    // Cyrillic letters first: in Russian text nearly every other character is one.
    if ((lead & 0xFE) == 0xD0 && i + 1 < n && (s[i + 1] & 0xC0) == 0x80) {
      const uint8_t c = tables.cyrillic[((lead & 1u) << 6) | (s[i + 1] & 0x3Fu)];
      if (c != 0) [[likely]] {
        *p++ = static_cast<char>(c);
        i += 2;
        continue;
      }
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
