// GXBegin arms the gather pipe's vertex assembler (and is one of the timing
// safe points); the software bounding box follows every position the bridge
// submits; the layout, light-texture and sphere replacements draw whole
// primitives themselves.
#include "runtime/video/gx_immediate_mode.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "halden/command_processor.h"
#include "halden/gx_api.h"
#include "halden/gx_enums.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/det_clock.h"
#include "runtime/core/indirect_dispatch.h"
#include "runtime/core/memory.h"
#include "runtime/os/alarm_replacements.h"
#include "runtime/os/guest_fiber_manager.h"
#include "runtime/video/deferred_guest_timing.h"
#include "runtime/video/frame_presentation.h"
#include "runtime/video/gx_display_list_calls.h"
#include "runtime/video/gx_replacements.h"
#include "runtime/video/gx_stream.h"
#include "runtime/video/gx_transform_replacements.h"
#include "runtime/video/vi_hle.h"

// Starts and ends guest primitives, keeps a software bounding box, and draws layout quads and
// spheres whole. GX__Begin_8016f0f0 either stores a draw header in the raw list being recorded or
// pushes the vertex state to the host and arms g_hleGxState, which the following gather-pipe
// stores feed. The box functions project positions with the mirrored matrices, projection and
// viewport, and reading merges the result with the host's own box. The layout and sphere code
// works on the same vertex state as ordinary draws, so the first resynchronizes the applied-state
// cache afterwards and the second puts the saved state back.
uint8_t g_bboxActive = 0;
// Order is least x, greatest x, least y, greatest y. The inverted start (1023 above 0) means
// empty, and the first point replaces all four values.
int32_t g_bbox[4] = {1023, 0, 1023, 0};

namespace {

// Set while a safe point runs its callbacks, so a GX__Begin_8016f0f0 made from one of them does
// not enter the safe point again.
thread_local uint8_t g_inGxBeginOrFifo = 0;
thread_local int64_t g_nextDeferredTimingPoll = 0;

void OpenFrame() {
  if (!g_haldenFrameActive) BeginNextHaldenFrameWithRetry(100);
}

struct SafePointScope {
  SafePointScope() { g_inGxBeginOrFifo = 1; }
  ~SafePointScope() { g_inGxBeginOrFifo = 0; }
};

// At most once a millisecond: lets due retraces and alarms run.
void TimingSafePoint() {
  if (g_inGxBeginOrFifo || DetClock::detail::g_enabled) return;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  if (now < g_nextDeferredTimingPoll) return;
  // The next deadline is set before the work, so time spent in the callbacks counts towards the
  // millisecond. It starts at zero, which makes a thread's first call poll at once.
  g_nextDeferredTimingPoll = now + 1'000'000;
  const SafePointScope scope;
  if (Fiber::GuestFiberManager::IsInitialized()) {
    VI_HLE_ProcessRetracesDeferred(8);
    OS_HLE_ProcessAlarmsDeferred(8);
  } else if (g_currentCpuContext) {
    GuestInterruptCallbackContext callback;
    VI_HLE_PollRetrace(&callback.context);
  }
}

inline int32_t ScreenCoordinate(float v) {
  // Truncation of values outside int range saturates before the clamp.
  if (!(v > -2048.0f)) return 0;
  if (v > 2048.0f) return 1023;
  return std::clamp(int32_t(v), 0, 1023);
}

}  // namespace

// ---- GXBegin and GXEnd -------------------------------------------------------------------------

// Nothing was captured yet: the list is recorded raw into the guest buffer instead.
void QxmRecordRawVertexDisplayList() {
  GXEndDisplayList();
  // With the flag cleared, GX__EndDisplayList_80172eb4 takes its raw path: it writes no stub and
  // returns the stored byte count, or 0 after an overflow.
  g_qxmHaldenDlActive = 0;
  const uint32_t base = g_qxmHaldenDlAddr, size = g_qxmHaldenDlSize;
  g_dlRecordState = {base, size, base, 0, uint8_t(base != 0 && size != 0)};
}

