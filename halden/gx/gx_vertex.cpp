// Vertex descriptor and formats, arrays, and immediate-mode vertices written
// in the layout the active descriptor and format prescribe.
#include <algorithm>
#include <cmath>

#include "halden/gx/gx_api_internal.h"
#include "halden/gfx/gx_state.h"
#include "halden/log.h"

using namespace halden::gx::api;
using halden::gx::g_gxState;
namespace fifo = halden::gx::fifo;

namespace {
const halden::Module Log{"halden::gx"};

// State of the open GXBegin/GXEnd pair. sWriteAttr is the attribute the next component belongs to,
// 255 when none is current, and sWriteAttrComps counts what has already been written of it for
// this vertex.
bool sInBegin = false;
u32 sBeginPrimitive = 0;
u32 sBeginVtxFmt = 0;
u16 sBeginNVerts = 0;
u32 sBeginFifoSize = 0;
u32 sWriteAttr = 255;
u32 sWriteAttrComps = 0;

// writes is how many components, or indices, one vertex owes for this attribute; next is the
// following present attribute, with 255 marking the end of the vertex.
struct VtxCacheEntry {
  u8 cnt = 0, type = 0, frac = 0;
  double scale = 1.0;  // 2^frac
  u32 desc = 0;
  u32 writes = 0;
  u32 next = 255;
};
// The descriptor and format registers are kept beside the decoded entries and serve as the cache
// key: ensure_vtx_cache compares them and rebuilds when one differs.
struct VtxCache {
  bool valid = false;
  u32 fmt = 0, vcdLo = 0, vcdHi = 0, vatA = 0, vatB = 0, vatC = 0;
  u8 nrm = 0, nbt = 0;
  u32 firstAttr = 255;
  // Bytes of one vertex when every present attribute is direct and its vertex
  // calls write the values they are given unchanged, else 0.
  u32 verbatimBytes = 0;
  VtxCacheEntry e[GX_VA_MAX_ATTR];
} sVtxCache;

// A value in all three number forms, so one encoder serves the whole family of vertex calls. kind
// records how the caller passed it, which decides whether the format's scale applies.
struct Scalar {
  enum Kind : u8 { Float, Signed, Unsigned } kind;
  float f;
  std::int32_t i;
  u32 u;
};
Scalar sf(float v) { return {Scalar::Float, v, 0, 0}; }
Scalar ss(std::int32_t v) { return {Scalar::Signed, float(v), v, u32(v)}; }
Scalar su(u32 v) { return {Scalar::Unsigned, float(v), std::int32_t(v), v}; }

// Packs the type into the descriptor registers: matrix indices take one bit each from bit 0,
// position bits 9-10, normal 11-12, colours 13-16, and texture coordinates two bits each in vcdHi.
// Other attributes change nothing.
void SETVCDATTR(u32 attr, u32 type) {
  GXData& g = *__gx;
  if (attr <= GX_VA_TEX7MTXIDX) g.vcdLo = set_field(g.vcdLo, attr, 1, type);
  else if (attr == GX_VA_POS) g.vcdLo = set_field(g.vcdLo, 9, 2, type);
  else if (attr == GX_VA_NRM || attr == GX_VA_NBT) g.vcdLo = set_field(g.vcdLo, 11, 2, type);
  else if (attr == GX_VA_CLR0) g.vcdLo = set_field(g.vcdLo, 13, 2, type);
  else if (attr == GX_VA_CLR1) g.vcdLo = set_field(g.vcdLo, 15, 2, type);
  else if (attr >= GX_VA_TEX0 && attr <= GX_VA_TEX7)
    g.vcdHi = set_field(g.vcdHi, 2 * (attr - GX_VA_TEX0), 2, type);
}

// Applies one (attr, type) pair; returns whether the descriptor must be resent.
bool set_vtx_desc(u32 attr, u32 type, bool compare) {
  // The old values are kept so that the return value can tell whether this call changed anything.
  GXData& g = *__gx;
  const u32 lo = g.vcdLo, hi = g.vcdHi, nrmType = g.nrmType;
  const u8 nrm = g.vtxNrm, nbt = g.vtxNbt;
  // NRM and NBT share one register field but have separate presence flags, so switching one off
  // leaves the field set while the other is still on.
  if (attr == GX_VA_NRM || attr == GX_VA_NBT) {
    (attr == GX_VA_NRM ? g.vtxNrm : g.vtxNbt) = type != 0;
    // Only a non-zero type is remembered; otherwise switching NRM off would also wipe the type NBT
    // still uses.
    if (type != 0) g.nrmType = type;
    SETVCDATTR(GX_VA_NRM, (g.vtxNrm || g.vtxNbt) ? g.nrmType : 0);
  } else {
    SETVCDATTR(attr, type);
  }
  // The registers may be unchanged while the decoded descriptor in g_gxState holds something else,
  // so that is compared as well. Inside a display list the descriptor counts as changed every
  // time.
  const bool differs = compare && attr < GX_VA_MAX_ATTR && g_gxState.vtxDesc[attr] != type;
  return differs || g.inDisplayList || lo != g.vcdLo || hi != g.vcdHi || nrm != g.vtxNrm ||
         nbt != g.vtxNbt || nrmType != g.nrmType;
}

// Colours are quantised from 8 bits, which gives back the stored bits of every
// type but RGBX8 (its fourth byte is always 255) and the types above RGBA8.
u32 verbatim_vertex_bytes(const VtxCache& c) {
  static constexpr u8 kColorBytes[6] = {2, 3, 0, 2, 3, 4};
  // A float XYZ position, an RGBA8 colour and a two-component s16 texture coordinate give 12 + 4 +
  // 4 = 20 bytes.
  u32 size = 0;
  for (u32 a = 0; a < GX_VA_MAX_ATTR; ++a) {
    const VtxCacheEntry& e = c.e[a];
    if (e.desc == GX_NONE) continue;
    // An indexed attribute rules the verbatim path out, because the index calls choose the width
    // themselves.
    if (e.desc != GX_DIRECT || a > GX_VA_TEX7) return 0;
    if (a < GX_VA_POS) {
      size += 1;
    } else if (a == GX_VA_CLR0 || a == GX_VA_CLR1) {
      if (e.type > GX_RGBA8 || kColorBytes[e.type] == 0) return 0;
      size += kColorBytes[e.type];
    } else {
      if (e.type > GX_F32) return 0;
      size += e.writes * (e.type <= GX_S8 ? 1u : e.type <= GX_S16 ? 2u : 4u);
    }
  }
  return size;
}

// The slow path of ensure_vtx_cache, kept out of line since that check is inlined into the vertex
// calls. It copies the key, decodes each attribute, then links the present ones in the order they
// are written.
[[gnu::noinline]] void rebuild_vtx_cache(u32 fmt) {
  const GXData& g = *__gx;
  VtxCache& c = sVtxCache;
  c.valid = true;
  c.fmt = fmt;
  c.vcdLo = g.vcdLo;
  c.vcdHi = g.vcdHi;
  c.vatA = g.vatA[fmt];
  c.vatB = g.vatB[fmt];
  c.vatC = g.vatC[fmt];
  c.nrm = g.vtxNrm;
  c.nbt = g.vtxNbt;
  for (u32 a = 0; a < GX_VA_MAX_ATTR; ++a) {
    VtxCacheEntry& e = c.e[a];
    e = {};
    if (a <= GX_VA_TEX7) {
      // The normal counts as present when either flag is set, so an NBT descriptor is served
      // through the NRM entry too.
      if (a == GX_VA_NRM) e.desc = (g.vtxNrm || g.vtxNbt) ? get_field(g.vcdLo, 11, 2) : 0;
      else GXGetVtxDesc(a, &e.desc);
    }
    if (a >= GX_VA_POS && a <= GX_VA_TEX7) {
      u32 cnt, type;
      u8 frac;
      GXGetVtxAttrFmt(fmt, a, &cnt, &type, &frac);
      if (a == GX_VA_NRM) {
        // Normals ignore the format's fraction and use a fixed one per type: 1.0 is stored as 64
        // in s8 (2^6) and as 16384 in s16 (2^14).
        static constexpr u8 kNrmFrac[4] = {7, 6, 15, 14};
        frac = type < 4 ? kNrmFrac[type] : 0;
      }
      if (a == GX_VA_CLR0 || a == GX_VA_CLR1) frac = 0;
      e.cnt = u8(cnt);
      e.type = u8(type);
      e.frac = frac;
      e.scale = std::ldexp(1.0, frac);
    }
    // Indexed data owes one index, or three for a normal whose count is 2. Direct data owes its
    // component count: nine for a normal with tangent vectors, three or two for a position, two or
    // one for a texture coordinate. A colour is written whole and counts as one.
    if (a < GX_VA_POS || a == GX_VA_CLR0 || a == GX_VA_CLR1 || a > GX_VA_TEX7) e.writes = 1;
    else if (e.desc >= GX_INDEX8) e.writes = (a == GX_VA_NRM && e.cnt == 2) ? 3 : 1;
    else if (a == GX_VA_NRM) e.writes = e.cnt != 0 ? 9 : 3;
    else if (a == GX_VA_POS) e.writes = e.cnt == 1 ? 3 : 2;
    else e.writes = e.cnt == 1 ? 2 : 1;
  }
  // Walking backwards lets each entry take the nearest present attribute after it. With position,
  // colour 0 and texture 0 present, texture gets 255, colour points to texture, position points to
  // colour, and position becomes firstAttr.
  u32 next = 255;
  for (u32 a = GX_VA_MAX_ATTR; a-- > 0;) {
    c.e[a].next = next;
    if (c.e[a].desc != GX_NONE) next = a;
  }
  c.firstAttr = next;
  c.verbatimBytes = verbatim_vertex_bytes(c);
}

// Comparing the raw registers means the setters need not invalidate the cache. The vertex writers
// call this before they read sVtxCache, so a descriptor changed between two calls is picked up.
inline void ensure_vtx_cache(u32 fmt) {
  const GXData& g = *__gx;
  fmt &= 7;
  const VtxCache& c = sVtxCache;
  if (!c.valid || c.fmt != fmt || c.vcdLo != g.vcdLo || c.vcdHi != g.vcdHi ||
      c.vatA != g.vatA[fmt] || c.vatB != g.vatB[fmt] || c.vatC != g.vatC[fmt] ||
      c.nrm != g.vtxNrm || c.nbt != g.vtxNbt) [[unlikely]]
    rebuild_vtx_cache(fmt);
}

// Makes attr the current attribute (inside a begin/end pair) and returns the
// components still due for it.
u32 select_attr(u32 attr) {
  // Jumping to another attribute forgets a partly written one, and its count starts from zero.
  // Outside a begin/end pair sWriteAttr stays 255, so the full count is due on every call.
  if (sInBegin && attr != sWriteAttr) {
    sWriteAttr = attr;
    sWriteAttrComps = 0;
  }
  const u32 total = sVtxCache.e[attr].writes;
  const u32 done = sWriteAttr == attr ? sWriteAttrComps : 0;
  // The guard keeps the unsigned subtraction from wrapping when more has been written than the
  // present layout asks for.
  return total > done ? total - done : 0;
}

// Counts components and moves to the next present attribute once the current one is full. After
// the last attribute it wraps to firstAttr, which starts the next vertex; this is how texture
// calls find their coordinate set without being told.
void advance(u32 attr, u32 count) {
  if (!sInBegin) return;
  sWriteAttrComps += count;
  if (sWriteAttrComps >= sVtxCache.e[attr].writes) {
    const u32 next = sVtxCache.e[attr].next;
    sWriteAttr = next == 255 ? sVtxCache.firstAttr : next;
    sWriteAttrComps = 0;
  }
}

// Rounds x to nearest (halves away from zero) and clamps it to [lo, hi].
std::int64_t round_clamp(double x, std::int64_t lo, std::int64_t hi) {
  // NaN would pass both range tests below and reach the integer cast, which has no defined result
  // for it.
  if (std::isnan(x)) return 0;
  const double r = std::round(x);
  // Limits are tested while the value is still a double, so infinities and huge values are clamped
  // before the cast.
  if (r <= double(lo)) return lo;
  if (r >= double(hi)) return hi;
  return std::int64_t(r);
}

// Appends one component in the format's type (scale = 2^frac) at out; returns its size.
u32 encode_numeric_component(u32 type, double scale, const Scalar& v, u8* out) {
  // Float formats take the value's bits unscaled, and integers arrive already converted: 5 from an
  // s16 call is stored as 5.0.
  if (type >= GX_F32) {
    put32(out, std::bit_cast<u32>(v.f));
    return 4;
  }
  static constexpr std::int64_t kLo[4] = {0, -128, 0, -32768};
  static constexpr std::int64_t kHi[4] = {255, 127, 65535, 32767};
  const std::int64_t lo = kLo[type], hi = kHi[type];
  std::int64_t q;
  // Only floats are scaled. With frac 8 in s16, 1.5f becomes 384 and is written as 01 80, and the
  // integer 384 gives the same two bytes. Out-of-range input saturates: 300 in a u8 format is
  // stored as 255.
  if (v.kind == Scalar::Float) q = round_clamp(double(v.f) * scale, lo, hi);
  else if (v.kind == Scalar::Signed) q = std::clamp<std::int64_t>(v.i, lo, hi);
  else q = std::min<std::int64_t>(v.u, hi);
  if (type <= GX_S8) {
    out[0] = u8(q);
    return 1;
  }
  // High byte first, the byte order of the command stream.
  out[0] = u8(q >> 8);
  out[1] = u8(q);
  return 2;
}

// Writes as many of the values as the attribute still owes. A three-value position call under an
// XY format drops z, while a nine-component normal is filled by three calls of three values each.
void write_numeric_attr(u32 attr, std::initializer_list<Scalar> values) {
  ensure_vtx_cache(sBeginVtxFmt);
  const u32 due = select_attr(attr);
  const VtxCacheEntry& e = sVtxCache.e[attr];
  // Indexed or absent attributes take no direct data, so nothing is written and the position
  // within the vertex does not advance.
  if (e.desc != GX_DIRECT) return;
  const u32 n = std::min<u32>(u32(values.size()), due);
  // Callers pass at most three values of at most four bytes, so 12 bytes is the most used here; a
  // longer list would need a larger buffer.
  u8 bytes[16];
  u32 len = 0;
  auto it = values.begin();
  for (u32 i = 0; i < n; ++i, ++it) len += encode_numeric_component(e.type, e.scale, *it, bytes + len);
  fifo::write_bytes(bytes, len);
  advance(attr, n);
}

// The attribute a colour or texture-coordinate call belongs to: the current one
// when it is of the kind, else the next present one after it, else the first
// present one, else the first of the kind.
u32 choose_attr(u32 first, u32 last) {
  const VtxCache& c = sVtxCache;
  const u32 cur = sWriteAttr;
  // With textures 0 and 1 present, advance makes texture 1 current once texture 0 is full, so two
  // successive calls fill them in order.
  if (cur >= first && cur <= last && c.e[cur].desc != GX_NONE) return cur;
  if (cur < last)
    for (u32 a = std::max(first, cur + 1); a <= last; ++a)
      if (c.e[a].desc != GX_NONE) return a;
  for (u32 a = first; a <= last; ++a)
    if (c.e[a].desc != GX_NONE) return a;
  return first;
}
u32 tex_attr() {
  ensure_vtx_cache(sBeginVtxFmt);
  return choose_attr(GX_VA_TEX0, GX_VA_TEX7);
}
u32 color_attr() {
  ensure_vtx_cache(sBeginVtxFmt);
  return choose_attr(GX_VA_CLR0, GX_VA_CLR1);
}

// Scales 0..255 to 0..max, rounded to nearest: 128 to five bits is (128 * 31 + 127) / 255 = 16,
// and 255 gives 31.
u32 quant(u32 v, u32 max) { return (v * max + 127) / 255; }

// Takes 8-bit channels and packs them into the format's colour type. The whole colour counts as a
// single component, so a second call for the same vertex goes to the next present colour.
void write_color_attr(u32 r, u32 g, u32 b, u32 a) {
  const u32 attr = color_attr();
  const u32 due = select_attr(attr);
  const VtxCacheEntry& e = sVtxCache.e[attr];
  if (e.desc != GX_DIRECT || due == 0) return;
  switch (e.type) {
    case GX_RGB565:
      fifo::write_u16(u16(quant(r, 31) << 11 | quant(g, 63) << 5 | quant(b, 31)));
      break;
    case GX_RGB8: {
      const u8 v[3] = {u8(r), u8(g), u8(b)};
      fifo::write_bytes(v, 3);
      break;
    }
    case GX_RGBX8: {
      const u8 v[4] = {u8(r), u8(g), u8(b), 255};
      fifo::write_bytes(v, 4);
      break;
    }
    case GX_RGBA4:
      fifo::write_u16(u16(quant(r, 15) << 12 | quant(g, 15) << 8 | quant(b, 15) << 4 | quant(a, 15)));
      break;
    case GX_RGBA6: {
      // Four 6-bit channels fill 24 bits with red on top, sent as three bytes from the highest
      // down.
      const u32 w = quant(r, 63) << 18 | quant(g, 63) << 12 | quant(b, 63) << 6 | quant(a, 63);
      const u8 v[3] = {u8(w >> 16), u8(w >> 8), u8(w)};
      fifo::write_bytes(v, 3);
      break;
    }
    default: {
      const u8 v[4] = {u8(r), u8(g), u8(b), u8(a)};
      fifo::write_bytes(v, 4);
      break;
    }
  }
  advance(attr, 1);
}

// The descriptor fixes the index width, so the stream keeps its layout whichever call is used: an
// 8-bit call under INDEX16 writes two bytes, and a 16-bit 300 under INDEX8 writes 44. Only when
// the descriptor is neither does the call's own width decide.
void write_index_attr(u32 attr, u32 index, bool is16) {
  ensure_vtx_cache(sBeginVtxFmt);
  // Called for its side effect: it makes attr current, so that advance counts against the right
  // attribute.
  select_attr(attr);
  const u32 desc = sVtxCache.e[attr].desc;
  if (desc == GX_INDEX16 || (is16 && desc != GX_INDEX8)) fifo::write_u16(u16(index));
  else fifo::write_u8(u8(index));
  advance(attr, 1);
}

// Input outside 0..1 saturates, NaN gives 0, and 0.5 becomes 127.5, rounded up to 128.
u8 color_from_float(float x) { return u8(round_clamp(double(x) * 255.0, 0, 255)); }
}  // namespace

