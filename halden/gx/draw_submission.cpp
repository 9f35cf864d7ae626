// Turns a staged draw into one recorded draw: admission into the staging
// batch, index templates, indexed arrays as storage ranges, textures, bind
// groups and the uniform block.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <absl/container/flat_hash_map.h>
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "halden/gfx/gx.h"
#include "halden/gfx/uniform.h"
#include "halden/gx/command_processor_internal.h"
#include "halden/gx/draw_diagnostics.h"
#include "halden/gx/gx_api_internal.h"
#include "halden/gx/gx_fifo.h"
#include "halden/gx/pipeline_state.h"

namespace halden::gx::fifo {
using namespace detail;

// Set by handle_draw_unmerged to its interpolate argument; a draw that returns early leaves the
// value of the draw before it.
bool s_lastDrawRecordedInterpolation = false;

namespace {

struct Staged {
  gfx::Range range;
  u32 size = 0;
};
// Uploads keyed by the address of the array, used only with ARRAY_REUSE. Entries count for one
// g_arrayUploadEpoch; once that has moved on, their ranges must not be bound again.
absl::flat_hash_map<const void*, Staged> s_staged;
u32 s_stagedEpoch = 0;

// Being set at all turns it on, even to "0"; the environment is read once, on the first call.
bool array_reuse() {
  static const bool on = std::getenv("ARRAY_REUSE") != nullptr;
  return on;
}

bool indexed(u32 attr) {
  const u32 t = g_gxState.vtxDesc[attr];
  return t == GX_INDEX8 || t == GX_INDEX16;
}

u64 hash_u64(u64 v, u64 seed) { return XXH3_64bits_withSeed(&v, sizeof(v), seed); }

}  // namespace

// Fills out with the index list that turns count vertices into triangles and returns its length.
// Vertices that complete no primitive get no index, so the result may be empty.
u32 prepare_idx_template(std::vector<u16>& out, u32 prim, u16 count) {
  out.clear();
  const u32 n = count;
  switch (prim) {
    case GX_QUADS:
    case 0x88:
      for (u32 v = 0; v + 4 <= n; v += 4)
        for (u32 d : {0u, 1u, 2u, 2u, 3u, 0u}) out.push_back(u16(v + d));
      // Three vertices left over still make a triangle: 7 vertices give the quad 0-3 and then 4,
      // 5, 6, nine indices in all. One or two left over are ignored.
      if (n % 4 == 3) {
        const u32 w = 4 * (n / 4);
        for (u32 d = 0; d < 3; ++d) out.push_back(u16(w + d));
      }
      break;
    case GX_TRIANGLES:
      for (u32 i = 0; i < 3 * (n / 3); ++i) out.push_back(u16(i));
      break;
    case GX_TRIANGLESTRIP:
      if (n < 3) break;
      out = {0, 1, 2};
      for (u32 d = 3; d < n; ++d) {
        // Odd steps swap the first two vertices, so that each triangle of the strip keeps the same
        // winding: d = 3 gives 2, 1, 3 and d = 4 gives 2, 3, 4.
        if (d % 2 == 0)
          out.insert(out.end(), {u16(d - 2), u16(d - 1), u16(d)});
        else
          out.insert(out.end(), {u16(d - 1), u16(d - 2), u16(d)});
      }
      break;
    case GX_TRIANGLEFAN:
      if (n < 3) break;
      out = {0, 1, 2};
      for (u32 d = 3; d < n; ++d) out.insert(out.end(), {u16(0), u16(d - 1), u16(d)});
      break;
    case GX_LINES:
    case GX_LINESTRIP:
    case GX_POINTS:
      // One quad of two triangles whatever the count; handle_draw_unmerged repeats it as one
      // instance per point or segment.
      out = {0, 1, 3, 3, 2, 0};
      break;
    default:
      Log.fatal("unsupported primitive type {}", prim);
  }
  return u32(out.size());
}

// Different shapes can fall into the same slot, so both primitive and count are compared and a
// mismatch rebuilds the slot in place. A returned reference therefore keeps its contents only
// until another shape takes that slot.
const IndexTemplate& cached_index_template(u32 prim, u16 count) {
  static IndexTemplate* cache = new IndexTemplate[256];
  IndexTemplate& slot = cache[((prim << 16 | count) >> 9 ^ count) & 0xFF];
  if (!slot.valid || slot.primitive != prim || slot.count != count) {
    slot.length = prepare_idx_template(slot.indices, prim, count);
    slot.valid = true;
    slot.primitive = prim;
    slot.count = count;
  }
  return slot;
}

// Adds up the bytes that the matrix indices take at the front of each vertex.
// draw_geometry_signature uses it to leave them out of its hash.
u32 matrix_index_prefix_size(u32 fmt) {
  const GXState& s = g_gxState;
  u32 size = 0;
  for (u32 a = GX_VA_PNMTXIDX; a <= GX_VA_TEX7MTXIDX; ++a) {
    switch (s.vtxDesc[a]) {
      case GX_INDEX16: size += 2; break;
      case GX_INDEX8: size += 1; break;
      case GX_DIRECT: {
        const VtxAttrFmt& f = s.vtxFmts[fmt & 7][a];
        size += u32{try_comp_type_size(a, f.type)} * try_comp_cnt_count(a, f.cnt);
        break;
      }
      default: break;
    }
  }
  return size;
}

bool draw_has_position() {
  if (g_gxState.vtxDesc[GX_VA_POS] != GX_NONE) return true;
  static std::atomic<u32> warned{0};
  Log.warn_capped(warned, "unmapped vtx attr {}", GX_VA_POS);
  return false;
}

// Adds up what the draw will push and asks whether the staging batch can hold it, so that a draw
// is never cut in the middle. A merged draw needs room for indices and vertices alone. Eight quad
// vertices, for example, need 12 indices of two bytes, 24 bytes.
bool admit_draw(u32 prim, u32 fmt, u16 count, u32 vertexBytes, bool merge) {
  gfx::StagingNeed need;
  need.index = u64{cached_index_template(prim, count).length} * 2;
  need.vertex = vertexBytes;
  if (!merge) {
    const PipelineState* ps = resolve_pipeline_state(GXPrimitive(prim), GXVtxFmt(fmt));
    u64 uniform = gfx::staging_uniform_bytes(ps->info.uniformSize);
    if (gx::detail::g_frameInterpolationFps != 0 && frame_interpolation_replay_safe()) uniform *= 4;
    need.uniform = uniform;
    for (u32 a = GX_VA_POS; a <= GX_VA_TEX7; ++a)
      if (indexed(a)) need.storage += gfx::staging_storage_bytes(g_gxState.arrays[a].size);
  }
  return gfx::staging_has_space(need);
}

// Records one draw whose vertices are already pushed. Call it after admit_draw has accepted the
// draw, under the same lock, as nothing here checks for space.
void handle_draw_unmerged(u32 prim, u32 fmt, u16 count, gfx::Range vertRange, u16 pnMask, u64 pnHash,
                          u64 geometrySignature, bool interpolate) {
  GXState& s = g_gxState;
  // The index advances only while a limit is set: with a limit of 2, draws 0 and 1 pass and later
  // ones return here.
  if (g_qxmDrawLimit != -1 && g_qxmDrawIdx++ >= g_qxmDrawLimit) return;
  const bool expanded = prim == GX_LINES || prim == GX_LINESTRIP || prim == GX_POINTS;
  // Lines and points are expanded into quads and have no facing of their own, so culling
  // everything does not remove them.
  if (s.cullMode == 3 && !expanded) return;
  // The flat test sees (and may override) only draws the limit and cull-all kept.
  const FlatTestOverride flatTest(prim, fmt);
  if (flatTest.drop()) return;

  const IndexTemplate& tpl = cached_index_template(prim, count);
  const gfx::Range idxRange =
      gfx::push_indices(reinterpret_cast<const u8*>(tpl.indices.data()), u64{tpl.length} * 2);

  BindGroupRanges ranges;
  const bool reuse = array_reuse();
  if (reuse && s_stagedEpoch != g_arrayUploadEpoch) {
    s_staged.clear();
    s_stagedEpoch = g_arrayUploadEpoch;
  }
  for (u32 a = GX_VA_POS; a <= GX_VA_TEX7; ++a) {
    if (!indexed(a)) continue;
    ArrayState& arr = s.arrays[a];
    gfx::Range r;
    bool found = false;
    if (reuse) {
      auto it = s_staged.find(arr.data);
      // An earlier upload serves when it covers at least as many bytes: one of 4096 does for a
      // size of 1024, but a size of 8192 is pushed anew and replaces the entry.
      if (it != s_staged.end() && it->second.size >= arr.size) {
        r = it->second.range;
        found = true;
      }
    }
    if (!found) {
      r = gfx::push_storage(static_cast<const u8*>(arr.data), arr.size);
      if (reuse) s_staged[arr.data] = {r, arr.size};
    }
    // Size in the high half, offset in the low half: size 0x100 at offset 0x40 becomes
    // 0x0000010000000040.
    arr.uploadedRange = u64{r.size} << 32 | r.offset;
    ranges.vaRanges[a - GX_VA_POS] = r;
  }

  const PipelineState state = *resolve_pipeline_state(GXPrimitive(prim), GXVtxFmt(fmt));
  resolve_sampled_textures(state.info);
  const BindGroupResult groups = build_bind_groups(state.info);

  FrameInterpolationDrawIdentity identity;
  if (interpolate) {
    u64 cfg = state.configHash;
    // Format, primitive and count share the seed without overlap: format 1, primitive 0x90 and 3
    // vertices give 0x01900003.
    const u64 p = XXH3_64bits_withSeed(&cfg, sizeof(cfg), u64{fmt} << 24 | u64{prim} << 16 | count);
    identity.pipelineHash = p;
    identity.bindGroupHash = hash_u64(groups.id, 0);
    identity.matrixIndexHash = pnHash;
    // Each hash seeds the next, so a change in pipeline, bind groups, matrix indices or geometry
    // changes the combined identity.
    identity.combined = hash_u64(geometrySignature, hash_u64(pnHash, hash_u64(groups.id, p)));
  }
  const UniformResult u = build_uniform(state.info, vertRange.offset, ranges, identity, interpolate, pnMask);
  s_lastDrawRecordedInterpolation = interpolate;

  DrawData d;
  d.pipeline = state.pipeline;
  d.vertRange = vertRange;
  d.idxRange = idxRange;
  d.uniformRange = u.range;
  d.interpolation = u.interpolation;
  d.vertexCount = count;
  d.indexCount = tpl.length;
  d.bindGroups = groups;
  d.dstAlpha = state.dstAlpha;
  d.readsDepth = state.readsDepth;
  // Five vertices give 5 points, 4 strip segments or 2 separate lines. A strip needs at least one
  // vertex here, or the subtraction wraps; submit_raw_draw has already required two.
  switch (prim) {
    case GX_POINTS: d.instanceCount = count; break;
    case GX_LINESTRIP: d.instanceCount = count - 1u; break;
    case GX_LINES: d.instanceCount = count / 2u; break;
    default: d.instanceCount = 1; break;
  }
  d.expandedPrimitive = expanded;
  gfx::push_draw_command(d);
  s.stateDirty = false;
}

// Collects which of the ten position matrices the vertices use, one bit each, and a hash of their
// index bytes. Without direct indices the current matrix is the only one and the hash stays at its
// initial value.
PnMtxUsage pn_mtx_usage(const u8* data, u16 count, u32 vertexSize) {
  const GXState& s = g_gxState;
  PnMtxUsage out;
  if (s.vtxDesc[GX_VA_PNMTXIDX] != GX_DIRECT) {
    out.mask = u16(1u << std::min<u32>(s.currentPnMtx, 9));
    return out;
  }
  XXH3_state_t st;
  XXH3_64bits_reset_withSeed(&st, 0);
  XXH3_64bits_update(&st, &count, sizeof(count));
  for (u32 i = 0; i < count; ++i) {
    const u8 b = data[u64{i} * vertexSize];
    // Three index steps make one matrix: byte 13 sets bit 4. A byte above 29 sets no bit but still
    // enters the hash.
    if (b <= 29) out.mask |= u16(1u << (b / 3));
    XXH3_64bits_update(&st, &b, 1);
  }
  out.hash = XXH3_64bits_digest(&st);
  return out;
}

u16 pn_mtx_mask(const u8* data, u16 count, u32 vertexSize) {
  const GXState& s = g_gxState;
  if (s.vtxDesc[GX_VA_PNMTXIDX] != GX_DIRECT) return u16(1u << std::min<u32>(s.currentPnMtx, 9));
  u16 mask = 0;
  for (u32 i = 0; i < count; ++i) {
    const u8 b = data[u64{i} * vertexSize];
    if (b <= 29) mask |= u16(1u << (b / 3));
  }
  return mask;
}

// Hashes the vertex bytes without their matrix indices, so a draw that merely switches matrices
// keeps its signature. Indexed arrays count by address and stride; new contents at the same
// address do not change the result.
u64 draw_geometry_signature(u32 fmt, const u8* data, u16 count, u32 vertexSize) {
  const GXState& s = g_gxState;
  XXH3_state_t st;
  XXH3_64bits_reset_withSeed(&st, 0);
  XXH3_64bits_update(&st, &count, sizeof(count));
  XXH3_64bits_update(&st, &vertexSize, sizeof(vertexSize));
  const u32 prefix = std::min(vertexSize, matrix_index_prefix_size(fmt));
  if (prefix == 0) {
    XXH3_64bits_update(&st, data, u64{count} * vertexSize);
  } else {
    for (u32 i = 0; i < count; ++i)
      XXH3_64bits_update(&st, data + u64{i} * vertexSize + prefix, vertexSize - prefix);
  }
  for (u32 a = GX_VA_POS; a <= GX_VA_TEX7; ++a) {
    if (!indexed(a)) continue;
    const u64 base = reinterpret_cast<u64>(s.arrays[a].data);
    XXH3_64bits_update(&st, &a, 4);
    XXH3_64bits_update(&st, &base, 8);
    XXH3_64bits_update(&st, &s.arrays[a].stride, 1);
  }
  return XXH3_64bits_digest(&st);
}

// Draws vertices handed over directly instead of through the FIFO. False means missing data or a
// size mismatch; true means accepted, even when too few vertices or a missing position leave
// nothing to record.
bool submit_raw_draw(u32 prim, u32 fmt, const u8* data, u16 count, u32 byteSize) {
  static u32 mismatchLogs = 0;
  // Timed once with any decode it drains.
  struct Timer {
    // The depth counter lets only the outermost timer add its time, so nested work is not counted
    // twice.
    u64 t0 = t_statDepth++ == 0 ? now() : 0;
    static u64 now() {
      return u64(std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count());
    }
    ~Timer() {
      if (--t_statDepth == 0) {
        const u64 dt = now() - t0;
        g_statProcessTotalNanos += dt;
        g_statProcessNanos += dt;
      }
    }
  } timer;
  ++g_statDraws;
  if (!data || count == 0 || byteSize == 0) return false;
  // Pending state goes out first and is then decoded, so this draw sees the registers set before
  // it.
  api::flush_if_dirty();
  drain();
  GXState& s = g_gxState;
  fmt &= 7;
  const u32 vertexSize = fmt == s.lastVtxFmt ? s.lastVtxSize : calculate_last_vtx_size(fmt);
  const u64 expected = u64{vertexSize} * count;
  if (expected == 0 || expected != byteSize) {
    ++g_qxmAudit.dropped;
    if (mismatchLogs < 64) {
      ++mismatchLogs;
      Log.report(HALDEN_LOG_WARNING,
                 "raw draw vertex-size mismatch prim={} fmt={} count={} cached_stride={} expected={} supplied={}", prim,
                 fmt, count, vertexSize, expected, byteSize);
    }
    return false;
  }
  ++g_qxmAudit.draws;
  qxm_dump_draw("raw", u8(prim | fmt), GXVtxFmt(fmt), count, vertexSize, data, true);
  qxm_bbox_accumulate(fmt, data, count, vertexSize, true);
  const u32 minimum = prim == GX_POINTS ? 1 : (prim == GX_LINES || prim == GX_LINESTRIP) ? 2 : 3;
  if (count < minimum || !draw_has_position()) return true;
  // While zFreeze is set, the reference of the last unfrozen draw stays in force.
  if (!s.zFreeze) update_zfreeze_reference(prim, fmt, data, count, vertexSize, true);
  std::recursive_mutex& m = renderer_gpu_mutex();
  std::unique_lock lock(m);
  if (!admit_draw(prim, fmt, count, byteSize, false)) {
    // The lock is released for the split, so space is checked again once it is retaken. A second
    // refusal means that the draw is too large even for a new batch.
    lock.unlock();
    gfx::split_staging_batch();
    lock.lock();
    if (!admit_draw(prim, fmt, count, byteSize, false))
      throw gfx::StagingCapacityError("Raw draw does not fit after capacity submission");
  }
  const gfx::Range r = gfx::push_verts(data, byteSize);
  PnMtxUsage usage;
  u64 signature = 0;
  const bool interpolate = gx::detail::g_frameInterpolationFps != 0;
  if (interpolate) {
    usage = pn_mtx_usage(data, count, vertexSize);
    signature = draw_geometry_signature(fmt, data, count, vertexSize);
  }
  handle_draw_unmerged(prim, fmt, count, r, usage.mask, usage.hash, signature, interpolate);
  return true;
}

}  // namespace halden::gx::fifo
