// Console texture decoding: texel rules from hand-computed values, tile layouts
// from a placing tiler of our own, CMPR against ImageMagick's DXT1 reader.
#include "halden/gfx/texture_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/gfx/log_capture.h"
#include "tests/support/process.h"

using namespace halden::gfx;
using corvath::testing::LogCapture;
using Bytes = std::vector<uint8_t>;

namespace {

uint32_t Px(const ConvertedTexture& t, size_t i) {
  uint32_t v;
  std::memcpy(&v, t.data.data + i * 4, 4);
  return v;
}
uint16_t Ix(const ConvertedTexture& t, size_t i) {
  uint16_t v;
  std::memcpy(&v, t.data.data + i * 2, 2);
  return v;
}
constexpr uint32_t RGBA(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }

ConvertedTexture Convert(uint32_t format, uint32_t w, uint32_t h, uint32_t mips, const Bytes& data) {
  return convert_texture(format, w, h, mips, {data.data(), data.size()});
}

// One stored texel at the top-left of a single tile, the rest of the tile zero.
Bytes FirstTexel(uint32_t tileBytes, Bytes first) {
  Bytes b(tileBytes, 0);
  std::copy(first.begin(), first.end(), b.begin());
  return b;
}

}  // namespace

// Texel rules, one texel per case; expected values worked out by hand.
TEST(TextureDecode, TexelRules) {
  struct Case {
    const char* what;
    uint32_t format, tileBytes;
    Bytes stored;
    uint32_t expected;
  };
  const Case cases[] = {
      {"I4 left nibble", kGxTfI4, 32, {0xA3}, RGBA(170, 170, 170, 170)},
      {"I8", kGxTfI8, 32, {0x5C}, RGBA(0x5C, 0x5C, 0x5C, 0x5C)},
      {"Z8 as I8", kGxTfZ8, 32, {0x80}, RGBA(0x80, 0x80, 0x80, 0x80)},
      {"IA4 alpha high", kGxTfIA4, 32, {0x3C}, RGBA(204, 204, 204, 51)},
      {"IA8 alpha first", kGxTfIA8, 32, {0x40, 0x90}, RGBA(0x90, 0x90, 0x90, 0x40)},
      {"Z16 as IA8", kGxTfZ16, 32, {0x12, 0x34}, RGBA(0x34, 0x34, 0x34, 0x12)},
      {"RGB565 red", kGxTfRGB565, 32, {0xF8, 0x00}, RGBA(255, 0, 0, 255)},
      {"RGB565 green", kGxTfRGB565, 32, {0x07, 0xE0}, RGBA(0, 255, 0, 255)},
      // 0x8410: R 16 -> 132, G 32 -> 130, B 16 -> 132.
      {"RGB565 mid", kGxTfRGB565, 32, {0x84, 0x10}, RGBA(132, 130, 132, 255)},
      {"RGB5A3 0x8000", kGxTfRGB5A3, 32, {0x80, 0x00}, RGBA(0, 0, 0, 255)},
      {"RGB5A3 0x7FFF", kGxTfRGB5A3, 32, {0x7F, 0xFF}, RGBA(255, 255, 255, 255)},
      {"RGB5A3 0x0FFF", kGxTfRGB5A3, 32, {0x0F, 0xFF}, RGBA(255, 255, 255, 0)},
      {"RGB5A3 0x3F00", kGxTfRGB5A3, 32, {0x3F, 0x00}, RGBA(255, 0, 0, 109)},
      // 0xFC1F: opaque, R 31, G 0, B 31.
      {"RGB5A3 opaque", kGxTfRGB5A3, 32, {0xFC, 0x1F}, RGBA(255, 0, 255, 255)},
      {"RGBA8 planes", kGxTfRGBA8, 64, [] { Bytes b(64, 0); b[0] = 0x11; b[1] = 0x22; b[32] = 0x33; b[33] = 0x44; return b; }(),
       RGBA(0x22, 0x33, 0x44, 0x11)},
      {"Z24X8 as RGBA8", kGxTfZ24X8, 64, [] { Bytes b(64, 0); b[0] = 0xFF; b[1] = 0x01; b[32] = 0x02; b[33] = 0x03; return b; }(),
       RGBA(0x01, 0x02, 0x03, 0xFF)},
  };
  for (const auto& c : cases) {
    auto t = Convert(c.format, 1, 1, 1, FirstTexel(c.tileBytes, c.stored));
    ASSERT_EQ(t.data.size, 4u) << c.what;
    EXPECT_EQ(t.format, WGPUTextureFormat_RGBA8Unorm) << c.what;
    EXPECT_EQ(Px(t, 0), c.expected) << c.what << std::hex << " got " << Px(t, 0);
  }
}

TEST(TextureDecode, IndexedTexels) {
  struct Case {
    uint32_t format;
    Bytes stored;
    uint16_t expected;
  };
  const Case cases[] = {
      {kGxTfC4, {0xF0}, 15},
      {kGxTfC8, {200}, 200},
      {kGxTfC14X2, {0xC0, 0x01}, 1},  // the top two bits are dropped
      {kGxTfC14X2, {0x3F, 0xFF}, 0x3FFF},
  };
  for (const auto& c : cases) {
    auto t = Convert(c.format, 1, 1, 1, FirstTexel(32, c.stored));
    ASSERT_EQ(t.data.size, 2u);
    EXPECT_EQ(t.format, WGPUTextureFormat_R16Sint);
    EXPECT_EQ(Ix(t, 0), c.expected);
    EXPECT_FALSE(t.hasArbitraryMips);
  }
}