// The setters only mark state dirty; GXBegin flushes it before the vertices go out.
void GXSetVtxDesc(u32 attr, u32 type) {
  if (set_vtx_desc(attr, type, true)) __gx->dirtyState |= kGXDirtyVCD;
}

// The list must end with GX_VA_NULL, the only thing that stops the loop.
void GXSetVtxDescv(const GXVtxDescList* list) {
  bool dirty = false, compare = true;
  for (; list->attr != GX_VA_NULL; ++list) {
    const u32 attr = list->attr, type = list->type;
    // The comparison with the decoded descriptor stops at the first difference.
    if (compare && attr < GX_VA_MAX_ATTR && g_gxState.vtxDesc[attr] != type) {
      dirty = true;
      compare = false;
    }
    dirty |= set_vtx_desc(attr, type, false);
  }
  if (dirty) __gx->dirtyState |= kGXDirtyVCD;
}

void GXClearVtxDesc() {
  // 0x200 sets the low bit of the position field at bits 9-10, which leaves position direct and
  // everything else absent.
  __gx->vcdLo = 0x200;
  __gx->vcdHi = 0;
  // The flags go with the register; a stale one would bring the normal back at the next NRM or NBT
  // call.
  __gx->vtxNrm = 0;
  __gx->vtxNbt = 0;
  __gx->dirtyState |= kGXDirtyVCD;
}

