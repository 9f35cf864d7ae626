// The frame-buffer copy API: the copy setters, the display and texture copies
// with their pool of copy textures, the bounding box and the Y-scale arithmetic.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "halden/gfx/device.h"
#include "halden/gfx/efb_ram.h"
#include "halden/gfx/gx.h"
#include "halden/gfx/tex_copy_conv.h"
#include "halden/gfx/texture.h"
#include "halden/gfx/copy_textures.h"
#include "halden/gfx/logical_render_state.h"
#include "halden/gx/command_processor.h"
#include "halden/halden.h"
#include "halden/log.h"

#include "halden/gx/gx_api_internal.h"
#include "halden/gx/gx_fifo.h"
#include "halden/gfx/gx_state.h"

using namespace halden::gx::api;
using halden::gx::g_gxState;

namespace {
// Number of lines a copy of efbHeight lines yields at a scale code, where 256 means one to one and
// 0 is taken as unscaled. For 480 lines at code 240 the division gives 511; the odd part of 240 is
// 15, which divides 480, so one more line makes 512. The result is capped at 1024.
u32 line_count(u32 efbHeight, u32 iScale) {
  if (iScale == 0) return efbHeight;
  u32 lines = (efbHeight - 1) * 256 / iScale + 1;
  if (iScale >= 129 && iScale <= 255) {
    // Ends because iScale is not zero in this branch.
    u32 odd = iScale;
    while ((odd & 1) == 0) odd >>= 1;
    if (efbHeight % odd == 0) ++lines;
  }
  return lines > 1024 ? 1024 : lines;
}
// The console converts floats to integers saturating: NaN and values below the
// range give 0x80000000, values above it 0x7FFFFFFF.
u32 console_f2u(double v) {
  if (std::isnan(v) || v <= -2147483648.0) return 0x80000000u;
  if (v >= 2147483647.0) return 0x7FFFFFFFu;
  // Going through the signed type truncates toward zero and keeps negative values defined: -1.5
  // becomes 0xFFFFFFFF.
  return u32(std::int32_t(v));
}
u32 y_scale_code(float yScale) { return console_f2u(256.0 / yScale) & 0x1FF; }
}  // namespace

void GXSetCopyClear(GXColor color, u32 depth) {
  write_bp(0x4F000000u | u32{color.a} << 8 | color.r);
  write_bp(0x50000000u | u32{color.g} << 8 | color.b);
  write_bp(0x51000000u | (depth & 0xFFFFFF));
  __gx->bpSent = 1;
}

void GXSetDispCopySrc(u16 left, u16 top, u16 width, u16 height) {
  g_gxState.dispCopySrc = {left, top, width, height};
  write_bp(0x49000000u | (u32(top) << 10 & 0xFFC00) | (left & 0x3FFu));
  // Sizes are sent minus one: 640 by 448 becomes 639 and 447, the word 0x4A06FE7F.
  write_bp(0x4A000000u | ((u32(height) - 1) << 10 & 0xFFC00) | ((u32(width) - 1) & 0x3FF));
}

void GXSetDispCopyDst(u16 width, u16 height) {
  g_gxState.dispCopyWidth = width;
  g_gxState.dispCopyHeight = height;
  // The width goes out in units of 16, so 640 is sent as 40 and a remainder is lost. The height
  // stays in the state and is not sent.
  write_bp(0x4D000000u | ((width >> 4) & 0x3FFu));
}

u32 GXGetNumXfbLines(u16 efbHeight, float yScale) {
  return line_count(efbHeight, y_scale_code(yScale));
}

u32 GXSetDispCopyYScale(float vscale) {
  g_gxState.dispCopyYScale = vscale;
  const u32 iScale = y_scale_code(vscale);
  write_bp(0x4E000000u | iScale);
  __gx->bpSent = 0;
  // Counts with the source height set last, so GXSetDispCopySrc has to come before this call for
  // the result to fit.
  return line_count(u16(g_gxState.dispCopySrc.height), iScale);
}

