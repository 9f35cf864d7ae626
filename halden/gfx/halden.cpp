// The renderer's flat interface: start-up (window, events, back-end choice,
// device), shut-down in reverse, and the settings and frame entry points.
#include "halden/halden.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "halden/gfx/device.h"
#include "halden/gfx/frame_worker.h"
#include "halden/gfx/gx.h"
#include "halden/gfx/imgui.h"
#include "halden/gfx/shader_gen.h"
#include "halden/gfx/texture_replacement.h"
#include "halden/gfx/frame_interpolation.h"
#include "halden/input/controller_table.h"
#include "halden/webgpu/device.h"
#include "halden/webgpu/surface.h"
#include "halden/window/window.h"

namespace halden {

void (*g_frameWorkerWaitCallback)() = nullptr;
std::uint64_t g_presentScheduleBaseNanos = 0, g_presentScheduleIntervalNanos = 0;
std::atomic<bool> g_metalfxRequested{false};
std::atomic<bool> g_metalfxSupported{false};
std::atomic<std::uint32_t> g_metalfxStatus{0};

namespace webgpu::metalfx {
// The spatial upscaler exists only on Apple systems.
bool supported(WGPUDevice, WGPUBackendType) { return false; }
}  // namespace webgpu::metalfx

namespace {
const Module Log{"halden"};

// Vulkan first where a driver offers it; Dawn offers OpenGL ES on Mesa.
constexpr HaldenBackend PreferredBackendOrder[] = {HALDEN_BACKEND_VULKAN, HALDEN_BACKEND_OPENGLES,
                                                   HALDEN_BACKEND_NULL};

// Set as the last step of a successful start-up and cleared by the first halden_update, which
// starts the input module then.
bool g_initialFrame = false;
bool g_windowStarted = false;  // the window layer is up, so shut-down has work
HaldenLogCallback g_runtimeLog = nullptr;

const char* backend_name(std::uint32_t backend) {
  switch (backend) {
    case HALDEN_BACKEND_AUTO: return "Auto";
    case HALDEN_BACKEND_D3D11: return "D3D11";
    case HALDEN_BACKEND_D3D12: return "D3D12";
    case HALDEN_BACKEND_METAL: return "Metal";
    case HALDEN_BACKEND_VULKAN: return "Vulkan";
    case HALDEN_BACKEND_OPENGL: return "OpenGL";
    case HALDEN_BACKEND_OPENGLES: return "OpenGLES";
    case HALDEN_BACKEND_WEBGPU: return "WebGPU";
    case HALDEN_BACKEND_NULL: return "Null";
    default: return "Unknown";
  }
}

// Narrows the length for the runtime's callback. It calls g_runtimeLog without a test, so it may
// be installed only while that pointer is set; start-up assigns the pointer first for this reason.
void forward_log(HaldenLogLevel level, const char* module, const char* text, std::size_t length) {
  g_runtimeLog(level, module, text, static_cast<std::uint32_t>(length));
}

// Texts of the start-up record: the caller's copied, SDL's defaults taken over;
// none is freed while the process runs.
const char* duplicate(const char* text) { return text ? SDL_strdup(text) : nullptr; }

// SDL returns null when it cannot find or create the folder; an allocated empty string replaces
// it, so the configuration still gets text.
const char* pref_path(const char* appName) {
  char* path = SDL_GetPrefPath("", appName);
  return path ? path : SDL_strdup("");
}

// The two failures are kept apart because the caller logs a missing window itself, while
// webgpu::initialize reports a device failure at the level it was given.
enum class Attempt { Started, NoWindow, NoDevice };

// `failureLevel`: how loudly the device reports why it failed (see webgpu::initialize).
Attempt start_backend(std::uint32_t backend, HaldenLogLevel failureLevel = HALDEN_LOG_ERROR) {
  if (!window::create_window(backend)) return Attempt::NoWindow;
  if (webgpu::initialize(backend, failureLevel)) return Attempt::Started;
  // The surface goes before the window it was made on.
  webgpu::release_surface();
  // A window is created for one particular back end, so it has to go before the next candidate
  // makes its own.
  window::destroy_window();
  return Attempt::NoDevice;
}

HaldenInfo failed(const char* reason) {
  // Static because the returned info points into it: the text outlives this call but is replaced
  // by the next failure.
  static std::string message;
  // Passed through "%s" so that a percent sign inside the reason is not read as a format.
  SDL_SetError("%s", reason);
  Log.report(HALDEN_LOG_ERROR, "Graphics initialization failed: {}", reason);
  message = SDL_GetError();
  HaldenInfo info{};
  info.error = 1;
  info.errorMessage = message.c_str();
  return info;
}
}  // namespace

}  // namespace halden

