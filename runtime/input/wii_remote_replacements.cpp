/*
 * Answers the guest's Wii Remote library calls on the host. The status calls reply from the flags
 * in g_state, while the KPAD calls turn a host sample into guest records. ReadSample picks that
 * sample, from FrameInput while it is active and otherwise from the live remote, so both record
 * layouts draw on one source. KPAD__Read_HLE measures button edges and motion against what the
 * channel's previous read left in g_channels; the unified status call keeps nothing. In the KPAD
 * calls a guest address that faults during a record write ends the call with 0 instead of an
 * exception.
 */
#include "runtime/input/wii_remote_replacements.h"

#include <algorithm>
#include <cmath>

#include "runtime/core/cpu_context.h"
#include "runtime/core/indirect_dispatch.h"
#include "runtime/core/memory.h"
#include "runtime/core/translated_function_registry.h"
#include "runtime/input/frame_input.h"
#include "runtime/input/wii_remote_input.h"
#include "runtime/input/input_hooks.h"

namespace {

using WiiRemoteInput::KpadSample;

// ready decides what the status and data format calls answer. Both init calls set it, and only
// ResetForTesting clears it.
struct LibraryState {
  bool initialised = false;
  bool simpleSync = false;
  uint32_t syncCallback = 0;
  bool ready = false;
} g_state;

// What one KPAD__Read_HLE leaves for the next. The start values agree with a remote at rest: acc
// is 1 g along -Y, so a still remote's first motion delta is 0, and StepVertical's target for that
// vector is exactly (1, 0).
struct ChannelState {
  uint32_t buttons = 0;
  uint32_t classicButtons = 0;
  float acc[3] = {0, -1, 0};
  float nunchukAcc[3] = {0, -1, 0};
  float vertical[2] = {1, 0};
} g_channels[4];

// Kinds 0 and 4 give 0 just as a plain remote does, so presence has to be decided separately.
uint32_t DeviceType(WiiRemoteInput::Kind kind) { return kind == 2 ? 1 : kind == 3 ? 2 : 0; }

// The memo path is taken only once the lookup is published; until then the slow search answers.
// Guest callbacks are tested here first, so an address with no translated function is skipped
// rather than invoked.
bool Registered(uint32_t address) {
  if (TranslatedFunctionRegistry::lookupPublished_.load(std::memory_order_acquire))
    return ResolveThroughMemo(address) != nullptr;
  return TranslatedFunctionRegistry::FindByAddressPtrSlow(address) != nullptr;
}

// Runs the callback before returning, with the channel in r3 and the result in r4, the first two
// PowerPC argument registers, and returns that same result. The registers of the persistent
// context are overwritten. Channels 0 to 3 get -1, higher ones -6.
int32_t AnswerAsync(uint32_t channel, uint32_t callback) {
  const int32_t result = channel <= 3 ? -1 : -6;
  if (callback != 0 && Registered(callback)) {
    CpuContext* ctx = GetPersistentCpuContext();
    ctx->r[3] = channel;
    ctx->r[4] = uint32_t(result);
    InvokeIndirectCpu(callback, ctx);
  }
  return result;
}

// While FrameInput is active its answer is final: an absent remote there does not fall back to the
// live one. PrepareForGame is applied only to live samples. Callers reject channels above 3
// beforehand.
bool ReadSample(uint32_t channel, KpadSample& sample) {
  if (FrameInput::Active()) {
    const FrameInput::Remote& r = FrameInput::Get(channel);
    if (r.present != 1) return false;
    sample = r.sample;
    return true;
  }
  if (!WiiRemoteInput::ReadKpadSample(channel, sample)) return false;
  WiiRemoteInput::PrepareForGame(channel, sample);
  return true;
}

float Length3(float x, float y, float z) { return std::sqrt(x * x + y * y + z * z); }

void WriteF(uint32_t address, float v) { Memory::WriteFloat32(address, v); }

void WriteZeroFloats(uint32_t address, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) Memory::Write32(address + 4 * i, 0);
}

// Classic wins if both flags are set. FormatOf and the branches that fill the extension fields
// test in the same order, so the type byte matches the data beside it.
uint8_t TypeOf(const KpadSample& s) { return s.classicPresent ? 2 : s.nunchukPresent ? 1 : 0; }
uint8_t FormatOf(const KpadSample& s) { return s.classicPresent ? 8 : s.nunchukPresent ? 5 : 2; }

