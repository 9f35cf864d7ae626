/*
 * Thin wrappers over SDL2's game controller calls that turn its answers into the layer's own
 * terms. The identity getters accept a null gamepad and answer with a neutral value such as 0, an
 * empty string or -1, so callers can ask before a pad is open. Type lookup joins SDL's type with
 * the vendor and product ids, and rumble goes through a replaceable pointer.
 */
#include "halden/input/sdl_gamepad.h"

#include <cstring>

namespace halden::input::sdl {

namespace {
// Gives the SDL call the exact signature of RumbleFn. SDL returns 0 on success, a new request
// replaces the running effect, and two zero strengths stop it.
int default_rumble(SDL_GameController* gamepad, uint16_t low, uint16_t high, uint32_t durationMs) {
  return SDL_GameControllerRumble(gamepad, low, high, durationMs);
}
}  // namespace

RumbleFn g_rumble = default_rumble;

// SDL lets an environment variable of the same name override this normal-priority hint.
void configure_hints() { SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0"); }

int32_t map_sdl_type(SDL_GameControllerType type, uint16_t vendor, uint16_t product) {
  // The ids are tested before SDL's type, so this pair is kTypeGameCube whatever type SDL reports.
  if (vendor == kAdapterVendor && product == kAdapterProduct) return kTypeGameCube;
  switch (type) {
    case SDL_CONTROLLER_TYPE_XBOX360: return kTypeXbox360;
    case SDL_CONTROLLER_TYPE_XBOXONE: return kTypeXboxOne;
    case SDL_CONTROLLER_TYPE_PS3: return kTypePs3;
    case SDL_CONTROLLER_TYPE_PS4: return kTypePs4;
    case SDL_CONTROLLER_TYPE_PS5: return kTypePs5;
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO: return kTypeSwitchPro;
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT: return kTypeJoyConLeft;
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT: return kTypeJoyConRight;
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR: return kTypeJoyConPair;
    // An open gamepad of no known family is a standard one.
    default: return kTypeStandard;
  }
}

int32_t gamepad_type(SDL_GameController* gamepad) {
  if (!gamepad) return kTypeUnknown;
  return map_sdl_type(SDL_GameControllerGetType(gamepad), vendor(gamepad), product(gamepad));
}

uint16_t vendor(SDL_GameController* gamepad) { return gamepad ? SDL_GameControllerGetVendor(gamepad) : 0; }
uint16_t product(SDL_GameController* gamepad) { return gamepad ? SDL_GameControllerGetProduct(gamepad) : 0; }

std::string name(SDL_GameController* gamepad) {
  const char* text = gamepad ? SDL_GameControllerName(gamepad) : nullptr;
  return text ? text : "";
}

std::string serial(SDL_GameController* gamepad) {
  const char* text = gamepad ? SDL_GameControllerGetSerial(gamepad) : nullptr;
  return text ? text : "";
}

std::string guid_text(SDL_GameController* gamepad) {
  if (!gamepad) return {};
  // Room for 32 digits and the terminating zero.
  char text[33] = {};
  SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(SDL_GameControllerGetJoystick(gamepad)), text, sizeof text);
  return text;
}

bool guid_ids(const std::string& text, uint16_t* vendorOut, uint16_t* productOut) {
  *vendorOut = *productOut = 0;
  if (text.size() != 32) return false;
  const SDL_JoystickGUID guid = SDL_JoystickGetGUIDFromString(text.c_str());
  // SDL leaves 0 for a GUID that carries no ids, so a true return can still come with both outputs
  // at 0.
  SDL_GetJoystickGUIDInfo(guid, vendorOut, productOut, nullptr, nullptr);
  return true;
}

int32_t player_index(SDL_GameController* gamepad) {
  return gamepad ? SDL_GameControllerGetPlayerIndex(gamepad) : -1;
}

void set_player_index(SDL_GameController* gamepad, int32_t index) {
  if (gamepad) SDL_GameControllerSetPlayerIndex(gamepad, index);
}

bool button(SDL_GameController* gamepad, int32_t b) {
  if (b < 0 || b >= kButtonCount) return false;
  return SDL_GameControllerGetButton(gamepad, static_cast<SDL_GameControllerButton>(b)) != 0;
}

// Sticks run from -32768 to 32767 and triggers from 0 to 32767; an axis number outside SDL's range
// reads as 0, the rest position.
int16_t axis(SDL_GameController* gamepad, int32_t a) {
  if (a < 0 || a >= SDL_CONTROLLER_AXIS_MAX) return 0;
  return SDL_GameControllerGetAxis(gamepad, static_cast<SDL_GameControllerAxis>(a));
}

bool raw_button(SDL_GameController* gamepad, int32_t b) {
  return SDL_JoystickGetButton(SDL_GameControllerGetJoystick(gamepad), b) != 0;
}

int32_t raw_button_count(SDL_GameController* gamepad) {
  return SDL_JoystickNumButtons(SDL_GameControllerGetJoystick(gamepad));
}

}  // namespace halden::input::sdl
