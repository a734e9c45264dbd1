// Character sets that FidoNet messages name in their CHRS and CODEPAGE control lines, and their
// decoding into code page 1251.
#ifndef VANDREL_TEXTIO_CHARSET_H_
#define VANDREL_TEXTIO_CHARSET_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vandrel {

// One known character set. The instances are static and live as long as the program.
class Charset {
 public:
  // The set a CHRS line names: `value` is the text after "CHRS:", e.g. " KOI8-R 2". Blanks
  // around the name and the level after it are ignored; the name is compared without regard to
  // ASCII case. nullptr when the name is unknown.
  static const Charset* FromChrs(std::string_view value);
  // The set a CODEPAGE line names by its code page number (" 866", " 20866", " 65001").
  // nullptr when the number is unknown or the value is not a number.
  static const Charset* FromCodepage(std::string_view value);
  // The set a text's control lines name: `chrs` is the value of its first CHRS line, `codepage`
  // that of its first CODEPAGE line (nullopt: there is none). The CHRS line decides, known name
  // or not, unless it is IBMPC (ChrsYieldsToCodepage) and the CODEPAGE line names a known set;
  // without CHRS the CODEPAGE line decides. nullptr when the deciding line names no known set.
  static const Charset* FromControlLines(std::optional<std::string_view> chrs,
                                         std::optional<std::string_view> codepage);
  // Whether a CHRS value names the IBM PC character set in general (IBMPC): read as code page
  // 866 on its own, it leaves the choice of code page to a CODEPAGE line.
  static bool ChrsYieldsToCodepage(std::string_view value);

  Charset(const Charset&) = delete;
  Charset& operator=(const Charset&) = delete;

  // The set's canonical name ("CP866", "KOI8-R", "UTF-8", ...).
  std::string_view name() const { return name_; }
  // True for code page 866 under any of its names: it decodes exactly as Cp866ToCp1251.
  bool IsCp866() const;

  // Appends the code page 1251 form of `text` to *out. Bytes below 0x80 stay as they are, so
  // CR, LF and byte 1 keep their places. A character that 1251 lacks becomes its
  // transliteration (at most kMaxExpansion ASCII bytes, possibly none) or '?'; in UTF-8 every
  // invalid or cut-off sequence becomes one '?' and decoding goes on at the next byte that can
  // begin a character.
  void Decode(std::string_view text, std::string* out) const;
  std::string Decode(std::string_view text) const;
  // The same into a buffer of the caller's; returns the number of bytes written.
  // REQUIRES: `out` has room for text.size() * kMaxExpansion bytes.
  size_t DecodeTo(std::string_view text, char* out) const;

  // The most bytes one input byte can become.
  static constexpr size_t kMaxExpansion = 3;

 private:
  enum class Kind { kSingleByte, kUtf8 };
  struct Table;

  constexpr Charset(const char* name, Kind kind, int table)
      : name_(name), kind_(kind), table_(table) {}

  size_t DecodeUtf8(std::string_view text, char* out) const;

  const char* name_;
  Kind kind_;
  int table_;  // index of the byte table (kSingleByte)

  friend struct CharsetRegistry;
};

}  // namespace vandrel

#endif  // VANDREL_TEXTIO_CHARSET_H_
