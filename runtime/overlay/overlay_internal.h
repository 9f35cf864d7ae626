// The settings overlay's shared state, between its event handling, its frame,
// its pages and its rebinding. Main thread only, except the start-up screen's
// two counters, which the input thread may read and win.
#pragma once

#include <SDL.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/input/input_bindings.h"

struct RuntimeUserConfig;
namespace GameLayout {
struct Font;
}

namespace RuntimeGameGraphicsOptions {
struct DisabledPostProcessingPaths {
  uint32_t disabledMask = 0;  // bit 4: bloom
};
// The game's switched-off post-processing paths; nothing in this game reads it.
DisabledPostProcessingPaths& DisabledPostProcessingPathsState();
}  // namespace RuntimeGameGraphicsOptions

namespace settings_overlay {

using SteadyClock = std::chrono::steady_clock;

// The option values mirrored from Config.toml.
struct Options {
  bool rumbleEnabled = true;
  float resolutionScale = 1.0f;
  int32_t audioVolumePercent = 100;
  int32_t musicVolumePercent = 100;
  int32_t soundEffectsVolumePercent = 100;
  int32_t uiVolumePercent = 100;
  int32_t voicesVolumePercent = 100;
  bool audioMuted = false;
  int32_t muteHotkey = SDL_SCANCODE_BACKSLASH;  // -1: no shortcut
  bool audioMixWorker = true;
  bool attenuateMusicWhenMediaPlays = false;
  int32_t frameInterpolationMode = 0;  // 0 off, 1 120 FPS, 2 180 FPS
  int32_t displayMode = 1;             // 0 windowed, 1 borderless, 2 exclusive
  bool skipUnreadyPipelines = true;
  bool disableCopyFilter = true;
  bool showFps = false;
  bool frameGraph = false;
  bool vsync = false;
  uint32_t disabledPostProcessingPaths = 0;  // only bit 4, bloom
  bool wiiRemotesEnabled = true;
  bool wiiContinuousScan = false;
  bool spinningCoins = true;
};

// The values a configuration gives, absent keys and non-finite numbers taking
// their defaults.
Options SeedOptions(const RuntimeUserConfig& config);
// A configured volume as a percentage 0-100.
int32_t VolumePercent(const std::optional<float>& value);

enum class RebindKind : uint8_t { KeyboardButton = 0, KeyboardAxis = 1, GamepadButton = 2, MuteHotkey = 3 };

struct Rebind {
  bool active = false;
  bool openRequested = false;
  RebindKind kind = RebindKind::KeyboardButton;
  uint32_t port = 0;
  uint16_t target = 0;
  bool alt = false;
  SDL_JoystickID gamepadId = -1;  // SDL2's first joystick is 0
  SteadyClock::time_point deadline{};
  std::string label;
  std::array<uint8_t, 512> keyState{};
  uint32_t mouseButtons = 0;
  std::array<uint8_t, 26> padButtons{};
  std::array<uint8_t, 6> axisReleased{};
};

inline constexpr int kFrameTimeSlots = 180;
inline constexpr int32_t kNoController = INT_MIN;

struct State {
  Options options;
  bool topBarVisible = false;
  bool exitPromptOpen = false;
  bool cursorHidden = false;
  SteadyClock::time_point lastMouseActivity{};
  std::atomic<uint64_t> presentedFrame{0};
  std::atomic<uint8_t> strapInputAccepted{1};  // 0 armed, 2 being won, 1 accepted
  std::atomic<uint64_t> startupDismissFrame{0};
  std::array<int32_t, 4> configuredControllerIndices{kNoController, kNoController, kNoController, kNoController};
  std::array<float, kFrameTimeSlots> frameTimes{};
  int32_t frameTimeNext = 0;
  Rebind rebind;
  uint32_t controllerPort = 0;
};

State& S();

// The display-mode texts of Config.toml, by mode.
inline constexpr std::array<const char*, 3> kDisplayModeConfigNames = {"windowed", "borderless", "exclusive"};
inline constexpr std::array<uint32_t, 3> kFrameInterpolationTargetFps = {0, 120, 180};

// The clocks; tests replace them.
SteadyClock::time_point Now();
uint64_t Ticks();

// Blocks the game's input while the menu, a prompt, a rebind, the wizard or
// the start-up screen is up.
void ApplyInputBlock();
void SetInputBlock(bool block);
// Lowers a 6x or 8x scale to 4x while frame interpolation is on.
void LimitScaleForInterpolation();
void RequestScale(float scale);
// Stores a [section] key bool in the loaded configuration's field and writes it.
void WriteBool(const char* section, const char* key, std::optional<bool>& field, bool value);
// The mode in force after asking the renderer for `mode`.
int32_t SetDisplayMode(int32_t mode);

// Controller codes and rebinding.
inline constexpr uint32_t kCodeUnmapped = 0xFFFFFFFF;  // "unmapped", label "Default"
inline constexpr uint32_t kCodeDisabled = 0xFFFFFFFE;  // "disabled", label "Unmapped"
bool IsAxisCode(uint32_t code);
const ControllerNames::NativeButtonItem* NativeItemForCode(uint32_t code);
std::string NativeBindingConfig(uint32_t code);
const char* NativeLabel(uint32_t code);
uint32_t ConfiguredNativeButton(const ControllerNames::NativeButtonItem& item, const std::string& text);
void ApplyConfiguredMappings();
void ResetConfiguredControllers();
void BeginRebind(RebindKind kind, uint16_t target, const char* label, bool alt);
void CompleteRebind(uint32_t code);
uint32_t ClearCode(RebindKind kind);
void DrawRebindPrompt();
void DrawKeyBinding(const char* label, int32_t code, RebindKind kind, uint16_t target, float width);
std::string KeyCodeName(int32_t code);
// The [controller] text of a button from the pad layer's current mappings.
std::string ButtonConfigText(uint32_t port, uint16_t bits);

// Pages drawn inside the menu bar.
void DrawControllerSettings();
void DrawLanPlayMenu();
void DrawStartupScreen();
// The start-up screen's text size: lines wider than 470 layout units shrink to fit.
float FittedTextSize(const GameLayout::Font& font, const std::u16string& text, float nominal);

}  // namespace settings_overlay
