// The pad layer's configuration and query functions, motors and LEDs, and the
// SDK's stick clamping.
#include <SDL.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "halden/input/pad_state.h"
#include "halden/input/sdl_gamepad.h"

using namespace halden::input;

namespace {

GameController* at_index(uint32_t index) {
  uint32_t i = 0;
  for (auto& [id, r] : g_GameControllers)
    if (i++ == index) return &r;
  return nullptr;
}

// The port's gamepad with its mapping loaded, as the mapping functions want it.
GameController* loaded_for_port(uint32_t port) {
  GameController* r = get_controller_for_player(port);
  if (r && !r->mappingLoaded) __PADLoadMapping(*r);
  return r;
}

template <size_t N>
bool set_key(PADKeyBinding (&bindings)[N], PADKeyBinding binding) {
  for (PADKeyBinding& b : bindings)
    if (b.target == binding.target) {
      b.key = binding.key;
      return true;
    }
  return false;
}

}  // namespace

// Controllers and ports -------------------------------------------------------

uint32_t PADCount() { return uint32_t(controller_count()); }

const char* PADGetNameForControllerIndex(uint32_t index) {
  const GameController* r = at_index(index);
  return r ? SDL_GameControllerName(r->gamepad) : nullptr;
}

SDL_GameController* PADGetSDLGamepadForIndex(uint32_t index) {
  const GameController* r = at_index(index);
  return r ? r->gamepad : nullptr;
}

GameController* __PADGetControllerForIndex(uint32_t index) { return at_index(index); }

int32_t PADGetControllerTypeForIndex(uint32_t index) {
  const GameController* r = at_index(index);
  return r ? controller_type_for_record(*r) : 0;
}

int32_t PADGetIndexForPort(uint32_t port) {
  const GameController* target = get_controller_for_player(port);
  if (!target) return -1;
  int32_t i = 0;
  for (const auto& [id, r] : g_GameControllers) {
    if (&r == target) return i;
    ++i;
  }
  return -1;
}

void PADSetPortForIndex(uint32_t index, int32_t port) {
  GameController* r = at_index(index);
  if (port < 0 || port > 3 || !r) return;
  const int32_t old = effective_player_index(*r);
  if (GameController* other = get_controller_for_player(uint32_t(port)); other && other != r)
    set_player_index(other->joystickId, -1);
  if (old >= 0 && old != port) persist_controller_for_player(uint32_t(old), nullptr);
  set_player_index(r->joystickId, port);
  persist_controller_for_player(uint32_t(port), r);
}

void PADClearPort(uint32_t port) {
  persist_controller_for_player(port, nullptr);
  if (GameController* r = get_controller_for_player(port)) set_player_index(r->joystickId, -1);
}

const char* PADGetName(uint32_t port) {
  const GameController* r = get_controller_for_player(port);
  return r ? SDL_GameControllerName(r->gamepad) : nullptr;
}

void PADGetVidPid(uint32_t port, uint32_t* vendor, uint32_t* product) {
  *vendor = *product = 0;
  if (const GameController* r = get_controller_for_player(port)) {
    *vendor = r->vendorId;
    *product = r->productId;
  }
}

bool PADIsGCAdapter(uint32_t port) {
  const GameController* r = get_controller_for_player(port);
  return r && r->isGameCubeAdapter;
}

int32_t PADGetControllerType(uint32_t port) {
  const GameController* r = get_controller_for_player(port);
  return r ? sdl::gamepad_type(r->gamepad) : 0;
}

// Mappings ----------------------------------------------------------------------

PADButtonMapping* PADGetButtonMappings(uint32_t port, uint32_t* count) {
  GameController* r = loaded_for_port(port);
  *count = r ? 12 : 0;
  return r ? r->buttonMappings : nullptr;
}

PADButtonMapping* PADGetAltButtonMappings(uint32_t port, uint32_t* count) {
  GameController* r = loaded_for_port(port);
  *count = r ? 12 : 0;
  return r ? r->altButtonMappings : nullptr;
}

PADAxisMapping* PADGetAxisMappings(uint32_t port, uint32_t* count) {
  GameController* r = loaded_for_port(port);
  *count = r ? 10 : 0;
  return r ? r->axisMappings : nullptr;
}

void PADSetButtonMapping(uint32_t port, PADButtonMapping mapping) {
  GameController* r = loaded_for_port(port);
  if (!r) return;
  for (PADButtonMapping& m : r->buttonMappings)
    if (m.padButton == mapping.padButton) {
      m = mapping;
      return;
    }
}

