// The renderer's flat interface as the runtime calls it: start-up record,
// start-up result, window events and the frame calls.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "halden/log.h"

enum HaldenBackend : std::uint32_t {
  HALDEN_BACKEND_AUTO = 0,
  HALDEN_BACKEND_D3D11 = 1,
  HALDEN_BACKEND_D3D12 = 2,
  HALDEN_BACKEND_METAL = 3,
  HALDEN_BACKEND_VULKAN = 4,
  HALDEN_BACKEND_OPENGL = 5,
  HALDEN_BACKEND_OPENGLES = 6,
  HALDEN_BACKEND_WEBGPU = 7,
  HALDEN_BACKEND_NULL = 8,
};

struct HaldenWindowSize {
  std::uint32_t width, height;              // window units
  std::uint32_t fb_width, fb_height;        // frame buffer
  std::uint32_t native_fb_width, native_fb_height;
  float scale;
};

using HaldenLogCallback = void (*)(HaldenLogLevel level, const char* module, const char* message,
                                   std::uint32_t length);

struct HaldenConfig {
  const char* app_name;
  const char* config_path;  // UTF-8
  const char* cache_path;   // UTF-8
  const char* base_path;    // UTF-8
  std::uint32_t backend;    // HaldenBackend
  std::uint32_t msaa;
  std::uint16_t max_anisotropy;
  std::uint8_t start_fullscreen;
  std::uint8_t allow_joystick_background_events;
  std::uint8_t pause_on_focus_lost;
  std::uint8_t enable_texture_replacements;
  std::uint8_t enable_texture_dumps;
  std::uint8_t disable_copy_filter;
  std::uint8_t window_pos_valid;
  std::int32_t window_x, window_y;
  std::uint32_t window_width, window_height;
  const std::uint8_t* icon_pixels;
  std::uint32_t icon_width, icon_height;
  HaldenLogCallback log_callback;
  std::uint32_t log_level;
  void (*imgui_init_callback)(const HaldenWindowSize* size);
  const char* pipeline_cache_path;
  std::uint32_t vertex_fetch_mode;  // 0 automatic, 1 compatibility on, 2 off
};

struct HaldenInfo {
  std::uint32_t backend;
  const char* config_path;
  const char* cache_path;
  void* window;
  HaldenWindowSize window_size;
  std::uint32_t error;  // 0 on success
  const char* error_text;
  const char* adapter_name;
  std::uint8_t safe_vertex_fetch;
};

enum HaldenEventType : std::uint32_t {
  HALDEN_EVENT_NONE = 0,
  HALDEN_EVENT_QUIT = 1,
  HALDEN_EVENT_WINDOW_SYSTEM = 2,
  HALDEN_EVENT_WINDOW_MOVED = 3,
  HALDEN_EVENT_WINDOW_RESIZED = 4,
  HALDEN_EVENT_CONTROLLER_ADDED = 5,
  HALDEN_EVENT_CONTROLLER_REMOVED = 6,
  HALDEN_EVENT_PAUSED = 7,
  HALDEN_EVENT_RESUMED = 8,
  HALDEN_EVENT_DISPLAY_SCALE_CHANGED = 9,
};

struct HaldenEvent {
  std::uint32_t type;
  union {
    struct {
      std::int32_t x, y;
    } moved;
    HaldenWindowSize resized;
    std::uint32_t port;
  };
};

HaldenInfo halden_initialize(int argc, char** argv, const HaldenConfig* config);
void halden_shutdown();
void halden_set_hdr(bool enabled, float whiteNits, float peakNits);
void halden_set_frame_worker_wait_callback(void (*callback)());
void halden_wait_for_frame_worker();
bool halden_begin_frame();
void halden_end_frame();
const HaldenEvent* halden_update();
// 0 windowed, 1 borderless full screen, 2 exclusive full screen.
std::uint32_t halden_get_display_mode();
void halden_set_guest_write_hooks(std::uint64_t (*generation)(const void* host, std::uint64_t length),
                                  void (*notify)(const void* host, std::uint64_t length));
// A new width x height RGBA8 Dear ImGui texture holding a copy of `rgba`
// (top row first), kept until exit; 0 for a zero or oversized side.
std::uint64_t halden_imgui_add_texture(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba);

// Renderer-side extensions the GX bridge uses.
// 0 fit the 4:3 frame buffer, 1 fill the window, 3 fixed aspect (16:9 unless set).
void HaldenSetViewportPolicy(std::int32_t policy);
void HaldenSetViewportFixedAspect(float aspect);
// 0 leaves perspective projections as the game made them.
void HaldenSetWidePerspectiveAspect(float aspect);
// The window surface in pixels; either pointer may be null.
void HaldenGetSurfaceSize(std::int32_t* width, std::int32_t* height);
std::uint64_t HaldenGxProcessNanosTotal();
// The counters since the previous call, which resets them.
void HaldenTakeGxStats(std::uint64_t* gxNanos, std::uint64_t* lockWaitNanos, std::uint64_t* draws);
void HaldenTakeCopyStats(std::uint64_t* copies, std::uint64_t* newCopyTextures);

namespace halden {
// Calls the notify hook for a non-empty range the renderer itself wrote.
void notify_guest_write(const void* host, std::uint64_t length);
// The renderer's copy of the start-up record (texts owned by the renderer).
extern HaldenConfig g_config;
}  // namespace halden

std::filesystem::path fs_path_from_string(std::string_view text);
