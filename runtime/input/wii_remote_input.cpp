/*
 * Turns SDL game controllers into Wii Remote samples and gets remotes to connect by switching
 * SDL's Wii driver off and on. ReadKpadSample tries the script, then a connected remote, then the
 * last reading of one that has just vanished, then the emulated remote. Poll has to be called
 * regularly: it advances calibration, keeps the memory of which port holds which remote fresh, and
 * completes rescans. Rescans do nothing until ConfigureSdlHints has enabled the driver. The port,
 * offset and calibration state has no lock, so these calls belong on one thread; only the set of
 * logged messages is guarded.
 */
#include "runtime/input/wii_remote_input.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>

#include "halden/pad.h"
#include "runtime/config/runtime_config_file.h"
#include "runtime/input/scripted_input.h"
#include "runtime/input/virtual_remote.h"

namespace WiiRemoteInput {
namespace {

constexpr float kG = 0.10197162f;  // 1 / 9.80665
// Maps 32767 to 1. The lowest raw value, -32768, lands just beyond -1, which is why results pass
// through ClampUnit.
constexpr float kStick = 1.0f / 32767.0f;
// How long a remote that has vanished still counts as connected. It is longer than the 100 ms a
// rescan keeps the driver off.
constexpr uint64_t kGraceMs = 3000;

uint64_t SdlNowMs() { return SDL_GetTicks64(); }
bool SdlSensorEnabled(SDL_GameController* gamepad, SDL_SensorType sensor) {
  return SDL_GameControllerIsSensorEnabled(gamepad, sensor) == SDL_TRUE;
}
bool SdlReadSensor(SDL_GameController* gamepad, SDL_SensorType sensor, float out[3]) {
  return SDL_GameControllerGetSensorData(gamepad, sensor, out, 3) == 0;
}

// Accelerometer reads and the time go through these pointers, so a test can replace them without a
// device.
detail::Seams g_seams = detail::DefaultSeams();

// What RealKind last saw on a port. lastSeen 0 means no remote so far.
struct PortMemory {
  Kind kind = 0;
  uint64_t lastSeen = 0;
};
// The last accepted reading, in the sample's axes. The defaults describe a remote lying flat, so a
// port without any reading yet still reports gravity.
struct LastAccel {
  bool valid = false;
  float x = 0, y = -1, z = 0;
};

PortMemory g_ports[4];
LastAccel g_lastAcc[4], g_lastNunchukAcc[4];
// A reconnected device gets a new instance id, so the mismatch makes EnsureSensors switch its
// sensors on again.
SDL_JoystickID g_sensorsEnabledFor[4] = {};  // Input I's ids (instance + 1); 0 none
// In g and in SDL's axes, so it must be subtracted before Y is negated for the sample.
float g_accelOffset[3] = {};
bool g_accelOffsetLoaded = false;

// Discovery.
bool g_wiiDriverEnabled = false;
// 0 while the driver is on; otherwise the time RescanNow switched it off.
uint64_t g_driverOffSinceMs = 0;
uint32_t g_scanCount = 0;
bool g_scanning = false;
// When the last rescan finished or a Wii controller was last found; the wait before the next
// rescan counts from here.
uint64_t g_lastScanMs = 0;
uint64_t g_lostAtMs = 0;

// One running calibration. first is the reference for noticing movement, sum builds the mean, and
// samples counts accepted readings.
struct Calibration {
  bool active = false;
  uint32_t port = 0;
  int32_t samples = 0;
  double sum[3] = {};
  float first[3] = {};
} g_calibration;
char g_calibrationMessage[160] = {};

// Written from SDL's own threads.
std::mutex g_seenMutex;
// Messages already printed once by LogSdlMessage.
std::set<std::string> s_seen;

std::ofstream g_trace;
// Set on the first attempt, even a failed one, so an unwritable path is reported once and not
// retried for each sample.
bool g_traceOpened = false;

void Log(const std::string& text) { std::fprintf(stderr, "[runtime-config] %s\n", text.c_str()); }

SDL_GameController* GamepadForPort(uint32_t port) { return SDL_GameControllerFromPlayerIndex(int(port)); }

bool Contains(const char* name, const char* what) { return name && std::strstr(name, what) != nullptr; }

// Tests each axis on its own, within 0.03 g of a pattern that the callers treat as no data.
bool NearNoData(const float v[3], float a, float b, float c) {
  return std::fabs(v[0] - a) <= 0.03f && std::fabs(v[1] - b) <= 0.03f && std::fabs(v[2] - c) <= 0.03f;
}

// A reading in g, SDL's axes, without the offset; false for no data.
bool ReadRemoteG(SDL_GameController* gamepad, float out[3]) {
  if (!g_seams.sensorEnabled(gamepad, SDL_SENSOR_ACCEL) || !g_seams.readSensor(gamepad, SDL_SENSOR_ACCEL, out))
    return false;
  // SDL reports m/s²; from here on values are in g. The array is overwritten even when a later
  // test rejects the reading, so callers must not use it after false.
  for (int i = 0; i < 3; ++i) out[i] *= kG;
  // Three exact zeros cannot be a remote at rest, which would show gravity.
  if (out[0] == 0 && out[1] == 0 && out[2] == 0) return false;
  if (NearNoData(out, 5.12f, -5.12f, -5.12f)) return false;
  for (int i = 0; i < 3; ++i)
    if (std::fabs(out[i]) > 4.0f) return false;
  return true;
}

// Settings left out count as 0. Calibrating or clearing also sets the flag, so a later call does
// not put the configured values back over the new ones.
void LoadOffsetOnce() {
  if (g_accelOffsetLoaded) return;
  const auto& controller = RuntimeConfigFile::Get().controller;
  g_accelOffset[0] = float(controller.wii_accel_offset_x.value_or(0));
  g_accelOffset[1] = float(controller.wii_accel_offset_y.value_or(0));
  g_accelOffset[2] = float(controller.wii_accel_offset_z.value_or(0));
  g_accelOffsetLoaded = true;
}

// Used for samples. Calibration calls ReadRemoteG directly, because measuring with the old offset
// taken off would give a wrong new one.
bool ReadAccelG(SDL_GameController* gamepad, float out[3]) {
  if (!ReadRemoteG(gamepad, out)) return false;
  LoadOffsetOnce();
  for (int i = 0; i < 3; ++i) out[i] -= g_accelOffset[i];
  return true;
}

// SDL's ids start at 0, so adding 1 keeps 0 free for "none".
SDL_JoystickID InputId(SDL_GameController* gamepad) {
  return SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(gamepad)) + 1;
}

// Does its work once per connected device. After a failure the id is not stored, so the next call
// tries again; a sensor the device lacks is no failure.
void EnsureSensors(SDL_GameController* gamepad, uint32_t port) {
  const SDL_JoystickID id = InputId(gamepad);
  if (g_sensorsEnabledFor[port] == id) return;
  bool failed = false;
  for (SDL_SensorType sensor : {SDL_SENSOR_ACCEL, SDL_SENSOR_ACCEL_L}) {
    if (!SDL_GameControllerHasSensor(gamepad, sensor)) continue;
    if (SDL_GameControllerSetSensorEnabled(gamepad, sensor, SDL_TRUE) != 0) {
      failed = true;
      Log("Wii Remote on port " + std::to_string(port + 1) + ": could not enable an accelerometer: " + SDL_GetError());
    }
  }
  if (!failed) g_sensorsEnabledFor[port] = id;
}

// Adds one CSV row when tracing is on. raw is in g before the offset and before any rejection,
// while the last columns hold what the sample carries. A failed read leaves the raw columns empty.
void TraceSample(uint32_t port, const KpadSample& s, const float raw[3], bool rawOk, bool ok) {
  if (!RuntimeConfigFile::Get().controller.wii_accel_trace.value_or(false)) return;
  if (!g_traceOpened) {
    g_traceOpened = true;
    const std::filesystem::path path = RuntimeConfigFile::ApplicationDataDirectory() / "wii_accel_trace.csv";
    g_trace.open(path, std::ios::out | std::ios::trunc);
    if (!g_trace) {
      Log("Wii Remote accelerometer trace: could not open " + path.string());
    } else {
      g_trace << "ms,port,hold,raw_x,raw_y,raw_z,ok,kpad_x,kpad_y,kpad_z\n";
      Log("Wii Remote accelerometer trace: " + path.string());
    }
  }
  if (!g_trace.good()) return;
  char line[192];
  const auto ms = static_cast<unsigned long long>(g_seams.nowMs());
  if (rawOk)
    std::snprintf(line, sizeof line, "%llu,%u,%04x,%.4f,%.4f,%.4f,%d,%.4f,%.4f,%.4f\n", ms, port + 1, s.buttons,
                  raw[0], raw[1], raw[2], ok ? 1 : 0, s.accelX, s.accelY, s.accelZ);
  else
    std::snprintf(line, sizeof line, "%llu,%u,%04x,,,,0,%.4f,%.4f,%.4f\n", ms, port + 1, s.buttons, s.accelX,
                  s.accelY, s.accelZ);
  g_trace << line;
  // Flushed per row, so the rows so far survive if the process ends abruptly.
  g_trace.flush();
}

float ClampUnit(float v) { return std::clamp(v, -1.0f, 1.0f); }

struct ButtonSource {
  int joystickButton;
  uint16_t bit;
};
// Numbers of raw joystick buttons, not SDL's game controller buttons, paired with the bit each
// sets in the sample.
constexpr ButtonSource kRemoteButtons[] = {
    {24, 0x0001}, {25, 0x0002}, {23, 0x0004}, {22, 0x0008}, {19, 0x0010}, {18, 0x0100},
    {17, 0x0200}, {16, 0x0400}, {15, 0x0800}, {20, 0x1000}, {21, 0x8000},
};
// Bits 0x0004 and 0x0080 are absent because ReadKpadSample takes them from the trigger axes.
constexpr ButtonSource kClassicButtons[] = {
    {11, 0x0001}, {13, 0x0002}, {3, 0x0008}, {2, 0x0020}, {1, 0x0010}, {0, 0x0040}, {10, 0x0200},
    {6, 0x0400},  {5, 0x0800},  {4, 0x1000}, {9, 0x2000}, {12, 0x4000}, {14, 0x8000},
};

// Ends a run whatever its outcome and keeps the text for AccelCalibrationMessage.
// StartAccelCalibration also uses it to refuse a port without a remote.
void FinishAccelCalibration(const std::string& text) {
  g_calibration.active = false;
  std::snprintf(g_calibrationMessage, sizeof g_calibrationMessage, "%s", text.c_str());
  Log("Wii Remote accelerometer calibration: " + text);
}

// Takes at most one reading per Poll and finishes after 90 accepted ones. A reading without data
// is skipped and does not end the run.
void CalibrationStep() {
  const uint32_t port = g_calibration.port;
  SDL_GameController* gamepad = GamepadForPort(port);
  // The gamepad is tested separately because RealKind goes on reporting a vanished remote during
  // the grace period.
  if (!gamepad || !IsRemoteKind(RealKind(port))) {
    FinishAccelCalibration("Cancelled: the Wii Remote went away.");
    return;
  }
  EnsureSensors(gamepad, port);
  float v[3];
  if (!ReadRemoteG(gamepad, v)) return;
  if (g_calibration.samples == 0) {
    std::copy(v, v + 3, g_calibration.first);
  } else {
    // Compared with the first reading and not the previous one, so a slow drift adds up and is
    // caught once it passes 0.15 g.
    for (int i = 0; i < 3; ++i)
      if (std::fabs(v[i] - g_calibration.first[i]) > 0.15f) {
        FinishAccelCalibration("Failed: the remote moved. Put it down, buttons up, and try again.");
        return;
      }
  }
  for (int i = 0; i < 3; ++i) g_calibration.sum[i] += v[i];
  if (++g_calibration.samples < 90) return;
  double mean[3];
  for (int i = 0; i < 3; ++i) mean[i] = g_calibration.sum[i] / 90.0;
  const double magnitude = std::sqrt(mean[0] * mean[0] + mean[1] * mean[1] + mean[2] * mean[2]);
  // A flat remote reads about (0, 1, 0) in SDL's axes. Length 0.8 to 1.2 rules out motion or a bad
  // sensor, and Y of at least 0.5 rules out lying on its side or face down.
  if (magnitude < double(0.8f) || magnitude > double(1.2f) || mean[1] < 0.5) {
    FinishAccelCalibration("Failed: the remote was not resting flat with the buttons up.");
    return;
  }
  // The offset is what differs from (0, 1, 0): a mean of (0.02, 1.03, -0.01) gives (0.02, 0.03,
  // -0.01).
  const double offset[3] = {mean[0], mean[1] - 1.0, mean[2]};
  for (int i = 0; i < 3; ++i) g_accelOffset[i] = float(offset[i]);
  g_accelOffsetLoaded = true;
  // The new offset is already in use at this point, so a failed write loses it only for the next
  // run.
  const bool stored = RuntimeConfigFile::SetWiiAccelOffset(offset[0], offset[1], offset[2]);
  char text[160];
  std::snprintf(text, sizeof text, "%s offset x %+.3f  y %+.3f  z %+.3f g",
                stored ? "Calibrated:" : "Calibrated (could not write Config.toml):", offset[0], offset[1], offset[2]);
  FinishAccelCalibration(text);
}

void SetDriverHint(const char* value) { SDL_SetHint("SDL_JOYSTICK_HIDAPI_WII", value); }

}  // namespace

