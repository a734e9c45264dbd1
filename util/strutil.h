// Byte-string helpers that never depend on the C locale: case folding touches ASCII A-Z only.
#ifndef VANDREL_UTIL_STRUTIL_H_
#define VANDREL_UTIL_STRUTIL_H_

#include <string>
#include <string_view>

namespace vandrel {

// printf-style formatting into a std::string.
std::string StrPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
std::string UpperAscii(std::string_view s);
std::string LowerAscii(std::string_view s);
bool EqualsNoCaseAscii(std::string_view a, std::string_view b);

// Removes the given bytes from both ends.
std::string_view TrimChars(std::string_view s, std::string_view chars);

// Two lower-case hexadecimal digits per byte, the high nibble first: "\x01\xAB" gives "01ab".
std::string HexEncode(std::string_view bytes);

// Text of a fixed-width field: up to its first NUL or its end.
std::string_view FieldText(const char* field, size_t width);

}  // namespace vandrel

#endif  // VANDREL_UTIL_STRUTIL_H_
