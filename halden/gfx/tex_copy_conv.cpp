/*
 * Converts copies of the frame into textures by drawing a fullscreen triangle with a fragment
 * shader chosen by GX format. initialize fills the file's tables of pipelines, layouts and
 * samplers on the global device and has to come before run and blit, which look their pipelines up
 * there and end fatally when none is found. make_uv_transform computes the uniform block that the
 * caller places in the shared uniform buffer and names in its request. draw_folded goes another
 * way: it builds its objects on first use and draws into a pass the caller has already begun.
 * shutdown releases everything.
 */
#include "halden/gfx/tex_copy_conv.h"

#include <algorithm>
#include <atomic>
#include <functional>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "halden/gfx/conv_pass.h"
#include "halden/gfx/texture.h"
#include "halden/gfx/texture_format.h"
#include "halden/log.h"
#include "halden/webgpu/device.h"
#include "halden/webgpu/device_globals.h"
#include "halden/webgpu/gpu_context.h"

namespace halden::gfx::tex_copy_conv {
namespace {
namespace hw = halden::webgpu;
const Module Log{"halden::gfx::tex_copy_conv"};
const hw::Procs& W() { return hw::LoadedProcs(); }

// Shared by the colour and depth modules. copy_filter holds three row weights and, in w, whether
// they apply. flags holds the opaque-alpha switch, the row step of the filter, and the lowest and
// highest v that may be sampled. The bindings stand before this struct in the assembled text,
// which WGSL permits because module-scope declarations may come in any order.
constexpr const char* kVertex = R"(
struct UVTransform {
  offset: vec2f,
  scale: vec2f,
  copy_filter: vec4f,
  flags: vec4f,
};
@vertex
fn vs_main(@builtin(vertex_index) vi: u32) -> VsOut { return fullscreen_triangle(vi, uv_xf.scale, uv_xf.offset); }
)";

constexpr const char* kColourBindings = R"(
@group(0) @binding(0) var src_sampler: sampler;
@group(0) @binding(1) var src_tex: texture_2d<f32>;
@group(0) @binding(2) var<uniform> uv_xf: UVTransform;
)";

// The filter works on whole 8-bit values: each tap is rounded to 0..255, the weighted sum is
// divided by 64 and floored, then capped at 255. Weights 16, 32, 16 over 100, 200, 100 give 9600 /
// 64 = 150. Alpha comes from the centre tap alone. quantize4 maps 0.5 to 8/15, and 1.0 to 16/15,
// which the unorm target clamps to 1. Level 0 is named explicitly, so sampling needs no
// derivatives and may stand inside a branch.
constexpr const char* kColourSampling = R"(
fn sample_at(u: f32, v: f32) -> vec4f {
  return textureSampleLevel(src_tex, src_sampler, vec2f(u, clamp(v, uv_xf.flags.z, uv_xf.flags.w)), 0.0);
}
fn sample_copy(uv: vec2f) -> vec4f {
  var cur = sample_at(uv.x, uv.y);
  if (uv_xf.copy_filter.w == 0.0) {
    if (uv_xf.flags.x != 0.0) { cur.a = 1.0; }
    return cur;
  }
  let tap = (1.0 / f32(textureDimensions(src_tex).y)) * max(uv_xf.flags.y, 1.0);
  let prev = floor(sample_at(uv.x, uv.y - tap).rgb * 255.0 + 0.5);
  let next = floor(sample_at(uv.x, uv.y + tap).rgb * 255.0 + 0.5);
  let mid = floor(cur.rgb * 255.0 + 0.5);
  let w = uv_xf.copy_filter.xyz;
  let f = min(floor((prev * w.x + mid * w.y + next * w.z) / 64.0), vec3f(255.0));
  var out = vec4f(f / 255.0, cur.a);
  if (uv_xf.flags.x != 0.0) { out.a = 1.0; }
  return out;
}
fn intensity(c: vec3f) -> f32 { return dot(c, vec3f(0.257, 0.504, 0.098)) + 16.0 / 255.0; }
fn quantize4(v: f32) -> f32 { return floor(v * 16.0) / 15.0; }
)";

// How a conversion reads the depth target. Single-sampled: as an unfilterable
// float texture (compatibility devices refuse loads from texture_depth_2d, and
// this binding is valid on every level). Multisampled: its first sample, as
// WebGPU resolves no depth; the forms in the order they are tried.
struct DepthSource {
  const char* declaration;
  const char* load;  // the f32 depth at texel c
  WGPUTextureSampleType sampleType;
  bool multisampled;
};
// The sample type goes into the bind group layout and has to agree with the declaration in the
// WGSL, so the two are kept side by side.
constexpr DepthSource kSingleSampledDepth{"texture_2d<f32>", "textureLoad(depth_tex, c, 0).r",
                                          WGPUTextureSampleType_UnfilterableFloat, false};
constexpr DepthSource kMultisampledDepth[] = {
    {"texture_multisampled_2d<f32>", "textureLoad(depth_tex, c, 0).r", WGPUTextureSampleType_UnfilterableFloat, true},
    {"texture_depth_multisampled_2d", "textureLoad(depth_tex, c, 0)", WGPUTextureSampleType_Depth, true},
};

