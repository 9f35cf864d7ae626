// Guest texel encoding of EFB copies: sizes, sampling, the per-format bytes,
// and encode-then-decode round trips through the console texture decoder.
#include "halden/gfx/texture_encode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "halden/gfx/texture_decode.h"
#include "tests/support/process.h"

using namespace halden::gfx;
using namespace halden::gfx::efb_ram;
using Bytes = std::vector<uint8_t>;

namespace {

// A w x h RGBA source with texel (x, y) = (x, y, x ^ y, 0xFF - x).
Bytes Source(uint32_t w, uint32_t h) {
  Bytes s(w * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &s[(y * w + x) * 4];
      p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(x ^ y), p[3] = uint8_t(0xFF - x);
    }
  return s;
}

Bytes Encode(uint32_t format, uint32_t w, uint32_t h, const Bytes& src, uint32_t sw, uint32_t sh,
             HostPixelOrder order = RGBA) {
  Bytes out(encoded_size(format, w, h), 0xCD);
  EXPECT_TRUE(encode(out.data(), out.size(), format, w, h, src.data(), sw, sh, sw * 4, order));
  return out;
}

}  // namespace

TEST(TextureEncode, FormatsAndSizes) {
  const uint32_t supported[] = {0x00, 0x20, 0x30, 0x01, 0x11, 0x27, 0x28, 0x29, 0x2A, 0x39, 0x3A, 0x02,
                                0x22, 0x03, 0x13, 0x23, 0x2B, 0x2C, 0x3C, 0x04, 0x05, 0x06, 0x16};
  int count = 0;
  for (uint32_t f = 0; f < 80; ++f) count += supports_format(f);
  EXPECT_EQ(count, 23);
  for (uint32_t f : supported) EXPECT_TRUE(supports_format(f)) << f;
  for (uint32_t f : {0x08u, 0x09u, 0x0Au, 0x0Eu, 0x26u, 45u, 0x3Bu, 0x3Du, 0x41u, 0x46u})
    EXPECT_FALSE(supports_format(f)) << f;

  EXPECT_EQ(encoded_size(0x00, 10, 10), 128u);
  EXPECT_EQ(encoded_size(0x06, 4, 4), 64u);
  EXPECT_EQ(encoded_size(0x11, 8, 8), 64u);
  EXPECT_EQ(encoded_size(0x30, 8, 8), 32u);
  EXPECT_EQ(encoded_size(0x3C, 8, 8), 128u);
  EXPECT_EQ(encoded_size(0x01, 0, 8), 0u);
  EXPECT_EQ(encoded_size(0x01, 9, 5), 4u * 32);
  EXPECT_EQ(encoded_size(0x16, 5, 4), 2u * 64);
  EXPECT_EQ(encoded_size(0x01, 0xFFFFFFFF, 0xFFFFFFFF), 0x20000000ull * 0x40000000ull * 32);
  // Past 64 bits there is no size: 0, and encode refuses.
  EXPECT_EQ(encoded_size(0x06, 0xFFFFFFFC, 0xFFFFFFFC), 0u);
  uint8_t dst[64], src[4] = {};
  EXPECT_FALSE(encode(dst, sizeof dst, 0x06, 0xFFFFFFFC, 0xFFFFFFFC, src, 1, 1, 4, RGBA));
}

TEST(TextureEncode, RefusesBadArguments) {
  const Bytes src = Source(8, 8);
  Bytes dst(64, 0xAB);
  const Bytes untouched = dst;
  // A row pitch below four bytes per source texel, a destination one byte short,
  // an unsupported format, and empty sources.
  EXPECT_FALSE(encode(dst.data(), 64, 0x06, 4, 4, src.data(), 8, 8, 31, RGBA));
  EXPECT_FALSE(encode(dst.data(), 63, 0x06, 4, 4, src.data(), 8, 8, 32, RGBA));
  EXPECT_FALSE(encode(dst.data(), 64, 0x26, 4, 4, src.data(), 8, 8, 32, RGBA));
  EXPECT_FALSE(encode(dst.data(), 64, 0x06, 4, 4, src.data(), 0, 8, 32, RGBA));
  EXPECT_FALSE(encode(dst.data(), 64, 0x06, 4, 4, src.data(), 8, 0, 32, RGBA));
  EXPECT_FALSE(encode(dst.data(), 64, 0x06, 0, 4, src.data(), 8, 8, 32, RGBA));
  EXPECT_FALSE(encode(dst.data(), 64, 0x06, 4, 4, nullptr, 8, 8, 32, RGBA));
  EXPECT_FALSE(encode(nullptr, 64, 0x06, 4, 4, src.data(), 8, 8, 32, RGBA));
  EXPECT_EQ(dst, untouched);
  EXPECT_TRUE(encode(dst.data(), 64, 0x06, 4, 4, src.data(), 8, 8, 32, RGBA));
}

