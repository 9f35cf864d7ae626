/*
 * Finds, marks and evicts GPU copies of the frame buffer that the game later samples as textures.
 * Copies are recorded in two maps of the shared state: one by destination, size and format, the
 * other by destination alone. A lookup tries the exact key first, then the entry for the address
 * if its shape and format are compatible, and stamps what it finds as sampled. Changes to the maps
 * raise a revision counter, and removal also drops the palette expansions made from the copies.
 * The display copy is kept apart and handed to presentation.
 */
#include <cstdio>
#include <cstdlib>

#include <absl/container/flat_hash_set.h>

#include "halden/gfx/device.h"
#include "halden/gfx/gx.h"
#include "halden/gfx/texture.h"
#include "halden/gfx/draw_data.h"
#include "halden/gfx/copy_textures.h"
#include "halden/webgpu/surface.h"

namespace halden::gx {
namespace {

struct ObjShape {
  u32 width, height, format;
};
ObjShape shape_of(const GXTexObj_& obj) {
  ObjShape s;
  // The packed word holds each side less one, so a field of 0x27F means 640. An explicit size wins
  // when it is not zero.
  s.width = obj.width ? obj.width : ((obj.image0 & 0x3FF) + 1) & 0x3FF;
  s.height = obj.height ? obj.height : (((obj.image0 >> 10) & 0x3FF) + 1) & 0x3FF;
  // Zero is a valid format, so all ones marks an unset one.
  s.format = obj.format != 0xFFFFFFFFu ? obj.format : (obj.image0 >> 20) & 0xF;
  return s;
}

void stamp(GXState::CopyTextureRef& ref, u32 frame) {
  ref.sampledFrame = frame;
  ref.sampled = true;
}

}  // namespace

bool copy_ref_matches_texobj(const GXState::CopyTextureRef& ref, const GXTexObj_& obj) {
  const ObjShape o = shape_of(obj);
  if (!ref.texture || ref.width != o.width || ref.height != o.height) return false;
  if (ref.format == o.format) return true;
  // Compatibility runs one way: a copy in format 0x16 serves an object of format 6, but a copy in
  // format 6 does not serve an object of format 0x16.
  switch (ref.format) {
    case 0x13: case 0x23: case 0x2B: case 0x2C: case 0x3C: return o.format == 3;
    case 0x16: case 0x26: return o.format == 6;
    case 0x20: case 0x30: return o.format == 0;
    case 0x22: return o.format == 2;
    case 0x27: case 0x28: case 0x29: case 0x2A: return o.format == 1 || o.format == 0x27;
    case 0x11: case 0x39: case 0x3A: return o.format == 1;
    default: return false;
  }
}

// Both maps hold their own record of a copy, so the twin of ref is stamped too. It must hold the
// same texture: another copy to the same address has not been sampled.
void mark_copy_texture_sampled(const void* dest, GXState::CopyTextureRef& ref) {
  GXState& s = g_gxState;
  const u32 frame = gfx::current_frame();
  stamp(ref, frame);
  if (auto it = s.copyTexturesByPtr.find(dest); it != s.copyTexturesByPtr.end() && &it->second != &ref &&
                                                it->second.texture == ref.texture)
    stamp(it->second, frame);
  const GXState::CopyTextureKey key{dest, ref.width, ref.height, ref.format};
  if (auto it = s.copyTextures.find(key); it != s.copyTextures.end() && &it->second != &ref &&
                                          it->second.texture == ref.texture)
    stamp(it->second, frame);
}

GXState::CopyTextureRef* find_cached_copy_texture(const void* dest, const GXTexObj_& obj) {
  const ObjShape o = shape_of(obj);
  auto it = g_gxState.copyTextures.find(GXState::CopyTextureKey{dest, o.width, o.height, o.format});
  // An entry without a texture counts as a miss.
  if (it == g_gxState.copyTextures.end() || !it->second.texture) return nullptr;
  mark_copy_texture_sampled(dest, it->second);
  return &it->second;
}

const GXState::CopyTextureRef* find_copy_texture_for_texobj(const GXTexObj_& obj) {
  const void* dest = obj.data;
  if (!dest) return nullptr;
  GXState& s = g_gxState;
  if (GXState::CopyTextureRef* ref = find_cached_copy_texture(dest, obj)) {
    static const bool logStale = std::getenv("PIRROW_LOG_STALE_COPIES") != nullptr;
    // A copy is stale here when it was last resolved in another frame; it is still returned.
    if (logStale && ref->lastResolveFrame != gfx::current_frame()) {
      static u32 lastFrame = 0, count = 0;
      const u32 frame = gfx::current_frame();
      // The count is printed when a stale sample arrives in a later frame: three in frame 10 and
      // one in frame 12 print "frame 10: 3" during frame 12.
      if (frame != lastFrame) {
        if (count) std::fprintf(stderr, "[stalecopy] frame %u: %u stale samples\n", lastFrame, count);
        lastFrame = frame;
        count = 0;
      }
      ++count;
    }
    return ref;
  }
  if (auto it = s.copyTexturesByPtr.find(dest);
      it != s.copyTexturesByPtr.end() && copy_ref_matches_texobj(it->second, obj)) {
    mark_copy_texture_sampled(dest, it->second);
    return &it->second;
  }
  static const bool logMisses = std::getenv("PIRROW_LOG_COPY_MISSES") != nullptr;
  static int logged = 0;
  if (logMisses && logged < 200) {
    const GXState::CopyTextureKey* key = nullptr;
    for (const auto& kv : s.copyTextures)
      if (kv.first.dest == dest) {
        key = &kv.first;
        break;
      }
    const auto byPtr = s.copyTexturesByPtr.find(dest);
    const GXState::CopyTextureRef* d = byPtr == s.copyTexturesByPtr.end() ? nullptr : &byPtr->second;
    // An address that neither map knows is an ordinary texture, not a miss, and does not use up
    // the 200 messages.
    if (key || d) {
      ++logged;
      const ObjShape o = shape_of(obj);
      std::fprintf(stderr, "[copymiss] frame %u tex %p %ux%u fmt %u: copy %ux%u fmt %d, cache key %ux%u fmt %d\n",
                   gfx::current_frame(), dest, o.width, o.height, o.format, d ? d->width : 0, d ? d->height : 0,
                   d ? int(d->format) : -1, key ? key->width : 0, key ? key->height : 0, key ? int(key->format) : -1);
    }
  }
  return nullptr;
}

void notify_copy_texture_created() { bump_copy_texture_state_revision(); }

void evict_copy_texture(const void* dest) {
  GXState& s = g_gxState;
  absl::flat_hash_set<const gfx::TextureRef*> evicted;
  bool removed = false;
  if (auto it = s.copyTexturesByPtr.find(dest); it != s.copyTexturesByPtr.end()) {
    // The address is noted before the erase, as the entry's reference goes with it. The set merges
    // a texture that both maps hold.
    if (it->second.texture) evicted.insert(it->second.texture.get());
    s.copyTexturesByPtr.erase(it);
    removed = true;
  }
  // The compound assignment always runs the erase, so every size and format under dest goes even
  // if the first map had an entry.
  removed |= absl::erase_if(s.copyTextures, [&](const auto& kv) {
               if (kv.first.dest != dest) return false;
               if (kv.second.texture) evicted.insert(kv.second.texture.get());
               return true;
             }) != 0;
  // Palette expansions made from an evicted copy go with it.
  if (!evicted.empty()) drop_dynamic_palettes_of(evicted);
  if (removed) bump_copy_texture_state_revision();
}

void clear_display_copy_cache() {
  GXState& s = g_gxState;
  s.displayCopyTexture.reset();
  // The state keeps a raw handle with one reference. The temporary owner takes it over and drops
  // it at the end of the statement, so the field must be cleared next.
  if (s.displayCopyBindGroup) webgpu::BindGroup release(s.displayCopyBindGroup);
  s.displayCopyBindGroup = nullptr;
  s.displayCopyTexWidth = s.displayCopyTexHeight = 0;
}

namespace {
void (*g_pruneCopyPool)(const void* dest) = nullptr;
}
void install_copy_pool_pruner(void (*prune)(const void* dest)) { g_pruneCopyPool = prune; }

void clear_copy_texture_cache() {
  GXState& s = g_gxState;
  s.copyTexturesByPtr.clear();
  s.copyTextures.clear();
  // Null asks the pruner to empty the whole pool.
  if (g_pruneCopyPool) g_pruneCopyPool(nullptr);
  bump_copy_texture_state_revision();
  clear_display_copy_cache();
  clear_dynamic_palettes();
}

void set_display_copy_present_source() {
  GXState& s = g_gxState;
  const std::shared_ptr<gfx::TextureRef>& t = s.displayCopyTexture;
  if (!t || !t->view) return;
  // Without a presentation pipeline (offscreen devices) only the source is set.
  webgpu::BindGroup group;
  if (webgpu::g_CopyBindGroupLayout)
    group = webgpu::create_copy_bind_group(t->view.get(), webgpu::present_source().sampler.get());
  if (s.displayCopyBindGroup) webgpu::BindGroup release(s.displayCopyBindGroup);
  // The copy takes a second reference and release() leaves it with the state. This must come
  // before the move below, which gives the first one to presentation.
  s.displayCopyBindGroup = webgpu::BindGroup(group).release();
  webgpu::set_present_source_override(std::move(group), t->texture, t->size, t->format);
}

}  // namespace halden::gx