void GXSetCopyFilter(bool aa, const u8 pattern[12][2], bool vf, const u8 vfilter[7]) {
  auto& s = g_gxState;
  s.copyAntialias = aa;
  s.copyVertFilterEnabled = vf;
  // A null pointer keeps the stored values, unless the matching switch is off and the defaults
  // below replace them.
  if (pattern) std::memcpy(s.copySamplePattern.data(), pattern, 24);
  if (vfilter) std::memcpy(s.copyVertFilter.data(), vfilter, 7);
  if (!aa)
    for (auto& p : s.copySamplePattern) p = {6, 6};
  // These weights add up to 64 and fall wholly into the middle group of filter_weights, so the
  // neighbouring lines add nothing.
  if (!vf) s.copyVertFilter = {0, 0, 21, 22, 21, 0, 0};
  const u8* p = &s.copySamplePattern[0][0];
  // Each register takes three x, y pairs of four bits, the first value lowest. The default pattern
  // gives 0x666666 in all four.
  for (u32 i = 0; i < 4; ++i) {
    u32 w = 0;
    for (u32 k = 0; k < 6; ++k) w |= u32(p[6 * i + k] & 0xF) << (4 * k);
    write_bp((0x01 + i) << 24 | w);
  }
  // The seven 6-bit weights are split four and three over two registers.
  const auto& c = s.copyVertFilter;
  write_bp(0x53000000u | (c[0] & 0x3Fu) | (c[1] & 0x3Fu) << 6 | (c[2] & 0x3Fu) << 12 |
           (c[3] & 0x3Fu) << 18);
  write_bp(0x54000000u | (c[4] & 0x3Fu) | (c[5] & 0x3Fu) << 6 | (c[6] & 0x3Fu) << 12);
  __gx->bpSent = 0;
}

void GXSetDispCopyGamma(u32 gamma) {
  auto& s = g_gxState;
  s.dispCopyGamma = gamma & 3;
  // Changes bits 7 and 8 of the stored register without sending a packet; the other bits are kept.
  s.bpRegs[0x52] = (s.bpRegs[0x52] & ~(3u << 7)) | (gamma & 3) << 7;
}

// ---------------------------------------------------------------------------
// Copies and the bounding box.
// ---------------------------------------------------------------------------
namespace halden::gx {
std::atomic<u64> g_statCopies{0};
std::atomic<u64> g_statCopyCreates{0};
// Set by GXClearBoundingBox, reset by GXReadBoundingBox and by a display copy.
int g_qxmBBoxArmed = 0;
}  // namespace halden::gx

