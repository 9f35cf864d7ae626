// Matrices, projection, viewport, lights and lighting channels, and
// texture-coordinate generation and scaling.
#include <cmath>

#include "halden/gx/gx_api_internal.h"
#include "halden/gfx/gx_state.h"

using namespace halden::gx::api;
using halden::gx::g_gxState;

// Turns matrices, viewports, lights and texture-coordinate settings into XF and BP register
// writes, most of them sent at once. Registers that pack several settings are mirrored in the
// shared __gx state: a setter replaces its own bits there and leaves its neighbors' alone, so
// these words must not be written from elsewhere without updating the mirror. Channel and
// generator counts also set a dirty flag for genMode, which is not written here. Light objects are
// plain memory that the init functions fill and GXLoadLightObjImm uploads.
void GXLoadPosMtxImm(const float m[3][4], u32 id) {
  write_xf_floats(u16(4 * id), &m[0][0], 12);
}

void GXLoadNrmMtxImm(const float m[3][4], u32 id) {
  // The translation column is dropped, so the nine values must be packed together before upload.
  // At three words per id, id 3 lands at 0x409, right after the matrix at id 0.
  const float v[9] = {m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2]};
  write_xf_floats(u16(0x400 + 3 * id), v, 9);
}

void GXLoadTexMtxImm(const float m[][4], u32 id, u32 type) {
  // Ids below 64 share the memory used by GXLoadPosMtxImm; those from 64 up go to a second area at
  // 0x500, so id 67 lands at 0x50C. Type 1 uploads two rows, and then m needs only two.
  const u32 addr = id < 64 ? 4 * id : 0x500 + 4 * (id - 64);
  write_xf_floats(u16(addr), &m[0][0], type == 1 ? 8 : 12);
}

void GXSetCurrentMtx(u32 id) {
  // Only the low six bits belong to the position matrix; the bits above hold the indices for
  // texture coordinates 0 to 3, set in GXSetTexCoordGen2.
  __gx->matIdxA = set_field(__gx->matIdxA, 0, 6, id);
  __GXSetMatrixIndex(0);
}

namespace {
void send_projection() {
  u32 w[7];
  // The bits are copied unchanged so that the floats and the integer type can go out as one run of
  // seven words.
  for (u32 i = 0; i < 6; ++i) w[i] = std::bit_cast<u32>(__gx->projParams[i]);
  w[6] = __gx->projType;
  write_xf_words(0x1020, w, 7);
  __gx->bpSent = 0;
}
}  // namespace

void GXSetProjection(const float m[4][4], u32 type) {
  const bool ortho = type == 1;
  float* p = __gx->projParams;
  p[0] = m[0][0];
  // An orthographic matrix keeps its x and y offsets in column 3, a perspective one in column 2,
  // where they scale with depth. Elements not read here are ignored.
  p[1] = ortho ? m[0][3] : m[0][2];
  p[2] = m[1][1];
  p[3] = ortho ? m[1][3] : m[1][2];
  p[4] = m[2][2];
  p[5] = m[2][3];
  __gx->projType = type;
  send_projection();
}

void GXSetProjectionv(const float v[7]) {
  // The first value is the type, and any nonzero value counts as orthographic. GXProject reads the
  // same layout.
  __gx->projType = v[0] != 0.0f ? 1 : 0;
  for (u32 i = 0; i < 6; ++i) __gx->projParams[i] = v[i + 1];
  send_projection();
}

void GXSetViewportJitter(float left, float top, float width, float height, float nearz, float farz,
                         u32 field) {
  // Field 0 moves the viewport up by half a line. The shifted top is also what the mirror keeps.
  if (field == 0) top -= 0.5f;
  float* vp = __gx->viewport;
  vp[0] = left;
  vp[1] = top;
  vp[2] = width;
  vp[3] = height;
  vp[4] = nearz;
  vp[5] = farz;
  // Scales come first, then centers. The height scale is negative because screen y grows downward,
  // and depth is scaled to 24 bits. A 640 by 480 viewport at 0, 0 with depth 0 to 1 gives 320,
  // -240, 16777215, 660, 580, 16777215.
  const float v[6] = {width * 0.5f,
                      -height * 0.5f,
                      farz * 16777215.0f - nearz * 16777215.0f,
                      left + 340.0f + width * 0.5f,
                      height * 0.5f + (top + 340.0f),
                      farz * 16777215.0f};
  write_xf_floats(0x101A, v, 6);
}

