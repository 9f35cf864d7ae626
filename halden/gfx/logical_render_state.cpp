/*
 * Keeps the viewport and scissor the game asked for and derives from them the ones given to the
 * renderer. The logical setters store their value and run apply_logical_render_state, which picks
 * a scissor window, shifts the viewport to match, scales both to the target and passes them on.
 * The same step runs again after a resize, from the stored logical values. The render setters
 * bypass the mapping. A separate lookup finds which texels of cached textures a guest address
 * falls on.
 */
#include "halden/gfx/logical_render_state.h"

#include <algorithm>
#include <cmath>

#include "halden/gfx/device.h"
#include "halden/log.h"
#include "halden/window/window.h"

namespace halden::gx {

namespace {
const Module Log{"halden::gx"};

// The width is in the low half and the height in the high half: 0x000001C000000280 is 640x448.
FbSize unpack(u64 v) { return {u32(v & 0xFFFFFFFFu), u32(v >> 32)}; }
FbSize render_target_size() { return unpack(gfx::get_render_target_size()); }

bool any_zero(const FbSize& l, const FbSize& r) {
  return l.width == 0 || l.height == 0 || r.width == 0 || r.height == 0;
}

float overlap(float a0, float a1, float v0, float v1) {
  return std::max(0.0f, std::min(a1, v1) - std::max(a0, v0));
}
}  // namespace

// Offscreen, the logical size equals the target size, so the scale factors become 1.
FbSize logical_fb_size() {
  if (gfx::is_offscreen()) return render_target_size();
  return unpack(vi::configured_fb_size());
}

webgpu::Viewport map_logical_viewport(const webgpu::Viewport& vp) {
  const FbSize l = logical_fb_size(), r = render_target_size();
  // Policy 2 means the coordinates are already target pixels; a zero size would make the division
  // below meaningless.
  if (g_gxState.viewportPolicy == 2 || any_zero(l, r)) return vp;
  const float sx = float(r.width) / float(l.width), sy = float(r.height) / float(l.height);
  return {vp.left * sx, vp.top * sy, vp.width * sx, vp.height * sy, vp.znear, vp.zfar};
}

gfx::ClipRect map_logical_scissor(const gfx::ClipRect& rect) {
  if (g_gxState.viewportPolicy == 2 || any_zero(logical_fb_size(), render_target_size())) return rect;
  return detail::scale_logical_scissor_rect(rect);
}

namespace detail {

// Rounds the left and top edges down and the right and bottom edges up, so partly covered pixels
// stay inside. From 640 to 1000 pixels, x = 1 with width 1 covers 1.56 to 3.13 and becomes x = 1,
// width 3.
gfx::ClipRect scale_logical_scissor_rect(const gfx::ClipRect& r) {
  if (g_gxState.viewportPolicy == 2) return r;
  const FbSize l = logical_fb_size(), t = render_target_size();
  // The far edges are summed in 64 bits, since x + width may not fit in 32.
  std::int64_t x0 = r.x, y0 = r.y, x1 = std::int64_t{r.x} + r.width, y1 = std::int64_t{r.y} + r.height;
  if (!any_zero(l, t)) {
    const float tw = float(t.width), th = float(t.height), lw = float(l.width), lh = float(l.height);
    x0 = std::int64_t(std::floor(tw * float(r.x) / lw));
    y0 = std::int64_t(std::floor(th * float(r.y) / lh));
    x1 = std::int64_t(std::ceil(tw * float(x1) / lw));
    y1 = std::int64_t(std::ceil(th * float(y1) / lh));
  }
  x0 = std::clamp<std::int64_t>(x0, 0, t.width);
  y0 = std::clamp<std::int64_t>(y0, 0, t.height);
  // The width is measured from the clamped x0, so a rectangle wholly outside the target ends up
  // with zero width rather than a negative one.
  const std::int64_t w = x1 < x0 ? 0 : std::min<std::int64_t>(x1, t.width) - x0;
  const std::int64_t h = y1 < y0 ? 0 : std::min<std::int64_t>(y1, t.height) - y0;
  return {std::int32_t(x0), std::int32_t(y0), std::int32_t(std::max<std::int64_t>(w, 0)),
          std::int32_t(std::max<std::int64_t>(h, 0))};
}

std::array<ScissorRange, 9> compute_scissor_ranges(int lo, int hi, int offset, int size, u32& count) {
  std::array<ScissorRange, 9> out{};
  count = 0;
  for (int k = -4; k <= 4; ++k) {
    const std::int64_t shift = std::int64_t{offset} + 1024 * k;
    const std::int64_t start = std::clamp<std::int64_t>(lo - shift, 0, size);
    const std::int64_t end = std::clamp<std::int64_t>(hi - shift + 1, 0, size);
    if (start < end) out[count++] = {std::int32_t(shift), std::int32_t(start), std::int32_t(end)};
  }
  return out;
}

}  // namespace detail

MappedRenderState map_logical_render_state() {
  const GXState& s = g_gxState;
  if (s.viewportPolicy == 2) return {s.logicalViewport, s.logicalScissor};
  const FbSize l = logical_fb_size();
  // Used when the scissor is empty or no shift brings it into the frame buffer. With a logical
  // width of 640 it lies past the right edge, and scaling clamps it to zero width.
  gfx::ClipRect chosen{1000, 1000, 1, 1};
  int shiftX = 0, shiftY = 0;
  const gfx::ClipRect& sc = s.logicalScissor;
  if (sc.width >= 1 && sc.height >= 1) {
    u32 nx = 0, ny = 0;
    const auto xs = detail::compute_scissor_ranges(sc.x, int(std::int64_t{sc.x} + sc.width - 1),
                                                   s.scissorBoxOffsetX, int(l.width), nx);
    const auto ys = detail::compute_scissor_ranges(sc.y, int(std::int64_t{sc.y} + sc.height - 1),
                                                   s.scissorBoxOffsetY, int(l.height), ny);
    if (nx != 0 && ny != 0) {
      const webgpu::Viewport& v = s.logicalViewport;
      // A viewport may have a negative width or height, so its edges are sorted first.
      const float vx0 = std::min(v.left, v.left + v.width), vx1 = std::max(v.left, v.left + v.width);
      const float vy0 = std::min(v.top, v.top + v.height), vy1 = std::max(v.top, v.top + v.height);
      std::int64_t bestArea = -1, bestSize = -1;
      const ScissorRange* bx = nullptr;
      const ScissorRange* by = nullptr;
      for (u32 i = 0; i < nx; ++i) {
        for (u32 j = 0; j < ny; ++j) {
          const ScissorRange& x = xs[i];
          const ScissorRange& y = ys[j];
          // Adding the shift returns the range to the viewport's own coordinates before comparing.
          const float ox = overlap(float(x.shift + x.start), float(x.shift + x.end), vx0, vx1);
          const float oy = overlap(float(y.shift + y.start), float(y.shift + y.end), vy0, vy1);
          const std::int64_t area = std::int64_t(ox * oy);
          const std::int64_t size = std::int64_t{x.end - x.start} * (y.end - y.start);
          // The largest overlap with the viewport wins, then the larger window; on a full tie the
          // earlier one stays.
          if (!bx || area > bestArea || (area == bestArea && size > bestSize)) {
            bestArea = area;
            bestSize = size;
            bx = &x;
            by = &y;
          }
        }
      }
      chosen = {bx->start, by->start, bx->end - bx->start, by->end - by->start};
      shiftX = bx->shift;
      shiftY = by->shift;
    }
  }
  webgpu::Viewport vp = s.logicalViewport;
  // The viewport moves by the shift of the chosen window, so that both remain in the same
  // coordinates.
  vp.left -= float(shiftX);
  vp.top -= float(shiftY);
  return {map_logical_viewport(vp), detail::scale_logical_scissor_rect(chosen)};
}

namespace detail {

void apply_logical_render_state() {
  window::g_onRenderTargetResized = &reapply_after_resize;
  GXState& s = g_gxState;
  const MappedRenderState m = map_logical_render_state();
  const FbSize r = render_target_size();
  static int n = 0;
  static float last[3] = {0, 0, 0};
  const float cur[3] = {m.viewport.height, float(r.height), s.logicalViewport.height};
  // Logged when one of the three heights changes, for the first sixteen changes.
  if (cur[0] != last[0] || cur[1] != last[1] || cur[2] != last[2]) {
    if (n++ <= 15) {
      const FbSize l = logical_fb_size();
      Log.report(HALDEN_LOG_INFO,
                 "[vpmap] logical {}x{} -> {}x{} at {},{} | scissor {}x{} | target {}x{} | fb {}x{}",
                 s.logicalViewport.width, s.logicalViewport.height, m.viewport.width,
                 m.viewport.height, m.viewport.left, m.viewport.top, m.scissor.width,
                 m.scissor.height, r.width, r.height, l.width, l.height);
      std::copy(cur, cur + 3, last);
    }
  }
  // Only a changed viewport marks the state dirty; the scissor is passed on every time.
  if (!(m.viewport == s.renderViewport)) {
    s.renderViewport = m.viewport;
    s.stateDirty = true;
    gfx::set_viewport(m.viewport);
  }
  s.renderScissor = m.scissor;
  gfx::set_scissor(m.scissor);
}

void reapply_after_resize() { apply_logical_render_state(); }

}  // namespace detail

void set_logical_viewport(const webgpu::Viewport& vp) {
  GXState& s = g_gxState;
  if (!(vp == s.logicalViewport)) s.stateDirty = true;
  s.logicalViewport = vp;
  detail::apply_logical_render_state();
}

void set_logical_scissor(const gfx::ClipRect& rect) {
  g_gxState.logicalScissor = rect;
  detail::apply_logical_render_state();
}

// Leaves the logical viewport alone, so the next apply_logical_render_state replaces this value.
void set_render_viewport(const webgpu::Viewport& vp) {
  GXState& s = g_gxState;
  if (vp == s.renderViewport) return;
  s.renderViewport = vp;
  s.stateDirty = true;
  gfx::set_viewport(vp);
}

void set_render_scissor(const gfx::ClipRect& rect) {
  g_gxState.renderScissor = rect;
  gfx::set_scissor(rect);
}

std::vector<PatchTarget> find_patch_targets(const void* address,
                                            const std::vector<StaticTextureSource>& sources) {
  std::vector<PatchTarget> out;
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  for (const StaticTextureSource& e : sources) {
    if (!e.texture || !e.data || e.mips > 1) continue;
    const auto d = reinterpret_cast<std::uintptr_t>(e.data);
    // The order matters: a - d is unsigned and would wrap for an address before the data.
    if (a < d || a - d >= e.byteSize) continue;
    u32 bytes = 32, bw = 4, bh = 4;
    if (e.format == 0 || e.format == 14) {
      bw = 8;
      bh = 8;
    } else if (e.format == 1 || e.format == 2) {
      bw = 8;
    } else if (e.format == 6) {
      bytes = 64;
    }
    // Turns the byte offset into a block number, then into the block's top-left texel. For format
    // 0 and width 64 there are 8 blocks per row; offset 288 is block 9, at x = 8, y = 8.
    const u32 block = u32(a - d) / bytes;
    const u32 width = e.width & 0xFFFF;
    const u32 perRow = std::max<u32>((width + bw - 1) / bw, 1);
    out.push_back({e.texture, bw * (block % perRow), bh * (block / perRow)});
  }
  return out;
}

}  // namespace halden::gx
