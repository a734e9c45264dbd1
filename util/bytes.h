// Encoding and decoding of 16- and 32-bit numbers, little- and big-endian, from shifts on bytes,
// and of the little-endian words of a fixed layout from one table of its fields.
#ifndef VANDREL_UTIL_BYTES_H_
#define VANDREL_UTIL_BYTES_H_

#include <cstddef>
#include <cstdint>

namespace vandrel {

inline uint16_t GetLE16(const void* p) {
  auto b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t GetLE32(const void* p) {
  auto b = static_cast<const uint8_t*>(p);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}
inline uint16_t GetBE16(const void* p) {
  auto b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
inline uint32_t GetBE32(const void* p) {
  auto b = static_cast<const uint8_t*>(p);
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
}
inline void PutLE16(void* p, uint16_t v) {
  auto b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(void* p, uint32_t v) {
  auto b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
  b[2] = static_cast<uint8_t>(v >> 16);
  b[3] = static_cast<uint8_t>(v >> 24);
}
inline void PutBE16(void* p, uint16_t v) {
  auto b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v >> 8);
  b[1] = static_cast<uint8_t>(v);
}
inline void PutBE32(void* p, uint32_t v) {
  auto b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v >> 24);
  b[1] = static_cast<uint8_t>(v >> 16);
  b[2] = static_cast<uint8_t>(v >> 8);
  b[3] = static_cast<uint8_t>(v);
}

// A little-endian 16-bit field of a fixed layout: the member that holds its value and the offset
// of its bytes. A layout lists its fields once, so that its encoding and decoding cannot disagree.
template <class T>
struct Le16Field {
  uint16_t T::*member;
  size_t offset;
};

// Sets each listed member of *out from its bytes in `in`. REQUIRES: `in` holds every offset + 2.
template <class T, size_t N>
void DecodeLe16Fields(const Le16Field<T> (&fields)[N], const void* in, T* out) {
  auto b = static_cast<const uint8_t*>(in);
  for (const Le16Field<T>& field : fields) out->*field.member = GetLE16(b + field.offset);
}

// Writes each listed member of `value` to its bytes in `out`. REQUIRES: as DecodeLe16Fields.
template <class T, size_t N>
void EncodeLe16Fields(const Le16Field<T> (&fields)[N], const T& value, void* out) {
  auto b = static_cast<uint8_t*>(out);
  for (const Le16Field<T>& field : fields) PutLE16(b + field.offset, value.*field.member);
}

}  // namespace vandrel

#endif  // VANDREL_UTIL_BYTES_H_
