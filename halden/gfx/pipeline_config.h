// The keys of GX and clear render pipelines. They are hashed, compared and
// stored byte for byte (pipeline ids, the shader-module cache, the pipeline
// cache database), so every field sits at a fixed offset and every byte no
// field covers is zero: the layouts below are a storage format.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "halden/gx_enums.h"
#include "halden/gfx/gx_state.h"

namespace halden::gx {

using GXVtxFmt = std::uint32_t;

struct AttrConfig {
  u8 attrType = 0;
  u8 count = 0xFF;
  u8 compType = 0xFF;
  u8 offset = 0;
  u8 stride = 0;
  u8 frac = 0;
  u8 littleEndian = 1;
  u8 groups = 0;
};

struct ShaderConfig {
  u8 fogType = 0;
  u8 vertexSize = 0;
  // bits 0-1 primitive kind (0 triangles, 1 lines, 2 line strip, 3 points),
  // bit 2 dual texture transform, bit 3 fog range adjustment, bit 4 z-freeze plane
  u8 flags = 0;
  u8 numTexGens = 0;
  // bits 0-23 bias, 24-25 format, 26-27 operation (1 add, 2 replace)
  u32 zTexture = 0;
  AttrConfig attrs[GX_VA_MAX_ATTR]{};
  TevSwap tevSwapTable[4]{{0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}};
  TevStage tevStages[16]{};
  u32 numTevStages = 0;
  ColorChannelConfig colorChannels[4]{};  // COLOR0, COLOR1, ALPHA0, ALPHA1
  TexGen texGens[8]{};
  AlphaCompare alphaCompare{};
  IndStage indStages[4]{};
  u32 numIndStages = 0;

