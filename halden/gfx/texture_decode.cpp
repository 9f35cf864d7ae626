#include "halden/gfx/texture_decode.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "halden/log.h"

namespace halden::gfx {
namespace {

const Module Log{"halden::gfx"};

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;

inline u16 be16(const u8* p) { return u16(p[0] << 8 | p[1]); }
inline void store32(u8* p, u32 v) { std::memcpy(p, &v, 4); }

// Expansions to 8 bits replicate the high bits into the low ones.
inline u32 x3(u32 a) { return (a << 5) | (a << 2) | (a >> 1); }
inline u32 x4(u32 n) { return n * 17; }
inline u32 x5(u32 v) { return (v << 3) | (v >> 2); }
inline u32 x6(u32 v) { return (v << 2) | (v >> 4); }
inline u32 rgba(u32 r, u32 g, u32 b, u32 a) { return r | g << 8 | b << 16 | a << 24; }
inline u32 grey(u32 i, u32 a) { return i * 0x010101u | a << 24; }

inline u32 rgb565(u16 v) { return rgba(x5(v >> 11), x6((v >> 5) & 63), x5(v & 31), 255); }
inline u32 rgb5a3(u16 v) {
  if (v & 0x8000) return rgba(x5((v >> 10) & 31), x5((v >> 5) & 31), x5(v & 31), 255);
  return rgba(x4((v >> 8) & 15), x4((v >> 4) & 15), x4(v & 15), x3((v >> 12) & 7));
}
inline u32 ia8(u16 v) { return grey(v & 0xFF, v >> 8); }

// Each decoder turns one stored tile into TW x TH output texels of OB bytes,
// rows `stride` bytes apart.
inline __m256i load256(const u8* s) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)); }
inline void store256(u8* d, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v); }
inline void store128(u8* d, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v); }

// Rows of four bytes of nibbles, left texel in the high nibble, as one byte a
// texel: lanes 0-15 of the first result are rows 0 and 1 (lanes 16-31 rows 4
// and 5), of the second rows 2 and 3 (6 and 7).
inline void split_nibble_rows(__m256i v, __m256i nibbleMask, __m256i& rows01, __m256i& rows23) {
  const __m256i lo = _mm256_and_si256(v, nibbleMask);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibbleMask);
  rows01 = _mm256_unpacklo_epi8(hi, lo);
  rows23 = _mm256_unpackhi_epi8(hi, lo);
}

struct TextureDecoderI4 {
  static constexpr u32 TW = 8, TH = 8, TB = 32, OB = 4;
  static void tile(const u8* s, u8* d, size_t stride) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i rows[2];
    split_nibble_rows(load256(s), nibble, rows[0], rows[1]);
    for (u32 k = 0; k < 2; ++k) {
      const __m256i v = _mm256_or_si256(rows[k], _mm256_slli_epi16(rows[k], 4));  // n * 17, per byte
      for (u32 half = 0; half < 2; ++half) {
        // Each byte four times: texels 0-3 and 4-7 of a row of the low lane and one four rows down.
        const __m256i twice = half ? _mm256_unpackhi_epi8(v, v) : _mm256_unpacklo_epi8(v, v);
        const __m256i q0 = _mm256_unpacklo_epi16(twice, twice), q1 = _mm256_unpackhi_epi16(twice, twice);
        const u32 y = k * 2 + half;
        store256(d + y * stride, _mm256_permute2x128_si256(q0, q1, 0x20));
        store256(d + (y + 4) * stride, _mm256_permute2x128_si256(q0, q1, 0x31));
      }
    }
  }
};

struct TextureDecoderI8 {
  static constexpr u32 TW = 8, TH = 4, TB = 32, OB = 4;
  static void tile(const u8* s, u8* d, size_t stride) {
    // Each byte four times, two rows from one 16-byte load: four loads of
    // eight bytes a tile took up to twice as long, the stores waiting on them.
    const __m256i first = _mm256_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 6,
                                           6, 6, 6, 7, 7, 7, 7);
    const __m256i second = _mm256_add_epi8(first, _mm256_set1_epi8(8));
    for (u32 half = 0; half < 2; ++half) {
      const __m256i v = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * half)));
      store256(d + 2 * half * stride, _mm256_shuffle_epi8(v, first));
      store256(d + (2 * half + 1) * stride, _mm256_shuffle_epi8(v, second));
    }
  }
};

struct TextureDecoderIA4 {
  static constexpr u32 TW = 8, TH = 4, TB = 32, OB = 4;
  static void tile(const u8* s, u8* d, size_t stride) {
    // Lane 0 holds rows 0 and 1, lane 1 rows 2 and 3; alpha is the high nibble.
    const __m256i v = load256(s), nibble = _mm256_set1_epi8(0x0F);
    const __m256i lo = _mm256_and_si256(v, nibble), hi = _mm256_andnot_si256(nibble, v);
    const __m256i i = _mm256_or_si256(lo, _mm256_slli_epi16(lo, 4));  // both stay inside their byte
    const __m256i a = _mm256_or_si256(hi, _mm256_srli_epi16(hi, 4));
    for (u32 row = 0; row < 2; ++row) {
      const __m256i ii = row ? _mm256_unpackhi_epi8(i, i) : _mm256_unpacklo_epi8(i, i);
      const __m256i ia = row ? _mm256_unpackhi_epi8(i, a) : _mm256_unpacklo_epi8(i, a);
      const __m256i t0 = _mm256_unpacklo_epi16(ii, ia), t1 = _mm256_unpackhi_epi16(ii, ia);  // I I I A
      store256(d + row * stride, _mm256_permute2x128_si256(t0, t1, 0x20));
      store256(d + (row + 2) * stride, _mm256_permute2x128_si256(t0, t1, 0x31));
    }
  }
};

