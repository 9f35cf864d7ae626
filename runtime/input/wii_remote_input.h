// Wii Remotes as host samples: real remotes through SDL's HIDAPI Wii driver,
// the grace samples of a remote that briefly vanished, the input script and
// the virtual sideways remote; plus the driver switches, rescans, SDL log
// filtering and accelerometer calibration. Main thread only, except
// LogSdlMessage, which SDL calls from any thread.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <string>

#include "runtime/input/input_services.h"
#include "runtime/input/wii_remote_sample.h"

namespace WiiRemoteInput {

Kind KindForName(const char* name);
Kind KindForPort(uint32_t port);
const char* KindLabel(Kind kind);
bool IsRemoteChannel(uint32_t port);
void FillGraceSample(uint32_t port, Kind kind, KpadSample& sample);
int16_t ClassicStickRaw(int16_t value, bool negate);
bool ReadAccelDebug(uint32_t port, float raw[3], float kpad[3]);
// The remembered kind of a real remote on the port, with its 3 s grace.
Kind RealKind(uint32_t port);

void RescanNow();
bool IsScanning();
uint32_t ScanCount();
bool PeriodicRescanEnabled();

void StartAccelCalibration(uint32_t port);
void ClearAccelCalibration();
bool IsAccelCalibrating();
float AccelCalibrationProgress();
const char* AccelCalibrationMessage();

// SDL's log output function while Wii Remote support is on.
void LogSdlMessage(void* userdata, int category, SDL_LogPriority priority, const char* message);

namespace detail {
// Seams for the tests: the clock (SDL milliseconds) and the sensor reads.
struct Seams {
  uint64_t (*nowMs)();
  bool (*sensorEnabled)(SDL_GameController* gamepad, SDL_SensorType sensor);
  bool (*readSensor)(SDL_GameController* gamepad, SDL_SensorType sensor, float out[3]);
};
Seams DefaultSeams();
void SetSeams(const Seams& seams);
uint64_t NowMs();
// Forgets every per-port memory, the scan, the calibration and the offset.
void ResetForTesting();
}  // namespace detail

}  // namespace WiiRemoteInput
