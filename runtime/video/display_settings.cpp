// Display settings: requests are adopted at the next frame boundary and pushed
// to the renderer there (viewport policy, locked aspect, frame-buffer lines,
// perspective widening), so a change never lands in the middle of a frame.
#include "runtime/video/display_settings.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "halden/halden.h"
#include "runtime/core/det_clock.h"

// Keeps the player's picture settings in one mutex-guarded group and turns them into renderer
// calls. Initialize fills the applied settings and the boot flag, Request only parks a value, and
// OnFrameBoundary takes it over, works out under the lock whether anything has to be pushed, then
// releases the lock and calls the renderer from its own copies. The camera aspect declared here is
// written at that point too, outside the mutex.
float g_gameCameraAspect = 0.0f;

uint8_t g_tessaryDynamicAspectSurfacePending = 0;

namespace DisplaySettings {

namespace {

constexpr float kWide = 1.7777778f;
constexpr float kCinema = 2.39f;

std::mutex g_mutex;
Settings g_current{2, 1.0f};
Settings g_pending{2, 1.0f};
bool g_hasPending = false;
bool g_bootWidescreen = true;
// True once the applied settings have reached the renderer; false makes the next boundary push
// them.
bool g_rendererDirty = false;
uint32_t g_surfaceWidth = 0, g_surfaceHeight = 0;

// The test is strict, so an exact 16:9 surface such as 1920x1080 is not wide while 2560x1080
// (about 2.37) is; a zero side is never wide.
bool Wide(uint32_t width, uint32_t height) {
  return width && height && float(width) / float(height) > kWide;
}

}  // namespace

Settings Lockstep(Settings settings) {
  if (DetClock::detail::g_enabled) settings.aspectMode = 1;
  return settings;
}

void Initialize(const Settings& settings) {
  std::lock_guard lock(g_mutex);
  g_current = Lockstep(settings);
  g_bootWidescreen = DetClock::detail::g_enabled || settings.aspectMode != 0;
  g_rendererDirty = false;
}

void Request(const Settings& settings) {
  std::lock_guard lock(g_mutex);
  g_pending = Lockstep(settings);
  g_hasPending = true;
}

Settings Current() {
  std::lock_guard lock(g_mutex);
  return g_current;
}

Settings Latest() {
  std::lock_guard lock(g_mutex);
  return g_hasPending ? g_pending : g_current;
}

bool GameWidescreen() {
  std::lock_guard lock(g_mutex);
  return g_bootWidescreen;
}

bool SurfaceWide() {
  std::lock_guard lock(g_mutex);
  return Wide(g_surfaceWidth, g_surfaceHeight);
}

float LinesForScale(float scale) { return scale > 0 ? scale * 480.0f : 0.0f; }

void OnFrameBoundary(uint32_t width, uint32_t height) {
  Settings applied;
  bool bootWide, reconfigure;
  uint32_t sw, sh;
  {
    std::lock_guard lock(g_mutex);
    if (g_hasPending) {
      g_current = g_pending;
      g_hasPending = false;
      g_rendererDirty = false;
    }
    const bool sizeChanged = width && height && (width != g_surfaceWidth || height != g_surfaceHeight);
    if (sizeChanged) {
      const bool wasWide = Wide(g_surfaceWidth, g_surfaceHeight);
      g_surfaceWidth = width;
      g_surfaceHeight = height;
      // Once the settings are pushed, a resize under a fixed render scale matters only when it
      // crosses 16:9: 1280x720 to 1920x1080 pushes nothing, but with a scale of 0 the line count
      // must follow.
      reconfigure = wasWide != Wide(width, height) || g_current.renderScale <= 0 || !g_rendererDirty;
    } else {
      reconfigure = !g_rendererDirty;
    }
    g_rendererDirty = true;
    applied = g_current;
    bootWide = g_bootWidescreen;
    sw = g_surfaceWidth;
    sh = g_surfaceHeight;
  }
  // A game that booted in 4:3 stays in mode 0 whatever is requested later.
  const int32_t e = bootWide ? applied.aspectMode : 0;
  const bool wide = Wide(sw, sh);
  if (reconfigure) {
    switch (e) {
      case 0:
        HaldenSetViewportPolicy(0);
        VILockAspectRatio(4, 3);
        break;
      case 1:
        VIUnlockAspectRatio();
        HaldenSetViewportPolicy(3);
        break;
      case 3:
        VIUnlockAspectRatio();
        HaldenSetViewportFixedAspect(kCinema);
        break;
      default:
        VIUnlockAspectRatio();
        HaldenSetViewportPolicy(wide ? 1 : 3);
        break;
    }
    float lines;
    if (applied.renderScale <= 0 && sw && sh) {
      const float w = float(sw), h = float(sh);
      switch (e) {
        // A 1280x1024 window in mode 2 gives min(1280 / 1.7777778, 1024) = 720 lines, the height
        // of the 16:9 picture that fits; a wide one uses its full height.
        case 2: lines = wide ? h : std::min(w / kWide, h); break;
        case 0: lines = std::min(w / 1.3333334f, h); break;
        case 3: lines = std::min(w / kCinema, h); break;
        default: lines = std::min(w / kWide, h); break;
      }
    } else {
      lines = LinesForScale(applied.renderScale);
    }
    VISetFrameBufferLines(lines);
    std::fprintf(stderr, "[vi] display: aspect %d%s, render %.0f lines (%.2gx), surface %ux%u\n", e,
                 e == applied.aspectMode ? "" : " (game booted in 4:3)", lines, applied.renderScale, sw, sh);
  }
  // This part runs at every boundary, since a resize between two wide sizes changes the aspect
  // without setting reconfigure when the scale is fixed.
  if (e == 2 && wide) {
    const float aspect = float(sw) / float(sh);
    HaldenSetWidePerspectiveAspect(aspect);
    g_gameCameraAspect = aspect;
  } else if (e == 2) {
    HaldenSetWidePerspectiveAspect(0);
    g_gameCameraAspect = kWide;
  } else if (e == 3) {
    HaldenSetWidePerspectiveAspect(kCinema);
    g_gameCameraAspect = kCinema;
  } else if (e == 1) {
    HaldenSetWidePerspectiveAspect(0);
    g_gameCameraAspect = kWide;
  } else {
    HaldenSetWidePerspectiveAspect(0);
    g_gameCameraAspect = 0;
  }
}

}  // namespace DisplaySettings
