// The "Controller settings" page over virtual pads, drawn headless: keyboard
// mode and its preset, gamepad presets, second bindings, thresholds,
// expressions, the Dolphin import, vibration and the page's two endings.
#include <SDL.h>

#include "tests/overlay/overlay_fixture.h"

namespace corvath::testing {
namespace {

namespace so = settings_overlay;

// The tests act on the page through clicks on its drawn texts, then compare three views: the texts
// of the latest frame, the pad layer's bindings and the written configuration. The static helpers
// read the pad layer directly, so a page that merely draws the right label does not pass.
class ControllerPage : public OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    // Tall enough that the whole page fits without scrolling.
    ImGui::GetIO().DisplaySize = ImVec2(1600, 4000);
  }
  void Open() {
    // F10 toggles the menu, so pressing it while the menu is open would close it.
    if (!so::testing::MenuOpen()) Press(SDL_SCANCODE_F10);
    Frame();
    ASSERT_TRUE(ClickText("Controller settings"));
  }
  // Returns -100 for a null list or a button not found. That differs from -1, the value of an
  // unbound entry, so a failed lookup cannot pass for "nothing bound". The list is taken to hold
  // the pad's twelve buttons.
  static int32_t Mapping(const PADButtonMapping* list, uint16_t bits) {
    for (uint32_t i = 0; list && i < 12; ++i)
      if (list[i].padButton == bits) return list[i].nativeButton;
    return -100;
  }
  // Ports count from 0 here and from 1 on the page: "Port 1" is port 0.
  static int32_t Primary(uint32_t port, uint16_t bits) {
    uint32_t n = 0;
    return Mapping(PADGetButtonMappings(port, &n), bits);
  }
  static int32_t Alt(uint32_t port, uint16_t bits) {
    uint32_t n = 0;
    return Mapping(PADGetAltButtonMappings(port, &n), bits);
  }
  // `target` is a PAD button bit, or with `axis` an index from 0 to 9 into the axis keys. Gives
  // -100 when there is no such binding.
  static int32_t Key(uint32_t port, uint16_t target, bool axis = false) {
    uint32_t n = 0;
    const PADKeyBinding* keys = axis ? PADGetKeyAxisBindings(port, &n) : PADGetKeyButtonBindings(port, &n);
    for (uint32_t i = 0; keys && i < n; ++i)
      if (keys[i].target == target) return keys[i].key;
    return -100;
  }
};

TEST_F(ControllerPage, KeyboardModeGetsTheWasdPresetOnlyWhenNothingIsBound) {
  // Port 2 with every key unbound (the first read seeds the pad layer's defaults).
  KeyBindings(0);
  PADSetKeyboardActive(1, true);
  for (uint16_t bits : {PAD_BUTTON_A, PAD_BUTTON_B, PAD_BUTTON_X, PAD_BUTTON_Y, PAD_BUTTON_START, PAD_TRIGGER_Z,
                        PAD_TRIGGER_L, PAD_TRIGGER_R, PAD_BUTTON_UP, PAD_BUTTON_DOWN, PAD_BUTTON_LEFT, PAD_BUTTON_RIGHT})
    PADSetKeyButtonBinding(1, {-1, bits});
  // Off again, so that the click on the page is what turns keyboard mode on.
  PADSetKeyboardActive(1, false);
  Open();
  ASSERT_TRUE(ClickText("Port 2"));
  EXPECT_EQ(so::testing::ControllerPort(), 1u);
  ASSERT_TRUE(ClickText("Keyboard and mouse"));
  // The preset, as the player reads it: {PAD button, key}, then the ten axis keys.
  const std::pair<uint16_t, int32_t> buttons[] = {
      {PAD_BUTTON_A, -2},   {PAD_BUTTON_B, 44},     {PAD_BUTTON_X, 8},     {PAD_BUTTON_Y, 20},
      {PAD_BUTTON_START, 40}, {PAD_TRIGGER_Z, -3},  {PAD_TRIGGER_L, 225},  {PAD_TRIGGER_R, -4},
      {PAD_BUTTON_UP, 82},  {PAD_BUTTON_DOWN, 81},  {PAD_BUTTON_LEFT, 80}, {PAD_BUTTON_RIGHT, 79}};
  // Positive codes are SDL scancodes, such as 44 for Space and 82 for Up. Negative ones lie
  // outside SDL's range and cannot clash with a key.
  for (const auto& [bits, key] : buttons) EXPECT_EQ(Key(1, bits), key) << bits;
  // The position is the axis target. The last two are the keys of PAD_TRIGGER_L and PAD_TRIGGER_R
  // again (SDL_SCANCODE_LSHIFT is 225), so one key drives both the trigger's button and its analog
  // value.
  const int32_t axes[10] = {SDL_SCANCODE_D, SDL_SCANCODE_A, SDL_SCANCODE_W, SDL_SCANCODE_S, SDL_SCANCODE_L,
                            SDL_SCANCODE_J, SDL_SCANCODE_I, SDL_SCANCODE_K, SDL_SCANCODE_LSHIFT, -4};
  for (uint16_t a = 0; a < 10; ++a) EXPECT_EQ(Key(1, a, true), axes[a]) << a;
  EXPECT_NE(FindText(texts, "Stick and trigger mapping"), nullptr);
  EXPECT_NE(FindText(texts, "Mouse left"), nullptr);
  EXPECT_EQ(FindText(texts, "Presets"), nullptr) << "keyboard mode ends after the stick rows";
  EXPECT_EQ(FindText(texts, "Vibration"), nullptr);

  // Switched off and on again with keys bound, the keys stay.
  PADSetKeyButtonBinding(1, {SDL_SCANCODE_Z, PAD_BUTTON_A});
  // A now holds Z instead of the preset's -2. Had the second switch-on applied the preset again, A
  // would read -2 below.
  ASSERT_TRUE(ClickText("Keyboard and mouse"));
  EXPECT_EQ(KeyBindings(1), nullptr);
  ASSERT_TRUE(ClickText("Keyboard and mouse"));
  EXPECT_EQ(Key(1, PAD_BUTTON_A), SDL_SCANCODE_Z);
  EXPECT_EQ(Key(1, PAD_BUTTON_B), 44);
}

