// The conversion of an EFB copy into its copy format on the GPU: a full-screen
// pass that samples the EFB (colour or depth) and writes the console values
// into an RGBA8 (or R16Sint) copy texture; also the scaling blit.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "halden/gfx/device.h"
#include "halden/webgpu/handles.h"
#include "halden/webgpu/webgpu_abi.h"

namespace halden::gfx {
struct TextureRef;
}

namespace halden::gfx::tex_copy_conv {

// The 48-byte parameter block every conversion shader reads.
struct UVTransform {
  float offset[2] = {0, 0};
  float scale[2] = {1, 1};
  float copyFilter[4] = {0, 64, 0, 0};  // previous, current, next row weights; w: filter on
  float flags[4] = {0, 1, 0, 1};        // x: opaque alpha; y: rows between taps; z, w: v clamp
};
static_assert(sizeof(UVTransform) == 48);

// The block a resolve of `rect` (in pixels of a tw x th target; `exact`, when
// given, the exact floats x, y, width, height) passes to its conversion.
UVTransform make_uv_transform(const ClipRect& rect, const float* exact, std::uint32_t tw, std::uint32_t th,
                              const std::uint32_t* weights, bool opaqueAlpha, float rowRatio, bool clampTop,
                              bool clampBottom);

struct ConvRequest {
  std::uint32_t format = 6;
  WGPUTextureView source = nullptr;
  Range uniform;
  std::shared_ptr<TextureRef> destination;
  bool linear = false;
  // Samples per pixel of a depth source: from 2 on, the first sample is read.
  std::uint32_t sampleCount = 1;
  // What a depth source was cleared to: what a copy holds when the device
  // cannot read the source's samples.
  float clearDepth = 0.0f;
};

void initialize();
void shutdown();
bool needs_conversion(std::uint32_t format);
bool is_depth_format(std::uint32_t format);
void run(WGPUCommandEncoder encoder, const ConvRequest& request);
void blit(WGPUCommandEncoder encoder, const ConvRequest& request);
// Pipelines made by the last initialize (21 conversions and 2 blits when all succeed).
std::size_t pipeline_count();
// The WGSL texture type multisampled depth is read through, taken at
// initialize when the render targets are multisampled; null when none was
// (or the targets are single-sampled).
const char* multisampled_depth_form();
// As if the device had taken no form.
void refuse_multisampled_depth_for_testing();

// A display copy the present draws straight from its source: each copy texel
// is worked out as the copy pass would write it, then filtered as the
// present's linear sampler would read the copy, so the picture is the same
// without the copy pass. Only a colour copy of whole pixels, one to one.
struct FoldedCopy {
  webgpu::TextureView source;  // the copy's source (the EFB's colour)
  std::int32_t x = 0, y = 0;   // the copied rectangle in the source
  std::uint32_t width = 0, height = 0;
  std::int32_t top = 0, bottom = 0;    // the rows the filter taps are clamped to
  std::int32_t above = -1, below = 1;  // the taps' rows from the copied row
  float weights[3] = {0, 64, 0};     // the filter's rows above, at and below, in 64ths
};
// Draws `copy` into the viewport set on a pass whose target has `format`,
// opaque, as the present's own pipeline writes the copy.
void draw_folded(WGPURenderPassEncoder pass, WGPUTextureFormat format, const FoldedCopy& copy);

// The WGSL of a format's pipeline (blits: format 6 with the pass-through).
std::string shader_source(std::uint32_t format, bool blit);

}  // namespace halden::gfx::tex_copy_conv

// "GX_TF_I8", "GX_CTF_R8", ... and "GXTexFmt(n)" for other values.
std::string format_as_gx_tex_fmt(std::uint32_t format);