  ShaderConfig() = default;
};

struct PipelineConfig {
  u32 version = 20;
  u32 msaaSamples = 1;
  ShaderConfig shaderConfig{};
  u32 depthFunc = 0;
  u32 cullMode = 0;
  u32 blendMode = 0;
  u32 blendFacSrc = 0;
  u32 blendFacDst = 0;
  u32 blendOp = 0;
  u32 pixelFormat = 0;
  u32 dstAlpha = 0;
  u8 depthCompare = 0;
  u8 depthUpdate = 0;
  u8 alphaUpdate = 0;
  u8 colorUpdate = 0;
};

inline constexpr u32 kPipelineConfigVersion = 20;

#define HALDEN_AT(T, f, o) static_assert(offsetof(T, f) == (o), #T "::" #f)
static_assert(std::is_trivially_copyable_v<AttrConfig> && sizeof(AttrConfig) == 8);
static_assert(sizeof(TevPass) == 16 && sizeof(TevSwap) == 16);
static_assert(std::is_trivially_copyable_v<TevOp> && sizeof(TevOp) == 20);
HALDEN_AT(TevOp, op, 0); HALDEN_AT(TevOp, bias, 4); HALDEN_AT(TevOp, scale, 8);
HALDEN_AT(TevOp, outReg, 12); HALDEN_AT(TevOp, clamp, 16); HALDEN_AT(TevOp, pad, 17);
static_assert(std::is_trivially_copyable_v<TevStage> && sizeof(TevStage) == 132);
HALDEN_AT(TevStage, colorPass, 0); HALDEN_AT(TevStage, alphaPass, 16);
HALDEN_AT(TevStage, colorOp, 32); HALDEN_AT(TevStage, alphaOp, 52);
HALDEN_AT(TevStage, kcSel, 72); HALDEN_AT(TevStage, kaSel, 76);
HALDEN_AT(TevStage, texCoordId, 80); HALDEN_AT(TevStage, texMapId, 84);
HALDEN_AT(TevStage, channelId, 88); HALDEN_AT(TevStage, tevSwapRas, 92);
HALDEN_AT(TevStage, tevSwapTex, 96); HALDEN_AT(TevStage, indTexStage, 100);
HALDEN_AT(TevStage, indFormat, 104); HALDEN_AT(TevStage, indBiasSel, 108);
HALDEN_AT(TevStage, indAlphaSel, 112); HALDEN_AT(TevStage, indMtxId, 116);
HALDEN_AT(TevStage, indWrapS, 120); HALDEN_AT(TevStage, indWrapT, 124);
HALDEN_AT(TevStage, indUtcLod, 128); HALDEN_AT(TevStage, indAddPrev, 129);
HALDEN_AT(TevStage, pad, 130);
static_assert(std::is_trivially_copyable_v<ColorChannelConfig> && sizeof(ColorChannelConfig) == 20);
HALDEN_AT(ColorChannelConfig, matSrc, 0); HALDEN_AT(ColorChannelConfig, ambSrc, 4);
HALDEN_AT(ColorChannelConfig, diffFn, 8); HALDEN_AT(ColorChannelConfig, attnFn, 12);
HALDEN_AT(ColorChannelConfig, lightingEnabled, 16);
static_assert(std::is_trivially_copyable_v<TexGen> && sizeof(TexGen) == 20);
HALDEN_AT(TexGen, type, 0); HALDEN_AT(TexGen, src, 4); HALDEN_AT(TexGen, mtx, 8);
HALDEN_AT(TexGen, postMtx, 12); HALDEN_AT(TexGen, normalize, 16); HALDEN_AT(TexGen, inputFormAB11, 17);
static_assert(sizeof(AlphaCompare) == 20 && sizeof(IndStage) == 16);
HALDEN_AT(AlphaCompare, ref0, 4); HALDEN_AT(AlphaCompare, op, 8); HALDEN_AT(AlphaCompare, comp1, 12);
static_assert(std::is_trivially_copyable_v<ShaderConfig> && sizeof(ShaderConfig) == 2724);
HALDEN_AT(ShaderConfig, fogType, 0); HALDEN_AT(ShaderConfig, vertexSize, 1);
HALDEN_AT(ShaderConfig, flags, 2); HALDEN_AT(ShaderConfig, numTexGens, 3);
HALDEN_AT(ShaderConfig, zTexture, 4); HALDEN_AT(ShaderConfig, attrs, 8);
HALDEN_AT(ShaderConfig, tevSwapTable, 216); HALDEN_AT(ShaderConfig, tevStages, 280);
HALDEN_AT(ShaderConfig, numTevStages, 2392); HALDEN_AT(ShaderConfig, colorChannels, 2396);
HALDEN_AT(ShaderConfig, texGens, 2476); HALDEN_AT(ShaderConfig, alphaCompare, 2636);
HALDEN_AT(ShaderConfig, indStages, 2656); HALDEN_AT(ShaderConfig, numIndStages, 2720);
static_assert(std::is_trivially_copyable_v<PipelineConfig> && sizeof(PipelineConfig) == 2768);
// No hidden padding anywhere: every byte belongs to a field.
static_assert(std::has_unique_object_representations_v<PipelineConfig>);
HALDEN_AT(PipelineConfig, version, 0); HALDEN_AT(PipelineConfig, msaaSamples, 4);
HALDEN_AT(PipelineConfig, shaderConfig, 8); HALDEN_AT(PipelineConfig, depthFunc, 2732);
HALDEN_AT(PipelineConfig, cullMode, 2736); HALDEN_AT(PipelineConfig, blendMode, 2740);
HALDEN_AT(PipelineConfig, blendFacSrc, 2744); HALDEN_AT(PipelineConfig, blendFacDst, 2748);
HALDEN_AT(PipelineConfig, blendOp, 2752); HALDEN_AT(PipelineConfig, pixelFormat, 2756);
HALDEN_AT(PipelineConfig, dstAlpha, 2760); HALDEN_AT(PipelineConfig, depthCompare, 2764);
HALDEN_AT(PipelineConfig, depthUpdate, 2765); HALDEN_AT(PipelineConfig, alphaUpdate, 2766);
HALDEN_AT(PipelineConfig, colorUpdate, 2767);

// Fills a default-constructed record from g_gxState for one draw.
void populate_pipeline_config(PipelineConfig& config, GXPrimitive primitive, GXVtxFmt fmt);

// True exactly for records populate_pipeline_config makes from a GX state the
// shader generator supports: every field in range, every normalised field at
// its normal value, every padding byte zero. Stored records are checked with it.
bool validate_pipeline_config(const PipelineConfig& config);
bool validate_shader_config(const ShaderConfig& config);

// Component count and component byte size of a vertex attribute format; an
// unsupported combination ends the process. The try_ forms return 0 instead.
u8 comp_cnt_count(GXAttr attr, GXCompCnt cnt);
u8 comp_type_size(GXAttr attr, GXCompType type);
u8 try_comp_cnt_count(u32 attr, u32 cnt);
u8 try_comp_type_size(u32 attr, u32 type);

}  // namespace halden::gx

namespace halden::gfx {

enum class ShaderType : std::uint32_t { Clear = 0, GX = 1 };

namespace clear {
struct PipelineConfig {
  std::uint32_t version = 3;
  std::uint32_t msaaSamples = 1;
  std::uint8_t clearColor = 0;
  std::uint8_t clearAlpha = 0;
  std::uint8_t clearDepth = 0;
  std::uint8_t pad = 0;
};
static_assert(std::is_trivially_copyable_v<PipelineConfig> && sizeof(PipelineConfig) == 12);
static_assert(std::has_unique_object_representations_v<PipelineConfig>);
HALDEN_AT(PipelineConfig, msaaSamples, 4);
HALDEN_AT(PipelineConfig, clearColor, 8);
HALDEN_AT(PipelineConfig, clearAlpha, 9);
HALDEN_AT(PipelineConfig, clearDepth, 10);
}  // namespace clear

}  // namespace halden::gfx
#undef HALDEN_AT
