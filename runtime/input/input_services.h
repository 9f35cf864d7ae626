// What start-up, the retrace step and the PAD replacements use of the input
// layer's Wii Remote, binding and latch parts.
#pragma once

#include <cstdint>

struct PADStatus;

namespace FrameInput {
// Latches the input snapshot of one frame.
void Latch(uint32_t frame);
// While a frame source (netplay) is installed: fills the four ports from the
// latched pad records (a port without a valid record reads as absent) and
// returns true. Without one: false, and the PAD read stays live.
bool LatchedPads(PADStatus records[4]);
}  // namespace FrameInput

namespace WiiRemoteInput {
// The input library's hints for Wii Remote support; before the window exists.
void ConfigureSdlHints(bool enabled);
// Lets the Wii Remote devices update before a PAD read.
void Poll();
// Ports whose gamepad serves as a Wii Remote read as absent (cleared, error -1).
void HideRemotesFromPad(PADStatus* records, uint32_t count);
// The input script's buttons for port 0; false when no script presses anything.
bool ScriptedPadButtons(uint16_t& buttons);
}  // namespace WiiRemoteInput

namespace InputBindings {
// The expression bindings' adjustments of the four records.
void Apply(PADStatus records[4]);
// Whether the bindings block the game's input.
bool InputBlocked();
}  // namespace InputBindings