void PADSetAltButtonMapping(uint32_t port, PADButtonMapping mapping) {
  GameController* r = loaded_for_port(port);
  if (!r) return;
  for (PADButtonMapping& m : r->altButtonMappings)
    if (m.padButton == mapping.padButton) {
      m = mapping;
      return;
    }
}

void PADSetAllButtonMappings(uint32_t port, const PADButtonMapping mappings[12]) {
  for (int i = 0; i < 12; ++i) PADSetButtonMapping(port, mappings[i]);
}

void PADSetAxisMapping(uint32_t port, const PADAxisMapping* mapping) {
  GameController* r = loaded_for_port(port);
  if (!r || !mapping) return;
  for (PADAxisMapping& m : r->axisMappings)
    if (m.padAxis == mapping->padAxis) {
      m = *mapping;
      return;
    }
}

void PADSetAllAxisMappings(uint32_t port, const PADAxisMapping mappings[10]) {
  for (int i = 0; i < 10; ++i) PADSetAxisMapping(port, &mappings[i]);
}

void PADRestoreDefaultMapping(uint32_t port) {
  GameController* r = loaded_for_port(port);
  if (!r) return;
  __PADSetDefaultMapping(*r);
  std::memcpy(r->axisMappings, g_defaultAxes, sizeof r->axisMappings);
}

PADDeadZoneSettings* PADGetDeadZones(uint32_t port) {
  GameController* r = loaded_for_port(port);
  return r ? &r->deadZones : nullptr;
}

void PADSetDefaultMapping(const PADDefaultMappingSet* set, uint32_t type) {
  if (g_initialized) kInputLog.fatal("PADSetDefaultMapping called after PADInit()!");
  PADButtonMapping* table = nullptr;
  switch (type) {
    case 1: table = g_defaultButtonsStandard; break;
    case 2: table = g_defaultButtonsXBox360; break;
    case 3: table = g_defaultButtonsXBoxOne; break;
    case 4: table = g_defaultButtonsPS3; break;
    case 5: table = g_defaultButtonsPS4; break;
    case 6: table = g_defaultButtonsPS5; break;
    case 7: table = g_defaultButtonsProCon; break;
    case 8: table = g_defaultButtonsJoyConLeft; break;
    case 9: table = g_defaultButtonsJoyConRight; break;
    case 11: table = g_defaultButtonsGamecube; break;
    case 12: table = g_defaultButtonsNSOGamecube; break;
    default: break;
  }
  if (table) std::memcpy(table, set->buttons, sizeof set->buttons);
  std::memcpy(g_defaultAxes, set->axes, sizeof set->axes);
}

// Keyboard bindings -------------------------------------------------------------

PADKeyBinding* PADGetKeyButtonBindings(uint32_t port, uint32_t* count) {
  ensure_pad_initialized();
  load_keyboard_bindings();
  if (port > 3 || !g_keyboardBindings[port].active) return nullptr;
  *count = 12;
  return g_keyboardBindings[port].buttons;
}

PADKeyBinding* PADGetKeyAxisBindings(uint32_t port, uint32_t* count) {
  if (port > 3 || !g_keyboardBindings[port].active) return nullptr;
  *count = 10;
  return g_keyboardBindings[port].axes;
}

bool PADSetKeyButtonBinding(uint32_t port, PADKeyBinding binding) {
  return port <= 3 && set_key(g_keyboardBindings[port].buttons, binding);
}

bool PADSetKeyButtonBindings(uint32_t port, const PADKeyBinding bindings[12]) {
  for (int i = 0; i < 12; ++i)
    if (!PADSetKeyButtonBinding(port, bindings[i])) return false;
  return true;
}

bool PADSetKeyAxisBinding(uint32_t port, PADKeyBinding binding) {
  return port <= 3 && set_key(g_keyboardBindings[port].axes, binding);
}

bool PADSetKeyAxisBindings(uint32_t port, const PADKeyBinding bindings[10]) {
  for (int i = 0; i < 10; ++i)
    if (!PADSetKeyAxisBinding(port, bindings[i])) return false;
  return true;
}

void PADSetKeyboardActive(uint32_t port, bool active) {
  if (port <= 3) g_keyboardBindings[port].active = active;
}

void PADClearKeyBindings(uint32_t port) {
  if (port > 3) return;
  std::memcpy(g_keyboardBindings[port].buttons, g_defaultKeys, sizeof g_defaultKeys);
  std::memcpy(g_keyboardBindings[port].axes, g_defaultKeyAxis, sizeof g_defaultKeyAxis);
  g_keyboardBindings[port].active = false;
}

// Names and native controls -----------------------------------------------------

