/*
 * Turns keyboard, gamepad, touch and GameCube pad input into samples of a Wii Remote held
 * sideways. Sample refreshes the shared pad records, gathers buttons, a shake flag and a tilt
 * target for the port, then runs them through that port's motion state to make an acceleration.
 * That state advances per call, not per unit of time, so the rate at which Sample is called sets
 * the speed of shakes and tilts. One mutex covers the pad records, clock and motion, while touch
 * input arrives through atomics without it.
 */
#include "runtime/input/virtual_remote.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>

#include "halden/pad.h"
#include "runtime/config/runtime_config_file.h"
#include "runtime/input/input_services.h"
#include "runtime/input/keybinds.h"

namespace VirtualRemote {
namespace {

uint64_t SteadyNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// Guards the clock pointer, pad records, motion and announced flags. The touch atomics and the
// layouts table are kept outside it.
std::mutex g_mutex;
uint64_t (*g_nowNs)() = &SteadyNs;
PADStatus g_pads[4];
// 0 means no read yet and forces the next refresh.
uint64_t g_padsReadNs = 0;
// Set when at least one port has keys bound to its GameCube pad. Port 0 then ignores the key
// binds, so one key does not act through both routes.
bool g_keyboardOnAPort = false;
struct Motion {
  // shakeFrames counts the samples still to shake, shakePhase picks the side of the next jolt, and
  // tilt is the smoothed value that follows the target.
  int32_t shakeFrames = 0, shakePhase = 0;
  float tilt = 0;
} g_motion[4];
bool g_announced[4] = {};

// Touch state: written from the touch overlay's thread.
std::atomic<uint32_t> g_touchButtons{0};
// Collects presses until the next port 0 sample, so a tap that starts and ends between two samples
// is still seen once.
std::atomic<uint32_t> g_touchButtonsSinceRead{0};
std::atomic<bool> g_touchShake{false};
std::atomic<bool> g_touchShakeSinceRead{false};
std::atomic<float> g_touchTilt{0.0f};

// Remote bit of each of the twelve actions on port 0 (0 for shake and tilt).
constexpr uint16_t kActionBits[kActionCount] = {0x0002, 0x0001, 0x0008, 0x0004, 0x0100, 0x0200,
                                                0x0800, 0,      0,      0,      0x0010, 0x1000};
// Indices into kActionNames. Their entries in kActionBits are 0 because they drive motion rather
// than buttons, so they have to be handled by index.
constexpr int kShake = 7, kTiltLeft = 8, kTiltRight = 9;
constexpr const char* kLayoutNames[kLayoutCount] = {"xbox", "playstation", "nintendo"};
constexpr const char* kActionNames[kActionCount] = {"up",   "down",  "left",      "right",      "jump", "run",
                                                    "a",    "shake", "tilt_left", "tilt_right", "plus", "minus"};
// Rows follow kLayoutNames and columns follow kActionNames, so the three tables must be reordered
// together. A trailing sign picks the direction of an axis.
constexpr const char* kDefaults[kLayoutCount][kActionCount] = {
    {"lefty-,dpup", "lefty+,dpdown", "leftx-,dpleft", "leftx+,dpright", "a", "b,x", "y",
     "rightshoulder,righttrigger", "rightx-", "rightx+", "start", "back,leftshoulder,lefttrigger"},
    {"lefty-,dpup", "lefty+,dpdown", "leftx-,dpleft", "leftx+,dpright", "a", "b,x", "y",
     "rightshoulder,righttrigger", "rightx-", "rightx+", "start", "back,touchpad,leftshoulder,lefttrigger"},
    {"lefty-,dpup", "lefty+,dpdown", "leftx-,dpleft", "leftx+,dpright", "a,b", "x", "y",
     "rightshoulder,righttrigger", "rightx-", "rightx+", "start", "back,leftshoulder,lefttrigger"},
};

std::string Trim(std::string s) {
  // Taking unsigned char matters: std::isspace is undefined for the negative values a plain char
  // can hold.
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  return s.substr(i);
}

// Splits at commas and resolves each piece to an axis or a button. "rightx-" becomes kind 1, the
// right X axis and sign -1. Empty pieces are skipped, and unknown names are reported and skipped,
// so the list can come back empty.
std::vector<PadInput> ParseLayoutValue(const std::string& text) {
  std::vector<PadInput> inputs;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    std::string piece = Trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    int32_t sign = 0;
    if (!piece.empty() && (piece.back() == '+' || piece.back() == '-')) {
      sign = piece.back() == '+' ? 1 : -1;
      // The sign has to go before the lookups, as SDL knows the axis by its bare name.
      piece.pop_back();
    }
    const SDL_GameControllerAxis axis = SDL_GameControllerGetAxisFromString(piece.c_str());
    if (!piece.empty() && axis != SDL_CONTROLLER_AXIS_INVALID) {
      inputs.push_back({1, int32_t(axis), sign});
      continue;
    }
    const SDL_GameControllerButton button = SDL_GameControllerGetButtonFromString(piece.c_str());
    if (!piece.empty() && button != SDL_CONTROLLER_BUTTON_INVALID) {
      inputs.push_back({0, int32_t(button), sign});
      continue;
    }
    if (!piece.empty()) std::fprintf(stderr, "[runtime-config] [gamepad] unknown input '%s'\n", piece.c_str());
  }
  return inputs;
}

// Runs once, under PadLayouts' once flag. The table is kept for the rest of the process, so
// references handed out stay valid.
Layouts* BuildLayouts() {
  auto* layouts = new Layouts;
  for (int l = 0; l < kLayoutCount; ++l)
    for (int a = 0; a < kActionCount; ++a) {
      std::string text = RuntimeConfigFile::GamepadBinding(std::string(kLayoutNames[l]) + "_" + kActionNames[a]);
      // Only a blank setting falls back to the default. One that holds nothing but unknown names
      // leaves the action without inputs.
      if (Trim(text).empty()) text = kDefaults[l][a];
      (*layouts)[l][a] = ParseLayoutValue(text);
    }
  return layouts;
}
Layouts* g_layouts = nullptr;

// Returns a row of kLayoutNames; types not listed here use the xbox row.
int LayoutFor(SDL_GameController* gamepad) {
  switch (SDL_GameControllerGetType(gamepad)) {
    case SDL_CONTROLLER_TYPE_PS3:
    case SDL_CONTROLLER_TYPE_PS4:
    case SDL_CONTROLLER_TYPE_PS5: return 1;
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR: return 2;
    default: return 0;
  }
}

// One active input is enough. The sign turns the wanted direction positive before the test:
// "lefty-" at raw -20000 gives -0.61 * -1 = 0.61, above 0.5, so it counts as pressed. Sign 0 reads
// the positive side.
bool ActionPressed(SDL_GameController* gamepad, const std::vector<PadInput>& inputs) {
  for (const PadInput& in : inputs) {
    if (in.kind == 0) {
      if (SDL_GameControllerGetButton(gamepad, SDL_GameControllerButton(in.code))) return true;
    } else {
      const float v = SDL_GameControllerGetAxis(gamepad, SDL_GameControllerAxis(in.code)) / 32767.0f *
                      float(in.sign == 0 ? 1 : in.sign);
      if (v > 0.5f) return true;
    }
  }
  return false;
}

// The caller must hold g_mutex. Reads less than 4 ms apart reuse the records, so sampling several
// ports in a row costs one PADRead and shows them the same state.
void RefreshPadsLocked() {
  const uint64_t now = g_nowNs();
  if (g_padsReadNs != 0 && now - g_padsReadNs < 4'000'000) return;
  PADRead(g_pads);
  InputBindings::Apply(g_pads);
  // A clock that reads 0 is stored as 1, since 0 stands for no read yet.
  g_padsReadNs = now == 0 ? 1 : now;
  g_keyboardOnAPort = false;
  for (uint32_t p = 0; p < 4; ++p) {
    uint32_t count = 0;
    if (PADGetKeyButtonBindings(p, &count) && count > 0) g_keyboardOnAPort = true;
  }
}

// Sideways directions of a stick: horizontal and vertical for diagonals.
uint16_t StickDirections(float x, float y, uint16_t negX, uint16_t posX, uint16_t negY, uint16_t posY) {
  // 0.4142136 is tan 22.5 degrees, which splits the circle into eight equal sectors. (60, 20) is
  // horizontal only, as 20 is below 24.9, while (60, 30) sets both directions. Callers must test
  // the dead zone first: (0, 0) would pass both tests and set posX and posY.
  uint16_t bits = 0;
  if (std::fabs(x) >= 0.4142136f * std::fabs(y)) bits |= x < 0 ? negX : posX;
  if (std::fabs(y) >= 0.4142136f * std::fabs(x)) bits |= y < 0 ? negY : posY;
  return bits;
}

void Announce(uint32_t port, const char* what) {
  if (g_announced[port]) return;
  g_announced[port] = true;
  std::fprintf(stderr, "[runtime] player %u: %s as a sideways Wii Remote\n", port + 1, what);
}

}  // namespace

