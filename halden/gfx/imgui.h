// The one Dear ImGui context of the process, bound to the SDL window and to
// either our WebGPU backend (drawing into the presentation images) or, on the
// Null back end, SDL's renderer. Opening a frame calls new_frame(); sealing it
// calls render_frame_data(), and the presentation encoding render(pass) in a
// pass over the presentation image, after the picture. SDL's renderer wants
// its calls on the thread that made it, so there the main thread draws and
// presents with render_sdl_frame() when the frame ends.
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
// With the frame worker, halden_begin_frame may return before the worker has
// opened it: wait for the worker before the frame's first ImGui call.
void new_frame(const HaldenWindowSize& size);
// Builds this frame's draw data once (nothing without an open ImGui frame).
void render_frame_data();
// Draws the overlay into `pass` (WebGPU mode only).
void render(WGPURenderPassEncoder pass);
// SDL-renderer mode: builds the draw data, clears, draws and presents with
// SDL's renderer; false (doing nothing) in WebGPU mode or without a frame.
bool render_sdl_frame();
// Whether render(pass) would draw anything (WebGPU mode, built draw data with vertices).
bool has_overlay();
// A copy of a width x height RGBA8 picture as an ImGui texture id; 0 (with a
// warning) for an empty or oversized picture or no pixels.
std::uint64_t add_texture(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba);

// Pixel size over window size per axis, 1 where the window size is 0.
struct Scale {
  float x, y;
};
Scale frame_buffer_scale(const HaldenWindowSize& size);
}  // namespace halden::imgui
