/*
 * Creates and owns a WebGPU device with its instance, adapter and queue, and offers blocking
 * helpers for error scopes, shader modules, submission and readback. Create() finds an adapter,
 * runs the caller's hook, registers the handlers under a new id and then requests the device.
 * Requests use a wait-only callback that fills a result object, and WaitFor() blocks until it has
 * run or throws. Device callbacks instead look up their handlers by id in a locked registry, from
 * which Close() removes the id before it releases the handles.
 */
#include "halden/webgpu/gpu_context.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace halden::webgpu {

// Values without a case give an empty string rather than null, so the result can be printed as it
// is.
const char* wait_status_name(WGPUWaitStatus s) {
  switch (s) {
    case WGPUWaitStatus_Success: return "Success";
    case WGPUWaitStatus_TimedOut: return "TimedOut";
    case WGPUWaitStatus_Error: return "Error";
    default: return "";
  }
}

const char* map_status_name(WGPUMapAsyncStatus s) {
  switch (s) {
    case WGPUMapAsyncStatus_Success: return "Success";
    case WGPUMapAsyncStatus_CallbackCancelled: return "CallbackCancelled";
    case WGPUMapAsyncStatus_Error: return "Error";
    case WGPUMapAsyncStatus_Aborted: return "Aborted";
    default: return "";
  }
}

// Makes a view without copying, so it lasts only as long as the message behind it; callers that
// keep the text build a std::string. Null data gives an empty view, and the length WGPU_STRLEN
// marks a null-terminated string whose length must be measured.
std::string_view FromWgpu(WGPUStringView s) {
  if (!s.data) return {};
  if (s.length == WGPU_STRLEN) return std::string_view(s.data);
  return std::string_view(s.data, s.length);
}

const char* BackendName(WGPUBackendType backend) {
  switch (backend) {
    case WGPUBackendType_Null: return "Null";
    case WGPUBackendType_WebGPU: return "WebGPU";
    case WGPUBackendType_D3D11: return "D3D11";
    case WGPUBackendType_D3D12: return "D3D12";
    case WGPUBackendType_Metal: return "Metal";
    case WGPUBackendType_Vulkan: return "Vulkan";
    case WGPUBackendType_OpenGL: return "OpenGL";
    case WGPUBackendType_OpenGLES: return "OpenGLES";
    default: return "Undefined";
  }
}

const char* ErrorTypeName(WGPUErrorType type) {
  switch (type) {
    case WGPUErrorType_NoError: return "no error";
    case WGPUErrorType_Validation: return "validation";
    case WGPUErrorType_OutOfMemory: return "out-of-memory";
    case WGPUErrorType_Internal: return "internal";
    default: return "unknown";
  }
}