void GXSetViewport(float left, float top, float width, float height, float nearz, float farz) {
  GXSetViewportJitter(left, top, width, height, nearz, farz, 1);
}

void GXSetZScaleOffset(float scale, float offset) {
  g_gxState.zScale = scale;
  g_gxState.zOffset = offset;
  const float o = offset * 16777215.0f, s = scale * 16777215.0f + 1.0f;
  // Both words lie inside the six-word block GXSetViewportJitter writes from 0x101A, as its third
  // and sixth, so whichever call comes last wins.
  write_xf_floats(0x101C, &o, 1);
  write_xf_floats(0x101F, &s, 1);
}

void GXSetScissorBoxOffset(std::int32_t x, std::int32_t y) {
  g_gxState.scissorBoxOffsetX = x;
  g_gxState.scissorBoxOffsetY = y;
  // The register counts in steps of two, so an odd offset loses its last bit: x of 0 and x of 1
  // both give 171. The state above keeps the exact values.
  write_bp(0x59000000u | (u32((x + 342) / 2) & 0x3FF) | (u32((y + 342) / 2) & 0x3FF) << 10);
  __gx->bpSent = 0;
}

void GXProject(float x, float y, float z, const float mtx[3][4], const float proj[7],
               const float viewport[6], float* sx, float* sy, float* sz) {
  float eye[3];
  for (u32 r = 0; r < 3; ++r) eye[r] = mtx[r][0] * x + mtx[r][1] * y + mtx[r][2] * z + mtx[r][3];
  float xc, yc, zc, w;
  // The result is mapped so that clip x and y of 0 land in the viewport center, and depth -1 gives
  // the near value and 0 the far value.
  if (proj[0] != 0.0f) {
    xc = eye[0] * proj[1] + proj[2];
    yc = eye[1] * proj[3] + proj[4];
    zc = eye[2] * proj[5] + proj[6];
    w = 1.0f;
  } else {
    xc = eye[0] * proj[1] + eye[2] * proj[2];
    yc = eye[1] * proj[3] + eye[2] * proj[4];
    zc = eye[2] * proj[5] + proj[6];
    // Visible points have negative eye z, so the sign makes w positive: z of -10 gives 0.1. An eye
    // z of 0 divides by zero.
    w = -1.0f / eye[2];
  }
  *sx = viewport[0] + viewport[2] * (1.0f + xc * w) / 2.0f;
  *sy = viewport[1] + viewport[3] * (1.0f - yc * w) / 2.0f;
  *sz = viewport[5] + (viewport[5] - viewport[4]) * zc * w;
}

void GXInitLightAttn(GXLightObj* l, float a0, float a1, float a2, float k0, float k1, float k2) {
  GXInitLightAttnA(l, a0, a1, a2);
  GXInitLightAttnK(l, k0, k1, k2);
}
void GXInitLightAttnA(GXLightObj* l, float a0, float a1, float a2) {
  l->a0 = a0;
  l->a1 = a1;
  l->a2 = a2;
}
void GXInitLightAttnK(GXLightObj* l, float k0, float k1, float k2) {
  l->k0 = k0;
  l->k1 = k1;
  l->k2 = k2;
}

