// Host texture formats the renderer uploads: block shapes, byte sizes of mip
// chains, and the per-level layout of uploads.
#pragma once
#include <cstdint>
#include <vector>

#include "halden/webgpu/webgpu_abi.h"

// Guest bytes of a width x height texture in GX format `format` (with maxLod
// more levels when mipmapped).
std::uint32_t GXGetTexBufferSize(std::uint16_t width, std::uint16_t height, std::uint32_t format, bool mipmap,
                                 std::uint8_t maxLod);

namespace halden::gfx {

// GX format value meaning "the bytes are already in the host format".
inline constexpr uint32_t kNoGxFormat = 0xFFFFFFFF;
// Element count of a source whose length is not bounded.
inline constexpr uint64_t kUnboundedSize = 0xFFFFFFFF;

struct TextureFormatInfo {
  uint8_t blockWidth;
  uint8_t blockHeight;
  uint8_t blockSize;  // bytes per block
  bool compressed;
};

// Fatal for a format the renderer does not upload.
TextureFormatInfo format_info(uint32_t format);

// The WebGPU enumerator name without prefix ("RGBA8Unorm"); empty when unknown.
const char* texture_format_name(uint32_t format);

// Bytes of `mips` levels; a level side of 0 still takes one block.
uint64_t calc_texture_size(uint32_t format, uint32_t width, uint32_t height, uint32_t mips);

// The host format a GX format's console bytes are converted into.
WGPUTextureFormat host_format_for_gx(uint32_t gxFormat);

// The level count a creator uses, with a warning when it differs from the request.
uint32_t clamp_texture_mips(const char* label, uint32_t mips, uint32_t width, uint32_t height);

// One queue write of one level: rows packed tightly, the extent rounded up to
// whole blocks.
struct LevelUpload {
  uint32_t level;
  uint64_t offset;
  uint64_t bytes;
  uint32_t bytesPerRow;
  uint32_t rowsPerImage;
  uint32_t width, height, depth;  // extent
};

// The writes of levels 0 .. mips-1 that `dataSize` bytes cover, stopping with
// a warning at the first level that does not fit and warning about bytes
// left over (not for a source of unbounded size). `label` names the texture in
// the messages of a creator; null gives the messages of a rewrite.
std::vector<LevelUpload> plan_level_uploads(uint32_t format, uint32_t width, uint32_t height, uint32_t depth,
                                            uint32_t mips, uint64_t dataSize, const char* label);

}  // namespace halden::gfx
