// What the input layer needs of the shell's configuration, installed by the
// shell at start-up (the input library sits below it). Without hooks every
// setting reads as absent and nothing is stored.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "runtime/input/wii_remote_sample.h"

namespace InputHooks {

struct Shell {
  // A bool of the [controller] table (wii_continuous_scan, wii_accel_trace, ...).
  std::optional<bool> (*controllerFlag)(const char* key) = nullptr;
  // wii_accel_offset_x/y/z of the [controller] table, each absent as nullopt.
  std::optional<double> (*controllerNumber)(const char* key) = nullptr;
  bool (*setWiiAccelOffset)(double x, double y, double z) = nullptr;
  // A value of the [gamepad] table, empty when absent.
  std::string (*gamepadBinding)(const std::string& key) = nullptr;
  std::optional<std::filesystem::path> (*executableDirectory)() = nullptr;
  std::filesystem::path (*applicationDataDirectory)() = nullptr;
};

void Install(const Shell& shell);
const Shell& Get();

// What input needs of its siblings and of the layers above it: the NAND
// completion queue (system), the session and its screens (netplay) and the
// start-up screen (overlay). The shell installs them; without them nothing is
// queued, no session runs and no start-up screen shows.
struct Neighbours {
  void (*queueNandCallback)(uint32_t callback, int32_t result, uint32_t argument) = nullptr;
  bool (*netplayActive)() = nullptr;
  void (*filterGameInput)(uint32_t port, WiiRemoteInput::KpadSample& sample) = nullptr;
  bool (*startupScreenVisible)() = nullptr;
  void (*startupInputAccepted)() = nullptr;
};
void InstallNeighbours(const Neighbours& neighbours);
const Neighbours& GetNeighbours();

bool ControllerFlag(const char* key, bool fallback);
double ControllerNumber(const char* key, double fallback);

}  // namespace InputHooks