// Hides the source's form behind load_depth, so the sampling code is the same for all of them.
// Doubled braces are fmt's escape for the literal braces of WGSL.
std::string depth_bindings(const DepthSource& source) {
  return fmt::format(R"(
@group(0) @binding(0) var depth_tex: {};
@group(0) @binding(1) var<uniform> uv_xf: UVTransform;
fn load_depth(c: vec2i) -> f32 {{ return {}; }}
)",
                     source.declaration, source.load);
}

// Depth is reversed and scaled to 24 bits: 0.5 becomes 0x800000, or bytes 128, 0, 0. The final min
// is needed because 16777215.5 does not fit an f32 and rounds up to 16777216. The filter treats
// each byte separately in integers. With weights summing below 128 a result stays at or under 506;
// from 128 up it is cut to nine bits before the cap, so 64, 64, 64 over 255 gives 765, then 253.
// Rows are clamped to the copied range first and to the texture second, as an unclamped range ends
// one row past it.
constexpr const char* kDepthSampling = R"(
fn gx_z24(d: f32) -> u32 {
  return min(u32(clamp(1.0 - d, 0.0, 1.0) * 16777215.0 + 0.5), 0xFFFFFFu);
}
fn depth_bytes(x: i32, y: i32) -> vec3u {
  let size = vec2i(textureDimensions(depth_tex));
  let lo = i32(floor(uv_xf.flags.z * f32(size.y)));
  let hi = i32(floor(uv_xf.flags.w * f32(size.y)));
  let row = clamp(clamp(y, lo, hi), 0, size.y - 1);
  let col = clamp(x, 0, size.x - 1);
  let z = gx_z24(load_depth(vec2i(col, row)));
  return vec3u((z >> 16u) & 0xFFu, (z >> 8u) & 0xFFu, z & 0xFFu);
}
fn sample_depth_copy(uv: vec2f) -> vec4u {
  let size = vec2f(textureDimensions(depth_tex));
  let c = vec2i(floor(uv * size));
  let cur = depth_bytes(c.x, c.y);
  if (uv_xf.copy_filter.w == 0.0) { return vec4u(cur, 255u); }
  let tap = max(i32(round(uv_xf.flags.y)), 1);
  let prev = depth_bytes(c.x, c.y - tap);
  let next = depth_bytes(c.x, c.y + tap);
  let w = vec3u(uv_xf.copy_filter.xyz);
  var f = (prev * w.x + cur * w.y + next * w.z) >> vec3u(6u);
  if (w.x + w.y + w.z >= 128u) { f = f & vec3u(0x1FFu); }
  return vec4u(min(f, vec3u(255u)), 255u);
}
)";

// One conversion: the GX format number it produces, the body of fs_main, which may use in.uv, and
// the label of its pipeline.
struct ConvPipeline {
  std::uint32_t format;
  const char* fragment;
  const char* label;
};