namespace detail {
Seams DefaultSeams() { return {&SdlNowMs, &SdlSensorEnabled, &SdlReadSensor}; }
void SetSeams(const Seams& seams) { g_seams = seams; }
uint64_t NowMs() { return g_seams.nowMs(); }
// Leaves the seams, the driver flag and the trace file as they are.
void ResetForTesting() {
  for (uint32_t p = 0; p < 4; ++p) {
    g_ports[p] = {};
    g_lastAcc[p] = {};
    g_lastNunchukAcc[p] = {};
    g_sensorsEnabledFor[p] = 0;
  }
  std::fill(g_accelOffset, g_accelOffset + 3, 0.0f);
  g_accelOffsetLoaded = false;
  g_driverOffSinceMs = 0;
  g_scanCount = 0;
  g_scanning = false;
  g_lastScanMs = g_lostAtMs = 0;
  g_calibration = {};
  g_calibrationMessage[0] = 0;
  std::lock_guard lock(g_seenMutex);
  s_seen.clear();
}
}  // namespace detail

Kind KindForName(const char* name) {
  if (!name) return 0;
  // Must come before the next test, which would return 0 for a name without "Wii Remote". Below it
  // the attached extension picks the kind, and 1 is a remote with neither.
  if (Contains(name, "Wii U Pro Controller")) return 4;
  if (!Contains(name, "Wii Remote")) return 0;
  if (Contains(name, "Nunchuk")) return 2;
  if (Contains(name, "Classic Controller")) return 3;
  return 1;
}