void GXSetSourceVtxDesc(u32 attr, u32 type) {
  if (attr <= GX_VA_NBT) g_gxState.sourceVtxDesc[attr] = type;
}

namespace {
bool set_vtx_attr_fmt(u32 fmt, u32 attr, u32 cnt, u32 type, u8 frac) {
  if (fmt > 7) return true;
  GXData& g = *__gx;
  const u32 a = g.vatA[fmt], b = g.vatB[fmt], c = g.vatC[fmt];
  SETVAT(g.vatA[fmt], g.vatB[fmt], g.vatC[fmt], attr, cnt, type, frac);
  // A resend is skipped only for attributes from position to NBT, outside a display list, when the
  // registers did not change. The decoded format is then compared too, and its table is indexed
  // only with attributes in that range.
  bool dirty = attr < GX_VA_POS || attr > GX_VA_NBT || g.inDisplayList || a != g.vatA[fmt] ||
               b != g.vatB[fmt] || c != g.vatC[fmt];
  if (!dirty) {
    const auto& d = g_gxState.vtxFmts[fmt][attr];
    dirty = d.cnt != cnt || d.type != type || d.frac != frac;
  }
  // One bit per format, so format 3 marks 0x08.
  if (dirty) g.dirtyVat |= u8(1u << fmt);
  return dirty;
}
}  // namespace

