// A fixture for the input tests: a configuration folder of its own, an empty
// controller table and pad layer, SDL2 virtual gamepads, the renderer's log
// and every rumble request captured.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "halden/halden.h"
#include "halden/input/controller_table.h"
#include "halden/input/pad_state.h"
#include "halden/input/sdl_gamepad.h"
#include "halden/log.h"
#include "tests/input/virtual_pads.h"

namespace corvath::testing {

// USB ids of the pads the tests attach: a PS4 pad and the GameCube adapter.
inline constexpr uint16_t kSony = 0x054C, kPs4 = 0x09CC;
inline constexpr uint16_t kNintendo = 0x057E, kAdapter = 0x0337;

// The defaulted comparison lets a test check a captured request, or a whole list of them, against
// expected values in one step.
struct RumbleCall {
  int32_t slot;
  uint16_t low, high;
  uint32_t duration;
  bool operator==(const RumbleCall&) const = default;
};

// The captured logs and rumble calls are static because the hooks that fill them are lambdas
// without captures. They reach the running test through current, which is set for the length of a
// test only.
class InputTest : public ::testing::Test {
 protected:
  static inline std::vector<std::string> logs;
  static inline std::vector<RumbleCall> rumbles;
  static inline InputTest* current = nullptr;

  // GoogleTest calls this once for each suite, so the layer is initialized once per suite, while
  // SetUp resets its state for each test.
  static void SetUpTestSuite() { halden::input::initialize(); }

  void SetUp() override {
    current = this;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The suite and test names make the folder distinct, so tests do not share configuration
    // files.
    folder_ = std::filesystem::path(getenv("HOME")) / (std::string(info->test_suite_name()) + "." + info->name());
    // Removes what an earlier run of the same test left behind.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    folderText_ = folder_.string();
    // The configuration keeps a bare pointer into folderText_, so that string must not change
    // while the test runs.
    halden::g_config.configPath = folderText_.c_str();
    ClearTable();
    halden::input::g_portPreferences = {};
    halden::input::g_portPreferencesLoaded = false;
    halden::input::reset_pad_state_for_testing();
    logs.clear();
    rumbles.clear();
    halden::set_log_callback([](HaldenLogLevel, const char*, const char* text, std::size_t length) {
      logs.emplace_back(text, length);
    });
    halden::input::sdl::g_rumble = [](SDL_GameController* gp, uint16_t low, uint16_t high, uint32_t ms) {
      rumbles.push_back({current->SlotOf(gp), low, high, ms});
      // Zero is SDL's result for success, so the caller takes the rumble as accepted.
      return 0;
    };
  }

  void TearDown() override {
    // The table is emptied while the virtual devices are still attached, and only then are these
    // detached.
    ClearTable();
    pads.DetachAll();
    // Dropped before the fixture, and with it the string behind the pointer, is destroyed.
    halden::g_config.configPath = nullptr;
    halden::set_log_callback(nullptr);
    current = nullptr;
  }

  static void ClearTable() {
    // Each removal changes the map, so the first entry is looked up afresh. The keys are table
    // ids, while remove_controller takes SDL's id, hence the conversion.
    while (!halden::input::g_GameControllers.empty())
      halden::input::remove_controller(halden::input::sdl::sdl_id(halden::input::g_GameControllers.begin()->first));
  }

  // Attaches a virtual pad and hands it to the table as the event pump would.
  int Add(uint16_t vendor, uint16_t product, const char* name = "Test Pad", bool rumble = true,
          int buttons = SDL_CONTROLLER_BUTTON_MAX) {
    const int slot = pads.Attach(vendor, product, name, rumble, buttons);
    EXPECT_GE(slot, 0) << SDL_GetError();
    EXPECT_GT(halden::input::add_controller(pads[slot].instance), 0);
    return slot;
  }

  // Attaches a pad as one that SDL gives no player index itself.
  int AddWithoutSdlIndex(uint16_t vendor, uint16_t product, const char* name = "Test Pad") {
    const int slot = pads.Attach(vendor, product, name);
    // Must come before add_controller, so that the table already finds the index missing when it
    // assigns a port.
    SDL_JoystickSetPlayerIndex(pads[slot].joystick, -1);
    EXPECT_GT(halden::input::add_controller(pads[slot].instance), 0);
    return slot;
  }

  int32_t TableId(int slot) { return halden::input::sdl::table_id(pads[slot].instance); }
  // Uses at, so a missing record throws instead of being created by the lookup.
  halden::input::GameController& Record(int slot) { return halden::input::g_GameControllers.at(TableId(slot)); }
  int32_t Port(int slot) { return halden::input::player_index(TableId(slot)); }

  // Maps SDL's handle back to the test's slot by comparing joystick pointers. Slots without a
  // joystick are passed over, so a null pointer cannot match them; -1 means no slot matched.
  int32_t SlotOf(SDL_GameController* gp) {
    for (size_t i = 0; i < pads.size(); ++i)
      if (pads[int(i)].joystick && SDL_GameControllerGetJoystick(gp) == pads[int(i)].joystick) return int32_t(i);
    return -1;
  }

  std::array<PADStatus, 4> Read(uint32_t* mask = nullptr) {
    // Brings the virtual pads' changes into SDL before PADRead samples them.
    VirtualPads::Update();
    std::array<PADStatus, 4> s{};
    const uint32_t m = PADRead(s.data());
    if (mask) *mask = m;
    return s;
  }

  bool Logged(const std::string& part) const {
    for (const std::string& l : logs)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  std::filesystem::path folder_;
  std::string folderText_;
  VirtualPads pads;
};

}  // namespace corvath::testing