// Looks at the device connected right now, without RealKind's grace period or its update of the
// port's memory.
Kind KindForPort(uint32_t port) {
  if (port > 3) return 0;
  SDL_GameController* gamepad = GamepadForPort(port);
  return gamepad ? KindForName(SDL_GameControllerName(gamepad)) : 0;
}

const char* KindLabel(Kind kind) {
  switch (kind) {
    case 1: return "Wii Remote";
    case 2: return "Wii Remote + Nunchuk";
    case 3: return "Wii Remote + Classic Controller";
    case 4: return "Wii U Pro Controller";
    default: return "Not a Wii controller";
  }
}

// A connected device decides at once, and one that is no Wii controller clears the memory. With
// nothing connected, a remembered remote holds for under 3000 ms: last seen at 10000, it is still
// reported at 12999 and gone at 13000.
Kind RealKind(uint32_t port) {
  if (port > 3) return 0;
  PortMemory& m = g_ports[port];
  const uint64_t now = g_seams.nowMs();
  if (SDL_GameController* gamepad = GamepadForPort(port)) {
    const Kind k = KindForName(SDL_GameControllerName(gamepad));
    if (k >= 1 && k <= 4) {
      m = {k, now};
      return k;
    }
    m.kind = 0;
    return 0;
  }
  if (IsRemoteKind(m.kind) && m.lastSeen != 0 && now - m.lastSeen < kGraceMs) return m.kind;
  return 0;
}

