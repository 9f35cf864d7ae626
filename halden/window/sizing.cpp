// How the frame buffer follows the window, the guest's video mode, a line
// target or scale and an optional fixed aspect.
#include <cmath>
#include <limits>

#include "halden/webgpu/surface.h"
#include "halden/window/vi.h"
#include "halden/window/window.h"
#include "halden/window/window_state.h"

namespace halden::window {

using namespace detail;

// Called at the end of sync_frame_buffer_size(), after the swapchain has its new size, and only
// when some size or the scale really changed. Null means nobody is told.
void (*g_onRenderTargetResized)() = nullptr;

namespace {
const Module Log{"halden::window"};

// The narrowest aspect a frame buffer is shaped to. With 480 lines and a 100 x 1000 window the raw
// ratio 0.1 would give a width of 48; the floor makes it 142.
constexpr double kMinAspect = 0.2962963;

// For the scale, the line target and the fixed aspect, zero means unset. The first two are kept
// from going negative by their setters; the aspect is not, so its readers test for > 0.
float g_frameBufferScale = 0;
float g_frameBufferLines = 0;
float g_fixedAspect = 0;
bool g_frameBufferAspectFit = true;
bool g_presentSurfaceFill = false;
std::int32_t g_presentAspectWidth = 0, g_presentAspectHeight = 0;
// The sizes last applied by sync_frame_buffer_size(), kept to tell a real change from a repeated
// request. Its scale is 0 until the first sync.
HaldenWindowSize g_windowSize{};

// Nearest integer, halves away from zero, kept within [1, 2^31 - 1] before the
// conversion (NaN and out-of-range values have no integer).
std::uint32_t nearest(double x) {
  // Written as a negation because NaN fails every comparison: a plain x < 1.0 would let it through
  // to the conversion.
  if (!(x >= 1.0)) return 1;
  if (x >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(x)));
}

// A ratio of zero or less means there is no usable window shape, so a square is assumed.
double floored(double ratio) { return ratio > 0 ? std::max(ratio, kMinAspect) : 1.0; }

// The configured frame buffer scaled by `scale` along its limiting side and
// widened or heightened to the aspect `a`.
FrameBufferExtent scaled_at_aspect(double scale, double width, double height, double a) {
  // The limiting side is rounded first and the other derived from the rounded value, which keeps
  // the aspect close. For 640 x 528 at scale 2, an aspect of 16:9 exceeds 1.21 and gives 1877 x
  // 1056; an aspect of 1 gives 1280 x 1280. The height must not be zero.
  FrameBufferExtent fb;
  if (a >= width / height) {
    fb.height = nearest(scale * height);
    fb.width = nearest(fb.height * a);
  } else {
    fb.width = nearest(scale * width);
    fb.height = nearest(fb.width / a);
  }
  return fb;
}

void queue_resize() {
  if (!g_window) return;
  // Raised before the push, so the pending resize stays on record even when the event cannot be
  // queued. The sizes themselves change only in sync_frame_buffer_size().
  g_nativeResizePending.store(true);
  if (!push_custom_event(kResizeFrameBuffer))
    Log.report(HALDEN_LOG_WARNING, "Failed to push SDL event for future resize: {}", SDL_GetError());
}

// Stores a setting that shapes the frame buffer; a change queues a resize.
template <typename T>
void store(T& slot, T value) {
  if (slot == value) return;
  slot = value;
  queue_resize();
}

void pixel_size(int& width, int& height) {
  width = height = 0;
  if (g_window) SDL_GetWindowSizeInPixels(g_window, &width, &height);
}
}  // namespace

// Depends on the request alone. The first matching branch decides: a fixed aspect outranks the
// aspect fit, which outranks following the window's shape. When none matches, the frame buffer is
// the window's pixel size.
FrameBufferExtent frame_buffer_size(const FrameBufferRequest& r) {
  const double PW = r.pixelWidth, PH = r.pixelHeight;
  const double CW = r.configuredWidth, CH = r.configuredHeight, VH = r.visibleHeight;
  const double L = r.lines, S = r.scale, A = r.fixedAspect;
  const bool lineMode = r.configuredHeight && r.visibleHeight && L > 0;
  // A line target replaces the plain scale: 1056 lines over 528 visible ones is a scale of 2,
  // whatever S holds.
  const double E = lineMode ? L / VH : S;
  const bool window = r.pixelWidth > 0 && r.pixelHeight > 0;
  const bool configured = r.configuredWidth && r.configuredHeight;
  FrameBufferExtent fb{r.pixelWidth, r.pixelHeight};
  if (window && A > 0 && lineMode) {
    // The target counts visible lines, so a configured height above the visible one grows in
    // proportion. With 1080 lines, 480 visible, 528 configured and 16:9, the result is 1920 x
    // 1188.
    fb = {nearest(std::max(A, kMinAspect) * L), nearest(CH * L / VH)};
  } else if (window && A > 0 && S > 0 && configured) {
    fb = scaled_at_aspect(S, CW, CH, std::max(A, kMinAspect));
  } else if (window && A > 0) {
    // The largest box of that aspect inside the window: 4:3 in 1920 x 1080 gives 1440 x 1080.
    fb = {std::min(r.pixelWidth, nearest(PH * A)), std::min(r.pixelHeight, nearest(PW / A))};
  } else if (configured && r.aspectFit) {
    // Without a scale, the configured size grows until one side meets the window but never shrinks
    // below its own size. For 640 x 528 in 1920 x 1080 the factor is min(3, 2.045), giving 1309 x
    // 1080; a window without pixels gives 1.
    const double e = E > 0 ? E : std::max(1.0, std::min(PW / CW, PH / CH));
    fb = {nearest(CW * e), nearest(CH * e)};
  } else if (window && lineMode) {
    fb = {nearest(floored(PW / PH) * L), nearest(CH * L / VH)};
  } else if (E > 0 && configured) {
    // Reached with a line target but no window pixels, or with a scale while the aspect fit is
    // off.
    fb = scaled_at_aspect(E, CW, CH, floored(PH > 0 ? PW / PH : 0));
  }
  return fb;
}

