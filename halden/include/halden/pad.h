// The pad layer: SDL gamepads, the keyboard and the mouse buttons as the four
// GameCube controller records of the console SDK's PAD library, with the
// functions that list, move and configure the gamepads. Main thread only.
#pragma once

#include <cstdint>

struct _SDL_GameController;

// PAD button bits.
enum : std::uint16_t {
  PAD_BUTTON_LEFT = 0x0001,
  PAD_BUTTON_RIGHT = 0x0002,
  PAD_BUTTON_DOWN = 0x0004,
  PAD_BUTTON_UP = 0x0008,
  PAD_TRIGGER_Z = 0x0010,
  PAD_TRIGGER_R = 0x0020,
  PAD_TRIGGER_L = 0x0040,
  PAD_BUTTON_A = 0x0100,
  PAD_BUTTON_B = 0x0200,
  PAD_BUTTON_X = 0x0400,
  PAD_BUTTON_Y = 0x0800,
  PAD_BUTTON_START = 0x1000,
};

// PAD axis ids.
enum : std::uint16_t {
  PAD_AXIS_LEFT_X_POS = 0,
  PAD_AXIS_LEFT_X_NEG = 1,
  PAD_AXIS_LEFT_Y_POS = 2,
  PAD_AXIS_LEFT_Y_NEG = 3,
  PAD_AXIS_RIGHT_X_POS = 4,
  PAD_AXIS_RIGHT_X_NEG = 5,
  PAD_AXIS_RIGHT_Y_POS = 6,
  PAD_AXIS_RIGHT_Y_NEG = 7,
  PAD_AXIS_TRIGGER_L = 8,
  PAD_AXIS_TRIGGER_R = 9,
};

enum : std::uint32_t { PAD_MOTOR_STOP = 0, PAD_MOTOR_RUMBLE = 1, PAD_MOTOR_STOP_HARD = 2 };

// Native button codes besides the gamepad buttons 0 to 25.
inline constexpr std::int32_t PAD_NATIVE_NONE = -1;
// An axis used as a button: pressed at `percent` (1 to 100) of full scale in
// the positive (negative = false) or negative direction.
constexpr std::int32_t PADNativeAxisButton(std::int32_t axis, bool negative, std::int32_t percent) {
  return 0x00010000 + (percent << 8) + ((negative ? 1 : 0) << 7) + axis;
}

