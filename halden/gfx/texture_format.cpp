/*
 * Answers size and layout questions about textures, for host formats by block shape and for
 * console formats by tile shape. format_info is the base of the host side: calc_texture_size and
 * plan_level_uploads both take their block sizes from it and halve the sides level by level.
 * GXGetTexBufferSize does the same walk for console bytes with its own tile table and shares
 * nothing with the host functions. No state is kept between calls.
 */
#include "halden/gfx/texture_format.h"

#include <algorithm>

#include "halden/gfx/texture_decode.h"
#include "halden/log.h"

namespace halden::gfx {
namespace {

const Module Log{"halden::gfx"};

// Names of the standard formats by value, then the Dawn formats from 0x50000.
const char* const kStandardNames[] = {
    "Undefined", "R8Unorm", "R8Snorm", "R8Uint", "R8Sint", "R16Uint", "R16Sint", "R16Float", "RG8Unorm",
    "RG8Snorm", "RG8Uint", "RG8Sint", "R32Float", "R32Uint", "R32Sint", "RG16Uint", "RG16Sint", "RG16Float",
    "RGBA8Unorm", "RGBA8UnormSrgb", "RGBA8Snorm", "RGBA8Uint", "RGBA8Sint", "BGRA8Unorm", "BGRA8UnormSrgb",
    "RGB10A2Uint", "RGB10A2Unorm", "RG11B10Ufloat", "RGB9E5Ufloat", "RG32Float", "RG32Uint", "RG32Sint",
    "RGBA16Uint", "RGBA16Sint", "RGBA16Float", "RGBA32Float", "RGBA32Uint", "RGBA32Sint", "Stencil8",
    "Depth16Unorm", "Depth24Plus", "Depth24PlusStencil8", "Depth32Float", "Depth32FloatStencil8",
    "BC1RGBAUnorm", "BC1RGBAUnormSrgb", "BC2RGBAUnorm", "BC2RGBAUnormSrgb", "BC3RGBAUnorm",
    "BC3RGBAUnormSrgb", "BC4RUnorm", "BC4RSnorm", "BC5RGUnorm", "BC5RGSnorm", "BC6HRGBUfloat", "BC6HRGBFloat",
    "BC7RGBAUnorm", "BC7RGBAUnormSrgb", "ETC2RGB8Unorm", "ETC2RGB8UnormSrgb", "ETC2RGB8A1Unorm",
    "ETC2RGB8A1UnormSrgb", "ETC2RGBA8Unorm", "ETC2RGBA8UnormSrgb", "EACR11Unorm", "EACR11Snorm",
    "EACRG11Unorm", "EACRG11Snorm", "ASTC4x4Unorm", "ASTC4x4UnormSrgb", "ASTC5x4Unorm", "ASTC5x4UnormSrgb",
    "ASTC5x5Unorm", "ASTC5x5UnormSrgb", "ASTC6x5Unorm", "ASTC6x5UnormSrgb", "ASTC6x6Unorm",
    "ASTC6x6UnormSrgb", "ASTC8x5Unorm", "ASTC8x5UnormSrgb", "ASTC8x6Unorm", "ASTC8x6UnormSrgb",
    "ASTC8x8Unorm", "ASTC8x8UnormSrgb", "ASTC10x5Unorm", "ASTC10x5UnormSrgb", "ASTC10x6Unorm",
    "ASTC10x6UnormSrgb", "ASTC10x8Unorm", "ASTC10x8UnormSrgb", "ASTC10x10Unorm", "ASTC10x10UnormSrgb",
    "ASTC12x10Unorm", "ASTC12x10UnormSrgb", "ASTC12x12Unorm", "ASTC12x12UnormSrgb",
};
const char* const kDawnNames[] = {
    "R16Unorm", "RG16Unorm", "RGBA16Unorm", "R16Snorm", "RG16Snorm", "RGBA16Snorm", "R8BG8Biplanar420Unorm",
    "R10X6BG10X6Biplanar420Unorm", "R8BG8A8Triplanar420Unorm", "R8BG8Biplanar422Unorm",
    "R8BG8Biplanar444Unorm", "R10X6BG10X6Biplanar422Unorm", "R10X6BG10X6Biplanar444Unorm", "External",
};

}  // namespace

// The position in each table is the enumerator's value, so an entry added or removed in the middle
// shifts all later names: 18 gives "RGBA8Unorm" and 0x50002 gives "RGBA16Unorm". An unknown value
// yields an empty string and not null, so the result can go straight into a message.
const char* texture_format_name(uint32_t format) {
  if (format < std::size(kStandardNames)) return kStandardNames[format];
  // The lower bound is tested first because the unsigned subtraction would wrap for smaller
  // values.
  if (format >= 0x50000 && format - 0x50000 < std::size(kDawnNames)) return kDawnNames[format - 0x50000];
  return "";
}

// An uncompressed format is described as a block of one texel, which lets the callers use the same
// block arithmetic for both sorts.
TextureFormatInfo format_info(uint32_t format) {
  switch (format) {
    case WGPUTextureFormat_R8Unorm: return {1, 1, 1, false};
    case WGPUTextureFormat_R16Sint: case WGPUTextureFormat_RG8Unorm: return {1, 1, 2, false};
    case WGPUTextureFormat_R32Float: case WGPUTextureFormat_RGBA8Unorm: case WGPUTextureFormat_BGRA8Unorm: return {1, 1, 4, false};
    case WGPUTextureFormat_BC1RGBAUnorm: return {4, 4, 8, true};
    case WGPUTextureFormat_BC3RGBAUnorm: case WGPUTextureFormat_BC5RGUnorm: case WGPUTextureFormat_BC7RGBAUnorm: return {4, 4, 16, true};
    // No value is returned after this, so the call must not come back.
    default: Log.fatal("unimplemented texture format {}", texture_format_name(format));
  }
}

// BC1 at 10 x 6 with 2 levels: 3 x 2 blocks of 8 bytes make 48, then 5 x 3 takes 2 x 1 blocks for
// 16, 64 in total.
uint64_t calc_texture_size(uint32_t format, uint32_t width, uint32_t height, uint32_t mips) {
  const TextureFormatInfo f = format_info(format);
  uint64_t size = 0;
  for (uint32_t i = 0; i < mips; ++i) {
    // Shifting a 32-bit value by 32 or more is undefined, so such levels get side 0 directly; the
    // max below turns that into one block.
    const uint32_t w = i < 32 ? width >> i : 0, h = i < 32 ? height >> i : 0;
    const uint64_t bx = std::max<uint64_t>(1, (uint64_t(w) + f.blockWidth - 1) / f.blockWidth);
    const uint64_t by = std::max<uint64_t>(1, (uint64_t(h) + f.blockHeight - 1) / f.blockHeight);
    size += f.blockSize * bx * by;
  }
  return size;
}

// The three palette formats stay as indices. Any other number, kNoGxFormat among them, gives
// RGBA8.
WGPUTextureFormat host_format_for_gx(uint32_t gxFormat) {
  return gxFormat == kGxTfC4 || gxFormat == kGxTfC8 || gxFormat == kGxTfC14X2 ? WGPUTextureFormat_R16Sint : WGPUTextureFormat_RGBA8Unorm;
}

uint32_t clamp_texture_mips(const char* label, uint32_t mips, uint32_t width, uint32_t height) {
  // A request for 0 becomes 1 and one for 9 levels at 64 x 64 becomes 7. Both differ from the
  // request and so are logged.
  const uint32_t used = mips == 0 ? 1 : std::min(mips, max_mip_count(width, height));
  if (used != mips)
    Log.report(HALDEN_LOG_WARNING, "{}: clamping mip count {} to {} for {}x{} texture", label ? label : "", mips,
               used, width, height);
  return used;
}

// RGBA8 at 4 x 4 with 3 levels needs 64, 16 and 4 bytes at offsets 0, 64 and 80. Given 82 bytes,
// the plan stops at level 2 and still returns the first two writes.
std::vector<LevelUpload> plan_level_uploads(uint32_t format, uint32_t width, uint32_t height, uint32_t depth,
                                            uint32_t mips, uint64_t dataSize, const char* label) {
  const TextureFormatInfo f = format_info(format);
  std::vector<LevelUpload> writes;
  uint64_t offset = 0;
  for (uint32_t i = 0; i < mips; ++i) {
    // Unlike in calc_texture_size, the side itself is held at 1, because the extent of the write
    // is derived from it.
    const uint32_t w = std::max<uint32_t>(i < 32 ? width >> i : 0, 1);
    const uint32_t h = std::max<uint32_t>(i < 32 ? height >> i : 0, 1);
    const uint64_t blocksX = (uint64_t(w) + f.blockWidth - 1) / f.blockWidth;
    const uint64_t blocksY = (uint64_t(h) + f.blockHeight - 1) / f.blockHeight;
    const uint64_t bytesPerRow = blocksX * f.blockSize;
    const uint64_t levelBytes = uint64_t(depth) * blocksY * bytesPerRow;
    // The first test keeps the unsigned subtraction in the second from wrapping.
    if (dataSize < offset || dataSize - offset < levelBytes) {
      if (label)
        Log.report(HALDEN_LOG_WARNING, "new_static_texture_2d[{}]: stopping at mip {}: expected at least {} bytes, got {}",
                   label, i, offset + levelBytes, dataSize);
      else
        Log.report(HALDEN_LOG_WARNING, "write_texture: stopping at mip {}: expected at least {} bytes, got {}", i,
                   offset + levelBytes, dataSize);
      return writes;
    }
    // Sizes past 32 bits reach the device as they are cut; it refuses them.
    writes.push_back({i, offset, levelBytes, uint32_t(bytesPerRow), uint32_t(blocksY),
                      uint32_t(blocksX * f.blockWidth), uint32_t(blocksY * f.blockHeight), depth});
    offset += levelBytes;
  }
  // Reached only when every level fitted; a plan cut short has already returned with its own
  // warning.
  if (dataSize != kUnboundedSize && offset < dataSize) {
    if (label)
      Log.report(HALDEN_LOG_WARNING, "new_static_texture_2d[{}]: texture used {} bytes, but given {} bytes", label,
                 offset, dataSize);
    else
      Log.report(HALDEN_LOG_WARNING, "write_texture: texture used {} bytes, but given {} bytes", offset, dataSize);
  }
  return writes;
}

}  // namespace halden::gfx

