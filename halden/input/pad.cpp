// PADInit, PADRead and the input block: gamepads, keys and mouse buttons
// turned into the four controller records.
#include <SDL.h>

#include <algorithm>
#include <cstring>

#include "halden/input/pad_state.h"
#include "halden/input/sdl_gamepad.h"

namespace halden::input {

#define HALDEN_BUTTONS(a, b, x, y, start, z, l, r)                                                       \
  {                                                                                                      \
    {a, PAD_BUTTON_A}, {b, PAD_BUTTON_B}, {x, PAD_BUTTON_X}, {y, PAD_BUTTON_Y}, {start, PAD_BUTTON_START}, \
        {z, PAD_TRIGGER_Z}, {l, PAD_TRIGGER_L}, {r, PAD_TRIGGER_R}, {11, PAD_BUTTON_UP},                   \
        {12, PAD_BUTTON_DOWN}, {13, PAD_BUTTON_LEFT}, {14, PAD_BUTTON_RIGHT}                               \
  }
// The GameCube tables list X before B.
#define HALDEN_BUTTONS_XB(a, x, b, y, start, z, l, r)                                                    \
  {                                                                                                      \
    {a, PAD_BUTTON_A}, {x, PAD_BUTTON_X}, {b, PAD_BUTTON_B}, {y, PAD_BUTTON_Y}, {start, PAD_BUTTON_START}, \
        {z, PAD_TRIGGER_Z}, {l, PAD_TRIGGER_L}, {r, PAD_TRIGGER_R}, {11, PAD_BUTTON_UP},                   \
        {12, PAD_BUTTON_DOWN}, {13, PAD_BUTTON_LEFT}, {14, PAD_BUTTON_RIGHT}                               \
  }

PADButtonMapping g_defaultButtonsStandard[12] = HALDEN_BUTTONS(0, 1, 2, 3, 6, 10, -1, -1);
PADButtonMapping g_defaultButtonsXBox360[12] = HALDEN_BUTTONS(0, 1, 2, 3, 6, 10, -1, -1);
PADButtonMapping g_defaultButtonsXBoxOne[12] = HALDEN_BUTTONS(0, 1, 2, 3, 6, 10, -1, -1);
PADButtonMapping g_defaultButtonsPS3[12] = HALDEN_BUTTONS(0, 1, 2, 3, 6, 10, -1, -1);
PADButtonMapping g_defaultButtonsPS4[12] = HALDEN_BUTTONS(0, 1, 2, 3, 6, 10, -1, -1);
PADButtonMapping g_defaultButtonsPS5[12] = HALDEN_BUTTONS(0, 1, 2, 3, 6, 10, -1, -1);
PADButtonMapping g_defaultButtonsProCon[12] = HALDEN_BUTTONS(0, 1, 2, 3, 6, 10, -1, -1);
PADButtonMapping g_defaultButtonsJoyConLeft[12] = HALDEN_BUTTONS(0, 1, 2, 3, 6, 10, -1, -1);
PADButtonMapping g_defaultButtonsJoyConRight[12] = HALDEN_BUTTONS(0, 1, 2, 3, 6, 10, -1, -1);
PADButtonMapping g_defaultButtonsGamecube[12] = HALDEN_BUTTONS_XB(0, 1, 2, 3, 6, 10, 22, 23);
PADButtonMapping g_defaultButtonsNSOGamecube[12] = HALDEN_BUTTONS_XB(0, 1, 2, 3, 6, 4, 9, 10);
PADButtonMapping g_defaultButtonsWiiUPro[12] = HALDEN_BUTTONS(1, 0, 3, 2, 6, 4, -1, -1);
#undef HALDEN_BUTTONS
#undef HALDEN_BUTTONS_XB

// SDL's Y axes grow downwards, so "up" is the negative half.
PADAxisMapping g_defaultAxes[10] = {
    {0, 1, -1, PAD_AXIS_LEFT_X_POS},  {0, -1, -1, PAD_AXIS_LEFT_X_NEG}, {1, -1, -1, PAD_AXIS_LEFT_Y_POS},
    {1, 1, -1, PAD_AXIS_LEFT_Y_NEG},  {2, 1, -1, PAD_AXIS_RIGHT_X_POS}, {2, -1, -1, PAD_AXIS_RIGHT_X_NEG},
    {3, -1, -1, PAD_AXIS_RIGHT_Y_POS}, {3, 1, -1, PAD_AXIS_RIGHT_Y_NEG}, {4, 1, -1, PAD_AXIS_TRIGGER_L},
    {5, 1, -1, PAD_AXIS_TRIGGER_R},
};

const PADKeyBinding g_defaultKeys[12] = {
    {SDL_SCANCODE_SPACE, PAD_BUTTON_A}, {SDL_SCANCODE_LSHIFT, PAD_BUTTON_B}, {SDL_SCANCODE_R, PAD_BUTTON_X},
    {SDL_SCANCODE_F, PAD_BUTTON_Y},     {SDL_SCANCODE_RETURN, PAD_BUTTON_START}, {SDL_SCANCODE_C, PAD_TRIGGER_Z},
    {SDL_SCANCODE_Q, PAD_TRIGGER_L},    {SDL_SCANCODE_E, PAD_TRIGGER_R},     {SDL_SCANCODE_I, PAD_BUTTON_UP},
    {SDL_SCANCODE_K, PAD_BUTTON_DOWN},  {SDL_SCANCODE_J, PAD_BUTTON_LEFT},   {SDL_SCANCODE_L, PAD_BUTTON_RIGHT},
};

const PADKeyBinding g_defaultKeyAxis[10] = {
    {SDL_SCANCODE_D, 0},     {SDL_SCANCODE_A, 1},    {SDL_SCANCODE_W, 2},  {SDL_SCANCODE_S, 3},
    {SDL_SCANCODE_RIGHT, 4}, {SDL_SCANCODE_LEFT, 5}, {SDL_SCANCODE_UP, 6}, {SDL_SCANCODE_DOWN, 7},
    {SDL_SCANCODE_Q, 8},     {SDL_SCANCODE_E, 9},
};

std::array<KeyboardPortBindings, 4> g_keyboardBindings{};
bool g_initialized = false;
bool g_keyboardBindingsLoaded = false;
std::atomic<bool> g_blockPAD{false};

namespace {

bool g_suppressHeldOnRead = false;
uint16_t g_suppressedButtons[4] = {};
bool g_suppressLeftTrigger[4] = {};
bool g_suppressRightTrigger[4] = {};

int8_t clamp_stick(int32_t v) { return int8_t(std::clamp(v, -127, 127)); }
uint8_t clamp_trigger(int32_t v) { return uint8_t(std::min(v, 255)); }

bool key_pressed(int32_t key, const Uint8* keys, int keyCount, uint32_t& mouse, bool& mouseRead) {
  if (key >= 0) return key < keyCount && keys[key];
  if (key >= -6 && key <= -2) {
    if (!mouseRead) {
      mouse = SDL_GetMouseState(nullptr, nullptr);
      mouseRead = true;
    }
    return (mouse >> (-key - 2)) & 1;
  }
  return false;
}

bool axis_code_pressed(SDL_GameController* gamepad, int32_t code) {
  if ((code & ~0xFFFF) != 0x00010000) return false;
  const int32_t axis = code & 0x7F;
  const bool negative = (code >> 7) & 1;
  const int32_t percent = (code >> 8) & 0xFF;
  if (axis > 5 || percent < 1 || percent > 100) return false;
  const int32_t v = sdl::axis(gamepad, axis);
  const int32_t directed = negative ? -v : v;
  return directed > 0 && directed * 100 >= percent * 32767;
}

// Component / 256, or 0 inside the dead zone.
int32_t stick_component(int32_t value, const PADDeadZoneSettings& z, uint16_t zone) {
  if (z.useDeadzones && std::abs(value) <= zone) return 0;
  return value / 256;
}

void keyboard_pass(const KeyboardPortBindings& kb, PADStatus& s, const Uint8* keys, int keyCount, uint32_t& mouse,
                   bool& mouseRead) {
  for (const PADKeyBinding& b : kb.buttons)
    if (key_pressed(b.key, keys, keyCount, mouse, mouseRead)) s.button |= b.target;
  int32_t sums[6] = {};  // stick X, Y, C-stick X, Y, trigger L, R
  for (const PADKeyBinding& b : kb.axes) {
    if (!key_pressed(b.key, keys, keyCount, mouse, mouseRead)) continue;
    if (b.target < 8) sums[b.target / 2] += (b.target & 1) ? -127 : 127;
    else if (b.target < 10) sums[4 + (b.target - 8)] += 255;
  }
  s.stickX = clamp_stick(s.stickX + sums[0]);
  s.stickY = clamp_stick(s.stickY + sums[1]);
  s.substickX = clamp_stick(s.substickX + sums[2]);
  s.substickY = clamp_stick(s.substickY + sums[3]);
  s.triggerLeft = clamp_trigger(s.triggerLeft + sums[4]);
  s.triggerRight = clamp_trigger(s.triggerRight + sums[5]);
}

// Extra-button bit of each SDL gamepad button without a GameCube counterpart.
struct ExtraBit {
  int32_t button;
  int32_t bit;
};
constexpr ExtraBit kExtraBits[] = {{4, 13},  {5, 14},  {15, 15}, {21, 16}, {22, 17}, {23, 18}, {24, 19}, {25, 20},
                                   {16, 21}, {17, 22}, {18, 23}, {19, 24}, {8, 25},  {7, 26},  {20, 27}};

bool is_wii_u_pro(const GameController& r) {
  const char* name = r.gamepad ? SDL_GameControllerName(r.gamepad) : nullptr;
  return name && std::strstr(name, "Wii U Pro Controller");
}

uint32_t gamepad_pass(GameController& r, uint32_t port, PADStatus& s) {
  SDL_GameController* gp = r.gamepad;
  if (!r.mappingLoaded) __PADLoadMapping(r);
  if (is_wii_u_pro(r)) {
    const int32_t count = std::min(sdl::raw_button_count(gp), 32);
    constexpr struct {
      int32_t raw;
      uint16_t bit;
    } kDpad[] = {{11, PAD_BUTTON_UP}, {12, PAD_BUTTON_DOWN}, {13, PAD_BUTTON_LEFT}, {14, PAD_BUTTON_RIGHT}};
    for (const auto& d : kDpad)
      if (d.raw < count && sdl::raw_button(gp, d.raw)) s.button |= d.bit;
  }
  bool lBound = false, rBound = false;
  auto apply = [&](const PADButtonMapping& m) {
    if (native_pressed(r, m.nativeButton)) s.button |= m.padButton;
    if (m.nativeButton != -1) {
      if (m.padButton == PAD_TRIGGER_L) lBound = true;
      if (m.padButton == PAD_TRIGGER_R) rBound = true;
    }
  };
  for (const PADButtonMapping& m : r.buttonMappings) apply(m);
  for (const PADButtonMapping& m : r.altButtonMappings)
    if (m.nativeButton != -1) apply(m);

  for (const ExtraBit& e : kExtraBits)
    if (sdl::button(gp, e.button)) s.extraButtons |= 1u << e.bit;

  const PADDeadZoneSettings& z = r.deadZones;
  const int16_t x = int16_t(_get_axis_value(r, 0) - _get_axis_value(r, 1));
  const int16_t y = int16_t(_get_axis_value(r, 2) - _get_axis_value(r, 3));
  const int16_t cx = int16_t(_get_axis_value(r, 4) - _get_axis_value(r, 5));
  const int16_t cy = int16_t(_get_axis_value(r, 6) - _get_axis_value(r, 7));
  s.stickX = clamp_stick(s.stickX + stick_component(x, z, z.stickDeadZone));
  s.stickY = clamp_stick(s.stickY + stick_component(y, z, z.stickDeadZone));
  s.substickX = clamp_stick(s.substickX + stick_component(cx, z, z.substickDeadZone));
  s.substickY = clamp_stick(s.substickY + stick_component(cy, z, z.substickDeadZone));

  int32_t l = std::max(_get_axis_value(r, 8), 0);
  int32_t rt = std::max(_get_axis_value(r, 9), 0);
  if (!r.isGameCubeAdapter && !is_nso_gamecube(r)) {
    if (lBound) l = (s.button & PAD_TRIGGER_L) ? 32767 : 0;
    if (rBound) rt = (s.button & PAD_TRIGGER_R) ? 32767 : 0;
  }
  if (z.emulateTriggers) {
    if (!lBound && l > z.leftTriggerActivationZone) s.button |= PAD_TRIGGER_L;
    if (!rBound && rt > z.rightTriggerActivationZone) s.button |= PAD_TRIGGER_R;
  }
  s.triggerLeft = std::max<uint8_t>(s.triggerLeft, uint8_t(l >> 7));
  s.triggerRight = std::max<uint8_t>(s.triggerRight, uint8_t(rt >> 7));

  uint32_t mask = 0;
  if (r.hasRumble) mask = 0x80000000u >> port;
  if (r.hasRgbLed && r.ledColorPending) {
    SDL_GameControllerSetLED(gp, r.ledColor[0], r.ledColor[1], r.ledColor[2]);
    r.ledColorPending = false;
  }
  return mask;
}

}  // namespace

bool is_nso_gamecube(const GameController& r) {
  return r.gamepadType == sdl::kTypeSwitchPro && r.productId == 0x2073;
}

PADDeadZoneSettings default_dead_zones(const GameController& r) {
  const bool emulate = !r.isGameCubeAdapter && !is_nso_gamecube(r);
  return {emulate, true, 8000, 8000, 31150, 31150};
}

int32_t controller_type_for_record(const GameController& r) {
  return is_nso_gamecube(r) ? 12 : r.gamepadType;
}

bool native_pressed(const GameController& r, int32_t code) {
  if (code >= 0 && code <= 25) {
    // The adapter's trigger clicks are raw joystick buttons in SDL2's driver.
    if (r.isGameCubeAdapter && (code == 22 || code == 23))
      return sdl::raw_button(r.gamepad, code == 22 ? sdl::kAdapterRawTriggerLeft : sdl::kAdapterRawTriggerRight);
    return sdl::button(r.gamepad, code);
  }
  return axis_code_pressed(r.gamepad, code);
}

int32_t _get_axis_value(const GameController& r, uint16_t padAxis) {
  for (const PADAxisMapping& m : r.axisMappings) {
    if (m.padAxis != padAxis) continue;
    if (m.nativeAxis == -1) return sdl::button(r.gamepad, m.nativeButton) ? 32767 : 0;
    const int32_t v = sdl::axis(r.gamepad, m.nativeAxis);
    if (m.sign == 1) return v > 0 ? v : 0;
    return v < 0 ? std::min(-v, 32767) : 0;
  }
  return 0;
}

void __PADSetDefaultMapping(GameController& r) {
  const PADButtonMapping* table = g_defaultButtonsStandard;
  if (is_wii_u_pro(r)) {
    table = g_defaultButtonsWiiUPro;
  } else {
    switch (r.gamepadType) {
      case sdl::kTypeXbox360: table = g_defaultButtonsXBox360; break;
      case sdl::kTypeXboxOne: table = g_defaultButtonsXBoxOne; break;
      case sdl::kTypePs3: table = g_defaultButtonsPS3; break;
      case sdl::kTypePs4: table = g_defaultButtonsPS4; break;
      case sdl::kTypePs5: table = g_defaultButtonsPS5; break;
      case sdl::kTypeSwitchPro:
        table = r.productId == 0x2073 ? g_defaultButtonsNSOGamecube : g_defaultButtonsProCon;
        break;
      case sdl::kTypeJoyConLeft: table = g_defaultButtonsJoyConLeft; break;
      case sdl::kTypeJoyConRight: table = g_defaultButtonsJoyConRight; break;
      case sdl::kTypeGameCube: table = g_defaultButtonsGamecube; break;
      default: break;
    }
  }
  std::memcpy(r.buttonMappings, table, sizeof r.buttonMappings);
  for (int i = 0; i < 12; ++i) r.altButtonMappings[i] = {-1, r.buttonMappings[i].padButton};
}

void ensure_pad_initialized() {
  if (g_initialized) return;
  for (size_t p = 0; p < 4; ++p) {
    std::memcpy(g_keyboardBindings[p].buttons, g_defaultKeys, sizeof g_defaultKeys);
    std::memcpy(g_keyboardBindings[p].axes, g_defaultKeyAxis, sizeof g_defaultKeyAxis);
    g_keyboardBindings[p].active = p == 0;
  }
  g_initialized = true;
}

void reset_pad_state_for_testing() {
  g_keyboardBindings = {};
  g_initialized = false;
  g_keyboardBindingsLoaded = false;
  g_blockPAD = false;
  g_suppressHeldOnRead = false;
  std::memset(g_suppressedButtons, 0, sizeof g_suppressedButtons);
  std::memset(g_suppressLeftTrigger, 0, sizeof g_suppressLeftTrigger);
  std::memset(g_suppressRightTrigger, 0, sizeof g_suppressRightTrigger);
}

}  // namespace halden::input