// Script first, then a real remote, then the emulated one, the same ranking as in ReadKpadSample.
// Port 0 has an emulated remote at all times, so it does not reach the last line.
Kind EffectiveKind(uint32_t port) {
  if (port > 3) return 0;
  const ScriptState& script = Script();
  if (script.active && port < script.remoteCount) return 1;
  const Kind k = RealKind(port);
  if (IsRemoteKind(k)) return k;
  if (VirtualRemote::Present(port)) return 1;
  return k;
}

bool IsRemoteChannel(uint32_t port) { return IsRemoteKind(EffectiveKind(port)); }

// Marks ports held by a real remote as empty pads, so it does not also act as a GameCube
// controller. It asks RealKind, so a port with just a scripted or emulated remote keeps its
// record.
void HideRemotesFromPad(PADStatus* records, uint32_t count) {
  for (uint32_t port = 0; port < std::min<uint32_t>(count, 4); ++port) {
    if (!IsRemoteKind(RealKind(port))) continue;
    records[port] = PADStatus{};
    records[port].err = -1;
  }
}

// Holds the last acceleration and the extension flags but releases all buttons, so a short dropout
// looks like an idle remote and leaves no button stuck.
void FillGraceSample(uint32_t port, Kind kind, KpadSample& sample) {
  sample = KpadSample{};
  sample.accelX = g_lastAcc[port].x;
  sample.accelY = g_lastAcc[port].y;
  sample.accelZ = g_lastAcc[port].z;
  sample.nunchukPresent = kind == 2;
  sample.classicPresent = kind == 3;
}

