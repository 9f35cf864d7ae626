// The overlay's state and events: start-up, option seeding, the keyboard
// shortcuts, the input block, controller release and configured mappings.
#include <SDL.h>

#include <algorithm>
#include <cmath>

#include "runtime/audio/audio_output.h"
#include "tests/overlay/overlay_fixture.h"

namespace corvath::testing {
namespace {

namespace so = settings_overlay;

// Wii U Pro ports, by the Wii Remote layer (wrapped in overlay.cmake).
uint32_t g_wiiUProPort = 99;
}  // namespace
}  // namespace corvath::testing

extern "C" {
// These need the linker's --wrap option for the mangled name of
// WiiRemoteInput::EffectiveKind(unsigned): calls to it then reach the __wrap_ function, and the
// __real_ name reaches the real one. If the signature changes, the mangled name changes too and
// both declarations must follow.
uint32_t __real__ZN14WiiRemoteInput13EffectiveKindEj(uint32_t port);
uint32_t __wrap__ZN14WiiRemoteInput13EffectiveKindEj(uint32_t port) {
  // Just the chosen port is reported as kind 4; the others get the real answer. The resting value
  // 99 is not a port these tests use, so the wrapper then changes nothing for them.
  return port == corvath::testing::g_wiiUProPort ? 4 : __real__ZN14WiiRemoteInput13EffectiveKindEj(port);
}
}

