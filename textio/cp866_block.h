// The 866 to 1251 conversion of a packed message's text, tuned for whole texts.
#ifndef VANDREL_TEXTIO_CP866_BLOCK_H_
#define VANDREL_TEXTIO_CP866_BLOCK_H_

#include <cstddef>
#include <cstdint>

namespace vandrel {

struct Cp866BlockCounts {
  size_t cr = 0;   // bytes 13: no more lines than this
  size_t soh = 0;  // bytes 1: no more control lines than this
};

// Number of 16-bit words ConvertCp866Block writes into `cr_masks` for `count` bytes.
inline size_t CrMaskWords(size_t count) { return (count + 15) / 16; }

// Converts `count` bytes from `source` into `target` (they must not overlap) exactly as
// Cp866ToCp1251Buf does. Counts CR and byte-1 bytes, and sets bit j of cr_masks[k] when byte
// 16 * k + j is a CR, so that the caller can size its lists and find the lines without
// scanning the text again. REQUIRES: cr_masks holds CrMaskWords(count) words.
Cp866BlockCounts ConvertCp866Block(const char* source, char* target, size_t count,
                                   uint16_t* cr_masks);

}  // namespace vandrel

#endif  // VANDREL_TEXTIO_CP866_BLOCK_H_
