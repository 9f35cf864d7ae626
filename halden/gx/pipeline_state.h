// The pipeline, shader info and uniform layout of a draw under the current GX
// state, behind a one-entry memo keyed by the state epoch and a 1024-slot
// table keyed by a hash of the whole configuration.
#pragma once
#include <cstdint>

#include "halden/gfx/shader_info.h"

namespace halden::gx {

struct PipelineState {
  u64 pipeline = 0;
  u64 configHash = 0;
  u32 dstAlpha = 0xFFFFFFFFu;
  bool readsDepth = false;  // the draws test depth
  ShaderInfo info{};
};

}  // namespace halden::gx

namespace halden::gx::fifo {

// Valid until the slot is taken by another configuration: copy what you keep.
const PipelineState* resolve_pipeline_state(GXPrimitive prim, GXVtxFmt fmt);
const PipelineState* cached_pipeline_state(const PipelineConfig& config);

}  // namespace halden::gx::fifo