// Hand-placed texels in multi-tile images: the offsets are those of the
// console layout, worked out per case.
TEST(TextureDecode, HandPlacedTiles) {
  {
    // 6x6 RGB565: four 4x4 tiles of 32 bytes. Texel (5,5) is texel (1,1) of
    // tile 3: byte 96 + (1*4 + 1)*2 = 106. Texel (4,0) is texel 0 of tile 1.
    Bytes d(128, 0);
    d[106] = 0xF8;
    d[32] = 0x00, d[33] = 0x1F;
    d[30] = 0xFF, d[31] = 0xFF;  // texel (3,3) of tile 0
    auto t = Convert(kGxTfRGB565, 6, 6, 1, d);
    ASSERT_EQ(t.data.size, 6u * 6 * 4);
    EXPECT_EQ(Px(t, 5 * 6 + 5), RGBA(255, 0, 0, 255));
    EXPECT_EQ(Px(t, 4), RGBA(0, 0, 255, 255));
    EXPECT_EQ(Px(t, 3 * 6 + 3), RGBA(255, 255, 255, 255));
    EXPECT_EQ(Px(t, 0), RGBA(0, 0, 0, 255));
  }
  {
    // 9x5 I8: tiles 8x4, two across and two down; texel (8,4) is texel 0 of tile 3.
    Bytes d(128, 0);
    d[96] = 0x77;
    d[32 + 3 * 8] = 0x66;  // texel (8,3): tile 1, row 3, column 0
    d[7] = 0x55;           // texel (7,0)
    auto t = Convert(kGxTfI8, 9, 5, 1, d);
    ASSERT_EQ(t.data.size, 9u * 5 * 4);
    EXPECT_EQ(Px(t, 4 * 9 + 8), 0x77777777u);
    EXPECT_EQ(Px(t, 3 * 9 + 8), 0x66666666u);
    EXPECT_EQ(Px(t, 7), 0x55555555u);
  }
  {
    // 4x4 I4 still needs one whole 8x8 tile; row y of the image is bytes 4y..4y+3.
    Bytes d(32, 0);
    d[4 * 3 + 1] = 0x0F;  // texels (2,3) = 0 and (3,3) = 15
    auto t = Convert(kGxTfI4, 4, 4, 1, d);
    ASSERT_EQ(t.data.size, 64u);
    EXPECT_EQ(Px(t, 3 * 4 + 3), 0xFFFFFFFFu);
    EXPECT_EQ(Px(t, 3 * 4 + 2), 0u);
  }
  {
    // RGBA8 texel 5 of a tile: (A, R) at bytes 10, 11 and (G, B) at 42, 43.
    Bytes d(64, 0);
    d[10] = 0x80, d[11] = 0x10, d[42] = 0x20, d[43] = 0x30;
    auto t = Convert(kGxTfRGBA8, 4, 4, 1, d);
    EXPECT_EQ(Px(t, 5), RGBA(0x10, 0x20, 0x30, 0x80));
  }
}

