// The host's render-space extensions of the GX API: how the game's picture
// fits the window, the sizes involved, viewport and scissor in render-target
// pixels, texture copies from a render-space rectangle, offscreen frame
// buffers and GPU debug labels.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "halden/gfx/device.h"
#include "halden/gx/gx_api_internal.h"
#include "halden/gx/gx_fifo.h"
#include "halden/gfx/logical_render_state.h"
#include "halden/halden.h"
#include "halden/log.h"
#include "halden/window/vi.h"
#include "halden/window/window.h"

using namespace halden::gx::api;
using halden::gx::g_gxState;

namespace {
namespace gfx = halden::gfx;
namespace gx = halden::gx;
const halden::Module Log{"halden::gx"};
float g_fixedAspect = 16.0f / 9.0f;

// Policy 0 fits the picture to its aspect, 1 fills the surface and 3 uses the fixed aspect. Each
// call sets all three switches, so leaving a policy also turns its switch off; any other value
// turns off all of them.
void apply_window_settings(u32 policy) {
  namespace w = halden::window;
  w::set_frame_buffer_aspect_fit(policy == 0);
  w::set_fixed_aspect(policy == 3 ? g_fixedAspect : 0.0f);
  w::set_present_surface_fill(policy == 1);
}

u32 as_bits(float f) {
  u32 v;
  std::memcpy(&v, &f, 4);
  return v;
}

// One write per packet, so a full display list never keeps half of one.
void write_labelled(u16 sub, const char* label) {
  // A null label is sent as an empty one.
  std::size_t len = label ? std::strlen(label) : 0;
  if (len > 65535) {
    Log.report(HALDEN_LOG_WARNING, "Debug marker size over u16 max, truncating");
    len = 65535;
  }
  // The packet is 0x50, the sub-command, the length and then the text without a terminator, with
  // both 16-bit fields high byte first.
  std::vector<u8> b{0x50, u8(sub >> 8), u8(sub), u8(len >> 8), u8(len)};
  b.insert(b.end(), label, label + len);
  halden::gx::fifo::write_bytes(b.data(), u32(b.size()));
}

void drain() { halden::gx::fifo::drain(); }

// The width is in the low half and the height in the high half; either pointer may be null.
void put_size(u64 packed, u32* width, u32* height) {
  if (width) *width = u32(packed);
  if (height) *height = u32(packed >> 32);
}

// Nearest integer, halves away from zero.
u32 round_half_away(double v) { return u32(std::llround(v)); }
}  // namespace

void HaldenSetViewportPolicy(std::int32_t policy) {
  gx::GXState& s = g_gxState;
  const u32 p = u32(policy);
  if (p == s.viewportPolicy) {
    // An unchanged policy still passes the window settings on again, but needs no drain and no new
    // mapping.
    apply_window_settings(p);
    return;
  }
  // Commands already queued must run under the old policy before it changes.
  drain();
  s.viewportPolicy = p;
  apply_window_settings(p);
  // Setting the logical rectangles to their own values maps them again under the new policy.
  gx::set_logical_viewport(s.logicalViewport);
  gx::set_logical_scissor(s.logicalScissor);
}

void HaldenSetViewportFixedAspect(float aspect) {
  HaldenSetViewportPolicy(3);
  g_fixedAspect = aspect;
  halden::window::set_fixed_aspect(aspect);
}

void HaldenGetRenderSize(u32* width, u32* height) { put_size(gfx::get_frame_buffer_size(), width, height); }

// Scales the visible part of the configured frame buffer to render pixels. With 528 lines
// configured, 448 visible and a render height of 1056, the result is 448 * 1056 / 528 = 896. A
// configured size of zero falls back to the whole frame buffer.
void HaldenGetPictureSize(u32* width, u32* height) {
  const u64 fb = gfx::get_frame_buffer_size();
  const u64 cfg = halden::vi::configured_fb_size();
  const halden::vi::Size vis = halden::vi::visible_fb_size();
  const u32 fw = u32(fb), fh = u32(fb >> 32), cw = u32(cfg), ch = u32(cfg >> 32);
  if (width) *width = cw ? round_half_away(double(std::min(cw, vis.width)) * fw / cw) : fw;
  if (height) *height = ch ? round_half_away(double(std::min(ch, vis.height)) * fh / ch) : fh;
}

