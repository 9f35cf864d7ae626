// Reading GPU memory back through the renderer's own device (g_device,
// g_queue, g_instance) in tests that run the renderer.
#pragma once

#include <cstdint>
#include <vector>

#include "halden/webgpu/device.h"
#include "halden/webgpu/dawn_loader.h"
#include "halden/webgpu/handles.h"

namespace corvath::testing {

// Submits the encoder and maps `out` once the copy is done; empty when the
// map failed within 5 s.
inline std::vector<std::uint8_t> MapAfter(halden::webgpu::CommandEncoder& encoder, WGPUBuffer out,
                                          std::uint64_t size) {
  namespace hw = halden::webgpu;
  const hw::Procs& w = hw::LoadedProcs();
  hw::CommandBuffer commands(w.CommandEncoderFinish(encoder.get(), nullptr));
  WGPUCommandBuffer raw = commands.get();
  w.QueueSubmit(hw::g_queue, 1, &raw);
  bool mapped = false;
  WGPUBufferMapCallbackInfo info{};
  info.mode = WGPUCallbackMode_WaitAnyOnly;
  info.callback = [](WGPUMapAsyncStatus status, WGPUStringView, void* u, void*) {
    *static_cast<bool*>(u) = status == WGPUMapAsyncStatus_Success;
  };
  info.userdata1 = &mapped;
  WGPUFutureWaitInfo wait{};
  wait.future = w.BufferMapAsync(out, WGPUMapMode_Read, 0, size_t(size), info);
  w.InstanceWaitAny(hw::g_instance.get(), 1, &wait, 5'000'000'000ull);
  std::vector<std::uint8_t> bytes;
  if (!mapped) return bytes;
  const auto* data = static_cast<const std::uint8_t*>(w.BufferGetConstMappedRange(out, 0, size_t(size)));
  if (data) bytes.assign(data, data + size);
  w.BufferUnmap(out);
  return bytes;
}

// A 2-D texture of 4-byte texels (CopySrc) in rows of width x 4 bytes, top
// row first; empty when it could not be read.
inline std::vector<std::uint8_t> ReadTexels(WGPUTexture texture, std::uint32_t& width, std::uint32_t& height) {
  namespace hw = halden::webgpu;
  const hw::Procs& w = hw::LoadedProcs();
  width = w.TextureGetWidth(texture);
  height = w.TextureGetHeight(texture);
  const std::uint32_t row = (width * 4 + 255) & ~255u;
  WGPUBufferDescriptor desc{};
  desc.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
  desc.size = std::uint64_t(row) * height;
  hw::Buffer out(w.DeviceCreateBuffer(hw::g_device, &desc));
  hw::CommandEncoder encoder(w.DeviceCreateCommandEncoder(hw::g_device, nullptr));
  WGPUTexelCopyTextureInfo src{};
  src.texture = texture;
  src.aspect = WGPUTextureAspect_All;
  WGPUTexelCopyBufferInfo dst{};
  dst.buffer = out.get();
  dst.layout.bytesPerRow = row;
  dst.layout.rowsPerImage = height;
  const WGPUExtent3D extent{width, height, 1};
  w.CommandEncoderCopyTextureToBuffer(encoder.get(), &src, &dst, &extent);
  const std::vector<std::uint8_t> bytes = MapAfter(encoder, out.get(), desc.size);
  std::vector<std::uint8_t> packed;
  if (bytes.empty()) return packed;
  packed.reserve(std::size_t(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y)
    packed.insert(packed.end(), bytes.begin() + std::ptrdiff_t(std::size_t(y) * row),
                  bytes.begin() + std::ptrdiff_t(std::size_t(y) * row + width * 4));
  return packed;
}

}  // namespace corvath::testing