TEST(TextureEncode, TexelBytes) {
  struct Case {
    const char* what;
    uint32_t format;
    uint8_t r, g, b, a;
    Bytes first;  // leading bytes of the tile for one texel repeated over the whole copy
  };
  const Case cases[] = {
      {"I4", 0x00, 0xA7, 0, 0, 0, {0xAA}},
      {"I8", 0x01, 0x5C, 1, 2, 3, {0x5C}},
      {"IA4", 0x02, 0x37, 0, 0, 0xC9, {0xC3}},
      {"IA8", 0x03, 0x37, 0, 0, 0xC9, {0xC9, 0x37}},
      {"RGB565", 0x04, 0xFF, 0x80, 0x0F, 0, {0xFC, 0x01}},
      // Alpha above 0xDF gives the opaque 5-5-5 form, 0xDF the 3-4-4-4 form with alpha 110.
      {"RGB5A3 opaque", 0x05, 0xFF, 0x00, 0xFF, 0xE0, {0xFC, 0x1F}},
      {"RGB5A3 translucent", 0x05, 0xF0, 0x80, 0x10, 0xDF, {0x6F, 0x81}},
      {"RGBA8", 0x06, 0x11, 0x22, 0x33, 0x44, {0x44, 0x11}},
  };
  for (const auto& c : cases) {
    Bytes src(4 * 4 * 4);
    for (size_t i = 0; i < src.size(); i += 4) src[i] = c.r, src[i + 1] = c.g, src[i + 2] = c.b, src[i + 3] = c.a;
    const Bytes out = Encode(c.format, 4, 4, src, 4, 4);
    ASSERT_GE(out.size(), c.first.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + c.first.size()), c.first) << c.what;
  }
  // RGBA8 planes: (A, R) pairs first, (G, B) pairs from byte 32.
  Bytes src(4 * 4 * 4, 0);
  src[5 * 4 + 0] = 1, src[5 * 4 + 1] = 2, src[5 * 4 + 2] = 3, src[5 * 4 + 3] = 4;
  const Bytes out = Encode(0x06, 4, 4, src, 4, 4);
  EXPECT_EQ(out[10], 4);
  EXPECT_EQ(out[11], 1);
  EXPECT_EQ(out[42], 2);
  EXPECT_EQ(out[43], 3);
}

TEST(TextureEncode, BgraOrder) {
  const Bytes src(4 * 4 * 4, 0);
  Bytes bgra = src;
  for (size_t i = 0; i < bgra.size(); i += 4) bgra[i] = 0x10, bgra[i + 1] = 0x20, bgra[i + 2] = 0x30, bgra[i + 3] = 0x40;
  const Bytes out = Encode(0x06, 4, 4, bgra, 4, 4, BGRA);
  EXPECT_EQ(out[0], 0x40);   // A
  EXPECT_EQ(out[1], 0x30);   // R
  EXPECT_EQ(out[32], 0x20);  // G
  EXPECT_EQ(out[33], 0x10);  // B
}

TEST(TextureEncode, PartialTilesRepeatTheLastColumnAndRow) {
  // 10x10 I8: tiles 8x4, two across and three down; values are the source x.
  Bytes src = Source(10, 10);
  for (size_t i = 0; i < src.size(); i += 4) src[i] = uint8_t(src[i] + 16 * src[i + 1]);  // R = x + 16y
  const Bytes out = Encode(0x01, 10, 10, src, 10, 10);
  ASSERT_EQ(out.size(), 6u * 32);
  // Tile 1 (x 8..15, y 0..3), row 0: x 8, 9, then column 9 repeated.
  EXPECT_EQ(Bytes(out.begin() + 32, out.begin() + 40), (Bytes{8, 9, 9, 9, 9, 9, 9, 9}));
  // Tile 5 (x 8..15, y 8..11), rows 2 and 3 repeat row 9.
  const uint8_t* t5 = &out[5 * 32];
  EXPECT_EQ(t5[0], 8 + 16 * 8);
  EXPECT_EQ(t5[2 * 8 + 0], 8 + 16 * 9);
  EXPECT_EQ(t5[3 * 8 + 7], 9 + 16 * 9);
}