namespace {
using halden::gx::GXState;
using halden::gfx::ClipRect;
using halden::gfx::TextureRef;
using TexPtr = std::shared_ptr<TextureRef>;
namespace gfx = halden::gfx;
namespace gx = halden::gx;
const halden::Module Log{"halden::gx"};

u8 g_texturePatches = 0;

// The key holds the unscaled copy size, texWidth and texHeight the real size after scaling. The
// pool keeps one reference of its own to each texture; any further one marks the texture as in
// use.
struct CopyTexturePoolEntry {
  GXState::CopyTextureKey key;
  u32 texWidth = 0, texHeight = 0;
  TexPtr texture;
  u32 lastUsedFrame = 0;
};
std::vector<CopyTexturePoolEntry> g_copyTexturePool;

// The copies read g_gxState, so commands still waiting in the FIFO have to be decoded first.
void drain_pending() {
  if (halden::gx::fifo::get_buffer_size() != 0) halden::gx::fifo::drain();
}

// The source in target pixels: rect is rounded to whole pixels, exact holds x, y, width and height
// before rounding.
struct MappedSource {
  ClipRect rect;
  float exact[4];
};

// Exact signed division to the nearest integer, halves away from zero.
std::int64_t div_nearest(std::int64_t n, std::int64_t d) {
  std::int64_t q = n / d;
  const std::int64_t r = n % d;
  const std::int64_t ar = r < 0 ? -r : r;
  // The divisor must be positive. 7 / 2 leaves 1, which reaches (2 + 1) / 2 = 1, so 3 becomes 4; 4
  // / 3 leaves 1, which is below 2, and stays 1.
  if (ar >= (d + 1) / 2) q += (n < 0) ? -1 : 1;
  return q;
}

struct Scale {
  bool identity = true;
  u32 lw = 0, lh = 0, tw = 0, th = 0;
};
Scale copy_scale() {
  Scale s;
  const gx::FbSize logical = gx::logical_fb_size();
  const u64 target = gfx::get_render_target_size();
  s.lw = logical.width;
  s.lh = logical.height;
  // The target size comes packed, width in the low 32 bits and height in the high ones.
  s.tw = u32(target);
  s.th = u32(target >> 32);
  // A zero size also counts as identity, which keeps the divisions by the logical size away from
  // zero.
  s.identity = g_gxState.viewportPolicy == 2 || !s.lw || !s.lh || !s.tw || !s.th;
  return s;
}

u32 scale_size(u32 v, u32 to, u32 from) {
  const long r = std::lroundf(float(v) * float(to) / float(from));
  return r < 1 ? 1u : u32(r);
}

// Rounds the two edges and takes the size from them, so that neighbouring copies meet without a
// gap or overlap. From 640 to 1000 pixels, column 0 covers 0 to 2 and column 1 covers 2 to 3,
// while the exact width of both is 1.5625.
MappedSource map_texture_copy_source(const ClipRect& r, bool renderSpace) {
  MappedSource m{r, {float(r.x), float(r.y), float(r.width), float(r.height)}};
  const Scale s = copy_scale();
  if (renderSpace || s.identity) return m;
  const std::int64_t x = r.x, y = r.y, w = r.width, h = r.height;
  const std::int64_t x0 = div_nearest(x * s.tw, s.lw), y0 = div_nearest(y * s.th, s.lh);
  const std::int64_t x1 = div_nearest((x + w) * s.tw, s.lw), y1 = div_nearest((y + h) * s.th, s.lh);
  m.rect = {std::int32_t(x0), std::int32_t(y0), std::int32_t(std::max<std::int64_t>(1, x1 - x0)),
            std::int32_t(std::max<std::int64_t>(1, y1 - y0))};
  const double ix = 1.0 / s.lw, iy = 1.0 / s.lh;
  const float fx = float(double(x * s.tw) * ix), fy = float(double(y * s.th) * iy);
  m.exact[0] = fx;
  m.exact[1] = fy;
  m.exact[2] = float(double((x + w) * s.tw) * ix) - fx;
  m.exact[3] = float(double((y + h) * s.th) * iy) - fy;
  return m;
}

struct CopyClear {
  bool color = false, alpha = false, depth = false;
  std::array<float, 4> value{0, 0, 0, 1};
  float z = 0;
};
// A copy clears only what the current write masks allow, and alpha only in pixel format 1. The
// depth value is worked out even when nothing is to be cleared.
CopyClear copy_clear(bool clear) {
  const GXState& s = g_gxState;
  CopyClear c;
  if (clear) {
    c.color = s.colorUpdate;
    c.alpha = s.pixelFormat == 1 && s.alphaUpdate;
    c.depth = s.depthUpdate;
    c.value = {s.clearColor[0], s.clearColor[1], s.clearColor[2], s.clearColor[3]};
  }
  // Depth is reversed: a clear depth of 0 gives 1.0, and 0xFFFFFF gives 1 - 0.99999994, just above
  // zero. The limit keeps the result from reaching 0.
  c.z = 1.0f - std::min(float(s.clearDepth) * (1.0f / 16777216.0f), 0.99999994f);
  return c;
}

std::array<u32, 3> filter_weights() {
  const GXState& s = g_gxState;
  if (!s.copyVertFilterEnabled) return {0, 64, 0};
  const auto& c = s.copyVertFilter;
  // Folds the seven taps into the weights of the line above, the line itself and the line below.
  return {u32(c[0]) + c[1], u32(c[2]) + c[3] + c[4], u32(c[5]) + c[6]};
}

bool is_depth_copy_format(u32 f) {
  switch (f) {
    case 0x11: case 0x13: case 0x16: case 0x30: case 0x39: case 0x3A: case 0x3C: return true;
    default: return false;
  }
}

bool in_use(const CopyTexturePoolEntry& e) { return e.texture.use_count() > 1; }

// Hands out a free texture of the same key and size, or creates one. The walk also drops free
// entries of this key with another size, and entries of other keys that are free and were last
// handed out more than 300 frames ago. It ends at the first match, so later entries wait for
// another call.
TexPtr acquire(const GXState::CopyTextureKey& key, u32 w, u32 h, u32 format) {
  const u32 frame = gfx::current_frame();
  u32 keyCount = 0;
  for (auto it = g_copyTexturePool.begin(); it != g_copyTexturePool.end();) {
    if (it->key == key) {
      if (it->texWidth == w && it->texHeight == h) {
        ++keyCount;
        if (!in_use(*it) && it->texture) {
          it->lastUsedFrame = frame;
          return it->texture;
        }
      } else if (!in_use(*it)) {
        it = g_copyTexturePool.erase(it);
        continue;
      }
      ++it;
      continue;
    }
    // The unsigned difference stays right when the frame counter wraps.
    if (u32(frame - it->lastUsedFrame) < 301 || in_use(*it)) {
      ++it;
    } else {
      it = g_copyTexturePool.erase(it);
    }
  }
  ++gx::g_statCopyCreates;
  TexPtr texture = gfx::tex_copy_conv::needs_conversion(format)
                       ? gfx::new_conv_texture(w, h, format, "Copy Conv Texture")
                       : gfx::new_render_texture(w, h, 6, "Resolved Texture");
  // With 64 textures of this key and size already in use, the new one is not pooled and lives only
  // as long as its holders.
  if (keyCount <= 63) g_copyTexturePool.push_back({key, w, h, texture, frame});
  return texture;
}
}  // namespace

