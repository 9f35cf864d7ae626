// Host texture formats: block table, mip-chain sizes, the mip clamp of the
// creators and the per-level upload layout with its warnings.
#include "halden/gfx/texture_format.h"

#include <gtest/gtest.h>

#include "halden/gfx/texture_decode.h"
#include "tests/gfx/log_capture.h"

using namespace halden::gfx;
using corvath::testing::LogCapture;
using Strings = std::vector<std::string>;

TEST(TextureFormat, BlockTable) {
  struct Case {
    uint32_t format;
    const char* name;
    // The rows fill this positionally. An uncompressed format is a 1x1 block whose size is the
    // bytes per texel, while the BC formats store 4x4 texels in 8 or 16 bytes.
    TextureFormatInfo info;
  };
  const Case cases[] = {
      {WGPUTextureFormat_R8Unorm, "R8Unorm", {1, 1, 1, false}},       {WGPUTextureFormat_R16Sint, "R16Sint", {1, 1, 2, false}},
      {WGPUTextureFormat_RG8Unorm, "RG8Unorm", {1, 1, 2, false}},     {WGPUTextureFormat_R32Float, "R32Float", {1, 1, 4, false}},
      {WGPUTextureFormat_RGBA8Unorm, "RGBA8Unorm", {1, 1, 4, false}}, {WGPUTextureFormat_BGRA8Unorm, "BGRA8Unorm", {1, 1, 4, false}},
      {WGPUTextureFormat_BC1RGBAUnorm, "BC1RGBAUnorm", {4, 4, 8, true}}, {WGPUTextureFormat_BC3RGBAUnorm, "BC3RGBAUnorm", {4, 4, 16, true}},
      {WGPUTextureFormat_BC5RGUnorm, "BC5RGUnorm", {4, 4, 16, true}}, {WGPUTextureFormat_BC7RGBAUnorm, "BC7RGBAUnorm", {4, 4, 16, true}},
  };
  for (const auto& c : cases) {
    const TextureFormatInfo i = format_info(c.format);
    EXPECT_STREQ(texture_format_name(c.format), c.name);
    EXPECT_EQ(i.blockWidth, c.info.blockWidth) << c.name;
    EXPECT_EQ(i.blockHeight, c.info.blockHeight) << c.name;
    EXPECT_EQ(i.blockSize, c.info.blockSize) << c.name;
    EXPECT_EQ(i.compressed, c.info.compressed) << c.name;
  }
  EXPECT_STREQ(texture_format_name(0), "Undefined");
  // Names come from two separate number ranges. 95 and 0x5000D are the last named values of
  // theirs, and the number after each gives an empty string rather than null, which EXPECT_STREQ
  // tells apart.
  EXPECT_STREQ(texture_format_name(95), "ASTC12x12UnormSrgb");
  EXPECT_STREQ(texture_format_name(96), "");
  EXPECT_STREQ(texture_format_name(0x50002), "RGBA16Unorm");
  EXPECT_STREQ(texture_format_name(0x5000D), "External");
  EXPECT_STREQ(texture_format_name(0x5000E), "");
}

TEST(TextureFormatDeathTest, UnimplementedFormatsAreFatal) {
  // Having a name is not enough: these two formats are named in the message but have no block
  // data, so the lookup ends the process. EXPECT_DEATH runs the call in a child process and
  // matches the text against its stderr.
  EXPECT_DEATH(format_info(34), "unimplemented texture format RGBA16Float");
  EXPECT_DEATH(format_info(46), "unimplemented texture format BC2RGBAUnorm");
  // Format 200 has no name, so the message ends in a space and a newline. The size calculation
  // dies in the same way as the direct lookup.
  EXPECT_DEATH(calc_texture_size(200, 4, 4, 1), "unimplemented texture format \n");
}

