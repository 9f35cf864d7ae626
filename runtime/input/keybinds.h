// Keyboard keys of the virtual sideways Wii Remote's twelve actions, stored in
// Config.toml's [keyboard] table as SDL key names, and the capture of a new key
// for one action. Every call takes the key binds' mutex.
#pragma once

#include <cstdint>
#include <string>

namespace Keybinds {

inline constexpr int kActionCount = 12;

// The action's label; empty outside 0 to 11.
std::string ActionName(int action);
// Its keys as SDL names joined by " / ", "None" without keys, empty outside 0 to 11.
std::string KeyLabel(int action);
// False while a capture is pending or suppressed after one.
bool Held(int action);
// An action outside 0 to 11 starts nothing.
void BeginCapture(int action);
int32_t Capturing();
// True once no capture is pending any more.
bool PollCapture();
// After a capture, true until every key has been released.
bool Suppressed();
void ResetDefaults();

// Forgets the loaded keys and any capture, so tests read the configuration again.
void ResetForTesting();

}  // namespace Keybinds