namespace halden::gx {
// Drops the pool entries of one destination, or all of them for null. A texture that someone else
// still holds lives on through that reference.
void prune_copy_texture_pool(const void* dest) {
  if (!dest) {
    g_copyTexturePool.clear();
    return;
  }
  std::erase_if(g_copyTexturePool, [dest](const CopyTexturePoolEntry& e) { return e.key.dest == dest; });
}
std::size_t copy_texture_pool_size() { return g_copyTexturePool.size(); }

namespace {
const bool kPoolPrunerInstalled = (install_copy_pool_pruner(&prune_copy_texture_pool), true);
}
}  // namespace halden::gx

void GXSetTexCopySrc(u16 left, u16 top, u16 width, u16 height) {
  g_gxState.texCopySrc = {left, top, width, height};
  g_gxState.texCopySrcRender = false;
}

void GXSetTexCopyDst(u16 width, u16 height, u32 format, bool mipmap) {
  g_gxState.texCopyWidth = width;
  g_gxState.texCopyHeight = height;
  g_gxState.texCopyFmt = format;
  g_gxState.texCopyMipmap = mipmap;
}

void GXSetDispCopyFrame2Field(u32 mode) { g_gxState.dispCopyFrame2Field = mode & 3; }
void GXSetCopyClamp(u32 clamp) { g_gxState.copyClamp = clamp & 3; }

// Looks for a scale whose line count matches xfbHeight, starting from the plain ratio. The target
// is lowered while there are too many lines, then raised while there are too few, and the last
// scale before the count was reached is returned. For 240 to 480 the ratio 2.0 gives 479 lines and
// the next step 482, so 2.0 is returned.
float GXGetYScaleFactor(u16 efbHeight, u16 xfbHeight) {
  const float step = 1.0f / float(efbHeight);
  auto lines_at = [efbHeight](float scale) { return line_count(efbHeight, y_scale_code(scale)); };
  float scale = float(xfbHeight) / float(efbHeight);
  u32 lines = lines_at(scale);
  u32 target = xfbHeight;
  if (xfbHeight >= 2 && lines > xfbHeight) {
    do {
      --target;
      scale = float(target) * step;
      lines = lines_at(scale);
    } while (target >= 2 && lines > xfbHeight);
  }
  if (target <= 1023 && lines < xfbHeight) {
    float result;
    u32 previous;
    do {
      result = scale;
      previous = target++;
      scale = float(target) * step;
      lines = lines_at(scale);
    } while (previous <= 1022 && lines < xfbHeight);
    return result;
  }
  return scale;
}

