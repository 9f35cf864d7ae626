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
  static std::unique_ptr<GpuDevice> Open(WGPUBackendType backend, std::uint32_t width, std::uint32_t height,
                                         WGPUFeatureLevel level = WGPUFeatureLevel_Compatibility);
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
  // Resolves run the renderer's conversion passes between the replayed passes.
  void resolve_pass(std::shared_ptr<halden::gfx::TextureRef> texture, halden::gfx::ClipRect& rect, bool clearColor,
                    bool clearAlpha, bool clearDepth, std::array<float, 4> clearColorValue, float clearDepthValue,
                    std::uint32_t format, const float* exactRect, bool boxFilter, const std::uint32_t* weights,
                    bool opaqueAlpha, float rowRatio, bool clampTop, bool clampBottom, bool persistent) override;
  bool submit_recorded_passes(const char* encoderLabel, const char* commandBufferLabel,
                              const std::function<void(WGPUCommandEncoder)>& encode,
                              const std::function<void()>& submitted) override;
  // The frame's colour and depth targets (kept across frames).
  WGPUTexture color_texture() const { return target_.get(); }
  WGPUTexture depth_texture() const { return depth_.get(); }

 private:
  explicit GpuDevice(halden::webgpu::GpuContext ctx);
  halden::webgpu::GpuContext ctx_;
  std::uint32_t width_ = 0, height_ = 0;
  halden::webgpu::BindGroupLayout staticLayout_, uniformLayout_;
  halden::webgpu::Buffer vertexBuffer_, storageBuffer_, uniformBuffer_, indexBuffer_;
  halden::webgpu::BindGroup staticGroup_, uniformGroup_;
  std::vector<std::pair<std::uint64_t, halden::webgpu::BindGroup>> groups_;
  std::vector<std::pair<std::uint64_t, halden::webgpu::Sampler>> samplers_;
  // Uploads the staging, replays the commands (and resolves) into the targets.
  void encode_passes(WGPUCommandEncoder encoder);
  halden::webgpu::Texture target_, depth_;
  halden::webgpu::TextureView targetView_, depthView_;
  bool clearNext_ = true;
  halden::webgpu::Viewport lastViewport_{};
  halden::gfx::ClipRect lastScissor_{};
  std::shared_ptr<std::vector<std::string>> errors_;
};

}  // namespace gxtest
