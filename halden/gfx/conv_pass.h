// What the conversion passes share: a pipeline drawing one full-screen
// triangle into one colour target, running it into a cleared attachment, and
// their clamped samplers.
#pragma once
#include <string>

#include "halden/webgpu/handles.h"
#include "halden/webgpu/webgpu_abi.h"

namespace halden::gfx {

// WGSL: the vertex output and the full-screen triangle (-1, 1), (-1, -3),
// (3, 1) with texture coordinates (0, 0), (0, 2), (2, 0) scaled and offset.
inline constexpr const char* kFullscreenTriangleWgsl = R"(
struct VsOut {
  @builtin(position) pos: vec4f,
  @location(0) uv: vec2f,
};
fn fullscreen_triangle(vi: u32, scale: vec2f, offset: vec2f) -> VsOut {
  var p = array<vec2f, 3>(vec2f(-1.0, 1.0), vec2f(-1.0, -3.0), vec2f(3.0, 1.0));
  var t = array<vec2f, 3>(vec2f(0.0, 0.0), vec2f(0.0, 2.0), vec2f(2.0, 0.0));
  var o: VsOut;
  o.pos = vec4f(p[vi], 0.0, 1.0);
  o.uv = t[vi] * scale + offset;
  return o;
}
)";

// Entry points "vs_main" (no vertex buffers) and "fs_main"; one bind group
// layout; no blending, depth or culling; single sample.
webgpu::RenderPipeline create_fullscreen_pipeline(const std::string& wgsl, const char* label,
                                                  WGPUBindGroupLayout layout, WGPUTextureFormat output);
// Clears the target to transparent black and draws the triangle with group 0.
void run_fullscreen_pass(WGPUCommandEncoder encoder, WGPUTextureView target, const char* label,
                         WGPURenderPipeline pipeline, const WGPUBindGroupDescriptor& group);
// Clamp-to-edge, LOD 0 to 32, no comparison, anisotropy 1.
webgpu::Sampler make_conv_sampler(const char* label, WGPUFilterMode filter);

}  // namespace halden::gfx
