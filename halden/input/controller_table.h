// The renderer's table of open gamepads and the four player ports they serve.
// Ids are the table's: SDL2's joystick instance id plus one, so that 0 means
// "no gamepad"; only the three event operations take SDL2's own id. Main
// thread only: nothing here takes a lock.
#pragma once

#include <SDL.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "halden/gamepad.h"
#include "halden/pad.h"

namespace halden::input {

// Keyed by the table id; ordered by it (so by connection order), and its
// records keep their addresses until removed, as the pad layer's pointers need.
extern std::map<int32_t, GameController> g_GameControllers;

struct ControllerIdentity {
  std::string guid;    // 32 hexadecimal digits
  std::string serial;  // normalised
};

struct PortPreference {
  uint8_t kind = 0;  // 0 none, 1 left empty by the user, 2 a remembered gamepad
  ControllerIdentity identity;
};

extern std::array<PortPreference, 4> g_portPreferences;
extern bool g_portPreferencesLoaded;

struct MouseStatus {
  float x = 0, y = 0;
};
extern MouseStatus g_MouseStatus;

// Starts SDL's joystick, haptic and gamepad subsystems; failure is fatal.
void initialize();
// Event operations, with SDL2's instance id. add returns the table id or -1.
int32_t add_controller(SDL_JoystickID sdlId);
void remove_controller(SDL_JoystickID sdlId);
bool refresh_controller(SDL_JoystickID sdlId);

int32_t player_index(int32_t id);
void set_player_index(int32_t id, int32_t index);
GameController* get_controller_for_player(uint32_t port);
// 0 when the port is empty.
int32_t get_instance_for_player(uint32_t port);
bool is_gamecube(int32_t id);
bool controller_has_rumble(int32_t id);
std::string controller_name(int32_t id);
size_t controller_count();
void controller_rumble(int32_t id, uint16_t low, uint16_t high, uint16_t durationMs);
// Remembers the port's gamepad (or, with none, that it was left empty) and
// writes controller_ports.dat.
void persist_controller_for_player(uint32_t port, const GameController* controller);
void set_mouse_scroll(float x, float y);
void get_mouse_scroll(float* x, float* y);
// Stops every rumble; the gamepads stay open.
void shutdown();

// SDL's player index when it reports one, else the record's own.
int32_t effective_player_index(const GameController& controller);
void ensure_port_preferences_loaded();
void apply_port_preferences();
ControllerIdentity controller_identity(const GameController& controller);
std::string normalise_serial(const std::string& serial);
bool serial_matches(const std::string& a, const std::string& b);
// How a gamepad's identity matches a remembered one: exact (same GUID, and the
// serial when one was remembered), near (another GUID text with the same USB
// ids and the same serial), or not at all.
enum class IdentityMatch { kNone, kNear, kExact };
IdentityMatch match_identity(const ControllerIdentity& remembered, const ControllerIdentity& candidate);
// Empty when the renderer has no configuration folder.
std::string port_preferences_path();

}  // namespace halden::input