// Scales to -512..511. Full positive travel rounds to 512 and is cut to 511, and 16384 gives 256.
// Negating as a float keeps -32768 from overflowing.
int16_t ClassicStickRaw(int16_t value, bool negate) {
  float v = float(value) * kStick;
  if (negate) v = -v;
  v = ClampUnit(v);
  const long r = std::lround(v * 512.0f);
  return int16_t(std::clamp<long>(r, -512, 511));
}

// Fills the sample from the first source that covers the port. False means no source did, or that
// the joystick behind the gamepad was missing.
bool ReadKpadSample(uint32_t port, KpadSample& sample) {
  if (port > 3) return false;
  if (ScriptedSample(port, sample)) return true;
  SDL_GameController* gamepad = GamepadForPort(port);
  const char* name = gamepad ? SDL_GameControllerName(gamepad) : nullptr;
  // No remote is connected here. The grace period comes before the emulated remote, so a dropout
  // does not hand the port to the keyboard or a pad at once.
  if (!gamepad || !Contains(name, "Wii Remote") || Contains(name, "Wii U Pro Controller")) {
    const Kind k = RealKind(port);
    if (IsRemoteKind(k)) {
      FillGraceSample(port, k, sample);
      return true;
    }
    return VirtualRemote::Sample(port, sample);
  }
  const Kind kind = KindForName(name);
  SDL_Joystick* joystick = SDL_GameControllerGetJoystick(gamepad);
  if (!joystick) return false;
  EnsureSensors(gamepad, port);
  sample = KpadSample{};
  for (const ButtonSource& b : kRemoteButtons)
    if (SDL_JoystickGetButton(joystick, b.joystickButton)) sample.buttons |= b.bit;

  // Read apart from ReadAccelG below so that the trace also shows readings which that call
  // rejects.
  float raw[3] = {};
  bool rawOk = false;
  if (g_seams.sensorEnabled(gamepad, SDL_SENSOR_ACCEL)) {
    rawOk = g_seams.readSensor(gamepad, SDL_SENSOR_ACCEL, raw);
    if (rawOk)
      for (float& v : raw) v *= kG;
    else
      std::fill(raw, raw + 3, 0.0f);
  }
  float a[3];
  const bool ok = ReadAccelG(gamepad, a);
  // SDL's Y points the other way, so +1 for a flat remote becomes -1. If the reading was rejected,
  // the previous one is reported again instead of a jump to zero.
  if (ok) g_lastAcc[port] = {true, a[0], -a[1], a[2]};
  sample.accelX = g_lastAcc[port].x;
  sample.accelY = g_lastAcc[port].y;
  sample.accelZ = g_lastAcc[port].z;
  TraceSample(port, sample, raw, rawOk, ok);

  if (kind == 2) {
    sample.nunchukPresent = 1;
    if (SDL_GameControllerGetButton(gamepad, SDL_CONTROLLER_BUTTON_LEFTSHOULDER)) sample.buttons |= 0x4000;
    // The trigger axis is used as a switch: any value above 0 counts as pressed.
    if (SDL_GameControllerGetAxis(gamepad, SDL_CONTROLLER_AXIS_TRIGGERLEFT) > 0) sample.buttons |= 0x2000;
    sample.nunchukStickX = ClampUnit(SDL_GameControllerGetAxis(gamepad, SDL_CONTROLLER_AXIS_LEFTX) * kStick);
    sample.nunchukStickY = ClampUnit(-(SDL_GameControllerGetAxis(gamepad, SDL_CONTROLLER_AXIS_LEFTY) * kStick));
    float n[3];
    // The Nunchuk has its own sensor. The calibrated offset belongs to the remote and is not
    // applied; a rejected reading again leaves the previous one in place.
    if (g_seams.sensorEnabled(gamepad, SDL_SENSOR_ACCEL_L) && g_seams.readSensor(gamepad, SDL_SENSOR_ACCEL_L, n)) {
      for (float& v : n) v *= kG;
      if (!(n[0] == 0 && n[1] == 0 && n[2] == 0) && !NearNoData(n, 2.56f, -2.56f, -2.56f))
        g_lastNunchukAcc[port] = {true, n[0], -n[1], n[2]};
    }
    sample.nunchukAccelX = g_lastNunchukAcc[port].x;
    sample.nunchukAccelY = g_lastNunchukAcc[port].y;
    sample.nunchukAccelZ = g_lastNunchukAcc[port].z;
  } else if (kind == 3) {
    sample.classicPresent = 1;
    for (const ButtonSource& b : kClassicButtons)
      if (SDL_JoystickGetButton(joystick, b.joystickButton)) sample.classicButtons |= b.bit;
    if (SDL_GameControllerGetAxis(gamepad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT) > 0) sample.classicButtons |= 0x0004;
    if (SDL_GameControllerGetAxis(gamepad, SDL_CONTROLLER_AXIS_TRIGGERLEFT) > 0) sample.classicButtons |= 0x0080;
    const int16_t lx = SDL_GameControllerGetAxis(gamepad, SDL_CONTROLLER_AXIS_LEFTX);
    const int16_t ly = SDL_GameControllerGetAxis(gamepad, SDL_CONTROLLER_AXIS_LEFTY);
    const int16_t rx = SDL_GameControllerGetAxis(gamepad, SDL_CONTROLLER_AXIS_RIGHTX);
    const int16_t ry = SDL_GameControllerGetAxis(gamepad, SDL_CONTROLLER_AXIS_RIGHTY);
    sample.classicLeftX = ClampUnit(lx * kStick);
    sample.classicLeftY = ClampUnit(-(ly * kStick));
    sample.classicRightX = ClampUnit(rx * kStick);
    sample.classicRightY = ClampUnit(-(ry * kStick));
    // The raw values come from SDL's integers, with Y negated as above so that up is positive.
    sample.classicRawLeftX = ClassicStickRaw(lx, false);
    sample.classicRawLeftY = ClassicStickRaw(ly, true);
    sample.classicRawRightX = ClassicStickRaw(rx, false);
    sample.classicRawRightY = ClassicStickRaw(ry, true);
    // The analogue triggers are derived from button bits, so they read either 0 or 255 and nothing
    // between.
    sample.classicTriggerL = (sample.classicButtons & 0x2000) ? 255 : 0;
    sample.classicTriggerR = (sample.classicButtons & 0x0200) ? 255 : 0;
  }
  return true;
}