void HaldenGetSurfaceSize(std::int32_t* width, std::int32_t* height) {
  const HaldenWindowSize size = halden::window::get_window_size();
  if (width) *width = std::int32_t(size.native_fb_width);
  if (height) *height = std::int32_t(size.native_fb_height);
}

void GXSetViewportRender(float left, float top, float width, float height, float nearZ, float farZ) {
  ExtPacket(0x0001)
      .u32v(as_bits(left))
      .u32v(as_bits(top))
      .u32v(as_bits(width))
      .u32v(as_bits(height))
      .u32v(as_bits(nearZ))
      .u32v(as_bits(farZ))
      .send();
}

void GXSetScissorRender(u32 left, u32 top, u32 width, u32 height) {
  ExtPacket(0x0002).u32v(left).u32v(top).u32v(width).u32v(height).send();
}

void GXSetViewportScissorRenderSafeArea(float aspect) {
  const u64 t = gfx::get_render_target_size();
  const float W = float(u32(t)), H = float(u32(t >> 32));
  // Written as negated comparisons so that a NaN aspect is refused along with zero and negative
  // ones.
  if (!(W > 0) || !(H > 0) || !(aspect > 0)) return;
  // Queued commands may still change the logical viewport and scissor, so they run before the
  // mapping is read.
  drain();
  const gx::MappedRenderState m = gx::map_logical_render_state();
  float xo = 0, yo = 0, aw = W, ah = H;
  // Centres the largest area of the wanted aspect in the target. For 4:3 in 1920x1080 the width
  // becomes 1440 with an offset of 240; a wider aspect than the target shrinks the height instead.
  if (aspect < W / H) {
    aw = aspect * H;
    xo = (W - aw) / 2;
  } else if (aspect > W / H) {
    ah = W / aspect;
    yo = (H - ah) / 2;
  }
  const float sx = aw / W, sy = ah / H;
  const auto& v = m.viewport;
  GXSetViewportRender(v.left * sx + xo, v.top * sy + yo, v.width * sx, v.height * sy, v.znear, v.zfar);
  const auto& r = m.scissor;
  // The scissor is rounded outwards, down at the start and up at the end, so partly covered pixels
  // stay inside, then cut to the target. A rectangle that falls outside ends with zero size, not a
  // negative one.
  const float x0 = std::clamp(std::floor(float(r.x) * sx + xo), 0.0f, W);
  const float y0 = std::clamp(std::floor(float(r.y) * sy + yo), 0.0f, H);
  const float x1 = std::ceil(float(r.x + r.width) * sx + xo), y1 = std::ceil(float(r.y + r.height) * sy + yo);
  const float w = std::max(std::min(x1, W) - x0, 0.0f), h = std::max(std::min(y1, H) - y0, 0.0f);
  GXSetScissorRender(u32(x0), u32(y0), u32(w), u32(h));
}

// Undoes the safe area by mapping the logical state again, so no earlier values need to be saved.
void GXRestoreViewportScissorRender() {
  drain();
  const gx::MappedRenderState m = gx::map_logical_render_state();
  const auto& v = m.viewport;
  GXSetViewportRender(v.left, v.top, v.width, v.height, v.znear, v.zfar);
  const auto& r = m.scissor;
  // Negative values are raised to zero first, because the cast to unsigned would turn them into
  // huge ones.
  GXSetScissorRender(u32(std::max(r.x, 0)), u32(std::max(r.y, 0)), u32(std::max(r.width, 0)),
                     u32(std::max(r.height, 0)));
}

void GXSetTexCopySrcRender(u16 left, u16 top, u16 width, u16 height) {
  // Written directly to the state, not sent through the command stream. The flag marks the
  // rectangle as render pixels.
  g_gxState.texCopySrc = {left, top, width, height};
  g_gxState.texCopySrcRender = true;
}

void GXCreateFrameBuffer(u32 width, u32 height) {
  // Draws queued so far belong to the previous target and must reach it before the switch;
  // GXRestoreFrameBuffer drains for the same reason.
  drain();
  gfx::begin_offscreen(width, height);
}

void GXRestoreFrameBuffer() {
  drain();
  gfx::end_offscreen();
}

void GXPushDebugGroup(const char* label) { write_labelled(0x0020, label); }
void GXPopDebugGroup() { ExtPacket(0x0021).send(); }
void GXInsertDebugMarker(const char* label) { write_labelled(0x0022, label); }