namespace {

// Stored texel value of a format for a texel, and the host value we expect:
// written from the format tables, independently of the decoder.
struct FormatRule {
  uint32_t format;
  uint32_t tw, th, bits;  // bits per stored texel; 32 means the two-plane layout
  bool indexed;
  std::function<uint32_t(uint32_t code)> stored;    // from an arbitrary per-texel code
  std::function<uint32_t(uint32_t stored)> expect;  // host texel (RGBA or index)
};

uint32_t e5(uint32_t v) { return v * 8 + v / 4; }
uint32_t e6(uint32_t v) { return v * 4 + v / 16; }
uint32_t e4(uint32_t v) { return v * 16 + v; }
uint32_t e3(uint32_t v) { return v * 32 + v * 4 + v / 2; }

std::vector<FormatRule> Rules() {
  auto grey = [](uint32_t i, uint32_t a) { return RGBA(i, i, i, a); };
  return {
      {kGxTfI4, 8, 8, 4, false, [](uint32_t c) { return c & 15; }, [=](uint32_t s) { return grey(e4(s), e4(s)); }},
      {kGxTfI8, 8, 4, 8, false, [](uint32_t c) { return c & 255; }, [=](uint32_t s) { return grey(s, s); }},
      {kGxTfZ8, 8, 4, 8, false, [](uint32_t c) { return c & 255; }, [=](uint32_t s) { return grey(s, s); }},
      {kGxTfIA4, 8, 4, 8, false, [](uint32_t c) { return c & 255; },
       [=](uint32_t s) { return grey(e4(s % 16), e4(s / 16)); }},
      {kGxTfIA8, 4, 4, 16, false, [](uint32_t c) { return c & 0xFFFF; },
       [=](uint32_t s) { return grey(s % 256, s / 256); }},
      {kGxTfZ16, 4, 4, 16, false, [](uint32_t c) { return c & 0xFFFF; },
       [=](uint32_t s) { return grey(s % 256, s / 256); }},
      {kGxTfRGB565, 4, 4, 16, false, [](uint32_t c) { return c & 0xFFFF; },
       [](uint32_t s) { return RGBA(e5(s / 2048), e6(s / 32 % 64), e5(s % 32), 255); }},
      {kGxTfRGB5A3, 4, 4, 16, false, [](uint32_t c) { return c & 0xFFFF; },
       [](uint32_t s) {
         if (s >= 0x8000) return RGBA(e5(s / 1024 % 32), e5(s / 32 % 32), e5(s % 32), 255);
         return RGBA(e4(s / 256 % 16), e4(s / 16 % 16), e4(s % 16), e3(s / 4096));
       }},
      {kGxTfRGBA8, 4, 4, 32, false, [](uint32_t c) { return c; }, [](uint32_t s) { return s; }},
      {kGxTfZ24X8, 4, 4, 32, false, [](uint32_t c) { return c; }, [](uint32_t s) { return s; }},
      {kGxTfC4, 8, 8, 4, true, [](uint32_t c) { return c & 15; }, [](uint32_t s) { return s; }},
      {kGxTfC8, 8, 4, 8, true, [](uint32_t c) { return c & 255; }, [](uint32_t s) { return s; }},
      {kGxTfC14X2, 4, 4, 16, true, [](uint32_t c) { return c & 0xFFFF; }, [](uint32_t s) { return s & 0x3FFF; }},
  };
}

uint32_t Code(uint32_t level, uint32_t x, uint32_t y) {
  uint32_t h = level * 0x9E3779B9u ^ x * 0x85EBCA6Bu ^ y * 0xC2B2AE35u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  return h ^ (h >> 12);
}

// Puts each texel's stored value where the console keeps it: every tile whole,
// texels past the level's edge filled with junk the decoder must not show.
Bytes Place(const FormatRule& r, uint32_t w, uint32_t h, uint32_t mips,
            const std::function<uint32_t(uint32_t, uint32_t, uint32_t)>& code = Code) {
  Bytes out;
  const uint32_t tileBytes = r.bits == 32 ? 64 : r.tw * r.th * r.bits / 8;
  for (uint32_t level = 0; level < mips; ++level) {
    const uint32_t tilesX = (w + r.tw - 1) / r.tw, tilesY = (h + r.th - 1) / r.th;
    for (uint32_t ty = 0; ty < tilesY; ++ty)
      for (uint32_t tx = 0; tx < tilesX; ++tx) {
        Bytes tile(tileBytes, 0);
        for (uint32_t i = 0; i < r.tw * r.th; ++i) {
          const uint32_t x = tx * r.tw + i % r.tw, y = ty * r.th + i / r.tw;
          const uint32_t s = x < w && y < h ? r.stored(code(level, x, y)) : r.stored(0xDEADBEEF ^ i);
          switch (r.bits) {
            case 4: tile[i / 2] |= uint8_t(i % 2 ? s : s << 4); break;
            case 8: tile[i] = uint8_t(s); break;
            case 16: tile[2 * i] = uint8_t(s >> 8), tile[2 * i + 1] = uint8_t(s); break;
            case 32:  // s is R | G << 8 | B << 16 | A << 24
              tile[2 * i] = uint8_t(s >> 24), tile[2 * i + 1] = uint8_t(s);
              tile[32 + 2 * i] = uint8_t(s >> 8), tile[33 + 2 * i] = uint8_t(s >> 16);
              break;
          }
        }
        out.insert(out.end(), tile.begin(), tile.end());
      }
    w = std::max(1u, w / 2);
    h = std::max(1u, h / 2);
  }
  return out;
}

}  // namespace

// Every tiled format at full, partial and odd sizes with mip chains: each
// texel of each level lands at (y * w + x) of its level.
TEST(TextureDecode, TileLayoutsAllFormats) {
  struct Size {
    uint32_t w, h, mips;
  };
  const Size sizes[] = {{8, 8, 1}, {16, 8, 1}, {1, 1, 1}, {3, 5, 1}, {13, 9, 4}, {6, 6, 3}, {32, 4, 6}, {17, 33, 6}};
  for (const auto& r : Rules())
    for (const auto& s : sizes) {
      SCOPED_TRACE(testing::Message() << "format " << r.format << " " << s.w << "x" << s.h << " mips " << s.mips);
      const Bytes data = Place(r, s.w, s.h, s.mips);
      auto t = Convert(r.format, s.w, s.h, s.mips, data);
      ASSERT_FALSE(t.data.empty());
      EXPECT_EQ(t.width, s.w);
      EXPECT_EQ(t.height, s.h);
      EXPECT_EQ(t.mips, s.mips);
      EXPECT_EQ(t.format, r.indexed ? WGPUTextureFormat_R16Sint : WGPUTextureFormat_RGBA8Unorm);
      size_t i = 0;
      int bad = 0;
      for (uint32_t level = 0, w = s.w, h = s.h; level < s.mips; ++level, w = std::max(1u, w / 2), h = std::max(1u, h / 2))
        for (uint32_t y = 0; y < h; ++y)
          for (uint32_t x = 0; x < w; ++x, ++i) {
            const uint32_t want = r.expect(r.stored(Code(level, x, y)));
            const uint32_t got = r.indexed ? Ix(t, i) : Px(t, i);
            if (got != want && bad++ < 3) ADD_FAILURE() << "level " << level << " (" << x << "," << y << ") got " << std::hex << got << " want " << want;
          }
      EXPECT_EQ(i * (r.indexed ? 2 : 4), t.data.size);
    }
}

