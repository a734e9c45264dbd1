// INI parsing by the reading rules the settings rely on.
#include "driver/ini_file.h"

#include "platform/whole_file.h"
#include "util/errors.h"
#include "util/strutil.h"

namespace vandrel {

// The constructor turns the whole text into sections and keys in one pass, dropping repeated names
// as it goes, so lookups need no rule for duplicates. ReadString and ReadInteger both go through
// Find, whose null result means "use the default". ReadInteger also passes the value to
// ParseIniInteger and falls back to the default when that refuses it.
IniFile::IniFile(std::string_view text) {
  starts_with_bom_ = text.starts_with(kUtf8Bom);
  // Found before the mark is removed, so the offset counts the mark's bytes. The mark holds no
  // NUL, so the cut leaves it whole for remove_prefix.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    nul_offset_ = nul;
    text = text.substr(0, nul);
  }
  // Windows editors write one before UTF-8 text; left in, it would hide the first section.
  if (starts_with_bom_) text.remove_prefix(kUtf8Bom.size());
  Section* current = nullptr;
  size_t pos = 0;
  // With "<=" an empty text still makes one pass over an empty line; pos then becomes size + 1 and
  // ends the loop. CR LF yields an extra empty line, which is skipped.
  while (pos <= text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimChars(text.substr(pos, end - pos), " \t\r\n");
    pos = end + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      std::string_view name = line.substr(1, line.size() - 2);
      // A repeated section leaves this null, so its keys are dropped like those before the first
      // section.
      current = nullptr;
      bool seen = false;
      for (const auto& s : sections_) seen = seen || EqualsNoCaseAscii(s.name, name);
      if (!seen) {
        sections_.push_back({std::string(name), {}});
        // Growing sections_ may move its elements, but current is set anew after each push_back,
        // so it never dangles.
        current = &sections_.back();
      }
      continue;
    }
    size_t eq = line.find('=');
    if (!current || eq == std::string_view::npos) continue;
    std::string_view key = TrimChars(line.substr(0, eq), " \t");
    std::string_view value = TrimChars(line.substr(eq + 1), " \t");
    bool seen = false;
    for (const auto& k : current->keys) seen = seen || EqualsNoCaseAscii(k.name, key);
    if (!seen) current->keys.push_back({std::string(key), std::string(value)});
  }
}

IniFile IniFile::Read(Platform& platform, const std::string& path) {
  return IniFile(ReadWholeFile(platform, path));
}

// Null means absent, while an empty value gives a pointer to an empty string. The pointer refers
// into sections_, so it must not outlive this object.
const std::string* IniFile::Find(std::string_view section, std::string_view key) const {
  for (const auto& s : sections_) {
    if (!EqualsNoCaseAscii(s.name, section)) continue;
    for (const auto& k : s.keys)
      if (EqualsNoCaseAscii(k.name, key)) return &k.value;
    return nullptr;
  }
  return nullptr;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                const std::string& default_value) const {
  const std::string* v = Find(section, key);
  return v ? *v : default_value;
}

int32_t IniFile::ReadInteger(std::string_view section, std::string_view key,
                             int32_t default_value) const {
  const std::string* v = Find(section, key);
  if (!v) return default_value;
  return ParseIniInteger(*v).value_or(default_value);
}

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Above every base in use, so ParseDigits refuses the character.
  return 99;
}

// Digits of one base, at least one, the value within 32 bits.
std::optional<uint32_t> ParseDigits(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    int d = DigitValue(c);
    if (d >= base) return std::nullopt;
    value = value * base + d;
    // Checked after each digit, so the next multiplication starts below 2^32 and cannot overflow
    // 64 bits.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

std::optional<int32_t> ParseIniInteger(std::string_view text) {
  // Tested before the sign, so "-0x10" reaches the decimal branch and fails at the "x".
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    auto v = ParseDigits(text.substr(2), 16);
    if (!v) return std::nullopt;
    return static_cast<int32_t>(*v);
  }
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int base = 10;
  if (text[0] == '$')
    base = 16;
  else if (text[0] == '%')
    base = 2;
  else if (text[0] == '&')
    base = 8;
  if (base != 10) {
    auto v = ParseDigits(text.substr(1), base);
    if (!v) return std::nullopt;
    // Negated as unsigned, where wrapping is defined: "-$10" gives 0xFFFFFFF0, which is -16.
    uint32_t u = negative ? 0u - *v : *v;
    return static_cast<int32_t>(u);
  }
  auto v = ParseDigits(text, 10);
  if (!v) return std::nullopt;
  // Widened before negating, so "-2147483648" fits although 2147483648 without the sign is
  // refused.
  int64_t value = negative ? -static_cast<int64_t>(*v) : static_cast<int64_t>(*v);
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace vandrel
