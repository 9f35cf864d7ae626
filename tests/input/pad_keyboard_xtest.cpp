// Real X key and button events (XTest, under an X server of the test's own)
// drive port 0 through the default keys; SDL's keyboard state is what the pad
// layer reads, and only real events change it.
#include <chrono>
#include <functional>
#include <thread>

#include "halden/pad.h"
#include "runtime/config/runtime_config_file.h"
#include "runtime/input/keybinds.h"
#include "runtime/input/virtual_remote.h"
#include "tests/input/input_fixture.h"

#include "tests/support/xtest_window.h"

// After GoogleTest: Xlib's macros (None, Bool, ...) would break its headers.
#include <X11/keysym.h>

using namespace corvath::testing;

namespace {

// The window and display are static because the whole suite shares one X window. Input arrives
// asynchronously, so every key or button change is followed by a wait on SDL's own state before
// the pads are read.
class PadKeyboard : public InputTest {
 protected:
  static inline XTestWindow x;
  static inline Display* display = nullptr;
  static inline SDL_Window* window = nullptr;
  static inline std::vector<uint32_t>& seen = x.seen;

  static void SetUpTestSuite() {
    // This function hides the base class's, so the base set-up has to be called by name.
    InputTest::SetUpTestSuite();
    ASSERT_TRUE(x.Open("pad keyboard"));
    display = x.display;
    window = x.window;
  }

  static void TearDownTestSuite() { x.Close(); }

  static bool WaitFor(const std::function<bool()>& condition) { return x.WaitFor(condition); }

  // Turns the keysym into a keycode of the current X keyboard map. The flush sends the request at
  // once; without it the event could stay in Xlib's buffer while the test waits.
  static void Key(KeySym key, bool down) {
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, key), down ? True : False, 0);
    XFlush(display);
  }

  // Presses the keys, waits until SDL sees them, reads port 0 and lets go.
  PADStatus ReadWith(std::initializer_list<std::pair<KeySym, SDL_Scancode>> keys) {
    // Each pair names the same key twice, for X and for SDL. If the two disagree, the wait never
    // sees the key and the expectation fails. All keys must be down together before the single
    // read, or a combination such as A with D would be read half pressed.
    for (const auto& [sym, code] : keys) Key(sym, true);
    EXPECT_TRUE(WaitFor([&] {
      const Uint8* state = SDL_GetKeyboardState(nullptr);
      for (const auto& [sym, code] : keys)
        if (!state[code]) return false;
      return true;
    }));
    const PADStatus s = Read()[0];
    // The keys are released and seen as released before returning, so the next case starts with
    // none held.
    for (const auto& [sym, code] : keys) Key(sym, false);
    EXPECT_TRUE(WaitFor([&] {
      const Uint8* state = SDL_GetKeyboardState(nullptr);
      for (const auto& [sym, code] : keys)
        if (state[code]) return false;
      return true;
    }));
    return s;
  }
};

TEST_F(PadKeyboard, DefaultKeysDrivePortZero) {
  PADInit();
  struct Case {
    // The lists live as long as the cases array, because initialising them in place extends the
    // lifetime of their elements.
    std::initializer_list<std::pair<KeySym, SDL_Scancode>> keys;
    uint16_t button;
    int8_t stickX, substickY;
    uint8_t triggerLeft;
  };
  // D alone gives full right, and D with A cancels to 0. Q sets both the L bit and the full
  // trigger byte.
  const Case cases[] = {
      {{{XK_d, SDL_SCANCODE_D}}, 0, 127, 0, 0},
      {{{XK_d, SDL_SCANCODE_D}, {XK_a, SDL_SCANCODE_A}}, 0, 0, 0, 0},
      {{{XK_q, SDL_SCANCODE_Q}}, PAD_TRIGGER_L, 0, 0, 255},
      {{{XK_space, SDL_SCANCODE_SPACE}, {XK_Down, SDL_SCANCODE_DOWN}}, PAD_BUTTON_A, 0, -127, 0},
  };
  for (const Case& c : cases) {
    const PADStatus s = ReadWith(c.keys);
    EXPECT_EQ(s.err, 0);
    EXPECT_EQ(s.button, c.button) << c.keys.begin()->first;
    EXPECT_EQ(s.stickX, c.stickX) << c.keys.begin()->first;
    EXPECT_EQ(s.substickY, c.substickY) << c.keys.begin()->first;
    EXPECT_EQ(s.triggerLeft, c.triggerLeft) << c.keys.begin()->first;
  }
  // Nothing held: all at rest.
  const PADStatus rest = Read()[0];
  EXPECT_EQ(rest.button, 0);
  EXPECT_EQ(rest.stickX, 0);
}