// Every stored value of every format (texel n stores n), each decoded as its
// format's rule says: the vector paths hold for all inputs, not a sample. At
// 256 x 256 the values fill whole rows of tiles, decoded two tiles at once
// where a format pairs them; 15 texels wide every column sees every value, so
// each also goes through a lone tile and through a tile cut by the edge.
TEST(TextureDecode, EveryStoredValue) {
  struct Layout {
    uint32_t w, h;
  };
  for (const auto& r : Rules())
    for (const Layout size : {Layout{256, 256}, Layout{15, 65536}}) {
      SCOPED_TRACE(testing::Message() << "format " << r.format << " " << size.w << "x" << size.h);
      const uint32_t w = size.w, h = size.h;
      auto code = [&](uint32_t, uint32_t x, uint32_t y) {
        const uint32_t n = w == 256 ? y * w + x : (y + x * 4099) & 0xFFFF;
        return r.bits == 32 ? n * 0x01000193u : n;  // RGBA8: spread over all four channels
      };
      auto t = Convert(r.format, w, h, 1, Place(r, w, h, 1, code));
      ASSERT_EQ(t.data.size, size_t(w) * h * (r.indexed ? 2 : 4));
      int bad = 0;
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          const uint32_t stored = r.stored(code(0, x, y));
          const uint32_t want = r.expect(stored);
          const uint32_t got = r.indexed ? Ix(t, size_t(y) * w + x) : Px(t, size_t(y) * w + x);
          if (got != want && bad++ < 3)
            ADD_FAILURE() << "(" << x << "," << y << ") stored " << std::hex << stored << " got " << got << " want " << want;
        }
    }
}

TEST(TextureDecode, MipClampAndSizeChecks) {
  {
    LogCapture log;
    auto t = Convert(kGxTfI8, 1, 1, 3, Bytes(32 * 3, 0));
    EXPECT_EQ(t.mips, 1u);
    EXPECT_EQ(t.data.size, 4u);
    EXPECT_EQ(log.warnings(), std::vector<std::string>{"convert_texture: clamping mip count 3 to 1 for 1x1 texture"});
    EXPECT_EQ(log.lines.at(0).module, "halden::gfx");
  }
  {
    LogCapture log;
    auto t = Convert(kGxTfI8, 8, 4, 0, Bytes(32, 0));
    EXPECT_EQ(t.mips, 1u);
    EXPECT_EQ(log.warnings(), std::vector<std::string>{"convert_texture: clamping mip count 0 to 1 for 8x4 texture"});
  }
  {
    // 8x8 has at most 4 levels; the clamped count is what the data must hold.
    LogCapture log;
    auto t = Convert(kGxTfRGBA8, 8, 8, 9, Bytes(4 * 64 + 64 + 64 + 64, 0));
    EXPECT_EQ(t.mips, 4u);
    EXPECT_EQ(t.data.size, (64u + 16 + 4 + 1) * 4);
  }
  {
    LogCapture log;
    auto t = Convert(kGxTfI4, 4, 4, 1, Bytes(31, 0));
    EXPECT_TRUE(t.data.empty());
    EXPECT_EQ(t.format, WGPUTextureFormat_Undefined);
    EXPECT_EQ(t.mips, 1u);
    EXPECT_EQ(log.warnings(), std::vector<std::string>{"convert_texture: invalid data size 31 for 4x4 texture with 1 "
                                                       "mip levels (expected at least 32 bytes)"});
  }
  {
    // Two levels of 8x8 CMPR: one tile each (8x8, then 4x4 in a whole tile).
    LogCapture log;
    EXPECT_TRUE(Convert(kGxTfCMPR, 8, 8, 2, Bytes(63, 0)).data.empty());
    EXPECT_FALSE(Convert(kGxTfCMPR, 8, 8, 2, Bytes(64, 0)).data.empty());
    EXPECT_FALSE(Convert(kGxTfCMPR, 8, 8, 2, Bytes(100, 0)).data.empty());  // extra bytes are ignored
  }
  {
    LogCapture log;
    EXPECT_TRUE(Convert(kGxTfI8, 0, 4, 1, Bytes(32, 0)).data.empty());
    EXPECT_EQ(log.warnings(), std::vector<std::string>{"convert_texture: invalid 0x4 texture with 1 mip levels"});
  }
  {
    // Sizes whose byte count does not fit in 64 bits are refused, not wrapped.
    LogCapture log;
    Bytes d(64, 0);
    EXPECT_TRUE(convert_texture(kGxTfRGBA8, 0xFFFFFFFF, 0xFFFFFFFF, 1, {d.data(), ~0ull}).data.empty());
    EXPECT_EQ(log.warnings(),
              std::vector<std::string>{"convert_texture: invalid 4294967295x4294967295 texture with 1 mip levels"});
  }
  {
    // An input size that fits while the output does not: nothing is read.
    LogCapture log;
    Bytes d(64, 0);
    EXPECT_TRUE(convert_texture(kGxTfI4, 0x80000000, 0x80000001, 1, {d.data(), ~0ull}).data.empty());
    EXPECT_TRUE(convert_texture(kGxTfR8PC, 0x80000000, 0x80000001, 1, {d.data(), ~0ull}).data.empty());
    EXPECT_EQ(log.warnings().size(), 2u);
  }
}

TEST(TextureDecode, LinearFormats) {
  LogCapture log;
  const Bytes rgba(4 * 4 * 4, 0x42);
  auto pc = Convert(kGxTfRGBA8PC, 4, 4, 1, rgba);
  EXPECT_TRUE(pc.data.empty());
  EXPECT_EQ(pc.format, WGPUTextureFormat_Undefined);
  EXPECT_TRUE(log.warnings().empty());

  // 3x2 with 2 levels: 6 + 1 texels, one byte each.
  const Bytes r8 = {1, 2, 3, 4, 5, 6, 0xF7, 0xEE};
  auto t = Convert(kGxTfR8PC, 3, 2, 2, r8);
  ASSERT_EQ(t.data.size, 7u * 4);
  EXPECT_EQ(Px(t, 0), 0x01010101u);
  EXPECT_EQ(Px(t, 5), 0x06060606u);
  EXPECT_EQ(Px(t, 6), 0xF7F7F7F7u);
  EXPECT_TRUE(Convert(kGxTfR8PC, 3, 2, 2, Bytes(6, 0)).data.empty());
}