struct TextureDecoderIA8 {
  static constexpr u32 TW = 4, TH = 4, TB = 32, OB = 4;
  // Stored A I per texel becomes I I I A: per 128-bit lane the first row it
  // holds, then the second.
  static __m256i first(__m256i v) {
    return _mm256_shuffle_epi8(v, _mm256_setr_epi8(1, 1, 1, 0, 3, 3, 3, 2, 5, 5, 5, 4, 7, 7, 7, 6, 1, 1, 1, 0, 3, 3, 3,
                                                   2, 5, 5, 5, 4, 7, 7, 7, 6));
  }
  static __m256i second(__m256i v) {
    return _mm256_shuffle_epi8(v, _mm256_setr_epi8(9, 9, 9, 8, 11, 11, 11, 10, 13, 13, 13, 12, 15, 15, 15, 14, 9, 9, 9,
                                                   8, 11, 11, 11, 10, 13, 13, 13, 12, 15, 15, 15, 14));
  }
  static void tile(const u8* s, u8* d, size_t stride) {
    const __m256i v = load256(s);  // lane 0 holds rows 0 and 1, lane 1 rows 2 and 3
    store128(d, _mm256_castsi256_si128(first(v)));
    store128(d + stride, _mm256_castsi256_si128(second(v)));
    store128(d + 2 * stride, _mm256_extracti128_si256(first(v), 1));
    store128(d + 3 * stride, _mm256_extracti128_si256(second(v), 1));
  }
  // Two tiles side by side, stored one after the other: the same half of both
  // in one vector, so that each output row is one 32-byte store.
  static void pair(const u8* s, u8* d, size_t stride) {
    const __m256i a = load256(s), b = load256(s + TB);
    const __m256i top = _mm256_permute2x128_si256(a, b, 0x20), bottom = _mm256_permute2x128_si256(a, b, 0x31);
    store256(d, first(top));
    store256(d + stride, second(top));
    store256(d + 2 * stride, first(bottom));
    store256(d + 3 * stride, second(bottom));
  }
};

// 16-bit texels as native u16 lanes: a whole 4 x 4 tile has texels 0-7 in the
// low half, 8-15 in the high half.
inline __m256i swap16_order() {
  return _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10,
                          13, 12, 15, 14);
}
inline __m256i load16_be16(const u8* s) { return _mm256_shuffle_epi8(load256(s), swap16_order()); }

// A constant the compiler cannot see through: a multiply by it stays one
// multiply (GCC would make shifts and adds of it, on the pipes the shuffles
// need). Decoders short of registers keep theirs as members, built once a
// texture, so that the loop reloads them rather than building them again.
inline __m256i opaque(__m256i k) {
  asm("" : "+x"(k));
  return k;
}
inline __m256i k16(int k) { return opaque(_mm256_set1_epi16(short(k))); }
inline __m256i k32(u32 k) { return opaque(_mm256_set1_epi32(int(k))); }
inline __m256i masked(__m256i v, int mask) { return _mm256_and_si256(v, _mm256_set1_epi16(short(mask))); }

// A masked field f at bit p of its lane, widened with one multiply-high:
// (f << p) * k >> 16 = f * k / 2^(16 - p). With k picked per position that is
// f * 8.25 for 5 bits, f * 65 / 16 for 6 and f * 17 for 4, which floored are
// the format's bit replications. Bits outside the field must be cleared first.
inline __m256i widen(__m256i field, __m256i k) { return _mm256_mulhi_epu16(field, k); }
// The same into the high byte with a multiply-low, (f << p) * k = f * K:
// K = 17 * 256 is exact; for 5 bits (K = 8.25 * 256) and 3 bits (36.5 * 256)
// the fraction lands in the low byte, which must be masked off.
inline __m256i widen_high(__m256i field, __m256i k) { return _mm256_mullo_epi16(field, k); }

// Bytes of ifSet where m's byte has its top bit set. Written out: GCC 12 puts
// a compare of its own before the intrinsic's vpblendvb.
inline __m256i blend_bytes(__m256i ifClear, __m256i ifSet, __m256i m) {
  __m256i r;
  asm("vpblendvb %3, %2, %1, %0" : "=x"(r) : "x"(ifClear), "x"(ifSet), "x"(m));
  return r;
}