TEST_F(PadKeyboard, AGamepadOnTheSamePortAddsAndClamps) {
  PADInit();
  // The virtual gamepad lands on port 0 beside the keyboard, and both feed the same status.
  const int pad = Add(0x054C, 0x09CC);
  pads.SetAxis(pad, SDL_CONTROLLER_AXIS_LEFTX, 16384);  // +64
  pads.SetButton(pad, SDL_CONTROLLER_BUTTON_B, true);
  PADStatus s = ReadWith({{XK_d, SDL_SCANCODE_D}});
  EXPECT_EQ(s.stickX, 127);  // 127 + 64, clamped
  EXPECT_EQ(s.button, PAD_BUTTON_B);
  s = ReadWith({{XK_a, SDL_SCANCODE_A}, {XK_Return, SDL_SCANCODE_RETURN}});
  // The sum is -63. A keyboard that replaced the stick would give -127, and a gamepad that won
  // would give 64.
  EXPECT_EQ(s.stickX, -127 + 64);
  EXPECT_EQ(s.button, PAD_BUTTON_B | PAD_BUTTON_START);
}

TEST_F(PadKeyboard, MouseButtonBindingFollowsTheLeftButton) {
  PADInit();
  // Negative key codes stand for mouse buttons, and -2 is the left one. Both bindings are active
  // at once, so the exact comparison with X below also shows that -7 added nothing.
  ASSERT_TRUE(PADSetKeyButtonBinding(0, {-2, PAD_BUTTON_X}));
  ASSERT_TRUE(PADSetKeyButtonBinding(0, {-7, PAD_BUTTON_Y}));  // never pressed
  int x = 0, y = 0;
  SDL_GetWindowPosition(window, &x, &y);
  // The event takes root window coordinates, so the window's position is added to reach (160,120)
  // inside it.
  XTestFakeMotionEvent(display, -1, x + 160, y + 120, 0);
  XFlush(display);
  // The pointer must be inside the window before the click, since X delivers a button event to the
  // window under it.
  ASSERT_TRUE(WaitFor([] {
    int mx = -1, my = -1;
    SDL_GetMouseState(&mx, &my);
    return SDL_GetMouseFocus() == window && mx == 160 && my == 120;
  }));
  // Emptied so that the failure text lists just the events that came after the click was sent.
  seen.clear();
  XTestFakeButtonEvent(display, 1, True, 0);
  XFlush(display);
  ASSERT_TRUE(WaitFor([] { return (SDL_GetMouseState(nullptr, nullptr) & SDL_BUTTON_LMASK) != 0; })) << [] {
    std::string t;
    for (uint32_t e : seen) t += std::to_string(e) + " ";
    return t;
  }();
  EXPECT_EQ(Read()[0].button, PAD_BUTTON_X);
  XTestFakeButtonEvent(display, 1, False, 0);
  XFlush(display);
  ASSERT_TRUE(WaitFor([] { return (SDL_GetMouseState(nullptr, nullptr) & SDL_BUTTON_LMASK) == 0; }));
  EXPECT_EQ(Read()[0].button, 0);
}

TEST_F(PadKeyboard, PushedEventsDoNotChangeTheKeyboardState) {
  PADInit();
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.windowID = SDL_GetWindowID(window);
  e.key.state = SDL_PRESSED;
  e.key.keysym.scancode = SDL_SCANCODE_D;
  e.key.keysym.sym = SDLK_d;
  // SDL_PushEvent only puts the event in the queue; the keyboard state array is left alone, so the
  // stick stays at 0.
  ASSERT_EQ(SDL_PushEvent(&e), 1);
  SDL_PumpEvents();
  EXPECT_FALSE(SDL_GetKeyboardState(nullptr)[SDL_SCANCODE_D]);
  EXPECT_EQ(Read()[0].stickX, 0);
  // Removes the made-up key press so that no later test receives it.
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
}