extern "C" {

// Host form of the controller record of one port.
struct PADStatus {
  std::uint16_t button;
  std::int8_t stickX, stickY;
  std::int8_t substickX, substickY;
  std::uint8_t triggerLeft, triggerRight;
  std::uint8_t analogA, analogB;  // always 0 here
  std::int8_t err;                // 0 present, -1 no controller
  // Gamepad buttons without a GameCube counterpart, bits 13 to 27; never reaches the guest.
  std::uint32_t extraButtons;
};

struct PADButtonMapping {
  std::int32_t nativeButton;
  std::uint16_t padButton;
};

struct PADAxisMapping {
  std::int32_t nativeAxis;    // gamepad axis 0 to 5, -1 = use nativeButton
  std::int32_t sign;          // 1 = positive half, else negative half
  std::int32_t nativeButton;  // used only when nativeAxis is -1
  std::uint16_t padAxis;
};

// Zones on the scale 0 to 32767.
struct PADDeadZoneSettings {
  bool emulateTriggers;
  bool useDeadzones;
  std::uint16_t stickDeadZone;
  std::uint16_t substickDeadZone;
  std::uint16_t leftTriggerActivationZone;
  std::uint16_t rightTriggerActivationZone;
};

// Key codes: 0 or more an SDL scancode, -1 unbound, -2 to -6 mouse buttons 1 to 5.
struct PADKeyBinding {
  std::int32_t key;
  std::uint16_t target;  // PAD button bit or PAD axis id
};

struct PADNativeAxisDirection {
  std::int32_t axis;  // -1 for none
  std::int32_t sign;
};

struct PADDefaultMappingSet {
  PADButtonMapping buttons[12];
  PADAxisMapping axes[10];
};

bool PADInit();
// The rumble mask: 0x80000000 >> port for each port whose gamepad has rumble.
std::uint32_t PADRead(PADStatus* status);
void PADBlockInput(bool block);
void PADSetSpec(std::uint32_t spec);
void PADSetAnalogMode(std::uint32_t mode);
bool PADReset(std::uint32_t mask);
bool PADRecalibrate(std::uint32_t mask);

// Controllers and ports.
std::uint32_t PADCount();
const char* PADGetNameForControllerIndex(std::uint32_t index);
struct _SDL_GameController* PADGetSDLGamepadForIndex(std::uint32_t index);
std::int32_t PADGetControllerTypeForIndex(std::uint32_t index);
std::int32_t PADGetIndexForPort(std::uint32_t port);
void PADSetPortForIndex(std::uint32_t index, std::int32_t port);
void PADClearPort(std::uint32_t port);
const char* PADGetName(std::uint32_t port);
void PADGetVidPid(std::uint32_t port, std::uint32_t* vendor, std::uint32_t* product);
bool PADIsGCAdapter(std::uint32_t port);
std::int32_t PADGetControllerType(std::uint32_t port);

// Mappings.
PADButtonMapping* PADGetButtonMappings(std::uint32_t port, std::uint32_t* count);
PADButtonMapping* PADGetAltButtonMappings(std::uint32_t port, std::uint32_t* count);
PADAxisMapping* PADGetAxisMappings(std::uint32_t port, std::uint32_t* count);
void PADSetButtonMapping(std::uint32_t port, PADButtonMapping mapping);
void PADSetAltButtonMapping(std::uint32_t port, PADButtonMapping mapping);
void PADSetAxisMapping(std::uint32_t port, const PADAxisMapping* mapping);
void PADRestoreDefaultMapping(std::uint32_t port);
PADDeadZoneSettings* PADGetDeadZones(std::uint32_t port);
void PADSetDefaultMapping(const PADDefaultMappingSet* set, std::uint32_t type);
// Writes every gamepad's mapping file and the keyboard file; false when any
// file could not be written (each failure is logged, the rest still written).
bool PADSerializeMappings();

// Keyboard bindings.
PADKeyBinding* PADGetKeyButtonBindings(std::uint32_t port, std::uint32_t* count);
PADKeyBinding* PADGetKeyAxisBindings(std::uint32_t port, std::uint32_t* count);
bool PADSetKeyButtonBinding(std::uint32_t port, PADKeyBinding binding);
bool PADSetKeyButtonBindings(std::uint32_t port, const PADKeyBinding bindings[12]);
bool PADSetKeyAxisBinding(std::uint32_t port, PADKeyBinding binding);
bool PADSetKeyAxisBindings(std::uint32_t port, const PADKeyBinding bindings[10]);
void PADSetKeyboardActive(std::uint32_t port, bool active);
void PADClearKeyBindings(std::uint32_t port);

// Names and native controls.
const char* PADGetButtonName(std::uint16_t button);
const char* PADGetAxisName(std::uint16_t axis);
const char* PADGetAxisDirectionLabel(std::uint16_t axis);
const char* PADGetNativeButtonName(std::int32_t button);
const char* PADGetNativeAxisName(std::int32_t axis);
std::int32_t PADGetNativeButtonPressed(std::uint32_t port);
PADNativeAxisDirection PADGetNativeAxisPulled(std::uint32_t port);

// Motors, LEDs, sensors, power.
void PADControlMotor(std::int32_t port, std::uint32_t command);
void PADControlAllMotors(const std::uint32_t commands[4]);
bool PADSetRumbleIntensity(std::uint32_t port, std::uint16_t low, std::uint16_t high);
bool PADGetRumbleIntensity(std::uint32_t port, std::uint16_t* low, std::uint16_t* high);
bool PADSupportsRumbleIntensity(std::uint32_t port);
bool PADSetColor(std::uint32_t port, std::uint8_t red, std::uint8_t green, std::uint8_t blue);
bool PADGetColor(std::uint32_t port, std::uint8_t* red, std::uint8_t* green, std::uint8_t* blue);
bool PADSetSensorEnabled(std::uint32_t port, std::int32_t sensor, bool enabled);
bool PADHasSensor(std::uint32_t port, std::int32_t sensor);
bool PADGetSensorData(std::uint32_t port, std::int32_t sensor, float* values, std::int32_t count);
std::int32_t PADGetBatteryState(std::uint32_t port, float* fraction);

// The SDK's clamping to the console's ranges, on records whose err is 0.
void PADClamp(PADStatus* status);
void PADClampCircle(PADStatus* status);

}  // extern "C"

namespace halden::input {
struct GameController;
}

void PADSetAllButtonMappings(std::uint32_t port, const PADButtonMapping mappings[12]);
void PADSetAllAxisMappings(std::uint32_t port, const PADAxisMapping mappings[10]);
halden::input::GameController* __PADGetControllerForIndex(std::uint32_t index);
