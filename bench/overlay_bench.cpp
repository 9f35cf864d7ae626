// The settings overlay's frame, headless: NewFrame, settings_overlay::Draw,
// Render. Closed is what the game pays every frame; open draws the menu bar,
// the hint, the dimming, the FPS window and the full frame-time graph.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <vector>

#include "halden/halden.h"
#include "runtime/overlay/overlay_services.h"

namespace {

// Runs overlay frames in a private ImGui context with no window or renderer, and counts the
// vertices each state produces. Both benchmarks set the overlay's process-wide settings first,
// then run untimed frames before the measured ones. The destructor puts back whatever context was
// current before.
struct HeadlessOverlay {
  // Must stay declared above context: members initialise in this order, and CreateContext makes
  // the new context current if there was none.
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGuiContext* context = ImGui::CreateContext();
  HeadlessOverlay() {
    ImGui::SetCurrentContext(context);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1280, 720);
    io.DeltaTime = 1.0f / 60;
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    unsigned char* pixels;
    int w, h;
    // The pixels go unused; asking for them builds the font atlas, which no renderer backend is
    // here to do before NewFrame.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  ~HeadlessOverlay() {
    ImGui::DestroyContext(context);
    ImGui::SetCurrentContext(previous);
  }
  static void Frame() {
    ImGui::NewFrame();
    settings_overlay::Draw();
    ImGui::Render();
  }
};

void PressF10() {
  // HandleEvents gets a pointer and no count; the second entry stays zeroed behind the key press.
  HaldenEvent events[2]{};
  events[0].type = HALDEN_EVENT_WINDOW_SYSTEM;
  events[0].sdl.type = SDL_KEYDOWN;
  events[0].sdl.key.keysym.scancode = SDL_SCANCODE_F10;
  settings_overlay::HandleEvents(events);
}

void BM_OverlayFrameClosed(benchmark::State& state) {
  settings_overlay::testing::Reset();
  settings_overlay::SetShowFps(false);
  settings_overlay::SetFrameGraph(false);
  HeadlessOverlay overlay;
  for (int i = 0; i < 4; ++i) overlay.Frame();
  for (auto _ : state) overlay.Frame();
  // The draw data belongs to the context, so it is read while overlay still lives.
  state.counters["vertices"] = ImGui::GetDrawData()->TotalVtxCount;
}
BENCHMARK(BM_OverlayFrameClosed);

void BM_OverlayFrameMenuOpen(benchmark::State& state) {
  settings_overlay::testing::Reset();
  settings_overlay::SetShowFps(true);
  settings_overlay::SetFrameGraph(true);
  PressF10();
  HeadlessOverlay overlay;
  // A full ring: 180 bars.
  for (int i = 0; i < 181; ++i) overlay.Frame();
  for (auto _ : state) overlay.Frame();
  state.counters["vertices"] = ImGui::GetDrawData()->TotalVtxCount;
  settings_overlay::SetShowFps(false);
  settings_overlay::SetFrameGraph(false);
  settings_overlay::testing::Reset();
}
BENCHMARK(BM_OverlayFrameMenuOpen);

}  // namespace