void GXSetVtxAttrFmt(u32 fmt, u32 attr, u32 cnt, u32 type, u8 frac) {
  if (set_vtx_attr_fmt(fmt, attr, cnt, type, frac)) __gx->dirtyState |= kGXDirtyVAT;
}

void GXSetVtxAttrFmtv(u32 fmt, const GXVtxAttrFmtList* list) {
  bool dirty = false;
  for (; list->attr != GX_VA_NULL; ++list)
    dirty |= set_vtx_attr_fmt(fmt, list->attr, list->cnt, list->type, list->frac);
  if (dirty) __gx->dirtyState |= kGXDirtyVAT;
}

void GXSetArray(u32 attr, const void* data, u32 size, u8 stride, bool littleEndian) {
  // Arrays exist for positions up to the light array; NBT shares the normal array.
  if (attr != GX_VA_NBT && (attr < GX_VA_POS || attr > GX_LIGHT_ARRAY)) return;
  // Arrays are numbered from position: position 0, normal 1, colour 0 is 2, texture 0 is 4. The
  // same number selects both the packet and the stride register.
  const u32 n = attr == GX_VA_NBT ? 1 : attr - GX_VA_POS;
  // The host pointer, size and byte order travel in an extension packet, while the stride goes to
  // its own register at 0xB0 + n.
  ExtPacket(u16(0x0010 + n)).ptr(data).u32v(size).u8v(littleEndian ? 1 : 0).send();
  write_cp(u8(0xB0 + n), stride);
}