void GX__Begin_8016f0f0(uint32_t primitive, uint32_t format, uint32_t count) {
  // A capture that already holds commands is kept, and the draw then goes on through the host path
  // below.
  if (g_qxmHaldenDlActive == 1 && GXDisplayListIsEmpty()) QxmRecordRawVertexDisplayList();
  if (g_dlRecordState.recording) {
    // The three-byte draw header: GX_QUADS (0x80) with format 3 and 4 vertices is stored as 83 00
    // 04. The vertex bytes follow through the gather pipe.
    WriteDisplayListData((primitive | format) & 0xFF, 1);
    WriteDisplayListData(count & 0xFFFF, 2);
    return;
  }
  // Comes before the state push and the arming, so callbacks run while the new primitive is not
  // yet half set up.
  TimingSafePoint();
  PushHleVtxStateToHost(format & 7, 20);
  HleGxState& s = g_hleGxState;
  s.fifoRead = s.fifoLen = 0;  // undecoded bytes are dropped
  s.pendingNeed = 0;
  s.skipRemaining = 0;
  s.StartPrimitive(primitive, format, count, count != 0);
}

void GX__End_80044b30() {
  g_hleGxState.inPrimitive = 0;
  g_hleGxState.pendingNeed = 0;
  GXEnd();
}

void GX__End_80048c30() { GX__End_80044b30(); }

// ---- bounding box ------------------------------------------------------------------------------

void QxmBBoxPosition(const float* position, int components) {
  if (g_bboxActive != 1) return;
  // A matrix chosen for this vertex wins over the current one, then is reset, so it serves a
  // single position.
  const uint32_t slot = g_vertexPnMtx < 10 ? g_vertexPnMtx : g_currentPnMtx;
  g_vertexPnMtx = 0xFFFFFFFFu;
  const float(&m)[3][4] = g_pnMtx[slot < 10 ? slot : 0];
  const float x = position[0], y = position[1], z = components >= 3 ? position[2] : 0.0f;
  float v[3];
  for (int r = 0; r < 3; ++r) v[r] = m[r][0] * x + m[r][1] * y + m[r][2] * z + m[r][3];
  const float* p = g_projectionVector;
  float cx, cy, w;
  // Zero marks a perspective projection. The view looks down negative z, so w is -z (z = -2 gives
  // w = 2); points at or behind the eye are skipped, as the division would fail or mirror them.
  if (p[0] == 0.0f) {
    if (v[2] >= -1e-6f) return;
    cx = p[1] * v[0] + p[2] * v[2];
    cy = p[3] * v[1] + p[4] * v[2];
    w = -v[2];
  } else {
    cx = p[1] * v[0] + p[2];
    cy = p[3] * v[1] + p[4];
    w = 1.0f;
  }
  const float inv = 1.0f / w;
  // Maps -1..1 to the viewport, with y flipped: for top 0 and height 480, y = 1 lands on 0 and y =
  // -1 on 480. Points off the screen are clamped and so stretch the box to its border.
  const float sx = (cx * 0.5f * inv + 0.5f) * g_viewportState[2] + g_viewportState[0];
  const float sy = g_viewportState[1] - (cy * 0.5f * inv - 0.5f) * g_viewportState[3];
  const int32_t ix = ScreenCoordinate(sx), iy = ScreenCoordinate(sy);
  g_bbox[0] = std::min(g_bbox[0], ix);
  g_bbox[1] = std::max(g_bbox[1], ix);
  g_bbox[2] = std::min(g_bbox[2], iy);
  g_bbox[3] = std::max(g_bbox[3], iy);
}

// Matrix ids advance by three rows, so 0, 3 .. 27 give slots 0 to 9. Larger ids give 10 or more,
// which QxmBBoxPosition replaces with the current matrix.
void QxmBBoxVertexMatrix(uint32_t matrixId) { g_vertexPnMtx = matrixId / 3; }

void QxmBBoxClear() {
  // Clearing also switches tracking on; before the first clear QxmBBoxPosition ignores positions.
  g_bboxActive = 1;
  g_bbox[0] = 1023, g_bbox[1] = 0, g_bbox[2] = 1023, g_bbox[3] = 0;
}

