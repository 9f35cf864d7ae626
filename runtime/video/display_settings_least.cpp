// Least form of the display settings until the video bridge owns them: the
// start-up values are kept and the surface size recorded; nothing is pushed
// to a renderer.
#include <mutex>

#include "runtime/os/det_clock.h"
#include "runtime/video/display_settings.h"

namespace DisplaySettings {

namespace {
std::mutex g_mutex;
Settings g_current;
bool g_bootWidescreen = false;
uint32_t g_surfaceWidth = 0, g_surfaceHeight = 0;
}  // namespace

void Initialize(const Settings& settings) {
  std::lock_guard lock(g_mutex);
  g_current = settings;
  if (DetClock::detail::g_enabled) g_current.aspectMode = 1;
  g_bootWidescreen = DetClock::detail::g_enabled || g_current.aspectMode != 0;
}

Settings Current() {
  std::lock_guard lock(g_mutex);
  return g_current;
}

bool GameWidescreen() {
  std::lock_guard lock(g_mutex);
  return g_bootWidescreen;
}

void OnFrameBoundary(uint32_t width, uint32_t height) {
  std::lock_guard lock(g_mutex);
  if (width && height) {
    g_surfaceWidth = width;
    g_surfaceHeight = height;
  }
}

float LinesForScale(float scale) { return scale > 0 ? scale * 480.0f : 0.0f; }

}  // namespace DisplaySettings
