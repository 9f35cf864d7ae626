// The netplay screens per frame: what this game pays on its own screens (the
// couch, nothing to draw), the input filter per remote sample, and the rooms
// panel with four rooms drawn in the fixture disc art.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include "runtime/config/runtime_config_file.h"
#include "runtime/netplay/netplay_services.h"
#include "runtime/netplay/netplay_ui.h"
#include "tests/netplay/headless_imgui.h"

namespace {

class FixedLobby : public NetplayUi::LobbyOps {
 public:
  NetplayLobby::Snapshot Get() override { return snap; }
  void Stop() override {}
  NetplayLobby::Snapshot snap;
};

struct ScreensScene {
  ScreensScene() {
#ifdef DISC_ART_ROOT
    RuntimeConfigFile::UseDvdRootForThisRun(DISC_ART_ROOT);
#endif
    ImGui::SetCurrentContext(nullptr);  // CreateContext makes only a first context current
    context = CreateHeadlessImGui();
    ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(uintptr_t(1)));
    GameLayout::SetTextureSink([n = uint64_t(500)](uint32_t, uint32_t, const uint8_t*) mutable { return n++; });
    ImGui::NewFrame();  // kept open: Draw runs inside a frame
    lobby.snap.phase = NetplayLobby::Phase::Browsing;
    for (uint64_t i = 0; i < 4; ++i) {
      lobby.snap.rooms.push_back(
          {.id = 10 + i, .name = "Room " + std::to_string(i), .maxPlayers = 4, .players = 2, .tailscale = i == 3});
    }
  }
  void Use() { ImGui::SetCurrentContext(context); }
  ImGuiContext* context;
  FixedLobby lobby;
};

// The scene's context while a benchmark runs; the others' own afterwards
// (it keeps a frame open that their NewFrame must not meet).
class SceneScope {
 public:
  SceneScope() : previous_(ImGui::GetCurrentContext()) {
    static ScreensScene* scene = [] {
      ImGuiContext* before = ImGui::GetCurrentContext();
      auto* s = new ScreensScene;
      ImGui::SetCurrentContext(before);
      return s;
    }();
    scene_ = scene;
    scene_->Use();
  }
  ~SceneScope() { ImGui::SetCurrentContext(previous_); }
  ScreensScene& operator*() { return *scene_; }

 private:
  ImGuiContext* previous_;
  ScreensScene* scene_;
};

void BM_NetplayUiDrawCouch(benchmark::State& state) {
  SceneScope scope;
  NetplayUi::State() = NetplayUi::UiState{};
  for (auto _ : state) {
    NetplayUi::Draw();
    benchmark::DoNotOptimize(NetplayUi::State().screen);
  }
  if (ImGui::GetBackgroundDrawList()->VtxBuffer.Size != 0) state.SkipWithError("the couch drew something");
}
BENCHMARK(BM_NetplayUiDrawCouch);

void BM_NetplayFilterGameInput(benchmark::State& state) {
  SceneScope scope;
  NetplayUi::State() = NetplayUi::UiState{};
  uint16_t buttons = 0;
  for (auto _ : state) {
    WiiRemoteInput::KpadSample sample;
    sample.buttons = buttons;
    buttons = uint16_t((buttons + 0x0101) & 0x1F1F);
    NetplayUi::FilterGameInput(0, sample);
    benchmark::DoNotOptimize(sample.buttons);
  }
}
BENCHMARK(BM_NetplayFilterGameInput);

void BM_NetplayUiDrawRoomsPanel(benchmark::State& state) {
  SceneScope scope;
  ScreensScene& scene = *scope;
  NetplayUi::SetLobbyOps(&scene.lobby);
  NetplayUi::State() = NetplayUi::UiState{};
  NetplayUi::State().screen = NetplayUi::Rooms;
  NetplayUi::State().focus = 1;
  ImDrawList* list = ImGui::GetBackgroundDrawList();
  for (auto _ : state) {
    list->_ResetForNewFrame();
    list->PushClipRectFullScreen();
    list->PushTextureID(ImGui::GetIO().Fonts->TexID);
    NetplayUi::Draw();
    NetplayUi::State().frames = 20;  // past the fade-in
  }
  state.counters["vertices"] = double(list->VtxBuffer.Size);
  NetplayUi::SetLobbyOps(nullptr);
  NetplayUi::State() = NetplayUi::UiState{};
}
BENCHMARK(BM_NetplayUiDrawRoomsPanel);

}  // namespace