// 4 x 4 tiles of 16-bit texels. D::channels(raw, x, y) turns 32 stored bytes
// into two vectors of 16-bit lanes that interleave into RGBA: by bytes when
// Bytes (x = R B, y = G A), else by halves (x = R G, y = B A).
template <class D, bool Bytes>
struct Tiles16 {
  static constexpr u32 TW = 4, TH = 4, TB = 32, OB = 4;
  static __m256i lo(__m256i x, __m256i y) { return Bytes ? _mm256_unpacklo_epi8(x, y) : _mm256_unpacklo_epi16(x, y); }
  static __m256i hi(__m256i x, __m256i y) { return Bytes ? _mm256_unpackhi_epi8(x, y) : _mm256_unpackhi_epi16(x, y); }
  void tile(const u8* s, u8* d, size_t stride) const {
    __m256i x, y;
    static_cast<const D*>(this)->channels(load256(s), x, y);
    const __m256i l = lo(x, y), h = hi(x, y);  // rows 0 and 2, rows 1 and 3
    store128(d, _mm256_castsi256_si128(l));
    store128(d + stride, _mm256_castsi256_si128(h));
    store128(d + 2 * stride, _mm256_extracti128_si256(l, 1));
    store128(d + 3 * stride, _mm256_extracti128_si256(h, 1));
  }
  // Two tiles side by side, stored one after the other: the first halves of
  // both (rows 0 and 1) decoded in one vector, then the second halves, so that
  // each output row is one 32-byte store.
  void pair(const u8* s, u8* d, size_t stride) const {
    const __m256i a = load256(s), b = load256(s + TB);
    rows(_mm256_permute2x128_si256(a, b, 0x20), d, stride);
    rows(_mm256_permute2x128_si256(a, b, 0x31), d + 2 * stride, stride);
  }

 private:
  void rows(__m256i raw, u8* d, size_t stride) const {
    __m256i x, y;
    static_cast<const D*>(this)->channels(raw, x, y);
    store256(d, lo(x, y));
    store256(d + stride, hi(x, y));
  }
};

struct TextureDecoderRGB565 : Tiles16<TextureDecoderRGB565, false> {
  const __m256i swap = swap16_order(), high = k16(0xFF00);
  const __m256i redBits = k16(0xF800), greenBits = k16(0x07E0), five = k16(264), six = k16(8320);
  void channels(__m256i raw, __m256i& rg, __m256i& ba) const {
    const __m256i v = _mm256_shuffle_epi8(raw, swap);
    const __m256i r = widen(_mm256_and_si256(v, redBits), five);  // p = 11
    const __m256i g = widen(_mm256_and_si256(v, greenBits), six);  // p = 5
    rg = _mm256_or_si256(r, _mm256_slli_epi16(g, 8));
    ba = _mm256_or_si256(widen(_mm256_slli_epi16(v, 11), five), high);  // blue moved to p = 11
  }
};

// Both channel sets are computed and one picked per texel by bit 15. The
// 5-5-5 fields are read from the byte-swapped lanes; the 3-4-4-4 ones from the
// lanes as loaded (first stored byte low), where red and blue are the low
// nibbles of the two bytes and alpha and green the high ones.
struct TextureDecoderRGB5A3 : Tiles16<TextureDecoderRGB5A3, true> {
  const __m256i swap = swap16_order(), high = k16(0xFF00);
  const __m256i redBlue5 = k16(0x7C1F), green5 = k16(0x03E0);
  const __m256i red5k = k16(528), green5k = k16(16896), blue5k = k16(2112);  // p = 10, p = 5, high byte
  const __m256i nibbles = k16(0x0F0F), times17 = k16(17);
  const __m256i green4 = k16(0xF000), alpha3 = k16(0x0070), green4k = k16(272), alpha3k = k16(584);  // p = 12, high byte
  void channels(__m256i raw, __m256i& rb, __m256i& ga) const {
    const __m256i v = _mm256_shuffle_epi8(raw, swap);
    const __m256i bright = _mm256_cmpgt_epi16(_mm256_setzero_si256(), v);  // bit 15 set: 5-5-5
    // Red and blue share their mask: blue adds under a quarter to red's
    // multiply-high, whose fraction is a multiple of a quarter, and red's part
    // of blue's multiply-low is a multiple of 2^16.
    const __m256i redBlue = _mm256_and_si256(v, redBlue5);
    const __m256i rb5 = _mm256_or_si256(widen(redBlue, red5k), _mm256_and_si256(widen_high(redBlue, blue5k), high));
    const __m256i ga5 = _mm256_or_si256(widen(_mm256_and_si256(v, green5), green5k), high);
    const __m256i rb4 = _mm256_mullo_epi16(_mm256_and_si256(raw, nibbles), times17);  // both bytes' nibble * 17
    const __m256i ga4 = _mm256_or_si256(widen(_mm256_and_si256(raw, green4), green4k),
                                        _mm256_and_si256(widen_high(_mm256_and_si256(raw, alpha3), alpha3k), high));
    rb = blend_bytes(rb4, rb5, bright);
    ga = blend_bytes(ga4, ga5, bright);
  }
};

