/*
 * Defines the shared device state with the values it holds before any start-up.
 */
#include "halden/webgpu/device_globals.h"

namespace halden::webgpu {
WGPUDevice g_device = nullptr;
WGPUBackendType g_backendType = WGPUBackendType_Undefined;
bool g_safeVertexFetch = false;
std::uint32_t g_shaderDebug = 0;
GraphicsConfig g_graphicsConfig;
}  // namespace halden::webgpu
