// Colour-index textures looked up through their palette on the GPU, before
// the render pass that samples the result.
#pragma once
#include <cstdint>
#include <memory>

#include "halden/gfx/texture.h"

namespace halden::gfx::tex_palette_conv {

struct ConvRequest {
  std::uint8_t variant = 0;  // 0 direct, 1 from 8-bit float, 2 from 4-bit float
  std::shared_ptr<TextureRef> source, destination, palette;
};

void initialize();
void shutdown();
void run(WGPUCommandEncoder encoder, const ConvRequest& request);

}  // namespace halden::gfx::tex_palette_conv
