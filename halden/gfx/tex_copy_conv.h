// Frame-buffer copies converted into console texture formats, and the
// resampling blit of copies that need no conversion.
#pragma once
#include <cstdint>
#include <memory>

#include "halden/gfx/device.h"
#include "halden/gfx/texture.h"
#include "halden/webgpu/handles.h"

namespace halden::gfx::tex_copy_conv {

struct ConvRequest {
  std::uint32_t format = 6;  // GX copy format; 6 (RGBA8) for plain blits
  webgpu::TextureView source;
  Range uniform;  // the 48-byte UV transform in the shared uniform buffer
  std::shared_ptr<TextureRef> destination;
  bool linear = false;
  bool opaqueAlpha = false;
};

void initialize();
void shutdown();
// Whether the copy format has a conversion pass.
bool needs_conversion(std::uint32_t format);
// Converts into the console format.
void run(WGPUCommandEncoder encoder, const ConvRequest& request);
// Resamples into the destination's own format.
void blit(WGPUCommandEncoder encoder, const ConvRequest& request);

}  // namespace halden::gfx::tex_copy_conv