// Copies the display source into a texture of its own and makes that the source for presenting;
// the destination pointer is ignored.
void GXCopyDisp(void*, bool clear) {
  gx::g_qxmBBoxArmed = 0;
  drain_pending();
  GXState& s = g_gxState;
  const MappedSource m = map_texture_copy_source(s.dispCopySrc, false);
  // A destination size of zero falls back to the source size, and the result is at least 1.
  const u32 lw = std::max<u32>(s.dispCopyWidth ? s.dispCopyWidth : u32(std::max(s.dispCopySrc.width, 0)), 1);
  const u32 lh = std::max<u32>(s.dispCopyHeight ? s.dispCopyHeight : u32(std::max(s.dispCopySrc.height, 0)), 1);
  u32 w = lw, h = lh;
  const Scale sc = copy_scale();
  if (!sc.identity) {
    w = scale_size(w, sc.tw, sc.lw);
    h = scale_size(h, sc.th, sc.lh);
  }
  static u32 n = 0, lastH = 0;
  static std::int32_t lastRect = -1;
  if (h != lastH || m.rect.height != lastRect) {
    // Logs the first twelve changes of size and then stays silent.
    if (n++ <= 11)
      Log.report(HALDEN_LOG_INFO, "[band] CopyDisp src {},{} {}x{} -> rect {},{} {}x{} dst {}x{} (logical {}x{}) target {}x{}",
                 s.dispCopySrc.x, s.dispCopySrc.y, s.dispCopySrc.width, s.dispCopySrc.height, m.rect.x, m.rect.y,
                 m.rect.width, m.rect.height, w, h, lw, lh, sc.tw, sc.th);
    lastH = h;
    lastRect = m.rect.height;
  }
  if (!s.displayCopyTexture || s.displayCopyTexWidth != w || s.displayCopyTexHeight != h) {
    s.displayCopyTexture = gfx::new_render_texture(w, h, 6, "Display Copy");
    s.displayCopyTexWidth = w;
    s.displayCopyTexHeight = h;
  }
  std::array<u32, 3> weights = filter_weights();
  // Moves the whole weight to the middle line, which turns the filter off but keeps the sum and so
  // the brightness.
  if (halden::g_config.disableCopyFilter) weights = {0, weights[0] + weights[1] + weights[2], 0};
  const CopyClear c = copy_clear(clear);
  gfx::ClipRect rect = m.rect;  // the device clamps it to the target
  gfx::resolve_pass(s.displayCopyTexture, rect, c.color, c.alpha, c.depth, c.value, c.z, 6, nullptr, false,
                    weights.data(), false, float(m.rect.height) / std::max(float(s.dispCopySrc.height), 1.0f),
                    s.copyClamp & 1, (s.copyClamp >> 1) & 1, false);
  gx::set_display_copy_present_source();
}

