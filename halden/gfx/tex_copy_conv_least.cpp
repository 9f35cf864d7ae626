// Least form of the copy conversions until the GX renderer's conversion
// passes land: the format table is known, conversions record nothing, and
// the blit resamples the source rectangle (without the vertical filter).
#include <absl/container/flat_hash_map.h>

#include "halden/gfx/frame.h"
#include "halden/gfx/tex_copy_conv.h"
#include "halden/log.h"
#include "halden/webgpu/device.h"

namespace halden::gfx::tex_copy_conv {
namespace {
const Module Log{"halden::gfx::tex_copy_conv"};
namespace hw = halden::webgpu;

constexpr const char* kBlitShader = R"(struct UVTransform {
  offset : vec2<f32>,
  scale : vec2<f32>,
  copy_filter : vec4<f32>,
  flags : vec4<f32>,
};
@group(0) @binding(0) var copy_sampler : sampler;
@group(0) @binding(1) var copy_source : texture_2d<f32>;
@group(0) @binding(2) var<uniform> uv_xf : UVTransform;
struct VertexOut {
  @builtin(position) pos : vec4<f32>,
  @location(0) uv : vec2<f32>,
};
@vertex fn vs_main(@builtin(vertex_index) i : u32) -> VertexOut {
  var pos = array<vec2<f32>, 3>(vec2<f32>(-1.0, 1.0), vec2<f32>(-1.0, -3.0), vec2<f32>(3.0, 1.0));
  var base = array<vec2<f32>, 3>(vec2<f32>(0.0, 0.0), vec2<f32>(0.0, 2.0), vec2<f32>(2.0, 0.0));
  var out : VertexOut;
  out.pos = vec4<f32>(pos[i], 0.0, 1.0);
  out.uv = base[i] * uv_xf.scale + uv_xf.offset;
  return out;
}
@fragment fn fs_main(in : VertexOut) -> @location(0) vec4<f32> {
  let uv = vec2<f32>(in.uv.x, clamp(in.uv.y, uv_xf.flags.z, uv_xf.flags.w));
  var c = textureSample(copy_source, copy_sampler, uv);
  if (uv_xf.flags.x != 0.0) {
    c.a = 1.0;
  }
  return c;
}
)";

// Shared by the pipelines and by the bind group of each blit, so it has to exist before
// make_blit_pipeline runs.
hw::BindGroupLayout g_layout;
// Keyed by the destination's WGPUTextureFormat as a number, since a pipeline can only draw to the
// colour format it was made for.
absl::flat_hash_map<std::uint32_t, hw::RenderPipeline> g_blitPipelines;
hw::Sampler g_nearest, g_linear;

// No blend state is set, so the shader's output, alpha included, replaces what the target held.
// The pipeline layout is a local handle that can go at the return, because the pipeline keeps what
// it needs of it.
hw::RenderPipeline make_blit_pipeline(WGPUShaderModule module, WGPUTextureFormat format) {
  const hw::Procs& w = hw::LoadedProcs();
  WGPUBindGroupLayout layouts[] = {g_layout.get()};
  WGPUPipelineLayoutDescriptor layoutDesc{};
  layoutDesc.bindGroupLayoutCount = 1;
  layoutDesc.bindGroupLayouts = layouts;
  hw::PipelineLayout layout(w.DeviceCreatePipelineLayout(hw::g_device, &layoutDesc));
  WGPUColorTargetState target{};
  target.format = format;
  target.writeMask = WGPUColorWriteMask_All;
  WGPUFragmentState fragment{};
  fragment.module = module;
  fragment.entryPoint = hw::ToWgpu("fs_main");
  fragment.targetCount = 1;
  fragment.targets = &target;
  WGPURenderPipelineDescriptor desc{};
  desc.label = hw::ToWgpu("TexCopyConv Blit");
  desc.layout = layout.get();
  desc.vertex.module = module;
  desc.vertex.entryPoint = hw::ToWgpu("vs_main");
  desc.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  desc.multisample.count = 1;
  // The zeroed descriptor would leave a mask of 0, which writes no sample at all.
  desc.multisample.mask = 0xFFFFFFFFu;
  desc.fragment = &fragment;
  return hw::RenderPipeline(w.DeviceCreateRenderPipeline(hw::g_device, &desc));
}

hw::Sampler make_sampler(WGPUFilterMode filter, const char* label) {
  WGPUSamplerDescriptor desc{};
  desc.label = hw::ToWgpu(label);
  desc.addressModeU = desc.addressModeV = desc.addressModeW = WGPUAddressMode_ClampToEdge;
  desc.magFilter = desc.minFilter = filter;
  desc.mipmapFilter = WGPUMipmapFilterMode_Nearest;
  desc.lodMinClamp = 0.0f;
  desc.lodMaxClamp = 32.0f;
  // WebGPU demands at least 1 here, and the zeroed descriptor would give 0.
  desc.maxAnisotropy = 1;
  return hw::Sampler(hw::LoadedProcs().DeviceCreateSampler(hw::g_device, &desc));
}
}  // namespace

