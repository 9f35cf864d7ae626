// The GPU texture bound to one texture map for the current draw.
#pragma once
#include <memory>

#include "halden/gx/gx_texture_object.h"

namespace halden::gfx {

struct TextureRef;

struct TextureBind {
  std::shared_ptr<TextureRef> texture;
  GXTexObj_ texObj;
};

}  // namespace halden::gfx
