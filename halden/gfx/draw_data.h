// The draws the command processor records for the renderer, the counters
// both keep, and the command FIFO the renderer drains before it reads back.
#pragma once
#include <cstdint>

#include "halden/command_processor.h"
#include "halden/gfx/device.h"
#include "halden/gfx/gx_state.h"

namespace halden::gx {

// Bumped whenever staged array ranges stop being valid.
extern u32 g_arrayUploadEpoch;

// Where each indexed array of a draw was staged: GX_VA_POS, GX_VA_NRM,
// GX_VA_CLR0, GX_VA_CLR1, GX_VA_TEX0..7; an array not indexed has {0, 0}.
struct BindGroupRanges {
  gfx::Range vaRanges[12]{};
};

// Identity of a draw across frames for frame interpolation; all zero when it is off.
struct FrameInterpolationDrawIdentity {
  u64 combined = 0;
  u64 pipelineHash = 0;
  u64 bindGroupHash = 0;
  u64 matrixIndexHash = 0;
};

struct BindGroupResult {
  u64 id = 0;  // 0: no texture group
  WGPUBindGroup handle = nullptr;
};

// One recorded GX draw: an indexed (for lines and points, instanced) draw of
// staged vertices with its uniform block and texture group.
struct DrawData {
  u64 pipeline = 0;
  gfx::Range vertRange;
  gfx::Range idxRange;
  gfx::Range uniformRange;
  InterpolationRecord interpolation;
  u32 vertexCount = 0;
  u32 indexCount = 0;
  u32 instanceCount = 1;
  bool expandedPrimitive = false;
  bool readsDepth = false;  // tests depth: the EFB's depth must be cleared first
  BindGroupResult bindGroups;
  u32 dstAlpha = 0xFFFFFFFFu;
};

// Texture and copy caches learn that the game destroyed an object.
void evict_texture_object(u32 id);
void evict_tlut_object(u32 identity);
void invalidate_static_texture_cache();

}  // namespace halden::gx

namespace halden::gfx {
// The GX command FIFO lives above the renderer and installs these: its pending
// bytes and the drain that decodes them. Without them there is no FIFO.
struct FifoHooks {
  std::uint32_t (*pendingBytes)() = nullptr;
  void (*drain)() = nullptr;
};
void install_fifo_hooks(const FifoHooks& hooks);
std::uint32_t fifo_pending_bytes();
void drain_fifo();
}  // namespace halden::gfx
