// Least form of the renderer's flat interface until the device and window
// layer exist: start-up succeeds without a window (the null back end), frames
// open and close without drawing, and the only window events are gamepads
// coming and going.
#include <SDL.h>

#include <cstddef>
#include <string>
#include <vector>

#include "halden/halden.h"
#include "halden/input/controller_table.h"
#include "halden/input/sdl_gamepad.h"

namespace halden {
HaldenConfig g_config{};
}

namespace {
// Set at the end of start-up and cleared by shut-down; halden_begin_frame returns it, so frames
// open only in between.
bool g_started = false;
void (*g_waitCallback)() = nullptr;
std::uint64_t (*g_generationHook)(const void*, std::uint64_t) = nullptr;
void (*g_notifyHook)(const void*, std::uint64_t) = nullptr;
// Own the path texts that both g_config and the returned info point to. Another start-up reassigns
// them, so pointers from an earlier info must not be kept.
std::string g_configPath, g_cachePath;
std::int32_t g_surfaceWidth = 0, g_surfaceHeight = 0;
std::int32_t g_viewportPolicy = 0;
float g_fixedAspect = 16.0f / 9.0f, g_wideAspect = 0.0f;
std::int32_t g_buttonIconStyle = -1;
HaldenLogCallback g_runtimeLog = nullptr;

// Calls g_runtimeLog unchecked, so start-up installs it only when the runtime gave a callback.
void ForwardLog(HaldenLogLevel level, const char* module, const char* text, std::size_t length) {
  g_runtimeLog(level, module, text, static_cast<std::uint32_t>(length));
}
}  // namespace

HaldenInfo halden_initialize(int, char**, const HaldenConfig* config) {
  HaldenInfo info{};
  if (!config) {
    info.error = 1;
    info.error_text = "No renderer configuration was given";
    return info;
  }
  // Copies the caller's pointers too; the two paths are then redirected to the strings held here,
  // so the caller may free its own.
  halden::g_config = *config;
  g_configPath = config->config_path ? config->config_path : "";
  g_cachePath = config->cache_path ? config->cache_path : "";
  halden::g_config.config_path = g_configPath.c_str();
  halden::g_config.cache_path = g_cachePath.c_str();
  g_runtimeLog = config->log_callback;
  halden::set_log_callback(g_runtimeLog ? ForwardLog : nullptr);
  halden::set_log_level(static_cast<HaldenLogLevel>(config->log_level));
  std::uint32_t width = config->window_width, height = config->window_height;
  // One missing dimension discards both: 1920x0 becomes 1280x960, not 1920x960.
  if (width == 0 || height == 0) {
    width = 1280;
    height = 960;
  }
  // The minimum applies to each side on its own, so 800x300 becomes 800x480 and the aspect ratio
  // may change.
  if (width < 640) width = 640;
  if (height < 480) height = 480;
  info.backend = HALDEN_BACKEND_NULL;
  info.config_path = g_configPath.c_str();
  info.cache_path = g_cachePath.c_str();
  // The same size is given twice and the scale is 1, as there is no real window whose pixels could
  // differ.
  info.window_size = {width, height, width, height, 640, 480, 1.0f};
  g_surfaceWidth = static_cast<std::int32_t>(width);
  g_surfaceHeight = static_cast<std::int32_t>(height);
  g_started = true;
  return info;
}

