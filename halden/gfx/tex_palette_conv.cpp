/*
 * Turns a texture of colour indices into colours by drawing one full-screen pass per request.
 * Three pipelines share the same shader text and differ in how an index is read from the source
 * texel; initialize builds them with the common sampler, and run picks one by the request's
 * variant. The pass fetches the index, looks it up in the palette texture and writes the colour to
 * the destination's attachment view. The pipelines are module-wide state, so initialize has to
 * come before run, and shutdown releases them.
 */
#include "halden/gfx/tex_palette_conv.h"

#include <fmt/format.h>

#include "halden/gfx/conv_pass.h"
#include "halden/gfx/texture.h"
#include "halden/log.h"
#include "halden/webgpu/device_globals.h"
#include "halden/webgpu/gpu_context.h"

namespace halden::gfx::tex_palette_conv {
namespace {
namespace hw = halden::webgpu;
const Module Log{"halden::gfx::tex_palette_conv"};
const hw::Procs& W() { return hw::LoadedProcs(); }

// Does not compile alone: VsOut and fullscreen_triangle come from the text that text() puts in
// front. Binding 1 is declared there too, because its type depends on the variant.
constexpr const char* kVertex = R"(
@vertex
fn vs_main(@builtin(vertex_index) vi: u32) -> VsOut { return fullscreen_triangle(vi, vec2f(1.0), vec2f(0.0)); }
fn intensity(c: vec3f) -> f32 { return dot(c, vec3f(0.257, 0.504, 0.098)) + 16.0 / 255.0; }
@group(0) @binding(0) var pal_sampler: sampler;
@group(0) @binding(2) var palette: texture_2d<f32>;
// An index past the palette reads transparent black, as the CPU expansion does.
fn lookup(idx: i32) -> vec4f {
  if (idx < 0 || idx >= i32(textureDimensions(palette).x)) { return vec4f(0.0); }
  return textureLoad(palette, vec2i(idx, 0), 0);
}
)";

// sampleType must agree with indexType, Sint with texture_2d<i32> and a float type with
// texture_2d<f32>, or pipeline creation fails.
struct Variant {
  const char* indexType;
  const char* index;
  const char* label;
  WGPUTextureSampleType sampleType;
};
// The position in this table is the request's variant number and also the position in kInfos, so
// both must keep the same order. The float variants scale the texel before i32 drops the fraction:
// a texel of 1.0 gives index 255 in the second and 15 in the third.
constexpr Variant kVariants[3] = {
    {"texture_2d<i32>", "textureLoad(src, coord, 0).r", "TexPaletteConv Direct", WGPUTextureSampleType_Sint},
    {"texture_2d<f32>", "i32(textureLoad(src, coord, 0).r * 255.0)", "TexPaletteConv FromFloat8",
     WGPUTextureSampleType_UnfilterableFloat},
    {"texture_2d<f32>", "i32(textureLoad(src, coord, 0).r * 15.0)", "TexPaletteConv FromFloat4",
     WGPUTextureSampleType_UnfilterableFloat},
};

struct PipelineInfo {
  hw::RenderPipeline pipeline;
  hw::BindGroupLayout layout;
};
PipelineInfo g_directPipeline, g_fromFloat8Pipeline, g_fromFloat4Pipeline;
PipelineInfo* const kInfos[3] = {&g_directPipeline, &g_fromFloat8Pipeline, &g_fromFloat4Pipeline};
hw::Sampler g_sampler;

// Doubled braces are fmt's escape for a single one. The coordinate is scaled by the source's own
// size, so an in.uv.x of 0.5 on a source 64 texels wide reads column 32.
std::string text(const Variant& v) {
  return fmt::format(
      "{}{}@group(0) @binding(1) var src: {};\n@fragment\nfn fs_main(in: VsOut) -> @location(0) vec4f {{\n"
      "  let coord = vec2i(floor(in.uv * vec2f(textureDimensions(src))));\n  return lookup({});\n}}\n",
      kFullscreenTriangleWgsl, kVertex, v.indexType, v.index);
}

PipelineInfo create_pipeline(const Variant& v) {
  const hw::Procs& w = W();
  PipelineInfo out;
  WGPUBindGroupLayoutEntry e[3]{};
  e[0].binding = 0;
  e[0].visibility = WGPUShaderStage_Fragment;
  // Both textures may be of unfilterable formats, which WebGPU does not let a filtering sampler
  // read; g_sampler has to stay nearest to fit this slot.
  e[0].sampler.type = WGPUSamplerBindingType_NonFiltering;
  e[1].binding = 1;
  e[1].visibility = WGPUShaderStage_Fragment;
  e[1].texture.sampleType = v.sampleType;
  e[1].texture.viewDimension = WGPUTextureViewDimension_2D;
  e[2].binding = 2;
  e[2].visibility = WGPUShaderStage_Fragment;
  e[2].texture.sampleType = WGPUTextureSampleType_UnfilterableFloat;
  e[2].texture.viewDimension = WGPUTextureViewDimension_2D;
  const std::string layoutLabel = fmt::format("{} Bind Group Layout", v.label);
  WGPUBindGroupLayoutDescriptor ld{};
  ld.label = hw::ToWgpu(layoutLabel);
  ld.entryCount = 3;
  ld.entries = e;
  out.layout.reset(w.DeviceCreateBindGroupLayout(hw::g_device, &ld));
  out.pipeline = create_fullscreen_pipeline(text(v), v.label, out.layout.get(), WGPUTextureFormat_RGBA8Unorm);
  return out;
}
}  // namespace

std::string shader_source(std::uint8_t variant) { return variant < 3 ? text(kVariants[variant]) : std::string(); }

void initialize() {
  shutdown();
  for (int i = 0; i < 3; ++i) *kInfos[i] = create_pipeline(kVariants[i]);
  g_sampler = make_conv_sampler("TexPaletteConv Sampler", WGPUFilterMode_Nearest);
}

void shutdown() {
  for (PipelineInfo* p : kInfos) *p = PipelineInfo{};
  g_sampler.reset();
}

std::size_t pipeline_count() {
  std::size_t n = 0;
  for (PipelineInfo* p : kInfos) n += bool(p->pipeline);
  return n;
}

void run(WGPUCommandEncoder encoder, const ConvRequest& request) {
  // Checked before the variant indexes kInfos, which has entries 0 to 2 only.
  if (request.variant > 2) Log.fatal("invalid palette conv variant {}", request.variant);
  const PipelineInfo& info = *kInfos[request.variant];
  if (!request.source || !request.destination || !request.palette) return;
  const hw::Procs& w = W();
  WGPUBindGroupEntry e[3]{};
  e[0].binding = 0;
  e[0].sampler = g_sampler.get();
  e[1].binding = 1;
  e[1].textureView = request.source->view.get();
  e[2].binding = 2;
  e[2].textureView = request.palette->view.get();
  WGPUBindGroupDescriptor bd{};
  bd.layout = info.layout.get();
  bd.entryCount = 3;
  bd.entries = e;
  // The descriptor points at the local entries, which are still alive during this call. The
  // destination needs an attachmentView, and its format must be the RGBA8Unorm the pipelines were
  // built for.
  run_fullscreen_pass(encoder, request.destination->attachmentView.get(), "TexPaletteConv Pass", info.pipeline.get(), bd);
}

}  // namespace halden::gfx::tex_palette_conv
