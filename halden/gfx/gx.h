// The GX renderer's shared GPU objects and per-draw work: start-up and stop,
// sampled-texture resolution and its caches, texture bind groups, pipelines
// of GX configurations and of the EFB clear, and the encoding of recorded
// draws into a render pass.
#pragma once
#include <cstdint>

#include <absl/container/flat_hash_set.h>

#include "halden/gfx/byte_buffer.h"
#include "halden/gfx/pipeline_config.h"
#include "halden/gfx/shader_info.h"
#include "halden/gfx/draw_data.h"

namespace halden {
// Installed by the runtime: a value that changes whenever any byte of the
// range was written (all ones for an untracked range); null when none.
extern std::uint64_t (*g_guestWriteGenerationHook)(const void* host, std::uint64_t length);
// Installed by the runtime: told of every range the renderer wrote; null when none.
extern void (*g_guestWriteNotifyHook)(const void* host, std::uint64_t length);
}

namespace halden::gx {

// Creates the texture bind group layout, the empty sampler, texture and bind
// group and the GX pipeline layout (after the device's own layouts exist).
void initialize();
// Releases the GX-side GPU state and empties the texture caches.
void shutdown();

extern WGPUBindGroup g_emptyTextureBindGroup;
WGPUBindGroupLayout texture_bind_group_layout();
WGPUPipelineLayout gx_pipeline_layout();

const gfx::TextureBind& get_texture(u32 map);

// Binds every map the shader samples to a GPU texture (or leaves it empty).
void resolve_sampled_textures(const ShaderInfo& info);
// The texture group of a draw; {0, null} when the shader samples nothing.
BindGroupResult build_bind_groups(const ShaderInfo& info);

// Changes whenever the set of copy textures changes (never 0); a wrap
// forgets every remembered copy miss.
u64 copy_texture_state_revision();
void bump_copy_texture_state_revision();
void set_copy_texture_state_revision(u64 revision);

// The content check of a cached source: unchanged when the sizes agree and
// the guest-write generation vouches for the bytes or their XXH3-64 hash
// matches (then the new generation is stored).
bool texture_bytes_unchanged(const void* p, u64 size, u64 storedSize, u64 storedHash, u64& storedGeneration);

// Palette expansions of colour-indexed copies: those made from the given copy
// textures (evicted copies), or all of them.
void drop_dynamic_palettes_of(const absl::flat_hash_set<const gfx::TextureRef*>& sources);
void clear_dynamic_palettes();

// Counters the texture tests read.
struct TextureCacheStats {
  u64 validationRevision;
  u64 stamps;
  u64 objectEntries, tlutEntries, sourceEntries, paletteSourceEntries;
  u64 dynamicPalettes;  // over every palette entry
};
TextureCacheStats texture_cache_stats();
// Sets the validation revision (tests of its wrap-around).
void set_texture_validation_revision(u64 revision);

// Pipelines.
WGPURenderPipeline create_pipeline(const PipelineConfig& config);
WGPURenderPipeline build_pipeline(const PipelineConfig& config, ArrayRef<WGPUVertexBufferLayout> vertexBuffers,
                                  WGPUShaderModule module, const char* label);
void clear_shader_module_cache();
// Modules generated since start (tests of the one-generation rule).
u64 shader_modules_generated();

struct DrawEncodeState {
  u64 pipeline = ~u64{0};
  WGPUBindGroup textureBindGroup = nullptr;
  bool indexBufferSet = false;
};
void render(const DrawData& data, WGPURenderPassEncoder pass, DrawEncodeState& state, bool persistent,
            const gfx::Range* uniformRange);

}  // namespace halden::gx

namespace halden::gfx::clear {

struct DrawData {
  std::uint64_t pipeline = 0;
  Range uniformRange;  // the first f32 there is the clear depth
  double color[4]{};
  bool hasScissor = false;
  ClipRect scissor{};
};

WGPURenderPipeline create_pipeline(const PipelineConfig& config);
void render(const DrawData& data, WGPURenderPassEncoder pass, const WGPUExtent3D& size,
            std::uint64_t& boundPipeline);

}  // namespace halden::gfx::clear