namespace {

// The device callbacks hold only an id: a device may outlive its context
// (another handle still references it), and a late callback must then find
// nothing rather than freed memory.
struct DeviceHandlers {
  // An empty onUncapturedError or onDeviceLost sends the message to stderr; an empty onLogging
  // drops it.
  std::function<void(WGPUErrorType, std::string_view)> onUncapturedError;
  std::function<void(WGPUDeviceLostReason, std::string_view)> onDeviceLost;
  std::function<void(WGPULoggingType, std::string_view)> onLogging;
};


// Guards both the registry and g_nextId. It is not recursive, so it must not be held while a
// handler runs or a device is released, since either may lead back into FindCallbacks().
std::mutex g_registryMutex;
std::unordered_map<uint64_t, std::shared_ptr<DeviceHandlers>>& Registry() {
  static std::unordered_map<uint64_t, std::shared_ptr<DeviceHandlers>> registry;
  return registry;
}
// Starts at 1 because a callbacksId_ of 0 means nothing is registered. Ids are not reused, so a
// late callback cannot reach the handlers of a newer context.
uint64_t g_nextId = 1;

// Returns a shared reference, so the handlers stay alive through the call even if Close() erases
// the entry on another thread meanwhile. The lock is already released when the caller invokes
// them.
std::shared_ptr<DeviceHandlers> FindCallbacks(void* key) {
  std::lock_guard lock(g_registryMutex);
  auto it = Registry().find(reinterpret_cast<uintptr_t>(key));
  return it == Registry().end() ? nullptr : it->second;
}

void OnUncapturedError(const WGPUDevice*, WGPUErrorType type, WGPUStringView message, void* key, void*) {
  auto cb = FindCallbacks(key);
  if (!cb) return;
  if (cb->onUncapturedError) {
    cb->onUncapturedError(type, FromWgpu(message));
  } else {
    std::string_view m = FromWgpu(message);
    // The view need not be null-terminated, so the length is passed as the precision.
    std::fprintf(stderr, "WebGPU %s error: %.*s\n", ErrorTypeName(type), int(m.size()), m.data());
  }
}

void OnDeviceLost(const WGPUDevice*, WGPUDeviceLostReason reason, WGPUStringView message, void* key, void*) {
  auto cb = FindCallbacks(key);
  if (!cb) return;  // our own teardown, or the context is gone
  if (cb->onDeviceLost) {
    cb->onDeviceLost(reason, FromWgpu(message));
  } else {
    std::string_view m = FromWgpu(message);
    std::fprintf(stderr, "WebGPU device lost (reason %u): %.*s\n", unsigned(reason), int(m.size()), m.data());
  }
}

void OnLogging(WGPULoggingType type, WGPUStringView message, void* key, void*) {
  auto cb = FindCallbacks(key);
  if (cb && cb->onLogging) cb->onLogging(type, FromWgpu(message));
}

const char* WaitStatusName(WGPUWaitStatus status) {
  return status == WGPUWaitStatus_TimedOut ? "TimedOut" : "Error";
}

// Fills the fields that the callback info types have in common. With WaitAnyOnly the callback runs
// only inside a wait on its future, which is why callers can read the userdata target without a
// lock once the wait has returned.
template <typename Info, typename Fn>
Info WaitAnyInfo(Fn fn, void* userdata) {
  Info info{};
  info.mode = WGPUCallbackMode_WaitAnyOnly;
  info.callback = fn;
  info.userdata1 = userdata;
  return info;
}

}  // namespace

Instance GpuContext::NewInstance() {
  const Procs& w = LoadDawn();
  WGPUInstanceDescriptor instanceDesc{};
  instanceDesc.capabilities.timedWaitAnyEnable = WGPU_TRUE;  // Wait() uses timeouts
  Instance instance(w.CreateInstance(&instanceDesc));
  if (!instance) throw GpuError(GpuError::Stage::Instance, "wgpuCreateInstance failed", {});
  return instance;
}

