/*
 * Finds the pipeline and shader info for a draw, doing as little work as the state allows. A draw
 * that repeats the last key is answered from the memo; otherwise the full configuration is built,
 * hashed and looked up in a direct-mapped table, whose slot is refilled on a miss. Results point
 * into that table, so a later miss on the same slot overwrites them.
 */
#include "halden/gx/pipeline_state.h"

#include <cstring>
#include <new>

#include <xxhash.h>

#include "halden/gfx/device.h"
#include "halden/gfx/pipeline_cache.h"

namespace halden::gx::fifo {
namespace {

struct Slot {
  bool valid = false;
  u32 generation = 0;  // of the pipeline cache that knows `state.pipeline`
  PipelineConfig config;
  u64 key = 0;
  PipelineState state;
};

struct Memo {
  const PipelineState* state = nullptr;
  u64 configHash = 0;  // the slot may have been taken since
  u32 epoch = 0, samples = 0, prim = 0, fmt = 0, generation = 0;
};

Slot* slots() {
  static Slot* table = new Slot[1024];
  return table;
}

Memo g_memo;

}  // namespace

const PipelineState* cached_pipeline_state(const PipelineConfig& config) {
  const u64 key = XXH3_64bits_withSeed(&config, sizeof(config), 1);
  const u32 generation = gfx::pipeline_cache_generation();
  // The low ten bits of the hash pick the slot; there is no probing, so two configurations that
  // share them evict each other.
  Slot& slot = slots()[key & 0x3FF];
  // The generation is tested because a stored pipeline belongs to one cache generation, and the
  // byte comparison settles equal hashes.
  if (slot.valid && slot.generation == generation && slot.key == key &&
      std::memcmp(&slot.config, &config, sizeof(config)) == 0)
    return &slot.state;
  slot.valid = true;
  slot.generation = generation;
  std::memcpy(&slot.config, &config, sizeof(config));
  slot.key = key;
  slot.state.pipeline = gfx::pipeline_ref(config);
  slot.state.configHash = key;
  slot.state.dstAlpha = config.dstAlpha;
  slot.state.readsDepth = config.depthCompare != 0;
  slot.state.info = build_shader_info(config.shaderConfig);
  return &slot.state;
}

const PipelineState* resolve_pipeline_state(GXPrimitive prim, GXVtxFmt fmt) {
  const u32 samples = gfx::get_sample_count();
  const u32 epoch = g_gxState.stateEpoch;
  const u32 generation = gfx::pipeline_cache_generation();
  Memo& m = g_memo;
  // A retaken slot changes configHash in place, so the memo's own copy exposes it.
  if (m.state && m.state->configHash == m.configHash && m.epoch == epoch && m.samples == samples &&
      m.prim == u32(prim) && m.fmt == fmt && m.generation == generation)
    return m.state;
  // Every byte zero first, then the defaults: the record is compared whole.
  alignas(PipelineConfig) unsigned char storage[sizeof(PipelineConfig)] = {};
  PipelineConfig* config = new (storage) PipelineConfig;
  populate_pipeline_config(*config, prim, fmt);
  m.state = cached_pipeline_state(*config);
  m.configHash = m.state->configHash;
  m.epoch = epoch;
  m.samples = samples;
  m.prim = u32(prim);
  m.fmt = fmt;
  m.generation = generation;
  return m.state;
}

}  // namespace halden::gx::fifo
