// Facts about the WebGPU device that the renderer's modules read, set once
// when the device is created and only read afterwards.
#pragma once
#include <cstdint>

#include "halden/webgpu/webgpu_abi.h"

namespace halden::webgpu {

extern WGPUDevice g_device;
extern WGPUBackendType g_backendType;
// Vertex fetches check every word against the buffer length.
extern bool g_safeVertexFetch;
// Graphics debug flags: 1 "notex", 2 "uvvis", 4 "dumpwgsl".
extern std::uint32_t g_shaderDebug;

}  // namespace halden::webgpu
