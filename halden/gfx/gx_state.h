// The decoded GX state: everything the command processor learns from BP, XF
// and CP writes and the extension packets, in host-friendly form.
#pragma once
#include <array>
#include <cstdint>
#include <memory>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include "halden/gfx/texture_bind.h"
#include "halden/gx_enums.h"
#include "halden/gx_texture_object.h"
#include "halden/render_types.h"

// Repeats the opaque handle typedef so that this header need not pull in the WebGPU one; C++
// allows the same typedef twice as long as both agree.
typedef struct WGPUBindGroupImpl* WGPUBindGroup;

namespace halden::gx {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using Vec4 = std::array<float, 4>;
using Mat3x4 = std::array<std::array<float, 4>, 3>;
using Mat4x4 = std::array<std::array<float, 4>, 4>;

// Returns the next value of the process-wide epoch counter (the first is 1).
u32 next_gx_state_epoch();

struct PnMtx {
  Mat3x4 pos{};
  Mat3x4 nrm{};  // normal matrix in the first three columns
};

struct FogState {
  u32 type = 0;
  float a = 0.0f;
  float b = 0.5f;
  float c = 0.0f;
  float aUnscaled = 0.0f;
  Vec4 color{};
  u32 regA = 0;
  u32 regB = 0;
  u32 regBShift = 0;
  u32 bMagnitude = 1;
  u32 bShift = 1;
};

// The records below are also embedded byte for byte in the pipeline
// configuration, so their padding is spelled out and always zero.
struct AlphaCompare {
  u32 comp0 = 7;
  u32 ref0 = 0;
  u32 op = 0;
  u32 comp1 = 7;
  u32 ref1 = 0;
};

struct ColorChannelConfig {
  u32 matSrc = 0;
  u32 ambSrc = 0;
  u32 diffFn = 0;
  u32 attnFn = 2;
  bool lightingEnabled = false;
  // Four u32 and a bool take 17 bytes; these three bring the record to 20, so the compiler adds no
  // unnamed bytes of its own. A new field must keep that sum a multiple of four.
  u8 pad[3]{};
};

struct ColorChannelState {
  Vec4 matColor{};
  Vec4 ambColor{};
  u64 lightMask = 0;
};

struct Light {
  Vec4 pos{};
  Vec4 dir{};
  Vec4 color{};
  Vec4 cosAtt{};
  Vec4 distAtt{};
};

// Has no default values: a TevPass declared without an initializer holds garbage, which is why
// TevStage spells out all four inputs of both passes.
struct TevPass {
  u32 a, b, c, d;
};

struct TevOp {
  u32 op = 0;
  u32 bias = 0;
  u32 scale = 0;
  u32 outReg = 0;
  bool clamp = true;
  u8 pad[3]{};
};

struct TevStage {
  TevPass colorPass{15, 15, 15, 15};
  TevPass alphaPass{7, 7, 7, 7};
  TevOp colorOp;
  TevOp alphaOp;
  u32 kcSel = 0;
  u32 kaSel = 0;
  // 0xFF lies outside the eight texture coordinates and eight maps, so test this and texMapId
  // before using them as an index.
  u32 texCoordId = 0xFF;
  u32 texMapId = 0xFF;
  u32 channelId = 0xFF;
  u32 tevSwapRas = 0;
  u32 tevSwapTex = 0;
  u32 indTexStage = 0;
  u32 indFormat = 0;
  u32 indBiasSel = 0;
  u32 indAlphaSel = 0;
  u32 indMtxId = 0;
  u32 indWrapS = 0;
  u32 indWrapT = 0;
  bool indUtcLod = false;
  bool indAddPrev = false;
  // Completes the record without hidden padding: 32 bytes of passes, 40 of ops, 56 for the
  // fourteen u32 and 4 for the flags and these bytes make 132.
  u8 pad[2]{};
};

struct TlutSlot {
  u32 unused = 0;
  u32 loadReg = 0;
  u16 numEntries = 0;
  const void* data = nullptr;
  u32 format = 0;
  u32 identity = 0;
  u32 repointId = 0;
  u8 flags = 0;  // bit 7: cached palette texture evicted
};

struct TexGen {
  u32 type = 1;
  u32 src = 21;  // none; the state's own texgens start at TEX0-TEX7
  u32 mtx = 60;
  u32 postMtx = 125;
  bool normalize = false;
  bool inputFormAB11 = false;
  u8 pad[2]{};
};

// Two u16 and six bools make 10 bytes, a multiple of the 2-byte alignment, so no pad field is
// needed here. Adding a single bool would change that.
struct TexCoordScale {
  u16 scaleS = 0;
  u16 scaleT = 0;
  bool biasS = false;
  bool biasT = false;
  bool cylWrapS = false;
  bool cylWrapT = false;
  bool lineOffset = false;
  bool pointOffset = false;
};

struct VtxAttrFmt {
  u32 cnt = 0;
  u32 type = 0;
  u8 frac = 0;
};

struct TevSwap {
  u32 red, green, blue, alpha;
};

struct IndStage {
  u32 texCoordId = 0;
  u32 texMapId = 0;
  u32 scaleS = 0;
  u32 scaleT = 0;
};

struct IndTexMtx {
  std::array<std::array<float, 2>, 3> mtx{};  // three columns of two
  std::int8_t scaleExp = 0;
  u8 scaleBits = 0;
};

// Starts inverted, left 1023 above right 0, which reads as an empty box. Growing it by minimum and
// maximum needs no special first case: a point at x 10 gives left 10 and right 10.
struct BoundingBox {
  u16 left = 1023;
  u16 right = 0;
  u16 top = 1023;
  u16 bottom = 0;
};

struct ArrayState {
  const void* data = nullptr;
  u32 size = 0;
  u8 stride = 0;
  bool littleEndian = true;
  u64 uploadedRange = 0;
};

struct GXState {
  // Identifies a copy by address, size and format together, so copies of different sizes or
  // formats to one address stay separate entries in copyTextures.
  struct CopyTextureKey {
    const void* dest = nullptr;
    u32 width = 0;
    u32 height = 0;
    u32 format = 0;
    bool operator==(const CopyTextureKey&) const = default;
    // Must combine only fields that operator== compares, or equal keys could hash apart and
    // lookups would miss. The defaulted comparison picks up a new field by itself; this list does
    // not.
    template <typename H>
    friend H AbslHashValue(H h, const CopyTextureKey& k) {
      return H::combine(std::move(h), k.dest, k.width, k.height, k.format);
    }
  };
  struct CopyTextureRef {
    // Shared ownership: dropping a map entry frees the texture only when no other holder is left.
    std::shared_ptr<gfx::TextureRef> texture;
    u32 resolveCount = 0;
    u32 lastResolveFrame = 0;
    u32 sampledFrame = 0;  // valid while `sampled`
    u32 width = 0, height = 0;
    u32 byteSize = 0;  // guest bytes the copy covers
    u32 format = 0;
    bool sampled = false;
  };

