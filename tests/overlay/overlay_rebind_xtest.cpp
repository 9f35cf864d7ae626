// The rebind prompt against real input: X key and button events through
// XTest (SDL's keyboard and mouse state change only with real events, not
// with SDL_PushEvent), SDL2 virtual gamepads for sticks and buttons, and an
// injected clock for the 10-second deadline.
#include <chrono>
#include <functional>
#include <thread>

#include "tests/overlay/overlay_fixture.h"

#include "tests/support/xtest_window.h"

// After GoogleTest: Xlib's macros (None, Bool, ...) would break its headers.
#include <X11/keysym.h>

namespace corvath::testing {
namespace {

namespace so = settings_overlay;

// Opens a rebind, feeds it input frame by frame and checks what ends up bound, in the live PAD
// tables and in the saved config. After BeginRebind some prompt frames run with the input as it
// stands, then the input changes and more frames follow, because input held from before must not
// count as a choice. Key and Button wait until SDL reports the new state, so the next frames see
// it. The X window is static and shared by the suite.
class RebindXTest : public OverlayTest {
 protected:
  static inline XTestWindow x;
  static inline Display* display = nullptr;
  static inline SDL_Window* window = nullptr;

  // GoogleTest calls this version in place of the base's, so the base must be called by hand. If
  // Open fails, the function returns before display and window are copied.
  static void SetUpTestSuite() {
    OverlayTest::SetUpTestSuite();
    ASSERT_TRUE(x.Open("rebind"));
    display = x.display;
    window = x.window;
  }
  static void TearDownTestSuite() { x.Close(); }

  static bool WaitFor(const std::function<bool()>& condition) { return x.WaitFor(condition); }
  // The keysym is turned into an X keycode by the current layout, while code is the scancode SDL
  // reports; both must name the same key or the wait fails.
  static void Key(KeySym key, SDL_Scancode code, bool down) {
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, key), down ? True : False, 0);
    XFlush(display);
    EXPECT_TRUE(WaitFor([&] { return (SDL_GetKeyboardState(nullptr)[code] != 0) == down; })) << code;
  }
  // X and SDL both number left, middle and right 1, 2 and 3, so one argument serves both.
  // SDL_BUTTON(n) is 1 << (n - 1): button 3 is tested with mask 4.
  static void Button(unsigned button, bool down) {
    XTestFakeButtonEvent(display, button, down ? True : False, 0);
    XFlush(display);
    EXPECT_TRUE(WaitFor([&] { return ((SDL_GetMouseState(nullptr, nullptr) & SDL_BUTTON(button)) != 0) == down; }));
  }

  // One frame of the prompt alone.
  void PromptFrame() {
    ImGui::NewFrame();
    so::DrawRebindPrompt();
    ImGui::Render();
    texts = DrawnTexts(ImGui::GetDrawData());
  }
  void PromptFrames(int n = 3) {
    for (int i = 0; i < n; ++i) PromptFrame();
  }
  // Returns the native code bound to target on port 0, or -100 when the table is null or has no
  // such row. -100 stays apart from -1, which the deadline test expects for a cleared binding.
  static int32_t KeyFor(uint16_t target) {
    uint32_t n = 0;
    const PADKeyBinding* keys = PADGetKeyButtonBindings(0, &n);
    for (uint32_t i = 0; keys && i < n; ++i)
      if (keys[i].target == target) return keys[i].key;
    return -100;
  }
  static int32_t PrimaryFor(uint16_t bits) {
    uint32_t n = 0;
    const PADButtonMapping* m = PADGetButtonMappings(0, &n);
    for (uint32_t i = 0; m && i < n; ++i)
      if (m[i].padButton == bits) return m[i].nativeButton;
    return -100;
  }
};