// 64-byte tiles: 16 (A, R) pairs, then 16 (G, B) pairs, both in texel order.
struct TextureDecoderRGBA8 {
  static constexpr u32 TW = 4, TH = 4, TB = 64, OB = 4;
  // Interleaving the pairs gives G B A R per texel; one shuffle puts R first.
  static __m128i order() { return _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14); }
  static void tile(const u8* s, u8* d, size_t stride) {
    for (u32 half = 0; half < 2; ++half) {
      __m128i ar = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + half * 16));
      __m128i gb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32 + half * 16));
      __m128i lo = _mm_shuffle_epi8(_mm_unpacklo_epi16(gb, ar), order());
      __m128i hi = _mm_shuffle_epi8(_mm_unpackhi_epi16(gb, ar), order());
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + (half * 2) * stride), lo);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + (half * 2 + 1) * stride), hi);
    }
  }
  // Two tiles side by side, stored one after the other: the same half of both
  // in one vector, so that each output row is one 32-byte store.
  static void pair(const u8* s, u8* d, size_t stride) {
    const __m256i order2 = _mm256_broadcastsi128_si256(order());
    const __m256i arA = load256(s), gbA = load256(s + 32), arB = load256(s + TB), gbB = load256(s + TB + 32);
    auto rows = [&](__m256i ar, __m256i gb, u8* out) {
      store256(out, _mm256_shuffle_epi8(_mm256_unpacklo_epi16(gb, ar), order2));
      store256(out + stride, _mm256_shuffle_epi8(_mm256_unpackhi_epi16(gb, ar), order2));
    };
    rows(_mm256_permute2x128_si256(arA, arB, 0x20), _mm256_permute2x128_si256(gbA, gbB, 0x20), d);
    rows(_mm256_permute2x128_si256(arA, arB, 0x31), _mm256_permute2x128_si256(gbA, gbB, 0x31), d + 2 * stride);
  }
};

// Sixteen index bytes per lane (two rows of eight) stored as u16 rows: lane 0's
// first row at `first`, its second `stride` on; lane 1's `laneRows` rows further.
inline void store_index_rows(u8* first, size_t stride, u32 laneRows, __m256i bytes) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i a = _mm256_unpacklo_epi8(bytes, zero), b = _mm256_unpackhi_epi8(bytes, zero);
  store128(first, _mm256_castsi256_si128(a));
  store128(first + stride, _mm256_castsi256_si128(b));
  store128(first + laneRows * stride, _mm256_extracti128_si256(a, 1));
  store128(first + (laneRows + 1) * stride, _mm256_extracti128_si256(b, 1));
}

struct TextureDecoderC4 {
  static constexpr u32 TW = 8, TH = 8, TB = 32, OB = 2;
  static void tile(const u8* s, u8* d, size_t stride) {
    __m256i rows01, rows23;
    split_nibble_rows(load256(s), _mm256_set1_epi8(0x0F), rows01, rows23);
    store_index_rows(d, stride, 4, rows01);
    store_index_rows(d + 2 * stride, stride, 4, rows23);
  }
};

struct TextureDecoderC8 {
  static constexpr u32 TW = 8, TH = 4, TB = 32, OB = 2;
  static void tile(const u8* s, u8* d, size_t stride) { store_index_rows(d, stride, 2, load256(s)); }
};

struct TextureDecoderC14X2 {
  static constexpr u32 TW = 4, TH = 4, TB = 32, OB = 2;
  static void tile(const u8* s, u8* d, size_t stride) {
    const __m256i v = masked(load16_be16(s), 0x3FFF);  // lane 0: rows 0 and 1, lane 1: rows 2 and 3
    const __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), lo);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + stride), _mm_unpackhi_epi64(lo, lo));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 2 * stride), hi);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 3 * stride), _mm_unpackhi_epi64(hi, hi));
  }
};

// 8 x 8 tiles of four 4 x 4 DXT1-like sub-blocks (top-left, top-right,
// bottom-left, bottom-right), stored big-endian.
struct TextureDecoderCMPR {
  static constexpr u32 TW = 8, TH = 8, TB = 32, OB = 4;
  void tile(const u8* s, u8* d, size_t stride) const {
    const __m256i raw = load256(s);
    __m256i pal[4], idx[4];
    palettes(raw, raw, pal, idx);
    rows(pal[0], idx[0], d, stride);
    rows(pal[1], idx[1], d + 4 * stride, stride);
  }
  // Two tiles side by side, stored one after the other: their eight palettes
  // built at once in 16-bit lanes.
  void pair(const u8* s, u8* d, size_t stride) const {
    __m256i pal[4], idx[4];
    palettes(load256(s), load256(s + TB), pal, idx);
    rows(pal[0], idx[0], d, stride);
    rows(pal[1], idx[1], d + 4 * stride, stride);
    rows(pal[2], idx[2], d + TW * OB, stride);
    rows(pal[3], idx[3], d + TW * OB + 4 * stride, stride);
  }

