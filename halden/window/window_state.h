// State the window files share; main thread only unless it is atomic.
#pragma once
#include <SDL.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "halden/halden.h"
#include "halden/window/window.h"

namespace halden::window::detail {

extern SDL_Window* g_window;
extern SDL_Renderer* g_renderer;
extern std::vector<HaldenEvent> g_events;
extern bool g_gotFocus;     // the pause rule ignores focus until the window first had it
extern bool g_lastPaused;   // the state last reported with a type 7 or 8 record
extern std::uint32_t g_displayMode;
extern bool g_surfaceReady;
// Pixels per window unit last seen; a change is a display-scale change.
extern float g_pixelRatio;
// Set by the event watch, which may run wherever SDL queues an event, and by
// display-mode changes; cleared by sync_frame_buffer_size.
extern std::atomic<bool> g_nativeResizePending;
extern RendererHooks g_rendererHooks;

// The window's pixels per window unit (SDL2 has no display scale of its own), 1 without a window.
float pixel_ratio();

// The X server's view of the window (x11_geometry.cpp); Unknown and false off X11.
enum class WindowManager { Unknown, Absent, NoFullScreen, FullScreen };
WindowManager window_manager(SDL_Window* window);
bool server_geometry(SDL_Window* window, SDL_Rect& out);
// Moves and sizes the window on the server; true when it then has that geometry.
bool place_on_server(SDL_Window* window, const SDL_Rect& r);
void close_server_connection();

}  // namespace halden::window::detail
