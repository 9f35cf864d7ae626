// One Wii Remote reading as the host holds it, and the kinds of Wii
// controller; the latch, netplay and the library replacements share them.
#pragma once

#include <cstdint>

namespace WiiRemoteInput {

// 0 not a Wii controller, 1 Wii Remote, 2 with Nunchuk, 3 with Classic
// Controller, 4 Wii U Pro Controller. 1 to 3 are the remote kinds.
using Kind = uint8_t;

// Every producer zeroes all fields first; netplay's frame record follows this layout.
struct KpadSample {
  uint16_t buttons = 0;
  float accelX = 0, accelY = 0, accelZ = 0;
  uint8_t nunchukPresent = 0;
  float nunchukStickX = 0, nunchukStickY = 0;
  float nunchukAccelX = 0, nunchukAccelY = 0, nunchukAccelZ = 0;
  uint8_t classicPresent = 0;
  uint16_t classicButtons = 0;
  float classicLeftX = 0, classicLeftY = 0, classicRightX = 0, classicRightY = 0;
  int16_t classicRawLeftX = 0, classicRawLeftY = 0, classicRawRightX = 0, classicRawRightY = 0;
  uint8_t classicTriggerL = 0, classicTriggerR = 0;
};

inline bool IsRemoteKind(Kind k) { return k >= 1 && k <= 3; }

// 0 none, or the kind a port's sample comes from (real, scripted or virtual).
Kind EffectiveKind(uint32_t port);
// False when the port is above 3 or has no usable remote.
bool ReadKpadSample(uint32_t port, KpadSample& sample);

}  // namespace WiiRemoteInput