// Each stage that fails throws a GpuError naming that stage. The partly built ctx is then
// destroyed, and its Close() releases the handles obtained so far and unregisters the handlers.
GpuContext GpuContext::Create(const ContextOptions& requested) {
  ContextOptions options = requested;
  // The results outlive ctx: if a wait times out, the pending callback runs
  // later (cancelled, when the instance goes, which may be shared and live on)
  // and writes here, so a timed-out result is left allocated on purpose.
  struct AdapterResult {
    WGPURequestAdapterStatus status = WGPURequestAdapterStatus_Error;
    WGPUAdapter adapter = nullptr;
    std::string message;
  };
  struct DeviceResult {
    WGPURequestDeviceStatus status = WGPURequestDeviceStatus_Error;
    WGPUDevice device = nullptr;
    std::string message;
  };
  auto arOwner = std::make_unique<AdapterResult>();
  auto drOwner = std::make_unique<DeviceResult>();
  AdapterResult& ar = *arOwner;
  DeviceResult& dr = *drOwner;
  GpuContext ctx;
  ctx.procs_ = &LoadDawn();
  const Procs& w = *ctx.procs_;

  if (options.instance) {
    // The added reference is the one Close() gives up, so the caller's own stays valid. A shared
    // instance needs timed waits enabled, as in NewInstance(), because the requests below wait
    // with a timeout.
    w.InstanceAddRef(options.instance);
    ctx.instance_.reset(options.instance);
  } else {
    ctx.instance_ = NewInstance();
  }

  WGPURequestAdapterOptions adapterOptions{};
  adapterOptions.featureLevel = options.featureLevel;
  adapterOptions.powerPreference = options.powerPreference;
  adapterOptions.backendType = options.backend;
  adapterOptions.compatibleSurface = options.compatibleSurface;
  // This lambda captures nothing, so the unary plus below can turn it into the plain function
  // pointer the C API takes; its state travels through the userdata pointer.
  auto onAdapter = [](WGPURequestAdapterStatus status, WGPUAdapter adapter, WGPUStringView message, void* u, void*) {
    auto* r = static_cast<AdapterResult*>(u);
    r->status = status;
    r->adapter = adapter;
    r->message = std::string(FromWgpu(message));
  };
  try {
    ctx.Wait(w.InstanceRequestAdapter(ctx.instance(), &adapterOptions,
                                      WaitAnyInfo<WGPURequestAdapterCallbackInfo>(+onAdapter, &ar)),
             options.requestTimeoutNs);
  } catch (const GpuError& e) {
    (void)arOwner.release();
    // Rethrown under its own stage, so a caller can tell a wait that failed from an adapter that
    // was refused.
    throw GpuError(GpuError::Stage::AdapterWait, e.what(), e.detail());
  }
  // Ownership is taken before the status is checked, so the handle is released on the error path
  // too.
  ctx.adapter_.reset(ar.adapter);
  if (ar.status != WGPURequestAdapterStatus_Success || !ar.adapter) {
    throw GpuError(GpuError::Stage::Adapter,
                   std::string("no ") + BackendName(options.backend) + " adapter at feature level " +
                       (options.featureLevel == WGPUFeatureLevel_Core ? "core" : "compatibility") + ": " +
                       ar.message,
                   ar.message);
  }

  WGPUAdapterInfo info{};
  // A failed query is not fatal: the backend and name just keep their initial values. The strings
  // belong to info, so they are copied before its members are freed. A device "A" with description
  // "B" gives "A / B", and an empty description adds no separator.
  if (w.AdapterGetInfo(ctx.adapter(), &info) == WGPUStatus_Success) {
    ctx.backend_ = info.backendType;
    ctx.adapterName_ = std::string(FromWgpu(info.device));
    std::string_view description = FromWgpu(info.description);
    if (!description.empty()) ctx.adapterName_ += std::string(" / ") + std::string(description);
    w.AdapterInfoFreeMembers(info);
  }

  // Runs once the adapter is known and before the device descriptor is filled from options. The
  // adapter has been chosen by now, so a different backend or power preference set here would have
  // no effect on it.
  if (options.configureDevice) options.configureDevice(w, ctx.adapter(), options);

  auto callbacks = std::make_shared<DeviceHandlers>();
  callbacks->onUncapturedError = options.onUncapturedError;
  callbacks->onDeviceLost = options.onDeviceLost;
  callbacks->onLogging = options.onLogging;
  {
    // Registration comes before the device request because the descriptor carries the id, and a
    // callback may arrive as soon as the device exists.
    std::lock_guard lock(g_registryMutex);
    ctx.callbacksId_ = g_nextId++;
    Registry().emplace(ctx.callbacksId_, std::move(callbacks));
  }
  void* key = reinterpret_cast<void*>(uintptr_t(ctx.callbacksId_));

  WGPUDeviceDescriptor deviceDesc{};
  deviceDesc.label = ToWgpu(options.label);
  deviceDesc.requiredFeatureCount = options.requiredFeatures.size();
  deviceDesc.requiredFeatures = options.requiredFeatures.data();
  WGPULimits limits = UndefinedLimits();
  if (options.requiredLimits) limits = *options.requiredLimits;
  // The caller's limits may still point to a chain; only the stage limits added below may hang
  // here.
  limits.nextInChain = nullptr;
  WGPUCompatibilityModeLimits stageLimits{};
  // Asks for the adapter's own compatibility-mode stage limits, and only at the compatibility
  // level. If the query fails, nothing is chained and the request goes on without them.
  if (options.adapterStageStorageLimits && options.featureLevel == WGPUFeatureLevel_Compatibility) {
    WGPULimits adapterLimits{};
    WGPUCompatibilityModeLimits adapterStage{};
    adapterStage.chain.sType = WGPUSType_CompatibilityModeLimits;
    adapterLimits.nextInChain = &adapterStage.chain;
    if (w.AdapterGetLimits(ctx.adapter(), &adapterLimits) == WGPUStatus_Success) {
      stageLimits = adapterStage;
      // The copy is linked into a new chain, so it must not bring along a link from the query.
      stageLimits.chain.next = nullptr;
      limits.nextInChain = &stageLimits.chain;
    }
  }
  // Stage limits alone are enough to need this pointer; the other limits are then all undefined,
  // which asks for the defaults.
  if (options.requiredLimits || limits.nextInChain) deviceDesc.requiredLimits = &limits;
  // These arrays only borrow the characters of the strings in options, so neither may change
  // before the request has been made.
  std::vector<const char*> enabled, disabled;
  for (const std::string& t : options.enabledToggles) enabled.push_back(t.c_str());
  for (const std::string& t : options.disabledToggles) disabled.push_back(t.c_str());
  WGPUDawnTogglesDescriptor toggles{};
  toggles.chain.sType = WGPUSType_DawnTogglesDescriptor;
  toggles.enabledToggleCount = enabled.size();
  toggles.enabledToggles = enabled.data();
  toggles.disabledToggleCount = disabled.size();
  toggles.disabledToggles = disabled.data();
  // With toggles present, their descriptor becomes the head and the caller's chain follows it;
  // without any, the caller's chain is attached directly. Either way the caller's extensions are
  // kept.
  if (!enabled.empty() || !disabled.empty()) {
    toggles.chain.next = options.deviceChain;
    deviceDesc.nextInChain = &toggles.chain;
  } else {
    deviceDesc.nextInChain = options.deviceChain;
  }
  deviceDesc.defaultQueue.label = ToWgpu(options.label);
  // Spontaneous callbacks may fire on any thread and outside any wait, so OnDeviceLost relies on
  // the registry lock.
  deviceDesc.deviceLostCallbackInfo.mode = WGPUCallbackMode_AllowSpontaneous;
  deviceDesc.deviceLostCallbackInfo.callback = OnDeviceLost;
  deviceDesc.deviceLostCallbackInfo.userdata1 = key;
  deviceDesc.uncapturedErrorCallbackInfo.callback = OnUncapturedError;
  deviceDesc.uncapturedErrorCallbackInfo.userdata1 = key;

  auto onDevice = [](WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView message, void* u, void*) {
    auto* r = static_cast<DeviceResult*>(u);
    r->status = status;
    r->device = device;
    r->message = std::string(FromWgpu(message));
  };
  try {
    ctx.Wait(w.AdapterRequestDevice(ctx.adapter(), &deviceDesc,
                                    WaitAnyInfo<WGPURequestDeviceCallbackInfo>(+onDevice, &dr)),
             options.requestTimeoutNs);
  } catch (const GpuError& e) {
    (void)drOwner.release();
    throw GpuError(GpuError::Stage::DeviceWait, e.what(), e.detail());
  }
  ctx.device_.reset(dr.device);
  if (dr.status != WGPURequestDeviceStatus_Success || !dr.device)
    throw GpuError(GpuError::Stage::Device, "device request failed: " + dr.message, dr.message);
  if (options.onLogging) {
    WGPULoggingCallbackInfo logging{};
    logging.callback = OnLogging;
    logging.userdata1 = key;
    w.DeviceSetLoggingCallback(ctx.device(), logging);
  }
  // DeviceGetQueue returns a reference of its own, which queue_ then holds until Close().
  ctx.queue_.reset(w.DeviceGetQueue(ctx.device()));
  return ctx;
}