void initialize() {
  // Releasing the earlier objects first means a repeated call leaves no pipeline in the map that
  // was made against an old layout.
  shutdown();
  const hw::Procs& w = hw::LoadedProcs();
  WGPUBindGroupLayoutEntry entries[3]{};
  entries[0].binding = 0;
  entries[0].visibility = WGPUShaderStage_Fragment;
  // A filtering slot accepts both the nearest and the linear sampler, so one layout serves either
  // choice in blit. It goes with the Float sample type of binding 1, which rules out integer
  // source views.
  entries[0].sampler.type = WGPUSamplerBindingType_Filtering;
  entries[1].binding = 1;
  entries[1].visibility = WGPUShaderStage_Fragment;
  entries[1].texture.sampleType = WGPUTextureSampleType_Float;
  entries[1].texture.viewDimension = WGPUTextureViewDimension_2D;
  entries[2].binding = 2;
  // The vertex stage reads offset and scale, the fragment stage reads flags.
  entries[2].visibility = WGPUShaderStage_Vertex | WGPUShaderStage_Fragment;
  entries[2].buffer.type = WGPUBufferBindingType_Uniform;
  // The size of the WGSL UVTransform; it has to change together with the struct and with the size
  // bound in blit.
  entries[2].buffer.minBindingSize = 48;
  WGPUBindGroupLayoutDescriptor layoutDesc{};
  layoutDesc.label = hw::ToWgpu("TexCopyConv Bind Group Layout");
  layoutDesc.entryCount = 3;
  layoutDesc.entries = entries;
  g_layout.reset(w.DeviceCreateBindGroupLayout(hw::g_device, &layoutDesc));
  WGPUShaderSourceWGSL source{};
  source.chain.sType = WGPUSType_ShaderSourceWGSL;
  source.code = hw::ToWgpu(kBlitShader);
  WGPUShaderModuleDescriptor moduleDesc{};
  moduleDesc.nextInChain = &source.chain;
  moduleDesc.label = hw::ToWgpu("TexCopyConv Blit");
  hw::ShaderModule module(w.DeviceCreateShaderModule(hw::g_device, &moduleDesc));
  // A destination of another format has no pipeline and ends in the fatal log of blit.
  for (WGPUTextureFormat f : {WGPUTextureFormat_RGBA8Unorm, WGPUTextureFormat_BGRA8Unorm})
    g_blitPipelines[f] = make_blit_pipeline(module.get(), f);
  g_nearest = make_sampler(WGPUFilterMode_Nearest, "TexCopyConv Nearest Sampler");
  g_linear = make_sampler(WGPUFilterMode_Linear, "TexCopyConv Linear Sampler");
}

void shutdown() {
  g_blitPipelines.clear();
  g_layout.reset();
  g_nearest.reset();
  g_linear.reset();
}

// Decides from the format number alone; a number that is not listed, such as 0x06, gets false.
bool needs_conversion(std::uint32_t format) {
  switch (format) {
    case 0x00: case 0x01: case 0x02: case 0x03: case 0x04:              // I4, I8, IA4, IA8, RGB565
    case 0x20: case 0x22: case 0x23: case 0x27: case 0x28: case 0x29:  // R4, RA4, RA8, A8, R8, G8
    case 0x2A: case 0x2B: case 0x2C:                                    // B8, RG8, GB8
    case 0x11: case 0x13: case 0x16:                                    // Z8, Z16, Z24X8
      return true;
    default: return false;
  }
}

void run(WGPUCommandEncoder, const ConvRequest&) {}

// Records one complete render pass, so the encoder must not have another pass open. The caller
// must have a UVTransform in the shared uniform buffer at request.uniform by the time the commands
// run. Without a source or destination nothing is recorded and the destination keeps its contents.
void blit(WGPUCommandEncoder encoder, const ConvRequest& request) {
  if (!request.destination || !request.source) return;
  const auto it = g_blitPipelines.find(request.destination->format);
  if (it == g_blitPipelines.end())
    Log.fatal("Unsupported blit destination format {}", static_cast<std::uint32_t>(request.destination->format));
  const hw::Procs& w = hw::LoadedProcs();
  WGPUBindGroupEntry entries[3]{};
  entries[0].binding = 0;
  entries[0].sampler = request.linear ? g_linear.get() : g_nearest.get();
  entries[1].binding = 1;
  entries[1].textureView = request.source.get();
  entries[2].binding = 2;
  entries[2].buffer = shared_buffer(kUniform);
  // Only the offset is taken from the range, the size being fixed at 48. WebGPU requires the
  // offset to be a multiple of the device's uniform offset alignment.
  entries[2].offset = request.uniform.offset;
  entries[2].size = 48;
  WGPUBindGroupDescriptor groupDesc{};
  groupDesc.layout = g_layout.get();
  groupDesc.entryCount = 3;
  groupDesc.entries = entries;
  hw::BindGroup group(w.DeviceCreateBindGroup(hw::g_device, &groupDesc));
  WGPURenderPassColorAttachment color{};
  color.view = request.destination->attachmentView ? request.destination->attachmentView.get()
                                                   : request.destination->view.get();
  // A 2D attachment must leave the slice undefined; the zeroed value would name slice 0 and fail
  // validation.
  color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
  // No viewport or scissor is set, so the triangle overwrites the whole destination and the old
  // texels need not be loaded.
  color.loadOp = WGPULoadOp_Clear;
  color.storeOp = WGPUStoreOp_Store;
  color.clearValue = {0, 0, 0, 0};
  WGPURenderPassDescriptor passDesc{};
  passDesc.label = hw::ToWgpu("TexCopyConv Pass");
  passDesc.colorAttachmentCount = 1;
  passDesc.colorAttachments = &color;
  hw::RenderPassEncoder pass(w.CommandEncoderBeginRenderPass(encoder, &passDesc));
  w.RenderPassEncoderSetPipeline(pass.get(), it->second.get());
  w.RenderPassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
  // No vertex buffer is bound: vs_main builds its three corners from the vertex index.
  w.RenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
  w.RenderPassEncoderEnd(pass.get());
}

}  // namespace halden::gfx::tex_copy_conv
