// Least form of texture replacement: no packs are loaded, so the button-icon
// style is only remembered.
#include "halden/gfx/texture_replacement.h"

namespace halden::gfx::texture_replacement {
namespace {
std::int32_t g_buttonIconStyle = 0;
}
void set_button_icon_style(std::int32_t style) { g_buttonIconStyle = style; }
}  // namespace halden::gfx::texture_replacement