void GXInitLightSpot(GXLightObj* l, float cutoff, u32 fn) {
  // An unusable angle falls back to constant attenuation 1. It also keeps d above zero for the
  // divisions below.
  if (cutoff <= 0.0f || cutoff > 90.0f) fn = 0;
  const float c = std::cos(cutoff * 0.017453294f);
  // The coefficients form a0 + a1 * x + a2 * x * x, where x is the cosine of the angle off the
  // light's axis. Thus x is 1 on the axis and c at the cutoff.
  const float d = 1.0f - c;
  float a0 = 1.0f, a1 = 0.0f, a2 = 0.0f;
  switch (fn) {
    case 1:
      // A very steep line through zero at the cutoff, giving a nearly hard edge.
      a0 = -1000.0f * c;
      a1 = 1000.0f;
      a2 = 0.0f;
      break;
    case 2:
      // Linear from 0 at the cutoff to 1 on the axis. For 60 degrees c and d are 0.5, so a0 is -1
      // and a1 is 2.
      a0 = -c / d;
      a1 = 1.0f / d;
      a2 = 0.0f;
      break;
    case 3:
      // The linear ramp multiplied by x, so it falls off faster.
      a0 = 0.0f;
      a1 = -c / d;
      a2 = 1.0f / d;
      break;
    case 4: {
      const float d2 = d * d;
      // Equals 1 - (1 - x)² / d²: flat near the axis and 0 at the cutoff.
      a0 = (c - 2.0f) * c / d2;
      a1 = 2.0f / d2;
      a2 = -1.0f / d2;
      break;
    }
    case 5: {
      const float d2 = d * d;
      // Equals 4 (x - c)(1 - x) / d², a ring that is 0 on the axis and at the cutoff and peaks at
      // 1 halfway between.
      a0 = -4.0f * c / d2;
      a1 = (4.0f * c + 4.0f) / d2;
      a2 = -4.0f / d2;
      break;
    }
    case 6: {
      const float d2 = d * d;
      // Equals 1 - 2 (x - c)² / d², a ring that peaks at 1 exactly at the cutoff.
      a0 = 1.0f - 2.0f * c * c / d2;
      a1 = 4.0f * c / d2;
      a2 = -2.0f / d2;
      break;
    }
    default:
      break;
  }
  GXInitLightAttnA(l, a0, a1, a2);
}

void GXInitLightDistAttn(GXLightObj* l, float r, float b, u32 fn) {
  if (r < 0.0f || b < 0.0f || b >= 1.0f) fn = 0;
  float k1 = 0.0f, k2 = 0.0f;
  // Light is divided by 1 + k1 * d + k2 * d * d, and the coefficients make brightness equal b at
  // distance r. With r 100 and b 0.5, case 1 gives k1 = 0.01, so the divisor at 100 is 2. Case 2
  // splits the increase evenly between both terms, and case 3 puts it all in the squared one.
  switch (fn) {
    case 1:
      k1 = (1.0f - b) / (b * r);
      break;
    case 2:
      k1 = 0.5f * (1.0f - b) / (b * r);
      k2 = 0.5f * (1.0f - b) / (b * r * r);
      break;
    case 3:
      k2 = (1.0f - b) / (b * r * r);
      break;
    default:
      break;
  }
  GXInitLightAttnK(l, 1.0f, k1, k2);
}

void GXInitLightPos(GXLightObj* l, float x, float y, float z) {
  l->pos[0] = x;
  l->pos[1] = y;
  l->pos[2] = z;
}
void GXInitLightColor(GXLightObj* l, GXColor c) {
  // Red sits in the lowest byte; GXLoadLightObjImm swaps the bytes for upload.
  l->color = u32{c.r} | u32{c.g} << 8 | u32{c.b} << 16 | u32{c.a} << 24;
}
void GXInitLightDir(GXLightObj* l, float x, float y, float z) {
  // Stored negated; GXGetLightDir negates again, so callers get back what they passed.
  l->dir[0] = -x;
  l->dir[1] = -y;
  l->dir[2] = -z;
}
void GXInitSpecularDir(GXLightObj* l, float x, float y, float z) {
  // Places the light very far away against its direction, so that it acts as a directional light.
  GXInitLightPos(l, x * -1048576.0f, y * -1048576.0f, z * -1048576.0f);
  // Half-angle vector between the direction to the light and the +z view axis: direction (0, 0,
  // -1) gives (0, 0, 2), normalized to (0, 0, 1). For (0, 0, 1) the sum has no length and the
  // result stays zero.
  const float hx = -x, hy = -y, hz = 1.0f - z;
  const float len = std::sqrt(hx * hx + hy * hy + hz * hz);
  const float inv = len == 0.0f ? 0.0f : 1.0f / len;
  l->dir[0] = hx * inv;
  l->dir[1] = hy * inv;
  l->dir[2] = hz * inv;
}
void GXInitSpecularDirHA(GXLightObj* l, float x, float y, float z, float hx, float hy, float hz) {
  GXInitLightPos(l, x * -1048576.0f, y * -1048576.0f, z * -1048576.0f);
  // The caller's half-angle vector is stored as given, without normalizing.
  l->dir[0] = hx;
  l->dir[1] = hy;
  l->dir[2] = hz;
}