// Formats with one value repeat it in all four channels; those with two put the first in red,
// green and blue and the second in alpha. A8 reduces alpha to six bits and widens it again by
// repeating the top two: 0.5 becomes 32, then 32 * 4 + 2 = 130, and 63 becomes 255.
constexpr ConvPipeline kColour[] = {
    {0x00, "let i = quantize4(intensity(sample_copy(in.uv).rgb)); return vec4f(i, i, i, i);", "TexCopyConv I4"},
    {0x01, "let i = intensity(sample_copy(in.uv).rgb); return vec4f(i, i, i, i);", "TexCopyConv I8"},
    {0x02, "let c = sample_copy(in.uv); let i = quantize4(intensity(c.rgb)); return vec4f(i, i, i, quantize4(c.a));",
     "TexCopyConv IA4"},
    {0x03, "let c = sample_copy(in.uv); let i = intensity(c.rgb); return vec4f(i, i, i, c.a);", "TexCopyConv IA8"},
    {0x04, "let c = sample_copy(in.uv); return vec4f(c.rgb, 1.0);", "TexCopyConv RGB565"},
    {0x20, "let r = quantize4(sample_copy(in.uv).r); return vec4f(r, r, r, r);", "TexCopyConv R4"},
    {0x22, "let c = sample_copy(in.uv); let r = quantize4(c.r); return vec4f(r, r, r, quantize4(c.a));",
     "TexCopyConv RA4"},
    {0x23, "let c = sample_copy(in.uv); return vec4f(c.r, c.r, c.r, c.a);", "TexCopyConv RA8"},
    {0x27,
     "let a6 = floor(sample_copy(in.uv).a * 63.0 + 0.5); let a = (a6 * 4.0 + floor(a6 / 16.0)) / 255.0; "
     "return vec4f(a, a, a, a);",
     "TexCopyConv A8"},
    {0x28, "let c = sample_copy(in.uv); return vec4f(c.r, c.r, c.r, c.r);", "TexCopyConv R8"},
    {0x29, "let c = sample_copy(in.uv); return vec4f(c.g, c.g, c.g, c.g);", "TexCopyConv G8"},
    {0x2A, "let c = sample_copy(in.uv); return vec4f(c.b, c.b, c.b, c.b);", "TexCopyConv B8"},
    {0x2B, "let c = sample_copy(in.uv); return vec4f(c.r, c.r, c.r, c.g);", "TexCopyConv RG8"},
    {0x2C, "let c = sample_copy(in.uv); return vec4f(c.g, c.g, c.g, c.b);", "TexCopyConv GB8"},
};
// These read the bytes of the 24-bit depth, x being the highest. Z4 keeps the top four bits and
// multiplies by 17 to span the full range: 0xA7 gives 10, then 170. A format added here also has
// to be added to is_depth_format, or run would bind it as colour.
constexpr ConvPipeline kDepth[] = {
    {0x11, "let z = f32(sample_depth_copy(in.uv).x) / 255.0; return vec4f(z, z, z, z);", "TexCopyConv Z8"},
    {0x13, "let i = f32(sample_depth_copy(in.uv).x) / 255.0; return vec4f(i, i, i, 1.0);", "TexCopyConv Z16"},
    {0x16, "let b = vec3f(sample_depth_copy(in.uv).xyz) / 255.0; return vec4f(b, 1.0);", "TexCopyConv Z24X8"},
    {0x30, "let n = f32(sample_depth_copy(in.uv).x >> 4u) * 17.0 / 255.0; return vec4f(n, n, n, n);",
     "TexCopyConv Z4"},
    {0x39, "let m = f32(sample_depth_copy(in.uv).y) / 255.0; return vec4f(m, m, m, m);", "TexCopyConv Z8M"},
    {0x3A, "let l = f32(sample_depth_copy(in.uv).z) / 255.0; return vec4f(l, l, l, l);", "TexCopyConv Z8L"},
    // Big-endian 16 bits: the middle byte first (alpha), the low byte second (red).
    {0x3C, "let b = vec3f(sample_depth_copy(in.uv).xyz) / 255.0; return vec4f(b.z, b.z, b.z, b.y);",
     "TexCopyConv Z16L"},
};
// A blit still passes through sample_copy, so the row filter, the clamped rows and the forced
// alpha apply to it too.
constexpr const char* kPassthrough = "return sample_copy(in.uv);";

// Joins the parts of one module; a null `depth` selects the colour bindings and sampling. Each
// fragment body relies on the sampling functions of its own kind, so a colour body does not
// compile with the depth parts.
std::string module_text(const DepthSource* depth, const char* fragment) {
  return fmt::format("{}{}{}{}\n@fragment\nfn fs_main(in: VsOut) -> @location(0) vec4f {{\n  {}\n}}\n",
                     kFullscreenTriangleWgsl, depth ? depth_bindings(*depth) : kColourBindings, kVertex,
                     depth ? kDepthSampling : kColourSampling, fragment);
}

// The folded display copy: the copy's four texels around the sample point,
// three taps each from the source as the copy pass takes them, then the
// present's bilinear filter over them. The triangle covers the viewport with
// the present's own coordinates.
constexpr const char* kFolded = R"(
struct Folded {
  origin: vec2i,
  size: vec2i,
  rows: vec4i,  // the rows taps are clamped to, then the taps' offsets
  weights: vec4f,
};
@group(0) @binding(0) var src_tex: texture_2d<f32>;
@group(0) @binding(1) var<uniform> folded: Folded;
@vertex
fn vs_main(@builtin(vertex_index) vi: u32) -> VsOut { return fullscreen_triangle(vi, vec2f(1.0), vec2f(0.0)); }
fn source(x: i32, row: i32) -> vec3f {
  let y = clamp(row, folded.rows.x, folded.rows.y);
  return floor(textureLoad(src_tex, vec2i(x, y), 0).rgb * 255.0 + 0.5);
}
// A linear sampler's step between two texels, the weight in 256ths, rounded
// to whole values at each step (llvmpipe's filtering of 8-bit textures).
fn blend(a: vec3f, b: vec3f, w: f32) -> vec3f {
  return a + floor(((b - a) * w + vec3f(128.0)) / 256.0);
}
// The copy's texel at source column x and row r, 0 to 255 per channel.
// Without a filter (the same for every fragment) the other rows are not read.
fn copy_texel(x: i32, r: i32) -> vec3f {
  let w = folded.weights.xyz;
  var sum = source(x, r) * w.y;
  if (w.x != 0.0 || w.z != 0.0) {
    sum += source(x, r + folded.rows.z) * w.x + source(x, r + folded.rows.w) * w.z;
  }
  return min(floor(sum / 64.0), vec3f(255.0));
}
@fragment
fn fs_main(in: VsOut) -> @location(0) vec4f {
  // The sample point in 256ths of a texel, rounded: texel and weight.
  let c = round((in.uv * vec2f(folded.size) - 0.5) * 256.0);
  let i = vec2i(floor(c / 256.0));
  let f = c - floor(c / 256.0) * 256.0;
  let last = folded.size - 1;
  let x0 = clamp(i.x, 0, last.x) + folded.origin.x;
  let x1 = clamp(i.x + 1, 0, last.x) + folded.origin.x;
  let r0 = clamp(clamp(i.y, 0, last.y) + folded.origin.y, folded.rows.x, folded.rows.y);
  let r1 = clamp(clamp(i.y + 1, 0, last.y) + folded.origin.y, folded.rows.x, folded.rows.y);
  let top = blend(copy_texel(x0, r0), copy_texel(x1, r0), f.x);
  let bottom = blend(copy_texel(x0, r1), copy_texel(x1, r1), f.x);
  return vec4f(blend(top, bottom, f.y) / 255.0, 1.0);
}
)";
// The WGSL block: the weights at 32, 48 bytes in all.
constexpr std::uint64_t kFoldedBlock = 48;

