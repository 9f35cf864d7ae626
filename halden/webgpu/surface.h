// The window surface, and the presentation set-up that the device start-up
// finishes with.
#pragma once
#include <SDL.h>

#include <cstdint>
#include <memory>

#include "halden/webgpu/handles.h"

namespace halden::webgpu {

extern Surface g_surface;         // absent while the window is not presentable
extern bool g_surfaceConfigured;  // wgpuSurfaceConfigure ran since the surface was made

// Both under the window's surface lock.
bool create_surface();
// Unconfigures and releases the surface, then waits (at most 1 s) for the queue.
void release_surface();

namespace utils {
// The surface source for the window (an Xlib window), or empty.
std::shared_ptr<WGPUChainedStruct> SetupWindowAndGetSurfaceDescriptor(SDL_Window* window);
}

// Presentation (swapchain_least.cpp until the swap chain exists).
// Reads the surface capabilities and configures the first swap chain.
bool setup_presentation();
// Releases what setup_presentation made.
void release_presentation();
void resize_swapchain(std::uint32_t width, std::uint32_t height, std::uint32_t surfaceWidth,
                      std::uint32_t surfaceHeight, bool force);
void request_vsync(bool on);
bool vsync_enabled();
void request_hdr(bool enabled, float whiteNits, float peakNits);

}  // namespace halden::webgpu
