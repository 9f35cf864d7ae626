/*
 * Decodes a recorded GX command stream into register state and draw calls. The entry point,
 * process, holds the renderer mutex while decode picks a handler from the top five bits of each
 * opcode; register loads and Halden packets change g_gxState, and draws read it to size and
 * interpret their vertices. A draw extends the previous draw command if no state was marked dirty
 * in between, and otherwise is recorded as a new one. Draws also wait in a queue of plane sources
 * that point into the stream, so the queue is emptied before other commands run and before decode
 * returns. A result below the stream size is the offset of a draw that did not fit, from which
 * decoding has to be resumed.
 */
#include "halden/gx/command_processor.h"
#include "halden/gfx/copy_textures.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <absl/container/flat_hash_set.h>

#include "halden/gfx/device.h"
#include "halden/gfx/gx.h"
#include "halden/gx/command_processor_internal.h"
#include "halden/gx/draw_diagnostics.h"
#include "halden/host_memory.h"
#include "halden/gfx/logical_render_state.h"

namespace halden::gx::fifo {

namespace detail {
const Module Log{"halden::gx::fifo"};
}
using namespace detail;

u32 g_qxmDrawDump = 0;
std::int32_t g_qxmDrawLimit = -1;
std::int32_t g_qxmDrawIdx = 0;
u32 g_qxmSweepDump = 0;
u32 g_qxmCullOff = 0;
u32 g_qxmGameClear = 0;
// While this is set, handle_draw trims vertex counts that run past a list's real vertices.
bool g_replayingDisplayList = false;
float g_widePerspectiveAspect = 0.0f;
// 1.0 means the projection is not widened, and handle_draw then skips its full-screen quad test.
float g_qxmProjWiden = 1.0f;

std::atomic<u64> g_statProcessNanos{0};
std::atomic<u64> g_statProcessTotalNanos{0};
// Counts the wait for the mutex in nested calls too, unlike the process times, which are added at
// the outermost call.
std::atomic<u64> g_statLockNanos{0};
std::atomic<u64> g_statDraws{0};

// Keys from note_write: the upper half is 0 for BP, 1 for CP and 2 for XF, the lower half the
// register or address.
std::vector<u32> g_mergeSuspects;
thread_local u32 t_statDepth = 0;

namespace {

// These counters cap the warnings so that a damaged stream cannot flood the log. They need no
// atomics because decoding runs under the renderer mutex.
u32 unknownLogCount = 0;
u32 unknownHaldenLogCount = 0;
u32 droppedPointerLogCount = 0;
u32 overrunLogCount = 0;
u32 badVertexFormatLogCount = 0;

u64 now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Outcome of one packet of the decode loop.
enum class Step { Next, Stop };

// A host pointer from a packet must point into guest memory or into memory the
// renderer owns: guest display lists can carry these packets too.
bool pointer_ok(const char* what, u64 raw, u64 size) {
  // Null passes as "no data" without a range check. Callers move pos past the packet before
  // asking, so a refused pointer costs that packet and not the rest of the stream.
  if (raw == 0 || host_pointer_allowed(reinterpret_cast<const void*>(raw), size)) return true;
  if (droppedPointerLogCount < 16) {
    ++droppedPointerLogCount;
    Log.report(HALDEN_LOG_WARNING,
               "dropping {} packet: host pointer {:#x} (+{} bytes) is outside guest memory", what,
               raw, size);
  }
  return false;
}

void hex_dump_unknown(const u8* data, u32 p, u32 size, u8 opcode) {
  if (unknownLogCount > 15) return;
  // Shows up to 16 bytes on either side of the opcode, cut at the stream's ends: position 20 dumps
  // bytes 4 to 36. The 64-bit sum keeps the end from wrapping.
  const u32 first = p >= 16 ? p - 16 : 0;
  const u32 end = static_cast<u32>(std::min<u64>(u64{p} + 17, size));
  std::string dump;
  for (u32 i = first; i < end; ++i) {
    dump += i == p ? fmt::format("[{:02x}]", data[i]) : fmt::format(" {:02x}", data[i]);
  }
  Log.report(HALDEN_LOG_WARNING, "  hex dump (pos {}-{}):{}", first, end - 1, dump);
  Log.report(HALDEN_LOG_WARNING, "command_processor: unknown opcode 0x{:02X} at pos {}", opcode, p);
  ++unknownLogCount;
}

void handle_draw_overrun(u8 opcode, u16 count, u32 vertexSize, u64 vertexBytes, const u8* stream,
                         u32 pos, u32 size) {
  ++g_qxmAudit.dropped;
  if (overrunLogCount >= 64) {
    // The counter moves on to 65 here, so the notice about suppression appears once.
    if (overrunLogCount == 64) {
      ++overrunLogCount;
      Log.report(HALDEN_LOG_WARNING, "suppressing further truncated draw diagnostics");
    }
    return;
  }
  ++overrunLogCount;
  const u32 n = std::min<u32>(size, 256);
  // pos is already past the opcode and the two count bytes. The mark shows up in the dump only if
  // the opcode lies within the first 256 bytes.
  const u32 op = pos - 3;
  std::string dump;
  for (u32 i = 0; i < n; ++i)
    dump += i == op ? fmt::format("[{:02x}]", stream[i]) : fmt::format(" {:02x}", stream[i]);
  Log.report(HALDEN_LOG_WARNING, "  hex dump around truncated draw cmd (pos {}-{}):{}", 0,
             n == 0 ? 0 : n - 1, dump);
  const GXState& s = g_gxState;
  auto d = [&](u32 a) { return static_cast<GXAttrType>(s.vtxDesc[a]); };
  const u32 fmt = opcode & 7;
  Log.report(HALDEN_LOG_WARNING,
             "  truncated draw cmd=0x{:02X} fmt={} vtxCount={} vtxSize={} desc pn={} pos={} nrm={} "
             "clr0={} clr1={} tex0={} tex1={} tex2={} tex3={} tex4={} tex5={} tex6={} tex7={}",
             opcode, fmt, count, vertexSize, d(GX_VA_PNMTXIDX), d(GX_VA_POS), d(GX_VA_NRM),
             d(GX_VA_CLR0), d(GX_VA_CLR1), d(GX_VA_TEX0), d(GX_VA_TEX1), d(GX_VA_TEX2),
             d(GX_VA_TEX3), d(GX_VA_TEX4), d(GX_VA_TEX5), d(GX_VA_TEX6), d(GX_VA_TEX7));
  const auto& f = s.vtxFmts[fmt];
  Log.report(HALDEN_LOG_WARNING, "  fmt {} attrs pos({},{}) nrm({},{}) clr0({},{}) tex0({},{}) tex1({},{})",
             fmt, f[GX_VA_POS].cnt, f[GX_VA_POS].type, f[GX_VA_NRM].cnt, f[GX_VA_NRM].type,
             f[GX_VA_CLR0].cnt, f[GX_VA_CLR0].type, f[GX_VA_TEX0].cnt, f[GX_VA_TEX0].type,
             f[GX_VA_TEX1].cnt, f[GX_VA_TEX1].type);
  Log.report(HALDEN_LOG_WARNING,
             "stopping FIFO decode at truncated draw: need {} bytes at pos {}, have {}",
             vertexBytes, pos, size);
}

// Indexed by bits 3 to 5 of the opcode: 0x90 gives 2, triangles, which need at least 3 vertices
// according to the table below.
constexpr u32 kDrawPrimitive[8] = {GX_QUADS,     GX_QUADS,  GX_TRIANGLES,  GX_TRIANGLESTRIP,
                                   GX_TRIANGLEFAN, GX_LINES, GX_LINESTRIP, GX_POINTS};
constexpr u32 kMinVertices[8] = {3, 3, 3, 3, 3, 2, 2, 1};

int env_int(const char* name, int unset) {
  const char* v = std::getenv(name);
  // Text that is not a number reads as 0, which differs from the unset value.
  return v ? std::atoi(v) : unset;
}

void report_merge_suspects(bool merged) {
  // Kept for the whole run, so each register is reported once, and reporting ends at 400 entries.
  static absl::flat_hash_set<u32> logged;
  if (merged) {
    static const char* kKinds[3] = {"BP", "CP", "XF"};
    for (u32 id : g_mergeSuspects) {
      if (logged.size() > 399) break;
      if (!logged.insert(id).second) continue;
      std::fprintf(stderr, "[mergesuspect] %s 0x%X changed without dirtying, then a draw merged\n",
                   kKinds[std::min<u32>(id >> 16, 2)], id & 0xFFFF);
    }
  }
  // Cleared even without a merge: a new draw command picks up the current state, so earlier writes
  // are no longer suspect.
  g_mergeSuspects.clear();
}

// Where the real vertices of a display-list draw end: an indexed array stored
// right after them, or garbage indices past the list's last 32 bytes.
u32 trimmed_count(u32 prim, u32 fmt, u16 count, u32 vertexSize, const u8* data, u32 pos, u32 size, bool be) {
  // Returns the count unchanged if nothing is cut. vertexSize must not be zero, as it is divided
  // by; handle_draw checks that first.
  const GXState& s = g_gxState;
  const u8* start = data + pos;
  const u8* end = start + u64{vertexSize} * count;
  // Indexed arrays that begin inside the declared vertex range end it at their first byte; the
  // lowest such address wins.
  for (u32 a = GX_VA_POS; a <= GX_VA_TEX7; ++a) {
    const u32 t = s.vtxDesc[a];
    if (t != GX_INDEX8 && t != GX_INDEX16) continue;
    const u8* p = static_cast<const u8*>(s.arrays[a].data);
    if (p > start && p < end) end = p;
  }
  const u32 posType = s.vtxDesc[GX_VA_POS];
  const u32 tail = size >= 32 ? size - 32 : 0;
  // The second test applies when the draw reaches into the list's last 32 bytes, where padding
  // could be read as vertices. It needs indexed positions and at least 9 vertices.
  if ((posType == GX_INDEX8 || posType == GX_INDEX16) && count >= 9 && end > data + tail) {
    const std::int64_t before = std::int64_t{tail} - pos;
    // Counts the vertices that start before the tail, rounding up: with 100 bytes before it and
    // 6-byte vertices, 105 / 6 gives 17, the last starting at byte 96.
    u64 k = before <= 0 ? 0 : (u64(before) + vertexSize - 1) / vertexSize;
    k = std::min<u64>(k, count);
    // Matrix index bytes come first in a vertex, so the position index is read behind them.
    const u32 prefix = std::min(vertexSize, matrix_index_prefix_size(fmt));
    auto index = [&](u64 v) -> u32 {
      const u8* q = start + v * vertexSize + prefix;
      return posType == GX_INDEX8 ? *q : rd16(q, be);
    };
    if (k >= 4) {
      u32 largest = 0;
      for (u64 v = 0; v < k; ++v) largest = std::max(largest, index(v));
      const u64 n = u64(end - start) / vertexSize;
      for (u64 v = k; v < n; ++v) {
        // The vertices before the tail set the scale: if their largest index is 20, the first one
        // above 56 ends the draw.
        if (index(v) > 2 * largest + 16) {
          end = start + v * vertexSize;
          break;
        }
      }
    }
  }
  const u64 realBytes = u64(end - start);
  if (realBytes == u64{vertexSize} * count) return count;
  u32 n = u32(realBytes / vertexSize);
  // Drops an incomplete last primitive, so 10 remaining vertices of a quad draw become 8. Strips,
  // fans and points keep each whole vertex.
  const u32 unit = prim == GX_QUADS ? 4 : prim == GX_TRIANGLES ? 3 : prim == GX_LINES ? 2 : 1;
  return n - n % unit;
}

// The co-planar plane sources of the draws decoded since the last other
// command. State changes only through commands between draws, so of a run of
// draws only the newest one that yields a plane counts: the planes are found
// when the run ends (or eight draws are waiting), newest first.
struct PendingPlanes {
  struct Source {
    u32 prim, fmt;
    // Points into the command stream and is not a copy, so the entry must be used before the
    // stream's memory goes away.
    const u8* data;
    u16 count;
    u32 vertexSize;
    bool be;
  };
  std::array<Source, 8> items{};
  u32 n = 0;
  void push(const Source& src) {
    if (n == items.size()) flush();
    items[n++] = src;
  }
  void flush() {
    while (n > 0) {
      const Source& src = items[--n];
      // One success empties the queue, since older draws would only be overwritten; a draw that
      // yields no plane passes the turn to the one before it.
      if (update_zfreeze_reference(src.prim, src.fmt, src.data, src.count, src.vertexSize, src.be)) n = 0;
    }
  }
};
PendingPlanes g_pendingPlanes;

// Frames one draw command: sizes and bounds-checks its vertices, then merges
// it into the previous draw or records a new one (throws StagingBatchFull when
// it does not fit). pos enters after the opcode and leaves after the vertex data.
Step handle_draw(u8 opcode, const u8* data, u32& pos, u32 size, bool be) {
  static const int skipBlend = env_int("SKIP_BLEND", -1);
  static const int skipCq = env_int("SKIP_COPYQUAD", -1);
  static const int noMergeMode = env_int("PIRROW_NO_MERGE", 0);
  u16 count = rd16(data + pos, be);
  pos += 2;
  GXState& s = g_gxState;
  const u32 fmt = opcode & 7;
  // The size is cached for the last format used. The zero test below depends on lastVtxFmt: a zero
  // size stops decoding only while that field still names another format.
  const u32 vertexSize = fmt == s.lastVtxFmt ? s.lastVtxSize : calculate_last_vtx_size(fmt);
  if (vertexSize == 0 && count != 0 && s.lastVtxFmt != fmt) {
    // An unsupported component type or count: the vertex length is unknown.
    if (badVertexFormatLogCount < 16) {
      ++badVertexFormatLogCount;
      Log.report(HALDEN_LOG_WARNING,
                 "stopping FIFO decode at draw with unsupported vertex format {} at pos {}", fmt,
                 pos - 3);
    }
    return Step::Stop;
  }
  // Computed in 64 bits so that a large count cannot wrap and slip past the bounds check.
  const u64 declaredBytes = u64{vertexSize} * count;
  if (pos + declaredBytes > size) {
    handle_draw_overrun(opcode, count, vertexSize, declaredBytes, data, pos, size);
    return Step::Stop;
  }
  const u32 kind = (opcode >> 3) & 7;
  const u32 prim = kDrawPrimitive[kind];
  u32 tailBytes = 0;
  if (g_replayingDisplayList && vertexSize != 0) {
    const u32 n = trimmed_count(prim, fmt, count, vertexSize, data, pos, size, be);
    // The cut bytes are still part of the command and must be stepped over: 40 declared vertices
    // of 6 bytes with 36 real ones give 216 vertex bytes and 24 tail bytes.
    tailBytes = vertexSize * (count - n);
    count = static_cast<u16>(n);
  }
  const u32 vertexBytes = vertexSize * count;
  ++g_qxmAudit.draws;
  const u8* vertices = data + pos;
  qxm_dump_draw("fifo", opcode, GXVtxFmt(fmt), count, vertexSize, vertices, be);
  qxm_report_colour_array(fmt, count, vertexSize, vertices, be);
  qxm_index_check(prim, fmt, count, vertexSize, vertices, size - pos - vertexBytes, be);
  qxm_bbox_accumulate(fmt, vertices, count, vertexSize, be);
  // Leaves the draw out but moves past all its declared bytes, otherwise vertex data would be
  // decoded as opcodes.
  auto skip = [&] {
    pos += vertexBytes + tailBytes;
    return Step::Next;
  };
  // The three blend fields are read as decimal digits, so mode 1 with factors 4 and 5 is selected
  // by 145.
  if (skipBlend >= 0 && int(s.blendMode * 100 + s.blendFacSrc * 10 + s.blendFacDst) == skipBlend) return skip();
  if (skipCq >= 0 && prim == GX_QUADS) {
    const GXTexObj_& t = s.loadedTextures[0];
    const u32 f = t.format == 0xFFFFFFFFu ? (t.image0 >> 20) & 0xF : t.format;
    if (int(f) == skipCq && find_copy_texture_for_texobj(t) != nullptr) return skip();
  }
  if (count < kMinVertices[kind] || !draw_has_position()) return skip();
  // Only draws made with zFreeze off can supply the reference plane.
  if (!s.zFreeze) {
    g_pendingPlanes.push({opcode & 0xF8u, fmt, vertices, count, vertexSize, be});
    if (g_qxmDrawDump) g_pendingPlanes.flush();  // the traces print the plane
  }
  // A full-screen quad drawn through a widened projection keeps the game's
  // own width: it must cover the whole wider target.
  bool fullScreenQuad = false;
  if (prim == GX_QUADS && g_qxmProjWiden != 1.0f && count == 4) {
    float e[7];
    if (qxm_draw_ndc_extent(fmt, vertices, count, vertexSize, be, e) && e[0] <= -0.99f && e[1] <= -0.99f &&
        e[2] >= 0.99f && e[3] >= 0.99f) {
      fullScreenQuad = true;
      // Forces a new draw command, because the one before it was recorded with the widened
      // projection.
      s.stateDirty = true;
    }
  }

  // Merge decision.
  const auto viewportTop = [&] { return s.xfViewport[4] + s.xfViewport[1] - 340.0f; };
  DrawData* target = nullptr;
  // Mode 1 turns merging off; mode 2 turns it off where viewportTop exceeds 455, and mode 3
  // everywhere else.
  if (noMergeMode != 1 && !(noMergeMode == 2 && viewportTop() > 455.0f) && !s.stateDirty &&
      !(noMergeMode == 3 && !(viewportTop() > 455.0f))) {
    target = gfx::get_last_draw_command();
    // Lines, line strips and points are not merged, nor is anything added to expanded or instanced
    // draws. The limit of 65536 vertices keeps the highest index at 65535, the most a u16 holds.
    if (target && (prim == GX_LINESTRIP || prim == GX_POINTS || prim == GX_LINES || target->expandedPrimitive ||
                   target->instanceCount != 1 || u64{target->vertexCount} + count > 65536))
      target = nullptr;
  }
  if (MergeSuspectsOn()) report_merge_suspects(target != nullptr);

  // Must come before the pushes: decode answers the exception by returning this command's offset,
  // and the whole draw is decoded again later. Anything already pushed would then be there twice.
  if (!admit_draw(prim, fmt, count, vertexBytes, target != nullptr)) throw gfx::StagingBatchFull{};
  const gfx::Range r = gfx::push_verts(vertices, vertexBytes);
  pos += vertexBytes;
  if (target) {
    // Scratch space that grows and never shrinks, so only its first tpl.length entries belong to
    // this draw.
    static std::vector<u16> idx;
    const IndexTemplate& tpl = cached_index_template(prim, count);
    if (idx.size() < tpl.length) idx.resize(tpl.length);
    // Template indices start at 0 and are moved behind the vertices already in the target: with 4
    // present, index 2 becomes 6.
    const u16 base = static_cast<u16>(target->vertexCount);
    for (u32 i = 0; i < tpl.length; ++i) idx[i] = static_cast<u16>(tpl.indices[i] + base);
    const gfx::Range ir = gfx::push_indices(reinterpret_cast<const u8*>(idx.data()), u64{tpl.length} * 2);
    // Only the sizes grow, so this relies on the new vertices and indices lying directly behind
    // the target's own in their buffers.
    target->vertRange.size += r.size;
    target->idxRange.size += ir.size;
    target->vertexCount += count;
    target->indexCount += tpl.length;
    ++gfx::g_mergedDrawCallCount;
    if (s_lastDrawRecordedInterpolation) extend_interpolation_draw(pn_mtx_mask(vertices, count, vertexSize));
  } else {
    PnMtxUsage usage;
    u64 signature = 0;
    const bool interpolate = gx::detail::g_frameInterpolationFps != 0;
    if (interpolate) {
      usage = pn_mtx_usage(vertices, count, vertexSize);
      signature = draw_geometry_signature(fmt, vertices, count, vertexSize);
    }
    const Mat4x4 saved = s.proj;
    if (fullScreenQuad) {
      // Puts the game's own horizontal scale and offset back for this draw. The offset sits in
      // column 3 for projection type 1 and in column 2 otherwise.
      s.proj[0][0] = s.xfProjection[0];
      s.proj[0][s.projType == 1 ? 3 : 2] = s.xfProjection[1];
    }
    handle_draw_unmerged(prim, fmt, count, r, usage.mask, usage.hash, signature, interpolate);
    if (fullScreenQuad) {
      s.proj = saved;
      // Keeps the next draw, which uses the restored projection, from merging into this one.
      s.stateDirty = true;
    }
  }
  pos += tailBytes;
  return Step::Next;
}

// Handles a Halden packet: opcode, 16-bit subcommand, then a payload whose length depends on the
// subcommand. Stop makes decode drop the rest of the stream, as the next command can't be located.
Step extension(const u8* data, u32 start, u32& pos, u32 size, bool be) {
  GXState& s = g_gxState;
  const u16 sub = rd16(data + start + 1, be);
  // Subcommands without a payload end here; the others move pos on once their length is checked.
  pos = start + 3;
  // Lengths count from the opcode, so the viewport packet is 3 + 6 * 4 = 27 bytes.
  auto need = [&](u32 len) { return u64{start} + len <= size; };
  const u8* p = data + start;
  if (sub == 0x0001) {
    if (!need(27)) return Step::Stop;
    webgpu::Viewport vp{as_float(rd32(p + 3, be)),  as_float(rd32(p + 7, be)),
                        as_float(rd32(p + 11, be)), as_float(rd32(p + 15, be)),
                        as_float(rd32(p + 19, be)), as_float(rd32(p + 23, be))};
    pos = start + 27;
    set_render_viewport(vp);
  } else if (sub == 0x0002) {
    if (!need(19)) return Step::Stop;
    gfx::ClipRect r{static_cast<std::int32_t>(rd32(p + 3, be)),
                    static_cast<std::int32_t>(rd32(p + 7, be)),
                    static_cast<std::int32_t>(rd32(p + 11, be)),
                    static_cast<std::int32_t>(rd32(p + 15, be))};
    pos = start + 19;
    set_render_scissor(r);
  } else if (sub >= 0x0010 && sub <= 0x001F) {
    if (!need(16)) return Step::Stop;
    const u64 ptr = rd64(p + 3, be);
    const u32 bytes = rd32(p + 11, be);
    const bool le = p[15] == 1;
    pos = start + 16;
    if (!pointer_ok("array base", ptr, bytes)) return Step::Next;
    // Subcommand 0x0010 is the position array and each higher one the next attribute.
    ArrayState& a = s.arrays[GX_VA_POS + (sub - 0x10)];
    const void* dp = reinterpret_cast<const void*>(ptr);
    // Setting the same array again must not discard its upload or prevent a merge.
    if (a.data == dp && a.size == bytes && a.littleEndian == le) return Step::Next;
    a.data = dp;
    a.size = bytes;
    a.littleEndian = le;
    a.uploadedRange = 0;
    mark_dirty_epoch();
  } else if (sub == 0x0020 || sub == 0x0022) {
    if (!need(5)) return Step::Stop;
    const u16 len = rd16(p + 3, be);
    // read_string does not check bounds itself, so the length field and then the whole text are
    // verified here.
    if (!need(5 + u32{len})) return Step::Stop;
    const std::string text = read_string(data, pos, size, be);
    if (sub == 0x0020)
      gfx::push_debug_group(text);
    else
      gfx::insert_debug_marker(text);
  } else if (sub == 0x0021) {
    halden_pop_debug_group();
  } else if (sub == 0x0030) {
    if (!need(37)) return Step::Stop;
    const u8 map = p[3];
    const u64 ptr = rd64(p + 4, be);
    const u32 width = rd32(p + 12, be), height = rd32(p + 16, be), format = rd32(p + 20, be);
    const u32 tlut = rd32(p + 24, be);
    const bool mip = p[28] != 0;
    const u32 ref = rd32(p + 29, be), version = rd32(p + 33, be);
    pos = start + 37;
    // The map is a byte from the stream; only eight exist.
    if (map > 7 || !pointer_ok("texture object", ptr, ptr ? 1 : 0)) return Step::Next;
    GXTexObj_& t = s.loadedTextures[map];
    const void* dp = reinterpret_cast<const void*>(ptr);
    // Bit 0 holds the mipmap flag and bit 7 is cleared. Because the comparison includes the flags,
    // a texture whose bit 7 was set counts as changed even if all other fields match.
    const u8 flags = static_cast<u8>((t.flags & 0x7E) | (mip ? 1 : 0));
    if (t.data != dp || t.width != width || t.height != height || t.format != format ||
        t.tlut != tlut || t.id != ref || t.dataVersion != version || t.flags != flags) {
      mark_dirty();
    }
    t.data = dp;
    t.width = width;
    t.height = height;
    t.format = format;
    t.tlut = tlut;
    t.id = ref;
    t.dataVersion = version;
    t.flags = flags;
  } else if (sub == 0x0031) {
    if (!need(26)) return Step::Stop;
    const u8 slot = p[3];
    const u64 ptr = rd64(p + 4, be);
    const u32 format = rd32(p + 12, be);
    const u16 entries = rd16(p + 16, be);
    const u32 identity = rd32(p + 18, be), repoint = rd32(p + 22, be);
    pos = start + 26;
    // There are 20 slots, and entries take two bytes each, so 256 entries need 512 readable bytes.
    if (slot > 19 || !pointer_ok("TLUT", ptr, u64{entries} * 2)) return Step::Next;
    TlutSlot& t = s.tluts[slot];
    t.data = reinterpret_cast<const void*>(ptr);
    t.format = format;
    t.numEntries = entries;
    t.identity = identity;
    t.repointId = repoint;
    t.flags &= 0x7F;
    mark_dirty();
  } else if (sub == 0x0032 || sub == 0x0033) {
    if (!need(7)) return Step::Stop;
    const u32 v = rd32(p + 3, be);
    pos = start + 7;
    if (sub == 0x0032)
      evict_texture_object(v);
    else
      evict_tlut_object(v);
  } else if (sub == 0x0034) {
    if (!need(11)) return Step::Stop;
    const u64 ptr = rd64(p + 3, be);
    pos = start + 11;
    if (pointer_ok("destroy copy texture", ptr, 0))
      evict_copy_texture(reinterpret_cast<const void*>(ptr));
  } else if (sub == 0x0035) {
    invalidate_static_texture_cache();
  } else {
    if (unknownHaldenLogCount <= 15) {
      Log.report(HALDEN_LOG_WARNING, "Unknown Halden subcommand: {:04X}; stopping FIFO decode",
                 sub);
      ++unknownHaldenLogCount;
    }
    return Step::Stop;
  }
  return Step::Next;
}

void invalidate_vertex_cache() {
  // Array contents can change behind an unchanged pointer. Zeroing each uploadedRange drops the
  // old uploads, and marking the state dirty keeps the next draw out of a command that uses them.
  ++g_arrayUploadEpoch;
  for (u32 a = GX_VA_POS; a <= GX_VA_TEX7; ++a) g_gxState.arrays[a].uploadedRange = 0;
  mark_dirty();
}

// Returns the offset to resume at when a draw was refused, else size.
template <bool BE>
u32 decode(const u8* data, u32 size) {
  const bool tracking = MergeSuspectsOn();
  GXState& s = g_gxState;
  // The draws' planes are found before anything else is decoded, and when
  // the stream ends, while its vertex bytes are still there.
  struct FlushPlanes {
    // A destructor covers each way out of decode, including truncated packets and refused draws.
    ~FlushPlanes() { g_pendingPlanes.flush(); }
  } flushAtEnd;
  u32 pos = 0;
  while (pos < size) {
    const u32 start = pos;
    const u8 opcode = data[pos++];
    const u32 left = size - start;  // bytes from the opcode on
    // No-ops and draws leave the queue alone, since neither loads registers.
    if (opcode >= 8 && (opcode >> 3) < 0x10) g_pendingPlanes.flush();
    switch (opcode >> 3) {
      case 0x00:
        break;
      case 0x01: {  // CP register load
        if (left < 6) return size;
        const u8 reg = data[start + 1];
        const u32 v = rd32(data + start + 2, BE);
        pos = start + 6;
        // Taken before the load, so that note_write can tell whether this write or an earlier one
        // set the flag.
        const bool before = s.stateDirty;
        apply_cp_load(reg, v);
        if (tracking) note_write(0x10000 + reg, v, before);
        break;
      }
      case 0x02: {  // XF load
        if (left < 5) return size;
        const u32 header = rd32(data + start + 1, BE);
        // The length field holds one less than the number of words: 11 means 12 words, or 48
        // bytes.
        const u32 count = (header >> 16) + 1;
        const u32 addr = header & 0xFFFF;
        const u64 bytes = u64{count} * 4;
        if (bytes > left - 5) {
          // Truncated: the rest of the stream is dropped.
          if (tracking) note_write(0x20000 + addr, fnv1a(data + start + 5, left - 5), s.stateDirty);
          return size;
        }
        const bool before = s.stateDirty;
        load_xf(addr, data + start + 5, count, BE);
        pos = start + 5 + static_cast<u32>(bytes);
        if (tracking) note_write(0x20000 + addr, fnv1a(data + start + 5, bytes), before);
        break;
      }
      case 0x04: case 0x05: case 0x06: case 0x07: {  // indexed XF load
        if (left < 5) return size;
        const u32 w = rd32(data + start + 1, BE);
        pos = start + 5;
        // Opcodes 0x20, 0x28, 0x30 and 0x38 select four consecutive arrays. The word holds the
        // index in its upper 16 bits, then the length minus one in 4 bits and the XF address in
        // 12.
        load_indexed_xf(GX_POS_MTX_ARRAY + ((opcode - 0x20) >> 3), w >> 16, ((w >> 12) & 0xF) + 1,
                        w & 0xFFF, BE);
        break;
      }
      case 0x08:  // call display list: never followed from inside a stream
        if (left < 9) return size;
        ++g_qxmAudit.nesteddl;
        Log.report(HALDEN_LOG_WARNING, "Ignoring nested GX_CMD_CALL_DL");
        pos = start + 9;
        break;
      case 0x09:
        invalidate_vertex_cache();
        break;
      case 0x0A:
        if (left < 3) return size;
        if (extension(data, start, pos, size, BE) == Step::Stop) return size;
        break;
      case 0x0C: {  // BP register load
        if (left < 5) return size;
        const u32 w = rd32(data + start + 1, BE);
        pos = start + 5;
        const bool before = s.stateDirty;
        handle_bp(w);
        if (tracking) note_write(w >> 24, w & 0xFFFFFF, before);
        break;
      }
      case 0x10: case 0x11: case 0x12: case 0x13:
      case 0x14: case 0x15: case 0x16: case 0x17:
        // Counted before the draw is accepted, so one that is refused and decoded again counts
        // twice.
        ++g_statDraws;
        if (left < 3) return size;
        try {
          if (handle_draw(opcode, data, pos, size, BE) == Step::Stop) return size;
        } catch (const gfx::StagingBatchFull&) {
          return start;
        }
        break;
      default:
        // Only the opcode byte is skipped, and decoding goes on with the byte after it.
        hex_dump_unknown(data, start, size, opcode);
        break;
    }
  }
  return size;
}

}  // namespace

u32 process(const u8* data, u32 size, bool bigEndian) {
  // Only the outermost call on a thread takes the time, so nested calls are not counted twice. The
  // clock starts before locking, which makes the wait part of the total.
  const u64 t0 = t_statDepth++ == 0 ? now_ns() : 0;
  const u64 t1 = now_ns();
  std::recursive_mutex& m = renderer_gpu_mutex();
  m.lock();
  g_statLockNanos += now_ns() - t1;
  struct Frame {
    std::recursive_mutex& m;
    u64 t0;
    // Runs on exceptions as well, so the mutex and the depth counter stay balanced.
    ~Frame() {
      m.unlock();
      if (--t_statDepth == 0) {
        const u64 dt = now_ns() - t0;
        g_statProcessTotalNanos += dt;
        g_statProcessNanos += dt;
      }
    }
  } frame{m, t0};
  if (size == 0) return 0;
  // The byte order becomes a template argument, chosen once per stream instead of at each read.
  return bigEndian ? decode<true>(data, size) : decode<false>(data, size);
}

// Expects pos at the 16-bit length and leaves it behind the text. The caller must have checked
// that both lie within the stream.
std::string read_string(const u8* data, u32& pos, u32 size, bool bigEndian) {
  const u16 len = rd16(data + pos, bigEndian);
  pos += 2;
  std::string s(reinterpret_cast<const char*>(data + pos), len);
  pos += len;
  return s;
}

bool MergeSuspectsOn() {
  // Read once, and the variable's mere presence counts: even a value of 0 turns tracking on.
  static const bool on = std::getenv("PIRROW_MERGE_SUSPECTS") != nullptr;
  return on;
}

void note_write(u32 key, u32 value, bool dirtyBefore) {
  static std::vector<u32> shadow(3 * 65536);
  // Separates a register never written from one that holds 0, so a first write counts as a change.
  static std::vector<u8> valid(3 * 65536);
  if (key >= shadow.size()) return;
  const bool same = valid[key] && shadow[key] == value;
  shadow[key] = value;
  valid[key] = 1;
  // Suspect is a changed value that left stateDirty clear, because the next draw could then merge
  // despite the change. If the flag was already set, no merge can follow and nothing is recorded.
  if (!dirtyBefore && !same && !g_gxState.stateDirty) g_mergeSuspects.push_back(key);
}

}  // namespace halden::gx::fifo