// Keyed by GX format. Colour and single-sampled depth conversions share this table, which works
// because their format numbers do not overlap.
absl::flat_hash_map<std::uint32_t, hw::RenderPipeline> g_pipelines;
absl::flat_hash_map<std::uint32_t, hw::RenderPipeline> g_blitPipelines;  // by WGPUTextureFormat
absl::flat_hash_map<std::uint32_t, hw::RenderPipeline> g_foldedPipelines;  // by WGPUTextureFormat
hw::BindGroupLayout g_foldedLayout;
// One buffer serves all folded draws and is rewritten for each of them.
hw::Buffer g_foldedUniform;
// The colour layout has a sampler, a texture and the uniform; the depth layout has no sampler
// because depth is read with textureLoad. A pipeline can be used only with a bind group that fits
// the layout it was made with.
hw::BindGroupLayout g_bindGroupLayout, g_depthBindGroupLayout;
hw::Sampler g_nearestSampler, g_linearSampler;
// The depth conversions of a multisampled source, in the form the device took
// (none: copies from it hold the cleared depth, read from a 1x1 stand-in).
const DepthSource* g_multisampledForm = nullptr;
hw::BindGroupLayout g_multisampledLayout;
absl::flat_hash_map<std::uint32_t, hw::RenderPipeline> g_multisampledPipelines;
hw::Texture g_clearedDepth;
hw::TextureView g_clearedDepthView;

// `depthLayout` set: the depth bindings on it; else the colour bindings.
void execute(WGPUCommandEncoder encoder, const ConvRequest& request, WGPURenderPipeline pipeline,
             WGPUBindGroupLayout depthLayout) {
  // A request without a source or a destination records nothing and reports nothing.
  if (!request.destination || !request.source) return;
  WGPUBindGroupEntry e[3]{};
  WGPUBindGroupDescriptor bd{};
  if (depthLayout) {
    // Binding numbers follow the WGSL: here the texture is 0 and the uniform 1, while the colour
    // branch has the sampler at 0 and moves both up by one. request.linear has no effect on depth.
    e[0].binding = 0;
    e[0].textureView = request.source;
    e[1].binding = 1;
    e[1].buffer = g_uniformBuffer;
    // The block is selected by a fixed offset and size in the bind group, so each request needs a
    // group of its own.
    e[1].offset = request.uniform.offset;
    e[1].size = request.uniform.size;
    bd.layout = depthLayout;
    bd.entryCount = 2;
  } else {
    e[0].binding = 0;
    e[0].sampler = request.linear ? g_linearSampler.get() : g_nearestSampler.get();
    e[1].binding = 1;
    e[1].textureView = request.source;
    e[2].binding = 2;
    e[2].buffer = g_uniformBuffer;
    e[2].offset = request.uniform.offset;
    e[2].size = request.uniform.size;
    bd.layout = g_bindGroupLayout.get();
    bd.entryCount = 3;
  }
  bd.entries = e;
  run_fullscreen_pass(encoder, request.destination->attachmentView.get(), "TexCopyConv Pass", pipeline, bd);
}

WGPUBindGroupLayoutEntry uniform_entry(std::uint32_t binding) {
  WGPUBindGroupLayoutEntry e{};
  e.binding = binding;
  // The vertex stage reads the offset and scale, the fragment stage the filter and flags.
  e.visibility = WGPUShaderStage_Vertex | WGPUShaderStage_Fragment;
  e.buffer.type = WGPUBufferBindingType_Uniform;
  // A bound range smaller than the block fails when the bind group is created, not at the draw.
  // draw_folded replaces this value with the size of its own block.
  e.buffer.minBindingSize = sizeof(UVTransform);
  return e;
}

hw::BindGroupLayout make_layout(const char* label, const WGPUBindGroupLayoutEntry* entries, std::size_t count) {
  WGPUBindGroupLayoutDescriptor d{};
  d.label = hw::ToWgpu(label);
  d.entryCount = count;
  d.entries = entries;
  return hw::BindGroupLayout(W().DeviceCreateBindGroupLayout(hw::g_device, &d));
}

