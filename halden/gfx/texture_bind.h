// The GPU texture bound to one texture map for the current draw.
#pragma once
#include <memory>

#include "halden/gx_texture_object.h"
#include "halden/webgpu/webgpu_abi.h"

namespace halden::gfx {

struct TextureRef;

struct TextureBind {
  std::shared_ptr<TextureRef> texture;
  GXTexObj_ texObj;

  // The sampler this binding's texture-object sampling state asks for.
  WGPUSamplerDescriptor get_descriptor() const;
};

}  // namespace halden::gfx