TEST(TextureDecode, PalettesAndExpansion) {
  EXPECT_EQ(tlut_texture_format(kGxTlIA8), kGxTfIA8);
  EXPECT_EQ(tlut_texture_format(kGxTlRGB565), kGxTfRGB565);
  EXPECT_EQ(tlut_texture_format(kGxTlRGB5A3), kGxTfRGB5A3);

  // 256 IA8 entries from 512 bytes: entry i has alpha i and intensity 255 - i.
  Bytes ia8;
  for (int i = 0; i < 256; ++i) ia8.push_back(uint8_t(i)), ia8.push_back(uint8_t(255 - i));
  auto p = convert_tlut(kGxTfIA8, 256, {ia8.data(), ia8.size()});
  ASSERT_EQ(p.data.size, 256u * 4);
  EXPECT_EQ(p.width, 256u);
  EXPECT_EQ(p.height, 1u);
  EXPECT_EQ(p.format, WGPUTextureFormat_RGBA8Unorm);
  EXPECT_EQ(Px(p, 10), RGBA(245, 245, 245, 10));
  {
    LogCapture log;
    EXPECT_TRUE(convert_tlut(kGxTfIA8, 256, {ia8.data(), 511}).data.empty());
    EXPECT_EQ(log.warnings(),
              std::vector<std::string>{"convert_tlut: invalid data size 511 for 256 entries (expected at least 512 bytes)"});
  }

  // A C8 image of 8x4 through a 16-entry RGB565 palette; index 200 is past the end.
  Bytes img(32, 0);
  img[0] = 3;
  img[1] = 200;
  img[2] = 15;
  Bytes pal(32, 0);
  pal[6] = 0xF8;             // entry 3: red
  pal[30] = 0x00, pal[31] = 0x1F;  // entry 15: blue
  auto t = convert_texture_palette(kGxTfC8, 8, 4, 1, {img.data(), img.size()}, kGxTlRGB565, 16, {pal.data(), pal.size()});
  ASSERT_EQ(t.data.size, 8u * 4 * 4);
  EXPECT_EQ(t.format, WGPUTextureFormat_RGBA8Unorm);
  EXPECT_EQ(Px(t, 0), RGBA(255, 0, 0, 255));
  EXPECT_EQ(Px(t, 1), 0u);  // transparent black
  EXPECT_EQ(Px(t, 2), RGBA(0, 0, 255, 255));
  EXPECT_EQ(Px(t, 3), RGBA(0, 0, 0, 255));  // entry 0

  LogCapture log;
  EXPECT_TRUE(convert_texture_palette(kGxTfC8, 8, 4, 1, {img.data(), 31}, kGxTlRGB565, 16, {pal.data(), pal.size()})
                  .data.empty());
  EXPECT_TRUE(convert_texture_palette(kGxTfC8, 8, 4, 1, {img.data(), 32}, kGxTlRGB565, 16, {pal.data(), 31})
                  .data.empty());
}

namespace {

Bytes BoxReduce(const Bytes& src, uint32_t sw, uint32_t sh) {
  const uint32_t dw = std::max(1u, sw / 2), dh = std::max(1u, sh / 2);
  Bytes out(dw * dh * 4);
  auto at = [&](uint32_t x, uint32_t y, uint32_t c) { return src[(std::min(y, sh - 1) * sw + std::min(x, sw - 1)) * 4 + c]; };
  for (uint32_t y = 0; y < dh; ++y)
    for (uint32_t x = 0; x < dw; ++x)
      for (uint32_t c = 0; c < 4; ++c)
        out[(y * dw + x) * 4 + c] =
            uint8_t((at(2 * x, 2 * y, c) + at(2 * x + 1, 2 * y, c) + at(2 * x, 2 * y + 1, c) + at(2 * x + 1, 2 * y + 1, c) + 2) / 4);
  return out;
}

}  // namespace