// The depth conversions reading `source`, on a layout of their own.
hw::BindGroupLayout make_depth_pipelines(const DepthSource& source, const char* layoutLabel,
                                         absl::flat_hash_map<std::uint32_t, hw::RenderPipeline>& out) {
  WGPUBindGroupLayoutEntry depth[2]{};
  depth[0].binding = 0;
  depth[0].visibility = WGPUShaderStage_Fragment;
  depth[0].texture.sampleType = source.sampleType;
  depth[0].texture.viewDimension = WGPUTextureViewDimension_2D;
  depth[0].texture.multisampled = source.multisampled;
  depth[1] = uniform_entry(1);
  hw::BindGroupLayout layout = make_layout(layoutLabel, depth, 2);
  // Adds to `out` without clearing it, so that the single-sampled set can join the colour
  // pipelines already there. All of them draw to RGBA8Unorm and share the one layout returned.
  for (const ConvPipeline& p : kDepth)
    out[p.format] = create_fullscreen_pipeline(module_text(&source, p.fragment), p.label, layout.get(),
                                               WGPUTextureFormat_RGBA8Unorm);
  return layout;
}

// Runs `make` in a validation error scope: the device's own answer to whether
// it takes what `make` creates, with its message when it does not.
bool device_takes(const std::function<void()>& make, std::string& message) {
  // Leaves before `make` runs, so the caller's objects stay empty.
  if (!hw::g_instance) {  // nothing to wait on for the answer
    message = "the error scope did not answer";
    return false;
  }
  // The scope has to be open before `make` creates anything and is closed after it, so that
  // validation errors of those calls land here and not in the device's general error handler.
  W().DevicePushErrorScope(hw::g_device, WGPUErrorFilter_Validation);
  make();
  try {
    const std::optional<hw::CaughtError> caught =
        hw::PopErrorScope(W(), hw::g_instance.get(), hw::g_device, 5'000'000'000ull);
    if (!caught) return true;
    message = caught->message;
  } catch (const hw::GpuError& e) {
    message = e.what();
  }
  return false;
}

// Tries the forms in table order and keeps the first one the device accepts. If all are refused,
// g_multisampledForm stays null, the table stays empty, and run falls back to the cleared depth.
void build_multisampled_depth() {
  for (const DepthSource& source : kMultisampledDepth) {
    // Each attempt fills locals that are dropped on refusal, so pipelines of a refused form never
    // reach the globals.
    absl::flat_hash_map<std::uint32_t, hw::RenderPipeline> pipelines;
    hw::BindGroupLayout layout;
    std::string message;
    const auto make = [&] {
      layout = make_depth_pipelines(source, "TexCopyConv Multisampled Depth Bind Group Layout", pipelines);
    };
    if (device_takes(make, message)) {
      // Points into a constant table, so the pointer stays valid for the life of the program.
      g_multisampledForm = &source;
      g_multisampledLayout = std::move(layout);
      g_multisampledPipelines = std::move(pipelines);
      return;
    }
    Log.report(HALDEN_LOG_INFO, "Multisampled depth as {} is refused: {}", source.declaration, message);
  }
}

// The 1x1 depth texture standing in for a multisampled source that cannot be
// read, cleared to `depth` by a pass of its own.
WGPUTextureView cleared_depth(WGPUCommandEncoder encoder, float depth) {
  const hw::Procs& w = W();
  // The texture is created once and kept until shutdown, but the pass below runs on every call
  // because the clear value can differ between copies.
  if (!g_clearedDepth) {
    WGPUTextureDescriptor td{};
    td.label = hw::ToWgpu("TexCopyConv Cleared Depth");
    td.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_RenderAttachment;
    td.dimension = WGPUTextureDimension_2D;
    td.size = {1, 1, 1};
    td.format = WGPUTextureFormat_Depth32Float;
    td.mipLevelCount = 1;
    td.sampleCount = 1;
    g_clearedDepth.reset(w.DeviceCreateTexture(hw::g_device, &td));
    g_clearedDepthView.reset(w.TextureCreateView(g_clearedDepth.get(), nullptr));
  }
  WGPURenderPassDepthStencilAttachment da{};
  da.view = g_clearedDepthView.get();
  // The load operation does all the work: the pass has no colour target and no draw. WebGPU allows
  // one open pass per encoder, so the caller must not have one running.
  da.depthLoadOp = WGPULoadOp_Clear;
  da.depthStoreOp = WGPUStoreOp_Store;
  da.depthClearValue = depth;
  WGPURenderPassDescriptor pd{};
  pd.label = hw::ToWgpu("TexCopyConv Cleared Depth Pass");
  pd.depthStencilAttachment = &da;
  hw::RenderPassEncoder pass(w.CommandEncoderBeginRenderPass(encoder, &pd));
  w.RenderPassEncoderEnd(pass.get());
  // The view is lent, not handed over; the global keeps it until shutdown.
  return g_clearedDepthView.get();
}

}  // namespace

