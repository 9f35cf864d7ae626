// The per-draw uniform block of a GX shader, written from the GX state in
// exactly the layout the generated "struct Uniform" declares for the same
// shader info.
#pragma once
#include <cstdint>

#include "halden/gfx/device.h"
#include "halden/gfx/shader_info.h"
#include "halden/gfx/draw_data.h"

namespace halden::gx {

// Scales the LOD bias of textures with their own mip chains by the render scale.
extern bool enableLodBias;

struct UniformResult {
  gfx::Range range;
  InterpolationRecord interpolation;
};

UniformResult build_uniform(const ShaderInfo& info, u32 vtxStart, const BindGroupRanges& ranges,
                            const FrameInterpolationDrawIdentity& identity, bool interpolate, u16 pnMask);

}  // namespace halden::gx
