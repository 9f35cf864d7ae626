// What the decoder's destroy-copy packet does to the GX state itself.
#include "halden/gx/command_processor.h"

namespace halden::gx {

void evict_copy_texture(const void* dest) {
  GXState& s = g_gxState;
  s.copyTexturesByPtr.erase(dest);
  absl::erase_if(s.copyTextures, [dest](const auto& kv) { return kv.first.dest == dest; });
}

}  // namespace halden::gx