void GXInvalidateVtxCache() { fifo::write_u8(0x48); }

// Opens a primitive. Pending state has to be flushed first, since everything after the three
// header bytes is read as vertex data.
void GXBegin(u32 prim, u32 fmt, u16 nverts) {
  flush_if_dirty();
  send_flush_prim_if_needed();
  // The format sits in the low three bits of the opcode: 0x90 with format 2 is sent as 0x92.
  const u8 b[3] = {u8(prim | (fmt & 7)), u8(nverts >> 8), u8(nverts)};
  fifo::write_bytes(b, 3);
  sBeginNVerts = nverts;
  // Taken after the header, so that GXEnd measures vertex bytes alone.
  sBeginFifoSize = fifo::get_buffer_size();
  sBeginPrimitive = prim;
  sBeginVtxFmt = fmt & 7;
  sInBegin = true;
  ensure_vtx_cache(sBeginVtxFmt);
  sWriteAttr = sVtxCache.firstAttr;
  sWriteAttrComps = 0;
}

void GXEnd() {
  if (sInBegin) {
    const u32 n = sBeginNVerts;
    const u32 d = fifo::get_buffer_size() - sBeginFifoSize;
    // Only divisibility is tested: 50 bytes for 4 vertices is reported, while a wrong layout that
    // happens to divide evenly is not. The data is left as written.
    if (n != 0 && d != 0 && d % n != 0) {
      const u32 f = sBeginVtxFmt;
      Log.report(HALDEN_LOG_WARNING,
                 "GXEnd: vertex data not evenly divisible: {} bytes for {} vertices prim={} fmt={} "
                 "vcdLo=0x{:08x} vcdHi=0x{:08x} vatA=0x{:08x} vatB=0x{:08x} vatC=0x{:08x}",
                 d, n, sBeginPrimitive, f, __gx->vcdLo, __gx->vcdHi, __gx->vatA[f], __gx->vatB[f],
                 __gx->vatC[f]);
    }
    sInBegin = false;
    sWriteAttr = 255;
    sWriteAttrComps = 0;
  }
  // Runs even without an open begin. While a display list is being recorded its bytes stay in the
  // buffer.
  if (!fifo::in_display_list()) fifo::drain();
}

