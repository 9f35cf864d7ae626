/*
 * Turns the current GX state into the byte-exact key that names a render pipeline, and decides
 * whether a stored key may be used. populate_pipeline_config copies g_gxState into a
 * default-constructed record, replacing unsupported values and resetting state the draw does not
 * use, so that draws differing only there share a key. The validators walk the same record and
 * test for those ranges and resets, so a rule changed on one side needs the same change on the
 * other. Both sides take component counts and sizes from the try_ functions, whose 0 is fatal
 * while populating and a plain rejection while validating.
 */
#include "halden/gfx/pipeline_config.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "halden/gfx/device.h"
#include "halden/log.h"

namespace halden::gx {
namespace {

const Module Log{"halden::gx"};

bool is_bool(u8 v) { return v <= 1; }
// Stored records may carry any byte where a bool lives, and reading such a
// bool is undefined; look at its byte instead.
bool is_bool(const bool& b) {
  u8 v;
  std::memcpy(&v, &b, 1);
  return v <= 1;
}

template <typename T>
bool bytes_equal(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <std::size_t N>
bool zero(const u8 (&pad)[N]) {
  for (u8 b : pad)
    if (b) return false;
  return true;
}

// Field values the game can write that name nothing the console documents
// draw as the nearest value that does (ties to the lower), with a warning;
// the shader generator only ever sees named values.
u32 konst_color_sel(u32 k) {
  if (k <= 7 || (k >= 12 && k <= 31)) return k;
  static std::atomic<u32> warned{0};
  Log.warn_capped(warned, "invalid kcSel {}", k);
  // The gap 8-11 splits in the middle: 8 and 9 become 7, 10 and 11 become 12, and 40 becomes 31.
  return k <= 9 ? 7 : k <= 11 ? 12 : 31;
}

u32 konst_alpha_sel(u32 k) {
  if (k <= 7 || (k >= 16 && k <= 31)) return k;
  static std::atomic<u32> warned{0};
  Log.warn_capped(warned, "invalid kaSel {}", k);
  return k <= 11 ? 7 : k <= 15 ? 16 : 31;
}

// Shifts 0-8 divide an indirect coordinate by 1 to 256.
u32 indirect_scale(u32 v) {
  if (v <= 8) return v;
  static std::atomic<u32> warned{0};
  Log.warn_capped(warned, "unhandled indirect scale {}", v);
  return 8;
}

// Matrices 1-3 are static, 5-7 and 9-11 dynamic (S and T); 0 is none, and so
// are the others.
u32 indirect_matrix(u32 m) {
  // A multiple of four has both low bits clear: 8 fails the test and becomes 0, while 9 passes.
  if (m == 0 || (m <= 11 && (m & 3) != 0)) return m;
  static std::atomic<u32> warned{0};
  Log.warn_capped(warned, "invalid indirect matrix {}", m);
  return 0;
}

// Wraps 0-5 mask to 256 down to 16 texels, 6 to zero; 7 is read as 6.
u32 indirect_wrap(u32 w) {
  if (w <= 6) return w;
  static std::atomic<u32> warned{0};
  Log.warn_capped(warned, "invalid indirect wrap {}", w);
  return 6;
}

// Vertex components are u8, s8, u16, s16 and f32; colours six packings.
u32 component_type(u32 attr, u32 type) {
  const bool color = attr == GX_VA_CLR0 || attr == GX_VA_CLR1;
  // The last legal type is also the fallback, so comp_type_size does not meet a type it would end
  // the process for: a position of type 6 is laid out as f32, a colour of type 6 as RGBA8.
  const u32 last = color ? GX_RGBA8 : GX_F32;
  if (type <= last) return type;
  static std::atomic<u32> warnedColor{0}, warned{0};
  if (color)
    Log.warn_capped(warnedColor, "fetch_color_attr: Unimplemented GXCompType({}) for {}", type, GXAttr(attr));
  else
    Log.warn_capped(warned, "fetch_attr: Unimplemented GXCompType({}) for {}", type, GXAttr(attr));
  return last;
}

// Post-transform matrices 64-123 (twenty) and the identity 125; the rows past
// the last matrix read as the identity. Unused unless dual transforms are on.
u32 post_matrix(u32 m, bool used) {
  if ((m >= 64 && m <= 123) || m == 125) return m;
  static std::atomic<u32> warned{0};
  if (used) Log.warn_capped(warned, "invalid post-transform matrix {}", m);
  return 125;
}

}  // namespace

// A matrix index counts as one component, and so does a packed colour, for which the size function
// gives the bytes of the whole colour. Both nine-component normal forms return 9;
// populate_pipeline_config tells them apart through groups.
u8 try_comp_cnt_count(u32 attr, u32 cnt) {
  if (attr < GX_VA_POS || attr == GX_VA_CLR0 || attr == GX_VA_CLR1) return 1;
  if (attr == GX_VA_POS) return cnt == GX_POS_XY ? 2 : cnt == GX_POS_XYZ ? 3 : 0;
  if (attr == GX_VA_NRM) return cnt == GX_NRM_XYZ ? 3 : cnt <= GX_NRM_NBT3 ? 9 : 0;
  if (attr <= GX_VA_TEX7) return cnt == GX_TEX_S ? 1 : cnt == GX_TEX_ST ? 2 : 0;
  return 0;
}

u8 try_comp_type_size(u32 attr, u32 type) {
  if (attr < GX_VA_POS) return 1;
  if (attr == GX_VA_CLR0 || attr == GX_VA_CLR1) {
    static constexpr u8 kColor[6] = {2, 3, 4, 2, 3, 4};
    return type < 6 ? kColor[type] : 0;
  }
  static constexpr u8 kNum[5] = {1, 1, 2, 2, 4};
  return type < 5 ? kNum[type] : 0;
}

u8 comp_cnt_count(GXAttr attr, GXCompCnt cnt) {
  const u8 n = try_comp_cnt_count(attr, cnt);
  if (n == 0) Log.fatal("comp_cnt_count: Unsupported attr/cnt {} {}", attr, cnt);
  return n;
}

u8 comp_type_size(GXAttr attr, GXCompType type) {
  const u8 n = try_comp_type_size(attr, type);
  if (n == 0) Log.fatal("comp_type_size: Unsupported component type {}", type);
  return n;
}

// config must arrive default-constructed: unused TEV and indirect stages, attributes past
// GX_VA_TEX7 and a z texture that is off are left untouched here, and the validators expect their
// default bytes.
void populate_pipeline_config(PipelineConfig& config, GXPrimitive primitive, GXVtxFmt fmt) {
  const GXState& s = g_gxState;
  ShaderConfig& c = config.shaderConfig;

  // Fog. Type 8 is the orthographic form of "no fog": the console draws none.
  u32 fogType = s.fog.type & 0xF;
  if (fogType == 8) fogType = 0;
  // Z-texture operation 3 is reserved: no z texture.
  const u32 zTexOp = s.zTexOp == 3 ? 0 : s.zTexOp;
  if (s.blendMode == 2 && s.blendOp != 7 && !s.zCompLoc && zTexOp != 0) fogType = 0;
  c.fogType = u8(fogType);
  c.flags = 0;
  if (fogType != 0 && (s.fogRangeRegs[0] >> 10 & 1)) c.flags |= 1u << 3;

  // Vertex layout.
  u32 offset = 0;
  const u32 f = fmt < 8 ? fmt : 0;
  for (u32 a = GX_VA_PNMTXIDX; a <= GX_VA_TEX7; ++a) {
    const VtxAttrFmt& F = s.vtxFmts[f][a];
    AttrConfig& e = c.attrs[a];
    const u32 type = s.vtxDesc[a];
    // An absent attribute is reset before its format is looked at, so a leftover bad count cannot
    // reach the fatal check in comp_cnt_count.
    if (type == GX_NONE) {
      e = AttrConfig{};
      continue;
    }
    // With NBT3 the normal, binormal and tangent each carry an index of their own, so one
    // attribute takes three index slots: 3 bytes for INDEX8, 6 for INDEX16. A direct one is nine
    // plain components.
    const bool nbt3 = a == GX_VA_NRM && F.cnt == GX_NRM_NBT3;
    e.attrType = u8(type);
    e.count = comp_cnt_count(GXAttr(a), GXCompCnt(F.cnt));
    const u32 compType = a < GX_VA_POS ? 0 : component_type(a, F.type);
    e.compType = u8(compType);
    // Offsets are running byte counts in attribute order. A direct matrix index takes byte 0, an
    // INDEX16 position then sits at 1 and a direct RGBA8 colour at 3, which makes the vertex 7
    // bytes.
    e.offset = u8(offset);
    e.stride = 0;
    e.frac = F.frac;
    e.littleEndian = 0;
    e.groups = nbt3 ? 3 : 1;
    switch (type) {
      case GX_INDEX8:
        e.stride = s.arrays[a].stride;
        e.littleEndian = s.arrays[a].littleEndian;
        offset += nbt3 ? 3 : 1;
        break;
      case GX_INDEX16:
        e.stride = s.arrays[a].stride;
        e.littleEndian = s.arrays[a].littleEndian;
        offset += nbt3 ? 6 : 2;
        break;
      case GX_DIRECT:
        offset += e.count * comp_type_size(GXAttr(a), GXCompType(compType));
        break;
      default: Log.fatal("populate_pipeline_config: Invalid vertex type {}", type);
    }
  }
  // Direct attributes fit a byte: nine matrix indices, a 12-byte position, a 36-byte normal frame,
  // two 4-byte colours and eight 8-byte texture coordinates make 129.
  c.vertexSize = u8(offset);

  switch (primitive) {
    case GX_LINES: c.flags |= 1; break;
    case GX_LINESTRIP: c.flags |= 2; break;
    case GX_POINTS: c.flags |= 3; break;
    default: break;
  }
  // Set before the texture generators below, because post_matrix learns from this bit whether the
  // matrix is in use.
  if (s.dualTexTran & 1) c.flags |= 1u << 2;

  for (u32 i = 0; i < 4; ++i) c.tevSwapTable[i] = s.tevSwapTable[i];
  const u32 stages = std::min<u32>(s.numTevStages, 16);
  for (u32 i = 0; i < stages; ++i) {
    TevStage& t = c.tevStages[i];
    t = s.tevStages[i];
    t.kcSel = konst_color_sel(t.kcSel);
    t.kaSel = konst_alpha_sel(t.kaSel);
    t.indMtxId = indirect_matrix(t.indMtxId);
    t.indWrapS = indirect_wrap(t.indWrapS);
    t.indWrapT = indirect_wrap(t.indWrapT);
  }
  c.numTevStages = stages;
  c.numTexGens = s.numTexGens & 0xF;  // a four-bit count
  if (s.zFreeze && s.zFreezeRef[3] != 0.0f) c.flags |= 1u << 4;
  // Operation 2, format 1 and a zero bias pack to 0x09000000. A z texture that is off leaves 0, so
  // its leftover bias and format do not enter the key.
  if (zTexOp != 0 && !s.zCompLoc)
    c.zTexture = (s.zTexBias & 0xFFFFFF) | u32(s.zTexFmt & 3) << 24 | (zTexOp & 3) << 26;

  const u32 ind = std::min<u32>(s.numIndStages, 4);
  for (u32 i = 0; i < ind; ++i) {
    c.indStages[i] = s.indStages[i];
    c.indStages[i].scaleS = indirect_scale(c.indStages[i].scaleS);
    c.indStages[i].scaleT = indirect_scale(c.indStages[i].scaleT);
  }
  c.numIndStages = ind;

  for (u32 i = 0; i < 4; ++i) {
    const ColorChannelConfig& src = s.colorChannelConfig[i];
    // With lighting off only the material source is kept; the other fields go back to defaults so
    // that draws differing in them share a pipeline.
    if (src.lightingEnabled) {
      c.colorChannels[i] = src;
    } else {
      c.colorChannels[i] = ColorChannelConfig{};
      c.colorChannels[i].matSrc = src.matSrc;
    }
  }

  // Unused generators get sources 4 to 11 by position; the validator rebuilds this same pattern
  // and compares bytes.
  for (u32 i = 0; i < 8; ++i) c.texGens[i].src = 4 + i;
  const u32 gens = std::min<u32>(c.numTexGens, 8);
  for (u32 i = 0; i < gens; ++i) {
    c.texGens[i] = s.texGens[i];
    c.texGens[i].postMtx = post_matrix(c.texGens[i].postMtx, c.flags & 4);
  }

  c.alphaCompare = AlphaCompare{};
  // Two comparisons of 7 keep the default record, whatever the references and operator hold; the
  // validator accepts no other bytes for that pair.
  if (s.alphaCompare.comp0 != 7 || s.alphaCompare.comp1 != 7) c.alphaCompare = s.alphaCompare;

  config.version = kPipelineConfigVersion;
  config.msaaSamples = gfx::get_sample_count();
  config.depthFunc = s.depthFunc;
  // Lines and points have no facing, so their cull mode is stored as 0 and does not split the key.
  config.cullMode = (c.flags & 3) ? 0 : s.cullMode;
  config.blendMode = s.blendMode;
  config.blendFacSrc = s.blendFacSrc;
  config.blendFacDst = s.blendFacDst;
  config.blendOp = s.blendOp;
  config.pixelFormat = s.pixelFormat;
  // All ones lies outside the 8-bit alpha range and stands for no fixed alpha. It is forced unless
  // the format is 1 and alpha writes are on, so a stale alpha does not make a new key.
  config.dstAlpha = s.pixelFormat == 1 && s.alphaUpdate ? s.dstAlpha : 0xFFFFFFFFu;
  config.depthCompare = s.depthTest;
  config.depthUpdate = s.depthTest ? s.depthUpdate : 0;
  config.alphaUpdate = s.alphaUpdate && s.pixelFormat == 1;
  config.colorUpdate = s.colorUpdate;
}

namespace {

// Replays the layout: each present attribute must start where the sizes before it end, and the
// final sum must equal vertexSize.
bool valid_attrs(const ShaderConfig& c) {
  // Every GX draw sends positions; the shader cannot place a vertex without one.
  if (c.attrs[GX_VA_POS].attrType == GX_NONE) return false;
  u32 offset = 0;
  for (u32 a = 0; a < GX_VA_MAX_ATTR; ++a) {
    const AttrConfig& e = c.attrs[a];
    if (a > GX_VA_TEX7 || e.attrType == GX_NONE) {
      if (!bytes_equal(e, AttrConfig{})) return false;
      continue;
    }
    if (e.attrType > GX_INDEX16 || e.offset != offset) return false;
    // Matrix indices carry no format of their own.
    if (a < GX_VA_POS && (e.count != 1 || e.compType != 0 || e.frac != 0)) return false;
    // The try_ form matters here: comp_type_size would end the process over one bad stored record.
    if (e.frac > 31 || !try_comp_type_size(a, e.compType)) return false;
    bool countOk = false;
    for (u32 cnt = 0; cnt <= 2; ++cnt) countOk |= try_comp_cnt_count(a, cnt) == e.count;
    if (!countOk) return false;
    const bool mayBeNbt3 = a == GX_VA_NRM && e.count == 9;
    // Only a nine-component normal may have three groups; one with a single index keeps groups at
    // 1.
    if (e.groups != 1 && !(mayBeNbt3 && e.groups == 3)) return false;
    const bool nbt3 = e.groups == 3;
    if (e.attrType == GX_DIRECT) {
      if (e.stride != 0 || e.littleEndian != 0) return false;
      offset += e.count * try_comp_type_size(a, e.compType);
    } else {
      if (!is_bool(e.littleEndian)) return false;
      offset += (e.attrType == GX_INDEX8 ? 1 : 2) * (nbt3 ? 3 : 1);
    }
  }
  return offset == c.vertexSize;
}

bool valid_op(const TevOp& o) {
  if (o.outReg > 3 || !is_bool(o.clamp) || !zero(o.pad)) return false;
  // Operations 0 and 1 take a bias and a scale; the comparing ones, 8 to 15, must carry zero in
  // both.
  if (o.op <= 1) return o.bias <= 2 && o.scale <= 3;
  return o.op >= 8 && o.op <= 15 && o.bias == 0 && o.scale == 0;
}

bool valid_stage(const TevStage& t) {
  for (u32 v : {t.colorPass.a, t.colorPass.b, t.colorPass.c, t.colorPass.d})
    if (v > 15) return false;
  for (u32 v : {t.alphaPass.a, t.alphaPass.b, t.alphaPass.c, t.alphaPass.d})
    if (v > 7) return false;
  if (!valid_op(t.colorOp) || !valid_op(t.alphaOp)) return false;
  if (t.kcSel > 31 || (t.kcSel >= 8 && t.kcSel <= 11)) return false;
  if (t.kaSel > 31 || (t.kaSel >= 8 && t.kaSel <= 15)) return false;
  // 0xFF marks a stage without a texture coordinate, map or colour channel.
  if (t.texCoordId > 7 && t.texCoordId != 0xFF) return false;
  if (t.texMapId > 7 && t.texMapId != 0xFF) return false;
  if (t.channelId > 8 && t.channelId != 0xFF) return false;
  if (t.tevSwapRas > 3 || t.tevSwapTex > 3) return false;
  if (t.indTexStage > 3 || t.indFormat > 3 || t.indBiasSel > 7 || t.indAlphaSel > 3) return false;
  if (t.indMtxId > 15 || t.indWrapS > 7 || t.indWrapT > 7) return false;
  return is_bool(t.indUtcLod) && is_bool(t.indAddPrev) && zero(t.pad);
}

bool valid_channel(const ColorChannelConfig& ch) {
  // The byte of lightingEnabled is checked first, because the next line reads it as a bool.
  if (!zero(ch.pad) || !is_bool(ch.lightingEnabled) || ch.matSrc > 1) return false;
  if (!ch.lightingEnabled) return ch.ambSrc == 0 && ch.diffFn == 0 && ch.attnFn == 2;
  return ch.ambSrc <= 1 && ch.diffFn <= 3 && ch.attnFn <= 2;
}

bool valid_texgen(const TexGen& g) {
  if (g.type > 10 || g.mtx > 63 || !is_bool(g.normalize) || !is_bool(g.inputFormAB11) || !zero(g.pad))
    return false;
  if (!(g.src <= 11 || (g.src >= 19 && g.src <= 21))) return false;
  return (g.postMtx >= 64 && g.postMtx <= 123) || g.postMtx == 125;
}

}  // namespace

bool validate_shader_config(const ShaderConfig& c) {
  if (c.fogType > 15 || c.fogType == 8) return false;
  if (c.flags & 0xE0) return false;
  if (c.fogType == 0 && (c.flags & 8)) return false;
  if (c.numTexGens > 15) return false;
  // With the operation in bits 26-27, 0 and 3 are refused: a z texture that is off must be 0 as a
  // whole.
  if (c.zTexture != 0 && ((c.zTexture >> 26) == 0 || (c.zTexture >> 26) == 3 || (c.zTexture >> 28) != 0)) return false;
  if (!valid_attrs(c)) return false;
  for (const TevSwap& sw : c.tevSwapTable)
    if (sw.red > 3 || sw.green > 3 || sw.blue > 3 || sw.alpha > 3) return false;
  if (c.numTevStages > 16) return false;
  for (u32 i = 0; i < 16; ++i) {
    if (i >= c.numTevStages) {
      // Entries past the count must hold default bytes; otherwise one draw could be stored under
      // several keys.
      if (!bytes_equal(c.tevStages[i], TevStage{})) return false;
    } else if (!valid_stage(c.tevStages[i])) {
      return false;
    }
  }
  for (const ColorChannelConfig& ch : c.colorChannels)
    if (!valid_channel(ch)) return false;
  const u32 gens = std::min<u32>(c.numTexGens, 8);
  for (u32 i = 0; i < 8; ++i) {
    if (i >= gens) {
      TexGen d{};
      d.src = 4 + i;
      if (!bytes_equal(c.texGens[i], d)) return false;
    } else if (!valid_texgen(c.texGens[i])) {
      return false;
    }
  }
  const AlphaCompare& ac = c.alphaCompare;
  if (ac.comp0 == 7 && ac.comp1 == 7) {
    if (!bytes_equal(ac, AlphaCompare{})) return false;
  } else if (ac.comp0 > 7 || ac.comp1 > 7 || ac.ref0 > 255 || ac.ref1 > 255 || ac.op > 3) {
    return false;
  }
  if (c.numIndStages > 4) return false;
  for (u32 i = 0; i < 4; ++i) {
    const IndStage& st = c.indStages[i];
    if (i >= c.numIndStages) {
      if (!bytes_equal(st, IndStage{})) return false;
    } else if (st.texCoordId > 7 || st.texMapId > 7 || st.scaleS > 8 || st.scaleT > 8) {
      return false;
    }
  }
  return true;
}

bool validate_pipeline_config(const PipelineConfig& p) {
  // Checked first, since the other fields only have their meaning under this version.
  if (p.version != kPipelineConfigVersion) return false;
  if (p.msaaSamples != 1 && p.msaaSamples != 2 && p.msaaSamples != 4 && p.msaaSamples != 8) return false;
  if (!validate_shader_config(p.shaderConfig)) return false;
  if (p.depthFunc > 7 || p.cullMode > 3 || p.blendMode > 3) return false;
  if ((p.shaderConfig.flags & 3) && p.cullMode != 0) return false;
  if (p.blendFacSrc > 7 || p.blendFacDst > 7 || p.blendOp > 15 || p.pixelFormat > 7) return false;
  for (u8 b : {p.depthCompare, p.depthUpdate, p.alphaUpdate, p.colorUpdate})
    if (!is_bool(b)) return false;
  if (!p.depthCompare && p.depthUpdate) return false;
  const bool alphaWrites = p.pixelFormat == 1 && p.alphaUpdate;
  if (p.alphaUpdate && p.pixelFormat != 1) return false;
  // With alpha writes on, 0 to 255 and all ones pass and 256 fails; with them off only all ones
  // passes.
  if (alphaWrites ? p.dstAlpha > 255 && p.dstAlpha != 0xFFFFFFFFu : p.dstAlpha != 0xFFFFFFFFu) return false;
  return true;
}

}  // namespace halden::gx