// Resolves the source rectangle into a texture filed under dest, so that later draws can sample
// it. The order matters: drain, pick a texture, write the constant alpha, resolve, and only then
// publish the result.
void GXCopyTex(void* dest, bool clear) {
  GXState& s = g_gxState;
  ++gx::g_statCopies;
  if (gx::fifo::g_qxmDrawDump) {
    drain_pending();
    std::fprintf(stderr, "[halden] [2] [halden::gx::fifo] [qxmdraw] COPYTEX src %d,%d %dx%d dst %ux%u clear %d\n",
                 s.texCopySrc.x, s.texCopySrc.y, s.texCopySrc.width, s.texCopySrc.height, u32(s.texCopyWidth),
                 u32(s.texCopyHeight), int(clear));
  }
  drain_pending();
  const MappedSource m = map_texture_copy_source(s.texCopySrc, s.texCopySrcRender);
  const u32 shift = s.texCopyMipmap ? 1 : 0;
  // The source size, halved for a mipmap copy, limited to the destination size and at least 1: a
  // 640 wide source with mipmap and a destination of 320 gives 320.
  const u32 w = std::max<u32>(std::min<u32>(std::max<u32>(u32(std::max(s.texCopySrc.width, 1)) >> shift, 1),
                                            s.texCopyWidth), 1);
  const u32 h = std::max<u32>(std::min<u32>(std::max<u32>(u32(std::max(s.texCopySrc.height, 1)) >> shift, 1),
                                            s.texCopyHeight), 1);
  u32 W = w, H = h;
  const Scale sc = copy_scale();
  if (!sc.identity) {
    W = scale_size(w, sc.tw, sc.lw);
    H = scale_size(h, sc.th, sc.lh);
  }
  const u32 format = s.texCopyFmt;
  const bool depthFormat = is_depth_copy_format(format);
  const bool opaqueAlpha = s.pixelFormat != 1 && !depthFormat;
  // The key uses the unscaled size, so a new render resolution finds the same entry and is caught
  // by the resized test below.
  const GXState::CopyTextureKey key{dest, w, h, format};
  // A destination holds one copy at a time. Those with another size or format go first, which
  // releases their textures before one is acquired.
  absl::erase_if(s.copyTextures, [&](const auto& kv) { return kv.first.dest == dest && !(kv.first == key); });
  const u64 createdBefore = gx::g_statCopyCreates.load();
  auto [it, miss] = s.copyTextures.try_emplace(key);
  GXState::CopyTextureRef& ref = it->second;
  if (miss) ref.texture = acquire(key, W, H, format);
  const u32 frame = gfx::current_frame();
  const bool sampled = ref.sampled && ref.sampledFrame == frame;
  const bool resized = !ref.texture || ref.texture->size.width != W || ref.texture->size.height != H;
  // A texture already sampled in this frame is not resolved into again; another one is taken, as
  // it is after a change of size.
  if (sampled || resized) {
    // Drop the reference first so the pool can hand out another texture.
    ref.texture.reset();
    ref.texture = acquire(key, W, H, format);
    const u32 count = ref.resolveCount;
    // Resets every field except the texture and the resolve count, so the sampled mark does not
    // carry over to the new texture.
    ref = GXState::CopyTextureRef{std::move(ref.texture)};
    ref.resolveCount = count;
  }
  static const int logFrame = [] {
    const char* v = std::getenv("PIRROW_LOG_COPIES");
    return v ? std::atoi(v) : -1;
  }();
  static const bool patchReadback = [] {
    const char* v = std::getenv("PIRROW_PATCH_READBACK");
    return v && v[0] == '1';
  }();
  if (logFrame >= 0 && (frame == u32(logFrame) || frame == u32(logFrame) + 1)) {
    std::size_t pool = 0, free = 0;
    for (const auto& e : g_copyTexturePool)
      if (e.key == key) {
        ++pool;
        free += !in_use(e);
      }
    std::fprintf(stderr,
                 "[copy] frame %u dest %p %ux%u fmt %d -> %ux%u miss %d sampled %d resized %d created %d pool %zu free "
                 "%zu cache %zu\n",
                 frame, dest, w, h, int(format), W, H, int(miss), int(sampled), int(resized),
                 int(gx::g_statCopyCreates.load() - createdBefore), pool, free, s.copyTextures.size());
  }
  // A constant destination alpha is written into the frame buffer just before the resolve, so that
  // the copy picks it up. Colour and depth are left alone; a value of 128 is written as about
  // 0.502.
  if (s.alphaUpdate && s.pixelFormat == 1 && s.dstAlpha != 0xFFFFFFFFu) {
    gfx::clear::PipelineConfig cfg{};
    cfg.msaaSamples = gfx::get_sample_count();
    cfg.clearColor = false;
    cfg.clearAlpha = true;
    cfg.clearDepth = false;
    gfx::clear::DrawData d;
    d.pipeline = gfx::pipeline_ref(cfg);
    const float depth = 0.0f;
    d.uniformRange = gfx::push_uniform(reinterpret_cast<const u8*>(&depth), sizeof depth);
    d.color[3] = double(s.dstAlpha & 0xFF) / 255.0;
    gfx::push_draw_command(d);
  }
  // True for the first copy and after a pause: with the last resolve in frame 10, frame 11 gives
  // false and frame 12 true. It has to be worked out before the count and frame are updated below.
  const bool persistent = !depthFormat && (ref.resolveCount == 0 || frame - ref.lastResolveFrame >= 2);
  const CopyClear c = copy_clear(clear);
  const std::array<u32, 3> weights = filter_weights();
  gfx::ClipRect rect = m.rect;  // the device clamps it to the target
  gfx::resolve_pass(ref.texture, rect, c.color, c.alpha, c.depth, c.value, c.z, format, m.exact, s.texCopyMipmap,
                    weights.data(), opaqueAlpha, m.exact[3] / std::max(float(s.texCopySrc.height), 1.0f),
                    s.copyClamp & 1, (s.copyClamp >> 1) & 1, persistent);
  ref.resolveCount += 1;
  ref.lastResolveFrame = frame;
  ref.width = w;
  ref.height = h;
  ref.format = format;
  ref.byteSize = GXGetTexBufferSize(u16(w), u16(h), format, false, 0);
  gx::notify_copy_texture_created();
  // This second map holds its own reference, so the pool sees the texture as in use until the
  // entry is replaced or removed.
  s.copyTexturesByPtr[dest] = ref;
  const TexPtr texture = ref.texture;
  // A copy narrower than its destination fills only part of a larger image. It is then patched
  // into the static textures found there or, with readback chosen, scheduled with the full
  // destination width.
  const bool narrow = w < s.texCopyWidth && g_texturePatches;
  if (narrow && !patchReadback) {
    for (const gx::PatchTarget& t : gx::find_patch_targets(dest, gx::static_texture_sources(dest)))
      gfx::add_resolve_patch(texture, t.texture, t.x, t.y, w, h);
  }
  gfx::efb_ram::schedule(dest, w, h, format, texture, narrow && patchReadback ? s.texCopyWidth : 0);
  s.stateDirty = true;
}

