// The per-frame input snapshot: while the deterministic clock is on, each
// retrace latches the four Wii Remote ports (and, for netplay, the four pad
// records) from the local devices or from an installed frame source, so every
// reader between two retraces sees the same input. Main thread only.
#pragma once

#include <cstdint>
#include <functional>

#include "halden/pad.h"
#include "runtime/input/input_services.h"
#include "runtime/input/wii_remote_input.h"

namespace FrameInput {

struct Remote {
  uint8_t present;
  WiiRemoteInput::Kind kind;
  WiiRemoteInput::KpadSample sample;
};

// One port's GameCube record as the local read pipeline built it.
struct PadRecord {
  uint8_t valid;
  PADStatus status;
};

struct Snapshot {
  Remote remotes[4];
  PadRecord pads[4];
};

// Fills the snapshot of the given frame in place.
using Source = std::function<void(uint32_t frame, Snapshot& snapshot)>;

inline constexpr Remote kNone{};

// Whether the deterministic clock is on.
bool Active();
const Remote& Get(uint32_t port);
void SetSource(Source source);
// The four remote records from the local devices and port 0's pad record.
Snapshot SampleLocal();

}  // namespace FrameInput

namespace WiiRemoteInput {
// What a local sample goes through before the game: netplay's filter, the
// start-up screen's notice of A or 2, and blocked input clearing the controls.
void PrepareForGame(uint32_t port, KpadSample& sample);
}  // namespace WiiRemoteInput
