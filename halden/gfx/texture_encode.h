// RGBA8 or BGRA8 rows read back from a GPU texture, written into the console's
// tiled texel layout of an EFB copy format, so the game finds its copy in RAM.
#pragma once
#include <cstdint>

namespace halden::gfx::efb_ram {

enum HostPixelOrder : uint32_t {
  RGBA = 0,  // source texel bytes R, G, B, A
  BGRA = 1,  // source texel bytes B, G, R, A
};

// True for the 23 copy formats that can be written back.
bool supports_format(uint32_t format);

// Guest bytes of a width x height copy; 0 for an unsupported format or an empty copy.
uint64_t encoded_size(uint32_t format, uint32_t width, uint32_t height);

// Writes encoded_size(format, width, height) bytes at dst, sampling the nearest
// source texel when the source is larger than the copy. Returns false and
// writes nothing when the arguments cannot describe a copy.
bool encode(void* dst, uint64_t dstSize, uint32_t format, uint32_t width, uint32_t height, const uint8_t* src,
            uint32_t srcWidth, uint32_t srcHeight, uint32_t srcRowPitch, HostPixelOrder order);

}  // namespace halden::gfx::efb_ram
