// One guest PAD read of four ports over SDL2 virtual gamepads, with the
// keyboard active on port 0 as after PADInit.
#include <benchmark/benchmark.h>

#include "bench/guest_memory_fixture.h"
#include "halden/input/controller_table.h"
#include "halden/input/sdl_gamepad.h"
#include "halden/pad.h"
#include "runtime/input/pad_replacements.h"
#include "tests/input/virtual_pads.h"

namespace {

// Times PAD__Read_HLE writing its records here, with one or four virtual gamepads attached. Each
// pad holds a stick deflection and a pressed button, set before the single Update, so the timed
// reads see unchanging input.
constexpr uint32_t kRecords = 0x80300000;

void ReadWithPads(benchmark::State& state, int count) {
  EnsureGuestMemory();
  // The library may run a benchmark function several times while it settles the iteration count;
  // the static keeps input start-up to once per process.
  static const bool started = [] {
    halden::input::initialize();
    return true;
  }();
  (void)started;
  PADInit();
  corvath::testing::VirtualPads pads;
  for (int i = 0; i < count; ++i) {
    const int slot = pads.Attach(0x054C, 0x09CC, "Bench Pad");
    halden::input::add_controller(pads[slot].instance);
    pads.SetAxis(slot, SDL_CONTROLLER_AXIS_LEFTX, 12000);
    pads.SetButton(slot, SDL_CONTROLLER_BUTTON_A, true);
  }
  corvath::testing::VirtualPads::Update();
  for (auto _ : state) benchmark::DoNotOptimize(PAD__Read_HLE(kRecords));
  // Has to come before pads goes out of scope, as the instance ids are read from it.
  for (size_t i = 0; i < pads.size(); ++i) halden::input::remove_controller(pads[int(i)].instance);
}

void BM_PadReadHle_OnePad(benchmark::State& state) { ReadWithPads(state, 1); }
void BM_PadReadHle_FourPads(benchmark::State& state) { ReadWithPads(state, 4); }

}  // namespace

BENCHMARK(BM_PadReadHle_OnePad);
BENCHMARK(BM_PadReadHle_FourPads);
