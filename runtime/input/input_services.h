// What start-up, the retrace step and the PAD replacements use of the input
// layer's Wii Remote, binding and latch parts.
#pragma once

#include <cstdint>

#include "runtime/input/frame_input.h"

struct PADStatus;

namespace WiiRemoteInput {
// The input library's hints for Wii Remote support; before the window exists.
void ConfigureSdlHints(bool enabled);
// Lets the Wii Remote devices update before a PAD read.
void Poll();
// Ports whose gamepad serves as a Wii Remote read as absent (cleared, error -1).
void HideRemotesFromPad(PADStatus* records, uint32_t count);
// The input script's buttons for port 0; false when no script presses anything.
bool ScriptedPadButtons(uint16_t& buttons);
// The overlay's Wii Remote section: a port's kind by name, the Bluetooth
// rescan and the accelerometer calibration.
const char* KindLabel(uint32_t kind);
void RescanNow();
bool IsScanning();
uint32_t ScanCount();
// The accelerometer in g, raw and with y negated; false without data.
bool ReadAccelDebug(uint32_t port, float raw[3], float kpad[3]);
void StartAccelCalibration(uint32_t port);
void ClearAccelCalibration();
bool IsAccelCalibrating();
float AccelCalibrationProgress();
// Null when there is nothing to say.
const char* AccelCalibrationMessage();
}  // namespace WiiRemoteInput

namespace InputBindings {
// The expression bindings' adjustments of the four records.
void Apply(PADStatus records[4]);
// Whether the bindings block the game's input.
bool InputBlocked();
}  // namespace InputBindings