TEST(TextureDecode, ArbitraryMips) {
  // A smooth base: each reduction is far from its inverse.
  Bytes base(8 * 8 * 4);
  for (uint32_t i = 0; i < 64; ++i)
    base[i * 4] = uint8_t(i % 8 * 32), base[i * 4 + 1] = uint8_t(i / 8 * 32), base[i * 4 + 2] = 10, base[i * 4 + 3] = 255;
  Bytes chain = base, level = base;
  for (uint32_t s = 8; s > 1; s /= 2) {
    level = BoxReduce(level, s, s);
    chain.insert(chain.end(), level.begin(), level.end());
  }
  ASSERT_EQ(chain.size(), (64u + 16 + 4 + 1) * 4);
  EXPECT_FALSE(arb_mip_check(8, 8, 4, {chain.data(), chain.size()}));
  EXPECT_FALSE(arb_mip_check(8, 8, 1, {chain.data(), chain.size()}));

  // Level 1 replaced by its inverse: an image of its own.
  Bytes other = chain;
  for (size_t i = 256; i < 256 + 64; ++i) other[i] = uint8_t(255 - other[i]);
  EXPECT_TRUE(arb_mip_check(8, 8, 4, {other.data(), other.size()}));

  {
    LogCapture log;
    EXPECT_FALSE(arb_mip_check(8, 8, 5, {other.data(), other.size()}));
    EXPECT_FALSE(arb_mip_check(8, 8, 4, {other.data(), other.size() - 1}));
    EXPECT_EQ(log.warnings(), (std::vector<std::string>{"arb_mip_check: mip count 5 exceeds the 4 levels supported by 8x8",
                                                       "arb_mip_check: expected at least 340 bytes, got 339"}));
  }

  {
    // Noise of odd size: the reference clamps at the last column and row and
    // rounds (sum + 2) / 4; a stored chain built the same way is no arbitrary mip.
    std::mt19937 rng(7);
    Bytes noise(7 * 5 * 4);
    for (auto& b : noise) b = uint8_t(rng());
    Bytes c = noise, l = noise;
    for (uint32_t w = 7, h = 5; w > 1 || h > 1; w = std::max(1u, w / 2), h = std::max(1u, h / 2)) {
      l = BoxReduce(l, w, h);
      c.insert(c.end(), l.begin(), l.end());
    }
    EXPECT_FALSE(arb_mip_check(7, 5, 3, {c.data(), c.size()}));
    // Off by a little everywhere stays a reduction; off by a lot does not.
    Bytes near = c, far = c;
    for (size_t i = noise.size(); i < c.size(); ++i) near[i] = uint8_t(std::min(255, c[i] + 20)), far[i] = uint8_t(c[i] ^ 0x80);
    EXPECT_FALSE(arb_mip_check(7, 5, 3, {near.data(), near.size()}));
    EXPECT_TRUE(arb_mip_check(7, 5, 3, {far.data(), far.size()}));
  }

  // Through convert_texture: the same images stored as tiled RGBA8.
  auto tiled = [](const Bytes& rgba) {
    Bytes out;
    uint32_t off = 0;
    for (uint32_t s = 8; s >= 1; s /= 2) {
      const uint32_t tiles = (s + 3) / 4;
      for (uint32_t ty = 0; ty < tiles; ++ty)
        for (uint32_t tx = 0; tx < tiles; ++tx) {
          Bytes t(64, 0);
          for (uint32_t i = 0; i < 16; ++i) {
            const uint32_t x = tx * 4 + i % 4, y = ty * 4 + i / 4;
            if (x >= s || y >= s) continue;
            const uint8_t* p = &rgba[off + (y * s + x) * 4];
            t[2 * i] = p[3], t[2 * i + 1] = p[0], t[32 + 2 * i] = p[1], t[33 + 2 * i] = p[2];
          }
          out.insert(out.end(), t.begin(), t.end());
        }
      off += s * s * 4;
    }
    return out;
  };
  EXPECT_FALSE(Convert(kGxTfRGBA8, 8, 8, 4, tiled(chain)).hasArbitraryMips);
  EXPECT_TRUE(Convert(kGxTfRGBA8, 8, 8, 4, tiled(other)).hasArbitraryMips);
}

// Formats a game can name that have no layout convert to nothing, and a
// palette format past RGB5A3 reads as RGB5A3, each with a warning.
TEST(TextureDecode, UnacceptedFormatsWarn) {
  const Bytes d(64, 0);
  for (const uint32_t format : {7u, 71u}) {
    corvath::testing::LogCapture log;
    EXPECT_TRUE(Convert(format, 4, 4, 1, d).data.empty()) << format;
    EXPECT_EQ(log.warnings(), std::vector<std::string>{"convert_texture: unknown texture format " +
                                                       std::to_string(format)});
  }
  corvath::testing::LogCapture log;
  EXPECT_EQ(tlut_texture_format(3), tlut_texture_format(kGxTlRGB5A3));
  EXPECT_EQ(log.warnings(), std::vector<std::string>{"tlut_texture_format: unsupported tlut format GXTlutFmt(3)"});
}

TEST(TextureDecodeDeathTest, UnacceptedPaletteTextureFormatsAreFatal) {
  // Only tlut_texture_format's results reach it.
  const Bytes d(64, 0);
  EXPECT_DEATH(convert_tlut(6, 4, {d.data(), d.size()}), "convert_tlut: unsupported tlut format 6");
}

namespace {

// CMPR tiles re-tiled into DXT1 blocks in raster block order: little-endian
// colours and the texel index order reversed within each row byte.
Bytes CmprToDds(const Bytes& cmpr, uint32_t w, uint32_t h) {
  const uint32_t bw = w / 4, bh = h / 4;
  Bytes dds = {'D', 'D', 'S', ' '};
  auto u32le = [&](uint32_t v) { for (int i = 0; i < 4; ++i) dds.push_back(uint8_t(v >> (8 * i))); };
  u32le(124);
  u32le(0x1 | 0x2 | 0x4 | 0x1000 | 0x80000);  // caps, height, width, pixel format, linear size
  u32le(h);
  u32le(w);
  u32le(bw * bh * 8);
  u32le(0);
  u32le(0);
  for (int i = 0; i < 11; ++i) u32le(0);
  u32le(32);
  u32le(0x4);  // four-cc
  dds.insert(dds.end(), {'D', 'X', 'T', '1'});
  for (int i = 0; i < 5; ++i) u32le(0);
  u32le(0x1000);
  for (int i = 0; i < 4; ++i) u32le(0);
  Bytes blocks(bw * bh * 8);
  const uint32_t tilesX = w / 8;
  for (uint32_t by = 0; by < bh; ++by)
    for (uint32_t bx = 0; bx < bw; ++bx) {
      const uint32_t tile = (by / 2) * tilesX + bx / 2, sub = (by % 2) * 2 + bx % 2;
      const uint8_t* s = &cmpr[tile * 32 + sub * 8];
      uint8_t* d = &blocks[(by * bw + bx) * 8];
      d[0] = s[1], d[1] = s[0], d[2] = s[3], d[3] = s[2];
      for (int r = 0; r < 4; ++r) {
        const uint8_t b = s[4 + r];
        d[4 + r] = uint8_t((b >> 6) | ((b >> 2) & 0x0C) | ((b << 2) & 0x30) | (b << 6));
      }
    }
  dds.insert(dds.end(), blocks.begin(), blocks.end());
  return dds;
}

uint32_t Expand565Channel(uint16_t c, int ch) {
  if (ch == 0) return e5(c >> 11);
  if (ch == 1) return e6((c >> 5) & 63);
  return e5(c & 31);
}

}  // namespace

