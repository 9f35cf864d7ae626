// What a GX shader uses: the one record that both the generated uniform
// struct and the bytes written for each draw are derived from.
#pragma once
#include <bit>
#include <cstdint>
#include <stdexcept>

#include "halden/gfx/pipeline_config.h"

namespace halden::gx {

// A fixed-width bit set in one 64-bit word; setting a bit past the width is
// the standard out-of-range error.
template <u32 N>
struct BitSet {
  u64 bits = 0;
  void set(u64 i) {
    if (i >= N) throw std::out_of_range("bitset set argument out of range");
    bits |= u64{1} << i;
  }
  bool test(u64 i) const { return i < N && (bits >> i & 1); }
  bool any() const { return bits != 0; }
  u32 count() const { return u32(std::popcount(bits)); }
  bool operator==(const BitSet&) const = default;
};

// Matrix id of the current position matrix in a slot list.
inline constexpr u8 kCurrentPnMtx = 0xFE;
// Largest uniform block a GX draw may need.
inline constexpr u32 MaxUniformSize = 4096;

struct ShaderInfo {
  BitSet<8> sampledTexCoords;
  BitSet<8> sampledTextures;
  BitSet<4> sampledKColors;
  BitSet<2> sampledColorChannels;
  BitSet<4> loadsTevRegColor;
  BitSet<4> loadsTevRegAlpha;
  BitSet<4> writesTevRegColor;
  BitSet<4> writesTevRegAlpha;
  BitSet<20> usesPTTexMtx;
  BitSet<26> indexedAttributes;
  BitSet<4> sampledIndStages;
  BitSet<8> indStageTextures;
  BitSet<3> usesIndTexMtx;
  u8 mtxSlots[20]{};
  u8 mtxSlotOf[20]{};
  u8 nrmMtxSlots[10]{};
  u8 mtxSlotCount = 0;
  u8 nrmMtxSlotCount = 0;
  bool dynamicMtxIndices = false;
  u32 uniformSize = 0;
  u8 usesFog : 1 = 0;
  u8 lightingEnabled : 1 = 0;
  u8 usesZFreeze : 1 = 0;
  u8 primitiveMode : 2 = 0;
};

struct TevStageTextureDependency {
  std::int32_t texCoord = -1;
  std::int32_t texMap = -1;
  bool indirect = false;
  bool readsTexture = false;
  bool hasTexture = false;
};

ShaderInfo build_shader_info(const ShaderConfig& config);

// The light as the uniform block carries it: a direction of unit length (or
// zero) and distance attenuation never all zero.
Light prepare_shader_light(const Light& light);

// Texture coordinate a stage or indirect stage reads: -1 with no texgens,
// else the id when below both the texgen count and 8, else 0.
inline std::int32_t resolve_tex_coord(const ShaderConfig& config, u32 texCoordId) {
  if (config.numTexGens == 0) return -1;
  return texCoordId < config.numTexGens && texCoordId < 8 ? std::int32_t(texCoordId) : 0;
}

// The stage takes part in indirect texturing: its own settings, or the next
// stage adds to its coordinate.
inline bool stage_indirect(const ShaderConfig& config, u32 stage) {
  const TevStage& t = config.tevStages[stage];
  if (t.indMtxId != 0 || t.indWrapS != 0 || t.indWrapT != 0 || t.indAddPrev) return true;
  return stage + 1 < config.numTevStages && config.tevStages[stage + 1].indAddPrev;
}

inline u32 ztex_op(const ShaderConfig& config) { return config.zTexture >> 26 & 3; }

// The last stage that samples a texture map, when z texturing applies; -1 otherwise.
std::int32_t ztex_stage(const ShaderConfig& config);

}  // namespace halden::gx