TEST_F(RebindXTest, AHeldKeyCountsOnlyAfterAFreshPressAndF10Never) {
  ASSERT_NE(KeyBindings(0), nullptr);
  Key(XK_g, SDL_SCANCODE_G, true);
  so::BeginRebind(so::RebindKind::KeyboardButton, PAD_BUTTON_B, "B", false);
  PromptFrames();
  EXPECT_TRUE(so::testing::RebindActive()) << "held since before the prompt";
  EXPECT_NE(FindText(texts, "Rebind: B"), nullptr);
  EXPECT_NE(FindText(texts, "Unmapped in 10 seconds"), nullptr);
  Key(XK_g, SDL_SCANCODE_G, false);
  // These frames see G up; without them the later press would look like the same hold going on.
  PromptFrames();
  Key(XK_F10, SDL_SCANCODE_F10, true);
  PromptFrames();
  Key(XK_F10, SDL_SCANCODE_F10, false);
  EXPECT_TRUE(so::testing::RebindActive()) << "F10 is never captured";
  Key(XK_g, SDL_SCANCODE_G, true);
  PromptFrames();
  Key(XK_g, SDL_SCANCODE_G, false);
  EXPECT_FALSE(so::testing::RebindActive());
  EXPECT_EQ(KeyFor(PAD_BUTTON_B), SDL_SCANCODE_G);
  // Escape can be bound.
  so::BeginRebind(so::RebindKind::MuteHotkey, 0, "Mute shortcut", false);
  PromptFrames();
  Key(XK_Escape, SDL_SCANCODE_ESCAPE, true);
  PromptFrames();
  Key(XK_Escape, SDL_SCANCODE_ESCAPE, false);
  EXPECT_FALSE(so::testing::RebindActive());
  EXPECT_EQ(so::testing::MuteHotkey(), SDL_SCANCODE_ESCAPE);
  EXPECT_EQ(toml::find<int>(ReadConfig(), "audio", "mute_key"), SDL_SCANCODE_ESCAPE);
}

TEST_F(RebindXTest, ClicksOnThePromptAreNotCapturedAndTheMuteKeyIgnoresTheMouse) {
  ASSERT_NE(KeyBindings(0), nullptr);
  const int32_t before = KeyFor(PAD_BUTTON_X);
  so::BeginRebind(so::RebindKind::KeyboardButton, PAD_BUTTON_X, "X", false);
  PromptFrames();
  const DrawnText* cancel = FindText(texts, "Cancel");
  ASSERT_NE(cancel, nullptr);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = cancel->Centre();
  PromptFrame();
  Button(1, true);  // SDL sees the button while ImGui's cursor is over "Cancel"
  // ImGui takes a click from a press and a release seen in different frames, hence the frame drawn
  // between the two.
  io.MouseDown[0] = true;
  PromptFrame();
  Button(1, false);
  io.MouseDown[0] = false;
  PromptFrames();
  EXPECT_FALSE(so::testing::RebindActive());
  EXPECT_EQ(KeyFor(PAD_BUTTON_X), before) << "Cancel stores nothing";

  so::BeginRebind(so::RebindKind::MuteHotkey, 0, "Mute shortcut", false);
  io.MousePos = ImVec2(5, 5);  // over nothing
  PromptFrames();
  // Only SDL's state changes here: io.MouseDown stays false, so ImGui sees no click, and the
  // prompt must still leave both buttons alone.
  Button(1, true);
  PromptFrames();
  Button(1, false);
  Button(3, true);
  PromptFrames();
  Button(3, false);
  EXPECT_TRUE(so::testing::RebindActive()) << "the mute key takes keys only";
  so::BeginRebind(so::RebindKind::KeyboardButton, PAD_BUTTON_Y, "Y", false);
  PromptFrames();
  Button(3, true);
  PromptFrames();
  Button(3, false);
  EXPECT_FALSE(so::testing::RebindActive());
  EXPECT_EQ(KeyFor(PAD_BUTTON_Y), -4) << "mouse right";
}

TEST_F(RebindXTest, TheDeadlineClearsTheBinding) {
  ASSERT_NE(KeyBindings(0), nullptr);
  so::BeginRebind(so::RebindKind::KeyboardButton, PAD_BUTTON_START, "Start", false);
  PromptFrames();
  // 9001 ms in, 999 ms remain and are shown rounded up as 1. The next 999 ms make exactly 10000,
  // and the prompt must close on that very frame with -1 stored.
  steadyNow += std::chrono::milliseconds(9001);
  PromptFrame();
  EXPECT_NE(FindText(texts, "Unmapped in 1 seconds"), nullptr);
  EXPECT_TRUE(so::testing::RebindActive());
  steadyNow += std::chrono::milliseconds(999);
  PromptFrame();
  EXPECT_FALSE(so::testing::RebindActive());
  EXPECT_EQ(KeyFor(PAD_BUTTON_START), -1);
}