// ImageMagick's DXT1 reader interpolates at thirds; ours at eighths (5/8, 3/8),
// so the interpolated colours may differ by a 24th of the endpoint distance.
TEST(TextureDecode, CmprMatchesDxt1Reader) {
  const uint32_t w = 32, h = 16;
  std::mt19937 rng(1234);
  Bytes cmpr((w / 8) * (h / 8) * 32);
  for (auto& b : cmpr) b = uint8_t(rng());
  // Make sure both modes and the equal-colour case occur.
  for (size_t blk = 0; blk < cmpr.size() / 8; ++blk) {
    uint8_t* s = &cmpr[blk * 8];
    uint16_t c0 = uint16_t(s[0] << 8 | s[1]), c1 = uint16_t(s[2] << 8 | s[3]);
    if (blk % 4 == 1 && c0 < c1) std::swap(s[0], s[2]), std::swap(s[1], s[3]);
    if (blk % 4 == 2 && c0 > c1) std::swap(s[0], s[2]), std::swap(s[1], s[3]);
    if (blk % 4 == 3) s[2] = s[0], s[3] = s[1];
  }
  auto ours = Convert(kGxTfCMPR, w, h, 1, cmpr);
  ASSERT_EQ(ours.data.size, w * h * 4);

  const std::string path = ::testing::TempDir() + "cmpr_oracle.dds";
  const Bytes dds = CmprToDds(cmpr, w, h);
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  std::fwrite(dds.data(), 1, dds.size(), f);
  std::fclose(f);
  auto res = corvath::testing::RunProcess({"convert", "dds:" + path, "-depth", "8", "rgba:-"});
  ASSERT_EQ(res.exitCode, 0) << res.err;
  ASSERT_EQ(res.out.size(), w * h * 4);

  int checked[4] = {};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t tile = (y / 8) * (w / 8) + x / 8, sub = ((y % 8) / 4) * 2 + (x % 8) / 4;
      const uint8_t* s = &cmpr[tile * 32 + sub * 8];
      const uint16_t c0 = uint16_t(s[0] << 8 | s[1]), c1 = uint16_t(s[2] << 8 | s[3]);
      const uint32_t index = (s[4 + y % 4] >> (6 - 2 * (x % 4))) & 3;
      const uint8_t* mine = ours.data.data + (y * w + x) * 4;
      const uint8_t* theirs = reinterpret_cast<const uint8_t*>(res.out.data()) + (y * w + x) * 4;
      SCOPED_TRACE(testing::Message() << "texel " << x << "," << y << " index " << index << " c0 " << c0 << " c1 " << c1);
      ++checked[index];
      EXPECT_EQ(mine[3], theirs[3]);
      if (index == 3 && c0 <= c1) {
        // Transparent: the reader gives black, we keep the averaged colour.
        for (int ch = 0; ch < 3; ++ch)
          EXPECT_EQ(mine[ch], (Expand565Channel(c0, ch) + Expand565Channel(c1, ch)) / 2);
        continue;
      }
      for (int ch = 0; ch < 3; ++ch) {
        const int dist = std::abs(int(Expand565Channel(c0, ch)) - int(Expand565Channel(c1, ch)));
        const int allowed = index < 2 ? 0 : dist / 24 + 1;
        EXPECT_LE(std::abs(int(mine[ch]) - int(theirs[ch])), allowed) << "channel " << ch;
      }
    }
  for (int i = 0; i < 4; ++i) EXPECT_GT(checked[i], 0);
  std::remove(path.c_str());
}