WGPULimits UndefinedLimits() {
  WGPULimits l{};
  // Every field is a u32 or a u64; the u64 ones are the binding and buffer sizes.
  auto* words = reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(&l) + sizeof(l.nextInChain));
  std::fill(words, words + (sizeof(l) - sizeof(l.nextInChain)) / 4, WGPU_LIMIT_U32_UNDEFINED);
  l.maxUniformBufferBindingSize = WGPU_LIMIT_U64_UNDEFINED;
  l.maxStorageBufferBindingSize = WGPU_LIMIT_U64_UNDEFINED;
  l.maxBufferSize = WGPU_LIMIT_U64_UNDEFINED;
  return l;
}

// Move assignment calls Close() on this new object first, so the members' initial values must make
// Close() do nothing.
GpuContext::GpuContext(GpuContext&& o) noexcept { *this = std::move(o); }

GpuContext& GpuContext::operator=(GpuContext&& o) noexcept {
  if (this != &o) {
    // Releases what this context held while its own procs_ is still in place, since Close() may
    // call through it.
    Close();
    procs_ = std::exchange(o.procs_, nullptr);
    // Zeroing the source's id keeps its destructor from unregistering handlers that now belong to
    // this context.
    callbacksId_ = std::exchange(o.callbacksId_, 0);
    instance_ = std::move(o.instance_);
    adapter_ = std::move(o.adapter_);
    device_ = std::move(o.device_);
    queue_ = std::move(o.queue_);
    backend_ = o.backend_;
    adapterName_ = std::move(o.adapterName_);
  }
  return *this;
}