HaldenWindowSize get_window_size() {
  int w = 0, h = 0, pw = 0, ph = 0;
  if (g_window) {
    SDL_GetWindowSize(g_window, &w, &h);
    SDL_GetWindowSizeInPixels(g_window, &pw, &ph);
  }
  FrameBufferRequest request;
  request.pixelWidth = static_cast<std::uint32_t>(std::max(pw, 0));
  request.pixelHeight = static_cast<std::uint32_t>(std::max(ph, 0));
  const vi::Size configured = vi::render_mode_size();
  request.configuredWidth = configured.width;
  request.configuredHeight = configured.height;
  request.visibleHeight = vi::visible_fb_size().height;
  request.lines = g_frameBufferLines;
  request.scale = g_frameBufferScale;
  request.fixedAspect = g_fixedAspect;
  request.aspectFit = g_frameBufferAspectFit;
  const FrameBufferExtent fb = frame_buffer_size(request);
  return {static_cast<std::uint32_t>(std::max(w, 0)), static_cast<std::uint32_t>(std::max(h, 0)), fb.width, fb.height,
          request.pixelWidth, request.pixelHeight, pixel_ratio()};
}

void sync_frame_buffer_size() {
  if (!g_window) return;
  // Cleared before measuring, so a resize that arrives during the work below raises the flag again
  // instead of being lost.
  g_nativeResizePending.exchange(false);
  const HaldenWindowSize size = get_window_size();
  // NaN is unequal even to itself; counting it as the same scale keeps it from forcing a resize on
  // each call.
  const bool sameScale = size.scale == g_windowSize.scale || std::isnan(size.scale) || std::isnan(g_windowSize.scale);
  if (sameScale && size.width == g_windowSize.width && size.height == g_windowSize.height &&
      size.fb_width == g_windowSize.fb_width && size.fb_height == g_windowSize.fb_height &&
      size.native_fb_width == g_windowSize.native_fb_width && size.native_fb_height == g_windowSize.native_fb_height)
    return;
  if (!sameScale && g_windowSize.scale > 0) Log.report(HALDEN_LOG_INFO, "Display scale changed to {}", size.scale);
  g_windowSize = size;
  if (g_renderer) {
    // A logical size makes SDL compute its own scale, so it is switched off before the display
    // scale is set.
    SDL_RenderSetLogicalSize(g_renderer, 0, 0);
    SDL_RenderSetScale(g_renderer, size.scale, size.scale);
  }
  webgpu::resize_swapchain(size.fb_width, size.fb_height, size.native_fb_width, size.native_fb_height, false);
  if (g_onRenderTargetResized) g_onRenderTargetResized();
}

void request_frame_buffer_resize() { queue_resize(); }

// A non-number never compares equal, so it would be stored; it is ignored instead.
void set_frame_buffer_scale(float scale) {
  if (!std::isfinite(scale)) return;
  store(g_frameBufferScale, std::max(scale, 0.0f));
}
void set_frame_buffer_lines(float lines) {
  if (!std::isfinite(lines)) return;
  store(g_frameBufferLines, std::max(lines, 0.0f));
}
bool frame_buffer_line_target() { return g_frameBufferLines > 0; }
void set_frame_buffer_aspect_fit(bool fit) { store(g_frameBufferAspectFit, fit); }
void set_fixed_aspect(float aspect) {
  if (!std::isfinite(aspect)) return;
  store(g_fixedAspect, aspect);
}
void set_present_surface_fill(bool fill) { g_presentSurfaceFill = fill; }

void lock_present_aspect_ratio(std::int32_t width, std::int32_t height) {
  // One unusable side drops the whole lock, so the stored pair is either both positive or both
  // zero.
  if (width <= 0 || height <= 0) width = height = 0;
  g_presentAspectWidth = width;
  g_presentAspectHeight = height;
}
void unlock_present_aspect_ratio() { g_presentAspectWidth = g_presentAspectHeight = 0; }

// Sources in order of rank: the fixed aspect, the window's own shape when filling is on, then the
// locked ratio with the video mode's pixel correction. False, with out set to 0, means that none
// applies.
bool get_present_aspect_ratio(float& out) {
  if (g_fixedAspect > 0) {
    out = g_fixedAspect;
    return true;
  }
  if (g_presentSurfaceFill && g_window) {
    int w = 0, h = 0;
    pixel_size(w, h);
    if (w > 0 && h > 0) {
      out = static_cast<float>(w) / static_cast<float>(h);
      return true;
    }
  }
  if (g_presentAspectWidth > 0 && g_presentAspectHeight > 0) {
    out = vi::present_aspect_correction() * static_cast<float>(g_presentAspectWidth) /
          static_cast<float>(g_presentAspectHeight);
    return out > 0;
  }
  out = 0;
  return false;
}

bool native_resize_pending() { return g_nativeResizePending.load(); }

// No window procedure here: SDL's pixel size is the native size.
bool native_window_size_matches(std::uint32_t width, std::uint32_t height) {
  // With nothing to compare, the answer is a match, so a caller is not told of a mismatch that no
  // resize could settle.
  if (width == 0 || height == 0 || !g_window) return true;
  int w = 0, h = 0;
  pixel_size(w, h);
  return static_cast<std::uint32_t>(std::max(w, 0)) == width && static_cast<std::uint32_t>(std::max(h, 0)) == height;
}

}  // namespace halden::window
