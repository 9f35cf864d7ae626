// Texture replacement as the renderer interface reaches it.
#pragma once
#include <cstdint>

namespace halden::gfx::texture_replacement {
void set_button_icon_style(std::int32_t style);
}