// Relies on the kind that RealKind stored earlier, for example through Poll, and does not refresh
// it. Both outputs have the offset taken off and differ in the sign of Y; on false neither is
// written.
bool ReadAccelDebug(uint32_t port, float raw[3], float kpad[3]) {
  if (port > 3 || !IsRemoteKind(g_ports[port].kind)) return false;
  SDL_GameController* gamepad = GamepadForPort(port);
  if (!gamepad) return false;
  EnsureSensors(gamepad, port);
  float a[3];
  if (!ReadAccelG(gamepad, a)) return false;
  std::copy(a, a + 3, raw);
  kpad[0] = a[0];
  kpad[1] = -a[1];
  kpad[2] = a[2];
  return true;
}

// ---- discovery ----

void ConfigureSdlHints(bool enabled) {
  // Drops a pending rescan, since the hint is set directly here.
  g_driverOffSinceMs = 0;
  if (!SDL_SetHint("SDL_JOYSTICK_HIDAPI_WII", enabled ? "1" : "0"))
    Log(std::string("Failed to set SDL_JOYSTICK_HIDAPI_WII: ") + SDL_GetError());
  if (!SDL_SetHint("SDL_JOYSTICK_HIDAPI_WII_PLAYER_LED", "1"))
    Log(std::string("Failed to set SDL_JOYSTICK_HIDAPI_WII_PLAYER_LED: ") + SDL_GetError());
  Log(std::string("Bluetooth Wii Remote support ") + (enabled ? "enabled" : "disabled"));
  g_wiiDriverEnabled = enabled;
  if (enabled) {
    // SDL reports input details at debug level, so without this they would not reach
    // LogSdlMessage.
    SDL_LogSetPriority(SDL_LOG_CATEGORY_INPUT, SDL_LOG_PRIORITY_DEBUG);
    SDL_LogSetOutputFunction(&LogSdlMessage, nullptr);
  }
}