const char* PADGetButtonName(uint16_t button) {
  switch (button) {
    case PAD_BUTTON_LEFT: return "Left";
    case PAD_BUTTON_RIGHT: return "Right";
    case PAD_BUTTON_DOWN: return "Down";
    case PAD_BUTTON_UP: return "Up";
    case PAD_TRIGGER_Z: return "Z";
    case PAD_TRIGGER_R: return "R";
    case PAD_TRIGGER_L: return "L";
    case PAD_BUTTON_A: return "A";
    case PAD_BUTTON_B: return "B";
    case PAD_BUTTON_X: return "X";
    case PAD_BUTTON_Y: return "Y";
    case PAD_BUTTON_START: return "Start";
    default: return nullptr;
  }
}

const char* PADGetAxisName(uint16_t axis) {
  static const char* const kNames[10] = {"Left X+",  "Left X-",  "Left Y+",  "Left Y-",   "Right X+",
                                         "Right X-", "Right Y+", "Right Y-", "Trigger L", "Trigger R"};
  return axis < 10 ? kNames[axis] : nullptr;
}

const char* PADGetAxisDirectionLabel(uint16_t axis) {
  static const char* const kLabels[10] = {"Right", "Left", "Up", "Down", "Right", "Left", "Up", "Down", "N/A", "N/A"};
  return axis < 10 ? kLabels[axis] : nullptr;
}

const char* PADGetNativeButtonName(int32_t button) {
  return SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(button));
}

const char* PADGetNativeAxisName(int32_t axis) {
  return SDL_GameControllerGetStringForAxis(static_cast<SDL_GameControllerAxis>(axis));
}

int32_t PADGetNativeButtonPressed(uint32_t port) {
  const GameController* r = get_controller_for_player(port);
  if (!r) return -1;
  for (int32_t b = 0; b <= 25; ++b)
    if (sdl::button(r->gamepad, b)) return b;
  return -1;
}

PADNativeAxisDirection PADGetNativeAxisPulled(uint32_t port) {
  const GameController* r = get_controller_for_player(port);
  if (!r) return {-1, 1};
  for (int32_t a = 0; a < 4; ++a) {
    const int16_t v = sdl::axis(r->gamepad, a);
    if (v > 16383) return {a, 1};
    if (v < -16383) return {a, -1};
  }
  for (int32_t a = 4; a < 6; ++a)
    if (sdl::axis(r->gamepad, a) >= 16384) return {a, 1};
  return {-1, 1};
}

// Motors, LEDs, sensors, power --------------------------------------------------

void PADControlMotor(int32_t port, uint32_t command) {
  if (port < 0 || command > PAD_MOTOR_STOP_HARD) return;
  const GameController* r = get_controller_for_player(uint32_t(port));
  if (!r) return;
  const int32_t id = r->joystickId;
  if (r->isGameCubeAdapter) {
    if (command == PAD_MOTOR_RUMBLE) controller_rumble(id, 1, 1, 0);
    else controller_rumble(id, 0, 0, 0);
    return;
  }
  switch (command) {
    case PAD_MOTOR_STOP_HARD: controller_rumble(id, 0, 0, 0); break;
    case PAD_MOTOR_RUMBLE: controller_rumble(id, r->rumbleIntensityLow, r->rumbleIntensityHigh, 0); break;
    default: controller_rumble(id, 0, 0, 1); break;
  }
}

void PADControlAllMotors(const uint32_t commands[4]) {
  for (int32_t port = 0; port < 4; ++port) PADControlMotor(port, commands[port]);
}

namespace {
GameController* intensity_capable(uint32_t port) {
  GameController* r = get_controller_for_player(port);
  return (r && !r->isGameCubeAdapter && r->hasRumble) ? r : nullptr;
}
}  // namespace

bool PADSetRumbleIntensity(uint32_t port, uint16_t low, uint16_t high) {
  GameController* r = intensity_capable(port);
  if (!r) return false;
  r->rumbleIntensityLow = low;
  r->rumbleIntensityHigh = high;
  return true;
}

bool PADGetRumbleIntensity(uint32_t port, uint16_t* low, uint16_t* high) {
  const GameController* r = intensity_capable(port);
  *low = r ? r->rumbleIntensityLow : 0;
  *high = r ? r->rumbleIntensityHigh : 0;
  return r != nullptr;
}

bool PADSupportsRumbleIntensity(uint32_t port) { return intensity_capable(port) != nullptr; }

bool PADSetColor(uint32_t port, uint8_t red, uint8_t green, uint8_t blue) {
  GameController* r = get_controller_for_player(port);
  if (!r) return false;
  r->ledColor[0] = red;
  r->ledColor[1] = green;
  r->ledColor[2] = blue;
  r->ledColorPending = true;
  return true;
}