// The guest bytes of a texture in GX format `format`, with its mip levels.
std::uint32_t GXGetTexBufferSize(std::uint16_t width, std::uint16_t height, std::uint32_t format, bool mipmap,
                                 std::uint8_t maxLod) {
  // maxLod is the index of the last level, hence the + 1. It is ignored without mipmap.
  std::uint32_t levels = mipmap ? std::uint32_t{maxLod} + 1 : 1;
  std::uint64_t w = width, h = height, total = 0;
  // 65 and 70 are kGxTfR8PC and kGxTfRGBA8PC. Their rows are linear, so no side is rounded up to a
  // tile.
  if (format == 65 || format == 70) {
    const std::uint64_t bpp = format == 70 ? 4 : 1;
    for (; levels > 0; --levels) {
      total += w * h * bpp;
      // The chain ends at 1 x 1, however many levels maxLod asks for.
      if (w == 1 && h == 1) break;
      w = std::max<std::uint64_t>(w / 2, 1);
      h = std::max<std::uint64_t>(h / 2, 1);
    }
    return std::uint32_t(total);
  }
  std::uint32_t tw = 1, th = 1;
  switch (format) {
    case 0: case 8: case 14: case 32: case 48:
      tw = 8, th = 8;
      break;
    case 1: case 2: case 9: case 17: case 34: case 39: case 40: case 41: case 42: case 57: case 58:
      tw = 8, th = 4;
      break;
    case 3: case 4: case 5: case 6: case 10: case 19: case 22: case 35: case 43: case 44: case 60:
      tw = 4, th = 4;
      break;
    default:
      break;
  }
  // Formats 6 and 22 hold 4 bytes per texel, so their 4 x 4 tile is twice the usual size.
  const std::uint64_t tileBytes = (format == 6 || format == 22) ? 64 : 32;
  for (; levels > 0; --levels) {
    // Format 14 at 20 x 20 takes 3 x 3 tiles, 288 bytes. With maxLod 1 the 10 x 10 level adds 2 x
    // 2 tiles, 128 more, for 416.
    total += ((w + tw - 1) / tw) * ((h + th - 1) / th) * tileBytes;
    if (w == 1 && h == 1) break;
    w = w < 3 ? 1 : w / 2;
    h = h < 3 ? 1 : h / 2;
  }
  return std::uint32_t(total);
}
