#include "runtime/input/frame_input.h"

#include <cstring>

#include "runtime/input/input_services.h"
#include "runtime/input/pad_replacements.h"

namespace FrameInput {

namespace {
Remotes g_frame{};
Pads g_pads{};
Source g_source = nullptr;
const Remote kNone{};
}  // namespace

void SetSource(Source source) { g_source = source; }
bool Active() { return g_source != nullptr; }

void Latch(uint32_t frame) {
  if (g_source) {
    g_source(frame, g_frame, g_pads);
    return;
  }
  g_frame = SampleLocal();
}

const Remote& Get(uint32_t port) { return port < 4 ? g_frame[port] : kNone; }

Remotes SampleLocal() {
  Remotes out{};
  for (uint32_t port = 0; port < 4; ++port) {
    Remote& r = out[port];
    const uint32_t kind = WiiRemoteInput::EffectiveKind(port);
    if (kind >= 1 && kind <= 3 && WiiRemoteInput::ReadKpadSample(port, r.sample)) {
      r.present = 1;
      r.kind = uint8_t(kind);
      if (InputBindings::InputBlocked()) {
        WiiRemoteInput::KpadSample& s = r.sample;
        s.buttons = 0;
        s.nunchukStickX = s.nunchukStickY = 0;
        s.classicButtons = 0;
        std::memset(s.classicStick, 0, sizeof s.classicStick);
        std::memset(s.classicStickInt, 0, sizeof s.classicStickInt);
        std::memset(s.classicFlags, 0, sizeof s.classicFlags);
      }
    } else {
      r = Remote{};
    }
  }
  return out;
}

Pad SampleLocalPad() {
  PADStatus records[4];
  ReadPadPipeline(records);
  Pad pad;
  pad.valid = records[0].err == 0 ? 1 : 0;
  if (pad.valid) {
    pad.status = records[0];
    pad.status.extraButtons = 0;  // never reaches the guest, so never the wire
  }
  return pad;
}

bool LatchedPads(PADStatus records[4]) {
  if (!g_source) return false;
  for (uint32_t port = 0; port < 4; ++port) {
    if (g_pads[port].valid) {
      records[port] = g_pads[port].status;
      records[port].err = 0;
    } else {
      records[port] = PADStatus{};
      records[port].err = -1;
    }
  }
  return true;
}

}  // namespace FrameInput
