#include "runtime/input/frame_input.h"

#include "runtime/core/det_clock.h"
#include "runtime/input/pad_replacements.h"
#include "runtime/input/scripted_input.h"
#include "runtime/input/input_hooks.h"

namespace WiiRemoteInput {
void PrepareForGame(uint32_t port, KpadSample& s) {
  const InputHooks::Neighbours& n = InputHooks::GetNeighbours();
  if (n.filterGameInput) n.filterGameInput(port, s);
  if (n.startupScreenVisible && n.startupScreenVisible() && (s.buttons & (0x0800 | 0x0100)) && n.startupInputAccepted)
    n.startupInputAccepted();
  if (!InputBindings::InputBlocked()) return;
  // The accelerometers and the presence flags stay.
  s.buttons = 0;
  s.nunchukStickX = s.nunchukStickY = 0;
  s.classicButtons = 0;
  s.classicLeftX = s.classicLeftY = s.classicRightX = s.classicRightY = 0;
  s.classicRawLeftX = s.classicRawLeftY = s.classicRawRightX = s.classicRawRightY = 0;
  s.classicTriggerL = s.classicTriggerR = 0;
}
}  // namespace WiiRemoteInput

namespace FrameInput {
namespace {
Remotes g_frame{};
Pads g_pads{};
Source g_source;
}  // namespace

bool Active() { return DetClock::detail::g_enabled; }

const Remote& Get(uint32_t port) { return port > 3 ? kNone : g_frame[port]; }

void SetSource(Source source) { g_source = std::move(source); }

Remotes SampleLocal() {
  Remotes out{};
  // Without a session the game reads its pads live, so the script's time starts
  // at the game's first read rather than at a retrace the game never looked at.
  WiiRemoteInput::detail::DeferScriptOrigin(!g_source);
  for (uint32_t port = 0; port < 4; ++port) {
    Remote& r = out[port];
    r.kind = WiiRemoteInput::EffectiveKind(port);
    bool read = false;
    if (WiiRemoteInput::IsRemoteKind(r.kind)) read = WiiRemoteInput::ReadKpadSample(port, r.sample);
    if (read) {
      r.present = 1;
      WiiRemoteInput::PrepareForGame(port, r.sample);
    } else {
      r = Remote{};
    }
  }
  WiiRemoteInput::detail::DeferScriptOrigin(false);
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

void Latch(uint32_t frame) {
  if (!Active()) return;
  if (g_source)
    g_source(frame, g_frame, g_pads);
  else
    g_frame = SampleLocal();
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
