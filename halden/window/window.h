// The renderer's one SDL window: start-up, events turned into HaldenEvent
// records, pausing, display modes, window control, and how the frame buffer
// follows the window. Everything runs on the thread that created the window,
// except native_resize_pending and native_window_size_matches.
#pragma once
#include <SDL.h>

#include <cstdint>

#include "halden/halden.h"
#include "halden/webgpu/surface.h"

namespace halden::window {

// The renderer's own SDL event kinds: custom event k has the SDL type
// g_sdlCustomEventsStart + k.
enum CustomEvent : std::uint32_t {
  kResizeFrameBuffer = 0,
  kUnassigned = 1,  // reaches the runtime only as a type-2 record
};

using webgpu::SurfaceLock;

// Called, when set, after the window layer resized the frame buffer or swap chain.
extern void (*g_onRenderTargetResized)();

// What the window needs of the renderer above it, installed at the renderer's
// start-up: the UI's look at every SDL event, and the presented frame rate an
// exclusive display mode is chosen for (without it, 60 Hz).
struct RendererHooks {
  bool (*observeEvent)(const SDL_Event& event) = nullptr;
  std::uint32_t (*presentedFps)() = nullptr;
};
void install_renderer_hooks(const RendererHooks& hooks);

// Start-up and shut-down, in this order.
bool initialize();
bool initialize_event_watch();
bool create_window(std::uint32_t backend);  // HaldenBackend
bool create_renderer();  // for ImGui on the null device
void show_window();
void destroy_window();
void shutdown();

// Per frame.
const HaldenEvent* poll_events();
void pump_events();
bool is_paused();
bool is_presentable();
void set_surface_ready(bool ready);
SDL_Window* get_sdl_window();
SDL_Renderer* get_sdl_renderer();
bool push_custom_event(CustomEvent event);

// Window control.
void set_title(const char* title);
void set_display_mode(std::uint32_t mode);  // HaldenDisplayMode
std::uint32_t get_display_mode();
void set_fullscreen(bool on);
bool get_fullscreen();
void set_window_size(std::uint32_t width, std::uint32_t height);
void set_window_position(std::int32_t x, std::int32_t y);
void center_window();
bool set_background_input(bool on);

// Frame-buffer sizing.
HaldenWindowSize get_window_size();
void sync_frame_buffer_size();
void request_frame_buffer_resize();
void set_frame_buffer_scale(float scale);
void set_frame_buffer_lines(float lines);
bool frame_buffer_line_target();
void set_frame_buffer_aspect_fit(bool fit);
void set_fixed_aspect(float aspect);
void set_present_surface_fill(bool fill);
void lock_present_aspect_ratio(std::int32_t width, std::int32_t height);
void unlock_present_aspect_ratio();
bool get_present_aspect_ratio(float& out);
bool native_resize_pending();
bool native_window_size_matches(std::uint32_t width, std::uint32_t height);

// The size rules on their own: the frame buffer for a window of pixelWidth x
// pixelHeight, a configured (clamped) and visible guest frame buffer, a line
// target, a scale and a fixed aspect (each 0 when unused).
struct FrameBufferRequest {
  std::uint32_t pixelWidth = 0, pixelHeight = 0;
  std::uint32_t configuredWidth = 0, configuredHeight = 0;
  std::uint32_t visibleHeight = 0;
  float lines = 0, scale = 0, fixedAspect = 0;
  bool aspectFit = true;
};
struct FrameBufferExtent {
  std::uint32_t width = 0, height = 0;
  bool operator==(const FrameBufferExtent&) const = default;
};
FrameBufferExtent frame_buffer_size(const FrameBufferRequest& request);

}  // namespace halden::window
