// EFB texture copies kept on the GPU under their guest destination: finding
// the copy a texture object samples, marking copies sampled, eviction, the
// copy pool and the display copy shown by presentation.
#pragma once
#include <atomic>
#include <cstddef>

#include "halden/gfx/gx_state.h"
#include "halden/gx_texture_object.h"

namespace halden::gx {

// Counted by the copy API; HaldenTakeCopyStats reads and zeroes them.
extern std::atomic<u64> g_statCopies;
extern std::atomic<u64> g_statCopyCreates;
// Non-zero while the software bounding box accumulates.
extern int g_qxmBBoxArmed;

// The copy texture the object samples, or null. The pointer stays valid until
// the copy maps next change.
const GXState::CopyTextureRef* find_copy_texture_for_texobj(const GXTexObj_& obj);
GXState::CopyTextureRef* find_cached_copy_texture(const void* dest, const GXTexObj_& obj);
bool copy_ref_matches_texobj(const GXState::CopyTextureRef& ref, const GXTexObj_& obj);
void mark_copy_texture_sampled(const void* dest, GXState::CopyTextureRef& ref);
void notify_copy_texture_created();
void clear_copy_texture_cache();
void clear_display_copy_cache();
void set_display_copy_present_source();

// The game destroyed a copy destination.
void evict_copy_texture(const void* dest);
// Removes pooled copy textures of dest (all of them for null).
void prune_copy_texture_pool(const void* dest);
// The pool lives with the copy code above the renderer, which installs its
// pruning here for clear_copy_texture_cache (without it nothing is pooled).
void install_copy_pool_pruner(void (*prune)(const void* dest));
std::size_t copy_texture_pool_size();

}  // namespace halden::gx