bool PADGetColor(uint32_t port, uint8_t* red, uint8_t* green, uint8_t* blue) {
  const GameController* r = get_controller_for_player(port);
  if (!r) return false;
  *red = r->ledColor[0];
  *green = r->ledColor[1];
  *blue = r->ledColor[2];
  return true;
}

bool PADSetSensorEnabled(uint32_t port, int32_t sensor, bool enabled) {
  const GameController* r = get_controller_for_player(port);
  return r && SDL_GameControllerSetSensorEnabled(r->gamepad, static_cast<SDL_SensorType>(sensor),
                                                 enabled ? SDL_TRUE : SDL_FALSE) == 0;
}

bool PADHasSensor(uint32_t port, int32_t sensor) {
  const GameController* r = get_controller_for_player(port);
  return r && SDL_GameControllerHasSensor(r->gamepad, static_cast<SDL_SensorType>(sensor));
}

bool PADGetSensorData(uint32_t port, int32_t sensor, float* values, int32_t count) {
  const GameController* r = get_controller_for_player(port);
  return r && SDL_GameControllerGetSensorData(r->gamepad, static_cast<SDL_SensorType>(sensor), values, count) == 0;
}

// SDL2 reports a coarse power level and no percentage, so the fraction is
// always -1; the level maps onto the newer power states (0 unknown, 1 on
// battery, 2 no battery).
int32_t PADGetBatteryState(uint32_t port, float* fraction) {
  const GameController* r = get_controller_for_player(port);
  if (!r) return -1;
  *fraction = -1.0f;
  switch (SDL_JoystickCurrentPowerLevel(SDL_GameControllerGetJoystick(r->gamepad))) {
    case SDL_JOYSTICK_POWER_EMPTY:
    case SDL_JOYSTICK_POWER_LOW:
    case SDL_JOYSTICK_POWER_MEDIUM:
    case SDL_JOYSTICK_POWER_FULL: return 1;
    case SDL_JOYSTICK_POWER_WIRED: return 2;
    default: return 0;
  }
}

// Clamping ------------------------------------------------------------------------

namespace {

// 32-bit products: 72 x 40 x 72 does not fit in 16 bits.
void ClampStick(int8_t* px, int8_t* py, int32_t max, int32_t xy, int32_t min) {
  const int32_t sx = *px, sy = *py;
  int32_t x = std::abs(sx), y = std::abs(sy);
  if (x <= min && y <= min) {
    *px = *py = 0;
    return;
  }
  x = x > min ? (x - min) * max / (127 - min) : 0;
  y = y > min ? (y - min) * max / (127 - min) : 0;
  const int32_t d = (xy * y > xy * x) ? (max - xy) * x + xy * y : (max - xy) * y + xy * x;
  if (xy * max < d) {
    x = x * xy * max / d;
    y = y * xy * max / d;
  }
  *px = int8_t(sx < 0 ? -x : x);
  *py = int8_t(sy < 0 ? -y : y);
}

void ClampCircle(int8_t* px, int8_t* py, int32_t radius, int32_t min) {
  auto shift = [min](int32_t v) { return (v > -min && v < min) ? 0 : (v > 0 ? v - min : v + min); };
  int32_t x = shift(*px), y = shift(*py);
  const int32_t squared = x * x + y * y;
  if (squared > radius * radius) {
    const int32_t length = int32_t(std::sqrt(double(squared)));
    x = x * radius / length;
    y = y * radius / length;
  }
  *px = int8_t(x);
  *py = int8_t(y);
}

void ClampTrigger(uint8_t* t, int32_t min, int32_t max) {
  *t = *t <= min ? 0 : uint8_t(std::min<int32_t>(*t, max) - min);
}

}  // namespace

void PADClamp(PADStatus* status) {
  for (int i = 0; i < 4; ++i) {
    PADStatus& s = status[i];
    if (s.err != 0) continue;
    ClampStick(&s.stickX, &s.stickY, 72, 40, 15);
    ClampStick(&s.substickX, &s.substickY, 59, 31, 15);
    ClampTrigger(&s.triggerLeft, 30, 180);
    ClampTrigger(&s.triggerRight, 30, 180);
  }
}

void PADClampCircle(PADStatus* status) {
  for (int i = 0; i < 4; ++i) {
    PADStatus& s = status[i];
    if (s.err != 0) continue;
    ClampCircle(&s.stickX, &s.stickY, 56, 15);
    ClampCircle(&s.substickX, &s.substickY, 44, 15);
    ClampTrigger(&s.triggerLeft, 30, 180);
    ClampTrigger(&s.triggerRight, 30, 180);
  }
}