// Warnings and worse are printed each time. Of the rest, input messages appear once per text and
// other categories are dropped.
void LogSdlMessage(void*, int category, SDL_LogPriority priority, const char* message) {
  if (!message) return;
  if (priority >= SDL_LOG_PRIORITY_WARN) {
    std::fprintf(stderr, "[sdl] %s\n", message);
    return;
  }
  if (category != SDL_LOG_CATEGORY_INPUT) return;
  if (std::strstr(message, "Motion Plus") || std::strstr(message, "Resetting report mode")) return;
  bool fresh;
  {
    std::lock_guard lock(g_seenMutex);
    // Keeps the set from growing without limit; after the clear at 256 texts an old message may be
    // printed once more.
    if (s_seen.size() > 255) s_seen.clear();
    fresh = s_seen.insert(message).second;
  }
  if (fresh) std::fprintf(stderr, "[sdl] %s (further identical messages suppressed)\n", message);
}

// Does the first half of a rescan. The driver stays off until a Poll at least 100 ms later turns
// it on again, so Poll has to keep running. A call while one is pending has no effect.
void RescanNow() {
  if (!g_wiiDriverEnabled || g_driverOffSinceMs != 0) return;
  SetDriverHint("0");
  // 0 means no rescan pending, so a rescan at SDL's very first millisecond counts as 1.
  g_driverOffSinceMs = std::max<uint64_t>(g_seams.nowMs(), 1);
  if (g_scanCount <= 2) Log("Wii Remote rescan #" + std::to_string(g_scanCount + 1) + ": HIDAPI Wii driver disabled");
}