 private:
  // 32-bit lanes of (colour 0, colour 1), native: a's top and bottom, then b's.
  const __m256i pickA = opaque(_mm256_setr_epi8(1, 0, 3, 2, 9, 8, 11, 10, -1, -1, -1, -1, -1, -1, -1, -1, 1, 0, 3, 2, 9,
                                                8, 11, 10, -1, -1, -1, -1, -1, -1, -1, -1));
  const __m256i pickB = opaque(_mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 1, 0, 3, 2, 9, 8, 11, 10, -1, -1, -1,
                                                -1, -1, -1, -1, -1, 1, 0, 3, 2, 9, 8, 11, 10));
  // The other colour of the same block: the neighbouring 16-bit lane.
  const __m256i other16 = opaque(_mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6,
                                                  7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  const __m256i redBits = k16(0xF800), greenBits = k16(0x07E0), five = k16(264), six = k16(8320);
  const __m256i colour1 = k32(0xFFFF0000u), alpha3 = k32(0xFF000000u), high = k16(0xFF00);
  const __m256i fiveEighths = k16(5), threeEighths = k16(3);
  // Row y's indices are byte y of each sub-block's index word, leftmost texel in the high bits.
  const __m256i shifts[4] = {opaque(_mm256_setr_epi32(6, 4, 2, 0, 6, 4, 2, 0)),
                             opaque(_mm256_setr_epi32(14, 12, 10, 8, 14, 12, 10, 8)),
                             opaque(_mm256_setr_epi32(22, 20, 18, 16, 22, 20, 18, 16)),
                             opaque(_mm256_setr_epi32(30, 28, 26, 24, 30, 28, 26, 24))};

  // The half tiles of tiles a and b (a's top, a's bottom, b's top, b's
  // bottom): each one's two sub-blocks' palettes side by side (the left one in
  // lanes 0-3, the right one in 4-7), and their index words likewise.
  void palettes(__m256i a, __m256i b, __m256i (&pal)[4], __m256i (&idx)[4]) const {
    // Per 128-bit lane the left (low) or right (high) sub-blocks: top, then bottom.
    a = _mm256_permute4x64_epi64(a, 0xD8);
    b = _mm256_permute4x64_epi64(b, 0xD8);
    idx[0] = _mm256_shuffle_epi32(a, 0x55), idx[1] = _mm256_shuffle_epi32(a, 0xFF);
    idx[2] = _mm256_shuffle_epi32(b, 0x55), idx[3] = _mm256_shuffle_epi32(b, 0xFF);
    const __m256i c = _mm256_or_si256(_mm256_shuffle_epi8(a, pickA), _mm256_shuffle_epi8(b, pickB));
    const __m256i r = widen(_mm256_and_si256(c, redBits), five), g = widen(_mm256_and_si256(c, greenBits), six);
    const __m256i bl = widen(_mm256_slli_epi16(c, 11), five);
    // Three-colour blocks (colour 0 not above colour 1): all 32 bits of the lane set.
    const __m256i c1 = _mm256_and_si256(c, colour1);
    const __m256i three = _mm256_cmpeq_epi32(_mm256_max_epu32(_mm256_slli_epi32(c, 16), c1), c1);
    // Colours 2 and 3, in colour 0's and colour 1's lanes: (5 own + 3 other) / 8,
    // or (4 own + 4 other) / 8, the average, in three-colour blocks.
    const __m256i own = _mm256_add_epi16(fiveEighths, three), other = _mm256_sub_epi16(threeEighths, three);
    auto mix = [&](__m256i x) {
      const __m256i y = _mm256_shuffle_epi8(x, other16);
      return _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(x, own), _mm256_mullo_epi16(y, other)), 3);
    };
    // Colour 3 of a three-colour block is transparent; every other colour opaque.
    const __m256i rg01 = _mm256_or_si256(r, _mm256_slli_epi16(g, 8)), ba01 = _mm256_or_si256(bl, high);
    const __m256i rg23 = _mm256_or_si256(mix(r), _mm256_slli_epi16(mix(g), 8));
    const __m256i ba23 = _mm256_or_si256(mix(bl), _mm256_andnot_si256(_mm256_and_si256(three, alpha3), high));
    // RGBA colours 0-3 of one sub-block per 128-bit lane.
    const __m256i rgA = _mm256_unpacklo_epi32(rg01, rg23), rgB = _mm256_unpackhi_epi32(rg01, rg23);
    const __m256i baA = _mm256_unpacklo_epi32(ba01, ba23), baB = _mm256_unpackhi_epi32(ba01, ba23);
    pal[0] = _mm256_unpacklo_epi16(rgA, baA), pal[1] = _mm256_unpackhi_epi16(rgA, baA);
    pal[2] = _mm256_unpacklo_epi16(rgB, baB), pal[3] = _mm256_unpackhi_epi16(rgB, baB);
  }
  // The four rows of a half tile: vpermilps looks only at a lane's low two
  // bits and within its own 128 bits, the sub-block's palette.
  void rows(__m256i pal, __m256i idx, u8* d, size_t stride) const {
    const __m256 p = _mm256_castsi256_ps(pal);
#pragma GCC unroll 4
    for (u32 y = 0; y < 4; ++y, d += stride)
      store256(d, _mm256_castps_si256(_mm256_permutevar_ps(p, _mm256_srlv_epi32(idx, shifts[y]))));
  }
};

