// One input snapshot per retrace on the deterministic clock: the four Wii
// Remote records and, for this game's GameCube pads, one pad record per port.
// Netplay installs a source that fills the snapshot with every player's input.
#pragma once

#include <array>
#include <cstdint>

#include "halden/pad.h"

namespace WiiRemoteInput {

struct KpadSample {
  uint32_t buttons = 0;
  float accX = 0, accY = 0, accZ = 0;
  uint8_t nunchukPresent = 0;
  float nunchukStickX = 0, nunchukStickY = 0;
  float nunchukAccX = 0, nunchukAccY = 0, nunchukAccZ = 0;
  uint8_t classicPresent = 0;
  uint32_t classicButtons = 0;
  float classicStick[4] = {};       // left x, left y, right x, right y
  int16_t classicStickInt[4] = {};  // the same as WPAD integers
  uint8_t classicFlags[2] = {};
};

// 0 none, 1 Wii Remote, 2 with Nunchuk, 3 Classic Controller, 4 Wii U Pro.
uint32_t EffectiveKind(uint32_t port);
// False when the port is above 3 or has no usable remote.
bool ReadKpadSample(uint32_t port, KpadSample& sample);

}  // namespace WiiRemoteInput

namespace FrameInput {

struct Remote {
  uint8_t present = 0;
  uint8_t kind = 0;
  WiiRemoteInput::KpadSample sample;
};

// The GameCube pad of one player, as the local read pipeline built it.
struct Pad {
  uint8_t valid = 0;
  PADStatus status{};
};

using Remotes = std::array<Remote, 4>;
using Pads = std::array<Pad, 4>;
// Fills the snapshot of one frame in place (remotes and pads by player).
using Source = void (*)(uint32_t frame, Remotes& remotes, Pads& pads);

void SetSource(Source source);
bool Active();
void Latch(uint32_t frame);
const Remote& Get(uint32_t port);
Remotes SampleLocal();
// Local port 0's pad through the read pipeline (scripted buttons included).
Pad SampleLocalPad();
// While a source is installed: the four ports from the latched pad records
// (a port without a valid record reads as absent) and true. Otherwise false.
bool LatchedPads(PADStatus records[4]);

}  // namespace FrameInput
