// The controller table as the window's event pump uses it. An id is an SDL
// joystick instance id.
#pragma once
#include <cstdint>

namespace halden::input {

// Starts SDL's joystick, haptic and gamepad subsystems; the renderer's first update calls it.
void initialize();
// Returns the id of the new record, or -1.
std::int32_t add_controller(std::int32_t id);
void remove_controller(std::int32_t id);
// False when the table has no such id.
bool refresh_controller(std::int32_t id);
void set_mouse_scroll(float x, float y);
void get_mouse_scroll(float* x, float* y);
// Stops all rumble; the gamepads stay open.
void shutdown();

}  // namespace halden::input