TEST(TextureFormat, MipChainSizes) {
  // 8x8, 4x4, 2x2 and 1x1 are 4, 1, 1 and 1 blocks of 8 bytes.
  EXPECT_EQ(calc_texture_size(WGPUTextureFormat_BC1RGBAUnorm, 8, 8, 4), 56u);
  EXPECT_EQ(calc_texture_size(WGPUTextureFormat_RGBA8Unorm, 4, 4, 0), 0u);
  EXPECT_EQ(calc_texture_size(WGPUTextureFormat_RGBA8Unorm, 4, 4, 3), (16u + 4 + 1) * 4);
  // Levels past the last one still take one block each.
  EXPECT_EQ(calc_texture_size(WGPUTextureFormat_RGBA8Unorm, 4, 2, 4), (8u + 2 + 1 + 1) * 4);
  // Partial blocks round up: 6x2 takes two blocks across and one down, giving 3 + 2 blocks of 16
  // bytes, 80 in total.
  EXPECT_EQ(calc_texture_size(WGPUTextureFormat_BC7RGBAUnorm, 12, 4, 2), (3u + 2) * 16);  // 12x4, then 6x2
  // The result is 0x1FFFFFFFE, which does not fit in 32 bits, so the size has to be computed in
  // 64.
  EXPECT_EQ(calc_texture_size(WGPUTextureFormat_R16Sint, 0xFFFFFFFF, 1, 1), 0xFFFFFFFFull * 2);
}

TEST(TextureFormat, HostFormatsOfGxFormats) {
  // Texels of the palette formats are indices, not colours, so they need an integer host format.
  // The other formats below, and the no-format value, map to RGBA8.
  for (uint32_t gx : std::initializer_list<uint32_t>{kGxTfC4, kGxTfC8, kGxTfC14X2}) EXPECT_EQ(host_format_for_gx(gx), WGPUTextureFormat_R16Sint);
  for (uint32_t gx : std::initializer_list<uint32_t>{kGxTfI4, kGxTfIA8, kGxTfRGBA8, kGxTfCMPR, kGxTfZ24X8, kGxTfRGBA8PC, kNoGxFormat})
    EXPECT_EQ(host_format_for_gx(gx), WGPUTextureFormat_RGBA8Unorm);
}

TEST(TextureFormat, MipClamp) {
  LogCapture log;
  // A 4x4 texture has the levels 4x4, 2x2 and 1x1, so 3 is the upper limit; a request for 0 is
  // raised to 1.
  EXPECT_EQ(clamp_texture_mips("tex", 5, 4, 4), 3u);
  EXPECT_EQ(clamp_texture_mips("tex", 0, 4, 4), 1u);
  EXPECT_EQ(clamp_texture_mips("tex", 3, 4, 4), 3u);
  EXPECT_EQ(clamp_texture_mips("tex", 2, 1, 1), 1u);
  // The longer side sets the limit: 1024 halves down to 1 in 11 levels, even though the side of 3
  // reaches 1 much sooner.
  EXPECT_EQ(clamp_texture_mips("tex", 11, 1024, 3), 11u);
  // The list is compared whole and in call order, so it also proves that the two counts already in
  // range log nothing.
  EXPECT_EQ(log.warnings(), (Strings{"tex: clamping mip count 5 to 3 for 4x4 texture",
                                     "tex: clamping mip count 0 to 1 for 4x4 texture",
                                     "tex: clamping mip count 2 to 1 for 1x1 texture"}));
}

