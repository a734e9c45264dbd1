// Locale-free string helpers.
#include "util/strutil.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vandrel {

std::string StrPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char small[256];
  va_list copy;
  // The first vsnprintf uses up the list it is given, so it gets the copy and args stays fresh for
  // a second pass.
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string out;
  if (n < 0) {
    va_end(args);
    return out;
  }
  // n leaves out the NUL: 255 characters still fit in small, 256 need the second pass.
  if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, n);
  } else {
    // One byte more for the NUL that vsnprintf writes, cut off again below.
    out.resize(n + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(n);
  }
  va_end(args);
  return out;
}

std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// The result points into s and holds only as long as those bytes do; when every byte is trimmed, b
// meets e and it is empty.
std::string_view TrimChars(std::string_view s, std::string_view chars) {
  size_t b = 0, e = s.size();
  while (b < e && chars.find(s[b]) != std::string_view::npos) ++b;
  while (e > b && chars.find(s[e - 1]) != std::string_view::npos) --e;
  return s.substr(b, e - b);
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const char c : bytes) {
    // Where char is signed, a byte from 0x80 up would give a negative index into kDigits.
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string EscapeControlBytes(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not compare below 0x20 and get
    // escaped.
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7F) {
      out += c;
      continue;
    }
    out += "\\x";
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string_view FieldText(const char* field, size_t width) {
  // The search stops at width, so a field filled to its end needs no NUL.
  const void* nul = std::memchr(field, 0, width);
  return std::string_view(field, nul ? static_cast<const char*>(nul) - field : width);
}

bool HexDecode(std::string_view hex, std::string* out) {
  if (hex.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int v = 0;
    for (size_t k = i; k < i + 2; ++k) {
      char c = hex[k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      // The high digit comes first: "2f" gives 2, then 2 * 16 + 15 = 47.
      v = v * 16 + d;
    }
    *out += static_cast<char>(v);
  }
  return true;
}

}  // namespace vandrel
