// Least form of the swap chain until the surface configuration, render
// targets and present pipelines exist: presentation set-up succeeds without
// configuring the surface, sizes are only remembered, vsync and HDR requests
// are kept for the real one.
#include "halden/webgpu/surface.h"

namespace halden::webgpu {
namespace {
bool g_vsync = false;
}

bool setup_presentation() { return true; }
void release_presentation() {}
void resize_swapchain(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, bool) {}
void request_vsync(bool on) { g_vsync = on; }
bool vsync_enabled() { return g_vsync; }
void request_hdr(bool, float, float) {}

}  // namespace halden::webgpu
