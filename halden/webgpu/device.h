// The renderer's one WebGPU device: found for one requested back end at a
// time, with the debug switches of HALDEN_GFX_FLAGS, the limits, features and
// Dawn toggles it is asked for, and the device-lost policy.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "halden/log.h"
#include "halden/webgpu/device_globals.h"
#include "halden/webgpu/gpu_context.h"

namespace halden::webgpu {

// Kept across failed attempts; the rest is released at every attempt.
extern Instance g_instance;
extern WGPUAdapter g_adapter;
extern WGPUQueue g_queue;
extern std::vector<std::string> g_gfxFlags;
extern bool g_bcTexturesSupported;
extern bool g_logValidationErrors;
extern bool g_initialized;

// True when device, queue, surface and swap chain are ready; needs the window.
// `failureLevel` is the level of the reasons logged when this back end fails
// (the reason is also left as SDL's error): lower where another back end follows.
bool initialize(std::uint32_t backend, HaldenLogLevel failureLevel = HALDEN_LOG_ERROR);  // HaldenBackend
const char* adapter_name();
// Ends the process with a fatal report when the device was lost.
void fail_if_device_lost();
// On Vulkan, lets Dawn write its pipeline caches; elsewhere nothing.
void serialize_pipeline_caches();
void shutdown();
// The function table (only after a successful initialize).
const Procs& procs();

// The pieces of the start-up, each on its own.
WGPUBackendType requested_backend_type(std::uint32_t backend);
// HALDEN_GFX_FLAGS: split at ",", spaces trimmed, empty pieces dropped.
std::vector<std::string> parse_gfx_flags(std::string_view text);
bool is_qualcomm_adreno(std::string_view vendor, std::string_view device, std::string_view description,
                        std::uint32_t vendorId);
struct VertexFetchChoice {
  bool on;
  const char* description;
};
// mode: 0 automatic, 1 on, 2 off.
VertexFetchChoice choose_vertex_fetch(const std::vector<std::string>& flags, std::uint32_t mode, bool adreno);
std::uint32_t shader_debug_bits(const std::vector<std::string>& flags);
// The limits asked for, from the adapter's; the others stay undefined.
WGPULimits required_limits(const WGPULimits& adapter);
struct DawnToggles {
  std::vector<std::string> enabled, disabled;
};
DawnToggles dawn_toggles(const std::vector<std::string>& flags, WGPUBackendType backend);
const char* adapter_type_name(WGPUAdapterType type);
const char* device_lost_reason_name(WGPUDeviceLostReason reason);

}  // namespace halden::webgpu