using namespace halden;

// Goes from settings and logging to window and events, then the back end, then gfx and ImGui, each
// step using the ones before. A null configuration or the lack of any working back end comes back
// as an error in the info; failures of the window layer, event registration or SDL renderer go to
// Log.fatal instead.
HaldenInfo halden_initialize(int, char**, const HaldenConfig* config) {
  if (!config) return failed("No renderer configuration was given");
  // A shallow copy whose strings still belong to the caller; the path and name lines below replace
  // those pointers with ones that last.
  g_config = *config;
  g_runtimeLog = g_config.logCallback;
  set_log_callback(g_runtimeLog ? forward_log : nullptr);
  set_log_level(static_cast<HaldenLogLevel>(g_config.logLevel));
  Log.report(HALDEN_LOG_INFO, "Halden initializing");
  log_system_information();

  // The name comes first because pref_path needs it for the two folders below; likewise cachePath
  // must be settled before pipelineCachePath can fall back to it.
  g_config.appName = config->appName ? duplicate(config->appName) : "Halden";
  g_config.configPath = config->configPath ? duplicate(config->configPath) : pref_path(g_config.appName);
  g_config.cachePath = config->cachePath ? duplicate(config->cachePath) : pref_path(g_config.appName);
  g_config.basePath = config->basePath ? duplicate(config->basePath) : SDL_GetBasePath();
  g_config.pipelineCachePath = config->pipelineCachePath ? duplicate(config->pipelineCachePath) : g_config.cachePath;
  // A count of 0 becomes 1, 1 and 4 pass unchanged, and others such as 2 or 8 end as 4 with a
  // warning.
  if (g_config.msaa == 0) g_config.msaa = 1;
  // WebGPU render targets take 1 or 4 samples; any other count would make every one invalid.
  if (g_config.msaa > 1 && g_config.msaa != 4) {
    Log.report(HALDEN_LOG_WARNING, "MSAA {}x is not supported; using 4x", g_config.msaa);
    g_config.msaa = 4;
  }
  if (g_config.maxTextureAnisotropy == 0) g_config.maxTextureAnisotropy = 16;

  // Handed over before the window layer starts, so the hooks are in place from its first event on.
  window::install_renderer_hooks({&imgui::process_event, &halden_get_frame_interpolation_fps});
  if (!window::initialize()) Log.fatal("Error initializing window");
  // Set here rather than at the end, so that halden_shutdown still takes the window layer down
  // when no back end starts.
  g_windowStarted = true;
  // Reserves two consecutive ids: if SDL returns 0x8000, the renderer owns 0x8000 and 0x8001. The
  // start is stored before the event watch is installed.
  const Uint32 events = SDL_RegisterEvents(2);
  if (events == static_cast<Uint32>(-1)) Log.fatal("Failed to allocate user events: {}", SDL_GetError());
  g_sdlCustomEventsStart = events;
  if (!window::initialize_event_watch()) Log.fatal("Error initializing SDL event watch");

  // The first SDL error of the attempts is the reason reported when all fail.
  std::string firstError;
  // Keeps only the first non-empty message, as a copy, because later attempts overwrite SDL's
  // error text.
  const auto noteError = [&] {
    const char* e = SDL_GetError();
    if (firstError.empty() && e && *e) firstError = e;
  };
  // Clears whatever earlier steps left behind, or noteError could report an old, unrelated message
  // as the reason.
  SDL_ClearError();
  const std::uint32_t request = config->desiredBackend;
  // 0 means that nothing has started yet; every test below relies on real back ends having
  // non-zero ids.
  std::uint32_t inUse = 0;
  if (request != 0) {
    Log.report(HALDEN_LOG_INFO, "Requested graphics backend: {}", backend_name(request));
    const Attempt attempt = start_backend(request);
    if (attempt == Attempt::Started) inUse = request;
    if (attempt == Attempt::NoWindow)
      Log.report(HALDEN_LOG_ERROR, "Failed to create a window for backend {}: {}", backend_name(request),
                 SDL_GetError());
    // A failed request is not fatal: its error is noted and automatic selection follows.
    if (!inUse) {
      noteError();
      Log.report(HALDEN_LOG_ERROR,
                 "Requested graphics backend {} is unavailable on this system; falling back to automatic selection",
                 backend_name(request));
    }
  }
  if (!inUse) {
    // A back end another one replaces is no error: each gets one line once the
    // choice is made, naming both; when none starts, the reasons are errors.
    std::vector<std::pair<std::uint32_t, std::string>> passed;
    for (const HaldenBackend candidate : PreferredBackendOrder) {
      // Only the final candidate reports a device failure as an error; the earlier ones still have
      // a successor, so theirs stay at debug level.
      const bool last = candidate == PreferredBackendOrder[std::size(PreferredBackendOrder) - 1];
      const Attempt attempt = start_backend(candidate, last ? HALDEN_LOG_ERROR : HALDEN_LOG_DEBUG);
      if (attempt == Attempt::Started) {
        inUse = candidate;
        break;
      }
      noteError();
      const char* e = SDL_GetError();
      // The reason is copied now, since the next attempt may change SDL's error text.
      passed.emplace_back(candidate, e && *e ? e : "no reason given");
    }
    for (const auto& [backend, reason] : passed) {
      // If Vulkan fails and OpenGL ES starts, one info line names both. If only the null back end
      // starts, the lines for Vulkan and OpenGL ES are warnings, as nothing will be drawn by a
      // GPU.
      if (inUse)
        Log.report(inUse == HALDEN_BACKEND_NULL ? HALDEN_LOG_WARNING : HALDEN_LOG_INFO,
                   "Graphics backend {} is unavailable ({}); using {}", backend_name(backend), reason,
                   backend_name(inUse));
      else
        Log.report(HALDEN_LOG_ERROR, "Graphics backend {} is unavailable: {}", backend_name(backend), reason);
    }
    // The loop also retries a requested back end that is in the preferred order, so the request
    // may succeed after all; the comparison keeps that from being logged as a fallback.
    if (inUse && request != 0 && request != inUse)
      Log.report(HALDEN_LOG_ERROR, "Graphics backend fallback in effect: video.graphics_api requested {}, running on {}",
                 backend_name(request), backend_name(inUse));
  }
  if (!inUse) return failed(firstError.empty() ? "No supported graphics backend is available" : firstError.c_str());

  // The null device presents nothing, so the window gets an SDL renderer there; for other back
  // ends the first test skips the call.
  if (webgpu::g_backendType == WGPUBackendType_Null && !window::create_renderer())
    Log.fatal("Failed to initialize SDL renderer: {}", SDL_GetError());
  // Shown only once a back end is settled, after the windows of failed attempts are gone.
  window::show_window();
  // What the shader generator and the uniform staging need to know of this device.
  {
    WGPULimits limits{};
    // Uses the device's limit but never less than 64: a limit of 32 gives 64, and 256 stays 256.
    // When the query fails, the alignment already in place is kept. This happens before
    // gfx::initialize so that start-up sees the final value.
    if (webgpu::procs().DeviceGetLimits(webgpu::g_device, &limits) == WGPUStatus_Success)
      gfx::set_uniform_alignment(std::max(limits.minUniformBufferOffsetAlignment, 64u));
    gx::probe_wgsl_pointer_parameters(webgpu::procs(), webgpu::g_instance.get());
  }
  gfx::initialize();
  g_metalfxSupported.store(webgpu::metalfx::supported(webgpu::g_device, webgpu::g_backendType));
  g_metalfxStatus.store(0);
  imgui::create_context();
  const HaldenWindowSize size = window::get_window_size();
  Log.report(HALDEN_LOG_INFO, "Using framebuffer size {}x{} scale {}", size.fb_width, size.fb_height, size.scale);
  // Runs between the creation of the ImGui context and imgui::initialize, so the runtime can
  // adjust the context before its renderer side is set up.
  if (g_config.imGuiInitCallback) g_config.imGuiInitCallback(&size);
  imgui::initialize(webgpu::g_graphicsConfig.surface.format);
  g_initialFrame = true;
  // Replaces the request with the back end really in use, which is what halden_get_backend returns
  // from here on.
  g_config.desiredBackend = inUse;

  HaldenInfo info{};
  info.backend = inUse;
  info.configPath = g_config.configPath;
  info.cachePath = g_config.cachePath;
  info.window = window::get_sdl_window();
  info.windowSize = size;
  info.adapterName = webgpu::adapter_name();
  info.safeVertexFetch = webgpu::g_safeVertexFetch;
  return info;
}

