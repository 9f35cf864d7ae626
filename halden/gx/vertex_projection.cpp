// Vertex positions decoded and projected on the CPU for the draw rules that
// need screen places, the software bounding box, and the statistics API.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "halden/gx/command_processor.h"
#include "halden/gx/command_processor_internal.h"
#include "halden/gfx/copy_textures.h"
#include "halden/gx_enums.h"
#include "halden/halden.h"

namespace halden::gx::fifo {
namespace {
using detail::Log;
using detail::rd16;
using detail::rd32;

// Every type other than the four integer ones is treated as a 4-byte float, here and in component.
u32 component_size(u32 type) {
  switch (type) {
    case GX_U8: case GX_S8: return 1;
    case GX_U16: case GX_S16: return 2;
    default: return 4;
  }
}

// Reads one stored number as a float. The scale applies to integer types only, and byte order
// matters only for the wider ones.
[[gnu::always_inline]] inline float component(const u8* p, u32 type, float scale, bool be) {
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

// The position layout of one vertex format, read once for all the vertices
// of a draw.
struct PositionFetch {
  u32 desc = GX_NONE, type = 0, count = 0, csize = 0, prefix = 0;
  float scale = 1.0f;  // 2^-frac
  bool directMatrix = false, orthographic = false;
  std::array<float, 6> P{};  // the raw projection

  // Must succeed before place or ndc is called. It fails only when the descriptor has no position,
  // which callers that already checked this rely on.
  bool init(u32 fmt) {
    const GXState& s = g_gxState;
    desc = s.vtxDesc[GX_VA_POS];
    if (desc == GX_NONE) return false;
    const VtxAttrFmt& af = s.vtxFmts[fmt & 7][GX_VA_POS];
    type = af.type;
    count = af.cnt == GX_POS_XYZ ? 3 : 2;
    csize = component_size(af.type);
    // Most formats carry no matrix indices: skip the walk over their sizes.
    u64 w[4];
    std::memcpy(w, &s.vtxDesc[GX_VA_PNMTXIDX], sizeof w);
    // The copy takes the first 32 bytes of matrix descriptors and the last descriptor is read
    // separately; one non-zero bit is enough to need the walk.
    const bool any = (w[0] | w[1] | w[2] | w[3] | s.vtxDesc[GX_VA_TEX7MTXIDX]) != 0;
    prefix = any ? matrix_index_prefix_size(fmt) : 0;
    // Builds 2^-frac by writing the exponent directly: frac 8 gives exponent 119, which is 1/256.
    // The mask keeps the exponent between 96 and 127, so the result is an ordinary float.
    scale = std::bit_cast<float>(u32(127 - (af.frac & 31)) << 23);
    directMatrix = s.vtxDesc[GX_VA_PNMTXIDX] == GX_DIRECT;
    orthographic = s.projType == 1;
    P = s.xfProjection;
    return true;
  }

  bool place(const u8* vertex, bool bigEndian, ProjectedVertex& out) const {
    return place_as<true>(vertex, bigEndian, out);
  }
  // NDC only, for the per-draw plane.
  bool ndc(const u8* vertex, bool bigEndian, ProjectedVertex& out) const {
    return place_as<false>(vertex, bigEndian, out);
  }

 private:
  // With `Trace` also the model position, matrix, index and depth the draw
  // traces print.
  template <bool Trace>
  [[gnu::always_inline]] bool place_as(const u8* vertex, bool bigEndian, ProjectedVertex& out) const {
    const GXState& s = g_gxState;
    if (Trace) {
      out.pastArray = false;
      out.index = 0;
    }
    // Matrix indices come first in a vertex; this steps over them to the position.
    const u8* p = vertex + prefix;
    bool be = bigEndian;
    if (desc == GX_INDEX8 || desc == GX_INDEX16) {
      // The index follows the byte order of the vertex stream, while the array it points into has
      // its own, taken over below.
      const u32 index = desc == GX_INDEX8 ? p[0] : rd16(p, bigEndian);
      if (Trace) out.index = index;
      const ArrayState& a = s.arrays[GX_VA_POS];
      if (!a.data) return false;
      // The whole element must fit, computed in 64 bits so that it cannot wrap. Index 10 with
      // stride 12 and three floats needs 10 * 12 + 12 = 132 bytes.
      if (u64{a.size} < u64{index} * a.stride + u64{count} * csize) {
        if (Trace) out.pastArray = true;
        return false;
      }
      p = static_cast<const u8*>(a.data) + u64{index} * a.stride;
      be = !a.littleEndian;
    }
    const float x = component(p, type, scale, be);
    const float y = component(p + csize, type, scale, be);
    const float z = count == 3 ? component(p + 2 * csize, type, scale, be) : 0.0f;
    // A direct matrix index counts rows, three to a matrix, so 27 selects matrix 9. It is the
    // vertex's first byte, hence vertex[0] and not p.
    const u32 m = directMatrix ? vertex[0] / 3u : s.currentPnMtx;
    if (Trace) {
      out.model[0] = x;
      out.model[1] = y;
      out.model[2] = z;
      out.matrix = m;
    }
    // Ten matrices exist, 0 to 9. out.matrix has already been set by now, so it is a valid
    // subscript only when the call returns true.
    if (m > 9) return false;
    const Mat3x4& M = s.pnMtx[m].pos;
    const float vx = M[0][0] * x + M[0][1] * y + M[0][2] * z + M[0][3];
    const float vy = M[1][0] * x + M[1][1] * y + M[1][2] * z + M[1][3];
    const float vz = M[2][0] * x + M[2][1] * y + M[2][2] * z + M[2][3];
    // P holds the six projection values in pairs. An orthographic projection scales and offsets
    // each axis with no division.
    if (orthographic) {
      out.ndc[0] = P[0] * vx + P[1];
      out.ndc[1] = P[2] * vy + P[3];
      out.ndc[2] = P[4] * vz + P[5];
      if (Trace) out.w = 1.0f;
      return true;
    }
    // The camera looks down negative z, so a point at or behind the eye has no place on screen.
    // The negated test turns NaN away too.
    if (!(vz < -1e-6f)) return false;
    out.ndc[0] = (P[0] * vx + P[1] * vz) / -vz;
    out.ndc[1] = (P[2] * vy + P[3] * vz) / -vz;
    out.ndc[2] = (P[4] * vz + P[5]) / -vz;
    if (Trace) out.w = -vz;
    return true;
  }
};

// One vertex placed on the CPU; false when it cannot be placed.
bool project(u32 fmt, const u8* vertex, bool bigEndian, ProjectedVertex& out) {
  PositionFetch f;
  return f.init(fmt) && f.place(vertex, bigEndian, out);
}

bool project(u32 fmt, const u8* vertex, bool bigEndian, float out[3]) {
  ProjectedVertex v;
  if (!project(fmt, vertex, bigEndian, v)) return false;
  std::copy(v.ndc, v.ndc + 3, out);
  return true;
}

// The matrix and model-space traces of the draw dump.
void trace_matrix(u32 fmt, const ProjectedVertex& v) {
  // A limit for the whole run, not per frame; after 6000 lines this trace falls silent.
  static u32 logged = 0;
  if (logged >= 6000) return;
  ++logged;
  const GXState& s = g_gxState;
  const Mat3x4& M = s.pnMtx[v.matrix].pos;
  const VtxAttrFmt& af = s.vtxFmts[fmt & 7][GX_VA_POS];
  Log.report(HALDEN_LOG_WARNING,
             "[qxmmtx] pn{} [{:.3f} {:.3f} {:.3f} {:.2f} | {:.3f} {:.3f} {:.3f} {:.2f} | {:.3f} {:.3f} {:.3f} {:.2f}] "
             "frac {} type {}",
             v.matrix, M[0][0], M[0][1], M[0][2], M[0][3], M[1][0], M[1][1], M[1][2], M[1][3], M[2][0], M[2][1],
             M[2][2], M[2][3], af.frac, af.type);
}

void trace_model(const float lo[3], const float hi[3], float area) {
  static u32 logged = 0;
  if (logged >= 6000) return;
  ++logged;
  const GXState& s = g_gxState;
  const auto& P = s.xfProjection;
  const auto& vp = s.xfViewport;
  Log.report(HALDEN_LOG_WARNING,
             "[qxmmodel] {:.1f} {:.1f} {:.1f} .. {:.1f} {:.1f} {:.1f} | tri0 area {:.5f} cull {} proj y {:.4f} P {:.5f} "
             "{:.3f} {:.5f} {:.3f} {:.6f} {:.4f} vp {:.1f} {:.1f} {:.1f} {:.1f} {:.1f} {:.1f}",
             lo[0], lo[1], lo[2], hi[0], hi[1], hi[2], area, s.cullMode, s.proj[1][1], P[0], P[1], P[2], P[3], P[4],
             P[5], vp[0], vp[1], vp[2], vp[3], vp[4], vp[5]);
}

}  // namespace

bool gx_vertex_ndc(u32 fmt, const u8* vertex, bool bigEndian, float out[3]) {
  if (!vertex || !project(fmt, vertex, bigEndian, out)) return false;
  // The widening of x is applied here and not in project, so qxm_project_vertex returns
  // coordinates without it.
  out[0] *= g_qxmProjWiden;
  return true;
}

// Stores the depth plane of the draw's last triangle as z = dzdx * x + dzdy * y + offset in
// normalised device coordinates. On any failure the previous reference stays as it was.
bool update_zfreeze_reference(u32 prim, u32 fmt, const u8* data, u16 count, u32 vertexSize, bool bigEndian) {
  if (!data) return false;
  u32 v[3];
  switch (prim) {
    case GX_QUADS: {
      if (count < 4) return false;
      // Leftover vertices that form no whole quad are ignored: with 10 vertices n is 8, and the
      // last quad gives vertices 4, 6 and 7.
      const u32 n = count & ~3u;
      v[0] = n - 4, v[1] = n - 2, v[2] = n - 1;
      break;
    }
    case GX_TRIANGLES: {
      // In the same way 8 vertices count as 6, and the plane comes from vertices 3, 4 and 5.
      const u32 n = count - count % 3u;
      if (n < 3) return false;
      v[0] = n - 3, v[1] = n - 2, v[2] = n - 1;
      break;
    }
    case GX_TRIANGLESTRIP:
      if (count < 3) return false;
      v[0] = count - 3u, v[1] = count - 2u, v[2] = count - 1u;
      break;
    case GX_TRIANGLEFAN:
      if (count < 3) return false;
      // Every triangle of a fan shares the first vertex, so the last one joins it with the final
      // two.
      v[0] = 0, v[1] = count - 2u, v[2] = count - 1u;
      break;
    default: return false;  // 0x88 included
  }
  PositionFetch fetch;
  if (!fetch.init(fmt)) return false;
  double p[3][3];
  for (int i = 0; i < 3; ++i) {
    ProjectedVertex pv;
    // One vertex that cannot be placed is enough to give up, as a plane needs all three points.
    if (!fetch.ndc(data + u64{v[i]} * vertexSize, bigEndian, pv)) return false;
    // The same widening as in gx_vertex_ndc, so the slope is measured against widened x.
    p[i][0] = double(pv.ndc[0] * g_qxmProjWiden);
    p[i][1] = pv.ndc[1];
    p[i][2] = pv.ndc[2];
  }
  // Edges from the first vertex: a and d are x and y to the second, c and b are x and y to the
  // third, f and e the matching depth steps.
  const double a = p[1][0] - p[0][0], b = p[2][1] - p[0][1], c = p[2][0] - p[0][0], d = p[1][1] - p[0][1];
  const double e = p[2][2] - p[0][2], f = p[1][2] - p[0][2];
  const double det = a * b - c * d;
  // det is twice the triangle's signed area; near zero the points lie on a line and fix no plane.
  if (std::abs(det) < 1e-12) return false;
  const double inv = 1.0 / det;
  // Points (0,0,0), (1,0,0.5) and (0,1,0.25) give det 1, dzdx 0.5 and dzdy 0.25.
  const double dzdx = (b * f - d * e) * inv, dzdy = (a * e - c * f) * inv;
  GXState& s = g_gxState;
  s.zFreezeRef = {float(dzdx), float(dzdy), float(p[0][2] - dzdx * p[0][0] - dzdy * p[0][1]), 1.0f};
  return true;
}

bool qxm_project_vertex(u32 fmt, const u8* vertex, bool bigEndian, ProjectedVertex& out) {
  return vertex && project(fmt, vertex, bigEndian, out);
}

// Fills out with minimum x and y, maximum x and y, minimum and maximum z, then 1 when the vertices
// carry their own matrix index. Only the first 64 vertices are looked at, so the extent of a
// larger draw is an estimate.
bool qxm_draw_ndc_extent(u32 fmt, const u8* data, u32 count, u32 vertexSize, bool bigEndian, float out[7]) {
  if (g_gxState.vtxDesc[GX_VA_POS] == GX_NONE || vertexSize == 0 || !data) return false;
  // The bounds start inverted, so the first placed vertex replaces them and the test at the end
  // can tell that none was placed.
  out[0] = out[1] = out[4] = 1e9f;
  out[2] = out[3] = out[5] = -1e9f;
  out[6] = g_gxState.vtxDesc[GX_VA_PNMTXIDX] == GX_DIRECT ? 1.0f : 0.0f;
  const bool dump = g_qxmDrawDump != 0;
  float lo[3] = {1e9f, 1e9f, 1e9f}, hi[3] = {-1e9f, -1e9f, -1e9f};
  float tri[3][2] = {};
  u32 placed = 0;
  bool triangle = true;  // the first three vertices all placed
  const u32 n = std::min<u32>(count, 64);
  PositionFetch fetch;
  fetch.init(fmt);
  for (u32 i = 0; i < n; ++i) {
    ProjectedVertex v;
    if (!fetch.place(data + u64{i} * vertexSize, bigEndian, v)) {
      // Without all of the first three vertices tri is incomplete, and the traced area is given as
      // 0.
      if (i < 3) triangle = false;
      continue;
    }
    if (dump) {
      if (placed == 0) trace_matrix(fmt, v);
      for (int c = 0; c < 3; ++c) {
        lo[c] = std::min(lo[c], v.model[c]);
        hi[c] = std::max(hi[c], v.model[c]);
      }
      if (i < 3) {
        tri[i][0] = v.ndc[0];
        tri[i][1] = v.ndc[1];
      }
    }
    ++placed;
    out[0] = std::min(out[0], v.ndc[0]);
    out[1] = std::min(out[1], v.ndc[1]);
    out[2] = std::max(out[2], v.ndc[0]);
    out[3] = std::max(out[3], v.ndc[1]);
    out[4] = std::min(out[4], v.ndc[2]);
    out[5] = std::max(out[5], v.ndc[2]);
  }
  if (dump && placed) {
    // Signed, in NDC units; 0 when the draw has no placed first triangle.
    const float area = triangle && n >= 3 ? 0.5f * ((tri[1][0] - tri[0][0]) * (tri[2][1] - tri[0][1]) -
                                                    (tri[2][0] - tri[0][0]) * (tri[1][1] - tri[0][1]))
                                          : 0.0f;
    trace_model(lo, hi, area);
  }
  return out[0] <= out[2];
}

// Grows the bounding box by the vertices of a draw while it is armed. It goes by vertex positions,
// not drawn pixels, and nothing here shrinks or resets the box.
void qxm_bbox_accumulate(u32 fmt, const u8* data, u32 count, u32 vertexSize, bool bigEndian) {
  GXState& s = g_gxState;
  if (!g_qxmBBoxArmed || !data || vertexSize == 0 || s.vtxDesc[GX_VA_POS] == GX_NONE) return;
  const auto& vp = s.xfViewport;
  BoundingBox& box = s.boundingBox;
  PositionFetch fetch;
  fetch.init(fmt);
  for (u32 i = 0; i < count; ++i) {
    ProjectedVertex v;
    // A vertex that cannot be placed is left out and the others still count, so a shape that
    // crosses the eye plane adds only its placeable corners.
    if (!fetch.place(data + u64{i} * vertexSize, bigEndian, v)) continue;
    // Garbage vertices and viewports give no point to convert.
    const float fx = vp[3] + vp[0] * std::clamp(v.ndc[0], -1.0f, 1.0f) - 342.0f;
    // Scale plus centre of the viewport, less 342. On the x axis a scale of 320 and a centre of
    // 662 turn -1 into 0 and 1 into 640. Clamping first holds off-screen vertices at the
    // viewport's edge.
    const float fy = vp[4] + vp[1] * std::clamp(v.ndc[1], -1.0f, 1.0f) - 342.0f;
    // NaN passes through std::clamp unchanged and must not reach the integer casts below.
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

// Reads the running total without clearing it, unlike the Take functions.
std::uint64_t HaldenGxProcessNanosTotal() { return halden::gx::fifo::g_statProcessTotalNanos.load(); }
void HaldenTakeGxStats(std::uint64_t* gxNanos, std::uint64_t* lockWaitNanos, std::uint64_t* draws) {
  using namespace halden::gx::fifo;
  // exchange reads and zeroes each counter in one step, so nothing added in between is lost. The
  // counters restart even when the caller passes null for them.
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
