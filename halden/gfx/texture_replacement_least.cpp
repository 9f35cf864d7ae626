// Least form of texture replacement: no packs are loaded, so the button-icon
// style is only remembered and no texture has a replacement.
#include "halden/gfx/texture_replacement.h"

namespace halden::gfx::texture_replacement {
namespace {
std::int32_t g_buttonIconStyle = 0;
}
void set_button_icon_style(std::int32_t style) { g_buttonIconStyle = style; }
bool take_button_icon_style_change() { return false; }
std::shared_ptr<TextureRef> find_replacement(const GXTexObj_&) { return nullptr; }
}  // namespace halden::gfx::texture_replacement