TEST_F(ControllerPage, ThePageEndsEarlyWithoutAControllerOrAnAssignment) {
  Open();
  ASSERT_TRUE(ClickText("Port 3"));
  EXPECT_NE(FindText(texts, "No controller connected"), nullptr);
  EXPECT_NE(FindText(texts, "Assigned: None"), nullptr);
  // The pad exists now but belongs to another port, so the page for port 3 moves from its first
  // early ending to the second.
  Add(kSony, kPs4);  // takes port 1
  Frame();
  EXPECT_NE(FindText(texts, "Assign a controller to edit its buttons"), nullptr);
  EXPECT_EQ(FindText(texts, "Presets"), nullptr);
}

TEST_F(ControllerPage, PresetsSetEveryButtonAndWriteTheConfiguration) {
  const int slot = Add(kSony, kPs4);
  ASSERT_EQ(Port(slot), 0);
  Open();
  ASSERT_TRUE(ClickText("Port 1"));
  // The click switches keyboard mode off; the presets are not drawn while it is on.
  ASSERT_TRUE(ClickText("Keyboard and mouse"));  // port 1 starts on the keyboard
  ASSERT_NE(FindText(texts, "Presets"), nullptr);
  struct Row {
    const char* key;
    uint16_t bits;
    const char* name;
    int32_t code;
  };
  // SDL's button numbers: south 0, east 1, west 2, north 3, back 4, start 6, shoulders 9 and 10, d-pad 11-14.
  const Row playStation[] = {
      {"a", PAD_BUTTON_A, "south", 0},       {"b", PAD_BUTTON_B, "east", 1},
      {"x", PAD_BUTTON_X, "west", 2},        {"y", PAD_BUTTON_Y, "north", 3},
      {"start", PAD_BUTTON_START, "start", 6}, {"z", PAD_TRIGGER_Z, "back", 4},
      {"l", PAD_TRIGGER_L, "left_shoulder", 9}, {"r", PAD_TRIGGER_R, "right_shoulder", 10},
      {"up", PAD_BUTTON_UP, "dpad_up", 11},  {"down", PAD_BUTTON_DOWN, "dpad_down", 12},
      {"left", PAD_BUTTON_LEFT, "dpad_left", 13}, {"right", PAD_BUTTON_RIGHT, "dpad_right", 14}};
  // A second binding planted on A: without it, the -1 checks below could pass even if the preset
  // left second bindings alone.
  PADSetAltButtonMapping(0, {7, PAD_BUTTON_A});
  ASSERT_TRUE(ClickText("PlayStation"));
  const toml::value config = ReadConfig();
  for (const Row& r : playStation) {
    EXPECT_EQ(Primary(0, r.bits), r.code) << r.key;
    EXPECT_EQ(Alt(0, r.bits), -1) << r.key;
    EXPECT_EQ(toml::find<std::string>(config, "controller", r.key), r.name) << r.key;
  }
  ASSERT_TRUE(ClickText("Classic Controller Pro"));
  // The face buttons swap against the PlayStation preset: A goes from 0 (south) to 1 (east), Y
  // from 3 (north) to 2 (west).
  EXPECT_EQ(Primary(0, PAD_BUTTON_A), 1);
  EXPECT_EQ(Primary(0, PAD_BUTTON_Y), 2);
  EXPECT_EQ(toml::find<std::string>(ReadConfig(), "controller", "x"), "north");
  // The GameCube preset writes whatever the pad layer's defaults are, by name.
  ASSERT_TRUE(ClickText("GameCube"));
  const toml::value restored = ReadConfig();
  for (const Row& r : playStation) {
    // The written name is turned back into a code and compared with the live binding, so the test
    // needs no table of the defaults.
    const auto* item = ControllerNames::FindNativeButton(toml::find<std::string>(restored, "controller", r.key));
    ASSERT_NE(item, nullptr) << r.key;
    // An axis code keeps its threshold percentage in bits 8 to 15, and the mask clears it: 50%
    // sits there as 0x3200. Only the choice of axis is compared, not the threshold.
    auto plain = [](int32_t code) { return so::IsAxisCode(uint32_t(code)) ? code & ~0xFF00 : code; };
    EXPECT_EQ(plain(item->code), plain(Primary(0, r.bits))) << r.key;
  }
}

