// The reader of the keyed settings of toss_cfg.ini.
#ifndef VANDREL_DRIVER_INI_FILE_H_
#define VANDREL_DRIVER_INI_FILE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace vandrel {

inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

class IniFile {
 public:
  struct Key {
    std::string name, value;  // as written
  };
  struct Section {
    std::string name;  // as written
    std::vector<Key> keys;
  };

  // Parses INI text: a UTF-8 byte-order mark at the start is skipped; lines end at CR LF, LF or
  // CR and a NUL ends the text; lines are trimmed of
  // blanks, tabs, CR and LF; ";" starts a comment line; "[name]" opens a section; key=value lines
  // inside a section give keys. Names compare without regard to ASCII case; first occurrence wins.
  explicit IniFile(std::string_view text);

  // Reads and parses a file. Raises FileError when it cannot be opened or read, StreamError when
  // it cannot be read whole.
  static IniFile Read(Platform& platform, const std::string& path);

  std::string ReadString(std::string_view section, std::string_view key,
                         const std::string& default_value) const;
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t default_value) const;

  // The sections that count (first occurrences), in file order, each with the keys that count.
  const std::vector<Section>& sections() const { return sections_; }
  // True when the text begins with a UTF-8 byte-order mark (skipped).
  bool starts_with_bom() const { return starts_with_bom_; }
  // Where the NUL that ended the text early is (counted from the first byte, a byte-order mark
  // included), when there is one.
  std::optional<size_t> nul_offset() const { return nul_offset_; }

 private:
  const std::string* Find(std::string_view section, std::string_view key) const;

  std::vector<Section> sections_;
  bool starts_with_bom_ = false;
  std::optional<size_t> nul_offset_;
};

// The integer forms of the settings: "0x" + hex; else an optional sign and decimal digits, or
// hex after "$", binary after "%", octal after "&". The non-decimal forms take up to 32 bits and
// wrap to a signed value; anything else (an empty text included) gives nullopt.
std::optional<int32_t> ParseIniInteger(std::string_view text);

}  // namespace vandrel

#endif  // VANDREL_DRIVER_INI_FILE_H_