// Eases the stored vertical towards the direction of the current acceleration. A zero vector has
// no direction and would divide by zero; at 2 g or more the reading is ignored.
void StepVertical(ChannelState& c, const float a[3]) {
  const float m = Length3(a[0], a[1], a[2]);
  if (m == 0 || m >= 2.0f) return;
  // The weight peaks at 1 g and falls towards 0 at 0 g and 2 g, so readings dominated by movement
  // count less: m = 1.5 gives w = 0.5 and k = 0.0125, against 0.05 at rest.
  const float w = m > 1 ? 2 - m : m;
  const float k = w * w * 0.05f;
  // Already of length 1, since both parts are divided by m. An acceleration of (0, 0, -1) gives
  // (0, 1).
  const float t[2] = {std::sqrt(a[0] * a[0] + a[1] * a[1]) / m, -a[2] / m};
  float v[2] = {c.vertical[0], c.vertical[1]};
  for (int step = 0; step < 3; ++step) {
    v[0] += k * (t[0] - v[0]);
    v[1] += k * (t[1] - v[1]);
    const float len = std::sqrt(v[0] * v[0] + v[1] * v[1]);
    // A zero length cannot be normalised, so the last good vertical stays in the channel.
    if (len == 0) break;
    v[0] /= len;
    v[1] /= len;
    c.vertical[0] = v[0];
    c.vertical[1] = v[1];
  }
}

// Raw accelerometer counts: 100 per g around 512, clamped in float, truncated.
uint16_t RawAxis(float v) { return uint16_t(std::clamp(v, 0.0f, 1023.0f)); }
// Clamping comes first because converting an out-of-range float to an integer is undefined.
uint8_t RawStick(float v) { return uint8_t(std::clamp(v, 0.0f, 255.0f)); }

}  // namespace

uint32_t WPADInit_HLE() {
  g_state.ready = true;
  return 0;
}
// WPADInit_HLE leaves initialised alone, so a later call here still sets both flags; repeated
// calls change nothing.
uint32_t WPADInitSub_HLE() {
  if (!g_state.initialised) g_state.initialised = g_state.ready = true;
  return 0;
}
uint32_t WPADGetStatus_HLE() { return g_state.ready ? 3 : 0; }
uint32_t WUDGetStatus_HLE() { return 3; }
uint32_t WPADGetDpdSensitivity_HLE() { return 3; }
// The channel is checked before readiness, so channel 4 gets -6 even before init.
int32_t WPADGetDataFormat_HLE(uint32_t channel) { return channel > 3 ? -6 : g_state.ready ? 0 : -2; }
int32_t WPADSetDataFormat_HLE(uint32_t channel, uint32_t) { return channel > 3 ? -6 : g_state.ready ? -1 : -2; }

// A type of 0 is written both for a plain remote and for none; only the return value, 0 or -1,
// tells them apart. A zero typeAddress means no type is written.
int32_t WPADProbe_HLE(uint32_t channel, uint32_t typeAddress) {
  if (channel > 3) return -6;
  WiiRemoteInput::Poll();
  if (FrameInput::Active()) {
    const FrameInput::Remote& r = FrameInput::Get(channel);
    const bool has = r.present == 1;
    if (typeAddress) Memory::Write32(typeAddress, has ? DeviceType(r.kind) : 0);
    return has ? 0 : -1;
  }
  if (WiiRemoteInput::IsRemoteChannel(channel)) {
    if (typeAddress) Memory::Write32(typeAddress, DeviceType(WiiRemoteInput::EffectiveKind(channel)));
    return 0;
  }
  if (typeAddress) Memory::Write32(typeAddress, 0);
  return -1;
}

void WPADControlMotor_HLE(uint32_t, uint32_t) {}
int32_t WPADGetInfoAsync_HLE(uint32_t channel, uint32_t, uint32_t callback) { return AnswerAsync(channel, callback); }
int32_t WPADControlLed_HLE(uint32_t channel, uint32_t, uint32_t callback) { return AnswerAsync(channel, callback); }

// Returns 1 only for the call that turns syncing on, 0 if it was already on.
uint32_t WPADStartSimpleSync_HLE() {
  if (g_state.simpleSync) return 0;
  g_state.simpleSync = true;
  return 1;
}