TEST_F(ControllerPage, APlusStaysExpandedAfterACancelledRebind) {
  const int slot = Add(kSony, kPs4);
  ASSERT_EQ(Port(slot), 0);
  KeyBindings(0);  // seeds the pad layer (keyboard on for port 1), then the gamepad takes it
  PADSetKeyboardActive(0, false);
  Open();
  const int pluses = CountText(texts, "+");
  // One plus for each of the twelve buttons. Expanding a row replaces its plus with "or" and a
  // "None" button, hence 11, 1 and 1 after the cancel.
  ASSERT_EQ(pluses, 12);
  ASSERT_TRUE(ClickText("+"));
  EXPECT_TRUE(so::testing::RebindActive());
  EXPECT_NE(FindText(texts, "Rebind: A"), nullptr);
  EXPECT_NE(FindText(texts, "Press a controller button, pull a trigger, or move a stick."), nullptr);
  ASSERT_TRUE(ClickText("Cancel"));
  EXPECT_FALSE(so::testing::RebindActive());
  EXPECT_EQ(CountText(texts, "+"), 11);
  EXPECT_EQ(CountText(texts, "or"), 1);
  EXPECT_EQ(CountText(texts, "None"), 1);
  EXPECT_EQ(Alt(0, PAD_BUTTON_A), -1) << "nothing stored";
  ASSERT_TRUE(ClickText("Port 2"));
  ASSERT_TRUE(ClickText("Port 1"));
  EXPECT_EQ(CountText(texts, "+"), 12) << "another port forgets the expansion";
}

TEST_F(ControllerPage, AThresholdIsWrittenOnlyWhenTheSliderIsReleased) {
  const int slot = Add(kSony, kPs4);
  ASSERT_EQ(Port(slot), 0);
  KeyBindings(0);  // seeds the pad layer (keyboard on for port 1), then the gamepad takes it
  PADSetKeyboardActive(0, false);
  // Changes the configuration in memory only; the reset makes the pad layer take it up. Entry 0 is
  // A, the key "a" read back at the end.
  RuntimeConfigFile::Get().controller.buttons[0] = "left_trigger@50";
  so::ResetConfiguredControllers();
  Open();
  const DrawnText* slider = FindText(texts, "Threshold: 50%");
  ASSERT_NE(slider, nullptr);
  const std::string before = ConfigText();
  ImGuiIO& io = ImGui::GetIO();
  // The position is copied before the next Frame(), which draws new texts and would leave `slider`
  // pointing at old ones. The pointer rests on the slider for one frame before the button goes
  // down, so that the press lands on an item already hovered.
  io.MousePos = slider->Centre();
  Frame();
  io.MouseDown[0] = true;
  Frame();
  // Six steps of 8 pixels drag 48 pixels to the right, with a frame after each so the slider sees
  // the movement.
  for (int i = 0; i < 6; ++i) {
    io.MousePos.x += 8;
    Frame();
  }
  const uint32_t dragged = uint32_t(Primary(0, PAD_BUTTON_A));
  EXPECT_TRUE(so::IsAxisCode(dragged));
  EXPECT_GT((dragged >> 8) & 0xFF, 50u) << "the pad layer follows at once";
  EXPECT_EQ(ConfigText(), before) << "nothing written while dragging";
  io.MouseDown[0] = false;
  Frame();
  // Read again after the release, as this is the value that must match the file: 0x46 in bits 8 to
  // 15 would be written as "left_trigger@70".
  const uint32_t released = uint32_t(Primary(0, PAD_BUTTON_A));
  EXPECT_EQ(toml::find<std::string>(ReadConfig(), "controller", "a"),
            "left_trigger@" + std::to_string((released >> 8) & 0xFF));
}