TEST_F(PadKeyboard, NoFocusNoKeys) {
  PADInit();
  // D stays physically down while the window is hidden, so a stick of 0 comes from the lost focus
  // and not from a released key.
  Key(XK_d, true);
  ASSERT_TRUE(WaitFor([] { return SDL_GetKeyboardState(nullptr)[SDL_SCANCODE_D] != 0; }));
  SDL_HideWindow(window);
  // The result is kept and asserted later. An assertion here would leave the test with D down and
  // the window hidden.
  const bool lost = WaitFor([] { return SDL_GetKeyboardFocus() == nullptr; });
  const PADStatus s = Read()[0];
  Key(XK_d, false);
  SDL_ShowWindow(window);
  // Asks for the focus again on every poll until SDL reports it, as the following tests need it
  // for their keys.
  WaitFor([] {
    SDL_SetWindowInputFocus(window);
    return SDL_GetKeyboardFocus() == window;
  });
  ASSERT_TRUE(lost);
  // Losing the keys does not disconnect the port: it still reports no error.
  EXPECT_EQ(s.err, 0);
  EXPECT_EQ(s.stickX, 0);
}

// Port 0's sideways Wii Remote takes the key binds only while the keyboard
// drives no GameCube port; otherwise the keys belong to the pad.
TEST_F(PadKeyboard, KeybindsDriveTheVirtualRemoteOnlyWithoutAKeyboardPort) {
  PADInit();
  // The configuration file has to exist before the reset, so that the binds are loaded from it.
  RuntimeConfigFile::EnsureConfigFile();
  Keybinds::ResetForTesting();
  struct Case {
    KeySym sym;
    SDL_Scancode code;
    uint16_t remote;  // with the keyboard on no GameCube port
  };
  const Case cases[] = {
      {XK_a, SDL_SCANCODE_A, 0x0800},       // A
      {XK_x, SDL_SCANCODE_X, 0x0100},       // jump: 2
      {XK_Up, SDL_SCANCODE_UP, 0x0002},     // held sideways: up is the remote's right
      {XK_Tab, SDL_SCANCODE_TAB, 0x1000},   // minus
      {XK_Return, SDL_SCANCODE_RETURN, 0x0010},  // plus
  };
  // The same five keys run twice: with the keyboard on port 0 the remote must report no button,
  // without it the listed bit.
  for (bool keyboardPort : {true, false}) {
    PADSetKeyboardActive(0, keyboardPort);
    for (const Case& c : cases) {
      Key(c.sym, true);
      ASSERT_TRUE(WaitFor([&] { return SDL_GetKeyboardState(nullptr)[c.code] != 0; }));
      VirtualRemote::detail::ResetForTesting();  // the pads are read again
      WiiRemoteInput::KpadSample s{};
      ASSERT_TRUE(VirtualRemote::Sample(0, s));
      // The key is released before the comparison, so a mismatch does not leave it held for the
      // next case.
      Key(c.sym, false);
      ASSERT_TRUE(WaitFor([&] { return SDL_GetKeyboardState(nullptr)[c.code] == 0; }));
      EXPECT_EQ(s.buttons, keyboardPort ? 0 : c.remote) << c.sym << (keyboardPort ? " keyboard on port 1" : "");
    }
  }
  // Gives port 0 its keyboard back.
  PADSetKeyboardActive(0, true);
}

