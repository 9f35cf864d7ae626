/*
 * Collects what one GX configuration uses, so that a shader and its uniform block carry those
 * parts and no others. build_shader_info walks the TEV stages in order, then the z texture and the
 * indirect stages, setting bits for registers, textures and coordinates. Lighting, the matrix
 * slots and the uniform size come last because they read those bits. The work depends on the
 * configuration alone and keeps no state between calls. prepare_shader_light stands apart and
 * conditions one light's values.
 */
#include "halden/gfx/shader_info.h"

#include <cmath>

#include "halden/gfx/device.h"
#include "halden/log.h"

namespace halden::gx {
namespace {

const Module Log{"halden::gx"};

// The even ids up to 4 fold onto channel 0 and the odd ones up to 5 onto channel 1, so a stage
// naming channel 3 marks bit 1.
void channel_pair(u32 channel, ShaderInfo& info) {
  switch (channel) {
    case 0: case 2: case 4: info.sampledColorChannels.set(0); break;
    case 1: case 3: case 5: info.sampledColorChannels.set(1); break;
    default: break;  // zero, bump alpha and none read no rasterised colour
  }
}

void color_arg_reg_info(u32 arg, const TevStage& stage, const TevStageTextureDependency& dep,
                        ShaderInfo& info) {
  switch (arg) {
    case 0: case 2: case 4: case 6:
      // A load is noted only while no earlier stage has written the register; after a write the
      // value comes from the shader itself and needs no uniform. Even arguments name the colour
      // half and odd ones the alpha half, so argument 5 is the alpha of register 2.
      if (!info.writesTevRegColor.test(arg / 2)) info.loadsTevRegColor.set(arg / 2);
      break;
    case 1: case 3: case 5: case 7:
      if (!info.writesTevRegAlpha.test(arg / 2)) info.loadsTevRegAlpha.set(arg / 2);
      break;
    case 8: case 9:
      if (dep.hasTexture) {
        info.sampledTexCoords.set(u32(dep.texCoord));
        info.sampledTextures.set(u32(dep.texMap));
      }
      break;
    case 10: case 11: channel_pair(stage.channelId, info); break;
    case 14:
      // Selections below 12 take no constant register. From 12 up the low two bits name it: 14
      // gives register 2.
      if (stage.kcSel >= 12) info.sampledKColors.set(stage.kcSel & 3);
      break;
    default: break;
  }
}

void alpha_arg_reg_info(u32 arg, const TevStage& stage, const TevStageTextureDependency& dep,
                        ShaderInfo& info) {
  switch (arg) {
    case 0: case 1: case 2: case 3:
      if (!info.writesTevRegAlpha.test(arg)) info.loadsTevRegAlpha.set(arg);
      break;
    case 4:
      if (dep.hasTexture) {
        info.sampledTexCoords.set(u32(dep.texCoord));
        info.sampledTextures.set(u32(dep.texMap));
      }
      break;
    case 5: channel_pair(stage.channelId, info); break;
    case 6:
      // The alpha selection reaches the registers from 16 up, not 12; 21 gives register 1.
      if (stage.kaSel >= 16) info.sampledKColors.set(stage.kaSel & 3);
      break;
    default: break;
  }
}

// Resolves a stage's coordinate and map once for both argument walks. hasTexture needs both to be
// valid, which is why the callers may cast the two signed values to bit numbers without checking
// for -1.
TevStageTextureDependency dependency(const ShaderConfig& c, u32 i) {
  const TevStage& t = c.tevStages[i];
  TevStageTextureDependency d;
  d.texCoord = resolve_tex_coord(c, t.texCoordId);
  d.texMap = t.texMapId < 8 ? std::int32_t(t.texMapId) : -1;
  d.indirect = stage_indirect(c, i);
  d.readsTexture = t.colorPass.a == 8 || t.colorPass.a == 9 || t.colorPass.b == 8 || t.colorPass.b == 9 ||
                   t.colorPass.c == 8 || t.colorPass.c == 9 || t.colorPass.d == 8 || t.colorPass.d == 9 ||
                   t.alphaPass.a == 4 || t.alphaPass.b == 4 || t.alphaPass.c == 4 || t.alphaPass.d == 4;
  d.hasTexture = d.texCoord >= 0 && t.texMapId < 8;
  return d;
}

}  // namespace

std::int32_t ztex_stage(const ShaderConfig& c) {
  if (ztex_op(c) == 0 || c.numTevStages == 0 || c.numTexGens == 0) return -1;
  // Walks backwards so that the first hit is the last textured stage. The count is capped at 16
  // before it is used as an index.
  for (std::int32_t i = std::int32_t(std::min<u32>(c.numTevStages, 16)) - 1; i >= 0; --i)
    if (c.tevStages[i].texMapId < 8) return i;
  return -1;
}

ShaderInfo build_shader_info(const ShaderConfig& c) {
  ShaderInfo info{};
  // The running size starts with the part every shader has; each feature found below adds its own
  // bytes.
  u32 size = 144;
  if (c.flags & 3) {
    size = 160;
    info.primitiveMode = c.flags & 3;
  }
  for (u32 a = 0; a < GX_VA_MAX_ATTR; ++a) {
    const u8 t = c.attrs[a].attrType;
    // Attributes up to GX_VA_TEX7MTXIDX count in whatever form they are supplied, the later ones
    // only when the vertex holds an 8 or 16 bit index.
    if (a <= GX_VA_TEX7MTXIDX ? t != GX_NONE : (t == GX_INDEX8 || t == GX_INDEX16))
      info.indexedAttributes.set(a);
  }

  const u32 stages = std::min<u32>(c.numTevStages, 16);
  for (u32 i = 0; i < stages; ++i) {
    const TevStage& t = c.tevStages[i];
    const TevStageTextureDependency dep = dependency(c, i);
    // Arguments are examined before the stage's output is marked as written. A first stage that
    // reads and writes register 1 therefore still loads it, while a second stage reading register
    // 1 adds nothing.
    for (u32 arg : {t.colorPass.a, t.colorPass.b, t.colorPass.c, t.colorPass.d})
      color_arg_reg_info(arg, t, dep, info);
    info.writesTevRegColor.set(t.colorOp.outReg);
    for (u32 arg : {t.alphaPass.a, t.alphaPass.b, t.alphaPass.c, t.alphaPass.d})
      alpha_arg_reg_info(arg, t, dep, info);
    info.writesTevRegAlpha.set(t.alphaOp.outReg);
  }

  // The z texture is sampled even if no combiner argument of its stage names the texture, so its
  // map and coordinate are marked here as well.
  if (const std::int32_t z = ztex_stage(c); z >= 0) {
    const std::int32_t coord = resolve_tex_coord(c, c.tevStages[z].texCoordId);
    if (coord >= 0) {
      info.sampledTexCoords.set(u32(coord));
      info.sampledTextures.set(c.tevStages[z].texMapId);
    }
  }

  for (u32 i = 0; i < stages; ++i) {
    const TevStage& t = c.tevStages[i];
    if (stage_indirect(c, i)) {
      const std::int32_t coord = resolve_tex_coord(c, t.texCoordId);
      if (coord >= 0) info.sampledTexCoords.set(u32(coord));
    }
    // An indirect stage counts only if it is within the configured number and its result is used,
    // either through a matrix or through channel 7 or 8.
    if (t.indTexStage < c.numIndStages && (t.indMtxId != 0 || t.channelId == 7 || t.channelId == 8)) {
      info.sampledIndStages.set(t.indTexStage);
      const IndStage& ind = c.indStages[t.indTexStage];
      if (ind.texMapId < 8) {
        info.sampledTextures.set(ind.texMapId);
        info.indStageTextures.set(ind.texMapId);
      }
      const std::int32_t coord = resolve_tex_coord(c, ind.texCoordId);
      if (coord >= 0) info.sampledTexCoords.set(u32(coord));
      // Three runs of ids share the same three matrices: 2, 6 and 10 all mark matrix 1. Ids 4 and
      // 8 mark none.
      const u32 m = t.indMtxId;
      if (m >= 1 && m <= 3) info.usesIndTexMtx.set(m - 1);
      else if (m >= 5 && m <= 7) info.usesIndTexMtx.set(m - 5);
      else if (m >= 9 && m <= 11) info.usesIndTexMtx.set(m - 9);
    }
  }

  const ColorChannelConfig* ch = c.colorChannels;
  // Entries p and p + 2 belong to one channel, and lighting on a channel that no stage reads does
  // not count.
  info.lightingEnabled =
      (info.sampledColorChannels.test(0) && (ch[0].lightingEnabled || ch[2].lightingEnabled)) ||
      (info.sampledColorChannels.test(1) && (ch[1].lightingEnabled || ch[3].lightingEnabled));

  // Matrix slots.
  bool allNeeded = false;
  bool referenced[20]{};
  for (u32 i = 0; i < 8; ++i) {
    if (!info.sampledTexCoords.test(i)) continue;
    const TexGen& g = c.texGens[i];
    if (g.type != 0 && g.type != 1) continue;
    // Attribute i + 1 is the matrix index of texgen i. When the vertex chooses the matrix, the
    // configuration cannot tell which one is read, so all are kept.
    if (info.indexedAttributes.test(i + 1)) allNeeded = true;
    else if (g.mtx == 60) continue;
    else if (g.mtx < 60) referenced[g.mtx / 3] = true;
    else allNeeded = true;
  }
  info.dynamicMtxIndices = c.attrs[GX_VA_PNMTXIDX].attrType != GX_NONE || allNeeded;
  // 0xFF marks a matrix without a slot.
  for (u8& s : info.mtxSlotOf) s = 0xFF;
  auto append = [&](u8 m) {
    info.mtxSlotOf[m] = info.mtxSlotCount;
    info.mtxSlots[info.mtxSlotCount++] = m;
  };
  // With per-vertex indices the first ten matrices are appended in order, so slot and id agree for
  // them. Otherwise the current matrix takes slot 0 and referenced ones follow: ids 3 and 11 get
  // slots 1 and 2.
  if (info.dynamicMtxIndices) {
    for (u8 m = 0; m < 10; ++m) {
      append(m);
      info.nrmMtxSlots[info.nrmMtxSlotCount++] = m;
    }
    for (u8 m = 10; m < 20; ++m)
      if (allNeeded || referenced[m]) append(m);
  } else {
    info.mtxSlots[0] = kCurrentPnMtx;
    info.nrmMtxSlots[0] = kCurrentPnMtx;
    info.mtxSlotCount = 1;
    info.nrmMtxSlotCount = 1;
    for (u8 m = 0; m < 20; ++m)
      if (referenced[m]) append(m);
  }

  // Uniform size.
  size += 16 * u32(std::popcount(info.loadsTevRegColor.bits | info.loadsTevRegAlpha.bits));
  if (info.lightingEnabled) size += 656;
  for (u32 p = 0; p < 2; ++p) {
    if (!info.sampledColorChannels.test(p)) continue;
    for (const ColorChannelConfig* cc : {&ch[p], &ch[p + 2]}) {
      // A colour taken from the vertex needs no uniform, and an ambient colour matters only when
      // the entry is lit.
      if (cc->lightingEnabled && cc->ambSrc == 0) size += 16;
      if (cc->matSrc == 0) size += 16;
    }
  }
  size += 16 * info.sampledKColors.count();
  if (c.flags & 4) {
    for (u32 i = 0; i < 8; ++i)
      if (info.sampledTexCoords.test(i) && c.texGens[i].postMtx != 125)
        info.usesPTTexMtx.set((c.texGens[i].postMtx - 64) / 3);
    if (info.usesPTTexMtx.any()) size += 960;
  }
  size += 48 * (u32{info.mtxSlotCount} + info.nrmMtxSlotCount);
  if (c.fogType != 0) {
    size += 96;
    info.usesFog = 1;
  }
  if (info.usesIndTexMtx.any()) size += 96;
  size += 16 * (info.sampledTextures.count() + info.sampledTexCoords.count());
  if (c.flags & 16) {
    size += 16;
    info.usesZFreeze = 1;
  }
  // The limit is checked after alignment, since the aligned size is the one stored.
  info.uniformSize = gfx::align_uniform(size);
  if (info.uniformSize > MaxUniformSize)
    Log.fatal("Uniform size exceeds maximum: {} > {}", info.uniformSize, MaxUniformSize);
  return info;
}

Light prepare_shader_light(const Light& in) {
  Light l = in;
  // Only the first coefficient is raised, and only when all three are below the threshold in
  // magnitude.
  if (std::fabs(l.distAtt[0]) < 1e-5f && std::fabs(l.distAtt[1]) < 1e-5f && std::fabs(l.distAtt[2]) < 1e-5f)
    l.distAtt[0] = 1e-5f;
  // Squares are summed in double because a component of 1e30 would overflow float when squared.
  const double x = l.dir[0], y = l.dir[1], z = l.dir[2];
  const double sum = x * x + y * y + z * z;
  if (sum == 0.0) {
    l.dir[0] = l.dir[1] = l.dir[2] = 0.0f;
  } else {
    const double inv = 1.0 / std::sqrt(sum);
    for (int i = 0; i < 3; ++i) {
      float v = float(double(l.dir[i]) * inv);
      // An infinite component makes the sum infinite and its inverse zero; infinity times zero is
      // NaN, which becomes 0 here.
      if (std::isnan(v)) v = 0.0f;
      else if (std::isinf(v)) v = v > 0 ? 1.0f : -1.0f;
      l.dir[i] = v;
    }
  }
  return l;
}

}  // namespace halden::gx
