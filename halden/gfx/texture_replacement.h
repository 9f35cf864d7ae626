// Texture replacement as the renderer interface reaches it.
#pragma once
#include <cstdint>
#include <memory>

struct GXTexObj_;
namespace halden::gfx {
struct TextureRef;
}

namespace halden::gfx::texture_replacement {
void set_button_icon_style(std::int32_t style);
// True once after the requested button-icon style changed.
bool take_button_icon_style_change();
// The replacement texture of a texture object; null without one.
std::shared_ptr<TextureRef> find_replacement(const GXTexObj_& obj);
}
