// Colour-index textures whose indices live on the GPU looked up through their
// palette: a full-screen pass writing the selected palette colours into an
// RGBA8 texture, run before the render pass that samples it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "halden/webgpu/webgpu_abi.h"

namespace halden::gfx {
struct TextureRef;
}

namespace halden::gfx::tex_palette_conv {

struct ConvRequest {
  std::uint8_t variant = 0;  // 0 integer indices, 1 from 8-bit floats, 2 from 4-bit floats
  std::shared_ptr<TextureRef> source;
  std::shared_ptr<TextureRef> destination;
  std::shared_ptr<TextureRef> palette;  // one row, entry n at texel (n, 0)
};

void initialize();
void shutdown();
void run(WGPUCommandEncoder encoder, const ConvRequest& request);
// Pipelines made by the last initialize (3 when all succeed).
std::size_t pipeline_count();
std::string shader_source(std::uint8_t variant);

}  // namespace halden::gfx::tex_palette_conv
