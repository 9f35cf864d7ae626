// The renderer's device and the switches the shader generator and the
// texture code read, set by the device start-up.
#pragma once
#include <cstdint>

#include "halden/webgpu/webgpu_abi.h"

namespace halden::webgpu {
extern WGPUDevice g_device;            // null until a device exists
extern WGPUBackendType g_backendType;  // what the adapter reports; Undefined until one is found
extern bool g_safeVertexFetch;         // compatibility vertex fetch in the generated shaders
extern std::uint32_t g_shaderDebug;    // 1 "notex", 2 "uvvis", 4 "dumpwgsl"

// The configuration every configure of the surface starts from; its format is
// the colour format of every render target (RGBA8Unorm until a surface says).
struct GraphicsConfig {
  GraphicsConfig() { surface.format = WGPUTextureFormat_RGBA8Unorm; }
  WGPUSurfaceConfiguration surface{};  // device put in at each configure
  WGPUTextureFormat depthFormat = WGPUTextureFormat_Depth32Float;
  std::uint32_t msaaSamples = 1;
  std::uint16_t textureAnisotropy = 16;
  std::uint32_t maxTextureDimension = 0;  // 0 and 0xFFFFFFFF: unknown
};
extern GraphicsConfig g_graphicsConfig;
}  // namespace halden::webgpu