// These raw writers go straight to the stream and do not move the current attribute, so the
// tracking used by the colour and texture calls does not see them.
void GXCmd1u8(u8 v) { fifo::write_u8(v); }
void GXCmd1u16(u16 v) { fifo::write_u16(v); }
void GXCmd1u32(u32 v) { fifo::write_u32(v); }
void GXCmd1u64(u64 v) { fifo::write_u64(v); }
void GXParam1u8(u8 v) { fifo::write_u8(v); }
void GXParam1u16(u16 v) { fifo::write_u16(v); }
void GXParam1u32(u32 v) { fifo::write_u32(v); }
void GXParam1s8(std::int8_t v) { fifo::write_u8(u8(v)); }
void GXParam1s16(std::int16_t v) { fifo::write_u16(u16(v)); }
void GXParam1s32(std::int32_t v) { fifo::write_u32(u32(v)); }
void GXParam1f32(float v) { fifo::write_u32(std::bit_cast<u32>(v)); }
void GXParam3f32(float x, float y, float z) {
  GXParam1f32(x);
  GXParam1f32(y);
  GXParam1f32(z);
}
void GXParam4f32(float x, float y, float z, float w) {
  GXParam3f32(x, y, z);
  GXParam1f32(w);
}

void GXPosition3f32(float x, float y, float z) { write_numeric_attr(GX_VA_POS, {sf(x), sf(y), sf(z)}); }
void GXPosition3u16(u16 x, u16 y, u16 z) { write_numeric_attr(GX_VA_POS, {su(x), su(y), su(z)}); }
void GXPosition3s16(std::int16_t x, std::int16_t y, std::int16_t z) {
  write_numeric_attr(GX_VA_POS, {ss(x), ss(y), ss(z)});
}
void GXPosition3u8(u8 x, u8 y, u8 z) { write_numeric_attr(GX_VA_POS, {su(x), su(y), su(z)}); }
void GXPosition3s8(std::int8_t x, std::int8_t y, std::int8_t z) {
  write_numeric_attr(GX_VA_POS, {ss(x), ss(y), ss(z)});
}
void GXPosition2f32(float x, float y) { write_numeric_attr(GX_VA_POS, {sf(x), sf(y)}); }
void GXPosition2u16(u16 x, u16 y) { write_numeric_attr(GX_VA_POS, {su(x), su(y)}); }
void GXPosition2s16(std::int16_t x, std::int16_t y) { write_numeric_attr(GX_VA_POS, {ss(x), ss(y)}); }
void GXPosition2u8(u8 x, u8 y) { write_numeric_attr(GX_VA_POS, {su(x), su(y)}); }
void GXPosition2s8(std::int8_t x, std::int8_t y) { write_numeric_attr(GX_VA_POS, {ss(x), ss(y)}); }
void GXPosition1x16(u16 index) { write_index_attr(GX_VA_POS, index, true); }
void GXPosition1x8(u8 index) { write_index_attr(GX_VA_POS, index, false); }

