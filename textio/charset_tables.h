// The upper halves of the single-byte character sets, generated from Python's codecs by
// tools/gen_charset_tables.py into charset_tables.cc. Entry k is the Unicode code point of byte
// 0x80 + k; U+FFFD where the set assigns nothing. Bytes below 0x80 are ASCII in all of them.
#ifndef VANDREL_TEXTIO_CHARSET_TABLES_H_
#define VANDREL_TEXTIO_CHARSET_TABLES_H_

#include <cstdint>

namespace vandrel {

extern const uint16_t kCp1251High[128];
extern const uint16_t kKoi8RHigh[128];
extern const uint16_t kKoi8UHigh[128];
extern const uint16_t kCp437High[128];
extern const uint16_t kCp850High[128];
extern const uint16_t kLatin1High[128];
extern const uint16_t kIso8859_5High[128];

}  // namespace vandrel

#endif  // VANDREL_TEXTIO_CHARSET_TABLES_H_
