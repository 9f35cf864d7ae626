// One instance, adapter, device and queue of Dawn, with the waiting that its
// asynchronous calls need, plus a few synchronous conveniences (error scopes,
// WGSL modules, buffer and texture read-back).
//
//   halden::webgpu::ContextOptions opt;           // OpenGL ES, compatibility level
//   opt.onUncapturedError = [](WGPUErrorType, std::string_view msg) { ... };
//   auto gpu = halden::webgpu::GpuContext::Create(opt);   // throws GpuError
//   const auto& wgpu = gpu.wgpu();                // the function table
//   wgpu.DeviceCreateBuffer(gpu.device(), &desc);
//
// Asynchronous calls: pass callback info with mode WGPUCallbackMode_WaitAnyOnly
// (or AllowProcessEvents) and hand the returned future to Wait(); the callback
// runs inside Wait() on the calling thread.
//
// Backends on our Linux machines: OpenGLES and OpenGL (Mesa llvmpipe, only at
// feature level Compatibility; headless needs EGL_PLATFORM=surfaceless) and
// Null (validates everything, executes nothing).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "halden/webgpu/dawn_loader.h"
#include "halden/webgpu/handles.h"

namespace halden::webgpu {

// A failed request, wait or read-back (DawnLoadError derives from runtime_error too).
// Errors of Create name the step that failed; detail() is Dawn's own message,
// or for a wait the wait status ("TimedOut", "Error").
class GpuError : public std::runtime_error {
 public:
  enum class Stage { Other, Instance, AdapterWait, Adapter, DeviceWait, Device };
  explicit GpuError(const std::string& what) : std::runtime_error(what) {}
  GpuError(Stage stage, const std::string& what, std::string detail)
      : std::runtime_error(what), stage_(stage), detail_(std::move(detail)) {}
  Stage stage() const { return stage_; }
  const std::string& detail() const { return detail_; }

 private:
  Stage stage_ = Stage::Other;
  std::string detail_;
};

// Views between C++ strings and WGPUStringView.
inline WGPUStringView ToWgpu(std::string_view s) { return WGPUStringView{s.data(), s.size()}; }
std::string_view FromWgpu(WGPUStringView s);
// "Success", "TimedOut", "Error"; empty for other values.
const char* wait_status_name(WGPUWaitStatus status);
// "Success", "CallbackCancelled", "Error", "Aborted"; empty for other values.
const char* map_status_name(WGPUMapAsyncStatus status);

const char* BackendName(WGPUBackendType backend);
// A WGPULimits with every field WGPU_LIMIT_*_UNDEFINED, the base of required limits.
WGPULimits UndefinedLimits();
const char* ErrorTypeName(WGPUErrorType type);

struct ContextOptions {
  WGPUBackendType backend = WGPUBackendType_OpenGLES;
  WGPUFeatureLevel featureLevel = WGPUFeatureLevel_Compatibility;
  WGPUPowerPreference powerPreference = WGPUPowerPreference_Undefined;
  // An instance to share (made by NewInstance); this context takes a reference.
  // Unset: the context makes its own.
  WGPUInstance instance = nullptr;
  // The adapter must be able to present to this surface.
  WGPUSurface compatibleSurface = nullptr;
  // Bounds each wait of the adapter and the device request.
  uint64_t requestTimeoutNs = 30'000'000'000ull;
  std::string label = "halden";
  std::vector<WGPUFeatureName> requiredFeatures;
  // Limits to require; fields left at WGPU_LIMIT_*_UNDEFINED take the default.
  // Unset: every default.
  std::optional<WGPULimits> requiredLimits;
  // At feature level Compatibility the per-stage storage limits default to 0
  // (no storage buffer in a vertex shader); require what the adapter offers.
  bool adapterStageStorageLimits = true;
  // Dawn toggles, passed by name; empty lists chain no toggles descriptor.
  std::vector<std::string> enabledToggles;
  std::vector<std::string> disabledToggles;
  // Further records chained on the device descriptor after the toggles.
  WGPUChainedStruct* deviceChain = nullptr;
  // Runs once the adapter is found, before the device is requested, so the
  // features, limits and toggles can follow what the adapter offers.
  std::function<void(const Procs& wgpu, WGPUAdapter adapter, ContextOptions& options)> configureDevice;
  // Dawn's own log messages of the device. Unset: none are asked for.
  std::function<void(WGPULoggingType type, std::string_view message)> onLogging;
  // Errors no error scope caught (validation errors of any call), normally
  // called from inside the failing call. Unset: printed to stderr.
  std::function<void(WGPUErrorType type, std::string_view message)> onUncapturedError;
  // The device was lost for a reason other than this context's own teardown.
  // May run on any thread. Unset: printed to stderr.
  std::function<void(WGPUDeviceLostReason reason, std::string_view message)> onDeviceLost;
};

struct CompilationMessage {
  WGPUCompilationMessageType type;
  std::string text;
  uint64_t line;    // 1-based
  uint64_t column;  // 1-based
};

struct CaughtError {
  WGPUErrorType type;
  std::string message;
};

class GpuContext {
 public:
  static constexpr uint64_t kDefaultTimeoutNs = 30'000'000'000ull;