void GXNormal3f32(float x, float y, float z) { write_numeric_attr(GX_VA_NRM, {sf(x), sf(y), sf(z)}); }
void GXNormal3u16(u16 x, u16 y, u16 z) { write_numeric_attr(GX_VA_NRM, {su(x), su(y), su(z)}); }
void GXNormal3s16(std::int16_t x, std::int16_t y, std::int16_t z) {
  write_numeric_attr(GX_VA_NRM, {ss(x), ss(y), ss(z)});
}
void GXNormal3u8(u8 x, u8 y, u8 z) { write_numeric_attr(GX_VA_NRM, {su(x), su(y), su(z)}); }
void GXNormal3s8(std::int8_t x, std::int8_t y, std::int8_t z) {
  write_numeric_attr(GX_VA_NRM, {ss(x), ss(y), ss(z)});
}
void GXNormal1x16(u16 index) { write_index_attr(GX_VA_NRM, index, true); }
void GXNormal1x8(u8 index) { write_index_attr(GX_VA_NRM, index, false); }

void GXColor4u8(u8 r, u8 g, u8 b, u8 a) { write_color_attr(r, g, b, a); }
void GXColor3u8(u8 r, u8 g, u8 b) { write_color_attr(r, g, b, 255); }
void GXColor1u32(u32 rgba) { write_color_attr(rgba >> 24, (rgba >> 16) & 0xFF, (rgba >> 8) & 0xFF, rgba & 0xFF); }
// Widens 5-6-5 to 8 bits, rounding down. Under an RGB565 format quant rounds to nearest and gives
// the original bits back: 16 becomes 131, then 16 again.
void GXColor1u16(u16 v) {
  write_color_attr((v >> 11) * 255 / 31, ((v >> 5) & 0x3F) * 255 / 63, (v & 0x1F) * 255 / 31, 255);
}
void GXColor4f32(float r, float g, float b, float a) {
  write_color_attr(color_from_float(r), color_from_float(g), color_from_float(b), color_from_float(a));
}
void GXColor1x16(u16 index) { write_index_attr(color_attr(), index, true); }
void GXColor1x8(u8 index) { write_index_attr(color_attr(), index, false); }

