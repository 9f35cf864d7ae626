// Timed Wii Remote presses for unattended runs, from PIRROW_INPUT_SCRIPT (or
// PIRROW_SESSION_SCRIPT during a netplay session) or the first line of
// input_script.txt beside the executable. Loaded once; main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/input/wii_remote_input.h"

namespace WiiRemoteInput {

struct ScriptEvent {
  uint64_t start;  // ms after the script's origin
  uint64_t end;    // start + duration, saturated
  uint32_t buttons;
  uint32_t channel;  // 0-based port
  std::string text;
};

struct ScriptState {
  bool active = false;
  uint32_t remoteCount = 1;
  std::vector<ScriptEvent> events;
};

// The process's script, loaded on first use.
const ScriptState& Script();
// One script text; remotes is PIRROW_SCRIPT_REMOTES's value or null.
ScriptState ParseScript(std::string_view text, const char* remotes);
// Fills the sample of a scripted port; false for ports the script does not cover.
bool ScriptedSample(uint32_t port, KpadSample& sample);

namespace detail {
// While set, a sample before the origin is fixed reads as a remote at rest and
// leaves the origin to the game's first read.
void DeferScriptOrigin(bool defer);
// Drops the loaded script and its origin so the next question loads it again.
void ResetScriptForTesting();
}

}  // namespace WiiRemoteInput