void GXGetLightAttnA(const GXLightObj* l, float* a0, float* a1, float* a2) {
  *a0 = l->a0;
  *a1 = l->a1;
  *a2 = l->a2;
}
void GXGetLightAttnK(const GXLightObj* l, float* k0, float* k1, float* k2) {
  *k0 = l->k0;
  *k1 = l->k1;
  *k2 = l->k2;
}
void GXGetLightPos(const GXLightObj* l, float* x, float* y, float* z) {
  *x = l->pos[0];
  *y = l->pos[1];
  *z = l->pos[2];
}
void GXGetLightDir(const GXLightObj* l, float* x, float* y, float* z) {
  *x = -l->dir[0];
  *y = -l->dir[1];
  *z = -l->dir[2];
}
void GXGetLightColor(const GXLightObj* l, GXColor* c) {
  *c = {u8(l->color), u8(l->color >> 8), u8(l->color >> 16), u8(l->color >> 24)};
}

void GXLoadLightObjImm(const GXLightObj* l, u32 lightMask) {
  // An empty mask names no light.
  if (lightMask == 0) return;
  // Only the highest set bit counts: masks 0x04 and 0x05 both select light 2, at 0x620.
  const u32 n = 31 - u32(std::countl_zero(lightMask));
  // Three zero words pad the block, then come the color and twelve floats, sixteen words per
  // light.
  u32 w[16] = {0, 0, 0, __builtin_bswap32(l->color)};
  const float f[12] = {l->a0,     l->a1,     l->a2,     l->k0,     l->k1,     l->k2,
                       l->pos[0], l->pos[1], l->pos[2], l->dir[0], l->dir[1], l->dir[2]};
  for (u32 i = 0; i < 12; ++i) w[4 + i] = std::bit_cast<u32>(f[i]);
  write_xf_words(u16(0x600 + 16 * n), w, 16);
  __gx->bpSent = 0;
}

namespace {
// Red goes in the top byte, the reverse of the order light objects store.
u32 color_word(GXColor c) { return u32{c.r} << 24 | u32{c.g} << 16 | u32{c.b} << 8 | c.a; }

void set_chan_color(u32 chan, GXColor color, u32* mirror, u16 xfBase) {
  const u32 i = (chan == 0 || chan == 2 || chan == 4) ? 0 : 1;
  mirror[i] = color_word(color);
  write_xf(u16(xfBase + i), mirror[i]);
  if (chan == 4 || chan == 5) write_xf(u16(xfBase + i), mirror[i]);
}
}  // namespace

void GXSetChanAmbColor(u32 chan, GXColor color) { set_chan_color(chan, color, __gx->ambColor, 0x100A); }
void GXSetChanMatColor(u32 chan, GXColor color) { set_chan_color(chan, color, __gx->matColor, 0x100C); }

void GXSetChanCtrl(u32 chan, bool enable, u32 ambSrc, u32 matSrc, u32 lightMask, u32 diffFn,
                   u32 attnFn) {
  if (chan > 5) return;  // only the four channels and the two pairs exist
  // The light mask is split: lights 0 to 3 go in bits 2 to 5 and lights 4 to 7 in bits 11 to 14,
  // so 0x81 sets bits 2 and 14. Attenuation function 0 forces the diffuse function to 0.
  const u32 w = (matSrc & 1) | u32{enable} << 1 | (lightMask & 0xF) << 2 | (ambSrc & 1) << 6 |
                ((attnFn == 0 ? 0 : diffFn) & 3) << 7 | u32{attnFn != 2} << 9 |
                u32{attnFn != 0} << 10 | ((lightMask >> 4) & 0xF) << 11;
  // Channel 4 stands for channels 0 and 2 together, and 5 for 1 and 3.
  if (chan == 4) {
    write_xf(0x100E, w);
    write_xf(0x1010, w);
  } else if (chan == 5) {
    write_xf(0x100F, w);
    write_xf(0x1011, w);
  } else {
    write_xf(u16(0x100E + chan), w);
  }
}

void GXSetNumChans(u8 n) {
  __gx->genMode = set_field(__gx->genMode, 4, 3, n);
  write_xf(0x1009, n);
  __gx->dirtyState |= kGXDirtyGenMode;
}