TEST_F(ControllerPage, ExpressionsShowErrorsAndImportFromDolphin) {
  const int slot = Add(kSony, kPs4);
  ASSERT_EQ(Port(slot), 0);
  KeyBindings(0);  // seeds the pad layer (keyboard on for port 1), then the gamepad takes it
  PADSetKeyboardActive(0, false);
  Open();
  ImGuiIO& io = ImGui::GetIO();
  // Dear ImGui looks up Enter through this map, so the KeysDown entry set below counts as Enter.
  io.KeyMap[ImGuiKey_Enter] = SDL_SCANCODE_RETURN;
  // The field labelled "B" (the last "B": the mapping rows come first); its box is left of the label.
  const DrawnText* label = nullptr;
  for (const DrawnText& t : texts)
    if (t.text == "B") label = &t;
  ASSERT_NE(label, nullptr);
  Click(ImVec2(label->min.x - 40, label->Centre().y));
  // The characters are queued and reach the focused field in the next frame. Enter follows in a
  // frame of its own, then is released.
  io.AddInputCharactersUTF8("a ==");
  Frame();
  io.KeysDown[SDL_SCANCODE_RETURN] = true;
  Frame();
  io.KeysDown[SDL_SCANCODE_RETURN] = false;
  Frames();
  std::string error;
  // The same bad expression, given directly for port 0 and control 1 (B), yields the message the
  // page should show, so its wording is not repeated here.
  EXPECT_FALSE(InputBindings::SetExpression(0, 1, "a ==", error));
  EXPECT_NE(FindText(texts, error), nullptr) << error;

  const std::filesystem::path ini = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "dolphin-emu" / "GCPadNew.ini";
  std::filesystem::create_directories(ini.parent_path());
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // import reads it. Two of its lines bind controls; the Device line names the pad and is not
  // counted.
  std::ofstream(ini) << "[GCPad1]\nDevice = SDL/0/Pad\nButtons/B = Button B\nTriggers/L-Analog = Trigger L\n";
  ASSERT_TRUE(ClickText("Import from Dolphin"));
  Frames();
  EXPECT_NE(FindTextContaining(texts, "Imported 2 controls from SDL/0/Pad"), nullptr);
  EXPECT_EQ(FindText(texts, error), nullptr) << "errors are cleared";
  EXPECT_NE(FindText(texts, "Button B"), nullptr) << "the fields are read again";
  EXPECT_NE(FindText(texts, "Trigger L"), nullptr);
  EXPECT_EQ(InputBindings::GetExpression(0, 1), "Button B");
}

TEST_F(ControllerPage, VibrationOffStopsEveryPortAndIsWritten) {
  const int slot = Add(kSony, kPs4);
  ASSERT_EQ(Port(slot), 0);
  KeyBindings(0);  // seeds the pad layer (keyboard on for port 1), then the gamepad takes it
  PADSetKeyboardActive(0, false);
  Open();
  // Forgets earlier rumble calls, so whatever is recorded below came from the click.
  rumbles.clear();
  ASSERT_TRUE(ClickText("Controller vibration"));
  EXPECT_FALSE(toml::find<bool>(ReadConfig(), "controller", "rumble"));
  // Must stop the test when nothing was recorded, since back() on an empty list is undefined.
  ASSERT_FALSE(rumbles.empty());
  EXPECT_EQ(rumbles.back().low, 0);
  EXPECT_EQ(rumbles.back().high, 0);
}

}  // namespace
}  // namespace corvath::testing