void halden_shutdown() {
  // Makes a second call, or one without a started window layer, do nothing.
  if (!g_windowStarted) return;
  g_windowStarted = false;
  // The worker and presenter stop before anything else, because the image pools, ImGui, gfx and
  // the device released below are what frames are made with. The device goes before the window
  // that its surface was made on.
  frames::stop_frame_worker();
  frames::stop_presenter();
  frames::clear_presentation_image_pools();
  g_metalfxRequested.store(false);
  g_metalfxSupported.store(false);
  g_metalfxStatus.store(0);
  imgui::shutdown();
  gfx::shutdown();
  webgpu::shutdown();
  input::shutdown();
  window::shutdown();
}

const HaldenEvent* halden_update() {
  // Starts input ahead of the first poll, so the controller module is up when the first events are
  // handled.
  if (g_initialFrame) {
    g_initialFrame = false;
    input::initialize();
  }
  return window::poll_events();
}

bool halden_begin_frame() { return frames::begin_frame(); }
void halden_end_frame() { frames::end_frame(); }
void halden_set_frame_worker_wait_callback(void (*callback)()) { g_frameWorkerWaitCallback = callback; }
// The result is true however the wait went; use the variant with a time limit when the outcome
// matters.
bool halden_wait_for_frame_worker() {
  frames::wait_for_frame_worker();
  return true;
}
bool halden_wait_for_frame_worker_for(std::uint32_t microseconds) {
  return frames::wait_for_frame_worker_for(microseconds);
}
void halden_set_present_schedule(std::uint64_t baseNanos, std::uint64_t intervalNanos) {
  g_presentScheduleBaseNanos = baseNanos;
  g_presentScheduleIntervalNanos = intervalNanos;
}
void halden_report_producer_paced(bool paced) { gx::report_producer_paced(paced); }
void halden_get_frame_interpolation_diagnostics(HaldenFrameInterpolationDiagnostics* out) {
  if (out) gx::get_frame_interpolation_diagnostics(*out);
}
void halden_get_present_timing(HaldenPresentTiming* out) {
  if (out) frames::get_present_timing(*out);
}
void halden_request_frame_capture(std::uint32_t frame, const char* path) { frames::request_frame_capture(frame, path); }
bool halden_flush_efb_copies_to_ram() { return frames::flush_efb_copies_to_ram(); }
bool halden_flush_efb_copy_to_ram(const void* destination) { return frames::flush_efb_copy_to_ram(destination); }