TEST(TextureFormat, LevelUploads) {
  {
    // BC1 8x8 with three levels: the 2x2 level is written as one whole 4x4 block.
    LogCapture log;
    // 48 bytes is the exact chain: 2x2 blocks make 32, then one block of 8 for each of the two
    // smaller levels, which puts the last at offset 40.
    const auto w = plan_level_uploads(WGPUTextureFormat_BC1RGBAUnorm, 8, 8, 1, 3, 48, "t");
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].bytesPerRow, 16u);
    // Rows are counted in blocks, not texels: 8 texels high is 2 block rows.
    EXPECT_EQ(w[0].rowsPerImage, 2u);
    EXPECT_EQ(w[0].bytes, 32u);
    EXPECT_EQ(w[2].offset, 40u);
    EXPECT_EQ(w[2].bytes, 8u);
    EXPECT_EQ(w[2].bytesPerRow, 8u);
    // WebGPU wants copy extents of compressed formats in whole blocks, so the extent is rounded up
    // from 2 to 4.
    EXPECT_EQ(w[2].width, 4u);
    EXPECT_EQ(w[2].height, 4u);
    EXPECT_EQ(w[2].depth, 1u);
    EXPECT_TRUE(log.warnings().empty());
  }
  {
    // Rows are packed tightly: a 3-texel RGBA8 row is 12 bytes, not 256.
    const auto w = plan_level_uploads(WGPUTextureFormat_RGBA8Unorm, 3, 5, 1, 2, 15 * 4 + 2 * 4, "t");
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].bytesPerRow, 12u);
    EXPECT_EQ(w[1].offset, 60u);
    // Level sizes halve rounding down, so 3x5 becomes 1x2, and its 8 bytes start right after the
    // 60 of level 0.
    EXPECT_EQ(w[1].width, 1u);
    EXPECT_EQ(w[1].height, 2u);
  }
  {
    // One level short: the levels that fit, one warning naming the level.
    LogCapture log;
    // The levels need 64, 16 and 4 bytes. 80 ends exactly after level 1, and the 84 in the warning
    // is the running total through level 2, not that level's own size.
    const auto w = plan_level_uploads(WGPUTextureFormat_RGBA8Unorm, 4, 4, 1, 3, 80, "short");
    EXPECT_EQ(w.size(), 2u);
    EXPECT_EQ(log.warnings(),
              Strings{"new_static_texture_2d[short]: stopping at mip 2: expected at least 84 bytes, got 80"});
  }
  {
    LogCapture log;
    // A level that is only partly present is dropped whole, and the 3 bytes left over bring no
    // second warning. A null label changes the message prefix to write_texture.
    EXPECT_EQ(plan_level_uploads(WGPUTextureFormat_RGBA8Unorm, 4, 4, 1, 3, 83, nullptr).size(), 2u);
    // Surplus data is only warned about; the level is still planned.
    EXPECT_EQ(plan_level_uploads(WGPUTextureFormat_RGBA8Unorm, 4, 4, 1, 1, 70, nullptr).size(), 1u);
    EXPECT_EQ(plan_level_uploads(WGPUTextureFormat_RGBA8Unorm, 4, 4, 1, 1, 70, "big").size(), 1u);
    // A source of unbounded size has no leftover.
    EXPECT_EQ(plan_level_uploads(WGPUTextureFormat_RGBA8Unorm, 4, 4, 1, 1, kUnboundedSize, "big").size(), 1u);
    EXPECT_EQ(log.warnings(), (Strings{"write_texture: stopping at mip 2: expected at least 84 bytes, got 83",
                                       "write_texture: texture used 64 bytes, but given 70 bytes",
                                       "new_static_texture_2d[big]: texture used 64 bytes, but given 70 bytes"}));
  }
  {
    // A 256-entry IA8 palette converts to one RGBA8 row of 1024 bytes.
    LogCapture log;
    std::vector<uint8_t> pal(512, 0x80);
    auto converted = convert_tlut(kGxTfIA8, 256, {pal.data(), pal.size()});
    EXPECT_EQ(host_format_for_gx(kGxTfIA8), WGPUTextureFormat_RGBA8Unorm);
    // Two bytes per entry become four, so 512 bytes in give 1024 out. Passing the converted size
    // exactly means neither the short-data nor the leftover warning can appear.
    const auto w = plan_level_uploads(WGPUTextureFormat_RGBA8Unorm, 256, 1, 1, 1, converted.data.size, "palette");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].bytes, 1024u);
    EXPECT_TRUE(log.warnings().empty());
  }
}