void GXTexCoord2f32(float s, float t) { write_numeric_attr(tex_attr(), {sf(s), sf(t)}); }
void GXTexCoord2u16(u16 s, u16 t) { write_numeric_attr(tex_attr(), {su(s), su(t)}); }
void GXTexCoord2s16(std::int16_t s, std::int16_t t) { write_numeric_attr(tex_attr(), {ss(s), ss(t)}); }
void GXTexCoord2u8(u8 s, u8 t) { write_numeric_attr(tex_attr(), {su(s), su(t)}); }
void GXTexCoord2s8(std::int8_t s, std::int8_t t) { write_numeric_attr(tex_attr(), {ss(s), ss(t)}); }
void GXTexCoord1f32(float s) { write_numeric_attr(tex_attr(), {sf(s)}); }
void GXTexCoord1u16(u16 s) { write_numeric_attr(tex_attr(), {su(s)}); }
void GXTexCoord1s16(std::int16_t s) { write_numeric_attr(tex_attr(), {ss(s)}); }
void GXTexCoord1u8(u8 s) { write_numeric_attr(tex_attr(), {su(s)}); }
void GXTexCoord1s8(std::int8_t s) { write_numeric_attr(tex_attr(), {ss(s)}); }
void GXTexCoord1x16(u16 index) { write_index_attr(tex_attr(), index, true); }
void GXTexCoord1x8(u8 index) { write_index_attr(tex_attr(), index, false); }

// Fast path for vertices already in stream layout. On false nothing has been written and the
// caller must send them attribute by attribute. With 20-byte vertices 60 bytes are accepted and 50
// refused. Whole vertices end where they began, so the current attribute needs no update.
bool GXWriteVertexBytes(const u8* bytes, u32 size) {
  if (!sInBegin || size == 0) return false;
  ensure_vtx_cache(sBeginVtxFmt);
  const VtxCache& c = sVtxCache;
  // Only whole vertices, from a vertex's first attribute, and never cut by a full display list.
  if (c.verbatimBytes == 0 || size % c.verbatimBytes != 0 || sWriteAttr != c.firstAttr || sWriteAttrComps != 0 ||
      fifo::would_cut(size))
    return false;
  fifo::write_bytes(bytes, size);
  return true;
}

// The bound protects the cache's entry array, which write_index_attr indexes with attr directly.
void GXMatrixIndex1u8(u32 attr, u8 index) {
  if (attr < GX_VA_MAX_ATTR) write_index_attr(attr, index, false);
}