void GXClearBoundingBox() {
  // Starts inverted, with the minima at 1023 and the maxima at 0, so the first point counted sets
  // both ends.
  g_gxState.boundingBox = {1023, 0, 1023, 0};
  gx::g_qxmBBoxArmed = 1;
  write_bp(0x550003FFu);
  write_bp(0x560003FFu);
  __gx->bpSent = 0;
}

void GXReadBoundingBox(u16* left, u16* right, u16* top, u16* bottom) {
  gx::g_qxmBBoxArmed = 0;
  const auto& b = g_gxState.boundingBox;
  if (left) *left = b.left;
  if (right) *right = b.right;
  if (top) *top = b.top;
  if (bottom) *bottom = b.bottom;
}

void GXAdjustForOverscan(const GXRenderModeObj* in, GXRenderModeObj* out, u16, u16) {
  if (!in || !out) return;
  // memmove allows in and out to be the same object. The sizes are then replaced by those of the
  // render target, limited to 16 bits, and the two margins are ignored.
  std::memmove(out, in, sizeof(GXRenderModeObj));
  const u64 target = gfx::get_render_target_size();
  out->fbWidth = u16(std::min<u64>(u32(target), 0xFFFF));
  const u16 h = u16(std::min<u64>(u32(target >> 32), 0xFFFF));
  out->efbHeight = h;
  out->xfbHeight = h;
}

void HaldenSetTexturePatches(bool enabled) { g_texturePatches = enabled ? 1 : 0; }
