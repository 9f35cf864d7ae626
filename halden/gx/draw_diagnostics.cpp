// Diagnostics of the draw path for rendering faults of the first target game:
// traces while a draw dump is active, raw dumps of compressed textures, the
// index checker, the flat-shading override and the vertex-layout query. Every
// one is off unless its switch is set.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "halden/gfx/gx.h"
#include "halden/gfx/copy_textures.h"
#include "halden/gx/command_processor_internal.h"
#include "halden/gx/draw_diagnostics.h"
#include "halden/gx_api.h"
#include "halden/host_memory.h"

namespace halden::gx::fifo {
using namespace detail;

namespace {

// Reads g_gxState and a draw's raw vertex bytes and turns them into log lines and dump files.
// qxm_dump_draw is the main entry: it has the vertices projected, passes the results to the trace
// helpers, and uses static counters to bound the output. qxm_index_check works from the position
// indices alone and prints to stderr. FlatTestOverride is the part that alters drawing state: its
// constructor saves and replaces fields and its destructor puts them back, so the object has to
// live until the draw has used them.
constexpr u32 kCmpr = 14;

// GX colour and alpha combiner inputs.
enum : u32 { kCcTexc = 8, kCcRasc = 10, kCcOne = 12, kCcKonst = 14, kCcZero = 15 };
// Alpha inputs have their own numbering: zero is 7 here but 15 for colour, so the two sets are not
// interchangeable.
enum : u32 { kCaKonst = 6, kCaZero = 7 };
enum : u32 { kKcsel1_8 = 7, kKcselK0 = 12, kKaselK0A = 28 };

// Reads the environment at each call; the caller keeps the result. An unset variable or text
// without a leading number gives 0.
int env_int_once(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : 0;
}

// A format of 0xFFFFFFFF means that none was set on the object, and bits 20-23 of the image0
// register word are used instead.
u32 tex_format(const GXTexObj_& t) { return t.format == 0xFFFFFFFFu ? (t.image0 >> 20) & 0xF : t.format; }
// image0 holds the size minus one, so low bits of 0x0FF mean a width of 256. The height follows in
// bits 10-19.
u32 tex_width(const GXTexObj_& t) { return t.width ? t.width : (t.image0 & 0x3FF) + 1; }
u32 tex_height(const GXTexObj_& t) { return t.height ? t.height : ((t.image0 >> 10) & 0x3FF) + 1; }

// Zero stands for an attribute that is absent or stored directly; callers use that as their test
// for an indexed one.
u32 index_size(u32 type) { return type == GX_INDEX16 ? 2 : type == GX_INDEX8 ? 1 : 0; }

// Anything but GX_INDEX16 is read as one byte, so the caller has to know that the attribute is
// indexed.
u32 read_index(const u8* p, u32 type, bool be) { return type == GX_INDEX16 ? rd16(p, be) : *p; }

// One position of the indexed position array, or false when it lies past the array.
bool fetch_position(u32 fmt, u32 index, float out[3]) {
  const GXState& s = g_gxState;
  const ArrayState& a = s.arrays[GX_VA_POS];
  const VtxAttrFmt& f = s.vtxFmts[fmt & 7][GX_VA_POS];
  // A count of 0 means x and y only; z is then returned as 0.
  const u32 comps = f.cnt == 0 ? 2 : 3;
  const u32 size = f.type == GX_F32 ? 4 : (f.type == GX_S16 || f.type == 2) ? 2 : 1;
  const u64 at = u64{index} * a.stride;
  // The whole entry must fit, not just its start: index 10 with stride 6 and three 16-bit
  // components needs 66 bytes. The 64-bit offset keeps a large index from wrapping. Whether the
  // host may read the array is left to the caller.
  if (!a.data || at + u64{comps} * size > a.size) return false;
  const u8* p = static_cast<const u8*>(a.data) + at;
  // The array carries its own byte order, which can differ from that of the draw's vertex data.
  const bool be = !a.littleEndian;
  // frac is the number of fraction bits: with frac 8 a raw value of 384 becomes 1.5. Float
  // components are not scaled.
  const float scale = std::ldexp(1.0f, -int(f.frac));
  for (u32 c = 0; c < 3; ++c) {
    if (c >= comps) {
      out[c] = 0;
      continue;
    }
    const u8* q = p + c * size;
    switch (f.type) {
      case GX_F32: out[c] = as_float(rd32(q, be)); break;
      case GX_S16: out[c] = float(std::int16_t(rd16(q, be))) * scale; break;
      case 2: out[c] = float(rd16(q, be)) * scale; break;
      case 1: out[c] = float(std::int8_t(*q)) * scale; break;
      default: out[c] = float(*q) * scale; break;
    }
  }
  return true;
}

std::string hex_bytes(const u8* p, u64 n) {
  std::string s;
  for (u64 i = 0; i < n; ++i) s += fmt::format("{:02x} ", p[i]);
  return s;
}

std::string vec4(const Vec4& c) { return fmt::format("{:.2f},{:.2f},{:.2f},{:.2f}", c[0], c[1], c[2], c[3]); }

// Overwrites a file of the same name. A file that can't be opened is skipped without a message.
void dump_file(const std::string& name, const void* data, u64 size) {
  FILE* f = std::fopen(name.c_str(), "wb");
  if (!f) return;
  std::fwrite(data, 1, size_t(size), f);
  std::fclose(f);
}

// The texture's base level in whole tiles, when the renderer may read all of it.
u64 readable_base_level(const GXTexObj_& t) {
  const u32 w = tex_width(t), h = tex_height(t);
  // Zero tells the caller not to read the texture. The limits come before the narrowing to u16,
  // which would turn a width of 0x10000 into 0.
  if (!t.data || w > 0xFFFF || h > 0xFFFF) return 0;
  const u64 size = GXGetTexBufferSize(u16(w), u16(h), tex_format(t), false, 0);
  return host_pointer_allowed(t.data, size) ? size : 0;
}

void trace_arrays() {
  const GXState& s = g_gxState;
  for (u32 a : {u32(GX_VA_POS), u32(GX_VA_NRM), u32(GX_VA_CLR0), u32(GX_VA_TEX0)}) {
    const ArrayState& arr = s.arrays[a];
    // Format 0 is the right one here because the caller traces only opcode 0x98, a strip whose low
    // three bits select format 0.
    const VtxAttrFmt& f = s.vtxFmts[0][a];
    const bool first = arr.data && arr.size >= 16 && host_pointer_allowed(arr.data, 16);
    Log.report(HALDEN_LOG_WARNING, "[qxmarr] attr {} desc {} fmt cnt {} type {} frac {} array size {} stride {} le {} first16 {}",
               a, s.vtxDesc[a], f.cnt, f.type, f.frac, arr.size, arr.stride, arr.littleEndian,
               first ? hex_bytes(static_cast<const u8*>(arr.data), 16) : std::string());
  }
}

void trace_state(const char* source, bool be) {
  const GXState& s = g_gxState;
  const auto& vp = s.logicalViewport;
  const auto& sc = s.logicalScissor;
  const auto& bb = s.boundingBox;
  // Values pair with the tags in the text by position, so a new field has to go in at the same
  // place in both.
  Log.report(HALDEN_LOG_WARNING,
             "[qxmst] {} be {} frz {} {:.4f},{:.4f},{:.4f},{} cu {} au {} zc {} zf {} zu {} blend {} lop {} pn {} vp "
             "{:.0f},{:.0f} {:.0f}x{:.0f} z {:.2f}-{:.2f} sc {},{} {}x{} chans {} tg {} tev {} bbox "
             "{:.2f},{:.2f}..{:.2f},{:.2f}",
             source, be, s.zFreeze, s.zFreezeRef[0], s.zFreezeRef[1], s.zFreezeRef[2], s.zFreezeRef[3], s.colorUpdate,
             s.alphaUpdate, s.depthTest, s.depthFunc, s.depthUpdate, s.blendMode, s.blendOp, s.currentPnMtx, vp.left,
             vp.top, vp.width, vp.height, vp.znear, vp.zfar, sc.x, sc.y, sc.width, sc.height, s.numChans,
             s.numTexGens, s.numTevStages, float(bb.left), float(bb.top), float(bb.right), float(bb.bottom));
}

void trace_tev_stages(u32 stages) {
  const GXState& s = g_gxState;
  for (u32 i = 0; i < stages; ++i) {
    const TevStage& t = s.tevStages[i];
    Log.report(HALDEN_LOG_WARNING,
               "[qxmtev] st{} c {} {} {} {} op {} out {} cl {} sc {} | a {} {} {} {} op {} out {} | kc {} ka {} map {} "
               "coord {} chan {}",
               i, t.colorPass.a, t.colorPass.b, t.colorPass.c, t.colorPass.d, t.colorOp.op, t.colorOp.outReg,
               t.colorOp.clamp, t.colorOp.scale, t.alphaPass.a, t.alphaPass.b, t.alphaPass.c, t.alphaPass.d,
               t.alphaOp.op, t.alphaOp.outReg, t.kcSel, t.kaSel, t.texMapId, t.texCoordId, t.channelId);
  }
  const auto v = vec4;
  const ColorChannelConfig& ch = s.colorChannelConfig[0];
  // Colour register 0 is printed as prev and registers 1 to 3 as r0 to r2, so the c0 of the other
  // traces is colorRegs[1].
  Log.report(HALDEN_LOG_WARNING, "[qxmtev] regs prev {} r0 {} r1 {} r2 {} k0 {} k1 {} mat {} amb {} chan0 mat {} amb {} lit {}",
             v(s.colorRegs[0]), v(s.colorRegs[1]), v(s.colorRegs[2]), v(s.colorRegs[3]), v(s.kcolors[0]),
             v(s.kcolors[1]), v(s.colorChannelState[0].matColor), v(s.colorChannelState[0].ambColor), ch.matSrc,
             ch.ambSrc, ch.lightingEnabled);
}

bool indexed(u32 type) { return type == GX_INDEX8 || type == GX_INDEX16; }

// The four bytes of entry i of an attribute array, when the renderer may read them.
const u8* array_entry(const ArrayState& a, u64 i) {
  const u64 at = i * a.stride;
  if (!a.data || at + 4 > a.size) return nullptr;
  const u8* p = static_cast<const u8*>(a.data) + at;
  return host_pointer_allowed(p, 4) ? p : nullptr;
}

// Alpha is ignored, and a null entry counts as not white, so the result of array_entry can be
// passed in unchecked.
bool white(const u8* c) { return c && c[0] == 0xFF && c[1] == 0xFF && c[2] == 0xFF; }

// The colour-0 lines of the extent trace, for an indexed colour 0.
void trace_indexed_colour(u32 fmt, u32 count, u32 vertexSize, const u8* data, bool be) {
  static u32 rawLogs = 0;
  const GXState& s = g_gxState;
  const u32 type = s.vtxDesc[GX_VA_CLR0];
  const ArrayState& arr = s.arrays[GX_VA_CLR0];
  const u32 offset = attribute_offset(fmt, GX_VA_CLR0);
  // The colour index must lie inside the vertex, or the reads below would take bytes of the next
  // vertex or run past the data.
  const bool fits = offset + index_size(type) <= vertexSize;
  // The raw lines are kept for arrays whose first entry is white, and for the first six such
  // draws.
  if (white(array_entry(arr, 0)) && rawLogs < 6) {
    ++rawLogs;
    std::string table, verts;
    // Unreadable entries are left out without a gap, so fewer than eight values may appear.
    for (u32 i = 0; i < 8; ++i)
      if (const u8* c = array_entry(arr, i)) table += fmt::format("{:02x}{:02x}{:02x}{:02x} ", c[0], c[1], c[2], c[3]);
    const u32 shown = std::min<u32>(count, 4);
    for (u32 v = 0; v < shown; ++v)
      for (u32 b = 0; b < vertexSize; ++b)
        verts += fmt::format("{:02x}{}", data[u64{v} * vertexSize + b], b + 1 < vertexSize ? " " : " | ");
    Log.report(HALDEN_LOG_WARNING, "[qxmraw] desc p{} n{} c{} t{} vsz {} off {} table[0..7] {} verts {}",
               s.vtxDesc[GX_VA_POS], s.vtxDesc[GX_VA_NRM], type, s.vtxDesc[GX_VA_TEX0], vertexSize, offset, table,
               verts);
  }
  // The first vertex's entry, and how many of the first 64 vertices are white.
  u32 first = 0, whites = 0, looked = 0;
  const u8* entry = nullptr;
  if (fits) {
    first = read_index(data + offset, type, be);
    entry = array_entry(arr, first);
    // looked advances with v and ends as the number of vertices examined, the denominator of the
    // printed ratio; it stays 0 when the index does not fit.
    for (u32 v = 0; v < std::min<u32>(count, 64); ++v, ++looked)
      whites += white(array_entry(arr, read_index(data + u64{v} * vertexSize + offset, type, be)));
  }
  // Zeros are printed when the first entry is unreadable, so four zero bytes can mean either that
  // or real zero data.
  const u8 none[4] = {0, 0, 0, 0};
  const u8* b = entry ? entry : none;
  Log.report(HALDEN_LOG_WARNING,
             "[qxmclr] clr0 idx {} stride {} le {} bytes {:02x} {:02x} {:02x} {:02x} | arr {} size {} white {}/{} pos {} "
             "| k0 {} c0 {} mat {}",
             first, arr.stride, arr.littleEndian, b[0], b[1], b[2], b[3], arr.data, arr.size, whites, looked,
             s.vtxDesc[GX_VA_POS], vec4(s.kcolors[0]), vec4(s.colorRegs[1]), vec4(s.colorChannelState[0].matColor));
}

// Where a draw lands and the state it draws with.
void trace_extent(u8 opcode, u32 fmt, u32 count, u32 vertexSize, const u8* data, bool be, const float ext[7]) {
  const GXState& s = g_gxState;
  // ext holds the two corners in 0 to 3, depth in 4 and 5, and in 6 a matrix number stored as a
  // float, printed beside the current matrix for comparison.
  const std::string tail = fmt::format(" z {:.4f} {:.4f} pn {} cur {}", ext[4], ext[5], int(ext[6]), s.currentPnMtx);
  std::string stages;
  for (u32 i = 0; i < std::min<u32>(s.numTevStages, 16); ++i) {
    const TevStage& t = s.tevStages[i];
    stages += fmt::format(" st{} c {} {} {} {} op {} bs {}/{}/{} out {} a {} {} {} {} map {} chan {} k {}", i,
                          t.colorPass.a, t.colorPass.b, t.colorPass.c, t.colorPass.d, t.colorOp.op, t.colorOp.bias,
                          t.colorOp.scale, t.colorOp.clamp, t.colorOp.outReg, t.alphaPass.a, t.alphaPass.b,
                          t.alphaPass.c, t.alphaPass.d, t.texMapId, t.channelId, t.kcSel);
  }
  // numTexGens is taken from eight bits of a register and can exceed the eight generators, so the
  // loop is clamped.
  for (u32 i = 0; i < std::min<u32>(s.numTexGens, 8); ++i) {
    const TexGen& g = s.texGens[i];
    Log.report(HALDEN_LOG_WARNING, "[qxmtcg] tg {} type {} src {} mtx {} norm {} post {} | indStages {} ind0 map {} coord {}",
               i, g.type, g.src, g.mtx, g.normalize, g.postMtx, s.numIndStages, s.indStages[0].texMapId,
               s.indStages[0].texCoordId);
  }
  if (indexed(s.vtxDesc[GX_VA_CLR0])) trace_indexed_colour(fmt, count, vertexSize, data, be);
  const GXTexObj_& t0 = s.loadedTextures[0];
  const ColorChannelConfig& c0 = s.colorChannelConfig[0];
  const ColorChannelConfig& c1 = s.colorChannelConfig[1];
  // Channels 2 and 3 are the alpha halves of colour channels 0 and 1.
  const ColorChannelConfig& a0 = s.colorChannelConfig[2];
  const ColorChannelConfig& a1 = s.colorChannelConfig[3];
  const AlphaCompare& ac = s.alphaCompare;
  // The low three bits of the opcode are the vertex format, so masking with 0xF8 leaves the
  // primitive: 0x9A prints as 0x98. The format is printed separately.
  Log.report(HALDEN_LOG_WARNING,
             "[qxmext] draw {} prim {:#x} fmt {} n {} ndc {:.3f} {:.3f} .. {:.3f} {:.3f}{} proj {} tex {}x{} f{} blend {} "
             "src {} dst {} zc {} zu {} zf {} tev {}{} chan0 mat {} amb {} lit {} clr0 desc {} type {} ac {} {} {} {} | "
             "chans {} a0src {} a0lit {} matA0 {:.3f} matA2 {:.3f} kA0 {} c1src {} c1lit {} c1mat {} a1src {} "
             "clr1desc {} cu {} au {} dstA {}",
             g_qxmAudit.draws, opcode & 0xF8, fmt, count, ext[0], ext[1], ext[2], ext[3], tail, s.projType,
             tex_width(t0), tex_height(t0), tex_format(t0), s.blendMode, s.blendFacSrc, s.blendFacDst, s.depthTest,
             s.depthUpdate, s.depthFunc, s.numTevStages, stages, c0.matSrc, c0.ambSrc, c0.lightingEnabled,
             s.vtxDesc[GX_VA_CLR0], s.vtxFmts[fmt & 7][GX_VA_CLR0].type, ac.comp0, ac.ref0, ac.comp1, ac.ref1,
             s.numChans, a0.matSrc, a0.lightingEnabled, s.colorChannelState[0].matColor[3],
             s.colorChannelState[2].matColor[3], s.tevStages[0].kaSel, c1.matSrc, c1.lightingEnabled,
             vec4(s.colorChannelState[1].matColor), a1.matSrc, s.vtxDesc[GX_VA_CLR1], s.colorUpdate, s.alphaUpdate,
             s.dstAlpha);
}

// Up to 64 vertices of a strip: the big ones vertex by vertex, then where
// they land and what texture they sample.
struct StripExtent {
  // placed counts the vertices that were projected and oob those whose index lies past the
  // position array. A vertex that fails for another reason is in neither.
  u32 placed = 0, oob = 0;
  // The bounds start inverted so that the first vertex sets both. They mean nothing while placed
  // is 0.
  float lo[3] = {1e9f, 1e9f, 1e9f}, hi[3] = {-1e9f, -1e9f, -1e9f};
};

StripExtent trace_big_strip(u32 fmt, u32 count, u32 vertexSize, const u8* data, bool be) {
  static u32 bigLines = 0;
  const GXState& s = g_gxState;
  StripExtent e;
  ProjectedVertex v[64];
  bool ok[64] = {};
  // A vertex size of zero examines nothing, since each step would otherwise read the same bytes
  // again.
  const u32 n = vertexSize ? std::min<u32>(count, 64) : 0;
  for (u32 i = 0; i < n; ++i) {
    ok[i] = qxm_project_vertex(fmt, data + u64{i} * vertexSize, be, v[i]);
    if (!ok[i]) {
      e.oob += v[i].pastArray;
      continue;
    }
    ++e.placed;
    for (int c = 0; c < 3; ++c) {
      e.lo[c] = std::min(e.lo[c], v[i].ndc[c]);
      e.hi[c] = std::max(e.hi[c], v[i].ndc[c]);
    }
  }
  // Normalised coordinates span 2 units, so a strip counts as big when it covers over a quarter of
  // the width or 15% of the height. A strip from x -0.2 to 0.4 spans 0.6 and is printed.
  if (e.placed && (e.hi[0] - e.lo[0] > 0.5f || e.hi[1] - e.lo[1] > 0.3f)) {
    u32 written = 0;
    // At most eight projected vertices are printed per strip, and 400 lines in total.
    for (u32 i = 0; i < n && written < 8 && bigLines < 400; ++i) {
      if (!ok[i]) continue;
      ++written;
      ++bigLines;
      Log.report(HALDEN_LOG_WARNING, "[qxmbig] v{} idx {} ndc {:.3f} {:.3f} {:.4f} w {:.2f} cull {} n {}", i, v[i].index,
                 v[i].ndc[0], v[i].ndc[1], v[i].ndc[2], v[i].w, s.cullMode, count);
    }
  }
  return e;
}

void trace_strip_texture(u32 count, const StripExtent& e) {
  const GXState& s = g_gxState;
  const GXTexObj_& t = s.loadedTextures[0];
  // A checksum of the texture's leading bytes: enough to tell blank data from real.
  u64 sum = 0;
  u32 nonzero = 0;
  if (const u64 size = readable_base_level(t)) {
    const u8* p = static_cast<const u8*>(t.data);
    for (u64 i = 0; i < std::min<u64>(size, 256); ++i) {
      sum += p[i];
      nonzero += p[i] != 0;
    }
  }
  // Prints zeros instead of the inverted starting bounds when no vertex was projected.
  const bool any = e.placed != 0;
  Log.report(HALDEN_LOG_WARNING, "[qxmq] n {} oob {} ndc {:.3f} {:.3f} {:.3f} {:.3f} z {:.4f} {:.4f} tex {} {}x{} f{} sum {} nz {} tlut {} zu {}",
             count, e.oob, any ? e.lo[0] : 0.0f, any ? e.lo[1] : 0.0f, any ? e.hi[0] : 0.0f, any ? e.hi[1] : 0.0f,
             any ? e.lo[2] : 0.0f, any ? e.hi[2] : 0.0f, t.data, tex_width(t), tex_height(t), tex_format(t), sum,
             nonzero, t.tlut, s.depthUpdate);
}

}  // namespace

// data must hold count times vertexSize bytes. The extent is traced for any primitive that can be
// projected; the later blocks look at strips of format 0 and at quads.
void qxm_dump_draw(const char* source, u8 opcode, GXVtxFmt fmt, u32 count, u32 vertexSize, const u8* data,
                   bool bigEndian) {
  static u32 calls = 0, extents = 0, arrays = 0, examined = 0, states = 0, texTraces = 0, texDumps = 0, quadDumps = 0;
  // Both sets are allocated once and kept for the life of the process. They are keyed by data
  // address, so new contents at an address already dumped are not dumped again.
  static absl::flat_hash_set<const void*>* dumped = new absl::flat_hash_set<const void*>;
  static absl::flat_hash_set<const void*>* quadDumped = new absl::flat_hash_set<const void*>;
  if (!g_qxmDrawDump || calls > 30000) return;
  ++calls;
  const GXState& s = g_gxState;
  const GXTexObj_& t0 = s.loadedTextures[0];
  const u32 f0 = tex_format(t0), w0 = tex_width(t0), h0 = tex_height(t0);

  float ext[7];
  if (extents < 30001 && qxm_draw_ndc_extent(fmt, data, count, vertexSize, bigEndian, ext)) {
    ++extents;
    trace_extent(opcode, fmt, count, vertexSize, data, bigEndian, ext);
  }
  if (opcode == 0x98 && arrays < 30) {
    ++arrays;
    trace_arrays();
  }
  // The close look is limited to strips whose positions are 16-bit indices into signed 16-bit
  // data.
  if (opcode == 0x98 && s.vtxDesc[GX_VA_POS] == GX_INDEX16 && s.vtxFmts[fmt & 7][GX_VA_POS].type == GX_S16 &&
      s.arrays[GX_VA_POS].data && examined < 6000) {
    ++examined;
    const StripExtent strip = trace_big_strip(fmt, count, vertexSize, data, bigEndian);
    if (states < 30000) {
      ++states;
      trace_state(source, bigEndian);
    }
    if (f0 == kCmpr && t0.data && dumped->size() < 40 && !dumped->contains(t0.data)) {
      // Never past the texture's data: the base level's tiles, and only when
      // all of them lie in memory the renderer may read.
      const u64 size = readable_base_level(t0);
      if (size != 0) {
        // Recorded only once the data proved readable, so a texture refused now is tried again at
        // a later draw.
        dumped->insert(t0.data);
        ++texDumps;
        dump_file(fmt::format("qxmtex_{:02}_{}x{}_m{}.bin", texDumps, w0, h0, (t0.mode0 >> 4) & 7), t0.data, size);
        Log.report(HALDEN_LOG_WARNING, "[qxmtexdump] {} mode0 {:08x} mode1 {:08x} image0 {:08x}", texDumps, t0.mode0,
                   t0.mode1, t0.image0);
      }
    }
    trace_strip_texture(count, strip);
  }
  if (opcode == 0x98 && texTraces < 4) {
    ++texTraces;
    const AlphaCompare& ac = s.alphaCompare;
    Log.report(HALDEN_LOG_WARNING, "[qxmtex] alpha comp0 {} ref0 {} op {} comp1 {} ref1 {} blend {} src {} dst {}",
               ac.comp0, ac.ref0, ac.op, ac.comp1, ac.ref1, s.blendMode, s.blendFacSrc, s.blendFacDst);
    const bool first = t0.data && host_pointer_allowed(t0.data, 16);
    Log.report(HALDEN_LOG_WARNING, "[qxmtex] map{} {}x{} fmt {} data {} wrap {} {} tlut {} first16 {}", 0, w0, h0, f0,
               t0.data, t0.mode0 & 3, (t0.mode0 >> 2) & 3, t0.tlut,
               first ? hex_bytes(static_cast<const u8*>(t0.data), 16) : std::string());
  }
  // Quads are matched in all eight vertex formats, unlike the strips above. These lines have no
  // counter of their own and are bounded by calls.
  if (opcode >= 0x80 && opcode <= 0x87) {
    Log.report(HALDEN_LOG_WARNING, "[qxmquadtex] map0 {} {}x{} fmt {} copy {} c0 {} c1 {}", t0.data, w0, h0, f0,
               find_copy_texture_for_texobj(t0) != nullptr, vec4(s.colorRegs[1]), vec4(s.colorRegs[2]));
    if (f0 == kCmpr && w0 > 255 && t0.data && quadDumped->size() < 8 && !quadDumped->contains(t0.data)) {
      // This format takes four bits per texel, hence half a byte each: 512x256 gives 65536 bytes.
      const u64 size = u64{w0} * h0 / 2;
      if (host_pointer_allowed(t0.data, size)) {
        quadDumped->insert(t0.data);
        ++quadDumps;
        dump_file(fmt::format("qxmquad_{:02}_{}x{}.bin", quadDumps, w0, h0), t0.data, size);
      }
    }
    trace_tev_stages(std::min<u32>(s.numTevStages, 4));
  }
}

void qxm_report_colour_array(u32 fmt, u16 count, u32 vertexSize, const u8* data, bool be) {
  if (!g_qxmDrawDump) return;
  const GXState& s = g_gxState;
  const u32 posType = s.vtxDesc[GX_VA_POS], nrmType = s.vtxDesc[GX_VA_NRM], clrType = s.vtxDesc[GX_VA_CLR0];
  const ArrayState& arr = s.arrays[GX_VA_CLR0];
  // The offset below is a sum of index sizes, so position and colour must be indexed and the
  // normal indexed or absent; a direct attribute in front would shift the colour index.
  if (!index_size(clrType) || !index_size(posType) || (nrmType != GX_NONE && !index_size(nrmType))) return;
  if (!arr.data || !arr.stride) return;
  // A one-byte matrix prefix with 16-bit position and normal indices puts the colour index at byte
  // 5.
  const u32 offset = matrix_index_prefix_size(fmt) + index_size(posType) + index_size(nrmType);
  if (offset + index_size(clrType) > vertexSize) return;
  std::string entries;
  for (u32 v = 0; v < std::min<u32>(count, 4); ++v) {
    const u32 index = read_index(data + u64{v} * vertexSize + offset, clrType, be);
    const u64 at = u64{index} * arr.stride;
    // The first entry that can't be read ends the list, and the line is still written with the
    // entries found so far.
    if (at + 4 > arr.size || !host_pointer_allowed(static_cast<const u8*>(arr.data) + at, 4)) break;
    const u8* c = static_cast<const u8*>(arr.data) + at;
    entries += fmt::format(" {:02x}{:02x}{:02x}{:02x}", c[0], c[1], c[2], c[3]);
  }
  Log.report(HALDEN_LOG_WARNING, "[qxmclrv] draw {} n {} clr0{}", g_qxmAudit.draws, count, entries);
}

// Looks for damaged index data in two ways: indices that fall outside their array, and positions
// far from the rest of the draw. bytesAfter says how much of the stream follows the vertices and
// limits what may be printed from there.
void qxm_index_check(u32 prim, u32 fmt, u16 count, u32 vertexSize, const u8* data, u32 bytesAfter, bool be) {
  static const bool on = std::getenv("NO100F_IDX_CHECK") != nullptr;
  static u32 outBytesLogs = 0, outlierLogs = 0, idxLogs = 0;
  if (!on || vertexSize == 0) return;
  const GXState& s = g_gxState;
  const u32 pnType = s.vtxDesc[GX_VA_PNMTXIDX], posType = s.vtxDesc[GX_VA_POS];
  const ArrayState& arr = s.arrays[GX_VA_POS];
  const u32 posOffset = matrix_index_prefix_size(fmt);
  u32 badpn = 0, oob = 0, maxidx = 0;
  std::vector<float> positions;
  std::vector<u32> indices;
  for (u32 v = 0; v < count; ++v) {
    const u8* vertex = data + u64{v} * vertexSize;
    // A direct matrix index is the vertex's first byte. It counts rows, three to a matrix, so the
    // ten position matrices end at 29.
    if (pnType == GX_DIRECT && *vertex >= 30) ++badpn;
    if (!index_size(posType) || posOffset + index_size(posType) > vertexSize) continue;
    const u32 index = read_index(vertex + posOffset, posType, be);
    maxidx = std::max(maxidx, index);
    // Six bytes are three 16-bit components. fetch_position repeats the test with the sizes of the
    // actual format.
    if (u64{index} * arr.stride + 6 > arr.size) {
      ++oob;
      continue;
    }
    float p[3];
    if (host_pointer_allowed(arr.data, arr.size) && fetch_position(fmt, index, p)) {
      positions.insert(positions.end(), p, p + 3);
      // Holds the vertex number, not the array index. Entry i belongs to positions 3i to 3i+2,
      // which matters because skipped vertices leave gaps in the numbering.
      indices.push_back(v);
    }
  }
  const size_t n = indices.size();
  if (index_size(posType) && n >= 12) {
    float centre[3] = {0, 0, 0};
    for (size_t i = 0; i < n; ++i)
      for (int c = 0; c < 3; ++c) centre[c] += positions[3 * i + c] / float(n);
    std::vector<float> dist(n);
    for (size_t i = 0; i < n; ++i)
      dist[i] = std::hypot(positions[3 * i] - centre[0], positions[3 * i + 1] - centre[1], positions[3 * i + 2] - centre[2]);
    // nth_element reorders its input, so it works on a copy; dist has to stay in vertex order for
    // the search below.
    std::vector<float> sorted = dist;
    std::nth_element(sorted.begin(), sorted.begin() + n / 2, sorted.end());
    const float m = sorted[n / 2];
    // With a median of 0, as when most points coincide, nearly any other point would count as an
    // outlier, so such draws are passed over, as are very large ones.
    if (m > 0 && m < 1e4f) {
      for (size_t i = 0; i < n; ++i) {
        // With a median distance of 10, a vertex more than 60 from the centre is reported. The
        // median is used because a few stray vertices barely move it.
        if (dist[i] <= 6 * m) continue;
        if (outBytesLogs < 6) {
          ++outBytesLogs;
          // Shows up to six final vertices and up to 40 bytes behind them, never more than
          // bytesAfter, so that the end of the vertex data can be compared with what follows.
          const u32 last = std::min<u32>(count, 6);
          const std::string lastHex = hex_bytes(data + u64{count - last} * vertexSize, u64{last} * vertexSize);
          const std::string afterHex = hex_bytes(data + u64{count} * vertexSize, std::min<u32>(bytesAfter, 40));
          std::fprintf(stderr, "[outbytes] vsz=%u pos=%u size=%u left=%u pre=%u last6: %s | after: %s\n", vertexSize,
                       posOffset, arr.size, bytesAfter, posOffset, lastHex.c_str(), afterHex.c_str());
        }
        if (outlierLogs < 400) {
          ++outlierLogs;
          const float* p = &positions[3 * i];
          std::fprintf(stderr,
                       "[outlier] prim=%d n=%u vtx=%zu idx=%u pos=(%g %g %g) med=%g d=%g pd=%d type=%d stride=%u size=%u "
                       "data=%p dl=%d pn=%d\n",
                       int(prim), unsigned(count), size_t(indices[i]),
                       read_index(data + u64{indices[i]} * vertexSize + posOffset, posType, be), p[0], p[1], p[2], m,
                       dist[i], int(posType), int(s.vtxFmts[fmt & 7][GX_VA_POS].type), unsigned(arr.stride),
                       unsigned(arr.size), arr.data, int(g_replayingDisplayList), int(s.currentPnMtx));
        }
        // One outlier per draw is enough; the rest of its vertices are not reported.
        break;
      }
    }
  }
  if ((oob || badpn) && idxLogs < 60) {
    ++idxLogs;
    std::fprintf(stderr, "[idxchk] prim=%d n=%u oob=%u badpn=%u maxidx=%u stride=%u size=%u dl=%d\n", int(prim),
                 unsigned(count), oob, badpn, maxidx, unsigned(arr.stride), unsigned(arr.size),
                 int(g_replayingDisplayList));
  }
}

void qxm_trace_bp(u32 r, u32 v) {
  static u32 genLogs = 0, trefLogs = 0, kregLogs = 0;
  if (!g_qxmDrawDump) return;
  if (r == 0x00 && genLogs < 400) {
    // The stage count is stored minus one, so a field of 0 is printed as one stage.
    ++genLogs;
    Log.report(HALDEN_LOG_WARNING, "[qxmgen] genmode {:#08x} hwcull {} texgens {} tev {}", v, bits(v, 14, 2),
               bits(v, 0, 4), bits(v, 10, 4) + 1);
  } else if (r >= 0x28 && r <= 0x2F && trefLogs < 300) {
    ++trefLogs;
    // Each register describes two stages, the second with its fields 12 bits higher: 0x2A covers
    // stages 4 and 5.
    const u32 st = 2 * (r - 0x28);
    Log.report(HALDEN_LOG_WARNING, "[qxmtref] bp {:#x} = {:#08x} (st{} map {} coord {} en {} | st{} map {} coord {} en {})",
               r, v, st, bits(v, 0, 3), bits(v, 3, 3), bits(v, 6, 1), st + 1, bits(v, 12, 3), bits(v, 15, 3),
               bits(v, 18, 1));
  } else if (r >= 0xE0 && r <= 0xE7 && kregLogs < 200) {
    ++kregLogs;
    // Registers come in pairs per colour, the even one holding red and alpha and the odd one blue
    // and green: 0xE5 is index 2, BG.
    Log.report(HALDEN_LOG_WARNING, "[qxmkreg] bp {:#x} = {:#08x} k {} idx {} {}", r, v, bits(v, 23, 1), (r - 0xE0) / 2,
               (r & 1) == 0 ? "RA" : "BG");
  }
}

// ---- the flat-shading override ----

int qxm_flat_test_mode() {
  // Read on first use and then fixed, so changing the variable during a run has no effect.
  static const int mode = env_int_once("QXM_FLAT_TEST");
  return mode;
}

FlatTestOverride::FlatTestOverride(u32 prim, u32 fmt) {
  const int mode = qxm_flat_test_mode();
  if (mode == 0) return;
  GXState& s = g_gxState;
  const TevStage& st0 = s.tevStages[0];
  const bool quad = prim == GX_QUADS;
  const GXTexObj_& t0 = s.loadedTextures[0];
  // Stage 0 has no texture and takes its D input from the rasterised colour. Modes 15, 16 and 17
  // act on such draws only.
  const bool untexturedRas = st0.texMapId == 0xFF && st0.colorPass.d == kCcRasc;
  // Only the first call stores anything. A mode's own case and the last line of the constructor
  // can both change state for one draw, and a second save would record replaced values as the ones
  // to restore.
  auto save = [&] {
    if (saved_) return;
    saved_ = true;
    stage0_ = s.tevStages[0];
    numTevStages_ = s.numTevStages;
    alphaCompare_ = s.alphaCompare;
    blendMode_ = s.blendMode;
    depthTest_ = s.depthTest;
    depthUpdate_ = s.depthUpdate;
    cullMode_ = s.cullMode;
    proj_ = s.proj;
    konst0_ = s.kcolors[0];
  };
  auto overrideA = [&] {
    save();
    TevStage& t = s.tevStages[0];
    // The combiner computes D + (1 - C) * A + C * B. Mode 3 therefore outputs the texture colour
    // alone, and the other modes output constant white.
    t.colorPass = mode == 3 ? TevPass{kCcZero, kCcTexc, kCcOne, kCcZero} : TevPass{kCcZero, kCcZero, kCcZero, kCcOne};
    t.alphaPass = {kCaZero, kCaZero, kCaZero, kCaKonst};
    for (TevOp* op : {&t.colorOp, &t.alphaOp}) *op = TevOp{0, 0, 0, 0, true, {}};
    s.numTevStages = 1;
    // Comparison 7 always passes, so no pixel is lost to the alpha test.
    s.alphaCompare.comp0 = s.alphaCompare.comp1 = 7;
    s.blendMode = 0;
    if (mode == 2 || mode == 7 || mode == 10) s.depthTest = s.depthUpdate = false;
    if (mode == 7 || mode == 10) s.cullMode = 0;
    // Gives all vertices the same clip depth. For an orthographic projection proj[3][3] is 1 and
    // depth becomes -0.95; for a perspective one it is 0, and so is the depth.
    if (mode == 10) s.proj[2] = {0, 0, 0, -0.95f * s.proj[3][3]};
    s.new_epoch();
  };
  switch (mode) {
    case 4: overrideA(); break;
    case 5: if (!quad) overrideA(); break;
    case 6: if (quad && s.depthTest) overrideA(); break;
    case 8:
      // Not covered by save, so the destructor leaves these ranges at zero.
      for (ArrayState& a : s.arrays) a.uploadedRange = 0;
      break;
    case 15:
      if (untexturedRas && t0.data && s.numTexGens > 0) {
        save();
        TevStage& t = s.tevStages[0];
        // With A and D zero the result is C * B, the texture colour times the rasterised colour.
        // Texture map 0 must have data and a generated coordinate must exist for this.
        t.colorPass = {kCcZero, kCcTexc, kCcRasc, kCcZero};
        t.texMapId = 0;
        t.texCoordId = 0;
        s.new_epoch();
      }
      break;
    case 16:
      if (untexturedRas && s.numTexGens == 0) {
        // Nothing is saved in this mode; the draw is only marked through drop_.
        drop_ = true;
        s.stateDirty = true;
      }
      break;
    case 17:
      if (untexturedRas && s.numTexGens == 0 && s.cullMode == 2) {
        save();
        s.cullMode = 1;
        s.new_epoch();
      }
      break;
    case 20: {
      save();
      TevStage& t = s.tevStages[0];
      // Additive means blending is on with both factors one. Such draws then add 1/8 from stage 0,
      // so eight layers over black reach full brightness, while other draws get black from it.
      const bool additive = s.blendMode == 1 && s.blendFacSrc == 1 && s.blendFacDst == 1;
      t.colorPass = {kCcZero, kCcZero, kCcZero, additive ? kCcKonst : kCcZero};
      t.kcSel = kKcsel1_8;
      t.alphaPass = {kCaZero, kCaZero, kCaZero, kCaKonst};
      s.new_epoch();
      break;
    }
    case 21: {
      save();
      const u32 n = g_qxmAudit.draws;
      // Writes the draw number as a colour, low byte in red: draw 0x012345 gives red 0x45, green
      // 0x23, blue 0x01. With one stage and no blending, a pixel's colour tells which draw
      // produced it, up to 24 bits.
      s.kcolors[0] = {float(n & 0xFF) / 255.0f, float((n >> 8) & 0xFF) / 255.0f, float((n >> 16) & 0xFF) / 255.0f, 1.0f};
      TevStage& t = s.tevStages[0];
      t.colorPass = {kCcZero, kCcZero, kCcZero, kCcKonst};
      t.alphaPass = {kCaZero, kCaZero, kCaZero, kCaKonst};
      t.kcSel = kKcselK0;
      t.kaSel = kKaselK0A;
      t.colorOp = t.alphaOp = TevOp{0, 0, 0, 0, true, {}};
      s.numTevStages = 1;
      s.blendMode = 0;
      s.new_epoch();
      break;
    }
    default: break;
  }
  // Runs after the switch in all modes but 0 and 20, on strips of format 0 with this texture
  // format. Modes without a case, such as 2, 3, 7 and 10, take effect only here.
  if (mode != 20 && prim == GX_TRIANGLESTRIP && (fmt & 7) == 0 && tex_format(t0) == kCmpr && t0.data) overrideA();
}

// Restores whatever save stored, whichever fields the mode changed. Any further field that a mode
// replaces has to be added to save and here, or it would leak into later draws.
FlatTestOverride::~FlatTestOverride() {
  if (!saved_) return;
  GXState& s = g_gxState;
  s.tevStages[0] = stage0_;
  s.numTevStages = numTevStages_;
  s.alphaCompare = alphaCompare_;
  s.blendMode = blendMode_;
  s.depthTest = depthTest_;
  s.depthUpdate = depthUpdate_;
  s.cullMode = cullMode_;
  s.proj = proj_;
  s.kcolors[0] = konst0_;
  s.new_epoch();
  s.stateDirty = true;
}

}  // namespace halden::gx::fifo

// Copies the current vertex descriptors and all eight formats into plain byte arrays. A format row
// has three bytes for each of 26 attributes, 78 in all.
void halden_qxm_vtx_state(std::uint8_t desc[26], std::uint8_t formats[8][78]) {
  const halden::gx::GXState& s = halden::gx::g_gxState;
  for (int a = 0; a < 26; ++a) desc[a] = std::uint8_t(s.vtxDesc[a]);
  for (int f = 0; f < 8; ++f)
    for (int a = 0; a < 26; ++a) {
      // Attribute a starts at byte 3a, in the order count, type, fraction bits: attribute 9 takes
      // bytes 27 to 29.
      formats[f][3 * a] = std::uint8_t(s.vtxFmts[f][a].cnt);
      formats[f][3 * a + 1] = std::uint8_t(s.vtxFmts[f][a].type);
      formats[f][3 * a + 2] = s.vtxFmts[f][a].frac;
    }
}