UVTransform make_uv_transform(const ClipRect& rect, const float* exact, std::uint32_t tw, std::uint32_t th,
                              const std::uint32_t* weights, bool opaqueAlpha, float rowRatio, bool clampTop,
                              bool clampBottom) {
  UVTransform u;
  // `exact`, when given, replaces the rectangle with fractional x, y, width and height for the
  // sampled area. The row limits below still come from the whole-number `rect`.
  const float x = exact ? exact[0] : float(rect.x), y = exact ? exact[1] : float(rect.y);
  const float w = exact ? exact[2] : float(rect.width), h = exact ? exact[3] : float(rect.height);
  // A zero size counts as 1, so no division by zero reaches the uniform.
  const float fw = float(tw ? tw : 1), fh = float(th ? th : 1);
  // An x of 160 with width 320 in a 640 wide texture gives offset 0.25 and scale 0.5.
  u.offset[0] = x / fw;
  u.offset[1] = y / fh;
  u.scale[0] = w / fw;
  u.scale[1] = h / fh;
  if (weights) {
    for (int i = 0; i < 3; ++i) u.copyFilter[i] = float(weights[i]);
    // Weights 0, 64, 0 return the centre row unchanged, since 64 / 64 is 1. The filter is then
    // switched off and the shader reads one row instead of three. Other weights switch it on, even
    // when their sum is 64.
    u.copyFilter[3] = weights[0] != 0 || weights[1] != 64 || weights[2] != 0 ? 1.0f : 0.0f;
  }
  u.flags[0] = opaqueAlpha ? 1.0f : 0.0f;
  // The neighbouring taps stay at least one source row away, even when the ratio is below 1.
  u.flags[1] = std::max(rowRatio, 1.0f);
  // The first and last source rows, at their centres.
  u.flags[2] = clampTop ? (float(rect.y) + 0.5f) / fh : 0.0f;
  // Half a row inside the edge is the centre of the last row, where linear filtering takes nothing
  // from the row beyond. For y 10 and height 100 the limits are 10.5 and 109.5 rows; an edge that
  // is not clamped gets 0 or 1.
  u.flags[3] = clampBottom ? (float(rect.y + rect.height) - 0.5f) / fh : 1.0f;
  return u;
}

// Decides which layout run binds and what blit refuses, so it has to list the same formats as
// kDepth.
bool is_depth_format(std::uint32_t f) {
  switch (f) {
    case 0x11: case 0x13: case 0x16: case 0x30: case 0x39: case 0x3A: case 0x3C: return true;
    default: return false;
  }
}

// Gives the text without touching the device. Depth formats come in the single-sampled form, and
// an unknown format yields an empty string.
std::string shader_source(std::uint32_t format, bool blit) {
  if (blit) return module_text(nullptr, kPassthrough);
  for (const ConvPipeline& p : kColour)
    if (p.format == format) return module_text(nullptr, p.fragment);
  for (const ConvPipeline& p : kDepth)
    if (p.format == format) return module_text(&kSingleSampledDepth, p.fragment);
  return {};
}

void initialize() {
  // Starting from empty tables lets initialize be called again, for instance after the device
  // changes, without keeping objects of the old one.
  shutdown();
  WGPUBindGroupLayoutEntry colour[3]{};
  colour[0].binding = 0;
  colour[0].visibility = WGPUShaderStage_Fragment;
  // A filtering binding accepts nearest samplers as well as linear ones, so one layout serves
  // both.
  colour[0].sampler.type = WGPUSamplerBindingType_Filtering;
  colour[1].binding = 1;
  colour[1].visibility = WGPUShaderStage_Fragment;
  colour[1].texture.sampleType = WGPUTextureSampleType_Float;
  colour[1].texture.viewDimension = WGPUTextureViewDimension_2D;
  colour[2] = uniform_entry(2);
  g_bindGroupLayout = make_layout("TexCopyConv Bind Group Layout", colour, 3);

  // A render pipeline is tied to the format of its target, so each supported destination needs its
  // own. blit ends fatally for others.
  for (WGPUTextureFormat f : {WGPUTextureFormat_RGBA8Unorm, WGPUTextureFormat_BGRA8Unorm})
    g_blitPipelines[f] = create_fullscreen_pipeline(module_text(nullptr, kPassthrough), "TexCopyConv Blit", g_bindGroupLayout.get(), f);
  for (const ConvPipeline& p : kColour) {
    const WGPUTextureFormat out = WGPUTextureFormat_RGBA8Unorm;
    // These pipelines draw to RGBA8Unorm, so a format whose host texture differs stops here at
    // start-up and not at its first copy.
    if (host_format_for_gx(p.format) != out) Log.fatal("Output format mismatch for {}", format_as_gx_tex_fmt(p.format));
    g_pipelines[p.format] = create_fullscreen_pipeline(module_text(nullptr, p.fragment), p.label, g_bindGroupLayout.get(), out);
  }
  g_depthBindGroupLayout =
      make_depth_pipelines(kSingleSampledDepth, "TexCopyConv Depth Bind Group Layout", g_pipelines);
  // Multisampled pipelines are built only when the configuration asks for more than one sample,
  // which spares other set-ups the trial and its wait.
  if (hw::g_graphicsConfig.msaaSamples > 1) build_multisampled_depth();
  g_nearestSampler = make_conv_sampler("TexCopyConv Nearest Sampler", WGPUFilterMode_Nearest);
  g_linearSampler = make_conv_sampler("TexCopyConv Linear Sampler", WGPUFilterMode_Linear);
}