TEST_F(RebindXTest, ADeflectedStickCountsOnlyAfterReturningAndThenDrivesTheButton) {
  const int slot = Add(kSony, kPs4);
  ASSERT_EQ(Port(slot), 0);
  KeyBindings(0);  // seeds the pad layer (keyboard on for port 1), then the gamepad takes it
  PADSetKeyboardActive(0, false);
  // SDL applies a virtual pad's values on update, so Update must run before the prompt is drawn or
  // it would read the old position.
  pads.SetAxis(slot, SDL_CONTROLLER_AXIS_LEFTX, -20000);
  VirtualPads::Update();
  so::BeginRebind(so::RebindKind::GamepadButton, PAD_BUTTON_A, "A", false);
  PromptFrames();
  // 8001 still counts as deflected and 7999 as at rest, which pins the limit between them. A full
  // push counts once the stick has been seen at rest.
  pads.SetAxis(slot, SDL_CONTROLLER_AXIS_LEFTX, -8001);
  VirtualPads::Update();
  PromptFrames();
  EXPECT_TRUE(so::testing::RebindActive()) << "never back within the rest zone";
  pads.SetAxis(slot, SDL_CONTROLLER_AXIS_LEFTX, -7999);
  VirtualPads::Update();
  PromptFrames();
  pads.SetAxis(slot, SDL_CONTROLLER_AXIS_LEFTX, -32768);
  VirtualPads::Update();
  PromptFrames();
  EXPECT_FALSE(so::testing::RebindActive());
  EXPECT_EQ(toml::find<std::string>(ReadConfig(), "controller", "a"), "left_stick_left@50");
  EXPECT_EQ(PrimaryFor(PAD_BUTTON_A), 0x13280);
  // No Update stands between SetAxis and Read here, so these checks rely on Read to pick up the
  // new position. They show the stored binding working, not just being saved.
  pads.SetAxis(slot, SDL_CONTROLLER_AXIS_LEFTX, -30000);
  EXPECT_TRUE(Read()[0].button & PAD_BUTTON_A);
  pads.SetAxis(slot, SDL_CONTROLLER_AXIS_LEFTX, 0);
  EXPECT_FALSE(Read()[0].button & PAD_BUTTON_A);
}

TEST_F(RebindXTest, AButtonHeldAtTheStartOrAPadDetachedStoresNothingEarly) {
  const int slot = Add(kSony, kPs4);
  ASSERT_EQ(Port(slot), 0);
  KeyBindings(0);  // seeds the pad layer (keyboard on for port 1), then the gamepad takes it
  PADSetKeyboardActive(0, false);
  pads.SetButton(slot, SDL_CONTROLLER_BUTTON_X, true);
  VirtualPads::Update();
  // The last argument, true, picks the alternate binding: the result is looked up in the alternate
  // table and follows the primary, after a comma, in the config entry.
  so::BeginRebind(so::RebindKind::GamepadButton, PAD_BUTTON_B, "B", true);
  PromptFrames();
  EXPECT_TRUE(so::testing::RebindActive());
  pads.SetButton(slot, SDL_CONTROLLER_BUTTON_X, false);
  VirtualPads::Update();
  PromptFrames();
  pads.SetButton(slot, SDL_CONTROLLER_BUTTON_X, true);
  VirtualPads::Update();
  PromptFrames();
  EXPECT_FALSE(so::testing::RebindActive());
  uint32_t n = 0;
  const PADButtonMapping* alt = PADGetAltButtonMappings(0, &n);
  for (uint32_t i = 0; i < n; ++i)
    if (alt[i].padButton == PAD_BUTTON_B) EXPECT_EQ(alt[i].nativeButton, SDL_CONTROLLER_BUTTON_X);
  EXPECT_EQ(toml::find<std::string>(ReadConfig(), "controller", "b"),
            so::NativeBindingConfig(uint32_t(PrimaryFor(PAD_BUTTON_B))) + ",west");
  // Let go, or X would be held into the next prompt.
  pads.SetButton(slot, SDL_CONTROLLER_BUTTON_X, false);
  VirtualPads::Update();

  const std::string before = ConfigText();
  so::BeginRebind(so::RebindKind::GamepadButton, PAD_BUTTON_Y, "Y", false);
  PromptFrames();
  ClearTable();
  pads.Detach(slot);
  // A detached pad can send no press, so the capture is handed in directly. The prompt must close
  // yet leave the file as it was.
  so::CompleteRebind(SDL_CONTROLLER_BUTTON_START);
  EXPECT_FALSE(so::testing::RebindActive());
  EXPECT_EQ(ConfigText(), before) << "a pad gone since the prompt opened takes nothing";
}

}  // namespace
}  // namespace corvath::testing
