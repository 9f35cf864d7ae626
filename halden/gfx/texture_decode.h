// Console texel data (tiled, big-endian, palette-indexed or CMPR) converted on
// the CPU into the two host formats the renderer samples: 8-bit RGBA and
// 16-bit palette indices.
#pragma once
#include <cstdint>

#include "halden/gfx/byte_buffer.h"
#include "halden/gfx/texture_format.h"

namespace halden::gfx {

// GX texture formats the converter knows by number.
enum : uint32_t {
  kGxTfI4 = 0x00,
  kGxTfI8 = 0x01,
  kGxTfIA4 = 0x02,
  kGxTfIA8 = 0x03,
  kGxTfRGB565 = 0x04,
  kGxTfRGB5A3 = 0x05,
  kGxTfRGBA8 = 0x06,
  kGxTfC4 = 0x08,
  kGxTfC8 = 0x09,
  kGxTfC14X2 = 0x0A,
  kGxTfCMPR = 0x0E,
  kGxTfZ8 = 0x11,
  kGxTfZ16 = 0x13,
  kGxTfZ24X8 = 0x16,
  kGxTfR8PC = 0x41,
  kGxTfRGBA8PC = 0x46,
};

// GX palette entry formats (GXTlutFmt).
enum : uint32_t {
  kGxTlIA8 = 0,
  kGxTlRGB565 = 1,
  kGxTlRGB5A3 = 2,
};

struct ConvertedTexture {
  uint32_t format = WGPUTextureFormat_Undefined;  // RGBA8Unorm or R16Sint; Undefined when empty
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t mips = 1;
  // All levels, base first, rows packed: RGBA8 bytes R, G, B, A, or
  // little-endian u16 palette indices.
  ByteBuffer data;
  bool hasArbitraryMips = false;
};

// Converts all `mips` levels of a GX texture. An empty `data` in the result
// means the caller uploads its bytes unchanged (GX_TF_RGBA8_PC, or data that
// was refused with a warning).
ConvertedTexture convert_texture(uint32_t format, uint32_t width, uint32_t height, uint32_t mips,
                                 ArrayRef<uint8_t> data);

// Converts `entries` big-endian palette entries, encoded as GX texture format
// 3 (IA8), 4 (RGB565) or 5 (RGB5A3), into one RGBA8 row.
ConvertedTexture convert_tlut(uint32_t format, uint32_t entries, ArrayRef<uint8_t> data);

// The GX texture format whose texel rule decodes entries of a palette format.
uint32_t tlut_texture_format(uint32_t tlutFormat);

// An indexed texture expanded through its palette into RGBA8; indices at or
// beyond the entry count become transparent black.
ConvertedTexture convert_texture_palette(uint32_t format, uint32_t width, uint32_t height,
                                         uint32_t mips, ArrayRef<uint8_t> data,
                                         uint32_t tlutFormat, uint16_t tlutEntries,
                                         ArrayRef<uint8_t> tlutData);

// Whether the smaller levels of an RGBA8 texture are images of their own
// rather than reductions of the base level.
bool arb_mip_check(uint32_t width, uint32_t height, uint32_t mips, ArrayRef<uint8_t> rgba8Data);

// 1 + floor(log2(max(width, height))), and 1 when both are below 2.
uint32_t max_mip_count(uint32_t width, uint32_t height);

}  // namespace halden::gfx
