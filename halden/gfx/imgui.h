// The one Dear ImGui context of the process, bound to the SDL window and to
// either our WebGPU backend (drawing into the presentation images) or, on the
// Null back end, SDL's renderer. The frame encoding calls render_frame_data()
// when a frame is sealed and render(pass) in a pass of its own over the
// presentation image, after the picture.
#pragma once
#include <SDL.h>

#include <cstdint>

#include "halden/halden.h"
#include "halden/gfx/imgui_wgpu.h"

namespace halden::imgui {
void create_context();
// After the device and the swap chain exist; `surfaceFormat` is the
// presentation images' format.
void initialize(WGPUTextureFormat surfaceFormat = WGPUTextureFormat_RGBA8Unorm);
// The same on a device of the caller's (offscreen, no window needed).
void initialize_with(const wgpu::InitInfo& device);
void shutdown();
// Sees every SDL event before the pump turns it into records; ImGui's answer.
bool process_event(const SDL_Event& event);
bool wants_capture_event(const SDL_Event& event);
// Opens the ImGui frame (main thread or frame worker, under the GPU mutex).
void new_frame(const HaldenWindowSize& size);
// Builds this frame's draw data once.
void render_frame_data();
// Draws the overlay into `pass` (SDL-renderer mode draws and presents with SDL).
void render(WGPURenderPassEncoder pass);
// A copy of a width x height RGBA8 picture as an ImGui texture id; 0 (with a
// warning) for an empty or oversized picture or no pixels.
std::uint64_t add_texture(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba);

// Pixel size over window size per axis, 1 where the window size is 0.
struct Scale {
  float x, y;
};
Scale frame_buffer_scale(const HaldenWindowSize& size);
}  // namespace halden::imgui
