// Viewport and scissor in the game's frame-buffer coordinates and their
// mapping into render-target pixels.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "halden/gfx/gx_state.h"

namespace halden::gfx {
struct TextureRef;
}

namespace halden::gx {

struct FbSize {
  u32 width = 0;
  u32 height = 0;
};

struct MappedRenderState {
  webgpu::Viewport viewport;
  gfx::ClipRect scissor;
};

struct ScissorRange {
  std::int32_t shift = 0;
  std::int32_t start = 0;
  std::int32_t end = 0;
};

struct PatchTarget {
  std::shared_ptr<gfx::TextureRef> texture;
  u32 x = 0;
  u32 y = 0;
};

FbSize logical_fb_size();
MappedRenderState map_logical_render_state();
webgpu::Viewport map_logical_viewport(const webgpu::Viewport& vp);
gfx::ClipRect map_logical_scissor(const gfx::ClipRect& rect);
void set_logical_viewport(const webgpu::Viewport& vp);
void set_logical_scissor(const gfx::ClipRect& rect);
void set_render_viewport(const webgpu::Viewport& vp);
void set_render_scissor(const gfx::ClipRect& rect);

// The static texture made from a guest block, for each texture that covers
// address; its source cache is kept by the texture cache.
struct StaticTextureSource {
  std::shared_ptr<gfx::TextureRef> texture;
  const void* data = nullptr;
  u32 width = 0;
  u32 height = 0;
  u32 format = 0;
  u32 mips = 0;
  u32 byteSize = 0;  // the texture's buffer size in guest memory
};
std::vector<PatchTarget> find_patch_targets(const void* address,
                                            const std::vector<StaticTextureSource>& sources);
// The cached static textures whose guest bytes cover address.
std::vector<StaticTextureSource> static_texture_sources(const void* address);

namespace detail {
gfx::ClipRect scale_logical_scissor_rect(const gfx::ClipRect& r);
std::array<ScissorRange, 9> compute_scissor_ranges(int lo, int hi, int offset, int size, u32& count);
void apply_logical_render_state();
void reapply_after_resize();
}  // namespace detail

}  // namespace halden::gx