// Every CMPR texel against the format's rule worked per texel: four-colour
// blocks mix at 5/8 and 3/8, three-colour blocks average and make colour 3
// transparent; whole tiles, tiles cut by the level's edge and a mip chain.
TEST(TextureDecode, CmprEveryTexelByTheRule) {
  struct Size {
    uint32_t w, h, mips;
  };
  const Size sizes[] = {{64, 32, 1}, {40, 24, 1}, {13, 11, 1}, {20, 36, 3}};
  std::mt19937 rng(99);
  for (const Size& sz : sizes) {
    SCOPED_TRACE(testing::Message() << sz.w << "x" << sz.h << " mips " << sz.mips);
    std::vector<uint32_t> levelTiles;
    Bytes cmpr;
    for (uint32_t l = 0, w = sz.w, h = sz.h; l < sz.mips; ++l, w = std::max(1u, w / 2), h = std::max(1u, h / 2)) {
      const size_t tiles = size_t((w + 7) / 8) * ((h + 7) / 8);
      const size_t at = cmpr.size();
      cmpr.resize(at + tiles * 32);
      for (size_t i = at; i < cmpr.size(); ++i) cmpr[i] = uint8_t(rng());
      for (size_t blk = at / 8; blk < cmpr.size() / 8; ++blk) {
        uint8_t* b = &cmpr[blk * 8];
        if (blk % 5 == 3) b[2] = b[0], b[3] = b[1];  // equal colours: a three-colour block
        if (blk % 5 == 1) {  // colours one apart, and far apart across the top bit, both ways round
          static const uint16_t pairs[][2] = {{0x8000, 0x7FFF}, {0x7FFF, 0x8000}, {0xFFFF, 0x0000},
                                              {0x0000, 0xFFFF}, {0x1235, 0x1234}, {0x1234, 0x1235}};
          const uint16_t* p = pairs[blk / 5 % 6];
          b[0] = uint8_t(p[0] >> 8), b[1] = uint8_t(p[0]), b[2] = uint8_t(p[1] >> 8), b[3] = uint8_t(p[1]);
        }
      }
    }
    auto t = Convert(kGxTfCMPR, sz.w, sz.h, sz.mips, cmpr);
    ASSERT_FALSE(t.data.empty());
    size_t in = 0, out = 0;
    int bad = 0;
    for (uint32_t l = 0, w = sz.w, h = sz.h; l < sz.mips; ++l, w = std::max(1u, w / 2), h = std::max(1u, h / 2)) {
      const uint32_t tilesX = (w + 7) / 8;
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          const size_t tile = size_t(y / 8) * tilesX + x / 8, sub = ((y % 8) / 4) * 2 + (x % 8) / 4;
          const uint8_t* b = &cmpr[in + tile * 32 + sub * 8];
          const uint16_t c0 = uint16_t(b[0] << 8 | b[1]), c1 = uint16_t(b[2] << 8 | b[3]);
          const uint32_t index = (b[4 + y % 4] >> (6 - 2 * (x % 4))) & 3;
          uint32_t want[4];
          for (int ch = 0; ch < 3; ++ch) {
            const uint32_t a = Expand565Channel(c0, ch), z = Expand565Channel(c1, ch);
            const uint32_t v = index == 0   ? a
                               : index == 1 ? z
                               : c0 > c1    ? (index == 2 ? (5 * a + 3 * z) / 8 : (3 * a + 5 * z) / 8)
                                            : (a + z) / 2;
            want[ch] = v;
          }
          want[3] = index == 3 && c0 <= c1 ? 0 : 255;
          const uint32_t expected = RGBA(want[0], want[1], want[2], want[3]);
          const uint32_t got = Px(t, out + size_t(y) * w + x);
          if (got != expected && bad++ < 4)
            ADD_FAILURE() << "level " << l << " texel " << x << "," << y << " got " << std::hex << got << " want "
                          << expected;
        }
      in += size_t(tilesX) * ((h + 7) / 8) * 32;
      out += size_t(w) * h;
    }
  }
}

// A partial CMPR tile: only the sub-blocks inside the level are written.
TEST(TextureDecode, CmprPartialTile) {
  Bytes d(32, 0);
  // Top-left sub-block: c0 = white > c1 = black, all indices 2 (5/8 white).
  d[0] = 0xFF, d[1] = 0xFF, d[4] = d[5] = d[6] = d[7] = 0xAA;
  // Top-right sub-block: equal colours, index 3 everywhere: transparent.
  d[8] = 0x12, d[9] = 0x34, d[10] = 0x12, d[11] = 0x34, d[12] = d[13] = d[14] = d[15] = 0xFF;
  auto t = Convert(kGxTfCMPR, 5, 3, 1, d);
  ASSERT_EQ(t.data.size, 5u * 3 * 4);
  EXPECT_EQ(Px(t, 0), RGBA(159, 159, 159, 255));  // (5 * 255) >> 3
  const uint32_t avg = RGBA(e5(0x12 >> 3), e6((0x1234 >> 5) & 63), e5(0x14), 0);
  EXPECT_EQ(Px(t, 4), avg);
  EXPECT_EQ(Px(t, 2 * 5 + 4), avg);
}

// Each CMPR level starts where the tiles of the previous one end; a 4x4 and a
// 2x2 level still take one whole 8x8 tile each.
TEST(TextureDecode, CmprMipChain) {
  std::mt19937 rng(3);
  Bytes chain(4 * 32 + 32 + 32 + 32);  // 16x16, 8x8, 4x4, 2x2
  for (auto& b : chain) b = uint8_t(rng());
  auto all = Convert(kGxTfCMPR, 16, 16, 4, chain);
  ASSERT_EQ(all.data.size, (256u + 64 + 16 + 4) * 4);
  struct Level {
    uint32_t side, in, out;
  };
  for (const Level l : {Level{16, 0, 0}, Level{8, 128, 256}, Level{4, 160, 320}, Level{2, 192, 336}}) {
    auto one = Convert(kGxTfCMPR, l.side, l.side, 1, Bytes(chain.begin() + l.in, chain.begin() + l.in + 32 * ((l.side + 7) / 8) * ((l.side + 7) / 8)));
    ASSERT_EQ(one.data.size, l.side * l.side * 4u);
    EXPECT_EQ(0, std::memcmp(one.data.data, all.data.data + l.out * 4, one.data.size)) << "level of side " << l.side;
  }
}
