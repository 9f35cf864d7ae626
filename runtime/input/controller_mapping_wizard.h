// A step-by-step mapping for joysticks SDL does not take for gamepads (or maps
// without a left stick): the player presses each control when asked, and the
// captured buttons, hats and axes become an SDL mapping line, applied at once
// and kept in gamecontrollerdb.txt in the user-data folder. Main thread only.
#pragma once

#include <SDL.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace controller_mapping_wizard {

inline constexpr int kStepCount = 16;
// Input is ignored this long after each step change.
inline constexpr int64_t kCoolDownNs = 350'000'000;

enum class StepKind { Button, Trigger, Stick };
struct StepInfo {
  const char* key;
  const char* prompt;
  StepKind kind;
};
extern const std::array<StepInfo, kStepCount> kSteps;

struct SetupCandidate {
  SDL_JoystickID id;
  std::string name;
  bool hasMapping;
};

// Applies every line of gamecontrollerdb.txt; at start, after SDL is up.
void LoadPersistedMappings();
std::filesystem::path MappingDbPath();

// Devices without a usable gamepad mapping, in SDL's order.
std::vector<SetupCandidate> SetupCandidates();
// The set-up button: stops any wizard, then starts one for the device. False
// (with a log line) when no joystick could be had.
bool Start(SDL_JoystickID id);
void HandleSdlEvent(const SDL_Event& event);
bool IsActive();

// The window's buttons.
void Skip();
void Back();
void Cancel();
// Applies and stores the mapping; false keeps the summary page with the status.
bool Save();

int CurrentStep();
const std::optional<std::string>& Binding(int step);
int CapturedCount();
const std::string& Status();
const std::string& DeviceName();
// The mapping line Save would apply.
std::string MappingLine();

// The overlay's controller page: devices to set up, each with its button.
void DrawSetupList();
// The wizard's window, every overlay frame; nothing while inactive.
void Draw();

// Steady-clock nanoseconds for the cool-down; null restores the real clock.
using ClockFn = int64_t (*)();
void SetClockForTesting(ClockFn clock);

}  // namespace controller_mapping_wizard
