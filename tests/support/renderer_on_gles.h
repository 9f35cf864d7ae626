// The renderer as the program runs it (its own device services, staging,
// frame encoder and flush) on a headless OpenGL ES context, with every
// uncaptured WebGPU error collected.
#pragma once
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "halden/gfx/frame.h"
#include "halden/gfx/frame_worker.h"
#include "halden/webgpu/device.h"
#include "halden/webgpu/gpu_context.h"
#include "halden/webgpu/surface.h"

namespace corvath::testing {

class RendererOnGles {
 public:
  // A width x height frame buffer; errors collects the uncaptured errors.
  RendererOnGles(std::uint32_t width, std::uint32_t height, std::vector<std::string>& errors) {
    namespace hw = halden::webgpu;
    hw::ContextOptions opt;
    opt.backend = WGPUBackendType_OpenGLES;
    opt.featureLevel = WGPUFeatureLevel_Compatibility;
    opt.onUncapturedError = [&errors](WGPUErrorType, std::string_view m) { errors.emplace_back(m); };
    ctx.emplace(hw::GpuContext::Create(opt));
    const hw::Procs& w = ctx->wgpu();
    w.InstanceAddRef(ctx->instance());
    hw::g_instance.reset(ctx->instance());
    hw::g_device = ctx->device();
    hw::g_queue = ctx->queue();
    hw::g_backendType = WGPUBackendType_OpenGLES;  // as the device records it: no compile workers
    hw::g_graphicsConfig = {};
    hw::g_graphicsConfig.surface.format = WGPUTextureFormat_RGBA8Unorm;
    hw::g_graphicsConfig.msaaSamples = 1;
    hw::g_frameBuffer = hw::create_render_texture(width, height, false);
    width_ = width;
    height_ = height;
    halden::gfx::initialize();
  }
  ~RendererOnGles() {
    namespace hw = halden::webgpu;
    halden::gfx::shutdown();
    hw::g_frameBuffer = {};
    hw::g_depthBuffer = {};
    hw::g_device = nullptr;
    hw::g_queue = nullptr;
    hw::g_backendType = WGPUBackendType_Undefined;
    hw::g_instance.reset();
    ctx.reset();
  }

  // Closes the frame, encodes its passes and submits them.
  void FinishFrame() {
    namespace hw = halden::webgpu;
    const hw::Procs& w = ctx->wgpu();
    hw::CommandEncoder encoder(w.DeviceCreateCommandEncoder(hw::g_device, nullptr));
    halden::gfx::end_frame(encoder.get());
    halden::gfx::SealedFrame sealed;
    halden::gfx::seal_frame(sealed);
    halden::gfx::render(sealed, encoder.get(), -1, true);
    EXPECT_TRUE(sealed.passes().empty());
    ctx->Submit(hw::CommandBuffer(w.CommandEncoderFinish(encoder.get(), nullptr)));
    ctx->WaitIdle();
  }

  // A depth target that can be read back, as the main depth buffer.
  void MakeDepthBuffer() {
    namespace hw = halden::webgpu;
    const hw::Procs& w = ctx->wgpu();
    WGPUTextureDescriptor td{};
    td.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_TextureBinding | WGPUTextureUsage_CopySrc;
    td.dimension = WGPUTextureDimension_2D;
    td.size = {width_, height_, 1};
    td.format = WGPUTextureFormat_Depth32Float;
    td.mipLevelCount = 1;
    td.sampleCount = 1;
    hw::g_depthBuffer.texture = hw::Texture(w.DeviceCreateTexture(hw::g_device, &td));
    hw::g_depthBuffer.view = hw::TextureView(w.TextureCreateView(hw::g_depthBuffer.texture.get(), nullptr));
    hw::g_depthBuffer.size = td.size;
    hw::g_depthBuffer.format = td.format;
  }

  std::optional<halden::webgpu::GpuContext> ctx;

 private:
  std::uint32_t width_ = 0, height_ = 0;
};

}  // namespace corvath::testing
