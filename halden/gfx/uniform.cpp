/*
 * Packs the current GX state into the uniform block for one draw. The ShaderInfo flags decide
 * which blocks are written and in what order, so every append here has to match the layout the
 * shader was built with. Header, projection and matrices are assembled on the stack and copied
 * first; colours, lighting, fog, texture and depth-plane data follow straight into mapped memory.
 * If interpolation is on, the finished block is also recorded with the offsets of its matrices.
 */
#include "halden/gfx/uniform.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "halden/gfx/texture.h"
#include "halden/log.h"

namespace halden::gx {

// Gates only the extra bias for render scale; the bias held in the texture object applies either
// way.
bool enableLodBias = true;

namespace {

const Module Log{"halden::gx"};

constexpr Mat3x4 kIdentity3x4{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};

// Selectors 6 and 7 fit the game's 3-bit register field but name no offset:
// they draw without one rather than end the game (warned about 16 times).
float tex_offset(u32 selector) {
  static constexpr float kOffsets[6] = {0.0f, 1.0f / 16, 1.0f / 8, 1.0f / 4, 1.0f / 2, 1.0f};
  if (selector < 6) return kOffsets[selector];
  static std::atomic<u32> warned{0};
  Log.warn_capped(warned, "invalid tex offset {}", selector);
  return 0.0f;
}

// Unchecked write cursor: the buffer must be large enough for everything put into it. It adds no
// padding, so callers write the filler words themselves.
struct Writer {
  u8* p;
  template <typename T>
  void put(const T& v) {
    std::memcpy(p, &v, sizeof(T));
    p += sizeof(T);
  }
  void f32(float v) { put(v); }
  void u32v(u32 v) { put(v); }
};

// The register field holds size minus one, so 255 gives 256. It is used only when no size was
// recorded.
u32 tex_dim(u32 recorded, u32 field) { return recorded ? recorded : (field + 1) % 1024; }

}  // namespace

UniformResult build_uniform(const ShaderInfo& info, u32 vtxStart, const BindGroupRanges& ranges,
                            const FrameInterpolationDrawIdentity& identity, bool interpolate, u16 pnMask) {
  GXState& s = g_gxState;
  gfx::MappedUniform mapped = gfx::map_uniform(info.uniformSize);
  ByteBuffer& out = mapped.buffer;
  const bool flip = s.renderViewport.znear > s.renderViewport.zfar;

  // Header and matrices, one copy into the mapped block.
  alignas(16) u8 head[160 + 20 * 48 + 10 * 48];
  Writer w{head};
  w.u32v(vtxStart);
  w.u32v(info.dynamicMtxIndices ? s.currentPnMtx : 0);
  w.f32(s.renderViewport.width);
  w.f32(s.renderViewport.height);
  w.f32(s.logicalViewport.width);
  w.f32(s.logicalViewport.height);
  w.u32v(0);
  w.u32v(0);
  for (const gfx::Range& r : ranges.vaRanges) w.u32v(r.offset);
  if (info.primitiveMode != 0) {
    const bool points = info.primitiveMode == 3;
    // Sizes are in sixths of a pixel: 12 becomes 2.0.
    w.f32(float(points ? s.pointSize : s.lineWidth) * (1.0f / 6.0f));
    w.f32(!points && s.lineHalfAspect ? 0.5f : 1.0f);
    w.f32(tex_offset(points ? s.pointTexOffset : s.lineTexOffset));
    u32 mask = 0;
    for (u32 i = 0; i < 8; ++i)
      if (points ? s.texCoordScales[i].pointOffset : s.texCoordScales[i].lineOffset) mask |= 1u << i;
    w.u32v(mask);
  }
  const std::size_t projOffset = std::size_t(w.p - head);
  Mat4x4 proj = s.proj;
  // For clip z from -w to 0, the normal case yields depth 1 to 0 and the flipped viewport 0 to 1.
  // Only the local copy changes; s.proj keeps the game's values.
  for (u32 c = 0; c < 4; ++c) proj[2][c] = flip ? proj[2][c] + proj[3][c] : -proj[2][c];
  w.put(proj);
  const std::size_t postexOffset = std::size_t(w.p - head);
  for (u32 i = 0; i < info.mtxSlotCount; ++i) {
    u32 id = info.mtxSlots[i];
    if (id == kCurrentPnMtx) id = std::min<u32>(s.currentPnMtx, 20);
    // Ids 0-9 pick position matrices, 10-19 texture matrices, and anything higher the identity.
    w.put(id < 10 ? s.pnMtx[id].pos : id < 20 ? s.texMtxs[id - 10] : kIdentity3x4);
  }
  const std::size_t nrmOffset = std::size_t(w.p - head);
  for (u32 i = 0; i < info.nrmMtxSlotCount; ++i) {
    u32 id = info.nrmMtxSlots[i];
    if (id == kCurrentPnMtx) id = std::min<u32>(s.currentPnMtx, 9);
    w.put(s.pnMtx[std::min<u32>(id, 9)].nrm);
  }
  out.append(head, u64(w.p - head));

  for (u32 r = 0; r < 4; ++r)
    if (info.loadsTevRegColor.test(r) || info.loadsTevRegAlpha.test(r)) out.append(&s.colorRegs[r], 16);
  if (info.lightingEnabled) {
    // Lights are converted only when marked dirty, so code that changes s.lights must set
    // lightsDirty or draws keep the old values.
    if (s.lightsDirty) {
      for (u32 i = 0; i < 8; ++i) s.lightUniforms[i] = prepare_shader_light(s.lights[i]);
      s.lightsDirty = false;
    }
    static_assert(sizeof(s.lightUniforms) == 640);
    out.append(s.lightUniforms.data(), 640);
    u32 states[4];
    for (u32 i = 0; i < 4; ++i) states[i] = u32(s.colorChannelState[i].lightMask);
    out.append(states, 16);
  }
  for (u32 p = 0; p < 2; ++p) {
    if (!info.sampledColorChannels.test(p)) continue;
    // Channel p is paired with p + 2. A colour is sent only when its source is the register (0),
    // and ambient only if that channel is lit.
    for (u32 ch : {p, p + 2}) {
      const ColorChannelConfig& cc = s.colorChannelConfig[ch];
      if (cc.lightingEnabled && cc.ambSrc == 0) out.append(&s.colorChannelState[ch].ambColor, 16);
      if (cc.matSrc == 0) out.append(&s.colorChannelState[ch].matColor, 16);
    }
  }
  for (u32 k = 0; k < 4; ++k)
    if (info.sampledKColors.test(k)) out.append(&s.kcolors[k], 16);
  if (info.usesPTTexMtx.any()) {
    static_assert(sizeof(s.postTexMtxs) == 960);
    out.append(s.postTexMtxs.data(), 960);
  }
  if (info.usesFog) {
    alignas(16) u8 fog[96];
    Writer f{fog};
    f.put(s.fog.color);
    f.f32(s.fog.aUnscaled);
    f.f32(float(s.fog.bMagnitude));
    f.f32(s.fog.c);
    f.f32(float(s.fog.bShift));
    const u32 centreReg = s.fogRangeRegs[0];
    if (centreReg >> 10 & 1) {
      float width = 2.0f * std::fabs(s.xfViewport[0]);
      // Written as a negation so that NaN as well as zero falls back to 1 before the division.
      // With width 640, a centre field of 662 gives 2 * 320 / 640 - 1 = 0.
      if (!(width > 0.0f)) width = 1.0f;
      f.f32(2.0f * (float(centreReg & 0x3FF) - 342.0f) / width - 1.0f);
      f.f32(width);
    } else {
      f.f32(0.0f);
      f.f32(1.0f);
    }
    f.u32v(0);
    f.f32(0.0f);
    float last = 0.0f;
    for (u32 k = 1; k <= 5; ++k) {
      f.f32(float(s.fogRangeRegs[k] >> 12 & 0xFFF) / 64.0f);
      last = float(s.fogRangeRegs[k] & 0xFFF) / 64.0f;
      f.f32(last);
    }
    // Five registers give ten values; repeating the last one twice fills three groups of four.
    f.f32(last);
    f.f32(last);
    out.append(fog, 96);
  }
  if (info.usesIndTexMtx.any()) {
    std::int32_t ind[24];
    for (u32 m = 0; m < 3; ++m) {
      const IndTexMtx& t = s.indTexMtxs[m];
      std::int32_t* e = ind + 8 * m;
      for (u32 col = 0; col < 3; ++col)
        for (u32 row = 0; row < 2; ++row)
          e[col * 2 + row] = std::int32_t(std::lround(t.mtx[col][row] * 1024.0f));
      // e[0..3] first vector; e[4], e[5] start the second, then -scale and 0.
      e[6] = -std::int32_t(t.scaleExp);
      e[7] = 0;
    }
    out.append(ind, sizeof(ind));
  }
  for (u32 i = 0; i < 8; ++i) {
    if (!info.sampledTexCoords.test(i)) continue;
    const TexCoordScale& t = s.texCoordScales[i];
    const float v[4] = {float(t.scaleS) + 1.0f, float(t.scaleT) + 1.0f, t.biasS ? 1.0f : 0.0f, t.biasT ? 1.0f : 0.0f};
    out.append(v, 16);
  }
  for (u32 m = 0; m < 8; ++m) {
    if (!info.sampledTextures.test(m)) continue;
    const gfx::TextureBind& b = s.textures[m];
    const GXTexObj_& o = b.texObj;
    // Bits 9-16 are a signed count of 1/32 steps: 0xE0 is -32, a bias of -1.0.
    float bias = float(std::int8_t(u8(o.mode0 >> 9))) / 32.0f;
    if (enableLodBias && b.texture && b.texture->hasArbitraryMips) {
      const float sx = s.renderViewport.width / std::max(s.logicalViewport.width, 1.0f);
      const float sy = s.renderViewport.height / std::max(s.logicalViewport.height, 1.0f);
      // Rendering 1280 wide for a logical 640 adds 1 if height scales alike, which keeps the mip
      // choice near that of the logical resolution. The smaller axis scale decides.
      bias += std::log2(std::min(sx, sy));
    }
    const float v[4] = {float(tex_dim(o.width, o.image0 & 0x3FF)), float(tex_dim(o.height, o.image0 >> 10 & 0x3FF)),
                        bias, 0.0f};
    out.append(v, 16);
  }
  if (info.usesZFreeze) {
    // The plane and the surface it came from agree only to rounding: the
    // frozen depth moves toward the viewer by a hair so the decal wins ties.
    const float a = s.zFreezeRef[0], b = s.zFreezeRef[1], c = s.zFreezeRef[2] - kFrozenDepthLead;
    // Same depth mapping as the projection's z row, with w = 1. The lead is subtracted before it,
    // so it points toward the viewer in both cases.
    const float v[4] = {flip ? a : -a, flip ? b : -b, flip ? c + 1.0f : -c, 0.0f};
    out.append(v, 16);
  }

  UniformResult result{mapped.range, {}};
  if (interpolate && detail::g_frameInterpolationFps != 0) {
    // The offsets were measured in the stack buffer; they hold for the mapped block because that
    // buffer was appended first.
    InterpolatedUniformLayout layout;
    layout.data = out.data;
    layout.size = info.uniformSize;
    layout.projOffset = projOffset;
    layout.postexOffset = postexOffset;
    layout.nrmOffset = nrmOffset;
    layout.currentPnMtx = info.dynamicMtxIndices ? std::min<u32>(s.currentPnMtx, 9) : 0;
    layout.pnMtxIndexed = info.indexedAttributes.test(0);
    float p[4][4];
    std::memcpy(p, &proj, sizeof(p));
    result.interpolation = record_interpolation_draw(identity, p, pnMask, layout);
  }
  s.stateDirty = false;
  return result;
}

}  // namespace halden::gx
