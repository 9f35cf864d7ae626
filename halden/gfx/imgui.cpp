/*
 * Takes the Dear ImGui context through each frame on one of two drawing paths: SDL's renderer when
 * the window has one, otherwise the WebGPU backend in imgui::wgpu. create_context comes first, as
 * the frame, drawing and event functions return early without a current context. g_frameOpen and
 * g_frameDataBuilt hold the frame's state: new_frame opens it, render_frame_data seals it once,
 * and render or render_sdl_frame draws the sealed data. add_texture hands out raw handles as ids
 * and keeps the textures behind them until shutdown.
 */
#include "halden/gfx/imgui.h"

#include <imgui.h>
#include <imgui_impl_sdl.h>
#include <imgui_impl_sdlrenderer.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "halden/gfx/imgui_wgpu.h"
#include "halden/log.h"
#include "halden/webgpu/device.h"
#include "halden/window/window.h"

namespace halden::imgui {
namespace {
const Module Log{"halden::imgui"};

// ImGui keeps a pointer to the characters: lives for the process.
std::string g_imguiLog;
bool g_useSdlRenderer = false;
// The window scale of the last frame; 0 until the first new_frame, which therefore records it
// without a rebuild.
float g_scale = 0.0f;
bool g_frameDataBuilt = false;
bool g_frameOpen = false;  // NewFrame ran and neither Render nor EndFrame since
bool g_platformReady = false;
ImVec2 g_loggedDisplay{0, 0};  // the display size last logged
// Its procs stay null until initialize_with succeeds, and render and has_overlay test that before
// drawing.
wgpu::InitInfo g_gpu;  // the device of the WebGPU mode
std::vector<SDL_Texture*> g_sdlTextures;
// Each added texture and the view its id names, released at shutdown.
struct AddedTexture {
  webgpu::Texture texture;
  webgpu::TextureView view;
};
std::vector<AddedTexture> g_wgpuTextures;

void remove_legacy_settings(const char* folder) {
  if (!folder || !*folder) return;
  // With an error code, a missing or locked file is ignored instead of throwing.
  std::error_code ec;
  std::filesystem::remove(fs_path_from_string(folder) / "imgui.ini", ec);
}

bool differs(float a, float b) { return std::fabs(a - b) > 0.0001f; }
}  // namespace

Scale frame_buffer_scale(const HaldenWindowSize& size) {
  // A 1280 wide window with 2560 pixels gives 2.
  return {size.width ? float(size.native_fb_width) / float(size.width) : 1.0f,
          size.height ? float(size.native_fb_height) / float(size.height) : 1.0f};
}

void create_context() {
  IMGUI_CHECKVERSION();
  ImGui::SetCurrentContext(ImGui::CreateContext());
  ImGuiIO& io = ImGui::GetIO();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad;
  remove_legacy_settings(g_config.configPath);
  remove_legacy_settings(g_config.cachePath);
  g_imguiLog = std::string(g_config.cachePath ? g_config.cachePath : "") + "/imgui.log";
  // A null name turns off ImGui's own reading and writing of imgui.ini.
  io.IniFilename = nullptr;
  io.LogFilename = g_imguiLog.c_str();
  ImGui::LoadIniSettingsFromMemory("", 0);
  io.WantSaveIniSettings = false;
}

void initialize(WGPUTextureFormat surfaceFormat) {
  if (!ImGui::GetCurrentContext()) return;
  SDL_Window* window = window::get_sdl_window();
  SDL_Renderer* renderer = window::get_sdl_renderer();
  // The platform half (input, timing) starts for any window, in WebGPU mode too. Without a window
  // g_platformReady stays false and new_frame and process_event leave it out.
  if (window) g_platformReady = ImGui_ImplSDL2_InitForSDLRenderer(window);
  if (renderer) {
    g_useSdlRenderer = ImGui_ImplSDLRenderer_Init(renderer);
    // Returns even if the backend failed to start: a window with an SDL renderer does not fall
    // through to WebGPU.
    return;
  }
  if (!webgpu::g_device) return;
  wgpu::InitInfo info;
  info.procs = &webgpu::procs();
  info.device = webgpu::g_device;
  info.queue = webgpu::g_queue;
  info.framesInFlight = 12;
  info.renderTargetFormat = surfaceFormat;
  initialize_with(info);
}

void initialize_with(const wgpu::InitInfo& device) {
  // wgpu::init also refuses a second start, so g_gpu keeps describing the device the backend
  // really uses.
  if (!ImGui::GetCurrentContext() || !wgpu::init(device)) return;
  g_gpu = device;
}

void new_frame(const HaldenWindowSize& size) {
  if (!ImGui::GetCurrentContext()) return;
  ImVec2 display(float(size.width), float(size.height));
  const Scale s = frame_buffer_scale(size);
  ImVec2 fbScale(s.x, s.y);
  if (g_useSdlRenderer) {
    if (SDL_Renderer* r = window::get_sdl_renderer()) {
      float sx = 1.0f, sy = 1.0f;
      SDL_RenderGetScale(r, &sx, &sy);
      // With a render scale set, SDL multiplies coordinates by it, so ImGui must lay out in the
      // smaller logical size. An output 1920 wide at scale 1.5 gives a display width of 1280.
      if (sx > 0 && sy > 0 && (differs(sx, 1.0f) || differs(sy, 1.0f))) {
        // Preset so that a failed size query leaves the window's own pixel size.
        int w = int(size.native_fb_width), h = int(size.native_fb_height);
        SDL_GetRendererOutputSize(r, &w, &h);
        display = ImVec2(float(w) / sx, float(h) / sy);
        fbScale = ImVec2(sx, sy);
      }
    }
    ImGui_ImplSDLRenderer_NewFrame();
    g_scale = size.scale;
  } else {
    if (size.scale != g_scale) {
      // A scale change rebuilds the device objects, the font texture among them.
      if (g_scale > 0) wgpu::create_device_objects();
      g_scale = size.scale;
    }
    // Covers the first frame and an atlas whose texture id is no longer ours; the fonts must be
    // built before ImGui::NewFrame.
    if (!wgpu::fonts_ready()) wgpu::create_device_objects();
    wgpu::new_frame();
  }
  if (g_platformReady) ImGui_ImplSDL2_NewFrame();
  ImGuiIO& io = ImGui::GetIO();
  if (differs(g_loggedDisplay.x, display.x) || differs(g_loggedDisplay.y, display.y)) {
    g_loggedDisplay = display;
    Log.report(HALDEN_LOG_INFO, "Overlay display size {}x{}", display.x, display.y);
  }
  io.DisplaySize = display;
  io.DisplayFramebufferScale = fbScale;
  // A frame opened when the renderer's frame then failed to open was never
  // rendered; ImGui refuses a second NewFrame before it is ended.
  if (g_frameOpen) ImGui::EndFrame();
  ImGui::NewFrame();
  g_frameOpen = true;
  // Lets the next render_frame_data build again; until then the draw data belongs to the frame
  // before.
  g_frameDataBuilt = false;
}

void render_frame_data() {
  // Repeated calls are harmless, so has_overlay and render can both ask for the data in either
  // order.
  if (g_frameDataBuilt || !g_frameOpen || !ImGui::GetCurrentContext()) return;
  ImGui::Render();
  // The backend multiplies DisplaySize by this to get the viewport and scissor in pixels.
  ImGui::GetDrawData()->FramebufferScale = ImGui::GetIO().DisplayFramebufferScale;
  g_frameOpen = false;
  g_frameDataBuilt = true;
}

void render(WGPURenderPassEncoder pass) {
  if (!ImGui::GetCurrentContext() || g_useSdlRenderer) return;
  render_frame_data();
  if (!g_frameDataBuilt || !pass || !g_gpu.procs) return;
  const webgpu::Procs& w = *g_gpu.procs;
  w.RenderPassEncoderPushDebugGroup(pass, webgpu::ToWgpu("Halden: Dear Imgui"));
  wgpu::render_draw_data(ImGui::GetDrawData(), pass);
  w.RenderPassEncoderPopDebugGroup(pass);
}

bool has_overlay() {
  if (!ImGui::GetCurrentContext() || g_useSdlRenderer || !g_gpu.procs) return false;
  // Asking seals the frame: widgets submitted after this call are too late for it.
  render_frame_data();
  const ImDrawData* data = g_frameDataBuilt ? ImGui::GetDrawData() : nullptr;
  return data && data->TotalVtxCount > 0;
}

bool render_sdl_frame() {
  if (!ImGui::GetCurrentContext() || !g_useSdlRenderer) return false;
  SDL_Renderer* r = window::get_sdl_renderer();
  if (!r) return false;
  render_frame_data();
  // No ImGui frame was opened (the renderer's frame did not open): the window
  // keeps its last picture.
  if (!g_frameDataBuilt) return false;
  SDL_RenderClear(r);
  ImGui_ImplSDLRenderer_RenderDrawData(ImGui::GetDrawData());
  SDL_RenderPresent(r);
  return true;
}

bool process_event(const SDL_Event& event) {
  if (!ImGui::GetCurrentContext() || !g_platformReady) return false;
  // SDL2's renderer rescales mouse events to render coordinates itself.
  SDL_Event copy = event;
  return ImGui_ImplSDL2_ProcessEvent(&copy);
}

bool wants_capture_event(const SDL_Event& event) {
  if (!ImGui::GetCurrentContext()) return false;
  const ImGuiIO& io = ImGui::GetIO();
  switch (event.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
    // An active text field claims keys as well, even when keyboard capture is not set.
    case SDL_TEXTINPUT: return io.WantCaptureKeyboard || io.WantTextInput;
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL:
    case SDL_FINGERDOWN:
    case SDL_FINGERUP:
    // Touches follow the mouse flag.
    case SDL_FINGERMOTION: return io.WantCaptureMouse;
    default: return false;
  }
}

std::uint64_t add_texture(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba) {
  if (SDL_Renderer* r = window::get_sdl_renderer()) {
    // SDL's software renderer names no limit: WebGPU's default 2-D limit then.
    std::uint32_t maxW = 8192, maxH = 8192;
    SDL_RendererInfo info{};
    if (SDL_GetRendererInfo(r, &info) == 0) {
      if (info.max_texture_width > 0) maxW = std::uint32_t(info.max_texture_width);
      if (info.max_texture_height > 0) maxH = std::uint32_t(info.max_texture_height);
    }
    // Checked before SDL_CreateTexture, whose sizes are signed ints.
    if (width == 0 || height == 0 || !rgba || width > maxW || height > maxH) {
      Log.report(HALDEN_LOG_WARNING, "Refusing ImGui texture of {}x{}{}", width, height, rgba ? "" : " without pixels");
      return 0;
    }
    SDL_Texture* t =
        SDL_CreateTexture(r, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STATIC, int(width), int(height));
    if (!t) {
      Log.report(HALDEN_LOG_WARNING, "Failed to create ImGui texture of {}x{}: {}", width, height, SDL_GetError());
      return 0;
    }
    // The pitch is in bytes: 256 pixels make 1024.
    SDL_UpdateTexture(t, nullptr, rgba, int(width * 4));
    SDL_SetTextureScaleMode(t, SDL_ScaleModeLinear);
    g_sdlTextures.push_back(t);
    return reinterpret_cast<std::uintptr_t>(t);
  }
  if (!g_gpu.device) return 0;
  const webgpu::Procs& w = *g_gpu.procs;
  WGPULimits limits = webgpu::UndefinedLimits();
  std::uint32_t maxSide = 8192;
  // Falls back to 8192 if the query fails or leaves the limit at zero or undefined.
  if (w.DeviceGetLimits(g_gpu.device, &limits) == WGPUStatus_Success && limits.maxTextureDimension2D &&
      limits.maxTextureDimension2D != WGPU_LIMIT_U32_UNDEFINED)
    maxSide = limits.maxTextureDimension2D;
  // Sizes come from layout and font files in the disc folder; a device error
  // for them would end the run.
  if (width == 0 || height == 0 || !rgba || width > maxSide || height > maxSide) {
    Log.report(HALDEN_LOG_WARNING, "Refusing ImGui texture of {}x{}{} (largest side {})", width, height,
               rgba ? "" : " without pixels", maxSide);
    return 0;
  }
  webgpu::Texture texture =
      wgpu::upload_rgba8(w, g_gpu.device, g_gpu.queue, "imgui texture", width, height, rgba);
  WGPUTextureViewDescriptor vd{};
  vd.label = webgpu::ToWgpu("imgui texture view");
  vd.format = WGPUTextureFormat_RGBA8Unorm;
  vd.dimension = WGPUTextureViewDimension_2D;
  // Undefined counts mean all remaining levels and layers, here one of each.
  vd.mipLevelCount = WGPU_MIP_LEVEL_COUNT_UNDEFINED;
  vd.arrayLayerCount = WGPU_ARRAY_LAYER_COUNT_UNDEFINED;
  vd.aspect = WGPUTextureAspect_All;
  webgpu::TextureView view(w.TextureCreateView(texture.get(), &vd));
  // Read before the move below empties view. The id is the view, not the texture, because
  // render_draw_data casts it back to a WGPUTextureView.
  const auto id = reinterpret_cast<std::uintptr_t>(view.get());
  g_wgpuTextures.push_back({std::move(texture), std::move(view)});
  return id;
}

void shutdown() {
  if (ImGui::GetCurrentContext()) {
    // The backends go first because they still write to the context's IO; the added textures
    // follow, once the backend has dropped the bind groups that refer to their views.
    if (g_useSdlRenderer)
      ImGui_ImplSDLRenderer_Shutdown();
    else
      wgpu::shutdown();
    if (g_platformReady) ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
  }
  // Must run while the SDL renderer exists, as destroying the renderer frees its textures too.
  for (auto it = g_sdlTextures.rbegin(); it != g_sdlTextures.rend(); ++it) SDL_DestroyTexture(*it);
  g_sdlTextures.clear();
  while (!g_wgpuTextures.empty()) g_wgpuTextures.pop_back();
  g_useSdlRenderer = false;
  g_platformReady = false;
  // Clears procs, so a later render or has_overlay finds no device and does nothing.
  g_gpu = {};
  g_scale = 0.0f;
  g_frameDataBuilt = false;
  g_frameOpen = false;
}
}  // namespace halden::imgui

std::uint64_t halden_imgui_add_texture(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba) {
  return halden::imgui::add_texture(width, height, rgba);
}
