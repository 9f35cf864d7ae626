// Register-level operations that translated code expands inline: rotates and
// masks, CR0 of a result, and the exact widening of lfs.
#pragma once

#include <cstdint>

namespace ppc {

inline uint32_t Rotl32(uint32_t v, uint32_t n) {
  n &= 31;
  return n ? (v << n) | (v >> (32 - n)) : v;
}

// The rotate mask from bit mb to bit me (PowerPC numbering), wrapping when mb > me.
inline uint32_t RotateMask(uint32_t mb, uint32_t me) {
  const uint32_t begin = 0xFFFFFFFFu >> (mb & 31);
  const uint32_t end = 0xFFFFFFFFu << (31 - (me & 31));
  return (mb & 31) <= (me & 31) ? (begin & end) : (begin | end);
}

inline uint32_t Rlwinm(uint32_t s, uint32_t sh, uint32_t mb, uint32_t me) {
  return Rotl32(s, sh) & RotateMask(mb, me);
}
inline uint32_t Rlwnm(uint32_t s, uint32_t b, uint32_t mb, uint32_t me) {
  return Rotl32(s, b & 31) & RotateMask(mb, me);
}
inline uint32_t Rlwimi(uint32_t a, uint32_t s, uint32_t sh, uint32_t mb, uint32_t me) {
  const uint32_t m = RotateMask(mb, me);
  return (Rotl32(s, sh) & m) | (a & ~m);
}

// CR0 of a signed result or comparison with zero; SO from XER.
inline uint32_t WithCr0(uint32_t cr, int32_t result, uint32_t xer) {
  const uint32_t field = (result < 0 ? 8u : result > 0 ? 4u : 2u) | (xer >> 31);
  return (cr & 0x0FFFFFFFu) | (field << 28);
}

// Sets CR field n from a comparison.
template <class T>
inline uint32_t WithCompare(uint32_t cr, uint32_t n, T a, T b, uint32_t xer) {
  const uint32_t field = (a < b ? 8u : a > b ? 4u : 2u) | (xer >> 31);
  const uint32_t shift = 28 - 4 * (n & 7);
  return (cr & ~(0xFu << shift)) | (field << shift);
}

// lfs: the exact double of a single, NaN payloads (and signalling) kept.
inline uint64_t LoadSingleBits(uint32_t x) {
  const uint64_t sign = uint64_t(x >> 31) << 63;
  const uint32_t e = (x >> 23) & 0xFF;
  const uint64_t f = x & 0x7FFFFF;
  if (e >= 1 && e <= 254) {
    return sign | (uint64_t(e - 127 + 1023) << 52) | (f << 29);
  }
  if (e == 255 || f == 0) return sign | (e == 255 ? 0x7FFull << 52 : 0) | (f << 29);
  const uint64_t z = __builtin_clzll(f);
  return sign | ((937 - z) << 52) | (((f << (z - 41)) & 0x3FFFFF) << 30);
}

// stfs: MemoryInline::StoreSingleBits (runtime/core/memory.h).

}  // namespace ppc