  std::array<PnMtx, 10> pnMtx{};
  u32 currentPnMtx = 0;
  Mat4x4 proj{};
  u32 projType = 0;
  FogState fog;
  u32 cullMode = 2;
  u8 lineWidth = 0;
  u8 pointSize = 0;
  u32 lineTexOffset = 0;
  u32 pointTexOffset = 0;
  bool lineHalfAspect = false;
  u32 blendMode = 0;
  u32 blendFacSrc = 4;
  u32 blendFacDst = 5;
  u32 blendOp = 0;
  u32 depthFunc = 3;
  Vec4 clearColor{0.0f, 0.0f, 0.0f, 1.0f};
  // The largest 24-bit depth value, 2^24 - 1.
  u32 clearDepth = 0xFFFFFF;
  u32 pixelFormat = 0;
  u32 zFormat = 0;
  bool zCompLoc = false;
  u32 zTexOp = 0;
  u8 zTexFmt = 0;
  u32 zTexBias = 0;
  u32 dstAlpha = 0;
  AlphaCompare alphaCompare;
  std::array<Vec4, 4> colorRegs{};
  std::array<Vec4, 4> kcolors{};
  std::array<ColorChannelConfig, 4> colorChannelConfig{};
  std::array<ColorChannelState, 4> colorChannelState{};
  std::array<Light, 8> lights{};
  std::array<Light, 8> lightUniforms{};
  bool lightsDirty = true;
  std::array<TevStage, 16> tevStages{};
  std::array<gfx::TextureBind, 8> textures{};
  std::array<GXTexObj_, 8> loadedTextures{};
  std::array<TlutSlot, 20> tluts{};
  u32 viewportPolicy = 0;
  webgpu::Viewport logicalViewport{0, 0, 640, 480, 0, 1};
  webgpu::Viewport renderViewport{0, 0, 640, 480, 0, 1};
  gfx::ClipRect logicalScissor{0, 0, 640, 480};
  gfx::ClipRect renderScissor{0, 0, 640, 480};
  std::array<float, 6> xfViewport{320.0f, -240.0f, 16777215.0f, 660.0f, 580.0f, 16777215.0f};
  std::array<float, 6> xfProjection{};
  std::array<Mat3x4, 10> texMtxs{};
  std::array<Mat3x4, 20> postTexMtxs{};
  // TexGen's own default source is the same for every element, so the array is filled by a
  // function that gives each texgen its own.
  std::array<TexGen, 8> texGens = default_tex_gens();
  std::array<TexCoordScale, 8> texCoordScales{};
  u16 lastVtxSize = 0;
  // One past the last of the eight vtxFmts, so no real format number from 0 to 7 matches it and
  // the initial lastVtxSize of 0 is not taken for a computed size.
  u32 lastVtxFmt = 8;
  std::array<u32, GX_VA_MAX_ATTR> vtxDesc{};
  std::array<u32, GX_VA_MAX_ATTR> sourceVtxDesc{};
  // Indexed by vertex format first, then by attribute.
  std::array<std::array<VtxAttrFmt, GX_VA_MAX_ATTR>, 8> vtxFmts{};
  // Entry 0 passes the channels through; entries 1 to 3 spread red, green or blue over all three
  // colour channels and keep alpha. Entry 2, {1, 1, 1, 3}, thus shows green as grey.
  std::array<TevSwap, 4> tevSwapTable{{{0, 1, 2, 3}, {0, 0, 0, 3}, {1, 1, 1, 3}, {2, 2, 2, 3}}};
  std::array<IndStage, 4> indStages{};
  std::array<IndTexMtx, 3> indTexMtxs{};
  u8 indTexMask = 0;
  BoundingBox boundingBox;
  std::array<ArrayState, GX_VA_MAX_ATTR> arrays{};
  gfx::ClipRect texCopySrc{};
  gfx::ClipRect dispCopySrc{};
  bool texCopySrcRender = false;
  u32 texCopyFmt = 0;
  u16 texCopyWidth = 0;
  u16 texCopyHeight = 0;
  bool texCopyMipmap = false;
  u16 dispCopyWidth = 640;
  u16 dispCopyHeight = 480;
  float dispCopyYScale = 1.0f;
  u32 dispCopyGamma = 0;
  bool copyAntialias = false;
  bool copyVertFilterEnabled = false;
  std::array<std::array<u8, 2>, 12> copySamplePattern{};
  std::array<u8, 7> copyVertFilter{};
  u32 copyClamp = 0;
  u32 dispCopyFrame2Field = 0;
  u32 fieldMask = 0;
  u32 fieldMode = 0;
  u32 bpReg58 = 0;
  std::array<u32, 6> fogRangeRegs{};
  u32 xfReg1000 = 0;
  u32 dualTexTran = 0;
  float zScale = 1.0f;
  float zOffset = 0.0f;
  std::int32_t scissorBoxOffsetX = 0;
  std::int32_t scissorBoxOffsetY = 0;
  // Holds at most one copy for an address, whatever its size or format, while copyTextures below
  // can hold several. Code that drops copies of an address has to consider both maps.
  absl::flat_hash_map<const void*, CopyTextureRef> copyTexturesByPtr;
  absl::flat_hash_map<CopyTextureKey, CopyTextureRef> copyTextures;
  std::shared_ptr<gfx::TextureRef> displayCopyTexture;
  // A bare handle: copying or destroying a GXState neither adds nor releases a reference, unlike
  // the shared texture above.
  WGPUBindGroup displayCopyBindGroup = nullptr;
  u32 displayCopyTexWidth = 0;
  u32 displayCopyTexHeight = 0;
  bool depthTest = true;
  bool zFreeze = false;
  std::array<float, 4> zFreezeRef{};
  bool depthUpdate = true;
  bool colorUpdate = true;
  bool alphaUpdate = true;
  u8 numChans = 0;
  u8 numIndStages = 0;
  u8 numTevStages = 0;
  u8 numTexGens = 0;
  bool stateDirty = true;
  // Each default-constructed state draws its own number, but a copied state carries the epoch of
  // its source. Call new_epoch() on a copy that is then changed, or the two cannot be told apart
  // by epoch.
  u32 stateEpoch = next_gx_state_epoch();
  std::array<u32, 256> bpRegs = default_bp_regs();
  std::array<u32, 96> xfRegs{};
  std::array<u64, 2> xfRegsKnown{};

  // Draws a new epoch into stateEpoch.
  void new_epoch() { stateEpoch = next_gx_state_epoch(); }

 private:
  static std::array<TexGen, 8> default_tex_gens() {
    std::array<TexGen, 8> g{};
    // Texgen 0 reads source 4 and texgen 7 source 11; the remaining fields keep the TexGen
    // defaults.
    for (u32 i = 0; i < 8; ++i) g[i].src = 4 + i;
    return g;
  }
  static std::array<u32, 256> default_bp_regs() {
    std::array<u32, 256> r{};
    r[0x00] = 0xFF000000;  // the first genMode write always counts as a change
    r[0xFE] = 0xFFFFFF;    // no write mask pending
    return r;
  }
};

extern GXState g_gxState;

}  // namespace halden::gx
