// Thirty-two bytes at a time with the AVX2 kernel, where the host has it; elsewhere, and for the
// last bytes, byte by byte.
#include "textio/cp866_block.h"

#include "textio/byte_lookup.h"
#include "textio/cp866.h"

namespace vandrel {
namespace {

// Bytes one by one, with their counts and CR masks.
void ConvertScalar(const uint8_t* src, uint8_t* dst, size_t count, Cp866BlockCounts* counts,
                   uint16_t* cr_masks) {
  for (size_t start = 0; start < count; start += 16) {
    // Comparing the remainder, not start + 16, with the length cannot wrap. With count 20 the
    // second group runs from 16 to 20, and bits 4 to 15 of its mask stay clear.
    const size_t end = count - start < 16 ? count : start + 16;
    uint16_t mask = 0;
    for (size_t i = start; i < end; ++i) {
      const uint8_t b = src[i];
      counts->cr += b == '\r';
      counts->soh += b == 1;
      if (b == '\r') mask = static_cast<uint16_t>(mask | (1u << (i - start)));
      dst[i] = Cp866ToCp1251Byte(b);
    }
    cr_masks[start / 16] = mask;
  }
}

#if VANDREL_TEXTIO_X86

// Lane counters add 1 per match and are summed before a lane can overflow.
__attribute__((target("avx2"))) size_t SumAvx2(const __m256i& lanes) {
  // Against zero, the sum of absolute differences adds up each group of eight byte lanes into one
  // 64-bit lane, so the totals cannot overflow here.
  const __m256i q = _mm256_sad_epu8(lanes, _mm256_setzero_si256());
  return static_cast<size_t>(_mm256_extract_epi64(q, 0) + _mm256_extract_epi64(q, 1) +
                             _mm256_extract_epi64(q, 2) + _mm256_extract_epi64(q, 3));
}

// Clears the lanes after adding them to the totals, so that no match is counted twice by a later
// flush.
__attribute__((target("avx2"))) void FlushAvx2(__m256i* cr_lanes, __m256i* soh_lanes,
                                               Cp866BlockCounts* counts) {
  counts->cr += SumAvx2(*cr_lanes);
  counts->soh += SumAvx2(*soh_lanes);
  *cr_lanes = *soh_lanes = _mm256_setzero_si256();
}

// Returns how many bytes it converted (whole blocks of 32 only).
__attribute__((target("avx2"))) size_t ConvertAvx2(const uint8_t* src, uint8_t* dst, size_t count,
                                                   Cp866BlockCounts* counts, uint16_t* cr_masks) {
  const UpperRowsAvx2 table = LoadUpperRowsAvx2(kCp866ToCp1251);
  const __m256i cr = _mm256_set1_epi8('\r');
  const __m256i soh = _mm256_set1_epi8('\x01');
  __m256i cr_lanes = _mm256_setzero_si256(), soh_lanes = _mm256_setzero_si256();
  int blocks = 0;
  size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i is_cr = _mm256_cmpeq_epi8(v, cr);
    const auto cr_bits = static_cast<uint32_t>(_mm256_movemask_epi8(is_cr));
    cr_masks[i / 16] = static_cast<uint16_t>(cr_bits);
    // Bit j stands for byte i + j, so the upper half belongs to the next word: a CR at byte 20 of
    // the block sets bit 4 here.
    cr_masks[i / 16 + 1] = static_cast<uint16_t>(cr_bits >> 16);
    // A match is 0xFF, that is -1, so subtracting it adds 1 to the lane.
    cr_lanes = _mm256_sub_epi8(cr_lanes, is_cr);
    soh_lanes = _mm256_sub_epi8(soh_lanes, _mm256_cmpeq_epi8(v, soh));
    // A byte lane gains at most 1 per block and holds at most 255; one more block could wrap it to
    // 0.
    if (++blocks == 255) {
      FlushAvx2(&cr_lanes, &soh_lanes, counts);
      blocks = 0;
    }
    // No byte has its top bit set, so the table would change nothing. Masks and counters are
    // already up to date at this point.
    if (_mm256_movemask_epi8(v) == 0) {  // all ASCII
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), v);
      continue;
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), LookUpUpperAvx2(table, v));
  }
  // Adds the matches of the blocks since the last flush inside the loop.
  FlushAvx2(&cr_lanes, &soh_lanes, counts);
  return i;
}

#endif  // VANDREL_TEXTIO_X86

}  // namespace

Cp866BlockCounts ConvertCp866Block(const char* source, char* target, size_t count,
                                   uint16_t* cr_masks) {
  auto src = reinterpret_cast<const uint8_t*>(source);
  auto dst = reinterpret_cast<uint8_t*>(target);
  Cp866BlockCounts counts;
  size_t done = 0;
#if VANDREL_TEXTIO_X86
  if (HostHasAvx2()) done = ConvertAvx2(src, dst, count, &counts, cr_masks);
#endif
  // done is 0 or a multiple of 32, so the scalar part starts on a fresh mask word. For 70 bytes
  // with AVX2, done is 64 and the last 6 bytes fill word 4.
  ConvertScalar(src + done, dst + done, count - done, &counts, cr_masks + done / 16);
  return counts;
}

}  // namespace vandrel
