// One frame input latch of the four Wii Remote ports on the deterministic
// clock: port 0 on the virtual remote, fed by one virtual gamepad.
#include <benchmark/benchmark.h>

#include "halden/input/controller_table.h"
#include "halden/pad.h"
#include "runtime/core/det_clock.h"
#include "runtime/input/frame_input.h"
#include "tests/input/virtual_pads.h"

namespace {

void BM_FrameInputLatch(benchmark::State& state) {
  static const bool started = [] {
    halden::input::initialize();
    return true;
  }();
  (void)started;
  PADInit();
  corvath::testing::VirtualPads pads;
  const int slot = pads.Attach(0x054C, 0x09CC, "Bench Pad");
  halden::input::add_controller(pads[slot].instance);
  pads.SetButton(slot, SDL_CONTROLLER_BUTTON_A, true);
  pads.SetAxis(slot, SDL_CONTROLLER_AXIS_RIGHTX, 32767);
  corvath::testing::VirtualPads::Update();
  const bool wasOn = DetClock::detail::g_enabled;
  DetClock::detail::g_enabled = true;
  uint32_t frame = 0;
  for (auto _ : state) {
    FrameInput::Latch(++frame);
    benchmark::DoNotOptimize(FrameInput::Get(0).sample.buttons);
  }
  DetClock::detail::g_enabled = wasOn;
  if (FrameInput::Get(0).present != 1) state.SkipWithError("port 0 latched no virtual remote");
  halden::input::remove_controller(pads[slot].instance);
}

}  // namespace

BENCHMARK(BM_FrameInputLatch);
