// The renderer's flat interface as the runtime calls it: start-up record,
// start-up result, window events and the frame, settings and VI calls.
#pragma once
// By its folder, so users need no SDL include path of their own.
#include <SDL2/SDL_events.h>

#include <cstddef>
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

enum HaldenDisplayMode : std::uint32_t {
  HALDEN_DISPLAY_WINDOWED = 0,
  HALDEN_DISPLAY_BORDERLESS = 1,  // full screen at the desktop mode
  HALDEN_DISPLAY_EXCLUSIVE = 2,   // full screen with a chosen display mode
};

struct HaldenWindowSize {
  std::uint32_t width, height;              // window units
  std::uint32_t fb_width, fb_height;        // the render targets
  std::uint32_t native_fb_width, native_fb_height;  // the window in pixels
  float scale;
};

using HaldenLogCallback = void (*)(HaldenLogLevel level, const char* module, const char* message,
                                   std::uint32_t length);

// Zero fields take their defaults (see halden_initialize).
struct HaldenConfig {
  const char* appName;     // window title; "Halden"
  const char* configPath;  // UTF-8; SDL preference folder of appName
  const char* cachePath;   // UTF-8; SDL preference folder of appName
  const char* basePath;    // UTF-8; SDL base path
  std::uint32_t desiredBackend;  // HaldenBackend; afterwards the one in use
  std::uint32_t msaa;            // 1 or 4
  std::uint16_t maxTextureAnisotropy;  // 16
  std::uint8_t startDisplayMode;       // HaldenDisplayMode
  bool allowJoystickBackgroundEvents;
  bool pauseOnFocusLost;
  bool textureReplacements;
  bool textureDumps;
  bool disableCopyFilter;
  bool windowPosValid;
  std::int32_t windowPosX, windowPosY;
  std::uint32_t windowWidth, windowHeight;  // 1280 x 960 when either is 0, else at least 640 x 480
  const std::uint8_t* iconRGBA8;
  std::uint32_t iconWidth, iconHeight;
  HaldenLogCallback logCallback;  // null: standard error and a fatal dialog
  std::uint32_t logLevel;         // HaldenLogLevel
  void (*imGuiInitCallback)(const HaldenWindowSize* size);
  const char* pipelineCachePath;  // cachePath
  std::uint32_t vertexFetchMode;  // 0 automatic, 1 compatibility on, 2 off
};

// On failure every field is zero except error (1) and errorMessage.
struct HaldenInfo {
  std::uint32_t backend;  // HaldenBackend
  const char* configPath;
  const char* cachePath;
  SDL_Window* window;
  HaldenWindowSize windowSize;
  std::uint32_t error;  // 0 on success, 1 when no back end started
  const char* errorMessage;
  const char* adapterName;
  bool safeVertexFetch;
};

enum HaldenEventType : std::uint32_t {
  HALDEN_EVENT_NONE = 0,
  HALDEN_EVENT_QUIT = 1,
  HALDEN_EVENT_WINDOW_SYSTEM = 2,  // a copy of one SDL event
  HALDEN_EVENT_WINDOW_MOVED = 3,
  HALDEN_EVENT_WINDOW_RESIZED = 4,
  HALDEN_EVENT_CONTROLLER_ADDED = 5,
  HALDEN_EVENT_CONTROLLER_REMOVED = 6,
  HALDEN_EVENT_PAUSED = 7,
  HALDEN_EVENT_RESUMED = 8,
  HALDEN_EVENT_DISPLAY_SCALE_CHANGED = 9,
};

// Bytes the payload does not use are zero.
struct HaldenEvent {
  std::uint32_t type;
  union {
    SDL_Event sdl;
    struct {
      std::int32_t x, y;
    } moved;
    HaldenWindowSize resized;  // also the display-scale change
    std::uint32_t port;        // the controller number
  };
};

struct HaldenPresentTiming {
  std::uint64_t totalPresents;
  std::uint32_t sampleCount;  // intervals in the last second
  double displayedFps;
  double meanIntervalMs;
  double p95IntervalMs;
  double intervalStdDevMs;
  double motionFps;  // presents that showed a new picture, per second
};

struct HaldenFrameInterpolationDiagnostics {
  std::uint32_t targetFps;
  std::uint32_t allowedExtraFrames;
  std::uint32_t extraFrames;  // of the frame being recorded
  std::uint32_t candidates, matchable, matches;  // of the last finalised frame
  std::uint32_t eligible;
  std::uint32_t replaySafe;
  std::uint64_t framesSealed, lowMatchFrames, replayUnsafeFrames, slotReductions, lateSealDrops;
};

// The console SDK's render mode record, host byte order.
struct GXRenderModeObj {
  std::uint32_t viTVmode;  // video format in bits 2 to 4
  std::uint16_t fbWidth;
  std::uint16_t efbHeight;
  std::uint16_t xfbHeight;
  std::uint16_t viXOrigin;
  std::uint16_t viYOrigin;
  std::uint16_t viWidth;
  std::uint16_t viHeight;
  std::uint32_t xFBmode;
  std::uint8_t field_rendering;
  std::uint8_t aa;
  std::uint8_t sample_pattern[12][2];
  std::uint8_t vfilter[7];
};
static_assert(sizeof(GXRenderModeObj) == 60);

