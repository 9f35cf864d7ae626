// Least form of the palette conversions until the GX renderer's pass lands:
// a queued conversion records nothing.
#include "halden/gfx/tex_palette_conv.h"

namespace halden::gfx::tex_palette_conv {
void initialize() {}
void shutdown() {}
void run(WGPUCommandEncoder, const ConvRequest&) {}
}  // namespace halden::gfx::tex_palette_conv
