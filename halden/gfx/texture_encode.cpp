/*
 * Turns rows of host RGBA8 or BGRA8 pixels into console tiles, resampling to the copy's size on
 * the way. A constant table gives each supported format its texel rule and tile shape;
 * encoded_size multiplies whole tiles from it, and encode checks its arguments against that size
 * before a byte is written. encode then picks one instance of the encode_tiles template, which
 * walks the tiles left to right and top to bottom. The only state is the constant table, so calls
 * do not depend on each other.
 */
#include "halden/gfx/texture_encode.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <immintrin.h>

namespace halden::gfx::efb_ram {
namespace {

using u8 = uint8_t;
using u32 = uint32_t;
using u64 = uint64_t;

// How one texel is packed. Formats that share a packing share a kind, so encode needs one template
// instance per kind and not per format.
enum class Kind : u8 { None, Nibble, Byte, TwoNibbles, TwoBytes, RGB565, RGB5A3, TwoPlanes };

// The default None marks a table slot as unsupported. tileBytes covers the whole tile, with both
// halves of a TwoPlanes tile.
struct FormatInfo {
  Kind kind = Kind::None;
  u8 tileW = 0, tileH = 0, tileBytes = 0;
};

// The index is the format number, so 61 slots reach exactly 0x3C, the highest one listed. Slots
// not assigned here keep Kind::None.
constexpr std::array<FormatInfo, 61> make_table() {
  std::array<FormatInfo, 61> t{};
  // Tile bytes follow from the shape: 8 x 8 half bytes, 8 x 4 single bytes and 4 x 4 byte pairs
  // all come to 32.
  const FormatInfo nib{Kind::Nibble, 8, 8, 32}, byte{Kind::Byte, 8, 4, 32}, two{Kind::TwoNibbles, 8, 4, 32},
      pair{Kind::TwoBytes, 4, 4, 32};
  t[0x00] = t[0x20] = t[0x30] = nib;                            // I4, R4, Z4
  t[0x01] = t[0x27] = t[0x28] = t[0x29] = t[0x2A] = byte;       // I8, A8, R8, G8, B8
  t[0x11] = t[0x39] = t[0x3A] = byte;                           // Z8, Z8M, Z8L
  t[0x02] = t[0x22] = two;                                      // IA4, RA4
  t[0x03] = t[0x13] = t[0x23] = t[0x2B] = t[0x2C] = pair;       // IA8, Z16, RA8, RG8, GB8
  t[0x3C] = pair;                                               // Z16L
  t[0x04] = {Kind::RGB565, 4, 4, 32};
  t[0x05] = {Kind::RGB5A3, 4, 4, 32};
  t[0x06] = t[0x16] = {Kind::TwoPlanes, 4, 4, 64};              // RGBA8, Z24X8
  return t;
}
constexpr auto kFormats = make_table();

// Null for an unsupported number. The range test has to come first, as it guards the table access
// after it.
const FormatInfo* info(u32 format) {
  if (format >= kFormats.size() || kFormats[format].kind == Kind::None) return nullptr;
  return &kFormats[format];
}

// High byte first, whatever the host's byte order: 0xFC00 is stored as FC 00.
void put16(u8* p, u32 v) {
  p[0] = u8(v >> 8);
  p[1] = u8(v);
}

// Nearest source texel at the centre of each copy texel; partial tiles repeat
// the last column and row. The source places are worked out once per column
// and per row, and the texel rule is chosen once per copy.
template <Kind K>
void encode_tiles(u8* out, const FormatInfo& f, u32 width, u32 height, const u8* src, u32 srcWidth, u32 srcHeight,
                  u32 srcRowPitch, HostPixelOrder order) {
  // Only red and blue trade places between the two orders; green stays at byte 1 and alpha at byte
  // 3.
  const u32 rOff = order == BGRA ? 2 : 0, bOff = order == BGRA ? 0 : 2;
  // Known per kind, so the texel loops unroll.
  constexpr u32 tileW = K == Kind::Nibble || K == Kind::Byte || K == Kind::TwoNibbles ? 8 : 4;
  // Both tile sides must agree with make_table: encoded_size counts tiles from the table, while
  // the loops below write by these constants.
  constexpr u32 tileH = K == Kind::Nibble ? 8 : 4;
  // Rounded up, so a width of 10 with 8-texel tiles takes 2 tiles. The sum is 64-bit because width
  // + 7 could wrap in 32 bits.
  const u32 tilesX = u32((u64(width) + tileW - 1) / tileW);
  const u32 tilesY = u32((u64(height) + tileH - 1) / tileH);
  std::vector<u32> column(std::size_t(tilesX) * tileW);
  for (u32 x = 0; x < column.size(); ++x) {
    const u32 cx = std::min(x, width - 1);
    // Holds a byte offset, hence the factor 4. Shrinking 8 source columns to 4, x = 1 gives 3 * 8
    // / 8 = 3, so columns 1, 3, 5 and 7 are read; at equal sizes the result is x itself.
    column[x] = 4 * u32(std::min<u64>((2 * u64(cx) + 1) * srcWidth / (2 * u64(width)), srcWidth - 1));
  }
  const auto row = [&](u32 y) {
    const u32 cy = std::min(y, height - 1);
    const u64 sy = std::min<u64>((2 * u64(cy) + 1) * srcHeight / (2 * u64(height)), srcHeight - 1);
    return src + sy * srcRowPitch;
  };
  // Nibbles are merged in with |=, so their tiles must start at zero. The other kinds overwrite
  // every byte of a tile.
  if constexpr (K == Kind::Nibble) std::memset(out, 0, u64(tilesX) * tilesY * f.tileBytes);
  // Same size, whole tiles: every texel is its own source texel.
  [[maybe_unused]] const bool exact = srcWidth == width && srcHeight == height && width % tileW == 0 && height % tileH == 0;
  u8* tile = out;
  for (u32 ty = 0; ty < tilesY; ++ty) {
    const u8* rows[8];
    for (u32 iy = 0; iy < tileH; ++iy) rows[iy] = row(ty * tileH + iy);
    if constexpr (K == Kind::TwoPlanes) {
      if (exact) {
        // Four texels of a row make one 8-byte row of each plane: one shuffle.
        const __m128i shuffle = order == BGRA ? _mm_setr_epi8(3, 2, 7, 6, 11, 10, 15, 14, 1, 0, 5, 4, 9, 8, 13, 12)
                                              : _mm_setr_epi8(3, 0, 7, 4, 11, 8, 15, 12, 1, 2, 5, 6, 9, 10, 13, 14);
        for (u32 tx = 0; tx < tilesX; ++tx, tile += f.tileBytes) {
          const u32 x = std::min(tx * 4, width - 4);
          for (u32 iy = 0; iy < tileH; ++iy) {
            const __m128i v = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[iy] + u64(x) * 4)), shuffle);
            // The shuffle puts the A, R pairs in the low half and the G, B pairs in the high half;
            // they go to the same row of the two planes, 32 bytes apart.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(tile + iy * 8), v);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(tile + 32 + iy * 8), _mm_unpackhi_epi64(v, v));
          }
        }
        // The tile pointer has already moved past this row of tiles, so the general loop must not
        // run for it too.
        continue;
      }
    }
    for (u32 tx = 0; tx < tilesX; ++tx, tile += f.tileBytes) {
      const u32* cols = &column[std::size_t(tx) * tileW];
      u8* p = tile;
      for (u32 iy = 0; iy < tileH; ++iy) {
        const u8* line = rows[iy];
        for (u32 ix = 0; ix < tileW; ++ix) {
          const u8* t = line + cols[ix];
          const u32 i = iy * tileW + ix;  // texel index inside the tile
          const u32 r = t[rOff], g = t[1], b = t[bOff], a = t[3];
          if constexpr (K == Kind::Nibble) {
            // Even texels take the high half: red 0xB7 at i = 5 puts 0xB into the low half of byte
            // 2.
            tile[i / 2] |= u8((r >> 4) << ((i & 1) ? 0 : 4));
          } else if constexpr (K == Kind::Byte) {
            *p++ = u8(r);
          } else if constexpr (K == Kind::TwoNibbles) {
            *p++ = u8((a & 0xF0) | (r >> 4));
          } else if constexpr (K == Kind::TwoBytes) {
            *p++ = u8(a);
            *p++ = u8(r);
          } else if constexpr (K == Kind::RGB565) {
            // Red 255, green 128, blue 0 gives 0xF800 | 0x0400 = 0xFC00.
            put16(p, (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
            p += 2;
          } else if constexpr (K == Kind::RGB5A3) {
            // Alpha from 0xE0 up counts as opaque: the top bit is set and each colour gets 5 bits.
            // Below that, alpha keeps 3 bits and each colour 4; 0xDF becomes 6, so the top bit
            // stays clear.
            put16(p, a > 0xDF ? 0x8000 | (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3)
                              : (a >> 5) << 12 | (r >> 4) << 8 | (g >> 4) << 4 | (b >> 4));
            p += 2;
          } else {
            // Texel 5 fills bytes 10 and 11 with alpha and red, and bytes 42 and 43 with green and
            // blue.
            u8* plane = tile + i * 2;
            plane[0] = u8(a);
            plane[1] = u8(r);
            plane[32] = u8(g);
            plane[33] = u8(b);
          }
        }
      }
    }
  }
}

}  // namespace

