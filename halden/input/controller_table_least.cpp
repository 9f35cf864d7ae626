// Least form of the controller table until the pad layer exists: no gamepad
// is ever taken into the table; the mouse wheel is remembered.
#include "halden/input/controller_table.h"

namespace halden::input {
namespace {
float g_scrollX = 0, g_scrollY = 0;
}

void initialize() {}
std::int32_t add_controller(std::int32_t) { return -1; }
void remove_controller(std::int32_t) {}
bool refresh_controller(std::int32_t) { return false; }
void set_mouse_scroll(float x, float y) {
  g_scrollX = x;
  g_scrollY = y;
}
void get_mouse_scroll(float* x, float* y) {
  if (x) *x = g_scrollX;
  if (y) *y = g_scrollY;
}
void shutdown() {}

}  // namespace halden::input
