// What the input layer needs of the shell's configuration, installed by the
// shell at start-up (the input library sits below it). Without hooks every
// setting reads as absent and nothing is stored.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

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

bool ControllerFlag(const char* key, bool fallback);
double ControllerNumber(const char* key, double fallback);

}  // namespace InputHooks
