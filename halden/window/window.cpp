/*
 * Owns the SDL window and its software renderer, from SDL's start to its shutdown, and moves the
 * window between windowed, borderless and exclusive display. initialize() has to run before
 * create_window(), which leaves the window hidden until show_window(). A mode change remembers the
 * windowed place, asks SDL for the new state, checks what the window manager made of it and then
 * queues a resize event. The state in detail is shared with the event pump and the frame-buffer
 * sizing, which turn that event into new sizes.
 */
#include "halden/window/window.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "halden/window/window_state.h"

namespace halden::window {
namespace detail {
SDL_Window* g_window = nullptr;
SDL_Renderer* g_renderer = nullptr;
std::vector<HaldenEvent> g_events;
// Set once the window is seen with input focus. Until then is_paused() does not take missing focus
// for a pause, so a window that is visible but not yet focused keeps running.
bool g_gotFocus = false;
bool g_lastPaused = false;
std::uint32_t g_displayMode = HALDEN_DISPLAY_WINDOWED;
bool g_surfaceReady = true;
// The ratio last seen, which the event pump compares with the current one to decide whether a
// resize is also a change of display scale.
float g_pixelRatio = 0;
// Atomic because SDL may call an event watch on whichever thread adds the event.
std::atomic<bool> g_nativeResizePending{false};
RendererHooks g_rendererHooks;

// Taken from the widths alone: 2560 pixels over 1280 window units is 2. Without a window, or with
// an empty one, it is 1, which avoids a division by zero.
float pixel_ratio() {
  if (!g_window) return 1.0f;
  int w = 0, h = 0, pw = 0, ph = 0;
  SDL_GetWindowSize(g_window, &w, &h);
  SDL_GetWindowSizeInPixels(g_window, &pw, &ph);
  return w > 0 && pw > 0 ? static_cast<float>(pw) / static_cast<float>(w) : 1.0f;
}
}  // namespace detail

using namespace detail;

void install_renderer_hooks(const RendererHooks& hooks) { g_rendererHooks = hooks; }

namespace {
// The surface reaches this window through hooks: the device sits below it.
const bool kSurfaceHooked = (webgpu::install_window_hooks(
                                 {&get_sdl_window, &is_presentable, &get_window_size, &frame_buffer_line_target}),
                             true);
}  // namespace

namespace {
const Module Log{"halden::window"};

bool set_hint(const char* name, const char* value) {
  if (SDL_SetHint(name, value)) return true;
  Log.report(HALDEN_LOG_ERROR, "Error setting {}: {}", name, SDL_GetError());
  return false;
}

// SDL calls a watch as an event enters the queue, so the flag is up before the pump has translated
// the event. SDL ignores a watch's return value.
int SDLCALL lifecycle_event_watch(void*, SDL_Event* event) {
  if (event->type == SDL_WINDOWEVENT) {
    switch (event->window.event) {
      case SDL_WINDOWEVENT_RESIZED:
      case SDL_WINDOWEVENT_SIZE_CHANGED:
      case SDL_WINDOWEVENT_DISPLAY_CHANGED: g_nativeResizePending.store(true); break;
      default: break;
    }
  }
  return 1;
}

bool is_exclusive(Uint32 flags) {
  // The desktop flag contains the plain full-screen bit, so the first test is true for both kinds;
  // only the comparison with the whole mask sets exclusive apart.
  return (flags & SDL_WINDOW_FULLSCREEN) && (flags & SDL_WINDOW_FULLSCREEN_DESKTOP) != SDL_WINDOW_FULLSCREEN_DESKTOP;
}

SDL_Rect g_windowed{};         // the window's place when last windowed
bool g_coversDisplay = false;  // placed over its display by us, for want of a window manager

void remember_windowed() {
  // In full screen SDL reports the display's size, which would overwrite the place to go back to.
  if (SDL_GetWindowFlags(g_window) & SDL_WINDOW_FULLSCREEN) return;
  SDL_GetWindowPosition(g_window, &g_windowed.x, &g_windowed.y);
  SDL_GetWindowSize(g_window, &g_windowed.w, &g_windowed.h);
}

// SDL took the window full screen and reports the display's size. Where no
// window manager acts on that, the window covers its display itself; where
// that cannot be, SDL is given back the window's real size, so the surface
// and the overlay fit the window there is.
void settle_full_screen() {
  const WindowManager manager = window_manager(g_window);
  // Full screen was granted, or nothing is known to act on, so SDL's view stands.
  if (manager == WindowManager::Unknown || manager == WindowManager::FullScreen) return;
  const int display = SDL_GetWindowDisplayIndex(g_window);
  SDL_Rect bounds{};
  if (manager == WindowManager::Absent && display >= 0 && SDL_GetDisplayBounds(display, &bounds) == 0 &&
      place_on_server(g_window, bounds)) {
    g_coversDisplay = true;
    return;
  }
  SDL_Rect real{};
  // Without the real geometry there is nothing to correct SDL with, so its state is left alone.
  if (!server_geometry(g_window, real)) return;
  Log.report(HALDEN_LOG_WARNING, "Full screen was not granted; the picture fits the {}x{} window", real.w, real.h);
  // Full screen is left first, because SDL keeps a size set during full screen for the later
  // windowed state instead of applying it.
  SDL_SetWindowFullscreen(g_window, 0);
  SDL_SetWindowSize(g_window, real.w, real.h);
}

// Leaving full screen: no window manager gives the window its old place back.
void restore_windowed() {
  // Acts only if settle_full_screen() placed the window itself; otherwise the return to the old
  // place is left to SDL and the window manager.
  if (!g_coversDisplay) return;
  g_coversDisplay = false;
  if (g_windowed.w <= 0 || g_windowed.h <= 0) return;
  SDL_SetWindowSize(g_window, g_windowed.w, g_windowed.h);
  SDL_SetWindowPosition(g_window, g_windowed.x, g_windowed.y);
}
}  // namespace

bool initialize() {
  // This Dawn takes only Xlib surfaces, so SDL stays on X11 (XWayland under a
  // Wayland session) unless the user chose a driver.
  if (!std::getenv("SDL_VIDEODRIVER") && !set_hint(SDL_HINT_VIDEODRIVER, "x11")) return false;
  if (!set_hint(SDL_HINT_ORIENTATIONS, "LandscapeLeft LandscapeRight")) return false;
  // SDL picks its video driver in this call, so the driver hint has to be set before it.
  if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    Log.report(HALDEN_LOG_ERROR, "Error initializing SDL: {}", SDL_GetError());
    return false;
  }
  if (!set_hint(SDL_HINT_SCREENSAVER_INHIBIT_ACTIVITY_NAME, g_config.appName ? g_config.appName : "Halden"))
    return false;
  if (!set_hint(SDL_HINT_JOYSTICK_GAMECUBE_RUMBLE_BRAKE, "1")) return false;
  SDL_DisableScreenSaver();
  if (g_config.allowJoystickBackgroundEvents && !set_hint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1"))
    return false;
  return true;
}

bool initialize_event_watch() {
  SDL_AddEventWatch(lifecycle_event_watch, nullptr);
  return true;
}

bool create_window(std::uint32_t backend) {
  const int x = g_config.windowPosValid ? g_config.windowPosX : static_cast<int>(SDL_WINDOWPOS_CENTERED);
  const int y = g_config.windowPosValid ? g_config.windowPosY : static_cast<int>(SDL_WINDOWPOS_CENTERED);
  std::uint32_t width = 1280, height = 960;
  // Both sides must be given, or the default stands: 1920 x 0 opens as 1280 x 960, while 320 x 240
  // is raised to 640 x 480.
  if (g_config.windowWidth != 0 && g_config.windowHeight != 0) {
    width = std::max(g_config.windowWidth, 640u);
    height = std::max(g_config.windowHeight, 480u);
  }
  // Screen coordinates are ints; a larger size than SDL can hold is not a size.
  width = std::min(width, 16384u);
  height = std::min(height, 16384u);
  // Hidden, so that the surface and the renderer can be set up before anything shows. High DPI
  // lets the pixel size exceed the size in window units.
  Uint32 flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  if (g_config.startDisplayMode == HALDEN_DISPLAY_BORDERLESS) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  if (backend == HALDEN_BACKEND_VULKAN) flags |= SDL_WINDOW_VULKAN;
  g_window = SDL_CreateWindow(g_config.appName ? g_config.appName : "Halden", x, y, static_cast<int>(width),
                              static_cast<int>(height), flags);
  // The caller reports SDL's reason: it knows whether another back end follows.
  if (!g_window) return false;
  SDL_SetWindowMinimumSize(g_window, 640, 480);
  g_displayMode = g_config.startDisplayMode;
  // Seeded here because a window that starts borderless is skipped by remember_windowed(). The
  // position may be SDL's centred marker, which SDL_SetWindowPosition() also accepts.
  g_windowed = {x, y, static_cast<int>(width), static_cast<int>(height)};
  g_coversDisplay = false;
  g_pixelRatio = pixel_ratio();
  if (g_config.iconRGBA8 && g_config.iconWidth && g_config.iconHeight) {
    // These masks put red in the lowest byte of the 32-bit pixel, which on a little-endian machine
    // is the byte order R, G, B, A.
    const Uint32 format = SDL_MasksToPixelFormatEnum(32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000);
    SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormatFrom(
        const_cast<std::uint8_t*>(g_config.iconRGBA8), static_cast<int>(g_config.iconWidth),
        static_cast<int>(g_config.iconHeight), 32, static_cast<int>(g_config.iconWidth * 4), format);
    if (!icon) Log.fatal("Failed to create icon surface: {}", SDL_GetError());
    // The surface only borrows the configured pixels, with rows of width * 4 bytes. SDL copies the
    // icon, so the surface can be freed straight away.
    SDL_SetWindowIcon(g_window, icon);
    SDL_FreeSurface(icon);
  }
  return true;
}

bool create_renderer() {
  if (!g_window) return false;
  // A software renderer: an accelerated one would make SDL recreate the window
  // for OpenGL and orphan the WebGPU surface made on it.
  g_renderer = SDL_CreateRenderer(g_window, -1, SDL_RENDERER_SOFTWARE);
  if (!g_renderer) {
    Log.report(HALDEN_LOG_ERROR, "Failed to create renderer: {}", SDL_GetError());
    return false;
  }
  return true;
}

void show_window() {
  if (!g_window) return;
  SDL_ShowWindow(g_window);
  // Checked only after showing, since an X11 window manager takes charge of a window when it is
  // mapped.
  if (SDL_GetWindowFlags(g_window) & SDL_WINDOW_FULLSCREEN) settle_full_screen();
}

void destroy_window() {
  // The renderer draws into the window, so it goes first. With both pointers null, the functions
  // that test for a window do nothing, and a later create_window() can start afresh.
  if (g_renderer) SDL_DestroyRenderer(g_renderer);
  g_renderer = nullptr;
  if (g_window) SDL_DestroyWindow(g_window);
  g_window = nullptr;
  close_server_connection();
}

void shutdown() {
  // The watch is removed first, so events raised while the window is torn down do not reach it.
  SDL_DelEventWatch(lifecycle_event_watch, nullptr);
  destroy_window();
  SDL_EnableScreenSaver();
  SDL_Quit();
}

bool is_presentable() { return g_window && g_surfaceReady; }
void set_surface_ready(bool ready) { g_surfaceReady = ready; }
SDL_Window* get_sdl_window() { return g_window; }
SDL_Renderer* get_sdl_renderer() { return g_renderer; }

bool push_custom_event(CustomEvent event) {
  SDL_Event e{};
  e.type = g_sdlCustomEventsStart + event;
  // SDL returns 1 for a queued event, 0 for a filtered one and a negative value for an error; the
  // last two both count as failure. SDL copies the event, so a local one is enough.
  return SDL_PushEvent(&e) == 1;
}

void set_title(const char* title) {
  if (g_window) SDL_SetWindowTitle(g_window, title ? title : "");
}

void set_display_mode(std::uint32_t mode) {
  if (!g_window) return;
  if (mode > HALDEN_DISPLAY_EXCLUSIVE) {
    Log.report(HALDEN_LOG_WARNING, "Ignoring invalid display mode {}", mode);
    return;
  }
  // A repeated exclusive request goes on, because the wanted refresh rate follows the presented
  // frame rate and may have changed.
  if (mode == g_displayMode && mode != HALDEN_DISPLAY_EXCLUSIVE) return;
  const Uint32 flags = SDL_GetWindowFlags(g_window);
  // Has to come before any SDL call below that alters the window's size or place.
  remember_windowed();
  bool ok = true;
  if (mode == HALDEN_DISPLAY_WINDOWED) {
    ok = SDL_SetWindowFullscreen(g_window, 0) == 0;
    if (ok) restore_windowed();
  } else if (mode == HALDEN_DISPLAY_BORDERLESS) {
    // An exclusive window is taken back to windowed before it becomes borderless, so the two
    // full-screen kinds do not change directly into each other.
    if (is_exclusive(flags)) ok = SDL_SetWindowFullscreen(g_window, 0) == 0;
    ok = ok && SDL_SetWindowFullscreen(g_window, SDL_WINDOW_FULLSCREEN_DESKTOP) == 0;
  } else {
    const std::uint32_t fps = g_rendererHooks.presentedFps ? g_rendererHooks.presentedFps() : 0;
    // 60 Hz is the least asked for: 30 or 60 frames per second ask for 60, 144 ask for 144.
    const float rate = fps >= 61 ? static_cast<float>(fps) : 60.0f;
    const int display = SDL_GetWindowDisplayIndex(g_window);
    SDL_DisplayMode desktop{}, found{};
    bool have = display >= 0 && SDL_GetDesktopDisplayMode(display, &desktop) == 0;
    if (have) {
      SDL_DisplayMode want{};
      want.w = desktop.w;
      want.h = desktop.h;
      want.refresh_rate = static_cast<int>(rate);
      have = SDL_GetClosestDisplayMode(display, &want, &found) != nullptr;
    }
    if (!have) {
      Log.report(HALDEN_LOG_WARNING, "No exclusive fullscreen mode near {:.0f} Hz is available: {}", rate,
                 SDL_GetError());
      // Nothing has been changed yet, so the window stays in its present mode.
      return;
    }
    // Already exclusive: an identical size and rate needs no work, and a different one is set
    // without leaving full screen.
    if (g_displayMode == HALDEN_DISPLAY_EXCLUSIVE) {
      SDL_DisplayMode current{};
      if (SDL_GetWindowDisplayMode(g_window, &current) == 0 && current.w == found.w && current.h == found.h &&
          current.refresh_rate == found.refresh_rate)
        return;
    } else if (flags & SDL_WINDOW_FULLSCREEN) {
      ok = SDL_SetWindowFullscreen(g_window, 0) == 0;
    }
    // The mode is chosen before entering, because SDL switches the display to the window's stored
    // mode when exclusive full screen begins.
    ok = ok && SDL_SetWindowDisplayMode(g_window, &found) == 0;
    ok = ok && SDL_SetWindowFullscreen(g_window, SDL_WINDOW_FULLSCREEN) == 0;
    if (ok)
      Log.report(HALDEN_LOG_INFO, "Exclusive fullscreen requested at {}x{} {:.3f} Hz", found.w, found.h,
                 static_cast<double>(found.refresh_rate));
  }
  if (!ok) {
    Log.report(HALDEN_LOG_WARNING, "Failed to change display mode: {}", SDL_GetError());
    // g_displayMode keeps its old value and no resize is queued, so the same request can be tried
    // again.
    return;
  }
  if (mode != HALDEN_DISPLAY_WINDOWED) settle_full_screen();
  g_displayMode = mode;
  // The flag marks the resize at once; the event makes the pump report it to the caller.
  g_nativeResizePending.store(true);
  if (!push_custom_event(kResizeFrameBuffer))
    Log.report(HALDEN_LOG_WARNING, "Failed to queue fullscreen resize event: {}", SDL_GetError());
}

std::uint32_t get_display_mode() { return g_displayMode; }
void set_fullscreen(bool on) { set_display_mode(on ? HALDEN_DISPLAY_BORDERLESS : HALDEN_DISPLAY_WINDOWED); }
// Asks SDL rather than g_displayMode, so it is true for borderless and exclusive alike, and false
// once settle_full_screen() has given full screen up.
bool get_fullscreen() { return g_window && (SDL_GetWindowFlags(g_window) & SDL_WINDOW_FULLSCREEN); }

void set_window_size(std::uint32_t width, std::uint32_t height) {
  if (!g_window) return;
  // A maximized or minimized window is restored first, so that the new size applies to its normal
  // state.
  SDL_RestoreWindow(g_window);
  SDL_SetWindowSize(g_window, static_cast<int>(std::min(width, 16384u)), static_cast<int>(std::min(height, 16384u)));
}

void set_window_position(std::int32_t x, std::int32_t y) {
  if (g_window) SDL_SetWindowPosition(g_window, x, y);
}

void center_window() {
  if (g_window) SDL_SetWindowPosition(g_window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
}

bool set_background_input(bool on) {
  // False means SDL did not take the value, for instance because an environment variable of that
  // name outranks it.
  return SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, on ? "1" : "0") == SDL_TRUE;
}

}  // namespace halden::window
