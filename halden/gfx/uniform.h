// The per-draw uniform block of a GX shader, written from the GX state in
// exactly the layout the generated "struct Uniform" declares for the same
// shader info.
#pragma once
#include <cstdint>

#include "halden/gfx/device.h"
#include "halden/gfx/shader_info.h"
#include "halden/gfx/draw_data.h"

namespace halden::gx {

// How far a co-planar draw's frozen depth lies toward the viewer, in GX clip
// depth (a share of the viewport's depth range). Plane and surface disagree
// by a few float32 steps of values near 1, the coarsest the range holds
// (2^-24 below 1, 2^-23 at 1): 1e-7 still loses pixels, 2^-21 holds with room.
inline constexpr float kFrozenDepthLead = 0x1p-21f;

// Scales the LOD bias of textures with their own mip chains by the render scale.
extern bool enableLodBias;

struct UniformResult {
  gfx::Range range;
  InterpolationRecord interpolation;
};

UniformResult build_uniform(const ShaderInfo& info, u32 vtxStart, const BindGroupRanges& ranges,
                            const FrameInterpolationDrawIdentity& identity, bool interpolate, u16 pnMask);

}  // namespace halden::gx
