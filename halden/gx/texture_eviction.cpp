// What the decoder's destroy and invalidate packets do to the GX state itself;
// the texture caches add their own eviction here as they come.
#include "halden/gx/command_processor.h"

namespace halden::gx {

void evict_texture_object(u32 id) {
  for (GXTexObj_& t : g_gxState.loadedTextures)
    if (t.id == id) t.flags |= 0x80;
}

void evict_tlut_object(u32 identity) {
  for (TlutSlot& t : g_gxState.tluts)
    if (t.identity == identity) t.flags |= 0x80;
}

void invalidate_static_texture_cache() {}

void evict_copy_texture(const void* dest) {
  GXState& s = g_gxState;
  s.copyTexturesByPtr.erase(dest);
  absl::erase_if(s.copyTextures, [dest](const auto& kv) { return kv.first.dest == dest; });
}

}  // namespace halden::gx
