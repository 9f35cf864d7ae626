// Frame-buffer copy setters: the display-copy and clear registers GXInit programs.
#include <cstring>

#include "halden/gx/gx_api_internal.h"
#include "halden/gx/gx_fifo.h"
#include "halden/gx/gx_state.h"

using namespace halden::gx::api;
using halden::gx::g_gxState;

namespace {
// iScale is the inverse scale in 1/256 steps, so 256 means unscaled. For 480 lines and iScale 213
// the result is 479 * 256 / 213 + 1 = 576. efbHeight must be at least 1, as the subtraction is
// unsigned.
u32 line_count(u32 efbHeight, u32 iScale) {
  if (iScale == 0) return efbHeight;
  u32 lines = (efbHeight - 1) * 256 / iScale + 1;
  // Adds a line when the height is a multiple of the odd part of iScale: 192 reduces to 3, which
  // divides 480, so 639 becomes 640.
  if (iScale >= 129 && iScale <= 255) {
    u32 odd = iScale;
    while ((odd & 1) == 0) odd >>= 1;
    if (efbHeight % odd == 0) ++lines;
  }
  return lines > 1024 ? 1024 : lines;
}
// Keeps nine bits of the truncated quotient: 1.2 gives 213, while 0.5 gives 512, which masks to 0
// and makes line_count return the height unscaled.
u32 y_scale_code(float yScale) { return u32(256.0 / yScale) & 0x1FF; }
}  // namespace

void GXSetCopyClear(GXColor color, u32 depth) {
  // The top byte of each word selects the register; the colour is split as alpha and red, then
  // green and blue.
  write_bp(0x4F000000u | u32{color.a} << 8 | color.r);
  write_bp(0x50000000u | u32{color.g} << 8 | color.b);
  write_bp(0x51000000u | (depth & 0xFFFFFF));
  __gx->bpSent = 1;
}

void GXSetDispCopySrc(u16 left, u16 top, u16 width, u16 height) {
  // GXSetDispCopyYScale computes its result from this height, so the source has to be set first.
  g_gxState.dispCopySrc = {left, top, width, height};
  write_bp(0x49000000u | (u32(top) << 10 & 0xFFC00) | (left & 0x3FFu));
  // Sizes are stored minus one: 640 by 480 is written as 639 and 479.
  write_bp(0x4A000000u | ((u32(height) - 1) << 10 & 0xFFC00) | ((u32(width) - 1) & 0x3FF));
}

void GXSetDispCopyDst(u16 width, u16 height) {
  g_gxState.dispCopyWidth = width;
  g_gxState.dispCopyHeight = height;
  // The register counts units of 16 pixels, so 640 is written as 40. The height is kept in the
  // state alone.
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
  return line_count(u16(g_gxState.dispCopySrc.height), iScale);
}

void GXSetCopyFilter(bool aa, const u8 pattern[12][2], bool vf, const u8 vfilter[7]) {
  auto& s = g_gxState;
  s.copyAntialias = aa;
  s.copyVertFilterEnabled = vf;
  // A null table leaves the stored one in place, unless the matching flag is off and the defaults
  // below replace it.
  if (pattern) std::memcpy(s.copySamplePattern.data(), pattern, 24);
  if (vfilter) std::memcpy(s.copyVertFilter.data(), vfilter, 7);
  if (!aa)
    for (auto& p : s.copySamplePattern) p = {6, 6};
  // The default weights add up to 64.
  if (!vf) s.copyVertFilter = {0, 0, 21, 22, 21, 0, 0};
  const u8* p = &s.copySamplePattern[0][0];
  for (u32 i = 0; i < 4; ++i) {
    u32 w = 0;
    // Each of the four registers takes six 4-bit values, lowest first, which covers the 24 pattern
    // bytes.
    for (u32 k = 0; k < 6; ++k) w |= u32(p[6 * i + k] & 0xF) << (4 * k);
    write_bp((0x01 + i) << 24 | w);
  }
  const auto& c = s.copyVertFilter;
  write_bp(0x53000000u | (c[0] & 0x3Fu) | (c[1] & 0x3Fu) << 6 | (c[2] & 0x3Fu) << 12 |
           (c[3] & 0x3Fu) << 18);
  write_bp(0x54000000u | (c[4] & 0x3Fu) | (c[5] & 0x3Fu) << 6 | (c[6] & 0x3Fu) << 12);
  __gx->bpSent = 0;
}

void GXSetDispCopyGamma(u32 gamma) {
  auto& s = g_gxState;
  s.dispCopyGamma = gamma & 3;
  // Changes bits 7 and 8 of the stored register word and leaves its other bits alone; nothing is
  // written to the FIFO here.
  s.bpRegs[0x52] = (s.bpRegs[0x52] & ~(3u << 7)) | (gamma & 3) << 7;
}

// ---------------------------------------------------------------------------
// Copies and the bounding box. Until the copy pipelines exist the setters only
// store their values and a copy hands the recorded commands to the decoder.
// ---------------------------------------------------------------------------
namespace {
int g_bboxArmed = 0;

void drain_pending() {
  if (halden::gx::fifo::get_buffer_size() != 0) halden::gx::fifo::drain();
}
}  // namespace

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

// Searches for a scale that yields xfbHeight lines, starting from the plain ratio. 480 to 576
// starts at 1.2, gives exactly 576 lines and skips both loops. efbHeight must not be zero.
float GXGetYScaleFactor(u16 efbHeight, u16 xfbHeight) {
  const float step = 1.0f / float(efbHeight);
  auto lines_at = [efbHeight](float scale) { return line_count(efbHeight, y_scale_code(scale)); };
  float scale = float(xfbHeight) / float(efbHeight);
  u32 lines = lines_at(scale);
  u32 target = xfbHeight;
  // Too many lines: lower the target height one line at a time until the count no longer exceeds
  // xfbHeight.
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
      // Remembers the scale before each step up, so the one returned is the last whose line count
      // was still below xfbHeight.
      result = scale;
      previous = target++;
      scale = float(target) * step;
      lines = lines_at(scale);
    } while (previous <= 1022 && lines < xfbHeight);
    return result;
  }
  return scale;
}

void GXCopyDisp(void*, bool) {
  g_bboxArmed = 0;
  drain_pending();
}

void GXCopyTex(void*, bool) { drain_pending(); }

void GXClearBoundingBox() {
  g_gxState.boundingBox = {};
  g_bboxArmed = 1;
  write_bp(0x550003FFu);
  write_bp(0x560003FFu);
  __gx->bpSent = 0;
}

void GXReadBoundingBox(u16* left, u16* right, u16* top, u16* bottom) {
  g_bboxArmed = 0;
  const auto& b = g_gxState.boundingBox;
  // Each output pointer may be null and is then skipped.
  if (left) *left = b.left;
  if (right) *right = b.right;
  if (top) *top = b.top;
  if (bottom) *bottom = b.bottom;
}
