// CP register loads: vertex descriptor, vertex attribute formats, matrix
// indices and array strides.
#include "halden/gfx/pipeline_config.h"
#include "halden/gx/command_processor_internal.h"

namespace halden::gx::fifo {
using namespace detail;

// Turns CP register loads into the vertex descriptor, attribute formats, matrix indices and array
// strides of the GX state, and measures vertices from them. apply_cp_load first drops repeats of
// cached registers, then decodes the value and marks the state dirty. Descriptor and format loads
// also set lastVtxFmt to 8, which matches none of the formats 0 to 7, so the remembered vertex
// size no longer applies until calculate_last_vtx_size stores a new one.
u32 s_cpRegisterCache[256];
// Kept apart from the values so that a first load of 0 is not mistaken for a repeat.
bool s_cpRegisterCacheValid[256];

namespace {

// Array strides are left out because their branch compares with the stride in the state.
bool cached(u8 r) { return r == 0x30 || r == 0x40 || r == 0x50 || r == 0x60 || (r >= 0x70 && r <= 0x97); }

void set_desc(u32 attr, u32 type) {
  g_gxState.vtxDesc[attr] = type;
  g_gxState.sourceVtxDesc[attr] = type;
}

void set_fmt(u32 f, u32 attr, u32 cnt, u32 type, u32 frac) {
  VtxAttrFmt& a = g_gxState.vtxFmts[f][attr];
  a.cnt = cnt;
  a.type = type;
  a.frac = static_cast<u8>(frac);
}

// The format registers have no fraction field for normals, so it follows from the type: a signed
// byte of 64 and a signed short of 16384 both mean 1.0.
u8 normal_frac(u32 type) {
  switch (type) {
    case GX_U8: return 7;
    case GX_S8: return 6;
    case GX_U16: return 15;
    case GX_S16: return 14;
    default: return 0;
  }
}

}  // namespace

// After this the next load of every cached register is decoded, even when its value has not
// changed.
void reset_cp_register_cache() {
  for (u32 i = 0; i < 256; ++i) {
    s_cpRegisterCache[i] = 0;
    s_cpRegisterCacheValid[i] = false;
  }
}

void apply_cp_load(u8 r, u32 v) {
  if (cached(r)) {
    if (s_cpRegisterCacheValid[r] && s_cpRegisterCache[r] == v) return;
    s_cpRegisterCache[r] = v;
    s_cpRegisterCacheValid[r] = true;
  }
  GXState& s = g_gxState;
  if (r == 0x30) {
    // The field counts matrix rows and a position matrix has three, so 6 selects matrix 2. The
    // texture matrix fields below stay in rows.
    s.currentPnMtx = bits(v, 0, 6) / 3;
    for (u32 i = 0; i < 4; ++i) s.texGens[i].mtx = bits(v, 6 + 6 * i, 6);
    forget_xf_reg(0x1018);
  } else if (r == 0x40) {
    for (u32 i = 0; i < 4; ++i) s.texGens[4 + i].mtx = bits(v, 6 * i, 6);
    forget_xf_reg(0x1019);
  } else if (r == 0x50) {
    set_desc(GX_VA_PNMTXIDX, v & 1);
    for (u32 i = 0; i < 8; ++i) set_desc(GX_VA_TEX0MTXIDX + i, (v >> (1 + i)) & 1);
    set_desc(GX_VA_POS, bits(v, 9, 2));
    set_desc(GX_VA_NRM, bits(v, 11, 2));
    set_desc(GX_VA_CLR0, bits(v, 13, 2));
    set_desc(GX_VA_CLR1, bits(v, 15, 2));
    s.lastVtxFmt = 8;
  } else if (r == 0x60) {
    for (u32 i = 0; i < 8; ++i) set_desc(GX_VA_TEX0 + i, bits(v, 2 * i, 2));
    s.lastVtxFmt = 8;
  } else if (r >= 0x70 && r <= 0x77) {
    const u32 f = r - 0x70;
    set_fmt(f, GX_VA_POS, v & 1, bits(v, 1, 3), bits(v, 4, 5));
    const u32 nrmType = bits(v, 10, 3);
    // Bit 31 turns the normal into the variant with three separate indices, whatever bit 9 says.
    set_fmt(f, GX_VA_NRM, (v >> 31) ? 2u : bits(v, 9, 1), nrmType, normal_frac(nrmType));
    set_fmt(f, GX_VA_CLR0, bits(v, 13, 1), bits(v, 14, 3), 0);
    set_fmt(f, GX_VA_CLR1, bits(v, 17, 1), bits(v, 18, 3), 0);
    set_fmt(f, GX_VA_TEX0, bits(v, 21, 1), bits(v, 22, 3), bits(v, 25, 5));
    s.lastVtxFmt = 8;
  } else if (r >= 0x80 && r <= 0x87) {
    const u32 f = r - 0x80;
    set_fmt(f, GX_VA_TEX1, bits(v, 0, 1), bits(v, 1, 3), bits(v, 4, 5));
    set_fmt(f, GX_VA_TEX2, bits(v, 9, 1), bits(v, 10, 3), bits(v, 13, 5));
    set_fmt(f, GX_VA_TEX3, bits(v, 18, 1), bits(v, 19, 3), bits(v, 22, 5));
    // The TEX4 format straddles two registers: count and type are here, the fraction is in 0x90 to
    // 0x97. Each branch writes only its part, as set_fmt would overwrite the other.
    VtxAttrFmt& t4 = s.vtxFmts[f][GX_VA_TEX4];
    t4.cnt = bits(v, 27, 1);
    t4.type = bits(v, 28, 3);
    s.lastVtxFmt = 8;
  } else if (r >= 0x90 && r <= 0x97) {
    const u32 f = r - 0x90;
    s.vtxFmts[f][GX_VA_TEX4].frac = static_cast<u8>(bits(v, 0, 5));
    set_fmt(f, GX_VA_TEX5, bits(v, 5, 1), bits(v, 6, 3), bits(v, 9, 5));
    set_fmt(f, GX_VA_TEX6, bits(v, 14, 1), bits(v, 15, 3), bits(v, 18, 5));
    set_fmt(f, GX_VA_TEX7, bits(v, 23, 1), bits(v, 24, 3), bits(v, 27, 5));
    s.lastVtxFmt = 8;
  } else if (r >= 0xA0 && r <= 0xAF) {
    Log.report(HALDEN_LOG_ERROR,
               "CP_REG_ARRAYBASE_ID is not supported on Halden. Use GX_LOAD_HALDEN_ARRAYBASE instead.");
    return;
  } else if (r >= 0xB0 && r <= 0xBF) {
    ArrayState& a = s.arrays[GX_VA_POS + (r - 0xB0)];
    const u8 stride = static_cast<u8>(v & 0xFF);
    if (a.stride == stride) return;
    a.stride = stride;
  } else {
    return;
  }
  mark_dirty_epoch();
}


namespace {
// The bytes of the attributes before attr; false when one has an unsupported format.
bool bytes_before(u32 fmt, u32 attr, u32& size) {
  const GXState& s = g_gxState;
  size = 0;
  for (u32 a = GX_VA_PNMTXIDX; a < attr && a <= GX_VA_TEX7; ++a) {
    const VtxAttrFmt& f = s.vtxFmts[fmt & 7][a];
    // Indexed normals of this kind carry one index each for normal, binormal and tangent. With no
    // matrix indices, a 16-bit position index and such 8-bit normals, the first colour starts at
    // byte 2 + 3 = 5.
    const bool nbt3 = a == GX_VA_NRM && f.cnt == GX_NRM_NBT3;
    switch (s.vtxDesc[a]) {
      case GX_INDEX16: size += nbt3 ? 6 : 2; break;
      case GX_INDEX8: size += nbt3 ? 3 : 1; break;
      case GX_DIRECT: {
        const u32 n = u32{try_comp_type_size(a, f.type)} * try_comp_cnt_count(a, f.cnt);
        // A zero size marks an unsupported type or count; skipping it would misplace all later
        // attributes.
        if (n == 0) return false;
        size += n;
        break;
      }
      default: break;
    }
  }
  return true;
}
}  // namespace

u32 attribute_offset(u32 fmt, u32 attr) {
  u32 size = 0;
  return bytes_before(fmt, attr, size) ? size : 0;
}

u32 calculate_last_vtx_size(u32 fmt) {
  u32 size = 0;
  // One past the last attribute measures the whole vertex. On failure it returns 0 and leaves the
  // remembered format and size untouched.
  if (!bytes_before(fmt, GX_VA_TEX7 + 1, size)) return 0;
  GXState& s = g_gxState;
  s.lastVtxFmt = fmt;
  s.lastVtxSize = static_cast<u16>(size);
  s.stateDirty = true;
  return size;
}

}  // namespace halden::gx::fifo