// Returns 1 either way, but only a real stop notifies the guest. The callback is queued with
// arguments 1 and 0, not run inside this call as AnswerAsync does.
uint32_t WPADStopSimpleSync_HLE() {
  if (!g_state.simpleSync) return 1;
  g_state.simpleSync = false;
  const auto queue = InputHooks::GetNeighbours().queueNandCallback;
  if (g_state.syncCallback != 0 && Registered(g_state.syncCallback) && queue) queue(g_state.syncCallback, 1, 0);
  return 1;
}

uint32_t WPADSetSyncDeviceCallback_HLE(uint32_t callback) {
  const uint32_t previous = g_state.syncCallback;
  g_state.syncCallback = callback;
  return previous;
}

// Writes one record at most, however large number is, and returns how many it wrote.
uint32_t KPAD__Read_HLE(uint32_t channel, uint32_t address, uint32_t number) {
  if (channel > 3 || address == 0 || number == 0) return 0;
  ChannelState& c = g_channels[channel];
  try {
    KpadSample s;
    if (!ReadSample(channel, s)) {
      // Forgetting the history makes buttons held when the remote returns count as new presses.
      // Only the button words and status bytes are written, so the rest of the guest record keeps
      // its old content.
      c = ChannelState{};
      Memory::Write32(address + 0x00, 0);
      Memory::Write32(address + 0x04, 0);
      Memory::Write32(address + 0x08, 0);
      Memory::Write8(address + 0x5C, 0);
      Memory::Write8(address + 0x5D, 0xFF);
      Memory::Write8(address + 0x5E, 0);
      return 0;
    }
    const uint32_t held = s.buttons;
    Memory::Write32(address + 0x00, held);
    // Pressed, then released: going from 3 to 6 gives 4 here and 1 in the next word. Both need the
    // old buttons, so c.buttons is updated after them.
    Memory::Write32(address + 0x04, held & ~c.buttons);
    Memory::Write32(address + 0x08, c.buttons & ~held);
    c.buttons = held;
    const float a[3] = {s.accelX, s.accelY, s.accelZ};
    WriteF(address + 0x0C, a[0]);
    WriteF(address + 0x10, a[1]);
    WriteF(address + 0x14, a[2]);
    WriteF(address + 0x18, Length3(a[0], a[1], a[2]));
    // The length of the change vector, not the change in length, so a pure rotation shows too. It
    // must precede the copy into c.acc.
    WriteF(address + 0x1C, Length3(a[0] - c.acc[0], a[1] - c.acc[1], a[2] - c.acc[2]));
    std::copy(a, a + 3, c.acc);
    // Thirteen words fill 0x20 to 0x53, right up to the vertical at 0x54.
    WriteZeroFloats(address + 0x20, 13);
    StepVertical(c, a);
    WriteF(address + 0x54, c.vertical[0]);
    WriteF(address + 0x58, c.vertical[1]);
    Memory::Write8(address + 0x5C, TypeOf(s));
    Memory::Write8(address + 0x5D, 0);
    Memory::Write8(address + 0x5E, 0);
    Memory::Write8(address + 0x5F, FormatOf(s));
    // Both extensions share the bytes from 0x60; the type at 0x5C tells the guest which layout
    // applies.
    if (s.classicPresent) {
      const uint32_t cheld = s.classicButtons;
      Memory::Write32(address + 0x60, cheld);
      Memory::Write32(address + 0x64, cheld & ~c.classicButtons);
      Memory::Write32(address + 0x68, c.classicButtons & ~cheld);
      c.classicButtons = cheld;
      WriteF(address + 0x6C, s.classicLeftX);
      WriteF(address + 0x70, s.classicLeftY);
      WriteF(address + 0x74, s.classicRightX);
      WriteF(address + 0x78, s.classicRightY);
      WriteF(address + 0x7C, s.classicTriggerL / 255.0f);
      WriteF(address + 0x80, s.classicTriggerR / 255.0f);
    } else if (s.nunchukPresent) {
      const float n[3] = {s.nunchukAccelX, s.nunchukAccelY, s.nunchukAccelZ};
      WriteF(address + 0x60, s.nunchukStickX);
      WriteF(address + 0x64, s.nunchukStickY);
      WriteF(address + 0x68, n[0]);
      WriteF(address + 0x6C, n[1]);
      WriteF(address + 0x70, n[2]);
      WriteF(address + 0x74, Length3(n[0], n[1], n[2]));
      WriteF(address + 0x78, Length3(n[0] - c.nunchukAcc[0], n[1] - c.nunchukAcc[1], n[2] - c.nunchukAcc[2]));
      std::copy(n, n + 3, c.nunchukAcc);
    } else {
      // Nine words reach 0x83, the end of the longer Classic layout, so no stale extension data
      // remains.
      WriteZeroFloats(address + 0x60, 9);
    }
    return 1;
  } catch (const Memory::AccessViolation&) {
    return 0;
  }
}

