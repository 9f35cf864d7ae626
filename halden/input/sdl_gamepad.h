// The input layer's view of SDL2 gamepads, kept in the terms of the newer SDL
// gamepad interface the layer was designed against: its type numbers, its
// positional face buttons, and instance ids where 0 means "no gamepad".
#pragma once

#include <SDL.h>

#include <cstdint>
#include <string>

#include "halden/gamepad.h"

namespace halden::input::sdl {

// Gamepad types in the newer numbering (the button tables and the icon style
// are chosen by these).
enum GamepadType : int32_t {
  kTypeUnknown = 0,
  kTypeStandard = 1,
  kTypeXbox360 = 2,
  kTypeXboxOne = 3,
  kTypePs3 = 4,
  kTypePs4 = 5,
  kTypePs5 = 6,
  kTypeSwitchPro = 7,
  kTypeJoyConLeft = 8,
  kTypeJoyConRight = 9,
  kTypeJoyConPair = 10,
  kTypeGameCube = 11,
};

// SDL2 has the gamepad buttons 0 to 20; 21 to 25 (misc2 to misc6) never exist.
inline constexpr int32_t kButtonCount = SDL_CONTROLLER_BUTTON_MAX;

inline constexpr uint16_t kAdapterVendor = 0x057E;
inline constexpr uint16_t kAdapterProduct = 0x0337;

// SDL2 numbers joysticks from 0; the table's ids are SDL2's plus one.
inline int32_t table_id(SDL_JoystickID sdlId) { return sdlId < 0 ? -1 : sdlId + 1; }
inline SDL_JoystickID sdl_id(int32_t tableId) { return tableId - 1; }

// The hint that keeps face buttons positional; must be set before SDL opens gamepads.
void configure_hints();

// Type of an open gamepad; 0 for none.
int32_t gamepad_type(SDL_GameController* gamepad);

uint16_t vendor(SDL_GameController* gamepad);
uint16_t product(SDL_GameController* gamepad);
// Empty for none.
std::string name(SDL_GameController* gamepad);
std::string serial(SDL_GameController* gamepad);
// 32 hexadecimal digits.
std::string guid_text(SDL_GameController* gamepad);
// Vendor and product encoded in a GUID text; false when the text is no GUID.
bool guid_ids(const std::string& text, uint16_t* vendor, uint16_t* product);

// -1 when SDL reports none.
int32_t player_index(SDL_GameController* gamepad);
void set_player_index(SDL_GameController* gamepad, int32_t index);

// Raw joystick button of the device under the gamepad mapping.
bool raw_button(SDL_GameController* gamepad, int32_t button);
int32_t raw_button_count(SDL_GameController* gamepad);

// The rumble call; tests replace it to see each request.
using RumbleFn = int (*)(SDL_GameController* gamepad, uint16_t low, uint16_t high, uint32_t durationMs);
extern RumbleFn g_rumble;

// On an adapter port, the raw joystick buttons of the L and R trigger clicks
// in SDL2's GameCube driver (which maps neither to a gamepad button).
inline constexpr int32_t kAdapterRawTriggerLeft = 11;
inline constexpr int32_t kAdapterRawTriggerRight = 10;

}  // namespace halden::input::sdl
