// The overlay tests' fixture: the input tests' pad layer and virtual pads, a
// Config.toml of the test's own (read back with toml11), the renderer double,
// a fake clock and a headless Dear ImGui frame whose texts are read back.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <toml.hpp>

#include "halden/pad.h"
#include "runtime/config/runtime_config_file.h"
#include "runtime/input/input_bindings.h"
#include "runtime/overlay/overlay_internal.h"
#include "runtime/overlay/overlay_services.h"
#include "runtime/video/display_settings.h"
#include "tests/input/input_fixture.h"
#include "tests/overlay/drawn_text.h"
#include "tests/overlay/renderer_double.h"

namespace corvath::testing {

// A virtual gamepad with an LED, handed to the pad layer; `onLed` sees every colour set.
struct LedPad {
  using OnLed = void (*)(uint8_t r, uint8_t g, uint8_t b);
  explicit LedPad(OnLed onLed) {
    SDL_VirtualJoystickDesc d{};
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = SDL_CONTROLLER_AXIS_MAX;
    d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    d.vendor_id = kSony;
    d.product_id = kPs4;
    d.name = "LED pad";
    d.userdata = reinterpret_cast<void*>(onLed);
    d.SetLED = [](void* user, Uint8 r, Uint8 g, Uint8 b) {
      reinterpret_cast<OnLed>(user)(r, g, b);
      return 0;
    };
    d.Rumble = [](void*, Uint16, Uint16) { return 0; };
    device = SDL_JoystickAttachVirtualEx(&d);
    if (device < 0) return;
    joystick = SDL_JoystickOpen(device);
    ok = joystick && halden::input::add_controller(SDL_JoystickInstanceID(joystick)) > 0;
  }
  ~LedPad() {
    if (joystick) {
      halden::input::remove_controller(SDL_JoystickInstanceID(joystick));
      SDL_JoystickClose(joystick);
    }
    if (device >= 0) SDL_JoystickDetachVirtual(device);
  }
  int device = -1;
  SDL_Joystick* joystick = nullptr;
  bool ok = false;
};

class OverlayTest : public InputTest {
 protected:
  static inline std::chrono::steady_clock::time_point steadyNow{};
  static inline uint64_t ticksNow = 0;

  void SetUp() override {
    InputTest::SetUp();
    renderer::Reset();
    steadyNow = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    ticksNow = 10000;
    settings_overlay::testing::SetClocks([] { return steadyNow; }, [] { return ticksNow; });
    WriteConfig("");
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1280, 720);
    io.DeltaTime = 1.0f / 60;
    io.IniFilename = nullptr;
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    unsigned char* pixels;
    int w, h;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }

  void TearDown() override {
    ImGui::DestroyContext(context_);
    settings_overlay::testing::SetClocks(nullptr, nullptr);
    InputTest::TearDown();
  }

  static std::filesystem::path ConfigPath() { return RuntimeConfigFile::ResolveConfigPath(); }

  // Config.toml holds `text`; the loaded configuration and the overlay's state follow it.
  static void WriteConfig(const std::string& text) {
    std::filesystem::create_directories(ConfigPath().parent_path());
    std::ofstream(ConfigPath(), std::ios::binary | std::ios::trunc) << text;
    RuntimeConfigFile::Get() = RuntimeConfigFile::LoadConfigFile();
    settings_overlay::testing::Reset();
    DisplaySettings::Initialize({2, RuntimeConfigFile::Get().video.resolution_multiplier.value_or(1.0f)});
  }

  static std::string ConfigText() {
    std::ifstream in(ConfigPath(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // A TOML number, written as an integer or a float.
  static double Number(const toml::value& v) { return v.is_integer() ? double(v.as_integer()) : v.as_floating(); }

  static toml::value ReadConfig() { return toml::parse(ConfigPath().string()); }

  // One overlay frame; the texts it drew.
  std::vector<DrawnText> Frame() {
    ImGui::NewFrame();
    settings_overlay::Draw();
    ImGui::Render();
    return texts = DrawnTexts(ImGui::GetDrawData());
  }

  // Moves the mouse to `at`, presses and releases the left button there.
  void Click(ImVec2 at) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    Frame();
    io.MouseDown[0] = true;
    Frame();
    io.MouseDown[0] = false;
    Frame();
    Frame();  // a window that opened shows from its second frame
  }

  // Two frames: a window sized to its contents is hidden on its first.
  std::vector<DrawnText> Frames() {
    Frame();
    return Frame();
  }

  // Clicks the text drawn as `label` in the last frame.
  bool ClickText(const std::string& label) {
    const DrawnText* t = FindText(texts, label);
    if (!t) return false;
    Click(t->Centre());
    return true;
  }

  // The port's key button bindings, null while the port has no keyboard.
  static PADKeyBinding* KeyBindings(uint32_t port) {
    uint32_t count = 0;
    return PADGetKeyButtonBindings(port, &count);
  }

  static HaldenEvent Key(SDL_Scancode code, bool repeat = false) {
    HaldenEvent e{};
    e.type = HALDEN_EVENT_WINDOW_SYSTEM;
    e.sdl.type = SDL_KEYDOWN;
    e.sdl.key.repeat = repeat ? 1 : 0;
    e.sdl.key.keysym.scancode = code;
    return e;
  }

  static void Send(std::initializer_list<HaldenEvent> list) {
    std::vector<HaldenEvent> events(list);
    events.push_back(HaldenEvent{});
    settings_overlay::HandleEvents(events.data());
  }

  static void Press(SDL_Scancode code) { Send({Key(code)}); }

  ImGuiContext* context_ = nullptr;
  std::vector<DrawnText> texts;
};

}  // namespace corvath::testing
