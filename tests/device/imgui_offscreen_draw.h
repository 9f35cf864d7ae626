// Draws the built Dear ImGui frame (our WebGPU backend) over an RGBA8 target
// cleared to (200, 40, 90) on the test program's headless OpenGL ES device,
// and reads the target back, rows top first, 4 bytes a pixel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "halden/gfx/imgui.h"
#include "tests/device/gles_device.h"

namespace corvath::testing {

// `error` receives the message of a validation error caught while drawing.
inline std::vector<std::uint8_t> DrawImGuiOffscreen(std::uint32_t width, std::uint32_t height,
                                                    std::optional<std::string>* error = nullptr) {
  namespace hw = halden::webgpu;
  hw::GpuContext& gpu = GlesDevice();
  const hw::Procs& w = gpu.wgpu();
  WGPUTextureDescriptor td{};
  td.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
  td.dimension = WGPUTextureDimension_2D;
  td.size = {width, height, 1};
  td.format = WGPUTextureFormat_RGBA8Unorm;
  td.mipLevelCount = 1;
  td.sampleCount = 1;
  hw::Texture target(w.DeviceCreateTexture(gpu.device(), &td));
  hw::TextureView view(w.TextureCreateView(target.get(), nullptr));
  hw::CommandEncoder enc(w.DeviceCreateCommandEncoder(gpu.device(), nullptr));
  WGPURenderPassColorAttachment color{};
  color.view = view.get();
  color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
  color.loadOp = WGPULoadOp_Clear;
  color.storeOp = WGPUStoreOp_Store;
  color.clearValue = {200 / 255.0, 40 / 255.0, 90 / 255.0, 1.0};
  WGPURenderPassDescriptor rp{};
  rp.colorAttachmentCount = 1;
  rp.colorAttachments = &color;
  gpu.PushErrorScope();
  hw::RenderPassEncoder pass(w.CommandEncoderBeginRenderPass(enc.get(), &rp));
  halden::imgui::render(pass.get());
  w.RenderPassEncoderEnd(pass.get());
  gpu.Submit(hw::CommandBuffer(w.CommandEncoderFinish(enc.get(), nullptr)));
  auto caught = gpu.PopErrorScope();
  if (error) *error = caught ? std::optional<std::string>(caught->message) : std::nullopt;
  return gpu.ReadTexture(target.get(), 4);
}

}  // namespace corvath::testing
