// Code page 1251 to UTF-8, for tools that show stored messages on a terminal.
#ifndef VANDREL_TOOLS_LIB_CP1251_H_
#define VANDREL_TOOLS_LIB_CP1251_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace vandrel {

// Unicode code point of each byte 0x80..0xFF; 0x98, unassigned in 1251, gives U+FFFD.
extern const uint16_t kCp1251HighToUnicode[128];

// Bytes below 0x80 are copied, the others become their UTF-8 sequences.
std::string Cp1251ToUtf8(std::string_view text);

}  // namespace vandrel

#endif  // VANDREL_TOOLS_LIB_CP1251_H_
