// The render mode the game's video layer reported, which the frame-buffer
// size follows. Guarded by one mutex: the frame worker and the presenter read
// it through the window sizes.
#pragma once
#include <cstdint>

#include "halden/halden.h"

namespace halden::vi {

struct Size {
  std::uint32_t width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

// Stores the mode (null forgets it) and asks for a frame-buffer resize when
// its sizes changed.
void configure(const GXRenderModeObj* mode);
// (max(fbWidth, 640), max(efbHeight, 528)), or 640 x 528 before the first mode;
// configured_fb_size() in halden/gfx/device.h packs the same into one word.
Size render_mode_size();
// (fbWidth, efbHeight) unchanged, or 640 x 528 before the first mode.
Size visible_fb_size();
// The mode's pixel-aspect correction; 1 before the first mode.
float present_aspect_correction();

}  // namespace halden::vi
