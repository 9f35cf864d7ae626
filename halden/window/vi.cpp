// The render-mode store and the renderer's VI window functions.
#include "halden/window/vi.h"

#include <algorithm>
#include <mutex>

#include "halden/window/window.h"

namespace halden::vi {
namespace {
std::mutex g_renderModeMutex;
// Meaningful only while g_configured is true: forgetting a mode clears the flag and leaves the old
// contents here.
GXRenderModeObj g_renderMode{};
bool g_configured = false;
float g_presentAspectCorrection = 1.0f;

constexpr std::uint32_t kDefaultWidth = 640, kDefaultHeight = 528;

// Each side is raised on its own: 640 x 448 becomes 640 x 528.
Size clamped(Size s) { return {std::max(s.width, kDefaultWidth), std::max(s.height, kDefaultHeight)}; }

// The caller must hold g_renderModeMutex. The public getters lock it themselves, and it is not
// recursive, so they cannot be used from inside configure().
Size visible_locked() {
  return g_configured ? Size{g_renderMode.fbWidth, g_renderMode.efbHeight} : Size{kDefaultWidth, kDefaultHeight};
}
}  // namespace

void configure(const GXRenderModeObj* mode) {
  Size before, after;
  {
    std::lock_guard lock(g_renderModeMutex);
    before = visible_locked();
    if (!mode) {
      g_configured = false;
      g_presentAspectCorrection = 1.0f;
    } else {
      g_renderMode = *mode;
      g_configured = true;
      if (mode->viWidth == 0 || mode->viHeight == 0) {
        g_presentAspectCorrection = 1.0f;
      } else {
        // The format is the mode value without its low two bits: 4 to 7 all give 1. For formats 1
        // and 4, 702 x 576 is the size whose correction is exactly 1; in the other branch 640 x
        // 480 gives about 0.912.
        const std::uint32_t format = (mode->viTVmode >> 2) & 7;
        const float w = mode->viWidth, h = mode->viHeight;
        g_presentAspectCorrection =
            format == 1 || format == 4 ? (576.0f * w) / (702.0f * h) : (486.0f * w) / (710.85f * h);
      }
    }
    after = visible_locked();
  }
  // Runs after the lock is released, so the request cannot block on it. The unclamped sizes count
  // too: going from 448 to 480 lines leaves the clamped size at 528 but changes the scale of a
  // line target. A change of the correction alone queues nothing.
  if (clamped(before) != clamped(after) || before != after) window::request_frame_buffer_resize();
}

Size render_mode_size() {
  std::lock_guard lock(g_renderModeMutex);
  return clamped(visible_locked());
}

Size visible_fb_size() {
  std::lock_guard lock(g_renderModeMutex);
  return visible_locked();
}

float present_aspect_correction() {
  std::lock_guard lock(g_renderModeMutex);
  return g_presentAspectCorrection;
}

}  // namespace halden::vi

void VIInit() {}
void VIConfigure(const GXRenderModeObj* mode) { halden::vi::configure(mode); }
void VIConfigurePan() {}
std::uint32_t VIGetTvFormat() { return 0; }
// VIConfigure() applies a mode at once, so no pending state waits here.
void VIFlush() {}
void VISetWindowTitle(const char* title) { halden::window::set_title(title); }
void VISetWindowFullscreen(bool fullscreen) { halden::window::set_fullscreen(fullscreen); }
bool VIGetWindowFullscreen() { return halden::window::get_fullscreen(); }
void VISetWindowSize(std::uint32_t width, std::uint32_t height) { halden::window::set_window_size(width, height); }
void VISetWindowPosition(std::int32_t x, std::int32_t y) { halden::window::set_window_position(x, y); }
void VICenterWindow() { halden::window::center_window(); }
void VISetFrameBufferScale(float scale) { halden::window::set_frame_buffer_scale(scale); }
void VISetFrameBufferLines(float lines) { halden::window::set_frame_buffer_lines(lines); }
void VILockAspectRatio(std::int32_t width, std::int32_t height) {
  halden::window::lock_present_aspect_ratio(width, height);
}
void VIUnlockAspectRatio() { halden::window::unlock_present_aspect_ratio(); }