// Releases the lazily built folded objects as well as those of initialize, so draw_folded creates
// them afresh afterwards. With nothing built it merely resets empty handles.
void shutdown() {
  g_foldedPipelines.clear();
  g_foldedLayout.reset();
  g_foldedUniform.reset();
  g_pipelines.clear();
  g_blitPipelines.clear();
  g_bindGroupLayout.reset();
  g_depthBindGroupLayout.reset();
  g_multisampledForm = nullptr;
  g_multisampledLayout.reset();
  g_multisampledPipelines.clear();
  g_clearedDepthView.reset();
  g_clearedDepth.reset();
  g_nearestSampler.reset();
  g_linearSampler.reset();
}

// The formats with a conversion; also answers before initialize.
bool needs_conversion(std::uint32_t format) {
  for (const ConvPipeline& p : kColour)
    if (p.format == format) return true;
  for (const ConvPipeline& p : kDepth)
    if (p.format == format) return true;
  return false;
}

// Counts non-null pipelines of the format and blit tables: 14 colour, 7 depth and 2 blit make 23
// after initialize. Folded and multisampled ones are left out.
std::size_t pipeline_count() {
  std::size_t n = 0;
  for (const auto& [k, p] : g_pipelines) n += bool(p);
  for (const auto& [k, p] : g_blitPipelines) n += bool(p);
  return n;
}

// Null means no multisampled form is in use; otherwise the text is a constant that outlives
// shutdown.
const char* multisampled_depth_form() { return g_multisampledForm ? g_multisampledForm->declaration : nullptr; }

// Leaves the state of a device that refused every form, so the next multisampled depth copy takes
// run's fallback. The single-sampled pipelines remain, as the fallback draws with them.
void refuse_multisampled_depth_for_testing() {
  g_multisampledForm = nullptr;
  g_multisampledLayout.reset();
  g_multisampledPipelines.clear();
}

// Picks one of four ways: colour, single-sampled depth, multisampled depth, or cleared depth when
// the last kind cannot be read. Pipeline and layout are chosen together in each, since they have
// to match.
void run(WGPUCommandEncoder encoder, const ConvRequest& request) {
  const auto it = g_pipelines.find(request.format);
  if (it == g_pipelines.end()) Log.fatal("No copy conversion pipeline for format {}", format_as_gx_tex_fmt(request.format));
  if (!is_depth_format(request.format)) {
    execute(encoder, request, it->second.get(), nullptr);
    return;
  }
  if (request.sampleCount <= 1) {
    execute(encoder, request, it->second.get(), g_depthBindGroupLayout.get());
    return;
  }
  if (const auto ms = g_multisampledPipelines.find(request.format); ms != g_multisampledPipelines.end()) {
    execute(encoder, request, ms->second.get(), g_multisampledLayout.get());
    return;
  }
  // The counter is shared by all formats, so the cap applies to the warnings of this place as a
  // whole.
  static std::atomic<std::uint32_t> warned{0};
  Log.warn_capped(warned,
                  "Depth copy {} from a {}x multisampled EFB holds the cleared depth: this device cannot read "
                  "multisampled depth",
                  format_as_gx_tex_fmt(request.format), request.sampleCount);
  // Works on a copy because the caller's request is const. The uniform can stay as it is: the
  // depth shader clamps column and row to the texture, so in a 1x1 source every coordinate reaches
  // the single cleared texel.
  ConvRequest cleared = request;
  cleared.source = cleared_depth(encoder, request.clearDepth);
  cleared.sampleCount = 1;
  execute(encoder, cleared, it->second.get(), g_depthBindGroupLayout.get());
}

void blit(WGPUCommandEncoder encoder, const ConvRequest& request) {
  // The pipeline follows the destination's texture format, not the GX format. A null destination
  // becomes Undefined, which has no entry, and so ends fatally too.
  const WGPUTextureFormat f = request.destination ? request.destination->format : WGPUTextureFormat_Undefined;
  const auto it = g_blitPipelines.find(f);
  if (it == g_blitPipelines.end()) Log.fatal("Unsupported blit destination format {}", static_cast<std::uint32_t>(f));
  // A depth view cannot be bound where the blit samples colour; every depth
  // format has a conversion of its own.
  if (is_depth_format(request.format)) {
    // Counts refusals of all depth formats together. The destination is left untouched whether or
    // not the refusal is reported.
    static int reports = 0;
    if (reports < 16) {
      ++reports;
      Log.report(HALDEN_LOG_WARNING, "Refusing to blit depth copy format {}", format_as_gx_tex_fmt(request.format));
    }
    return;
  }
  execute(encoder, request, it->second.get(), nullptr);
}