inline u32 next_level(u32 v) { return std::max<u32>(1, v / 2); }

u64 total_texels(u32 width, u32 height, u32 mips) {
  u64 n = 0;
  for (u32 i = 0, w = width, h = height; i < mips; ++i, w = next_level(w), h = next_level(h))
    n += u64(w) * h;
  return n;
}

// The output block of all levels; empty when its size passes 64 bits, which
// only a data count larger than any buffer lets through. The decoders write
// every byte, so it is not cleared first (that pass cost a sixth of a decode).
ByteBuffer allocate_output(u32 width, u32 height, u32 mips, u64 bytesPerTexel) {
  u64 texels = 0, bytes;
  for (u32 i = 0, w = width, h = height; i < mips; ++i, w = next_level(w), h = next_level(h))
    if (__builtin_add_overflow(texels, u64(w) * h, &texels)) return {};
  if (__builtin_mul_overflow(texels, bytesPerTexel, &bytes)) return {};
  return ByteBuffer::uninitialized(bytes, 64);
}

// Walks the input strictly in storage order: levels, tiles row-major, texels
// row-major. Tiles hanging over the level's edge are decoded aside and clipped.
template <class D>
ByteBuffer DecodeTiled(u32 width, u32 height, u32 mips, const u8* src) {
  ByteBuffer out = allocate_output(width, height, mips, D::OB);
  if (!out.data) return out;
  const D dec{};  // a decoder with constants builds them here, once
  u8* level = out.data;
  for (u32 i = 0, w = width, h = height; i < mips; ++i, w = next_level(w), h = next_level(h)) {
    const size_t stride = size_t(w) * D::OB;
    for (u32 y0 = 0; y0 < h; y0 += D::TH) {
      u8* row = level + y0 * stride;
      const u32 rows = std::min(D::TH, h - y0);
      u32 x0 = 0;
      if constexpr (requires { dec.pair(src, row, stride); }) {
        if (rows == D::TH)
          for (; x0 + 2 * D::TW <= w; x0 += 2 * D::TW, src += 2 * D::TB) dec.pair(src, row + size_t(x0) * D::OB, stride);
      }
      for (; x0 < w; x0 += D::TW, src += D::TB) {
        u8* dst = row + size_t(x0) * D::OB;
        const u32 cols = std::min(D::TW, w - x0);
        if (rows == D::TH && cols == D::TW) {
          dec.tile(src, dst, stride);
        } else {
          u8 tmp[D::TW * D::TH * D::OB];
          dec.tile(src, tmp, D::TW * D::OB);
          for (u32 y = 0; y < rows; ++y)
            std::memcpy(dst + y * stride, tmp + y * D::TW * D::OB, cols * D::OB);
        }
      }
    }
    level += stride * h;
  }
  return out;
}

// One byte per texel, all levels back to back.
ByteBuffer DecodeLinear(u64 texels, const u8* src) {
  u64 bytes;
  if (__builtin_mul_overflow(texels, u64(4), &bytes)) return {};
  ByteBuffer out = ByteBuffer::uninitialized(bytes);
  if (!out.data) return out;
  for (u64 i = 0; i < texels; ++i) store32(out.data + i * 4, src[i] * 0x01010101u);
  return out;
}

ByteBuffer BuildRGBA8FromCMPR(u32 width, u32 height, u32 mips, const u8* src) {
  return DecodeTiled<TextureDecoderCMPR>(width, height, mips, src);
}

struct TileShape {
  u32 w, h, bytes;
};

bool tile_shape(u32 format, TileShape& t) {
  switch (format) {
    case kGxTfI4: case kGxTfC4: case kGxTfCMPR: t = {8, 8, 32}; return true;
    case kGxTfI8: case kGxTfIA4: case kGxTfC8: case kGxTfZ8: t = {8, 4, 32}; return true;
    case kGxTfIA8: case kGxTfRGB565: case kGxTfRGB5A3: case kGxTfC14X2: case kGxTfZ16:
      t = {4, 4, 32}; return true;
    case kGxTfRGBA8: case kGxTfZ24X8: t = {4, 4, 64}; return true;
    case kGxTfR8PC: t = {1, 1, 1}; return true;
    case kGxTfRGBA8PC: t = {1, 1, 4}; return true;
    default: return false;
  }
}

// Bytes of all levels in storage; false for a format with no layout (a game
// can name one) and when the sum does not fit in 64 bits.
bool RequiredTextureDataSize(u32 format, u32 width, u32 height, u32 mips, u64& size) {
  TileShape t;
  if (!tile_shape(format, t)) return false;
  size = 0;
  for (u32 i = 0, w = width, h = height; i < mips; ++i, w = next_level(w), h = next_level(h)) {
    u64 tiles, bytes;
    if (__builtin_mul_overflow(u64((w + u64(t.w) - 1) / t.w), u64((h + u64(t.h) - 1) / t.h), &tiles) ||
        __builtin_mul_overflow(tiles, u64(t.bytes), &bytes) || __builtin_add_overflow(size, bytes, &size))
      return false;
  }
  return true;
}

