// Shared by the netplay screen tests: scripted game-menu probes, a recording
// lobby, and headless Dear ImGui frames whose background list is inspected.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>

#include <string>
#include <vector>

#include "runtime/netplay/netplay_screens.h"
#include "runtime/netplay/netplay_ui.h"
#include "tests/netplay/headless_imgui.h"

namespace screens_test {

// Lets tests drive the netplay interface with no game, network or window behind it. The probes
// read one global script and the lobby fake logs its calls while returning a snapshot the test
// edits. The fixture plugs both in before each test and unplugs them after, so the order is: set
// the script or snapshot, run a frame, then look at the state, the call log, the filtered sample
// and the vertex count. A change to the script or the snapshot shows only once the next sample or
// frame reads it.
struct ScriptedMenus {
  uint16_t scene = 0xFFFF;
  bool waiting = false;
  int fileCursor = 0, rawCursor = 0, playersState = 0, playersCursor = 0;
  bool playersSettled = false;
};
inline ScriptedMenus g_menus;

// Lambdas without captures can stand in for plain functions, which is why the script has to be a
// global. The probes with no scripted field answer a constant.
inline const NetplayUi::MenuProbes kScripted = {
    [] { return g_menus.scene; },          [] { return g_menus.waiting; },
    [] { return g_menus.fileCursor; },     [] { return g_menus.rawCursor; },
    [] { return g_menus.playersState; },   [] { return g_menus.playersSettled; },
    [] { return g_menus.playersCursor; },  [] { return -1; },
    [] { return false; },                  [] { return uint32_t(0); },
    [] { return -1; },                     [] { return uint32_t(0); },
    [](uint16_t) { return false; },
};

class RecordingLobby : public NetplayUi::LobbyOps {
 public:
  NetplayLobby::Snapshot Get() override { return snap; }
  void Host(uint8_t players, int32_t file) override { calls.push_back("Host " + std::to_string(players) + " " + std::to_string(file)); }
  void Browse() override { calls.push_back("Browse"); }
  void Join(uint64_t id) override { calls.push_back("Join " + std::to_string(id)); }
  void Start() override { calls.push_back("Start"); }
  void Stop() override { calls.push_back("Stop"); }
  // Gives the plan out once: planReady drops on success, so a second take fails until the test
  // sets it again. Failed takes are logged too.
  bool TakePlan(NetplayLobby::Plan& plan) override {
    calls.push_back("TakePlan");
    if (!planReady) return false;
    planReady = false;
    plan.sessionId = 77;
    return true;
  }
  bool Restart(const NetplayLobby::Plan& plan) override {
    calls.push_back("Restart " + std::to_string(plan.sessionId));
    return restartWorks;
  }
  void EndSession() override { calls.push_back("EndSession"); }
  // Matches the whole text with its arguments, so "Join 1" does not count "Join 11".
  int Count(const std::string& call) const {
    int n = 0;
    for (const auto& c : calls) n += c == call;
    return n;
  }

  NetplayLobby::Snapshot snap;
  bool planReady = false, restartWorks = true;
  std::vector<std::string> calls;
};

// A fresh interface state, a headless context and the recording lobby.
class ScreensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = CreateHeadlessImGui();
    // State and navigation outlive a test, so leftovers of the previous one are wiped here.
    NetplayUi::State() = NetplayUi::UiState{};
    NetplayUi::Nav() = NetplayUi::NavState{};
    NetplayUi::SetLobbyOps(&lobby);
    g_menus = ScriptedMenus{};
    NetplayUi::SetMenuProbes(&kScripted);
  }
  void TearDown() override {
    NetplayUi::SetLobbyOps(nullptr);
    NetplayUi::SetMenuProbes(nullptr);
    ImGui::DestroyContext(context_);
  }
  // One filtered remote sample of port 0, then one drawn frame.
  void Frame(uint16_t buttons = 0, bool nunchuk = false) {
    WiiRemoteInput::KpadSample s;
    s.buttons = buttons;
    s.nunchukPresent = nunchuk;
    NetplayUi::FilterGameInput(0, s);
    // The filter edits the sample in place; this keeps what the game would have received.
    lastSample = s;
    ImGui::NewFrame();
    NetplayUi::Draw();
    backgroundVertices = ImGui::GetBackgroundDrawList()->VtxBuffer.Size;
    ImGui::Render();
  }
  // A press held for one frame, then released.
  void Press(uint16_t buttons) {
    Frame(buttons);
    Frame(0);
  }
  // Taps the layout point through NetplayUi::Tap.
  void TapAt(float x, float y) {
    // An empty frame without Draw: the layout view can be read while no interface frame passes.
    // The tap waits for the next Frame.
    ImGui::NewFrame();
    const GameLayout::View v = GameLayout::GameView();
    ImGui::Render();
    // Layout y grows upward and screen y downward, hence the minus; Tap takes fractions of the
    // 1280 by 720 surface.
    NetplayUi::Tap((v.x + x * v.scale) / 1280.0f, (v.y - y * v.scale) / 720.0f);
  }

  RecordingLobby lobby;
  WiiRemoteInput::KpadSample lastSample;
  int backgroundVertices = 0;
  ImGuiContext* context_ = nullptr;
};

}  // namespace screens_test