TEST(TextureEncode, LargerSourceSamplesTexelCentres) {
  // Source twice the copy: copy texel x reads source 2x + 1.
  const Bytes src = Source(16, 8);
  const Bytes out = Encode(0x06, 8, 4, src, 16, 8);
  for (uint32_t i = 0; i < 16; ++i) {
    const uint32_t x = i % 4, y = i / 4;
    EXPECT_EQ(out[2 * i + 1], 2 * x + 1);   // R = source x
    EXPECT_EQ(out[32 + 2 * i], 2 * y + 1);  // G = source y
  }
  // Row pitch larger than the row: padding bytes are skipped.
  Bytes padded(8 * 40, 0xEE);
  for (uint32_t y = 0; y < 8; ++y) std::memcpy(&padded[y * 40], &src[y * 16 * 4], 8 * 4);
  Bytes a(64), b(64);
  ASSERT_TRUE(encode(a.data(), 64, 0x06, 4, 4, padded.data(), 8, 8, 40, RGBA));
  const Bytes narrow = [&] {
    Bytes n(8 * 8 * 4);
    for (uint32_t y = 0; y < 8; ++y) std::memcpy(&n[y * 32], &src[y * 64], 32);
    return n;
  }();
  ASSERT_TRUE(encode(b.data(), 64, 0x06, 4, 4, narrow.data(), 8, 8, 32, RGBA));
  EXPECT_EQ(a, b);
}

// Every copy format encoded and decoded again by the texture decoder of the
// format with the same layout; the result keeps what the format can hold.
TEST(TextureEncode, RoundTripThroughDecoder) {
  struct Trip {
    uint32_t copy, decodeAs;
    int kind;  // 0 nibble, 1 byte, 2 two nibbles, 3 two bytes, 4 RGB565, 5 RGB5A3, 6 RGBA8
  };
  const Trip trips[] = {
      {0x00, kGxTfI4, 0},  {0x20, kGxTfI4, 0},   {0x01, kGxTfI8, 1},   {0x27, kGxTfI8, 1},    {0x28, kGxTfI8, 1},
      {0x29, kGxTfI8, 1},  {0x2A, kGxTfI8, 1},   {0x02, kGxTfIA4, 2},  {0x22, kGxTfIA4, 2},   {0x03, kGxTfIA8, 3},
      {0x13, kGxTfIA8, 3}, {0x23, kGxTfIA8, 3},  {0x2B, kGxTfIA8, 3},  {0x2C, kGxTfIA8, 3},   {0x04, kGxTfRGB565, 4},
      {0x05, kGxTfRGB5A3, 5}, {0x06, kGxTfRGBA8, 6}, {0x16, kGxTfZ24X8, 6},
  };
  std::mt19937 rng(99);
  const uint32_t w = 13, h = 7;
  Bytes src(w * h * 4);
  for (auto& b : src) b = uint8_t(rng());
  for (size_t i = 0; i < 8; ++i) src[i * 4 + 3] = i % 2 ? 0xE0 : 0xDF;  // both RGB5A3 forms on the edge
  for (const auto& t : trips) {
    SCOPED_TRACE(testing::Message() << "copy format " << t.copy);
    const Bytes enc = Encode(t.copy, w, h, src, w, h);
    auto dec = convert_texture(t.decodeAs, w, h, 1, {enc.data(), enc.size()});
    ASSERT_EQ(dec.data.size, w * h * 4);
    for (uint32_t i = 0; i < w * h; ++i) {
      const uint8_t* s = &src[i * 4];
      const uint8_t* d = dec.data.data + i * 4;
      const int r = s[0], g = s[1], b = s[2], a = s[3];
      int want[4];
      switch (t.kind) {
        case 0: want[0] = want[1] = want[2] = want[3] = (r >> 4) * 17; break;
        case 1: want[0] = want[1] = want[2] = want[3] = r; break;
        case 2: want[0] = want[1] = want[2] = (r >> 4) * 17, want[3] = (a >> 4) * 17; break;
        case 3: want[0] = want[1] = want[2] = r, want[3] = a; break;
        case 4: want[0] = r, want[1] = g, want[2] = b, want[3] = 255; break;
        case 5: want[0] = r, want[1] = g, want[2] = b, want[3] = a > 0xDF ? 255 : a; break;
        default: want[0] = r, want[1] = g, want[2] = b, want[3] = a; break;
      }
      // What each field keeps: 4 bits of intensity and the colour channels'
      // 5, 6 or 4 bits; the error stays below one step of the field.
      int tol[4] = {0, 0, 0, 0};
      if (t.kind == 4) tol[0] = tol[2] = 7, tol[1] = 3;
      if (t.kind == 5) {
        if (a > 0xDF) tol[0] = tol[1] = tol[2] = 7;
        else tol[0] = tol[1] = tol[2] = 15, tol[3] = 31;
      }
      for (int c = 0; c < 4; ++c)
        if (std::abs(int(d[c]) - want[c]) > tol[c]) {
          ADD_FAILURE() << "texel " << i << " channel " << c << " got " << int(d[c]) << " want " << want[c];
          return;
        }
    }
  }
}

