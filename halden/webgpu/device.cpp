/*
 * Starts and stops the WebGPU device and keeps the process-wide state around it. initialize makes
 * the instance once, drops any earlier device, creates the surface and hands GpuContext::Create
 * its options, with configure_device and the error callbacks attached. configure_device turns the
 * adapter's answers, the settings and the HALDEN_GFX_FLAGS list into limits, features and toggles.
 * A lost device is only recorded by its callback; fail_if_device_lost later makes it fatal.
 * shutdown undoes the start in an order that keeps the blob cache usable until the device is gone.
 */
#include "halden/webgpu/device.h"

#include <SDL.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "halden/halden.h"
#include "halden/webgpu/blob_cache.h"
#include "halden/webgpu/surface.h"

namespace halden::webgpu {

// Outlives individual devices: initialize creates it only when it is empty, and shutdown alone
// resets it.
Instance g_instance;
WGPUAdapter g_adapter = nullptr;
WGPUQueue g_queue = nullptr;
std::vector<std::string> g_gfxFlags;
// True only if the adapter offers BC textures and the "nobc" flag is absent, in which case the
// feature is also requested for the device.
bool g_bcTexturesSupported = false;
// Set by the "validate" flag; uncaptured errors are then logged and counted, and none of them is
// fatal.
bool g_logValidationErrors = false;
bool g_initialized = false;

namespace {
const Module Log{"halden::gpu"};

// Five seconds, in nanoseconds.
constexpr std::uint64_t kStartupWaitNs = 5'000'000'000ull;
// Caps the log in "validate" mode, where a faulty frame could repeat the same errors endlessly.
constexpr std::uint32_t kLoggedErrorLimit = 200;

// Optional so that release_device can destroy it at a chosen point; procs() may be called only
// while it holds a context.
std::optional<GpuContext> g_context;
WGPUAdapterInfo g_adapterInfo{};
// Tells configure_device that g_adapterInfo holds strings allocated by Dawn, which must be freed
// before the next query overwrites them.
bool g_haveAdapterInfo = false;
std::string g_adapterName = "Unknown";

// Published last: on_device_lost writes the reason and message first and then stores this flag, so
// a thread that sees true also sees the complete record.
std::atomic<bool> g_deviceLost{false};
WGPUDeviceLostReason g_deviceLostReason = WGPUDeviceLostReason_Unknown;
char g_deviceLostMessage[256] = {};
std::atomic<std::uint32_t> g_uncapturedErrors{0};

// Matches whole flags only, so "+nobc" does not count as "nobc".
bool has_flag(const std::vector<std::string>& flags, std::string_view flag) {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

bool contains_ignoring_case(std::string_view text, std::string_view word) {
  return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
           // The casts matter because tolower is undefined for negative values, which a plain char
           // can hold for non-ASCII bytes.
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

// Replaces only a null view; an empty string with storage passes through unchanged.
std::string_view or_unknown(std::string_view s) { return s.data() ? s : std::string_view("Unknown"); }

void set_sdl_error_with(const char* prefix, const std::string& message) {
  // The precision limits the detail to its first 512 bytes.
  SDL_SetError("%s%.*s", prefix, static_cast<int>(std::min<std::size_t>(message.size(), 512)), message.c_str());
}

// Chooses between three outcomes: counted logging in "validate" mode, a fatal report once startup
// has finished, and a warning before that, when a failed attempt may still be followed by another.
void on_uncaptured_error(WGPUErrorType type, std::string_view message) {
  if (g_logValidationErrors) {
    // fetch_add returns the count before this error, so counts 0 to 199 are logged, which makes
    // 200 messages.
    if (g_uncapturedErrors.fetch_add(1) < kLoggedErrorLimit)
      Log.report(HALDEN_LOG_ERROR, "WebGPU error {}: {}", static_cast<std::uint32_t>(type), message);
    return;
  }
  if (g_initialized) Log.fatal("WebGPU error {}: {}", static_cast<std::uint32_t>(type), message);
  Log.report(HALDEN_LOG_WARNING, "WebGPU error {}: {}", static_cast<std::uint32_t>(type), message);
}

void on_device_lost(WGPUDeviceLostReason reason, std::string_view message) {
  if (reason == WGPUDeviceLostReason_Destroyed) return;  // our own release
  // Cuts the text to 255 bytes, leaving room for the terminating zero.
  const std::size_t n = std::min<std::size_t>(message.size(), sizeof g_deviceLostMessage - 1);
  if (n) std::memcpy(g_deviceLostMessage, message.data(), n);
  g_deviceLostMessage[n] = '\0';
  g_deviceLostReason = reason;
  g_deviceLost.store(true);
}

void on_logging(WGPULoggingType type, std::string_view message) {
  // A type the switch does not know keeps the fatal level.
  HaldenLogLevel level = HALDEN_LOG_FATAL;
  switch (type) {
    case WGPULoggingType_Verbose: level = HALDEN_LOG_DEBUG; break;
    case WGPULoggingType_Info: level = HALDEN_LOG_INFO; break;
    case WGPULoggingType_Warning: level = HALDEN_LOG_WARNING; break;
    case WGPULoggingType_Error: level = HALDEN_LOG_ERROR; break;
    default: break;
  }
  Log.report(level, "WebGPU message: {}", message);
}

// Adapter information, flags, compatibility switches, limits, features and
// toggles: everything decided from the adapter before the device is asked for.
void configure_device(const Procs& w, WGPUAdapter adapter, ContextOptions& options) {
  if (g_haveAdapterInfo) w.AdapterInfoFreeMembers(g_adapterInfo);
  g_adapterInfo = {};
  g_haveAdapterInfo = w.AdapterGetInfo(adapter, &g_adapterInfo) == WGPUStatus_Success;
  const WGPUAdapterInfo& info = g_adapterInfo;
  g_backendType = info.backendType;
  const std::string_view device = FromWgpu(info.device);
  g_adapterName = info.device.data ? std::string(device) : "Unknown";

  const char* flagText = std::getenv("HALDEN_GFX_FLAGS");
  // An unset variable gives an empty list, as an empty one does.
  g_gfxFlags = parse_gfx_flags(flagText ? flagText : "");

  const bool adreno =
      is_qualcomm_adreno(FromWgpu(info.vendor), device, FromWgpu(info.description), info.vendorID);
  const VertexFetchChoice fetch = choose_vertex_fetch(g_gfxFlags, g_config.vertexFetchMode, adreno);
  g_safeVertexFetch = fetch.on;
  g_shaderDebug = shader_debug_bits(g_gfxFlags);
  Log.report(HALDEN_LOG_INFO, "GPU compatibility vertex fetch {} on {}", fetch.description, g_adapterName);
  const char* api = BackendName(info.backendType);
  Log.report(HALDEN_LOG_INFO, "Graphics adapter information\n  API: {}\n  Device: {} ({})\n  Driver: {}",
             std::string_view(api) == "Undefined" ? "" : api, or_unknown(device), adapter_type_name(info.adapterType),
             or_unknown(FromWgpu(info.description)));

  WGPULimits adapterLimits{};
  WGPUCompatibilityModeLimits stage{};
  // The extra record is chained only at compatibility level; otherwise its fields stay 0 and are
  // not printed.
  stage.chain.sType = WGPUSType_CompatibilityModeLimits;
  const bool compat = options.featureLevel == WGPUFeatureLevel_Compatibility;
  if (compat) adapterLimits.nextInChain = &stage.chain;
  // When the query fails the limits become undefined, and required_limits passes that on: even the
  // larger of 0xFFFFFFFF and 64 is still the undefined value.
  if (w.AdapterGetLimits(adapter, &adapterLimits) != WGPUStatus_Success) adapterLimits = UndefinedLimits();
  const WGPULimits limits = required_limits(adapterLimits);
  std::string text = fmt::format(
      "Using limits:\n  maxTextureDimension1D: {}\n  maxTextureDimension2D: {}\n  maxTextureDimension3D: {}\n"
      "  maxTextureArrayLayers: {}\n  maxDynamicStorageBuffersPerPipelineLayout: {}\n"
      "  maxStorageBuffersPerShaderStage: {}\n  minUniformBufferOffsetAlignment: {}\n"
      "  minStorageBufferOffsetAlignment: {}",
      limits.maxTextureDimension1D, limits.maxTextureDimension2D, limits.maxTextureDimension3D,
      limits.maxTextureArrayLayers, limits.maxDynamicStorageBuffersPerPipelineLayout,
      limits.maxStorageBuffersPerShaderStage, limits.minUniformBufferOffsetAlignment,
      limits.minStorageBufferOffsetAlignment);
  // At compatibility level the per-stage storage limits default to 0; the
  // context asks for the adapter's (the static bind group needs 2 in the vertex stage).
  if (compat)
    text += fmt::format(
        "\n  maxStorageBuffersInVertexStage: {}\n  maxStorageTexturesInVertexStage: {}\n"
        "  maxStorageBuffersInFragmentStage: {}\n  maxStorageTexturesInFragmentStage: {}",
        stage.maxStorageBuffersInVertexStage, stage.maxStorageTexturesInVertexStage,
        stage.maxStorageBuffersInFragmentStage, stage.maxStorageTexturesInFragmentStage);
  Log.report(HALDEN_LOG_INFO, "{}", text);
  options.requiredLimits = limits;
  options.adapterStageStorageLimits = true;

  options.requiredFeatures.clear();
  g_bcTexturesSupported = false;
  // The two Dawn features the spatial upscaler's path asks for, on Metal only.
  const auto metalA = static_cast<WGPUFeatureName>(0x00050024), metalB = static_cast<WGPUFeatureName>(0x0005002A);
  // Both or neither: one of the pair alone is not requested.
  if (g_backendType == WGPUBackendType_Metal && w.AdapterHasFeature(adapter, metalA) &&
      w.AdapterHasFeature(adapter, metalB)) {
    options.requiredFeatures.push_back(metalA);
    options.requiredFeatures.push_back(metalB);
  }
  WGPUSupportedFeatures features{};
  w.AdapterGetFeatures(adapter, &features);
  bool implicitSync = false;
  // A device request fails if it names a feature the adapter lacks, so the list is built from what
  // the adapter reports.
  for (std::size_t i = 0; i < features.featureCount; ++i) {
    const WGPUFeatureName f = features.features[i];
    if (f == WGPUFeatureName_TextureCompressionBC && !has_flag(g_gfxFlags, "nobc")) {
      options.requiredFeatures.push_back(f);
      g_bcTexturesSupported = true;
    } else if (f == WGPUFeatureName_ImplicitDeviceSynchronization) {
      options.requiredFeatures.push_back(f);
      implicitSync = true;
    }
  }
  // Dawn allocated the array, so it is freed here, once the loop no longer reads it.
  w.SupportedFeaturesFreeMembers(features);
  if (!implicitSync)
    Log.report(HALDEN_LOG_WARNING,
               "Adapter does not support ImplicitDeviceSynchronization; multi-threaded presentation is not safe on "
               "this device.");

  DawnToggles toggles = dawn_toggles(g_gfxFlags, g_backendType);
  options.enabledToggles = std::move(toggles.enabled);
  options.disabledToggles = std::move(toggles.disabled);
  // The same flag keeps dawn_toggles from adding "skip_validation", so validation runs and its
  // errors are logged together.
  g_logValidationErrors = has_flag(g_gfxFlags, "validate");
  if (!g_gfxFlags.empty()) Log.report(HALDEN_LOG_INFO, "Graphics debug flags: {}", fmt::join(g_gfxFlags, ","));
}

// Clears the plain handles before the context, so none is left pointing at a destroyed device. The
// loss record is reset after the context, which also wipes anything reported during the teardown.
// Calling it without a device is harmless, as initialize does on a first start.
void release_device() {
  g_queue = nullptr;
  g_device = nullptr;
  g_adapter = nullptr;
  g_context.reset();
  g_deviceLostReason = WGPUDeviceLostReason_Unknown;
  g_deviceLost.store(false);
  g_backendType = WGPUBackendType_Undefined;
}
}  // namespace

WGPUBackendType requested_backend_type(std::uint32_t backend) {
  switch (backend) {
    case HALDEN_BACKEND_D3D11: return WGPUBackendType_D3D11;
    case HALDEN_BACKEND_D3D12: return WGPUBackendType_D3D12;
    case HALDEN_BACKEND_METAL: return WGPUBackendType_Metal;
    case HALDEN_BACKEND_VULKAN: return WGPUBackendType_Vulkan;
    case HALDEN_BACKEND_OPENGL: return WGPUBackendType_OpenGL;
    case HALDEN_BACKEND_OPENGLES: return WGPUBackendType_OpenGLES;
    case HALDEN_BACKEND_WEBGPU: return WGPUBackendType_WebGPU;
    // An unknown number falls back to the Null backend and is not rejected.
    default: return WGPUBackendType_Null;
  }
}

// Splits at commas, trims spaces and drops empty pieces: "nobc, +foo,,validate" gives "nobc",
// "+foo" and "validate". Order and duplicates are kept.
std::vector<std::string> parse_gfx_flags(std::string_view text) {
  std::vector<std::string> flags;
  std::size_t start = 0;
  // `<=` together with the step past the comma ends the loop: for "a" the end is 1, the next start
  // is 2, and 2 > 1 stops it.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (!piece.empty()) flags.emplace_back(piece);
    start = end + 1;
  }
  return flags;
}

// One match among the four tests is enough, so an adapter that leaves its vendor text empty can
// still be recognized by its device name or id.
bool is_qualcomm_adreno(std::string_view vendor, std::string_view device, std::string_view description,
                        std::uint32_t vendorId) {
  return contains_ignoring_case(vendor, "qualcomm") || contains_ignoring_case(device, "adreno") ||
         contains_ignoring_case(description, "qualcomm") || vendorId == 0x5143;
}

// The order of the tests is the priority: debug flags beat the setting, and the setting beats
// detection. With both flags given, "nosafefetch" wins. A mode other than 1 or 2 means automatic.
VertexFetchChoice choose_vertex_fetch(const std::vector<std::string>& flags, std::uint32_t mode, bool adreno) {
  if (has_flag(flags, "nosafefetch")) return {false, "off (debug flag)"};
  if (has_flag(flags, "safefetch")) return {true, "on (debug flag)"};
  if (mode == 2) return {false, "off (setting)"};
  if (mode == 1) return {true, "on (setting)"};
  if (adreno) return {true, "on (auto: Qualcomm Adreno)"};
  return {false, "off (auto)"};
}

// Each flag owns one bit, so they combine: "notex,dumpwgsl" gives 1 | 4 = 5.
std::uint32_t shader_debug_bits(const std::vector<std::string>& flags) {
  std::uint32_t bits = 0;
  if (has_flag(flags, "notex")) bits |= 1;
  if (has_flag(flags, "uvvis")) bits |= 2;
  if (has_flag(flags, "dumpwgsl")) bits |= 4;
  return bits;
}

// Copies only the limits the renderer names and leaves the rest undefined, which requests the
// defaults for them.
WGPULimits required_limits(const WGPULimits& adapter) {
  WGPULimits l = UndefinedLimits();
  // An adapter value of 0 is taken as not reported and becomes undefined, since a literal 0 would
  // be a request for nothing.
  auto take = [](std::uint32_t v) { return v == 0 ? WGPU_LIMIT_U32_UNDEFINED : v; };
  l.maxTextureDimension1D = take(adapter.maxTextureDimension1D);
  l.maxTextureDimension2D = take(adapter.maxTextureDimension2D);
  l.maxTextureDimension3D = take(adapter.maxTextureDimension3D);
  l.maxTextureArrayLayers = take(adapter.maxTextureArrayLayers);
  l.maxDynamicStorageBuffersPerPipelineLayout = take(adapter.maxDynamicStorageBuffersPerPipelineLayout);
  l.maxStorageBuffersPerShaderStage = take(adapter.maxStorageBuffersPerShaderStage);
  // For alignments a smaller number is the stronger demand, so raising it is always granted. An
  // adapter with 32 yields 64 here, and one with 256 keeps 256.
  l.minUniformBufferOffsetAlignment = std::max(adapter.minUniformBufferOffsetAlignment, 64u);
  l.minStorageBufferOffsetAlignment = std::max(adapter.minStorageBufferOffsetAlignment, 16u);
  return l;
}

DawnToggles dawn_toggles(const std::vector<std::string>& flags, WGPUBackendType backend) {
  DawnToggles t;
  t.enabled = {"use_dxc", "use_user_defined_labels_in_backend", "disable_symbol_renaming",
               "enable_immediate_error_handling"};
  if (!has_flag(flags, "validate")) t.enabled.emplace_back("skip_validation");
  // Shaders index vertex data with indices that disc data and mods supply, so
  // robust access stays on unless asked off.
  if (has_flag(flags, "norobust")) t.enabled.emplace_back("disable_robustness");
  if (backend == WGPUBackendType_Vulkan && !has_flag(flags, "nomono"))
    t.enabled.emplace_back("vulkan_monolithic_pipeline_cache");
  // Passes toggles through by name: "+foo" enables "foo" and "-foo" disables it. A lone sign has
  // no name and is skipped.
  for (const std::string& f : flags) {
    if (f.size() < 2) continue;
    if (f[0] == '+') t.enabled.push_back(f.substr(1));
    if (f[0] == '-') t.disabled.push_back(f.substr(1));
  }
  return t;
}

const char* adapter_type_name(WGPUAdapterType type) {
  switch (type) {
    case WGPUAdapterType_DiscreteGPU: return "DiscreteGPU";
    case WGPUAdapterType_IntegratedGPU: return "IntegratedGPU";
    case WGPUAdapterType_CPU: return "CPU";
    default: return "Unknown";
  }
}

const char* device_lost_reason_name(WGPUDeviceLostReason reason) {
  switch (reason) {
    case WGPUDeviceLostReason_Unknown: return "Unknown";
    case WGPUDeviceLostReason_Destroyed: return "Destroyed";
    case WGPUDeviceLostReason_CallbackCancelled: return "CallbackCancelled";
    case WGPUDeviceLostReason_FailedCreation: return "FailedCreation";
    default: return "";
  }
}

// May be called again, for instance with another backend after a failure, because it starts by
// releasing the earlier device. On false the caller finds the reason in SDL's error text where
// this function sets it, and failureLevel lets a caller with a fallback keep the log quiet.
bool initialize(std::uint32_t backend, HaldenLogLevel failureLevel) {
  if (!g_instance) {
    Log.report(HALDEN_LOG_INFO, "Creating WebGPU instance");
    try {
      g_instance = GpuContext::NewInstance();
    } catch (const std::exception& e) {
      Log.report(HALDEN_LOG_ERROR, "Failed to create WebGPU instance");
      SDL_SetError("%s", e.what());
      return false;
    }
  }
  const WGPUBackendType type = requested_backend_type(backend);
  Log.report(HALDEN_LOG_INFO, "Attempting to initialize {}", BackendName(type));
  release_device();

  {
    // The lock covers only the creation of the surface and is released before the device request,
    // which may wait for seconds.
    SurfaceLock lock;
    if (!create_surface()) return false;
  }

  ContextOptions options;
  options.backend = type;
  // Dawn offers nothing above compatibility level on OpenGL.
  options.featureLevel = type == WGPUBackendType_OpenGL || type == WGPUBackendType_OpenGLES
                             ? WGPUFeatureLevel_Compatibility
                             : WGPUFeatureLevel_Core;
  options.powerPreference = WGPUPowerPreference_HighPerformance;
  options.instance = g_instance.get();
  options.compatibleSurface = g_surface.get();
  options.requestTimeoutNs = kStartupWaitNs;
  options.label.clear();
  // Receives these same options by reference and fills in limits, features and toggles once the
  // adapter is known.
  options.configureDevice = configure_device;
  options.onUncapturedError = on_uncaptured_error;
  options.onDeviceLost = on_device_lost;
  options.onLogging = on_logging;
  // Chained after the toggles; Dawn keeps the function pointers, not the record.
  WGPUDawnCacheDeviceDescriptor cache{};
  cache.chain.sType = WGPUSType_DawnCacheDeviceDescriptor;
  // Captures nothing, which lets it convert to the plain function pointer Dawn expects.
  cache.loadDataFunction = [](const void* key, size_t keySize, void* value, size_t valueSize, void* user) {
    return static_cast<size_t>(load_from_cache(key, keySize, value, valueSize, user));
  };
  cache.storeDataFunction = [](const void* key, size_t keySize, const void* value, size_t valueSize, void* user) {
    store_to_cache(key, keySize, value, valueSize, user);
  };
  options.deviceChain = &cache.chain;
  try {
    // If Create throws, g_context stays empty, as release_device left it.
    g_context.emplace(GpuContext::Create(options));
  } catch (const GpuError& e) {
    // The two wait stages mean that the deadline passed, and they get their own SDL message; the
    // other two mean that the request was answered with a refusal, whose detail is passed on.
    switch (e.stage()) {
      case GpuError::Stage::AdapterWait:
        Log.report(failureLevel, "Failed to create {} adapter: {}", BackendName(type), e.detail());
        SDL_SetError("Graphics adapter request did not complete within its startup deadline");
        break;
      case GpuError::Stage::Adapter:
        // Takes the smaller of the two levels, so this detail line never ranks above
        // HALDEN_LOG_WARNING in the enum's order.
        Log.report(std::min(failureLevel, HALDEN_LOG_WARNING), "Adapter request failed: {}", e.detail());
        set_sdl_error_with("Graphics adapter unavailable: ", e.detail());
        Log.report(failureLevel, "No {} adapter is available on this system", BackendName(type));
        break;
      case GpuError::Stage::DeviceWait:
        Log.report(failureLevel, "Failed to create device: {}", e.detail());
        SDL_SetError("Graphics device request did not complete within its startup deadline");
        break;
      case GpuError::Stage::Device:
        Log.report(std::min(failureLevel, HALDEN_LOG_WARNING), "Device request failed: {}", e.detail());
        set_sdl_error_with("Graphics device unavailable: ", e.detail());
        break;
      default:
        Log.report(failureLevel, "Failed to initialize {}: {}", BackendName(type), e.what());
        SDL_SetError("%s", e.what());
        break;
    }
    return false;
  } catch (const std::exception& e) {
    Log.report(failureLevel, "Failed to initialize {}: {}", BackendName(type), e.what());
    SDL_SetError("%s", e.what());
    return false;
  }
  // Plain copies of the context's handles; release_device clears them without releasing them, so
  // they are valid only as long as g_context.
  g_adapter = g_context->adapter();
  g_device = g_context->device();
  g_queue = g_context->queue();
  if (!setup_presentation()) return false;
  // Set last: during a first start, uncaptured errors up to this point are warnings and not fatal.
  g_initialized = true;
  return true;
}

// The pointer is good until configure_device assigns the name of another adapter.
const char* adapter_name() { return g_adapterName.c_str(); }

const Procs& procs() { return g_context->wgpu(); }

// Costs one atomic load while the device is healthy. The reason and message are read only after
// the flag, as their writer requires.
void fail_if_device_lost() {
  if (!g_deviceLost.load()) return;
  // Never unlocked: the report ends the process, and a second caller waits for that.
  static std::mutex fatalMutex;
  fatalMutex.lock();
  const char* reason = device_lost_reason_name(g_deviceLostReason);
  if (g_deviceLostMessage[0])
    Log.fatal("WebGPU device was lost ({}: {}). Rendering cannot continue safely; restart the application.", reason,
              g_deviceLostMessage);
  Log.fatal("WebGPU device was lost ({}). Rendering cannot continue safely; restart the application.", reason);
}

void serialize_pipeline_caches() {
  if (!g_device || g_backendType != WGPUBackendType_Vulkan) return;
  using IdleTasks = void (*)(const WGPUDevice&);  // a wgpu::Device holds only the handle
  static IdleTasks performIdleTasks = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    // NOLOAD finds the library only if it is already in the process, so the path must be the one
    // the loader used. If the library or the symbol is not found, the pointer stays null and the
    // function does nothing.
    if (void* lib = dlopen(DawnLibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD)) {
      performIdleTasks =
          reinterpret_cast<IdleTasks>(dlsym(lib, "_ZN4dawn6native16PerformIdleTasksERKN4wgpu6DeviceE"));
      dlclose(lib);  // still loaded: the loader keeps its own reference
    }
  });
  if (performIdleTasks) performIdleTasks(g_device);
}

// Serializing needs a live device, so it comes first. The cache closes last, because that work can
// still store blobs, and a store after the close would open the file again. Clearing g_initialized
// early keeps errors during the teardown from being fatal.
void shutdown() {
  serialize_pipeline_caches();
  g_initialized = false;
  release_presentation();
  release_surface();
  release_device();
  g_instance.reset();
  cache_shutdown();
}

}  // namespace halden::webgpu