const Layouts& PadLayouts() {
  static std::once_flag once;
  std::call_once(once, [] { g_layouts = BuildLayouts(); });
  return *g_layouts;
}

bool Present(uint32_t port) {
  if (port > 3) return false;
  // Port 0 needs no GameCube record, so it counts as present even with no pad connected.
  if (port == 0) return true;
  std::lock_guard lock(g_mutex);
  RefreshPadsLocked();
  return g_pads[port].err == 0;
}

// Does not take the mutex. The current state is replaced, while the since-read values only gain
// bits here; Sample is what empties them.
void SetTouchState(uint32_t buttons, bool shake, float tilt) {
  g_touchButtons.store(buttons, std::memory_order_relaxed);
  g_touchButtonsSinceRead.fetch_or(buttons, std::memory_order_relaxed);
  g_touchShake.store(shake, std::memory_order_relaxed);
  if (shake) g_touchShakeSinceRead.store(true, std::memory_order_relaxed);
  g_touchTilt.store(tilt, std::memory_order_relaxed);
}

// Returns false, with the sample untouched, for a port above 3 or for ports 1 to 3 when their
// record carries an error.
bool Sample(uint32_t port, WiiRemoteInput::KpadSample& sample) {
  if (port > 3) return false;
  std::lock_guard lock(g_mutex);
  RefreshPadsLocked();
  uint16_t buttons = 0;
  bool shake = false;
  float target = 0;
  if (port != 0) {
    const PADStatus& s = g_pads[port];
    if (s.err != 0) return false;
    if (!g_announced[port]) {
      const int32_t index = PADGetIndexForPort(port);
      SDL_GameController* gamepad = index >= 0 ? PADGetSDLGamepadForIndex(uint32_t(index)) : nullptr;
      const char* name = gamepad ? SDL_GameControllerName(gamepad) : nullptr;
      Announce(port, name ? name : g_keyboardOnAPort ? "keyboard (settings bindings)" : "controller");
    }
    // The d-pad is turned a quarter for the sideways grip: pad up sets 0x0002, the remote's own
    // right, and pad left sets 0x0008, its up.
    if (s.button & PAD_BUTTON_UP) buttons |= 0x0002;
    if (s.button & PAD_BUTTON_DOWN) buttons |= 0x0001;
    if (s.button & PAD_BUTTON_LEFT) buttons |= 0x0008;
    if (s.button & PAD_BUTTON_RIGHT) buttons |= 0x0004;
    const int x = s.stickX, y = s.stickY;
    // 2304 is 48 squared, the dead zone radius. (40, 30) has 2500 and passes, giving 0x0004 |
    // 0x0002.
    if (x * x + y * y >= 2304) buttons |= StickDirections(float(x), float(y), 0x0008, 0x0004, 0x0001, 0x0002);
    if (s.button & PAD_BUTTON_A) buttons |= 0x0100;
    if (s.button & (PAD_BUTTON_B | PAD_BUTTON_X)) buttons |= 0x0200;
    if (s.button & PAD_BUTTON_Y) buttons |= 0x0800;
    if (s.button & PAD_BUTTON_START) buttons |= 0x0010;
    if ((s.button & PAD_TRIGGER_L) || s.triggerLeft >= 128 || (s.extraButtons & (1u << 13))) buttons |= 0x1000;
    shake = (s.button & (PAD_TRIGGER_Z | PAD_TRIGGER_R)) || s.triggerRight >= 128;
    // The factor is 1/127; the clamp catches -128. Anything under a quarter of full travel counts
    // as no tilt.
    target = std::clamp(float(s.substickX) * 0.007874016f, -1.0f, 1.0f);
    if (std::fabs(target) < 0.25f) target = 0;
  } else {
    Announce(0, "keyboard and every connected gamepad");
    uint16_t keyButtons = 0;
    bool keyShake = false;
    float keyTilt = 0;
    // Key binds count only while a window of this program has keyboard focus and nothing
    // suppresses them.
    if (!g_keyboardOnAPort && SDL_GetKeyboardFocus() && !Keybinds::Suppressed()) {
      for (int a = 0; a < kActionCount; ++a)
        if (kActionBits[a] && Keybinds::Held(a)) keyButtons |= kActionBits[a];
      keyShake = Keybinds::Held(kShake);
      // Holding both tilt keys cancels out to 0.
      keyTilt = float(Keybinds::Held(kTiltRight)) - float(Keybinds::Held(kTiltLeft));
    }
    uint16_t padButtons = 0;
    bool padShake = false;
    float padTilt = 0;
    const Layouts& layouts = PadLayouts();
    const int count = SDL_NumJoysticks();
    for (int i = 0; i < count; ++i) {
      // Only opened gamepads are found; SDL_IsGameController would search the whole mapping list.
      SDL_GameController* gamepad = SDL_GameControllerFromInstanceID(SDL_JoystickGetDeviceInstanceID(i));
      if (!gamepad) continue;
      // Real Wii Remotes are read by WiiRemoteInput itself; counting them here would feed their
      // buttons to port 0 as well.
      if (WiiRemoteInput::IsRemoteKind(WiiRemoteInput::KindForName(SDL_GameControllerName(gamepad)))) continue;
      const auto& layout = layouts[LayoutFor(gamepad)];
      for (int a = 0; a < kActionCount; ++a)
        if (kActionBits[a] && ActionPressed(gamepad, layout[a])) padButtons |= kActionBits[a];
      const float x = SDL_GameControllerGetAxis(gamepad, SDL_CONTROLLER_AXIS_LEFTX) / 32767.0f;
      // SDL's vertical axis grows downwards, while StickDirections expects up to be positive.
      const float y = -(SDL_GameControllerGetAxis(gamepad, SDL_CONTROLLER_AXIS_LEFTY) / 32767.0f);
      // 0.14284828 is (48 / 127) squared, the same dead zone as on ports 1 to 3 but on a -1 to 1
      // scale.
      if (x * x + y * y >= 0.14284828f) padButtons |= StickDirections(x, y, 0x0008, 0x0004, 0x0001, 0x0002);
      if (ActionPressed(gamepad, layout[kShake])) padShake = true;
      const float t = float(ActionPressed(gamepad, layout[kTiltRight])) - float(ActionPressed(gamepad, layout[kTiltLeft]));
      // With several gamepads tilting, the last one in SDL's order wins; buttons and shake are
      // merged instead.
      if (t != 0) padTilt = t;
    }
    const uint32_t t = g_touchButtons.load(std::memory_order_relaxed) |
                       g_touchButtonsSinceRead.exchange(0, std::memory_order_relaxed);
    static constexpr uint16_t kTouchBits[9] = {0x0008, 0x0004, 0x0002, 0x0001, 0x0200,
                                               0x0100, 0x0800, 0x0010, 0x1000};
    uint16_t touchButtons = 0;
    for (int b = 0; b < 9; ++b)
      if (t & (1u << b)) touchButtons |= kTouchBits[b];
    // The exchange stands on its own line because || would skip it while the touch shake is held,
    // leaving the latch to cause a further shake later.
    const bool touchedShake = g_touchShakeSinceRead.exchange(false, std::memory_order_relaxed);
    const bool touchShake = g_touchShake.load(std::memory_order_relaxed) || touchedShake;
    const float touchTilt = std::clamp(g_touchTilt.load(std::memory_order_relaxed), -1.0f, 1.0f);
    buttons = keyButtons | padButtons | touchButtons;
    shake = keyShake || padShake || touchShake;
    // Touch outranks gamepads, which outrank the keyboard; the tilts are not added up.
    target = touchTilt != 0 ? touchTilt : padTilt != 0 ? padTilt : keyTilt;
  }
  const bool blocked = InputBindings::InputBlocked();
  // Blocking comes after the touch latches were emptied, so taps made meanwhile do not fire once
  // it ends. Tilt eases back to 0 and a running shake plays out.
  if (blocked) {
    buttons = 0;
    target = 0;
  }
  sample = WiiRemoteInput::KpadSample{};
  sample.buttons = buttons;
  Motion& m = g_motion[port];
  // Refilled on each shaken sample, so the motion covers ten samples counting the last shaken one.
  if (!blocked && shake && m.shakeFrames < 11) m.shakeFrames = 10;
  // Closes 30 percent of the gap per sample: a full tilt from rest goes 0.3, 0.51, 0.657. The snap
  // below ends the endless approach to 0.
  m.tilt += (target - m.tilt) * 0.3f;
  if (std::fabs(m.tilt) < 0.001f) m.tilt = 0;
  // 0.7853982 is a quarter of pi, so full tilt is 45 degrees and gives Y -0.707 and Z 0.707. At
  // rest Y is -1.
  const float angle = m.tilt * 0.7853982f;
  sample.accelX = 0;
  sample.accelY = -std::cos(angle);
  sample.accelZ = std::sin(angle);
  if (m.shakeFrames > 0) {
    --m.shakeFrames;
    // Jolts of 1.2 g alternate around gravity; untilted, Y swings between -2.2 and 0.2.
    sample.accelY = (m.shakePhase % 2 == 0 ? -1.2f : 1.2f) - std::cos(angle);
    ++m.shakePhase;
  }
  return true;
}

namespace detail {
// Null brings back the steady clock. The read time is cleared because times from two clocks cannot
// be compared.
void SetClock(uint64_t (*nowNs)()) {
  std::lock_guard lock(g_mutex);
  g_nowNs = nowNs ? nowNs : &SteadyNs;
  g_padsReadNs = 0;
}
// Keeps the clock and the layouts table; the other state starts afresh.
void ResetForTesting() {
  std::lock_guard lock(g_mutex);
  g_padsReadNs = 0;
  for (auto& m : g_motion) m = {};
  for (bool& a : g_announced) a = false;
  g_touchButtons = 0;
  g_touchButtonsSinceRead = 0;
  g_touchShake = false;
  g_touchShakeSinceRead = false;
  g_touchTilt = 0;
}
}  // namespace detail

}  // namespace VirtualRemote
