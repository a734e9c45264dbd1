// The one vector kernel of the single-byte code pages: the upper half of a byte table looked up
// thirty-two bytes at a time with AVX2, and the one check of whether the processor has it. The
// callers keep their own byte-by-byte way for other processors, and for the last bytes.
#ifndef VANDREL_TEXTIO_BYTE_LOOKUP_H_
#define VANDREL_TEXTIO_BYTE_LOOKUP_H_

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VANDREL_TEXTIO_X86 1
#endif

namespace vandrel {

// Whether the AVX2 kernels may run: AVX2 and POPCNT (which every AVX2 processor has), asked
// once per process. Always false where the kernels are not built.
inline bool HostHasAvx2() {
#if VANDREL_TEXTIO_X86
  static const bool kHas = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  return kHas;
#else
  return false;
#endif
}

#if VANDREL_TEXTIO_X86

// The table's bytes 128 + 16 * r .. 128 + 16 * r + 15 as row r, twice, once per 128-bit lane,
// since a shuffle looks up within its lane. `upper` points at the table's byte 128.
struct UpperRowsAvx2 {
  __m256i rows[8];
};

__attribute__((target("avx2"))) inline UpperRowsAvx2 LoadUpperRowsAvx2(const uint8_t* upper) {
  UpperRowsAvx2 out;
  for (int r = 0; r < 8; ++r) {
    const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(upper + 16 * r));
    out.rows[r] = _mm256_broadcastsi128_si256(row);
  }
  return out;
}

// Each byte of `v` from 128 up replaced by its table entry; the others as they are. Eight rows
// of sixteen, each looked up by the low nibble with one shuffle and picked by the high nibble.
__attribute__((target("avx2"))) inline __m256i LookUpUpperAvx2(const UpperRowsAvx2& table,
                                                               __m256i v) {
  const __m256i low_nibble = _mm256_set1_epi8(0x0F);
  const __m256i low = _mm256_and_si256(v, low_nibble);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), low_nibble);
  __m256i out = v;
  for (int r = 0; r < 8; ++r) {
    const __m256i in_row = _mm256_cmpeq_epi8(high, _mm256_set1_epi8(static_cast<char>(8 + r)));
    out = _mm256_blendv_epi8(out, _mm256_shuffle_epi8(table.rows[r], low), in_row);
  }
  return out;
}

#endif  // VANDREL_TEXTIO_X86

}  // namespace vandrel

#endif  // VANDREL_TEXTIO_BYTE_LOOKUP_H_