void QxmBBoxRead(uint16_t& left, uint16_t& top, uint16_t& right, uint16_t& bottom) {
  left = uint16_t(g_bbox[0]);
  right = uint16_t(g_bbox[1]);
  top = uint16_t(g_bbox[2]);
  bottom = uint16_t(g_bbox[3]);
}

void GX__ClearBoundingBox_8016fecc() {
  QxmBBoxClear();
  GXClearBoundingBox();
  try {
    if (const uint32_t record = Memory::Read32(kGxDataRecordPointer)) Memory::Write16(record + 2, 0);
  } catch (...) {
  }
}

void GX__ReadBoundingBox_QXM(uint32_t leftAddr, uint32_t topAddr, uint32_t rightAddr, uint32_t bottomAddr) {
  uint16_t l, t, r, b;
  QxmBBoxRead(l, t, r, b);
  // Preset to an inverted box, so if the host call leaves the values alone the test below takes
  // its box as empty.
  uint16_t hl = 1023, hr = 0, ht = 1023, hb = 0;
  GXReadBoundingBox(&hl, &hr, &ht, &hb);
  if (hl <= hr && ht <= hb) {
    if (l > r || t > b) {
      l = hl, t = ht, r = hr, b = hb;
    } else {
      // Union of both boxes: software 100..200 and host 150..260 read as 100..260. If both are
      // empty, the inverted values go to the guest.
      l = std::min(l, hl), t = std::min(t, ht), r = std::max(r, hr), b = std::max(b, hb);
    }
  }
  static uint32_t logged = 0;
  if (logged < 40) {
    ++logged;
    std::fprintf(stderr, "[gx] [qxmbbox] read l=%u t=%u r=%u b=%u\n", l, t, r, b);
  }
  const uint32_t addresses[4] = {leftAddr, topAddr, rightAddr, bottomAddr};
  const uint16_t values[4] = {l, t, r, b};
  for (int i = 0; i < 4; ++i)
    if (addresses[i]) Memory::Write16(addresses[i], values[i]);
}

// ---- layout quads ------------------------------------------------------------------------------

namespace {

void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// The mirror describes the layout vertex exactly: position XY f32, colour RGBA8 when given, n f32 ST sets.
bool MirrorIsLayoutVertex(int n, bool colours) {
  const HleGxState& s = g_hleGxState;
  // Just format 0 is checked, because the layout draws are submitted with it.
  const VtxAttrFmt* f = s.vat[0];
  for (uint32_t a = 0; a <= 20; ++a) {
    int32_t want = GX_NONE;
    if (a == GX_VA_POS) want = GX_DIRECT;
    else if (a == GX_VA_CLR0 && colours) want = GX_DIRECT;
    else if (a >= GX_VA_TEX0 && a < GX_VA_TEX0 + uint32_t(n)) want = GX_DIRECT;
    if (s.vcd[a] != want) return false;
    if (want == GX_NONE) continue;
    // The fraction bits are not compared, as they have no effect on float components.
    if (a == GX_VA_POS && (f[a].cnt != GX_POS_XY || f[a].type != GX_F32)) return false;
    if (a == GX_VA_CLR0 && (f[a].cnt != GX_CLR_RGBA || f[a].type != GX_RGBA8)) return false;
    if (a >= GX_VA_TEX0 && (f[a].cnt != GX_TEX_ST || f[a].type != GX_F32)) return false;
  }
  return true;
}

void PrepareLayoutDraw() {
  OpenFrame();
  ApplyHaldenVtxDesc();
  ApplyHaldenVtxAttrFmt(0);
  // Alpha compare is sent when its state is not marked valid; later layout draws skip the call
  // while the mark holds.
  if (!g_alphaCompareValid) {
    g_alphaCompareValid = true;
    GXSetAlphaCompare(7, 0, 0, 7, 0);  // always, and, always
  }
}

}  // namespace

