// The event pump: SDL events become HaldenEvent records, each SDL event
// followed by a type-2 copy of itself.
#include <cstring>

#include "halden/input/controller_table.h"
#include "halden/input/sdl_gamepad.h"
#include "halden/window/window.h"
#include "halden/window/window_state.h"

namespace halden::window {

using namespace detail;

namespace {
const Module Log{"halden::window"};
constexpr int kPausedWaitMs = 250;

void add(std::uint32_t type) {
  HaldenEvent e;
  std::memset(&e, 0, sizeof e);
  e.type = type;
  g_events.push_back(e);
}

void add_size(std::uint32_t type) {
  add(type);
  g_events.back().resized = get_window_size();
}

void add_port(std::uint32_t type, std::uint32_t port) {
  add(type);
  g_events.back().port = port;
}

void process_event(const SDL_Event& event) {
  if (g_rendererHooks.observeEvent) g_rendererHooks.observeEvent(event);
  switch (event.type) {
    case SDL_QUIT: add(HALDEN_EVENT_QUIT); break;
    case SDL_WINDOWEVENT:
      switch (event.window.event) {
        case SDL_WINDOWEVENT_MOVED:
          add(HALDEN_EVENT_WINDOW_MOVED);
          g_events.back().moved = {event.window.data1, event.window.data2};
          break;
        case SDL_WINDOWEVENT_RESIZED:
        case SDL_WINDOWEVENT_SIZE_CHANGED: {
          add_size(HALDEN_EVENT_WINDOW_RESIZED);
          // SDL2 reports no display-scale change of its own: a changed ratio of
          // pixels to window units is one.
          const float ratio = pixel_ratio();
          if (ratio != g_pixelRatio) {
            g_pixelRatio = ratio;
            add_size(HALDEN_EVENT_DISPLAY_SCALE_CHANGED);
          }
          break;
        }
        case SDL_WINDOWEVENT_DISPLAY_CHANGED:
          g_pixelRatio = pixel_ratio();
          add_size(HALDEN_EVENT_DISPLAY_SCALE_CHANGED);
          break;
        default: break;
      }
      break;
    case SDL_CONTROLLERDEVICEADDED: {
      // The added event carries a device index; the table keys on instance ids.
      const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(event.cdevice.which);
      add_port(HALDEN_EVENT_CONTROLLER_ADDED, static_cast<std::uint32_t>(input::add_controller(id)));
      break;
    }
    case SDL_CONTROLLERDEVICEREMOVED:
      input::remove_controller(event.cdevice.which);
      // The table's ids, which callers hand back, are SDL2's instance id + 1.
      add_port(HALDEN_EVENT_CONTROLLER_REMOVED, static_cast<std::uint32_t>(input::sdl::table_id(event.cdevice.which)));
      break;
    case SDL_CONTROLLERDEVICEREMAPPED:
      if (input::refresh_controller(event.cdevice.which))
        add_port(HALDEN_EVENT_CONTROLLER_ADDED, static_cast<std::uint32_t>(input::sdl::table_id(event.cdevice.which)));
      break;
    case SDL_KEYDOWN:
      if (event.key.keysym.sym == SDLK_RETURN && !event.key.repeat && (event.key.keysym.mod & KMOD_ALT)) {
        set_display_mode(get_fullscreen() ? HALDEN_DISPLAY_WINDOWED : HALDEN_DISPLAY_BORDERLESS);
        g_nativeResizePending.store(true);
      }
      break;
    case SDL_MOUSEWHEEL: input::set_mouse_scroll(event.wheel.preciseX, event.wheel.preciseY); break;
    default:
      if (g_sdlCustomEventsStart != 0 && event.type == g_sdlCustomEventsStart + kResizeFrameBuffer)
        add_size(HALDEN_EVENT_WINDOW_RESIZED);
      break;
  }
  const bool paused = is_paused();
  if (paused != g_lastPaused) {
    g_lastPaused = paused;
    add(paused ? HALDEN_EVENT_PAUSED : HALDEN_EVENT_RESUMED);
  }
  add(HALDEN_EVENT_WINDOW_SYSTEM);
  g_events.back().sdl = event;
}

// The pump's own check: until the window first had focus it never waits.
bool wait_for_events() {
  if (!g_gotFocus) {
    if (g_window) g_gotFocus = (SDL_GetWindowFlags(g_window) & SDL_WINDOW_INPUT_FOCUS) != 0;
    return false;
  }
  return is_paused();
}
}  // namespace

bool is_paused() {
  if (!g_window || !g_surfaceReady) return true;
  const Uint32 flags = SDL_GetWindowFlags(g_window);
  if (flags & SDL_WINDOW_HIDDEN) return true;
  if (!g_gotFocus) {
    g_gotFocus = (flags & SDL_WINDOW_INPUT_FOCUS) != 0;
    return false;
  }
  return g_config.pauseOnFocusLost && ((flags & SDL_WINDOW_MINIMIZED) || !(flags & SDL_WINDOW_INPUT_FOCUS));
}

const HaldenEvent* poll_events() {
  g_events.clear();
  input::set_mouse_scroll(0, 0);
  SDL_Event event;
  if (wait_for_events()) {
    // SDL2 on X11 takes a focus-in only at a pump some 200 ms after it came, so
    // an endless wait could keep a refocused window paused until the next
    // event; a bounded one pumps again and the caller simply waits once more.
    SDL_ClearError();
    if (SDL_WaitEventTimeout(&event, kPausedWaitMs)) {
      process_event(event);
    } else if (const char* error = SDL_GetError(); error && *error) {
      Log.report(HALDEN_LOG_WARNING, "SDL_WaitEvent failed: {}", error);
    }
  }
  while (SDL_PollEvent(&event)) process_event(event);
  add(HALDEN_EVENT_NONE);
  return g_events.data();
}

void pump_events() { SDL_PumpEvents(); }

}  // namespace halden::window
