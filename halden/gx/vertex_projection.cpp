// Vertex positions decoded and projected on the CPU for the draw rules that
// need screen places, the software bounding box, and the statistics API.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "halden/gx/command_processor.h"
#include "halden/gx/copy_textures.h"
#include "halden/gx/gx_enums.h"
#include "halden/halden.h"

namespace halden::gx::fifo {
namespace {

u16 rd16(const u8* p, bool be) { return be ? u16(p[0] << 8 | p[1]) : u16(p[1] << 8 | p[0]); }
u32 rd32(const u8* p, bool be) {
  return be ? u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]
            : u32(p[3]) << 24 | u32(p[2]) << 16 | u32(p[1]) << 8 | p[0];
}

u32 component_size(u32 type) {
  switch (type) {
    case GX_U8: case GX_S8: return 1;
    case GX_U16: case GX_S16: return 2;
    default: return 4;
  }
}

float component(const u8* p, u32 type, u8 frac, bool be) {
  const float scale = std::ldexp(1.0f, -int(frac & 31));
  switch (type) {
    case GX_U8: return float(p[0]) * scale;
    case GX_S8: return float(std::int8_t(p[0])) * scale;
    case GX_U16: return float(rd16(p, be)) * scale;
    case GX_S16: return float(std::int16_t(rd16(p, be))) * scale;
    default: {
      const u32 bits = rd32(p, be);
      float f;
      std::memcpy(&f, &bits, 4);
      return f;
    }
  }
}

// Projected x', y', z' of one vertex; false when it cannot be placed.
bool project(u32 fmt, const u8* vertex, bool bigEndian, float out[3]) {
  const GXState& s = g_gxState;
  const u32 desc = s.vtxDesc[GX_VA_POS];
  if (desc == GX_NONE) return false;
  const VtxAttrFmt& af = s.vtxFmts[fmt & 7][GX_VA_POS];
  const u32 count = af.cnt == GX_POS_XYZ ? 3 : 2;
  const u32 csize = component_size(af.type);
  const u8* p = vertex + matrix_index_prefix_size(fmt);
  bool be = bigEndian;
  if (desc == GX_INDEX8 || desc == GX_INDEX16) {
    const u32 index = desc == GX_INDEX8 ? p[0] : rd16(p, bigEndian);
    const ArrayState& a = s.arrays[GX_VA_POS];
    if (!a.data || u64{a.size} < u64{index} * a.stride + u64{count} * csize) return false;
    p = static_cast<const u8*>(a.data) + u64{index} * a.stride;
    be = !a.littleEndian;
  }
  const float x = component(p, af.type, af.frac, be);
  const float y = component(p + csize, af.type, af.frac, be);
  const float z = count == 3 ? component(p + 2 * csize, af.type, af.frac, be) : 0.0f;
  const u32 m = s.vtxDesc[GX_VA_PNMTXIDX] == GX_DIRECT ? vertex[0] / 3u : s.currentPnMtx;
  if (m > 9) return false;
  const Mat3x4& M = s.pnMtx[m].pos;
  const float vx = M[0][0] * x + M[0][1] * y + M[0][2] * z + M[0][3];
  const float vy = M[1][0] * x + M[1][1] * y + M[1][2] * z + M[1][3];
  const float vz = M[2][0] * x + M[2][1] * y + M[2][2] * z + M[2][3];
  const auto& P = s.xfProjection;
  if (s.projType == 1) {
    out[0] = P[0] * vx + P[1];
    out[1] = P[2] * vy + P[3];
    out[2] = P[4] * vz + P[5];
    return true;
  }
  if (!(vz < -1e-6f)) return false;
  out[0] = (P[0] * vx + P[1] * vz) / -vz;
  out[1] = (P[2] * vy + P[3] * vz) / -vz;
  out[2] = (P[4] * vz + P[5]) / -vz;
  return true;
}

}  // namespace

bool gx_vertex_ndc(u32 fmt, const u8* vertex, bool bigEndian, float out[3]) {
  if (!vertex || !project(fmt, vertex, bigEndian, out)) return false;
  out[0] *= g_qxmProjWiden;
  return true;
}

bool qxm_draw_ndc_extent(u32 fmt, const u8* data, u32 count, u32 vertexSize, bool bigEndian, float out[7]) {
  if (g_gxState.vtxDesc[GX_VA_POS] == GX_NONE || vertexSize == 0 || !data) return false;
  out[0] = out[1] = out[4] = 1e9f;
  out[2] = out[3] = out[5] = -1e9f;
  out[6] = g_gxState.vtxDesc[GX_VA_PNMTXIDX] == GX_DIRECT ? 1.0f : 0.0f;
  const u32 n = std::min<u32>(count, 64);
  for (u32 i = 0; i < n; ++i) {
    float v[3];
    if (!project(fmt, data + u64{i} * vertexSize, bigEndian, v)) continue;
    out[0] = std::min(out[0], v[0]);
    out[1] = std::min(out[1], v[1]);
    out[2] = std::max(out[2], v[0]);
    out[3] = std::max(out[3], v[1]);
    out[4] = std::min(out[4], v[2]);
    out[5] = std::max(out[5], v[2]);
  }
  return out[0] <= out[2];
}

void qxm_bbox_accumulate(u32 fmt, const u8* data, u32 count, u32 vertexSize, bool bigEndian) {
  GXState& s = g_gxState;
  if (!g_qxmBBoxArmed || !data || vertexSize == 0 || s.vtxDesc[GX_VA_POS] == GX_NONE) return;
  const auto& vp = s.xfViewport;
  BoundingBox& box = s.boundingBox;
  for (u32 i = 0; i < count; ++i) {
    float v[3];
    if (!project(fmt, data + u64{i} * vertexSize, bigEndian, v)) continue;
    // Garbage vertices and viewports give no point to convert.
    const float fx = vp[3] + vp[0] * std::clamp(v[0], -1.0f, 1.0f) - 342.0f;
    const float fy = vp[4] + vp[1] * std::clamp(v[1], -1.0f, 1.0f) - 342.0f;
    if (!std::isfinite(fx) || !std::isfinite(fy)) continue;
    const u16 x = u16(std::clamp(std::trunc(fx), 0.0f, 1023.0f));
    const u16 y = u16(std::clamp(std::trunc(fy), 0.0f, 1023.0f));
    box.left = std::min(box.left, x);
    box.right = std::max(box.right, x);
    box.top = std::min(box.top, y);
    box.bottom = std::max(box.bottom, y);
  }
}

}  // namespace halden::gx::fifo

std::uint64_t HaldenGxProcessNanosTotal() { return halden::gx::fifo::g_statProcessTotalNanos.load(); }
void HaldenTakeGxStats(std::uint64_t* gxNanos, std::uint64_t* lockWaitNanos, std::uint64_t* draws) {
  using namespace halden::gx::fifo;
  const std::uint64_t n = g_statProcessNanos.exchange(0), l = g_statLockNanos.exchange(0), d = g_statDraws.exchange(0);
  if (gxNanos) *gxNanos = n;
  if (lockWaitNanos) *lockWaitNanos = l;
  if (draws) *draws = d;
}
void HaldenTakeCopyStats(std::uint64_t* copies, std::uint64_t* newCopyTextures) {
  const std::uint64_t c = halden::gx::g_statCopies.exchange(0), t = halden::gx::g_statCopyCreates.exchange(0);
  if (copies) *copies = c;
  if (newCopyTextures) *newCopyTextures = t;
}
void HaldenSetWidePerspectiveAspect(float aspect) { halden::gx::fifo::g_widePerspectiveAspect = aspect; }