bool supports_format(uint32_t format) { return info(format) != nullptr; }

// A 10 x 10 RGB565 copy needs 3 x 3 tiles of 32 bytes, 288 in all.
uint64_t encoded_size(uint32_t format, uint32_t width, uint32_t height) {
  const FormatInfo* f = info(format);
  if (!f || width == 0 || height == 0) return 0;
  // A size past 64 bits describes no buffer; 0 makes encode refuse it rather
  // than walk more tiles than the wrapped size holds.
  u64 tiles, bytes;
  if (__builtin_mul_overflow((u64(width) + f->tileW - 1) / f->tileW, (u64(height) + f->tileH - 1) / f->tileH, &tiles) ||
      __builtin_mul_overflow(tiles, u64(f->tileBytes), &bytes))
    return 0;
  return bytes;
}

// dst may be larger than needed. The length of src is not passed, so the caller must supply
// srcHeight rows, srcRowPitch bytes apart.
bool encode(void* dst, uint64_t dstSize, uint32_t format, uint32_t width, uint32_t height, const uint8_t* src,
            uint32_t srcWidth, uint32_t srcHeight, uint32_t srcRowPitch, HostPixelOrder order) {
  const FormatInfo* f = info(format);
  const u64 size = encoded_size(format, width, height);
  if (!dst || !src || !f || size == 0 || srcWidth == 0 || srcHeight == 0 || u64(srcRowPitch) < u64(srcWidth) * 4 ||
      dstSize < size)
    return false;
  u8* out = static_cast<u8*>(dst);
  switch (f->kind) {
    case Kind::Nibble: encode_tiles<Kind::Nibble>(out, *f, width, height, src, srcWidth, srcHeight, srcRowPitch, order); break;
    case Kind::Byte: encode_tiles<Kind::Byte>(out, *f, width, height, src, srcWidth, srcHeight, srcRowPitch, order); break;
    case Kind::TwoNibbles:
      encode_tiles<Kind::TwoNibbles>(out, *f, width, height, src, srcWidth, srcHeight, srcRowPitch, order);
      break;
    case Kind::TwoBytes:
      encode_tiles<Kind::TwoBytes>(out, *f, width, height, src, srcWidth, srcHeight, srcRowPitch, order);
      break;
    case Kind::RGB565: encode_tiles<Kind::RGB565>(out, *f, width, height, src, srcWidth, srcHeight, srcRowPitch, order); break;
    case Kind::RGB5A3: encode_tiles<Kind::RGB5A3>(out, *f, width, height, src, srcWidth, srcHeight, srcRowPitch, order); break;
    case Kind::TwoPlanes:
      encode_tiles<Kind::TwoPlanes>(out, *f, width, height, src, srcWidth, srcHeight, srcRowPitch, order);
      break;
    case Kind::None: break;
  }
  return true;
}

}  // namespace halden::gfx::efb_ram