uint32_t ReadModulatedLytColor(uint32_t colours, int index, uint32_t alpha) {
  const uint32_t at = colours + 4 * uint32_t(index);
  const uint32_t r = GuestRead8(at), g = GuestRead8(at + 1), b = GuestRead8(at + 2);
  uint32_t a = GuestRead8(at + 3);
  // Integer scaling that rounds down: 200 with alpha 128 gives 25600 / 255 = 100. Alpha 255 leaves
  // the value as it is.
  if (alpha != 255) a = a * alpha / 255;
  return r << 24 | g << 16 | b << 8 | (a & 0xFF);
}

void AppendLytQuadVertex(uint8_t* buffer, uint32_t& length, float x, float y, uint32_t texCoords, int texCoordCount,
                         uint32_t cornerOffset, const uint32_t* colours, int colourIndex) {
  PutBe32(buffer + length, std::bit_cast<uint32_t>(x));
  PutBe32(buffer + length + 4, std::bit_cast<uint32_t>(y));
  length += 8;
  if (colours) {
    PutBe32(buffer + length, colours[colourIndex]);
    length += 4;
  }
  for (int i = 0; i < texCoordCount; ++i) {
    // Each coordinate set takes 32 bytes, four corners of 8; set 2 at corner offset 24 is read
    // from byte 88.
    const uint32_t at = texCoords + 32 * uint32_t(i) + cornerOffset;
    PutBe32(buffer + length, Memory::Read32(at));
    PutBe32(buffer + length + 4, Memory::Read32(at + 4));
    length += 8;
  }
}

void EmitLytDrawQuad(uint32_t basePoint, uint32_t size, int n, uint32_t texCoords, const uint32_t* colours) {
  // The limit protects the buffer below: a vertex takes at most 8 bytes of position, 4 of colour
  // and 8 x 8 of coordinates, which is 76.
  if (n < 0 || n > 8) return;
  const float x = Memory::ReadFloat32(basePoint), y = Memory::ReadFloat32(basePoint + 4);
  const float w = Memory::ReadFloat32(size), h = Memory::ReadFloat32(size + 4);
  uint8_t buffer[3 + 4 * 76] = {};
  const auto build = [&](uint32_t& length) {
    const float xs[4] = {x, x + w, x + w, x};
    const float ys[4] = {y, y, y - h, y - h};
    // Vertices run around the quad, while the guest stores coordinates and colours row by row. The
    // third vertex (x + w, y - h) therefore uses entry 3 at offset 24, and the fourth uses entry 2
    // at offset 16.
    static constexpr uint32_t kCorner[4] = {0, 8, 24, 16};
    static constexpr int kColour[4] = {0, 1, 3, 2};
    for (int c = 0; c < 4; ++c) AppendLytQuadVertex(buffer, length, xs[c], ys[c], texCoords, n, kCorner[c], colours, kColour[c]);
  };
  // When the mirror already matches, the bare vertices are submitted without a header. If that is
  // refused, the buffer is cleared and rebuilt after a three-byte header for the display-list
  // route.
  if (MirrorIsLayoutVertex(n, colours != nullptr)) {
    PrepareLayoutDraw();
    uint32_t length = 0;
    build(length);
    if (halden::gx::fifo::submit_raw_draw(GX_QUADS, 0, buffer, 4, length)) {
      g_haldenFrameHadWork = true;
      SyncAppliedVtxStateFromHleReal();
      return;
    }
    std::memset(buffer, 0, sizeof buffer);
  }
  // Draw header for quads in format 0 with a big-endian count of 4; the vertices start at byte 3.
  buffer[0] = 0x80, buffer[1] = 0x00, buffer[2] = 0x04;
  uint32_t length = 3;
  build(length);
  PrepareLayoutDraw();
  GXCallDisplayList(buffer, length);
  g_haldenFrameHadWork = true;
  SyncAppliedVtxStateFromHleReal();
}

void nw4r__lyt__detail__DrawQuad_800847c0(CpuContext* ctx) {
  uint32_t colours[4];
  const uint32_t at = ctx->r[7];
  // A null colour pointer means vertices without colour, and EmitLytDrawQuad then leaves those 4
  // bytes out.
  if (at)
    for (int i = 0; i < 4; ++i) colours[i] = Memory::Read32(at + 4 * uint32_t(i));
  EmitLytDrawQuad(ctx->r[3], ctx->r[4], int(ctx->r[5]), ctx->r[6], at ? colours : nullptr);
}