using namespace halden::input;

bool PADInit() {
  ensure_pad_initialized();
  return true;
}

uint32_t PADRead(PADStatus* out) {
  ensure_pad_initialized();
  if (!g_keyboardBindingsLoaded) load_keyboard_bindings();
  int keyCount = 0;
  const Uint8* keys = SDL_GetKeyboardState(&keyCount);
  const bool blocked = g_blockPAD.load();
  const bool suppressNow = !blocked && g_suppressHeldOnRead;
  g_suppressHeldOnRead = false;
  const bool focused = SDL_GetKeyboardFocus() != nullptr;
  uint32_t mouse = 0;
  bool mouseRead = false;
  uint32_t mask = 0;
  GameController* byPort[4];
  get_controllers_for_ports(byPort);

  for (uint32_t port = 0; port < 4; ++port) {
    PADStatus& s = out[port];
    s = PADStatus{};
    GameController* gamepad = byPort[port];
    const KeyboardPortBindings& kb = g_keyboardBindings[port];
    if (!gamepad && !kb.active) {
      s.err = -1;
      g_suppressedButtons[port] = 0;
      g_suppressLeftTrigger[port] = g_suppressRightTrigger[port] = false;
      continue;
    }
    s.err = 0;
    if (kb.active && focused) keyboard_pass(kb, s, keys, keyCount, mouse, mouseRead);
    if (gamepad) mask |= gamepad_pass(*gamepad, port, s);

    if (blocked) {
      const int8_t err = s.err;
      const uint32_t extra = s.extraButtons;
      s = PADStatus{};
      s.err = err;
      s.extraButtons = extra;
    } else if (suppressNow) {
      if (s.triggerLeft >= 31) g_suppressLeftTrigger[port] = true;
      if (s.triggerRight >= 31) g_suppressRightTrigger[port] = true;
      g_suppressedButtons[port] = s.button;
      s.button = 0;
    } else {
      const uint16_t held = s.button & g_suppressedButtons[port];
      g_suppressedButtons[port] = held;
      s.button &= uint16_t(~held);
    }
    if (!blocked) {
      if (g_suppressLeftTrigger[port]) {
        if (s.triggerLeft > 30) s.triggerLeft = 0;
        else g_suppressLeftTrigger[port] = false;
      }
      if (g_suppressRightTrigger[port]) {
        if (s.triggerRight > 30) s.triggerRight = 0;
        else g_suppressRightTrigger[port] = false;
      }
    }
  }
  return mask;
}

void PADBlockInput(bool block) {
  const bool was = g_blockPAD.exchange(block);
  if (was && !block) g_suppressHeldOnRead = true;
}

void PADSetSpec(uint32_t) {}
void PADSetAnalogMode(uint32_t) {}
bool PADReset(uint32_t) { return true; }
bool PADRecalibrate(uint32_t) { return true; }