// Start-up, shut-down and frames.
HaldenInfo halden_initialize(int argc, char** argv, const HaldenConfig* config);
void halden_shutdown();
const HaldenEvent* halden_update();
bool halden_begin_frame();
void halden_end_frame();
void halden_set_frame_worker_wait_callback(void (*callback)());
bool halden_wait_for_frame_worker();
bool halden_wait_for_frame_worker_for(std::uint32_t microseconds);
void halden_set_present_schedule(std::uint64_t baseNanos, std::uint64_t intervalNanos);
void halden_report_producer_paced(bool paced);
void halden_get_frame_interpolation_diagnostics(HaldenFrameInterpolationDiagnostics* out);
void halden_get_present_timing(HaldenPresentTiming* out);
// The renderer statistics: eleven words, valid for the life of the process.
const std::uint32_t* halden_get_stats();
void halden_request_frame_capture(std::uint32_t frame, const char* path);
bool halden_flush_efb_copies_to_ram();
bool halden_flush_efb_copy_to_ram(const void* destination);

// Settings.
void halden_set_vsync(bool enabled);
bool halden_get_vsync();
void halden_set_hdr(bool enabled, float whiteNits, float peakNits);
void halden_set_frame_interpolation_fps(std::uint32_t fps);
std::uint32_t halden_get_frame_interpolation_fps();
std::uint32_t halden_get_backend();
const HaldenBackend* halden_get_available_backends(std::size_t* count);
void halden_set_log_level(HaldenLogLevel level);
void halden_set_pause_on_focus_lost(bool pause);
void halden_set_disable_copy_filter(bool disable);
bool halden_get_disable_copy_filter();
void halden_set_background_input(bool allow);
void halden_set_display_mode(std::uint32_t mode);  // HaldenDisplayMode
std::uint32_t halden_get_display_mode();
void halden_set_button_icon_style(std::int32_t style);
void halden_set_metalfx_spatial(bool requested);
bool halden_get_metalfx_spatial();
bool halden_is_metalfx_spatial_supported();
std::uint32_t halden_get_metalfx_status();
// Skipping unready pipelines leaves out draws whose pipeline is still compiling;
// the count is of pipelines queued to compile.
extern "C" {
void halden_set_skip_unready_pipelines(bool skip);
bool halden_get_skip_unready_pipelines();
std::uint32_t halden_get_queued_pipeline_count();
}

void halden_set_guest_write_hooks(std::uint64_t (*generation)(const void* host, std::uint64_t length),
                                  void (*notify)(const void* host, std::uint64_t length));
// The RGBA8 pixels (top row first) of a PNG file in a malloc block the caller
// frees; null on any failure, and then the sizes are left as they are.
std::uint8_t* halden_load_png_rgba(const char* utf8Path, std::uint32_t* outWidth, std::uint32_t* outHeight);
// A new width x height RGBA8 Dear ImGui texture holding a copy of `rgba`
// (top row first), kept until exit; 0 for a zero or oversized side.
std::uint64_t halden_imgui_add_texture(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba);

// The VI window interface.
void VIInit();
void VIConfigure(const GXRenderModeObj* mode);
void VIConfigurePan();
std::uint32_t VIGetTvFormat();
void VIFlush();
void VISetWindowTitle(const char* title);
void VISetWindowFullscreen(bool fullscreen);
bool VIGetWindowFullscreen();
void VISetWindowSize(std::uint32_t width, std::uint32_t height);
// Signed: a window on a monitor left of or above the primary keeps its place.
void VISetWindowPosition(std::int32_t x, std::int32_t y);
void VICenterWindow();
void VISetFrameBufferScale(float scale);
void VISetFrameBufferLines(float lines);
void VILockAspectRatio(std::int32_t width, std::int32_t height);
void VIUnlockAspectRatio();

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
// The renderer frame buffer, and the part of it that shows the picture; either pointer may be null.
void HaldenGetRenderSize(std::uint32_t* width, std::uint32_t* height);
void HaldenGetPictureSize(std::uint32_t* width, std::uint32_t* height);
// Narrow texture copies also patch the wider static texture made from their guest bytes.
void HaldenSetTexturePatches(bool enabled);

namespace halden {
// Calls the notify hook for a non-empty range the renderer itself wrote.
void notify_guest_write(const void* host, std::uint64_t length);
// The renderer's copy of the start-up record (texts owned by the renderer).
extern HaldenConfig g_config;
// First of the two SDL event types registered for the renderer.
extern std::uint32_t g_sdlCustomEventsStart;
}  // namespace halden

std::filesystem::path fs_path_from_string(std::string_view text);