// Returns early at each stage, so one call does at most one step of the rescan cycle and does not
// wait.
void Poll() {
  if (g_calibration.active) CalibrationStep();
  // Called for its side effect: it renews lastSeen, so the grace period counts from the last Poll
  // that saw the remote.
  for (uint32_t p = 0; p < 4; ++p) RealKind(p);
  if (!g_wiiDriverEnabled) return;
  uint64_t now = g_seams.nowMs();
  if (g_driverOffSinceMs != 0) {
    if (now - g_driverOffSinceMs < 100) return;
    SetDriverHint("1");
    g_driverOffSinceMs = 0;
    g_lastScanMs = now;
    ++g_scanCount;
    // Logs the first three rescans and then each tenth, so a long scan does not flood the output.
    if (g_scanCount <= 3 || g_scanCount % 10 == 0)
      Log("Wii Remote rescan #" + std::to_string(g_scanCount) + ": HIDAPI Wii driver re-enabled (" +
          std::to_string(PADCount()) + " controller(s) known to halden)");
  }
  for (uint32_t i = 0; i < PADCount(); ++i) {
    const char* name = PADGetNameForControllerIndex(i);
    // A Wii controller on any port ends the scan and resets the counter, even if other ports are
    // still empty.
    if (Contains(name, "Wii U Pro Controller") || Contains(name, "Wii Remote")) {
      if (g_scanning) Log("Wii Remote found after " + std::to_string(g_scanCount) + " rescan(s)");
      g_scanning = false;
      g_scanCount = 0;
      g_lastScanMs = g_seams.nowMs();
      return;
    }
  }
  // Without this setting no rescans start by themselves, yet one begun through RescanNow is still
  // completed above.
  if (!RuntimeConfigFile::Get().controller.wii_continuous_scan.value_or(false)) {
    g_scanning = false;
    return;
  }
  now = g_seams.nowMs();
  // The first pass that finds nothing just notes the time; rescans follow in later calls.
  if (!g_scanning) {
    Log("No Wii Remote connected; scanning for one (press 1+2 on the remote)");
    g_scanning = true;
    g_lostAtMs = now;
    return;
  }
  const uint64_t sinceLost = now - g_lostAtMs;
  const uint64_t interval = sinceLost < 15000 ? 500 : 2000;
  // Waits 3 s, then rescans 500 ms after the last one finished, and 2 s after it once 15 s have
  // passed. Lost at 10000, scanning can begin at 13000 and slows down at 25000.
  if (sinceLost >= 3000 && now - g_lastScanMs >= interval) RescanNow();
}

bool IsScanning() { return g_scanning; }
uint32_t ScanCount() { return g_scanCount; }
bool PeriodicRescanEnabled() { return true; }

// Only prepares the run; Poll collects the readings. Calling it again during a run starts over
// from zero samples.
void StartAccelCalibration(uint32_t port) {
  if (!IsRemoteKind(RealKind(port))) {
    FinishAccelCalibration("No Wii Remote on this port.");
    return;
  }
  g_calibration = {};
  g_calibration.active = true;
  g_calibration.port = port;
  g_calibrationMessage[0] = 0;
}

void ClearAccelCalibration() {
  g_calibration.active = false;
  std::fill(g_accelOffset, g_accelOffset + 3, 0.0f);
  // Marks the zeros as loaded, so the configured offset is not read back over them.
  g_accelOffsetLoaded = true;
  RuntimeConfigFile::SetWiiAccelOffset(0, 0, 0);
  std::snprintf(g_calibrationMessage, sizeof g_calibrationMessage, "Calibration cleared.");
}

bool IsAccelCalibrating() { return g_calibration.active; }
float AccelCalibrationProgress() {
  // The factor is 1/90, matching the 90 readings needed: 45 give 0.5. Once the run ends this falls
  // back to 0, and the outcome is in the message.
  return g_calibration.active ? float(g_calibration.samples) * 0.011111111f : 0.0f;
}
// Null while there is nothing to report. The pointer leads to a shared buffer that the next
// calibration overwrites.
const char* AccelCalibrationMessage() { return g_calibrationMessage[0] ? g_calibrationMessage : nullptr; }

}  // namespace WiiRemoteInput