  // Loads Dawn, requests the adapter and the device; throws DawnLoadError or
  // GpuError with Dawn's message (e.g. "No supported adapters").
  static GpuContext Create(const ContextOptions& options = {});
  // A new instance whose waits may carry a time-out; throws like Create.
  static Instance NewInstance();

  GpuContext(GpuContext&&) noexcept;
  GpuContext& operator=(GpuContext&&) noexcept;
  ~GpuContext();

  const Procs& wgpu() const { return *procs_; }
  WGPUInstance instance() const { return instance_.get(); }
  WGPUAdapter adapter() const { return adapter_.get(); }
  WGPUDevice device() const { return device_.get(); }
  WGPUQueue queue() const { return queue_.get(); }
  WGPUBackendType backend() const { return backend_; }
  // Adapter's device and description strings, e.g. "llvmpipe (LLVM 15.0.6, 256 bits)".
  const std::string& adapterName() const { return adapterName_; }

  // Waits until the future's callback has run; throws GpuError on timeout
  // (detail "TimedOut") or a failed wait (detail "Error").
  void Wait(WGPUFuture future, uint64_t timeoutNs = kDefaultTimeoutNs) const;
  // Runs callbacks registered with AllowProcessEvents that are ready.
  void ProcessEvents() const;
  // Waits until everything submitted so far has finished on the GPU.
  void WaitIdle() const;

  // Error scopes, synchronous: Pop returns nullopt when nothing was caught.
  void PushErrorScope(WGPUErrorFilter filter = WGPUErrorFilter_Validation) const;
  std::optional<CaughtError> PopErrorScope() const;

  // A shader module from WGSL source. An invalid module is still returned
  // (an error object); its errors go to the error scope / uncaptured handler.
  ShaderModule CreateWgslModule(std::string_view code, std::string_view label = {}) const;
  std::vector<CompilationMessage> CompilationMessages(WGPUShaderModule module) const;

  void Submit(CommandBuffer commands) const;

  // Maps `size` bytes of a MapRead buffer at `offset` (multiple of 8; size a
  // multiple of 4), copies them out and unmaps.
  std::vector<uint8_t> ReadBuffer(WGPUBuffer buffer, uint64_t offset, uint64_t size) const;
  // Copies one mip level of a 2D texture (usage CopySrc, uncompressed format
  // of `bytesPerTexel`) into tightly packed rows, top row first.
  std::vector<uint8_t> ReadTexture(WGPUTexture texture, uint32_t bytesPerTexel, uint32_t mipLevel = 0) const;

 private:
  GpuContext() = default;
  void Close();

  const Procs* procs_ = nullptr;
  uint64_t callbacksId_ = 0;  // key of this context's handlers in a process-wide registry
  Instance instance_;
  Adapter adapter_;
  Device device_;
  Queue queue_;
  WGPUBackendType backend_ = WGPUBackendType_Undefined;
  std::string adapterName_;
};

// What GpuContext::Wait and PopErrorScope do, for a device held without a
// context (the renderer's globals).
void WaitFor(const Procs& procs, WGPUInstance instance, WGPUFuture future,
             uint64_t timeoutNs = GpuContext::kDefaultTimeoutNs);
std::optional<CaughtError> PopErrorScope(const Procs& procs, WGPUInstance instance, WGPUDevice device,
                                         uint64_t timeoutNs = GpuContext::kDefaultTimeoutNs);

}  // namespace halden::webgpu
