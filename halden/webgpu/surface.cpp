/*
 * Owns the window surface and reaches the window only through the installed hooks, each of which
 * may be null and then yields a null, false or empty answer. create_surface turns the SDL window
 * into an Xlib source descriptor and makes the surface from it; release_surface undoes that and
 * drains the queue. The surface is left unconfigured here, with g_surfaceConfigured recording
 * whether that has since been done.
 */
#include "halden/webgpu/surface.h"

#include <SDL_syswm.h>

#include "halden/log.h"
#include "halden/webgpu/device.h"

namespace halden::webgpu {

Surface g_surface;
bool g_surfaceConfigured = false;

namespace {
const Module Log{"halden::gpu"};
}

namespace utils {
std::shared_ptr<WGPUChainedStruct> SetupWindowAndGetSurfaceDescriptor(SDL_Window* window) {
  SDL_SysWMinfo info;
  // SDL compares this version with its own before it fills the record, so it must be set before
  // the query.
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return {};
  auto source = std::make_shared<WGPUSurfaceSourceXlibWindow>();
  source->chain.next = nullptr;
  source->chain.sType = WGPUSType_SurfaceSourceXlibWindow;
  source->display = info.info.x11.display;
  source->window = static_cast<std::uint64_t>(info.info.x11.window);
  // The aliasing constructor points at the chain header but shares ownership of the whole Xlib
  // record, which is therefore freed with its real type.
  return std::shared_ptr<WGPUChainedStruct>(source, &source->chain);
}
}  // namespace utils

namespace {
WindowHooks g_window;
}

void install_window_hooks(const WindowHooks& hooks) { g_window = hooks; }
SDL_Window* window_of_surface() { return g_window.sdlWindow ? g_window.sdlWindow() : nullptr; }
bool window_presentable() { return g_window.presentable && g_window.presentable(); }
HaldenWindowSize window_size() { return g_window.windowSize ? g_window.windowSize() : HaldenWindowSize{}; }
bool window_frame_buffer_line_target() { return g_window.frameBufferLineTarget && g_window.frameBufferLineTarget(); }

bool create_surface() {
  SDL_Window* window = window_of_surface();
  if (!window) {
    Log.report(HALDEN_LOG_ERROR, "Failed to create surface: no window");
    return false;
  }
  auto source = utils::SetupWindowAndGetSurfaceDescriptor(window);
  if (!source) {
    Log.report(HALDEN_LOG_ERROR, "Failed to create surface descriptor for current window");
    return false;
  }
  // Runs only once a descriptor exists, so a missing or unsupported window leaves the previous
  // surface in place. `source` has to stay alive until InstanceCreateSurface returns, because
  // `desc` only points at it.
  release_surface();
  WGPUSurfaceDescriptor desc{};
  desc.nextInChain = source.get();
  desc.label = ToWgpu("Surface");
  g_surface.reset(LoadedProcs().InstanceCreateSurface(g_instance.get(), &desc));
  if (!g_surface) {
    Log.report(HALDEN_LOG_ERROR, "Failed to create surface");
    return false;
  }
  return true;
}

void release_surface() {
  const Procs& w = LoadedProcs();
  if (g_surface) {
    if (g_surfaceConfigured) w.SurfaceUnconfigure(g_surface.get());
    g_surfaceConfigured = false;
    g_surface.reset();
  }
  // Also runs when there was no surface. The empty callback is enough, since only the future is
  // waited on; the result is ignored, so a time-out does not stop the release.
  if (g_instance && g_device && g_queue) {
    WGPUQueueWorkDoneCallbackInfo info{};
    info.mode = WGPUCallbackMode_WaitAnyOnly;
    info.callback = [](WGPUQueueWorkDoneStatus, WGPUStringView, void*, void*) {};
    WGPUFutureWaitInfo wait{w.QueueOnSubmittedWorkDone(g_queue, info), WGPU_FALSE};
    w.InstanceWaitAny(g_instance.get(), 1, &wait, 1'000'000'000ull);
  }
}

}  // namespace halden::webgpu