// The virtual remote's key binds over the same real key events.
TEST_F(PadKeyboard, KeybindsCaptureCancelAndSuppression) {
  RuntimeConfigFile::EnsureConfigFile();
  // Set before the reset, which reads them. An unknown name is dropped and the rest kept, so "Up,
  // Nonsense" leaves Up; a list with no known name leaves the action without a key.
  RuntimeConfigFile::SetKeyboardBinding("up", "Up, Nonsense");
  RuntimeConfigFile::SetKeyboardBinding("down", "Nonsense");
  Keybinds::ResetForTesting();
  EXPECT_EQ(Keybinds::KeyLabel(0), "Up");
  EXPECT_EQ(Keybinds::KeyLabel(1), "None");
  EXPECT_EQ(Keybinds::KeyLabel(4), "X / Space");
  EXPECT_EQ(Keybinds::ActionName(4), "Jump (2)");
  // The table has indices 0 to 11; beyond it both texts are empty.
  EXPECT_EQ(Keybinds::ActionName(12), "");
  EXPECT_EQ(Keybinds::KeyLabel(12), "");
  // Returns whether SDL reached the wanted state, so each step can stop the test if the event
  // never arrives.
  auto press = [](KeySym sym, SDL_Scancode code, bool down) {
    Key(sym, down);
    return WaitFor([code, down] { return (SDL_GetKeyboardState(nullptr)[code] != 0) == down; });
  };

  // Capture with Space held: releasing it and pressing it again binds Space alone.
  ASSERT_TRUE(press(XK_space, SDL_SCANCODE_SPACE, true));
  EXPECT_TRUE(Keybinds::Held(4));
  Keybinds::BeginCapture(4);
  EXPECT_EQ(Keybinds::Capturing(), 4);
  EXPECT_FALSE(Keybinds::Held(4));  // nothing acts while capturing
  // Space was already down when the capture began, so it does not count as the chosen key.
  EXPECT_FALSE(Keybinds::PollCapture());
  ASSERT_TRUE(press(XK_space, SDL_SCANCODE_SPACE, false));
  EXPECT_FALSE(Keybinds::PollCapture());
  ASSERT_TRUE(press(XK_space, SDL_SCANCODE_SPACE, true));
  EXPECT_TRUE(Keybinds::PollCapture());
  EXPECT_EQ(Keybinds::Capturing(), -1);
  EXPECT_EQ(Keybinds::KeyLabel(4), "Space");
  // The new bind reaches the configuration as soon as the capture ends.
  EXPECT_EQ(RuntimeConfigFile::KeyboardBinding("jump"), "Space");
  // Suppressed until every key is up.
  EXPECT_TRUE(Keybinds::Suppressed());
  EXPECT_FALSE(Keybinds::Held(4));
  // Up goes down before Space is released, so there is no moment without a key and the suppression
  // has to last through the change.
  ASSERT_TRUE(press(XK_Up, SDL_SCANCODE_UP, true));
  ASSERT_TRUE(press(XK_space, SDL_SCANCODE_SPACE, false));
  EXPECT_TRUE(Keybinds::Suppressed());
  EXPECT_FALSE(Keybinds::Held(0));
  ASSERT_TRUE(press(XK_Up, SDL_SCANCODE_UP, false));
  EXPECT_FALSE(Keybinds::Suppressed());
  ASSERT_TRUE(press(XK_space, SDL_SCANCODE_SPACE, true));
  EXPECT_TRUE(Keybinds::Held(4));
  ASSERT_TRUE(press(XK_space, SDL_SCANCODE_SPACE, false));

  // Escape cancels and keeps the keys.
  Keybinds::BeginCapture(6);
  ASSERT_TRUE(press(XK_Escape, SDL_SCANCODE_ESCAPE, true));
  // True means the capture is over, not that a key was bound; cancelling gives it as well.
  EXPECT_TRUE(Keybinds::PollCapture());
  EXPECT_EQ(Keybinds::KeyLabel(6), "A");
  EXPECT_TRUE(Keybinds::Suppressed());
  ASSERT_TRUE(press(XK_Escape, SDL_SCANCODE_ESCAPE, false));
  EXPECT_FALSE(Keybinds::Suppressed());

  // An index outside the table starts no capture.
  for (int action : {12, -1, 1000}) {
    Keybinds::BeginCapture(action);
    EXPECT_EQ(Keybinds::Capturing(), -1);
    // With no capture running the poll also reports the end, so a caller polling for it does not
    // wait forever.
    EXPECT_TRUE(Keybinds::PollCapture());
  }
  // Also repairs the "down" action, left without a key above. The configuration stores "X,Space"
  // where the label reads "X / Space".
  Keybinds::ResetDefaults();
  EXPECT_EQ(Keybinds::KeyLabel(4), "X / Space");
  EXPECT_EQ(Keybinds::KeyLabel(1), "Down");
  EXPECT_EQ(RuntimeConfigFile::KeyboardBinding("jump"), "X,Space");
}

}  // namespace
