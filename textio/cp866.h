// Conversion of Cyrillic text from code page 866 (FidoNet packets) to code page 1251.
#ifndef VANDREL_TEXTIO_CP866_H_
#define VANDREL_TEXTIO_CP866_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace vandrel {

// Entry k is the code page 1251 byte for the code page 866 byte 128 + k.
extern const uint8_t kCp866ToCp1251[128];

// One byte: those below 128 stay as they are.
inline uint8_t Cp866ToCp1251Byte(uint8_t b) { return b < 128 ? b : kCp866ToCp1251[b - 128]; }

// Converts `count` bytes; source and target may be the same buffer. count <= 0 does nothing.
void Cp866ToCp1251Buf(const void* source, void* target, long long count);
std::string Cp866ToCp1251(std::string_view text);

}  // namespace vandrel

#endif  // VANDREL_TEXTIO_CP866_H_
