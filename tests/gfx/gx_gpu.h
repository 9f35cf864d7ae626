// A small GX renderer for tests: a Dawn device with the three bind group
// layouts every GX pipeline uses (group 0 the vertex and array storage
// buffers, group 1 the uniform block with a dynamic offset, group 2 the eight
// texture maps), pipelines for configurations, and one render pass that draws
// cells into an RGBA8 target and reads it back.
//
//   auto gpu = gxgpu::Gpu::Open(WGPUBackendType_Null);
//   gxgpu::Compiled c = gpu->Compile(config);        // module + pipeline, errors caught
//   gpu->Draw({cell, ...}); auto pixels = gpu->ReadTarget();
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "halden/gfx/pipeline_config.h"
#include "halden/webgpu/gpu_context.h"

namespace gxgpu {

namespace hw = halden::webgpu;

// One buffer entry of a bind group layout.
inline WGPUBindGroupLayoutEntry buffer_entry(std::uint32_t binding, WGPUShaderStage stages, WGPUBufferBindingType type,
                                             bool dynamic, std::uint64_t minSize) {
  WGPUBindGroupLayoutEntry e{};
  e.binding = binding;
  e.visibility = stages;
  e.buffer.type = type;
  e.buffer.hasDynamicOffset = dynamic;
  e.buffer.minBindingSize = minSize;
  return e;
}

// The presentation layout (a filtering sampler, a float texture) that display
// copies make their bind group on.
inline hw::BindGroupLayout present_bind_group_layout(const hw::Procs& w, WGPUDevice device) {
  WGPUBindGroupLayoutEntry e[2]{};
  e[0].binding = 0;
  e[0].visibility = WGPUShaderStage_Fragment;
  e[0].sampler.type = WGPUSamplerBindingType_Filtering;
  e[1].binding = 1;
  e[1].visibility = WGPUShaderStage_Fragment;
  e[1].texture.sampleType = WGPUTextureSampleType_Float;
  e[1].texture.viewDimension = WGPUTextureViewDimension_2D;
  WGPUBindGroupLayoutDescriptor d{};
  d.label = {"Copy Bind Group Layout", WGPU_STRLEN};
  d.entryCount = 2;
  d.entries = e;
  return hw::BindGroupLayout(w.DeviceCreateBindGroupLayout(device, &d));
}

// A bind group of one uniform buffer at binding 0, `size` bytes visible.
inline hw::BindGroup uniform_bind_group(const hw::GpuContext& g, WGPUBindGroupLayout layout, WGPUBuffer buffer,
                                        std::uint64_t size) {
  WGPUBindGroupEntry e{};
  e.binding = 0;
  e.buffer = buffer;
  e.size = size;
  WGPUBindGroupDescriptor d{};
  d.layout = layout;
  d.entryCount = 1;
  d.entries = &e;
  return hw::BindGroup(g.wgpu().DeviceCreateBindGroup(g.device(), &d));
}

// An RGBA8 image, rows top first.
struct Image {
  std::uint32_t width = 1, height = 1;
  std::vector<std::uint8_t> rgba;
};

struct Compiled {
  hw::ShaderModule module;
  hw::RenderPipeline pipeline;
  std::string errors;  // compilation messages and validation errors; empty when clean
};

// One draw: a pipeline, its vertex and array bytes (console layout), its
// uniform block, and the target rectangle it is confined to.
struct Cell {
  WGPURenderPipeline pipeline = nullptr;
  // Group 2 on textureLayout(); null binds the 1 x 1 placeholder to every map.
  WGPUBindGroup textures = nullptr;
  std::vector<std::uint8_t> vertices;
  std::vector<std::uint8_t> arrays;
  std::vector<std::uint8_t> uniform;
  std::uint32_t vertexCount = 0;
  std::uint32_t instanceCount = 1;
  std::uint32_t x = 0, y = 0, width = 1, height = 1;
};

class Gpu {
 public:
  static constexpr std::uint32_t kUniformBinding = 4096;

  // Opens a device and installs it as halden::webgpu::g_device for build_shader.
  static std::unique_ptr<Gpu> Open(WGPUBackendType backend);
  ~Gpu();

  const hw::GpuContext& context() const { return ctx_; }
  WGPUPipelineLayout layout() const { return layout_.get(); }
  WGPUBindGroupLayout textureLayout() const { return textureLayout_.get(); }

  // Builds the module with halden::gx::build_shader and a pipeline on the
  // GX layout: triangle list, no blending, no depth, RGBA8 target.
  Compiled Compile(const halden::gx::PipelineConfig& config);
  // The same for a module from the given text.
  Compiled CompileSource(const std::string& wgsl, const halden::gx::PipelineConfig& config);

  // Draws every cell into a fresh target cleared to transparent black.
  void Draw(const std::vector<Cell>& cells, std::uint32_t width, std::uint32_t height);
  // The target drawn last, tightly packed RGBA8 rows, top row first.
  std::vector<std::uint8_t> ReadTarget();
  // Its depth buffer: float32 rows, top row first.
  std::vector<std::uint8_t> ReadDepth();

  // Texture maps 0, 1, ... from RGBA8 images, the other maps the placeholder.
  hw::BindGroup Textures(const std::vector<Image>& maps);

  // Uncaptured errors since the last call.
  std::vector<std::string> TakeErrors();

 private:
  explicit Gpu(hw::GpuContext ctx);
  Compiled Finish(hw::ShaderModule module, const halden::gx::PipelineConfig& config);

  hw::GpuContext ctx_;
  hw::BindGroupLayout staticLayout_, uniformLayout_, textureLayout_;
  hw::PipelineLayout layout_;
  hw::Texture emptyTexture_;
  hw::TextureView emptyView_;
  hw::Sampler sampler_;
  hw::BindGroup emptyTextures_;
  hw::Texture target_, depth_;
  std::shared_ptr<std::vector<std::string>> errors_;
  std::vector<std::pair<hw::Texture, hw::TextureView>> images_;
};

}  // namespace gxgpu