GpuContext::~GpuContext() { Close(); }

// Can be called repeatedly: the id is zeroed and the handles are empty after the first call. The
// lock ends with the block below, before the device is released, because its lost callback may run
// during the release and takes the same lock.
void GpuContext::Close() {
  if (callbacksId_) {
    // Unregister first: losing the device is expected from here on.
    std::lock_guard lock(g_registryMutex);
    Registry().erase(callbacksId_);
    callbacksId_ = 0;
  }
  queue_.reset();
  device_.reset();
  adapter_.reset();
  // Lets callbacks made ready by the releases above run while the instance is still held. The null
  // check also covers a moved-from context, whose procs_ is null.
  if (instance_) procs_->InstanceProcessEvents(instance_.get());
  instance_.reset();
}

void GpuContext::Wait(WGPUFuture future, uint64_t timeoutNs) const { WaitFor(*procs_, instance(), future, timeoutNs); }

// Blocks for at most timeoutNs nanoseconds. On normal return the future's callback has run on this
// thread, so its result can be read. An id of 0 means no operation was started, and a wait that
// succeeds without marking the future complete counts as a failure.
void WaitFor(const Procs& procs, WGPUInstance instance, WGPUFuture future, uint64_t timeoutNs) {
  if (future.id == 0) throw GpuError("invalid WebGPU future");
  WGPUFutureWaitInfo info{future, WGPU_FALSE};
  WGPUWaitStatus status = procs.InstanceWaitAny(instance, 1, &info, timeoutNs);
  if (status == WGPUWaitStatus_TimedOut)
    throw GpuError(GpuError::Stage::Other, "timed out waiting for the GPU", WaitStatusName(status));
  if (status != WGPUWaitStatus_Success || !info.completed)
    throw GpuError(GpuError::Stage::Other,
                   "wgpuInstanceWaitAny failed (status " + std::to_string(unsigned(status)) + ")",
                   WaitStatusName(status));
}

void GpuContext::ProcessEvents() const { procs_->InstanceProcessEvents(instance()); }

// Covers the work submitted to the queue before this call; later submissions are not waited for.
void GpuContext::WaitIdle() const {
  WGPUQueueWorkDoneStatus status = WGPUQueueWorkDoneStatus_Error;
  auto onDone = [](WGPUQueueWorkDoneStatus s, WGPUStringView, void* u, void*) {
    *static_cast<WGPUQueueWorkDoneStatus*>(u) = s;
  };
  Wait(procs_->QueueOnSubmittedWorkDone(queue(), WaitAnyInfo<WGPUQueueWorkDoneCallbackInfo>(+onDone, &status)));
  if (status != WGPUQueueWorkDoneStatus_Success) throw GpuError("queue work did not complete");
}

