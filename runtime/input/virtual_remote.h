// An emulated Wii Remote held sideways on every port without a real one:
// port 0 from the keyboard's key binds, every gamepad (three pad layouts) and
// touch; ports 1 to 3 from that port's GameCube record. Its mutex may be held
// while the bindings' or the key binds' mutex is taken, never the reverse.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "runtime/input/wii_remote_input.h"

namespace VirtualRemote {

struct PadInput {
  uint8_t kind;  // 0 gamepad button, 1 gamepad axis
  int32_t code;
  int32_t sign;  // +1, -1 or 0
};

inline constexpr int kLayoutCount = 3;  // xbox, playstation, nintendo
inline constexpr int kActionCount = 12;
using Layouts = std::array<std::array<std::vector<PadInput>, kActionCount>, kLayoutCount>;

bool Sample(uint32_t port, WiiRemoteInput::KpadSample& sample);
bool Present(uint32_t port);
void SetTouchState(uint32_t buttons, bool shake, float tilt);
// Built from the [gamepad] table once per process.
const Layouts& PadLayouts();

namespace detail {
// Steady-clock nanoseconds; tests put their own clock here.
void SetClock(uint64_t (*nowNs)());
void ResetForTesting();
}  // namespace detail

}  // namespace VirtualRemote