bool is_indexed(u32 format) { return format == kGxTfC4 || format == kGxTfC8 || format == kGxTfC14X2; }

std::string tlut_format_name(u32 f) {
  switch (f) {
    case kGxTlIA8: return "GX_TL_IA8";
    case kGxTlRGB565: return "GX_TL_RGB565";
    case kGxTlRGB5A3: return "GX_TL_RGB5A3";
    default: return fmt::format("GXTlutFmt({})", f);
  }
}

// 2 x 2 box reduction to (dw, dh), source coordinates clamped to the last
// column and row.
std::vector<u8> box_reduce(const u8* src, u32 sw, u32 sh, u32 dw, u32 dh) {
  std::vector<u8> out(size_t(dw) * dh * 4);
  for (u32 y = 0; y < dh; ++y) {
    const u32 ya = std::min(2 * y, sh - 1), yb = std::min(2 * y + 1, sh - 1);
    for (u32 x = 0; x < dw; ++x) {
      const u32 xa = std::min(2 * x, sw - 1), xb = std::min(2 * x + 1, sw - 1);
      for (u32 c = 0; c < 4; ++c) {
        u32 sum = src[(size_t(ya) * sw + xa) * 4 + c] + src[(size_t(ya) * sw + xb) * 4 + c] +
                  src[(size_t(yb) * sw + xa) * 4 + c] + src[(size_t(yb) * sw + xb) * 4 + c];
        out[(size_t(y) * dw + x) * 4 + c] = u8((sum + 2) >> 2);
      }
    }
  }
  return out;
}

ConvertedTexture finish(u32 format, u32 width, u32 height, u32 mips, ByteBuffer data) {
  ConvertedTexture r;
  if (data.empty()) return r;
  r.format = is_indexed(format) ? WGPUTextureFormat_R16Sint : WGPUTextureFormat_RGBA8Unorm;
  r.width = width;
  r.height = height;
  r.mips = mips;
  r.data = std::move(data);
  if (!is_indexed(format) && mips >= 2) r.hasArbitraryMips = arb_mip_check(width, height, mips, r.data.ref());
  return r;
}

}  // namespace

uint32_t max_mip_count(uint32_t width, uint32_t height) {
  const u32 m = std::max(width, height);
  return m < 2 ? 1 : 32 - u32(__builtin_clz(m));
}

ConvertedTexture convert_texture(uint32_t format, uint32_t width, uint32_t height, uint32_t mips,
                                 ArrayRef<uint8_t> data) {
  mips = clamp_texture_mips("convert_texture", mips, width, height);
  u64 required = 0;
  if (TileShape shape; !tile_shape(format, shape)) {
    static std::atomic<u32> warned{0};
    Log.warn_capped(warned, "convert_texture: unknown texture format {}", format);
    return {};
  }
  const bool empty = width == 0 || height == 0 || mips == 0;
  if (empty || !RequiredTextureDataSize(format, width, height, mips, required)) {
    Log.report(HALDEN_LOG_WARNING, "convert_texture: invalid {}x{} texture with {} mip levels", width, height,
               mips);
    return {};
  }
  if (data.count < required) {
    Log.report(HALDEN_LOG_WARNING,
               "convert_texture: invalid data size {} for {}x{} texture with {} mip levels (expected at least {} "
               "bytes)",
               data.count, width, height, mips, required);
    return {};
  }

  const u8* src = data.data;
  ByteBuffer out;
  switch (format) {
    case kGxTfI4: out = DecodeTiled<TextureDecoderI4>(width, height, mips, src); break;
    case kGxTfI8: case kGxTfZ8: out = DecodeTiled<TextureDecoderI8>(width, height, mips, src); break;
    case kGxTfIA4: out = DecodeTiled<TextureDecoderIA4>(width, height, mips, src); break;
    case kGxTfIA8: case kGxTfZ16: out = DecodeTiled<TextureDecoderIA8>(width, height, mips, src); break;
    case kGxTfRGB565: out = DecodeTiled<TextureDecoderRGB565>(width, height, mips, src); break;
    case kGxTfRGB5A3: out = DecodeTiled<TextureDecoderRGB5A3>(width, height, mips, src); break;
    case kGxTfRGBA8: case kGxTfZ24X8: out = DecodeTiled<TextureDecoderRGBA8>(width, height, mips, src); break;
    case kGxTfC4: out = DecodeTiled<TextureDecoderC4>(width, height, mips, src); break;
    case kGxTfC8: out = DecodeTiled<TextureDecoderC8>(width, height, mips, src); break;
    case kGxTfC14X2: out = DecodeTiled<TextureDecoderC14X2>(width, height, mips, src); break;
    case kGxTfCMPR: out = BuildRGBA8FromCMPR(width, height, mips, src); break;
    case kGxTfR8PC: out = DecodeLinear(total_texels(width, height, mips), src); break;
    case kGxTfRGBA8PC: return {};  // already in the host layout
  }
  if (out.empty()) {
    Log.report(HALDEN_LOG_WARNING, "convert_texture: cannot allocate the {}x{} texture with {} mip levels", width,
               height, mips);
    return {};
  }
  return finish(format, width, height, mips, std::move(out));
}