void GpuContext::PushErrorScope(WGPUErrorFilter filter) const { procs_->DevicePushErrorScope(device(), filter); }

std::optional<CaughtError> GpuContext::PopErrorScope() const {
  // The qualifier picks the free function; the bare name would find this member instead.
  return webgpu::PopErrorScope(*procs_, instance(), device());
}

// Takes the innermost scope off the device's stack, so each push needs one matching pop. An empty
// result means the scope caught nothing, while a pop that itself fails throws, so the two cannot
// be confused.
std::optional<CaughtError> PopErrorScope(const Procs& procs, WGPUInstance instance, WGPUDevice device,
                                         uint64_t timeoutNs) {
  struct Result {
    WGPUPopErrorScopeStatus status = WGPUPopErrorScopeStatus_Error;
    WGPUErrorType type = WGPUErrorType_Unknown;
    std::string message;
  } r;
  auto onPop = [](WGPUPopErrorScopeStatus status, WGPUErrorType type, WGPUStringView message, void* u, void*) {
    auto* res = static_cast<Result*>(u);
    res->status = status;
    res->type = type;
    res->message = std::string(FromWgpu(message));
  };
  WaitFor(procs, instance, procs.DevicePopErrorScope(device, WaitAnyInfo<WGPUPopErrorScopeCallbackInfo>(+onPop, &r)),
          timeoutNs);
  if (r.status != WGPUPopErrorScopeStatus_Success) throw GpuError("popping the error scope failed: " + r.message);
  if (r.type == WGPUErrorType_NoError) return std::nullopt;
  return CaughtError{r.type, std::move(r.message)};
}

// Invalid WGSL does not throw here: WebGPU reports it as a device error, and CompilationMessages()
// gives the details.
ShaderModule GpuContext::CreateWgslModule(std::string_view code, std::string_view label) const {
  WGPUShaderSourceWGSL source{};
  source.chain.sType = WGPUSType_ShaderSourceWGSL;
  source.code = ToWgpu(code);
  WGPUShaderModuleDescriptor desc{};
  desc.nextInChain = &source.chain;
  desc.label = ToWgpu(label);
  return ShaderModule(procs_->DeviceCreateShaderModule(device(), &desc));
}

std::vector<CompilationMessage> GpuContext::CompilationMessages(WGPUShaderModule module) const {
  std::vector<CompilationMessage> out;
  auto onInfo = [](WGPUCompilationInfoRequestStatus status, const WGPUCompilationInfo* info, void* u, void*) {
    // A failed request leaves the list empty, just as a module without messages does.
    if (status != WGPUCompilationInfoRequestStatus_Success || !info) return;
    auto* msgs = static_cast<std::vector<CompilationMessage>*>(u);
    for (size_t i = 0; i < info->messageCount; ++i) {
      const WGPUCompilationMessage& m = info->messages[i];
      // The text is copied because the compilation info is valid only during the callback.
      msgs->push_back({m.type, std::string(FromWgpu(m.message)), m.lineNum, m.linePos});
    }
  };
  Wait(procs_->ShaderModuleGetCompilationInfo(module, WaitAnyInfo<WGPUCompilationInfoCallbackInfo>(+onInfo, &out)));
  return out;
}

// Taking the command buffer by value ends its use here, which fits WebGPU's rule that it can be
// submitted only once.
void GpuContext::Submit(CommandBuffer commands) const {
  WGPUCommandBuffer raw = commands.get();
  procs_->QueueSubmit(queue(), 1, &raw);
}