namespace corvath::testing {
namespace {

class OverlayEvents : public OverlayTest {
 protected:
  void SetUp() override {
    OverlayTest::SetUp();
    // The port is a global and outlives a test, so it is put back here; otherwise a test that
    // chose port 0 would leave it marked for the next one.
    g_wiiUProPort = 99;
  }
};

TEST_F(OverlayEvents, StartUpHandsTheSettingsToTheRendererInOrder) {
  // WriteConfig also resets the overlay's state, so it comes before the calls under test.
  WriteConfig(
      "[video]\nvsync = true\ndisplay_mode = \"exclusive\"\nframe_interpolation_fps = 180\n"
      "disable_copy_filter = false\nskip_unready_pipelines = false\nspinning_coins = false\n"
      "[audio]\nvolume = 0.25\nmuted = true\n");
  renderer::grantedMode = 1;  // the renderer refuses exclusive
  // The block is set first so that finding it lifted below proves start-up did it.
  InputBindings::SetInputBlocked(true);
  so::InitializeRuntimeSettings();
  // The whole list is compared, so an extra, missing or reordered call fails. Mode 2 is asked for
  // although 1 is granted.
  EXPECT_EQ(renderer::calls,
            (std::vector<std::string>{"set_frame_interpolation_fps(180)", "set_texture_patches(0)", "set_vsync(1)",
                                      "set_display_mode(2)", "set_disable_copy_filter(0)",
                                      "set_skip_unready_pipelines(0)"}));
  EXPECT_EQ(so::testing::DisplayMode(), 1) << "the granted mode is kept";
  EXPECT_FLOAT_EQ(AudioBackend::Instance().MasterVolume(), 0.25f);
  EXPECT_TRUE(AudioBackend::Instance().Muted());
  EXPECT_FALSE(InputBindings::InputBlocked());
  EXPECT_FALSE(so::StartupScreenVisible());
  EXPECT_TRUE(so::VSync());
}

TEST_F(OverlayEvents, OptionsAreSeededFromTheConfiguration) {
  using Audio = RuntimeUserConfig::Audio;
  const float nan = std::nanf(""), inf = INFINITY;
  // Volumes become whole percents: 1.7 and -0.2 are clamped to 100 and 0, 0.456 gives 45.6 and
  // rounds to 46, and 0.005 gives a half and rounds up to 1. NaN, both infinities and an absent
  // value fall back to 100.
  const std::pair<std::optional<float>, int32_t> volumes[] = {
      {1.7f, 100}, {-0.2f, 0}, {0.456f, 46}, {0.005f, 1}, {nan, 100}, {inf, 100}, {-inf, 100}, {std::nullopt, 100}};
  // Pointers to members run the same table over each of the five volume fields.
  for (std::optional<float> Audio::*field : {&Audio::volume, &Audio::music_volume, &Audio::sound_effects_volume,
                                             &Audio::ui_volume, &Audio::voices_volume})
    for (const auto& [value, percent] : volumes) {
      RuntimeUserConfig c;
      c.audio.*field = value;
      const so::Options o = so::SeedOptions(c);
      const int32_t seen[] = {o.audioVolumePercent, o.musicVolumePercent, o.soundEffectsVolumePercent,
                              o.uiVolumePercent, o.voicesVolumePercent};
      // With one field set, the other four must stay at 100. Music at 0.456 gives 100, 46, 100,
      // 100, 100, so one value differs; an expected 100 allows no difference at all.
      int changed = 0;
      for (int32_t p : seen) changed += p != 100;
      EXPECT_EQ(changed, percent == 100 ? 0 : 1) << (value ? *value : -1);
      EXPECT_NE(std::find(std::begin(seen), std::end(seen), percent), std::end(seen)) << (value ? *value : -1);
    }
  RuntimeUserConfig c;
  // 49 is SDL's scancode for backslash, the mute key when none is configured.
  EXPECT_EQ(so::SeedOptions(c).muteHotkey, 49);
  EXPECT_EQ(so::SeedOptions(c).displayMode, 1);
  c.audio.mute_key = -1;
  // An unknown mode text gives 0 (windowed), whereas an absent one gave 1 above.
  c.video.display_mode = "foo";
  // The low four bits are dropped from the mask: 0x1F leaves 0x10.
  c.video.disabled_post_processing_paths = 0x1F;
  // A negative multiplier becomes 0, the value the Resolution menu labels Auto; NaN further down
  // becomes 1 instead.
  c.video.resolution_multiplier = -2.0f;
  // 90 is not an offered rate and seeds mode 0, while 180 seeds mode 2.
  c.video.frame_interpolation_fps = 90;
  so::Options o = so::SeedOptions(c);
  EXPECT_EQ(o.muteHotkey, -1);
  EXPECT_EQ(o.displayMode, 0);
  EXPECT_EQ(o.disabledPostProcessingPaths, 0x10u);
  EXPECT_EQ(o.resolutionScale, 0.0f);
  EXPECT_EQ(o.frameInterpolationMode, 0);
  c.video.display_mode = "exclusive";
  c.video.frame_interpolation_fps = 180;
  c.video.resolution_multiplier = nan;
  o = so::SeedOptions(c);
  EXPECT_EQ(o.displayMode, 2);
  EXPECT_EQ(o.frameInterpolationMode, 2);
  EXPECT_EQ(o.resolutionScale, 1.0f);
}

TEST_F(OverlayEvents, InterpolationLowersALargeScaleAtStartUpAndWritesItBack) {
  // With interpolation on, 4.5 is still accepted, but 6 and 8 drop to 4 and not to 4.5. The
  // lowered value must reach the overlay, the display settings and the file alike.
  for (const auto& [scale, expected] : std::vector<std::pair<double, double>>{{4.5, 4.5}, {6, 4}, {8, 4}}) {
    WriteConfig("[video]\n# kept\nframe_interpolation_fps = 120\nresolution_multiplier = " + std::to_string(scale) +
                "\n");
    so::InitializeRuntimeSettings();
    EXPECT_FLOAT_EQ(so::RenderScale(), float(expected)) << scale;
    EXPECT_FLOAT_EQ(DisplaySettings::Latest().renderScale, float(expected)) << scale;
    EXPECT_DOUBLE_EQ(Number(toml::find(ReadConfig(), "video", "resolution_multiplier")), expected) << scale;
  }
  // Writing the scale back must edit the file in place, keeping the user's comments.
  EXPECT_NE(ConfigText().find("# kept"), std::string::npos);
}

TEST_F(OverlayEvents, ShortcutsActOnFreshPressesOnly) {
  WriteConfig("[audio]\nmuted = false\n");
  // Each key comes once fresh and once as a repeat. All three are toggles, so a repeat that
  // counted would close the menu, unmute and ask for a second display mode.
  Send({Key(SDL_SCANCODE_F10), Key(SDL_SCANCODE_F10, true), Key(SDL_SCANCODE_BACKSLASH),
        Key(SDL_SCANCODE_BACKSLASH, true), Key(SDL_SCANCODE_F11), Key(SDL_SCANCODE_F11, true)});
  EXPECT_TRUE(so::testing::MenuOpen());
  EXPECT_TRUE(InputBindings::InputBlocked());
  EXPECT_TRUE(so::testing::AudioMuted());
  EXPECT_TRUE(AudioBackend::Instance().Muted());
  EXPECT_TRUE(toml::find<bool>(ReadConfig(), "audio", "muted"));
  EXPECT_EQ(renderer::Calls("set_display_mode"), std::vector<std::string>{"set_display_mode(0)"});
  EXPECT_EQ(toml::find<std::string>(ReadConfig(), "video", "display_mode"), "windowed");
}

TEST_F(OverlayEvents, MuteKeyCanBeNoneOrF10) {
  WriteConfig("[audio]\nmute_key = -1\n");
  // Scancode 0 is SDL's unknown key; neither it nor the default backslash may mute when the key is
  // set to none.
  Send({Key(SDL_SCANCODE_BACKSLASH), Key(SDL_Scancode(0))});
  EXPECT_FALSE(so::testing::AudioMuted());
  // 67 is the scancode of F10, so a single press must both open the menu and mute.
  WriteConfig("[audio]\nmute_key = 67\n");
  Press(SDL_SCANCODE_F10);
  EXPECT_TRUE(so::testing::MenuOpen());
  EXPECT_TRUE(so::testing::AudioMuted());
}

TEST_F(OverlayEvents, F11FromExclusiveGivesWindowedAndSavesTheGrantedMode) {
  WriteConfig("[video]\ndisplay_mode = \"exclusive\"\n");
  // The renderer double holds a mode of its own and is set to exclusive to agree with the
  // configuration.
  renderer::displayMode = 2;
  Press(SDL_SCANCODE_F11);
  EXPECT_EQ(so::testing::DisplayMode(), 0);
  EXPECT_EQ(toml::find<std::string>(ReadConfig(), "video", "display_mode"), "windowed");
  // From windowed, F11 asks for mode 1, but the renderer stays at 0. The overlay and the file must
  // record what was granted, not what was asked for.
  renderer::grantedMode = 0;  // borderless refused
  Press(SDL_SCANCODE_F11);
  EXPECT_EQ(renderer::Calls("set_display_mode").back(), "set_display_mode(1)");
  EXPECT_EQ(so::testing::DisplayMode(), 0);
  EXPECT_EQ(toml::find<std::string>(ReadConfig(), "video", "display_mode"), "windowed");
}

TEST_F(OverlayEvents, EscapeClosesTheInnermostLayerAndReappliesTheBlock) {
  PADBlockInput(true);
  // A block left over from elsewhere, with no menu open to justify it.
  InputBindings::SetInputBlocked(true);
  Press(SDL_SCANCODE_ESCAPE);
  EXPECT_FALSE(InputBindings::InputBlocked()) << "nothing open: the block is applied anyway";
  Press(SDL_SCANCODE_F10);
  Press(SDL_SCANCODE_ESCAPE);
  EXPECT_FALSE(so::testing::MenuOpen());
  EXPECT_FALSE(InputBindings::InputBlocked());
}

TEST_F(OverlayEvents, ARebindSwallowsTheShortcutsAndBackspaceClearsIt) {
  WriteConfig("[audio]\nmute_key = 49\n");
  so::BeginRebind(so::RebindKind::MuteHotkey, 0, "Mute shortcut", false);
  // While a rebind waits, the menu, display mode, close and mute shortcuts do nothing, and none of
  // these four key events ends the wait. Backslash is included because 49 is the current mute key.
  Send({Key(SDL_SCANCODE_F10), Key(SDL_SCANCODE_F11), Key(SDL_SCANCODE_ESCAPE), Key(SDL_SCANCODE_BACKSLASH)});
  EXPECT_TRUE(so::testing::RebindActive());
  EXPECT_FALSE(so::testing::MenuOpen());
  EXPECT_FALSE(so::testing::AudioMuted());
  EXPECT_TRUE(renderer::Calls("set_display_mode").empty());
  // Backspace ends the rebind with -1, meaning no key, and the file is updated at once.
  Press(SDL_SCANCODE_BACKSPACE);
  EXPECT_FALSE(so::testing::RebindActive());
  EXPECT_EQ(so::testing::MuteHotkey(), -1);
  EXPECT_EQ(toml::find<int>(ReadConfig(), "audio", "mute_key"), -1);
  // Delete clears a keyboard binding to -1 as well.
  uint32_t count = 0;
  ASSERT_NE(PADGetKeyButtonBindings(0, &count), nullptr);  // port 0 has the keyboard at first
  so::BeginRebind(so::RebindKind::KeyboardButton, PAD_BUTTON_A, "A", false);
  Press(SDL_SCANCODE_DELETE);
  const PADKeyBinding* keys = PADGetKeyButtonBindings(0, &count);
  ASSERT_NE(keys, nullptr);
  for (uint32_t i = 0; i < count; ++i)
    if (keys[i].target == PAD_BUTTON_A) EXPECT_EQ(keys[i].key, -1);
}

TEST_F(OverlayEvents, ControllerEventsReapplyTheBindingsOnEveryPort) {
  WriteConfig("[controller]\na = \"east\"\n");
  const int slot = Add(kSony, kPs4);
  ASSERT_EQ(Port(slot), 0);
  so::ApplyConfiguredMappings();
  // Native button 3 differs from the configured east, which is 1, so the value read back tells
  // whether the mapping was applied again.
  PADSetButtonMapping(0, {3, PAD_BUTTON_A});  // changed behind the overlay's back
  so::ApplyConfiguredMappings();
  uint32_t count = 0;
  auto primaryA = [&] {
    const PADButtonMapping* m = PADGetButtonMappings(0, &count);
    for (uint32_t i = 0; i < count; ++i)
      if (m[i].padButton == PAD_BUTTON_A) return m[i].nativeButton;
    // -100 means A was not found; it can't be confused with -1 (none) or -2 (disabled).
    return -100;
  };
  EXPECT_EQ(primaryA(), 3) << "the same controller is not mapped again";
  // No pad is really plugged or pulled here: the event alone must make the next
  // ApplyConfiguredMappings map the port anew, turning 3 back into 1.
  for (uint32_t type : {HALDEN_EVENT_CONTROLLER_ADDED, HALDEN_EVENT_CONTROLLER_REMOVED}) {
    PADSetButtonMapping(0, {3, PAD_BUTTON_A});
    HaldenEvent e{};
    e.type = type;
    Send({e});
    so::ApplyConfiguredMappings();
    EXPECT_EQ(primaryA(), 1) << type;
  }
}

// A global, because LedPad takes a plain function pointer and a lambda passed as one can't
// capture.
std::vector<std::array<int, 3>> g_leds;

TEST_F(OverlayEvents, ReleasingControllersDarkensLedsAndStopsMotors) {
  g_leds.clear();
  LedPad pad([](uint8_t r, uint8_t g, uint8_t b) { g_leds.push_back({r, g, b}); });
  ASSERT_TRUE(pad.ok);
  ASSERT_GE(PADGetIndexForPort(0), 0);
  // Cleared after the pad is added, so what is recorded from here on comes from the release. The
  // last entry is the one checked, since that is the state the motors are left in.
  rumbles.clear();
  so::ReleaseControllers();
  ASSERT_FALSE(g_leds.empty());
  EXPECT_EQ(g_leds.back(), (std::array<int, 3>{0, 0, 0}));
  ASSERT_FALSE(rumbles.empty());
  EXPECT_EQ(rumbles.back().low, 0);
  EXPECT_EQ(rumbles.back().high, 0);
}

// The native codes a text must give button A: -1 is no binding, and -2 is an explicit "disabled".
struct MappingCase {
  const char* text;
  int32_t primary, alt;
};

TEST_F(OverlayEvents, ConfiguredMappingsFollowTheTexts) {
  // An axis code is 0x10000 plus the threshold percent in the second byte and the SDL axis in the
  // low byte, with 0x80 for the negative direction. left_trigger@73 is 0x49 and axis 4, so
  // 0x14904; right_stick_up@9 is 9, 0x80 and axis 3, so 0x10983. A threshold of 0, above 100,
  // malformed or empty becomes 50 (0x32). Leading zeros are decimal, and blanks around names are
  // ignored.
  const MappingCase cases[] = {
      {"south, east", 0, 1},
      {"south", 0, -1},
      {" west ,\tnorth ", 2, 3},
      {"left_trigger@0", 0x13204, -1},
      {"left_trigger@101", 0x13204, -1},
      {"left_trigger@050", 0x13204, -1},
      {"left_trigger@073", 0x14904, -1},
      {"left_trigger@7x", 0x13204, -1},
      {"left_trigger@", 0x13204, -1},
      {"south,right_stick_up@9", 0, 0x10983},
      {"disabled", -2, -1},
  };
  const int slot = Add(kSony, kPs4);
  ASSERT_EQ(Port(slot), 0);
  for (const MappingCase& c : cases) {
    // buttons[0] is A. The loaded configuration is changed directly, with no file involved.
    RuntimeConfigFile::Get().controller.buttons[0] = c.text;
    // Without this reset the same controller would not be mapped again, and each later case would
    // see the first one's result.
    so::ResetConfiguredControllers();
    so::ApplyConfiguredMappings();
    uint32_t n = 0, altN = 0;
    const PADButtonMapping* m = PADGetButtonMappings(0, &n);
    const PADButtonMapping* alt = PADGetAltButtonMappings(0, &altN);
    ASSERT_EQ(n, 12u);
    ASSERT_EQ(altN, 12u);
    for (uint32_t i = 0; i < n; ++i)
      if (m[i].padButton == PAD_BUTTON_A) EXPECT_EQ(m[i].nativeButton, c.primary) << c.text;
    for (uint32_t i = 0; i < altN; ++i)
      if (alt[i].padButton == PAD_BUTTON_A) EXPECT_EQ(alt[i].nativeButton, c.alt) << c.text;
  }
}

TEST_F(OverlayEvents, UnknownNamesAreReportedAndWiiUProPortsSkipped) {
  const int slot = Add(kSony, kPs4);
  ASSERT_EQ(Port(slot), 0);
  // Distinct values are planted first, so keeping a binding and clearing it can be told apart.
  PADSetButtonMapping(0, {2, PAD_BUTTON_B});
  PADSetAltButtonMapping(0, {3, PAD_BUTTON_B});
  RuntimeConfigFile::Get().controller.buttons[1] = "bogus, nothing";
  ::testing::internal::CaptureStderr();
  so::ResetConfiguredControllers();
  so::ApplyConfiguredMappings();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[runtime-config] Unknown controller.b button 'bogus'\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[runtime-config] Unknown controller.b secondary button 'nothing'\n"), std::string::npos) << err;
  uint32_t n = 0;
  const PADButtonMapping* m = PADGetButtonMappings(0, &n);
  const PADButtonMapping* alt = PADGetAltButtonMappings(0, &n);
  for (uint32_t i = 0; i < 12; ++i)
    if (m[i].padButton == PAD_BUTTON_B) {
      EXPECT_EQ(m[i].nativeButton, 2) << "an unknown primary keeps the pad layer's";
      EXPECT_EQ(alt[i].nativeButton, -1) << "an unknown secondary clears it";
    }
  // Port 0 now counts as a Wii U Pro port: "north" would give 3, yet B must keep its 2.
  g_wiiUProPort = 0;
  RuntimeConfigFile::Get().controller.buttons[1] = "north";
  so::ResetConfiguredControllers();
  so::ApplyConfiguredMappings();
  m = PADGetButtonMappings(0, &n);
  for (uint32_t i = 0; i < 12; ++i)
    if (m[i].padButton == PAD_BUTTON_B) EXPECT_EQ(m[i].nativeButton, 2);
}

TEST_F(OverlayEvents, CodesAndTheirConfigurationTexts) {
  // 25 is the last code here with a name; 26 is written as "unmapped".
  const std::pair<uint32_t, const char*> cases[] = {
      {0x13204, "left_trigger@50"}, {0x14904, "left_trigger@73"}, {0x13280, "left_stick_left@50"},
      {0, "south"},                 {25, "misc6"},                {so::kCodeDisabled, "disabled"},
      {so::kCodeUnmapped, "unmapped"}, {26, "unmapped"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(so::NativeBindingConfig(code), text) << code;
  // The label on screen differs from the text in the file: a disabled code reads "Unmapped", and
  // an unknown one "Default".
  EXPECT_STREQ(so::NativeLabel(so::kCodeDisabled), "Unmapped");
  EXPECT_STREQ(so::NativeLabel(26), "Default");
  // Codes from -2 down are mouse buttons, -1 is no key, and the rest are SDL scancodes; 600 lies
  // beyond SDL's table of 512.
  const std::pair<int32_t, const char*> keys[] = {{-6, "Mouse side 2"}, {-2, "Mouse left"}, {-1, "Unmapped"},
                                                  {4, "A"},             {41, "Escape"},     {600, "Unknown"}};
  for (const auto& [code, name] : keys) EXPECT_EQ(so::KeyCodeName(code), name) << code;
}

}  // namespace
}  // namespace corvath::testing