// The result word gets 0 when a record was written and -2 otherwise. A faulting result address is
// ignored and the count still returned.
uint32_t KPAD__ReadEx_HLE(uint32_t channel, uint32_t address, uint32_t number, uint32_t resultAddress) {
  const uint32_t written = KPAD__Read_HLE(channel, address, number);
  if (resultAddress != 0) {
    try {
      Memory::Write32(resultAddress, written ? 0 : uint32_t(-2));
    } catch (const Memory::AccessViolation&) {
    }
  }
  return written;
}

// Fills up to 16 entries of 56 bytes from a single sample, so they are all alike. The return value
// is 1 or 0 for the remote's presence, not the number of entries.
uint32_t KPAD__GetUnifiedWpadStatus_HLE(uint32_t channel, uint32_t address, uint32_t count) {
  if (channel > 3 || count == 0 || address == 0) return 0;
  KpadSample s;
  const bool has = ReadSample(channel, s);
  try {
    for (uint32_t n = 0; n < std::min<uint32_t>(count, 16); ++n) {
      const uint32_t e = address + 56 * n;
      for (uint32_t i = 0; i < 56; i += 4) Memory::Write32(e + i, 0);
      if (!has) {
        Memory::Write8(e + 41, 0xFF);
        Memory::Write8(e + 54, 2);
        continue;
      }
      Memory::Write16(e + 0, s.buttons);
      // Raw axes are stored in the order X, Z, Y with X and Y negated: a remote at rest, with
      // accelY = -1, gives 612 in the third.
      Memory::Write16(e + 2, RawAxis(512 - 100 * s.accelX));
      Memory::Write16(e + 4, RawAxis(512 + 100 * s.accelZ));
      Memory::Write16(e + 6, RawAxis(512 - 100 * s.accelY));
      for (uint32_t p = 0; p < 4; ++p) {
        Memory::Write16(e + 8 + 8 * p, 1023);
        Memory::Write16(e + 10 + 8 * p, 1023);
      }
      Memory::Write8(e + 40, TypeOf(s));
      if (s.classicPresent) {
        Memory::Write16(e + 42, s.classicButtons);
        Memory::Write16(e + 44, uint16_t(s.classicRawLeftX));
        Memory::Write16(e + 46, uint16_t(s.classicRawLeftY));
        Memory::Write16(e + 48, uint16_t(s.classicRawRightX));
        Memory::Write16(e + 50, uint16_t(s.classicRawRightY));
        Memory::Write8(e + 52, s.classicTriggerL);
        Memory::Write8(e + 53, s.classicTriggerR);
      } else if (s.nunchukPresent) {
        // A centred stick gives 128, and 0.5 gives 178.
        Memory::Write8(e + 42, RawStick(128 + 100 * s.nunchukStickX));
        Memory::Write8(e + 43, RawStick(128 + 100 * s.nunchukStickY));
        Memory::Write16(e + 44, RawAxis(512 - 100 * s.nunchukAccelX));
        Memory::Write16(e + 46, RawAxis(512 + 100 * s.nunchukAccelZ));
        Memory::Write16(e + 48, RawAxis(512 - 100 * s.nunchukAccelY));
      }
      Memory::Write8(e + 54, FormatOf(s));
    }
  } catch (const Memory::AccessViolation&) {
    return 0;
  }
  return has ? 1 : 0;
}

namespace WiiRemoteReplacements {
void ResetForTesting() {
  g_state = LibraryState{};
  for (ChannelState& c : g_channels) c = ChannelState{};
}
}  // namespace WiiRemoteReplacements