void nw4r__lyt__detail__DrawQuad_80084d20(CpuContext* ctx) {
  uint32_t colours[4];
  const uint32_t at = ctx->r[7];
  if (at)
    for (int i = 0; i < 4; ++i) colours[i] = ReadModulatedLytColor(at, i, ctx->r[8] & 0xFF);
  EmitLytDrawQuad(ctx->r[3], ctx->r[4], int(ctx->r[5]), ctx->r[6], at ? colours : nullptr);
}

// ---- EGG replacements --------------------------------------------------------------------------

void EGG__LightTexture__SetupTevFinish_HLE_8022e2bc(CpuContext* ctx) {
  const uint32_t object = ctx->r[3], sda = ctx->r[2];
  const uint32_t n = GuestRead8(object + 117), k = Memory::Read16(object + 120);
  // Runs when the last group of n is partly filled, and blackens the unused places: n = 3 and k =
  // 4 leave i = 1 and 2, so colour registers 2 and 3 and constant colours 1 and 2. Testing n first
  // avoids a modulo by zero.
  if (n != 0 && k % n != 0) {
    const GXColor black{0, 0, 0, 255};
    for (uint32_t i = k % n; i < n; ++i) {
      GXSetTevColor(i + 1, black);
      GXSetTevKColor(i, black);
    }
    const float a = Memory::ReadFloat32(Memory::Read32(object + 68) == 2 ? sda - 25004 : sda - 25040);
    const float b = Memory::ReadFloat32(sda - 25024);
    GX__Begin_8016f0f0(GX_QUADS, 0, 4);
    const float corners[4][2] = {{a, a}, {a, a - b}, {a + b, a - b}, {a + b, a}};
    for (uint32_t v = 0; v < 4; ++v) {
      // Each vertex is one index byte followed by two floats, 9 bytes in the order the assembler
      // receives them.
      HleFifoWrite(v, 1);
      for (float f : corners[v]) {
        try {
          HleFifoWrite(std::bit_cast<uint32_t>(f), 4);
        } catch (...) {
          std::fputs("[gx] FIFO write float failed\n", stderr);
        }
      }
    }
  }
  Memory::Write8(object + 116, 2);
}

void EGG__AsyncDisplay__endRender_HLE_8020ff9c(CpuContext* ctx) {
  ctx->lr = 0x802BB820;
  InvokeIndirectCpu(0x802BAED0, ctx);
  InvokeIndirectCpu(0x801C51B0, ctx);
}

// ---- sphere ------------------------------------------------------------------------------------

namespace {

// Changes the mirror alone, and marks it changed when the value differs; callers make the matching
// host call themselves.
void SetMirrorDesc(uint32_t attr, int32_t desc) {
  HleGxState& s = g_hleGxState;
  if (s.vcd[attr] != desc) {
    s.vcd[attr] = desc;
    s.MarkVertexStateChanged();
  }
}

void SetMirrorFmt(uint32_t attr, const VtxAttrFmt& f) {
  VtxAttrFmt& m = g_hleGxState.vat[3][attr];
  if (m.cnt != f.cnt || m.type != f.type || m.frac != f.frac) {
    m = f;
    g_hleGxState.MarkVertexStateChanged();
  }
  // Sent even when the mirror already agrees, so the host has the format whatever it held before.
  GXSetVtxAttrFmt(3, attr, uint32_t(f.cnt), uint32_t(f.type), f.frac);
}

void ClearMirrorDescs() {
  HleGxState& s = g_hleGxState;
  std::fill(std::begin(s.vcd), std::end(s.vcd), 0);
  s.MarkVertexStateChanged();
  GXClearVtxDesc();
}

inline uint32_t HostDesc(int32_t d) { return d == GX_INDEX8 || d == GX_INDEX16 ? GX_DIRECT : uint32_t(d); }

}  // namespace

