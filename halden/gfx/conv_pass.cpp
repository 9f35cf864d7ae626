/*
 * Builds the GPU objects for drawing one full-screen triangle and records the pass that uses them.
 * A caller creates the pipeline and sampler once, then records a pass per conversion with a bind
 * group description that fits the pipeline's layout. The device and the function table are
 * process-wide and must be loaded before any call here.
 */
#include "halden/gfx/conv_pass.h"

#include "halden/webgpu/device_globals.h"
#include "halden/webgpu/gpu_context.h"

namespace halden::gfx {
namespace hw = halden::webgpu;

hw::RenderPipeline create_fullscreen_pipeline(const std::string& wgsl, const char* label, WGPUBindGroupLayout layout,
                                              WGPUTextureFormat output) {
  const hw::Procs& w = hw::LoadedProcs();
  WGPUShaderSourceWGSL src{};
  src.chain.sType = WGPUSType_ShaderSourceWGSL;
  src.code = hw::ToWgpu(wgsl);
  WGPUShaderModuleDescriptor md{};
  md.nextInChain = &src.chain;
  md.label = hw::ToWgpu(label);
  // The module and the pipeline layout are needed only while the pipeline is created, so both are
  // local handles; the finished pipeline keeps what it needs.
  hw::ShaderModule module(w.DeviceCreateShaderModule(hw::g_device, &md));
  WGPUPipelineLayoutDescriptor pl{};
  pl.bindGroupLayoutCount = 1;
  pl.bindGroupLayouts = &layout;
  hw::PipelineLayout pipelineLayout(w.DeviceCreatePipelineLayout(hw::g_device, &pl));
  WGPUColorTargetState color{};
  color.format = output;
  color.writeMask = WGPUColorWriteMask_All;
  WGPUFragmentState fragment{};
  fragment.module = module.get();
  fragment.entryPoint = hw::ToWgpu("fs_main");
  fragment.targetCount = 1;
  fragment.targets = &color;
  WGPURenderPipelineDescriptor d{};
  d.label = hw::ToWgpu(label);
  d.layout = pipelineLayout.get();
  d.vertex.module = module.get();
  d.vertex.entryPoint = hw::ToWgpu("vs_main");
  d.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  d.primitive.cullMode = WGPUCullMode_None;
  d.multisample.count = 1;
  d.multisample.mask = 0xFFFFFFFFu;
  d.fragment = &fragment;
  return hw::RenderPipeline(w.DeviceCreateRenderPipeline(hw::g_device, &d));
}

void run_fullscreen_pass(WGPUCommandEncoder encoder, WGPUTextureView target, const char* label,
                         WGPURenderPipeline pipeline, const WGPUBindGroupDescriptor& group) {
  const hw::Procs& w = hw::LoadedProcs();
  // The bind group is made anew for each pass, so the caller may change its textures or buffers
  // between calls.
  hw::BindGroup bindGroup(w.DeviceCreateBindGroup(hw::g_device, &group));
  WGPURenderPassColorAttachment color{};
  color.view = target;
  // A 2D attachment must leave the slice undefined; the zero from initialisation would name a
  // slice of a 3D texture.
  color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
  color.loadOp = WGPULoadOp_Clear;
  color.storeOp = WGPUStoreOp_Store;
  color.clearValue = {0, 0, 0, 0};
  WGPURenderPassDescriptor pd{};
  pd.label = hw::ToWgpu(label);
  pd.colorAttachmentCount = 1;
  pd.colorAttachments = &color;
  hw::RenderPassEncoder pass(w.CommandEncoderBeginRenderPass(encoder, &pd));
  w.RenderPassEncoderSetPipeline(pass.get(), pipeline);
  w.RenderPassEncoderSetBindGroup(pass.get(), 0, bindGroup.get(), 0, nullptr);
  // Three vertices and no vertex buffer: the shader derives the corners from the vertex index.
  w.RenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
  // The command encoder accepts no further commands until the pass has ended.
  w.RenderPassEncoderEnd(pass.get());
}

hw::Sampler make_conv_sampler(const char* label, WGPUFilterMode filter) {
  WGPUSamplerDescriptor d{};
  d.label = hw::ToWgpu(label);
  d.addressModeU = d.addressModeV = d.addressModeW = WGPUAddressMode_ClampToEdge;
  d.magFilter = d.minFilter = filter;
  d.mipmapFilter = WGPUMipmapFilterMode_Nearest;
  d.lodMinClamp = 0.0f;
  d.lodMaxClamp = 32.0f;
  // WebGPU allows higher anisotropy only when all filters are linear, and the mipmap filter here
  // is nearest.
  d.maxAnisotropy = 1;
  return hw::Sampler(hw::LoadedProcs().DeviceCreateSampler(hw::g_device, &d));
}

}  // namespace halden::gfx
