// The window surface, and the presentation set-up that the device start-up
// finishes with.
#pragma once
#include <SDL.h>

#include <cstdint>
#include <memory>
#include <string>

#include "halden/halden.h"
#include "halden/render_types.h"

#include "halden/webgpu/device_globals.h"
#include "halden/webgpu/handles.h"

namespace halden::webgpu {

// Held while the window surface is acquired or rebuilt; the surface mutex
// itself is taken right after it.
struct SurfaceLock {
  SurfaceLock() {}
  ~SurfaceLock() {}
};

// What the surface needs of the window, installed by the window layer (above
// this one). Without it there is no window: nothing to present to.
struct WindowHooks {
  SDL_Window* (*sdlWindow)() = nullptr;
  bool (*presentable)() = nullptr;
  HaldenWindowSize (*windowSize)() = nullptr;
  bool (*frameBufferLineTarget)() = nullptr;
};
void install_window_hooks(const WindowHooks& hooks);
SDL_Window* window_of_surface();
bool window_presentable();
HaldenWindowSize window_size();
bool window_frame_buffer_line_target();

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


struct TextureWithSampler {
  Texture texture;
  TextureView view;
  WGPUExtent3D size{0, 1, 1};
  WGPUTextureFormat format = WGPUTextureFormat_Undefined;
  Sampler sampler;
};
extern TextureWithSampler g_frameBuffer, g_frameBufferResolved, g_depthBuffer;

// What the presentation encoder copies from; holds its own references.
struct PresentSource {
  BindGroup bindGroup;
  Texture texture;
  WGPUExtent3D size{0, 1, 1};
  WGPUTextureFormat format = WGPUTextureFormat_Undefined;
};

extern BindGroupLayout g_CopyBindGroupLayout;
extern RenderPipeline g_CopyPipeline, g_PresentPipeline;
extern BindGroup g_CopyBindGroup;
extern bool g_hdrActive;

// Called (when set) by the layers above before the render targets are
// replaced, so nothing holds the old ones.
extern void (*g_beforeRenderTargetsReplaced)();
// The guest's configured frame-buffer size (width in the low half), when set.
extern std::uint64_t (*g_configuredFbSize)();

// Reads the surface capabilities and configures the first swap chain.
bool setup_presentation();
void release_presentation();
bool refresh_surface(bool recreate);
void resize_swapchain(std::uint32_t width, std::uint32_t height, std::uint32_t surfaceWidth,
                      std::uint32_t surfaceHeight, bool force);
TextureWithSampler create_render_texture(std::uint32_t width, std::uint32_t height, bool multisampled);
void request_vsync(bool on);
bool vsync_enabled();
bool vsync_change_pending();
bool take_vsync_change();
void request_hdr(bool enabled, float whiteNits, float peakNits);

RenderPipeline create_copy_pipeline(WGPUTextureFormat format, const std::string& fragmentBody);
BindGroup create_copy_bind_group(WGPUTextureView view, WGPUSampler sampler);
BindGroup create_copy_bind_group(const TextureWithSampler& texture);
const TextureWithSampler& present_source();
PresentSource current_present_source();
void set_present_source_override(BindGroup bindGroup, Texture texture, WGPUExtent3D size, WGPUTextureFormat format);
void clear_present_source_override();

// The rules on their own.
WGPUTextureFormat choose_surface_format(const WGPUTextureFormat* formats, std::size_t count);
// `warned` is set when neither Immediate nor Mailbox is offered.
WGPUPresentMode choose_present_mode(bool vsync, WGPUBackendType backend, const WGPUPresentMode* modes,
                                    std::size_t count, bool* warned = nullptr);
struct Extent2D {
  std::uint32_t width = 0, height = 0;
  bool operator==(const Extent2D&) const = default;
};
// The adapter clamp (maxDimension 0 or 0xFFFFFFFF: unknown) and the pixel budget.
Extent2D clamp_to_adapter(Extent2D size, std::uint32_t maxDimension);
Extent2D clamp_render_target_size(Extent2D size, std::uint32_t maxDimension);
Viewport calculate_present_viewport_for_aspect(std::uint32_t width, std::uint32_t height, float aspect);
Viewport calculate_present_viewport(std::uint32_t width, std::uint32_t height, std::uint32_t sourceWidth,
                                    std::uint32_t sourceHeight);
// The HDR fragment body for the requested paper white and peak (in nits).
std::string hdr_fragment_body(float paperWhiteNits, float peakNits);
const char* texture_format_name(WGPUTextureFormat format);
const char* present_mode_name(WGPUPresentMode mode);

namespace render_size_limits {
inline constexpr std::uint32_t kMaxFramebufferDimension = 8192;
inline constexpr std::uint64_t kMaxFramebufferPixels = 33'177'600;
}  // namespace render_size_limits

}  // namespace halden::webgpu