ConvertedTexture convert_tlut(uint32_t format, uint32_t entries, ArrayRef<uint8_t> data) {
  if (data.count < u64(entries) * 2) {
    Log.report(HALDEN_LOG_WARNING, "convert_tlut: invalid data size {} for {} entries (expected at least {} bytes)",
               data.count, entries, u64(entries) * 2);
    return {};
  }
  u32 (*decode)(u16);
  switch (format) {
    case kGxTfIA8: decode = ia8; break;
    case kGxTfRGB565: decode = rgb565; break;
    case kGxTfRGB5A3: decode = rgb5a3; break;
    default: Log.fatal("convert_tlut: unsupported tlut format {}", format);
  }
  ByteBuffer out = ByteBuffer::zeroed(u64(entries) * 4);
  if (out.empty()) return {};
  for (u32 i = 0; i < entries; ++i) store32(out.data + u64(i) * 4, decode(be16(data.data + u64(i) * 2)));
  ConvertedTexture r;
  r.format = WGPUTextureFormat_RGBA8Unorm;
  r.width = entries;
  r.height = 1;
  r.mips = 1;
  r.data = std::move(out);
  return r;
}

// Palettes are IA8, RGB565 or RGB5A3; a game's larger format is read as the
// last of them.
uint32_t tlut_texture_format(uint32_t tlutFormat) {
  if (tlutFormat > kGxTlRGB5A3) {
    static std::atomic<u32> warned{0};
    Log.warn_capped(warned, "tlut_texture_format: unsupported tlut format {}", tlut_format_name(tlutFormat));
    tlutFormat = kGxTlRGB5A3;
  }
  return tlutFormat + kGxTfIA8;
}

ConvertedTexture convert_texture_palette(uint32_t format, uint32_t width, uint32_t height, uint32_t mips,
                                         ArrayRef<uint8_t> data, uint32_t tlutFormat, uint16_t tlutEntries,
                                         ArrayRef<uint8_t> tlutData) {
  ConvertedTexture indices = convert_texture(format, width, height, mips, data);
  if (indices.data.empty()) return {};
  ConvertedTexture palette = convert_tlut(tlut_texture_format(tlutFormat), tlutEntries, tlutData);
  if (palette.data.empty()) return {};

  const u64 texels = total_texels(indices.width, indices.height, indices.mips);
  ByteBuffer out = ByteBuffer::zeroed(texels * 4);
  if (out.empty()) return {};
  const u8* idx = indices.data.data;
  for (u64 i = 0; i < texels; ++i) {
    u16 n;
    std::memcpy(&n, idx + i * 2, 2);
    if (n < tlutEntries) std::memcpy(out.data + i * 4, palette.data.data + u64(n) * 4, 4);
  }
  ConvertedTexture r;
  r.format = WGPUTextureFormat_RGBA8Unorm;
  r.width = indices.width;
  r.height = indices.height;
  r.mips = indices.mips;
  r.data = std::move(out);
  r.hasArbitraryMips = arb_mip_check(r.width, r.height, r.mips, r.data.ref());
  return r;
}

bool arb_mip_check(uint32_t width, uint32_t height, uint32_t mips, ArrayRef<uint8_t> rgba8Data) {
  if (mips < 2) return false;
  const u32 most = max_mip_count(width, height);
  if (mips > most) {
    Log.report(HALDEN_LOG_WARNING, "arb_mip_check: mip count {} exceeds the {} levels supported by {}x{}", mips,
               most, width, height);
    return false;
  }
  std::vector<const u8*> levels(mips);
  u64 offset = 0;
  for (u32 i = 0, w = width, h = height; i < mips; ++i, w = next_level(w), h = next_level(h)) {
    const u64 end = offset + u64(w) * h * 4;
    if (end > rgba8Data.count) {
      Log.report(HALDEN_LOG_WARNING, "arb_mip_check: expected at least {} bytes, got {}", end, rgba8Data.count);
      return false;
    }
    levels[i] = rgba8Data.data + offset;
    offset = end;
  }

  // The reference chain comes from the base level alone, never from a stored level.
  float total = 0.0f;
  std::vector<u8> reference;
  const u8* prev = levels[0];
  u32 pw = width, ph = height;
  for (u32 i = 1; i < mips; ++i) {
    const u32 w = next_level(pw), h = next_level(ph);
    reference = box_reduce(prev, pw, ph, w, h);
    double sq = 0.0;
    const u64 n = u64(w) * h * 4;
    for (u64 k = 0; k < n; ++k) {
      const double diff = double(levels[i][k]) - double(reference[k]);
      sq += diff * diff;
    }
    total += float(std::sqrt(sq / double(n)) * 0.390625);
    prev = reference.data();
    pw = w;
    ph = h;
  }
  // `prev` points into `reference`; keep it alive until here.
  return total / float(mips - 1) > 15.0f;
}

}  // namespace halden::gfx