void halden_set_vsync(bool enabled) { webgpu::request_vsync(enabled); }
bool halden_get_vsync() { return webgpu::vsync_enabled(); }
void halden_set_hdr(bool enabled, float whiteNits, float peakNits) { webgpu::request_hdr(enabled, whiteNits, peakNits); }
void halden_set_frame_interpolation_fps(std::uint32_t fps) { gx::set_frame_interpolation_fps(fps); }
std::uint32_t halden_get_frame_interpolation_fps() { return gx::detail::g_frameInterpolationFps; }
std::uint32_t halden_get_backend() { return g_config.desiredBackend; }
// Gives the fixed order of preference, not a probe of the system: a listed back end can still fail
// to start. The array is static, so the caller must not free it, and `count` may be null.
const HaldenBackend* halden_get_available_backends(std::size_t* count) {
  if (count) *count = std::size(PreferredBackendOrder);
  return PreferredBackendOrder;
}
// Updates both the stored setting and the logger's filter, which would otherwise disagree.
void halden_set_log_level(HaldenLogLevel level) {
  g_config.logLevel = level;
  set_log_level(level);
}
void halden_set_pause_on_focus_lost(bool pause) { g_config.pauseOnFocusLost = pause; }
void halden_set_disable_copy_filter(bool disable) { g_config.disableCopyFilter = disable; }
bool halden_get_disable_copy_filter() { return g_config.disableCopyFilter; }
// Unlike the plain settings above, this one is also passed on to the window layer, since storing
// it alone would not reach SDL.
void halden_set_background_input(bool allow) {
  g_config.allowJoystickBackgroundEvents = allow;
  window::set_background_input(allow);
}
void halden_set_display_mode(std::uint32_t mode) { window::set_display_mode(mode); }
std::uint32_t halden_get_display_mode() { return window::get_display_mode(); }
void halden_set_button_icon_style(std::int32_t style) { gfx::texture_replacement::set_button_icon_style(style); }
// Remembers the wish even where upscaling is unsupported, so read the support flag separately
// before relying on it.
void halden_set_metalfx_spatial(bool requested) { g_metalfxRequested.store(requested); }
bool halden_get_metalfx_spatial() { return g_metalfxRequested.load(); }
bool halden_is_metalfx_spatial_supported() { return g_metalfxSupported.load(); }
std::uint32_t halden_get_metalfx_status() { return g_metalfxStatus.load(); }

// Going through u8string makes the path read the bytes as UTF-8; a plain narrow string would use
// the system's code page on Windows and garble non-ASCII names.
std::filesystem::path fs_path_from_string(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
