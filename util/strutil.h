// Byte-string helpers that never depend on the C locale: case folding touches ASCII A-Z only.
#ifndef VANDREL_UTIL_STRUTIL_H_
#define VANDREL_UTIL_STRUTIL_H_

#include <string>
#include <string_view>

// MinGW's C99 printf (which its libstdc++ selects) is checked as gnu_printf; plain "printf" there
// means the older msvcrt rules, which know no %zu or %lld.
#ifdef __MINGW_PRINTF_FORMAT
#define VANDREL_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define VANDREL_PRINTF_FORMAT printf
#endif

namespace vandrel {

// printf-style formatting into a std::string.
std::string StrPrintf(const char* format, ...) __attribute__((format(VANDREL_PRINTF_FORMAT, 1, 2)));

inline char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
std::string UpperAscii(std::string_view s);
std::string LowerAscii(std::string_view s);
bool EqualsNoCaseAscii(std::string_view a, std::string_view b);

// Removes the given bytes from both ends.
std::string_view TrimChars(std::string_view s, std::string_view chars);

// Two lower-case hexadecimal digits per byte, the high nibble first: "\x01\xAB" gives "01ab".
std::string HexEncode(std::string_view bytes);

// `text` with each control byte (0x00 to 0x1F, and 0x7F) written as "\x" and two lower-case
// hexadecimal digits, every other byte as it is: a name from outside then prints whole, on one
// line, and shows what it holds ("a\x00b" for a, NUL, b).
std::string EscapeControlBytes(std::string_view text);

// Text of a fixed-width field: up to its first NUL or its end.
std::string_view FieldText(const char* field, size_t width);

// The bytes of HexEncode's text; false (and `out` undefined) for an odd length or a character
// that is not 0-9 or a-f.
bool HexDecode(std::string_view hex, std::string* out);

}  // namespace vandrel

#endif  // VANDREL_UTIL_STRUTIL_H_