// The buffer needs MapRead usage, and WebGPU wants an offset that is a multiple of 8 and a size
// that is a multiple of 4. Mapping completes only after submitted work that uses the buffer, so no
// separate WaitIdle() is needed.
std::vector<uint8_t> GpuContext::ReadBuffer(WGPUBuffer buffer, uint64_t offset, uint64_t size) const {
  struct Result {
    WGPUMapAsyncStatus status = WGPUMapAsyncStatus_Error;
    std::string message;
  } r;
  auto onMap = [](WGPUMapAsyncStatus status, WGPUStringView message, void* u, void*) {
    auto* res = static_cast<Result*>(u);
    res->status = status;
    res->message = std::string(FromWgpu(message));
  };
  Wait(procs_->BufferMapAsync(buffer, WGPUMapMode_Read, size_t(offset), size_t(size),
                              WaitAnyInfo<WGPUBufferMapCallbackInfo>(+onMap, &r)));
  if (r.status != WGPUMapAsyncStatus_Success) throw GpuError("mapping the buffer failed: " + r.message);
  const void* data = procs_->BufferGetConstMappedRange(buffer, size_t(offset), size_t(size));
  if (!data) {
    // Unmapped on this path too, since a mapped buffer cannot be used in a submit.
    procs_->BufferUnmap(buffer);
    throw GpuError("the mapped range is not available");
  }
  std::vector<uint8_t> out(size);
  // Must come before the unmap, which ends the validity of data.
  std::memcpy(out.data(), data, size);
  procs_->BufferUnmap(buffer);
  return out;
}

// Reads the first layer of one mip level and returns its rows tightly packed, top row first. The
// texture needs CopySrc usage, and bytesPerTexel must match its format, because it sets the row
// size for both the copy and the result.
std::vector<uint8_t> GpuContext::ReadTexture(WGPUTexture texture, uint32_t bytesPerTexel, uint32_t mipLevel) const {
  const Procs& w = *procs_;
  // Each level halves the size, rounded down but never below 1: a width of 100 is 12 at level 3,
  // and a width of 4 there would shift to 0 and becomes 1.
  const uint32_t width = std::max(1u, w.TextureGetWidth(texture) >> mipLevel);
  const uint32_t height = std::max(1u, w.TextureGetHeight(texture) >> mipLevel);
  // A row of 100 texels at 4 bytes takes 400 bytes; (400 + 255) / 256 is 2 in whole numbers, so
  // the padded row is 512.
  const uint32_t rowBytes = width * bytesPerTexel;
  // Buffer rows of a texture copy must be 256-byte aligned.
  const uint32_t paddedRow =
      (rowBytes + WGPU_COPY_BYTES_PER_ROW_ALIGNMENT - 1) / WGPU_COPY_BYTES_PER_ROW_ALIGNMENT *
      WGPU_COPY_BYTES_PER_ROW_ALIGNMENT;

  WGPUBufferDescriptor bufDesc{};
  bufDesc.label = ToWgpu("readback");
  bufDesc.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
  bufDesc.size = uint64_t(paddedRow) * height;
  Buffer staging(w.DeviceCreateBuffer(device(), &bufDesc));

  CommandEncoder encoder(w.DeviceCreateCommandEncoder(device(), nullptr));
  WGPUTexelCopyTextureInfo src{};
  src.texture = texture;
  src.mipLevel = mipLevel;
  src.aspect = WGPUTextureAspect_All;
  WGPUTexelCopyBufferInfo dst{};
  dst.layout.bytesPerRow = paddedRow;
  dst.layout.rowsPerImage = height;
  dst.buffer = staging.get();
  WGPUExtent3D extent{width, height, 1};
  w.CommandEncoderCopyTextureToBuffer(encoder.get(), &src, &dst, &extent);
  // The copy has to be submitted before ReadBuffer() maps the staging buffer, as the mapping waits
  // only for work already in the queue.
  Submit(CommandBuffer(w.CommandEncoderFinish(encoder.get(), nullptr)));

  std::vector<uint8_t> padded = ReadBuffer(staging.get(), 0, bufDesc.size);
  std::vector<uint8_t> out(size_t(rowBytes) * height);
  // Drops the padding by stepping 512 bytes in the source but 400 in the result, with the sizes
  // above. The size_t casts keep the offsets from being computed in 32 bits.
  for (uint32_t y = 0; y < height; ++y)
    std::memcpy(out.data() + size_t(y) * rowBytes, padded.data() + size_t(y) * paddedRow, rowBytes);
  return out;
}

}  // namespace halden::webgpu
