#include "halden/gfx/texture_encode.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace halden::gfx::efb_ram {
namespace {

using u8 = uint8_t;
using u32 = uint32_t;
using u64 = uint64_t;

enum class Kind : u8 { None, Nibble, Byte, TwoNibbles, TwoBytes, RGB565, RGB5A3, TwoPlanes };

struct FormatInfo {
  Kind kind = Kind::None;
  u8 tileW = 0, tileH = 0, tileBytes = 0;
};

constexpr std::array<FormatInfo, 45> make_table() {
  std::array<FormatInfo, 45> t{};
  const FormatInfo nib{Kind::Nibble, 8, 8, 32}, byte{Kind::Byte, 8, 4, 32}, two{Kind::TwoNibbles, 8, 4, 32},
      pair{Kind::TwoBytes, 4, 4, 32};
  t[0x00] = t[0x20] = nib;                                      // I4, R4
  t[0x01] = t[0x27] = t[0x28] = t[0x29] = t[0x2A] = byte;       // I8, A8, R8, G8, B8
  t[0x02] = t[0x22] = two;                                      // IA4, RA4
  t[0x03] = t[0x13] = t[0x23] = t[0x2B] = t[0x2C] = pair;       // IA8, Z16, RA8, RG8, GB8
  t[0x04] = {Kind::RGB565, 4, 4, 32};
  t[0x05] = {Kind::RGB5A3, 4, 4, 32};
  t[0x06] = t[0x16] = {Kind::TwoPlanes, 4, 4, 64};              // RGBA8, Z24X8
  return t;
}
constexpr auto kFormats = make_table();

const FormatInfo* info(u32 format) {
  if (format >= kFormats.size() || kFormats[format].kind == Kind::None) return nullptr;
  return &kFormats[format];
}

void put16(u8* p, u32 v) {
  p[0] = u8(v >> 8);
  p[1] = u8(v);
}

}  // namespace

bool supports_format(uint32_t format) { return info(format) != nullptr; }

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

bool encode(void* dst, uint64_t dstSize, uint32_t format, uint32_t width, uint32_t height, const uint8_t* src,
            uint32_t srcWidth, uint32_t srcHeight, uint32_t srcRowPitch, HostPixelOrder order) {
  const FormatInfo* f = info(format);
  const u64 size = encoded_size(format, width, height);
  if (!dst || !src || !f || size == 0 || srcWidth == 0 || srcHeight == 0 || u64(srcRowPitch) < u64(srcWidth) * 4 ||
      dstSize < size)
    return false;
  u8* out = static_cast<u8*>(dst);
  std::memset(out, 0, size);

  const u32 rOff = order == BGRA ? 2 : 0, bOff = order == BGRA ? 0 : 2;
  // Nearest source texel at the centre of each copy texel; partial tiles
  // repeat the last column and row.
  auto texel = [&](u32 x, u32 y, u32& r, u32& g, u32& b, u32& a) {
    x = std::min(x, width - 1);
    y = std::min(y, height - 1);
    const u32 sx = u32(std::min<u64>((2 * u64(x) + 1) * srcWidth / (2 * u64(width)), srcWidth - 1));
    const u32 sy = u32(std::min<u64>((2 * u64(y) + 1) * srcHeight / (2 * u64(height)), srcHeight - 1));
    const u8* p = src + u64(sy) * srcRowPitch + u64(sx) * 4;
    r = p[rOff];
    g = p[1];
    b = p[bOff];
    a = p[3];
  };

  const u32 tilesX = u32((u64(width) + f->tileW - 1) / f->tileW);
  const u32 tilesY = u32((u64(height) + f->tileH - 1) / f->tileH);
  u8* tile = out;
  for (u32 ty = 0; ty < tilesY; ++ty) {
    for (u32 tx = 0; tx < tilesX; ++tx, tile += f->tileBytes) {
      u8* p = tile;
      for (u32 iy = 0; iy < f->tileH; ++iy) {
        for (u32 ix = 0; ix < f->tileW; ++ix) {
          u32 r, g, b, a;
          texel(tx * f->tileW + ix, ty * f->tileH + iy, r, g, b, a);
          const u32 i = iy * f->tileW + ix;  // texel index inside the tile
          switch (f->kind) {
            case Kind::Nibble: tile[i / 2] |= u8((r >> 4) << ((i & 1) ? 0 : 4)); break;
            case Kind::Byte: *p++ = u8(r); break;
            case Kind::TwoNibbles: *p++ = u8((a & 0xF0) | (r >> 4)); break;
            case Kind::TwoBytes: *p++ = u8(a); *p++ = u8(r); break;
            case Kind::RGB565: put16(p, (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3)); p += 2; break;
            case Kind::RGB5A3:
              put16(p, a > 0xDF ? 0x8000 | (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3)
                                : (a >> 5) << 12 | (r >> 4) << 8 | (g >> 4) << 4 | (b >> 4));
              p += 2;
              break;
            case Kind::TwoPlanes:
              tile[i * 2] = u8(a);
              tile[i * 2 + 1] = u8(r);
              tile[32 + i * 2] = u8(g);
              tile[32 + i * 2 + 1] = u8(b);
              break;
            case Kind::None: break;
          }
        }
      }
    }
  }
  return true;
}

}  // namespace halden::gfx::efb_ram