// Records into the caller's open pass, whose target must have `format`. The shader loads single
// texels and does the bilinear step itself in whole numbers, so it needs no sampler: between 100
// and 201 at weight 128 it adds floor((101 * 128 + 128) / 256) = 51 and gets 151.
void draw_folded(WGPURenderPassEncoder pass, WGPUTextureFormat format, const FoldedCopy& copy) {
  const hw::Procs& w = W();
  if (!copy.source || !copy.width || !copy.height) return;
  // The layout stands for the whole lazy set: the uniform buffer is made together with it and
  // released with it in shutdown.
  if (!g_foldedLayout) {
    WGPUBindGroupLayoutEntry e[2]{};
    e[0].binding = 0;
    e[0].visibility = WGPUShaderStage_Fragment;
    e[0].texture.sampleType = WGPUTextureSampleType_UnfilterableFloat;
    e[0].texture.viewDimension = WGPUTextureViewDimension_2D;
    e[1] = uniform_entry(1);
    e[1].buffer.minBindingSize = kFoldedBlock;
    g_foldedLayout = make_layout("Folded copy bind group layout", e, 2);
    WGPUBufferDescriptor bd{};
    bd.label = hw::ToWgpu("Folded copy uniform");
    bd.usage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
    bd.size = kFoldedBlock;
    g_foldedUniform.reset(w.DeviceCreateBuffer(hw::g_device, &bd));
  }
  // The lookup inserts an empty entry for a new format, and the reference lets the pipeline be
  // stored straight into it.
  hw::RenderPipeline& pipeline = g_foldedPipelines[std::uint32_t(format)];
  if (!pipeline)
    pipeline = create_fullscreen_pipeline(std::string(kFullscreenTriangleWgsl) + kFolded, "Folded copy",
                                          g_foldedLayout.get(), format);
  // Mirrors the WGSL struct byte for byte: origin at 0, size at 8, rows at 16 and weights at 32.
  // In rows the first two are the limits and the last two the signed offsets of the outer taps, so
  // their order matters.
  struct {
    std::int32_t origin[2], size[2], rows[4];
    float weights[4];
  } block{{copy.x, copy.y},
          {std::int32_t(copy.width), std::int32_t(copy.height)},
          {copy.top, copy.bottom, copy.above, copy.below},
          {copy.weights[0], copy.weights[1], copy.weights[2], 0}};
  static_assert(sizeof block == kFoldedBlock);
  // A queue write takes effect ahead of command buffers submitted later, not at this point of the
  // pass. Draws that need different blocks therefore belong in separate submissions.
  w.QueueWriteBuffer(hw::g_queue, g_foldedUniform.get(), 0, &block, sizeof block);
  WGPUBindGroupEntry e[2]{};
  e[0].binding = 0;
  e[0].textureView = copy.source.get();
  e[1].binding = 1;
  e[1].buffer = g_foldedUniform.get();
  e[1].size = kFoldedBlock;
  WGPUBindGroupDescriptor bd{};
  bd.layout = g_foldedLayout.get();
  bd.entryCount = 2;
  bd.entries = e;
  // The handle is released on return; the pass encoder keeps its own reference to the group once
  // it is set.
  hw::BindGroup group(w.DeviceCreateBindGroup(hw::g_device, &bd));
  w.RenderPassEncoderSetPipeline(pass, pipeline.get());
  w.RenderPassEncoderSetBindGroup(pass, 0, group.get(), 0, nullptr);
  // Three vertices without a vertex buffer: the shader derives the covering triangle from the
  // vertex index.
  w.RenderPassEncoderDraw(pass, 3, 1, 0, 0);
}

}  // namespace halden::gfx::tex_copy_conv

// Names formats for messages only, including some without a conversion here, such as 0x05. An
// unknown number is printed in decimal, so 0x50 becomes "GXTexFmt(80)".
std::string format_as_gx_tex_fmt(std::uint32_t f) {
  switch (f) {
    case 0x00: return "GX_TF_I4";
    case 0x01: return "GX_TF_I8";
    case 0x02: return "GX_TF_IA4";
    case 0x03: return "GX_TF_IA8";
    case 0x04: return "GX_TF_RGB565";
    case 0x05: return "GX_TF_RGB5A3";
    case 0x06: return "GX_TF_RGBA8";
    case 0x0E: return "GX_TF_CMPR";
    case 0x11: return "GX_TF_Z8";
    case 0x13: return "GX_TF_Z16";
    case 0x16: return "GX_TF_Z24X8";
    case 0x20: return "GX_CTF_R4";
    case 0x22: return "GX_CTF_RA4";
    case 0x23: return "GX_CTF_RA8";
    case 0x26: return "GX_CTF_YUVA8";
    case 0x27: return "GX_CTF_A8";
    case 0x28: return "GX_CTF_R8";
    case 0x29: return "GX_CTF_G8";
    case 0x2A: return "GX_CTF_B8";
    case 0x2B: return "GX_CTF_RG8";
    case 0x2C: return "GX_CTF_GB8";
    case 0x30: return "GX_CTF_Z4";
    case 0x39: return "GX_CTF_Z8M";
    case 0x3A: return "GX_CTF_Z8L";
    case 0x3C: return "GX_CTF_Z16L";
    case 0x41: return "GX_TF_R8_PC";
    case 0x46: return "GX_TF_RGBA8_PC";
    default: return fmt::format("GXTexFmt({})", f);
  }
}