void GX__DrawSphere_80172a30(uint32_t numMajor, uint32_t numMinor) {
  HleGxState& s = g_hleGxState;
  int32_t savedDesc[26];
  VtxAttrFmt savedFmt[12];
  std::memcpy(savedDesc, s.vcd, sizeof savedDesc);
  // Twelve formats starting at attribute 9 cover 9 to 20, the range written back at the end.
  std::memcpy(savedFmt, &s.vat[3][9], sizeof savedFmt);
  const bool textured = savedDesc[GX_VA_TEX0] != GX_NONE;
  bool ready = true;
  try {
    OpenFrame();
  } catch (...) {
    // A frame that cannot be opened skips the drawing, yet the restore below still runs.
    ready = false;
  }
  if (ready) {
    ClearMirrorDescs();
    SetMirrorDesc(GX_VA_POS, GX_DIRECT);
    GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
    SetMirrorDesc(GX_VA_NRM, GX_DIRECT);
    GXSetVtxDesc(GX_VA_NRM, GX_DIRECT);
    SetMirrorFmt(GX_VA_POS, {GX_POS_XYZ, GX_F32, 0});
    SetMirrorFmt(GX_VA_NRM, {GX_NRM_XYZ, GX_F32, 0});
    if (textured) {
      SetMirrorDesc(GX_VA_TEX0, GX_DIRECT);
      GXSetVtxDesc(GX_VA_TEX0, GX_DIRECT);
      SetMirrorFmt(GX_VA_TEX0, {GX_TEX_ST, GX_F32, 0});
    }
    constexpr float kPi = 3.1415927f;
    for (uint32_t i = 0; i < numMajor; ++i) {
      const float a0 = float(i) * kPi / float(numMajor), a1 = a0 + kPi / float(numMajor);
      // Each strip is one band between two rings, with two vertices for each of numMinor + 1
      // steps: numMinor 8 gives 18. The last step repeats the first angle at 2 pi and closes the
      // seam.
      GXBegin(GX_TRIANGLESTRIP, 3, uint16_t(2 * numMinor + 2));
      try {
        for (uint32_t j = 0; j <= numMinor; ++j) {
          const float phi = float(j) * 2.0f * kPi * (1.0f / float(numMinor));
          const float c = std::cos(phi), sn = std::sin(phi);
          const float p1[3] = {c * std::sin(a1), sn * std::sin(a1), std::cos(a1)};
          const float p0[3] = {c * std::sin(a0), sn * std::sin(a0), std::cos(a0)};
          // The sphere has radius 1, so a position serves as its own normal.
          GXPosition3f32(p1[0], p1[1], p1[2]);
          GXNormal3f32(p1[0], p1[1], p1[2]);
          if (textured) GXTexCoord2f32(float(j) / float(numMinor), float(i + 1) / float(numMajor));
          GXPosition3f32(p0[0], p0[1], p0[2]);
          GXNormal3f32(p0[0], p0[1], p0[2]);
          if (textured) GXTexCoord2f32(float(j) / float(numMinor), float(i) / float(numMajor));
        }
      } catch (...) {
        // A failed vertex closes the open primitive and ends the drawing, so the state is still
        // restored.
        GXEnd();
        break;
      }
      GXEnd();
    }
  }
  ClearMirrorDescs();
  for (uint32_t a = 0; a <= 24; ++a) {
    if (savedDesc[a] == GX_NONE) continue;
    SetMirrorDesc(a, savedDesc[a]);
    // Attributes below 9, the matrix indices, go back into the mirror alone. Indexed descriptors
    // are given to the host as direct.
    if (a >= 9) GXSetVtxDesc(a, HostDesc(savedDesc[a]));
  }
  // Attribute 25 lies outside the loop above. If it was set, the mirror carries its descriptor in
  // the normal slot and leaves its own slot empty, while the host receives it as NBT.
  if (savedDesc[GX_VA_NBT] != GX_NONE) {
    SetMirrorDesc(GX_VA_NRM, savedDesc[GX_VA_NBT]);
    SetMirrorDesc(GX_VA_NBT, GX_NONE);
    GXSetVtxDesc(GX_VA_NBT, HostDesc(savedDesc[GX_VA_NBT]));
  }
  for (uint32_t a = 9; a <= 20; ++a) SetMirrorFmt(a, savedFmt[a - 9]);
}