void GXSetTexCoordGen2(u32 coord, u32 type, u32 src, u32 mtx, bool normalize, u32 postMtx) {
  if (coord > 7) return;  // eight generators
  u32 row = 0x280, form = 0;
  if (src <= 20) {
    if (src == 0) row = 0x000;
    else if (src == 1) row = 0x080;
    else if (src == 2) row = 0x180;
    else if (src == 3) row = 0x200;
    else if (src <= 11) row = 0x280 + 0x80 * (src - 4);
    else if (src <= 18) row = 0x280;
    else row = 0x100;
    // The first four sources get bit 2 set in the generator word.
    form = src <= 3 ? 4 : 0;
  }
  // An unknown type leaves this 0, and the word is still written.
  u32 gen = 0;
  if (type == 0) gen = form + row + 2;
  else if (type == 1) gen = form | row;
  else if (type == 10) gen = form | (src == 19 ? 0x120 : 0x130);
  else if (type >= 2 && type <= 9) gen = form | row | 0x10 | (type - 2) << 15 | ((src - 12) & 7) << 12;
  write_xf(u16(0x1040 + coord), gen);
  // Ids start at 64, as in GXLoadTexMtxImm, while the register counts from 0: 125 becomes 61. Bit
  // 8 is cleared first because it holds the normalize flag.
  write_xf(u16(0x1050 + coord), ((postMtx - 64) & ~0x100u) | u32{normalize} << 8);
  // Six bits per coordinate: 0 to 3 follow the position index in the first word, and 4 to 7 start
  // the second.
  if (coord < 4) __gx->matIdxA = set_field(__gx->matIdxA, 6 + 6 * coord, 6, mtx);
  else __gx->matIdxB = set_field(__gx->matIdxB, 6 * (coord - 4), 6, mtx);
  // Index 0 means the position matrix, so coordinates are shifted by one.
  __GXSetMatrixIndex(coord + 1);
}

void GXSetNumTexGens(u8 n) {
  __gx->genMode = set_field(__gx->genMode, 0, 4, n);
  write_xf(0x103F, n);
  __gx->dirtyState |= kGXDirtyGenMode;
}

void GXSetLineWidth(u8 width, u32 texOffset) {
  // Lines and points share this word, so only the line fields change and the point size is sent
  // again as it was.
  __gx->lpSize = set_field(set_field(__gx->lpSize, 0, 8, width), 16, 3, texOffset);
  write_bp(__gx->lpSize);
}
void GXSetPointSize(u8 size, u32 texOffset) {
  __gx->lpSize = set_field(set_field(__gx->lpSize, 8, 8, size), 19, 3, texOffset);
  write_bp(__gx->lpSize);
}

void GXEnableTexOffsets(u32 coord, bool line, bool point) {
  if (coord > 7) return;
  u32& w = __gx->suTs0[coord];
  w = set_field(set_field(w, 18, 1, line), 19, 1, point);
  write_bp(w);
}

namespace {
// Automatically scaled coordinates get these bits at the next flush.
void set_su_bit(u32 coord, u32 bit, bool s, bool t) {
  if (coord > 7) return;
  // Both mirrors are updated even if nothing is sent now, so the bits are not lost.
  __gx->suTs0[coord] = set_field(__gx->suTs0[coord], bit, 1, s);
  __gx->suTs1[coord] = set_field(__gx->suTs1[coord], bit, 1, t);
  if ((__gx->texCoordManual >> coord) & 1) {
    write_bp(__gx->suTs0[coord]);
    write_bp(__gx->suTs1[coord]);
  }
}
}  // namespace

void GXSetTexCoordCylWrap(u32 coord, bool s, bool t) { set_su_bit(coord, 17, s, t); }
void GXSetTexCoordBias(u32 coord, bool s, bool t) { set_su_bit(coord, 16, s, t); }

void GXSetTexCoordScaleManually(u32 coord, bool enable, u16 scaleS, u16 scaleT) {
  if (coord > 7) return;
  __gx->texCoordManual = u8(set_field(__gx->texCoordManual, coord, 1, enable));
  // Turning manual scaling off sends nothing and leaves the old scale in the mirrors.
  if (!enable) return;
  // Stored minus one, so a scale of 256 is written as 255; the bits above 15 keep their wrap, bias
  // and offset settings.
  __gx->suTs0[coord] = set_field(__gx->suTs0[coord], 0, 16, u16(scaleS - 1));
  __gx->suTs1[coord] = set_field(__gx->suTs1[coord], 0, 16, u16(scaleT - 1));
  write_bp(__gx->suTs0[coord]);
  write_bp(__gx->suTs1[coord]);
}
