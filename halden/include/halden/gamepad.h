// The open gamepads as the runtime reads them itself: the record of each, the
// records of the four ports, their mapped buttons, and SDL2's gamepad queries
// in the terms of the newer SDL gamepad interface.
#pragma once
// By its folder, so users need no SDL include path of their own.
#include <SDL2/SDL_gamecontroller.h>

#include <cstdint>

#include "halden/pad.h"

namespace halden::input {

struct GameController {
  SDL_GameController* gamepad = nullptr;  // owned; closed by remove_controller
  bool isGameCubeAdapter = false;         // a port of the 057E:0337 adapter
  bool adapterSerialFlag = false;         // adapter port whose serial is "GCP+": stop sends a high value of 1
  int32_t joystickId = -1;
  int32_t playerIndex = -1;  // this layer's port, consulted when SDL reports none
  bool hasRumble = false;
  PADDeadZoneSettings deadZones{};
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  PADButtonMapping buttonMappings[12]{};
  PADButtonMapping altButtonMappings[12]{};
  PADAxisMapping axisMappings[10]{};
  uint16_t rumbleIntensityLow = 0x7FFF;
  uint16_t rumbleIntensityHigh = 0x7FFF;
  bool mappingLoaded = false;
  uint8_t ledColor[3] = {255, 255, 255};
  bool ledColorPending = true;
  bool hasRgbLed = false;
  // The gamepad's type (newer numbering), taken when it was added: SDL2 looks
  // its type hint up on every query, too slow for each read.
  int32_t gamepadType = 0;
};

// get_controller_for_player of ports 0 to 3 at once, in one walk of the table.
void get_controllers_for_ports(GameController* out[4]);
// Whether a native button code is pressed on the record's gamepad.
bool native_pressed(const GameController& record, int32_t code);
void __PADLoadMapping(GameController& record);

namespace sdl {

// SDL2's type numbers mapped to the newer ones, given the gamepad's USB ids.
int32_t map_sdl_type(SDL_GameControllerType type, uint16_t vendor, uint16_t product);
// Button 0 to 25 of the gamepad (21 to 25 never press under SDL2).
bool button(SDL_GameController* gamepad, int32_t button);
// Axis 0 to 5, -32768 .. 32767 (triggers 0 .. 32767).
int16_t axis(SDL_GameController* gamepad, int32_t axis);

}  // namespace sdl

}  // namespace halden::input
