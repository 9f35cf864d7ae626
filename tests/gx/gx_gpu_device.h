// A GPU stand-in for the graphics device on a Dawn context: the draw path's
// staging (uploaded when the frame is drawn), the static, uniform and texture
// layouts, samplers, bind groups and pipelines by id, and one frame of
// commands replayed through the renderer's own encoders into an RGBA8 target
// with a reversed Depth32Float buffer, then read back.
#pragma once
#include <memory>
#include <vector>

#include "halden/gfx/gx.h"
#include "halden/webgpu/gpu_context.h"
#include "tests/gx/gx_test_device.h"

namespace gxtest {

class GpuDevice : public TestDevice {
 public:
  // Opens the device, installs it for the renderer and runs its start-up.
  static std::unique_ptr<GpuDevice> Open(WGPUBackendType backend, std::uint32_t width, std::uint32_t height);
  ~GpuDevice() override;

  const halden::webgpu::GpuContext& context() const { return ctx_; }
  // Frame start: the logical render state mapped into the GX state and the pass.
  void begin_frame();
  // Uploads the staging, replays the commands, submits and reads the target back
  // (RGBA8 rows, top first).
  std::vector<std::uint8_t> end_frame();
  std::vector<std::string> take_errors();

  std::uint64_t pipeline_ref(const halden::gx::PipelineConfig& config) override;
  std::uint64_t pipeline_ref(const halden::gfx::clear::PipelineConfig& config) override;
  bool bind_pipeline(std::uint64_t id, WGPURenderPassEncoder pass, std::uint64_t& last, bool persistent) override;
  std::uint64_t bind_group_ref(const WGPUBindGroupDescriptor& descriptor) override;
  WGPUBindGroup find_bind_group(std::uint64_t id) override;
  WGPUSampler sampler_ref(const WGPUSamplerDescriptor& descriptor) override;
  void set_viewport(const halden::webgpu::Viewport& vp) override;
  void set_scissor(const halden::gfx::ClipRect& rect) override;

 private:
  explicit GpuDevice(halden::webgpu::GpuContext ctx);
  halden::webgpu::GpuContext ctx_;
  std::uint32_t width_ = 0, height_ = 0;
  halden::webgpu::BindGroupLayout staticLayout_, uniformLayout_;
  halden::webgpu::Buffer vertexBuffer_, storageBuffer_, uniformBuffer_, indexBuffer_;
  halden::webgpu::BindGroup staticGroup_, uniformGroup_;
  std::vector<std::pair<std::uint64_t, halden::webgpu::BindGroup>> groups_;
  std::vector<std::pair<std::uint64_t, halden::webgpu::Sampler>> samplers_;
  halden::webgpu::Viewport lastViewport_{};
  halden::gfx::ClipRect lastScissor_{};
  std::shared_ptr<std::vector<std::string>> errors_;
};

}  // namespace gxtest
