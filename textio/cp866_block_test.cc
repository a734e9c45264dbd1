// The block conversion agrees with the byte table for every byte, position and length.
#include "textio/cp866_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "textio/cp866.h"

namespace vandrel {
namespace {

TEST(ConvertCp866BlockTest, AgreesWithTheTable) {
  // Every byte value, then runs that keep whole blocks in the letter ranges, with box
  // drawing and CRs sprinkled in at changing distances.
  std::string source;
  for (int b = 0; b < 256; ++b) source.push_back(static_cast<char>(b));
  for (int i = 0; i < 4000; ++i) {
    const int k = (i * 7919) % 97;
    source.push_back(static_cast<char>(k < 40   ? 0x80 + k
                                       : k < 56 ? 0xE0 + k - 40
                                       : k < 59 ? '\r'
                                       : k < 60 ? '\1'
                                       : k < 62 ? 0xB3
                                       : k < 64 ? 0xF1
                                                : 'a' + k % 26));
  }
  for (size_t offset = 0; offset < 17; ++offset) {
    for (size_t length : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{33},
                          source.size() - offset}) {
      const std::string part = source.substr(offset, length);
      std::string want(part.size(), '\0'), got(part.size(), '\0');
      Cp866ToCp1251Buf(part.data(), want.data(), static_cast<long long>(part.size()));
      std::vector<uint16_t> masks(CrMaskWords(part.size()) + 1, 0xBEEF);
      const Cp866BlockCounts counts =
          ConvertCp866Block(part.data(), got.data(), part.size(), masks.data());
      ASSERT_EQ(got, want) << "offset " << offset << " length " << length;
      EXPECT_EQ(counts.cr, static_cast<size_t>(std::count(part.begin(), part.end(), '\r')));
      EXPECT_EQ(counts.soh, static_cast<size_t>(std::count(part.begin(), part.end(), '\1')));
      for (size_t k = 0; k < part.size(); ++k) {
        const bool bit = (masks[k / 16] >> (k % 16)) & 1;
        ASSERT_EQ(bit, part[k] == '\r') << "byte " << k;
      }
      // Mask bits past the end are clear, and nothing is written beyond the last word.
      if (part.size() % 16) {
        EXPECT_EQ(masks[part.size() / 16] >> (part.size() % 16), 0);
      }
      EXPECT_EQ(masks.back(), 0xBEEF);
    }
  }
}

}  // namespace
}  // namespace vandrel
