// The per-frame input snapshot: while the deterministic clock is on, each
// retrace latches the four Wii Remote ports (and, for netplay, the four pad
// records) from the local devices or from an installed frame source, so every
// reader between two retraces sees the same input. Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "halden/pad.h"
#include "runtime/input/input_services.h"
#include "runtime/input/wii_remote_sample.h"

namespace FrameInput {

struct Remote {
  uint8_t present = 0;
  WiiRemoteInput::Kind kind = 0;  // 0 whenever present is 0
  WiiRemoteInput::KpadSample sample{};
};

// The GameCube pad of one player, as the local read pipeline built it.
struct Pad {
  uint8_t valid = 0;
  PADStatus status{};
};

using Remotes = std::array<Remote, 4>;
using Pads = std::array<Pad, 4>;
// Fills the snapshot of one frame in place (remotes and pads by player).
using Source = std::function<void(uint32_t frame, Remotes& remotes, Pads& pads)>;

inline constexpr Remote kNone{};

// Whether the deterministic clock is on.
bool Active();
const Remote& Get(uint32_t port);
// Installs or (with nullptr) removes the frame source.
void SetSource(Source source);
// The four remote records from the local devices.
Remotes SampleLocal();
// Local port 0's pad through the read pipeline (scripted buttons included).
Pad SampleLocalPad();

}  // namespace FrameInput

namespace WiiRemoteInput {
// What a local sample goes through before the game: netplay's filter, the
// start-up screen's notice of A or 2, and blocked input clearing the controls.
void PrepareForGame(uint32_t port, KpadSample& sample);
}  // namespace WiiRemoteInput