// Whole tiles of an exact-size source take the shuffled path: the planes hold
// A, R then G, B of each texel in texel order, in both pixel orders.
TEST(EfbEncode, ExactSizeTwoPlanesInBothOrders) {
  constexpr uint32_t w = 8, h = 8;
  std::vector<uint8_t> src(w * h * 4);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 7 + 3);
  for (HostPixelOrder order : {RGBA, BGRA}) {
    for (uint32_t format : {0x06u, 0x16u}) {
      std::vector<uint8_t> out(encoded_size(format, w, h));
      ASSERT_TRUE(encode(out.data(), out.size(), format, w, h, src.data(), w, h, w * 4, order));
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          const uint8_t* s = &src[(y * w + x) * 4];
          const uint8_t r = order == BGRA ? s[2] : s[0], b = order == BGRA ? s[0] : s[2];
          const uint8_t* tile = &out[((y / 4) * (w / 4) + x / 4) * 64];
          const uint32_t i = (y % 4) * 4 + x % 4;
          ASSERT_EQ(tile[i * 2], s[3]) << x << "," << y;
          ASSERT_EQ(tile[i * 2 + 1], r) << x << "," << y;
          ASSERT_EQ(tile[32 + i * 2], s[1]) << x << "," << y;
          ASSERT_EQ(tile[32 + i * 2 + 1], b) << x << "," << y;
        }
    }
  }
}

// The depth rows (split bytes of z24 as the conversion leaves them in R and A)
// and every other format, at the copy size and from a larger source, against
// the python3 encoder written from the tile table.
TEST(TextureEncode, EveryFormatMatchesThePythonEncoder) {
  const uint32_t formats[] = {0x00, 0x20, 0x30, 0x01, 0x11, 0x27, 0x28, 0x29, 0x2A, 0x39, 0x3A, 0x02,
                              0x22, 0x03, 0x13, 0x23, 0x2B, 0x2C, 0x3C, 0x04, 0x05, 0x06, 0x16};
  struct Shape {
    uint32_t w, h, sw, sh;
  } shapes[] = {{10, 7, 10, 7}, {10, 7, 23, 15}, {16, 8, 16, 8}};
  for (const Shape& sh : shapes) {
    const Bytes src = Source(sh.sw, sh.sh);
    static const char* kHex = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : src) hex += {kHex[b >> 4], kHex[b & 15]};
    for (uint32_t f : formats) {
      const auto r = corvath::testing::RunProcess(
          {"python3", std::string(CORVATH_TEST_SOURCE_ROOT) + "/gfx/efb_copy_reference.py", "encode",
           std::to_string(f), std::to_string(sh.w), std::to_string(sh.h), std::to_string(sh.sw), std::to_string(sh.sh)},
          hex);
      ASSERT_EQ(r.exitCode, 0) << r.err;
      const Bytes got = Encode(f, sh.w, sh.h, src, sh.sw, sh.sh);
      std::string gotHex;
      for (uint8_t b : got) gotHex += {kHex[b >> 4], kHex[b & 15]};
      EXPECT_EQ(gotHex + "\n", r.out) << "format " << f << " " << sh.w << "x" << sh.h << " from " << sh.sw << "x"
                                      << sh.sh;
    }
  }
}