namespace {
// The event pump: gamepad events go to the controller table (its first call
// starts the input module), everything else is drained.
bool g_inputStarted = false;
// Backs the pointer that pump_events returns, so a returned list is valid only until the next
// pump.
std::vector<HaldenEvent> g_events;

// Builds a fresh list on each call and ends it with a default event, which the caller must treat
// as the end.
const HaldenEvent* pump_events() {
  if (!g_inputStarted) {
    halden::input::initialize();
    g_inputStarted = true;
  }
  g_events.clear();
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    HaldenEvent out{};
    switch (e.type) {
      case SDL_CONTROLLERDEVICEADDED: {
        // For an added device SDL gives a device index, not an instance id, so it is converted
        // first; the removal and remap events already carry the instance id.
        const std::int32_t id = halden::input::add_controller(SDL_JoystickGetDeviceInstanceID(e.cdevice.which));
        // Leaves only the switch: a controller that could not be added produces no event, and
        // polling goes on.
        if (id < 0) break;
        out.type = HALDEN_EVENT_CONTROLLER_ADDED;
        out.port = static_cast<std::uint32_t>(halden::input::player_index(id));
        g_events.push_back(out);
        break;
      }
      case SDL_CONTROLLERDEVICEREMOVED: {
        // The port is looked up before the removal, because afterwards the table need no longer
        // know this controller.
        const std::int32_t port = halden::input::player_index(halden::input::sdl::table_id(e.cdevice.which));
        halden::input::remove_controller(e.cdevice.which);
        out.type = HALDEN_EVENT_CONTROLLER_REMOVED;
        out.port = static_cast<std::uint32_t>(port);
        g_events.push_back(out);
        break;
      }
      case SDL_CONTROLLERDEVICEREMAPPED: halden::input::refresh_controller(e.cdevice.which); break;
      case SDL_MOUSEWHEEL: halden::input::set_mouse_scroll(e.wheel.preciseX, e.wheel.preciseY); break;
      default: break;
    }
  }
  // Pushed even when nothing happened, so the list is never empty and the returned pointer is
  // never null.
  g_events.push_back(HaldenEvent{});
  return g_events.data();
}
}  // namespace

void halden_shutdown() {
  if (g_inputStarted) halden::input::shutdown();
  // From here halden_begin_frame returns false and the surface size reads as 0x0.
  g_started = false;
  g_surfaceWidth = g_surfaceHeight = 0;
}
void halden_set_hdr(bool, float, float) {}
void halden_set_frame_worker_wait_callback(void (*callback)()) { g_waitCallback = callback; }
// No frame worker: it is always idle, so there is nothing to wait for.
void halden_wait_for_frame_worker() { (void)g_waitCallback; }
bool halden_begin_frame() { return g_started; }
void halden_end_frame() {}
const HaldenEvent* halden_update() { return pump_events(); }
void halden_set_button_icon_style(std::int32_t style) { g_buttonIconStyle = style; }
std::uint32_t halden_get_display_mode() { return 0; }

// No uploads read guest memory yet; the generation hook is kept for them.
void halden_set_guest_write_hooks(std::uint64_t (*generation)(const void*, std::uint64_t),
                                  void (*notify)(const void*, std::uint64_t)) {
  // Either hook may be null; notify_guest_write tests for that before each call.
  g_generationHook = generation;
  g_notifyHook = notify;
}

// Nothing is drawn, so the policies are only remembered and no work is counted.
void HaldenSetViewportPolicy(std::int32_t policy) { g_viewportPolicy = policy; }
// Also selects policy 3, so no separate policy call is needed. A later HaldenSetViewportPolicy
// changes the policy but leaves the stored aspect alone.
void HaldenSetViewportFixedAspect(float aspect) {
  g_viewportPolicy = 3;
  g_fixedAspect = aspect;
}
void HaldenSetWidePerspectiveAspect(float aspect) { g_wideAspect = aspect; }
// Either pointer may be null when only one dimension is wanted; both read 0 before start-up.
void HaldenGetSurfaceSize(std::int32_t* width, std::int32_t* height) {
  if (width) *width = g_surfaceWidth;
  if (height) *height = g_surfaceHeight;
}
std::uint64_t HaldenGxProcessNanosTotal() { return 0; }
void HaldenTakeGxStats(std::uint64_t* gxNanos, std::uint64_t* lockWaitNanos, std::uint64_t* draws) {
  if (gxNanos) *gxNanos = 0;
  if (lockWaitNanos) *lockWaitNanos = 0;
  if (draws) *draws = 0;
}
void HaldenTakeCopyStats(std::uint64_t* copies, std::uint64_t* newCopyTextures) {
  if (copies) *copies = 0;
  if (newCopyTextures) *newCopyTextures = 0;
}

namespace halden {
void notify_guest_write(const void* host, std::uint64_t length) {
  // Empty ranges and null addresses stop here, so the hook only ever sees a real range.
  if (g_notifyHook && host && length) g_notifyHook(host, length);
}
}  // namespace halden

// The detour through u8string marks the bytes as UTF-8, whatever the system's narrow encoding is.
std::filesystem::path fs_path_from_string(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
