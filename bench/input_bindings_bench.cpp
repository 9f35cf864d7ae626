// Binding expressions: one evaluation of a small tree, and Apply over the four
// PAD records with nothing bound and with all fourteen controls of port 0
// bound over an SDL2 virtual gamepad.
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "halden/input/controller_table.h"
#include "halden/pad.h"
#include "runtime/config/runtime_config_file.h"
#include "runtime/input/input_bindings.h"
#include "runtime/input/input_expr.h"
#include "tests/input/virtual_pads.h"

namespace {

// Parsing happens once outside the loop, so only Evaluate and its three lookups' worth of inputs
// are measured.
void BM_InputExprEvaluate(benchmark::State& state) {
  InputExpr::Expression e;
  std::string error;
  if (!InputExpr::Expression::Parse("Button A & !Button B | `Trigger L` > 0.5", e, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  double values[3] = {1.0, 0.0, 0.75};
  // Constant time: the name's first byte picks the value.
  auto lookup = [&values](const std::string& name) {
    // Index 7 is the letter after "Button ", so 'A' gives 1.0 and 'B' gives 0.0. In "Trigger L" it
    // is the space, which falls through to 0.75. The size test keeps the index in range.
    return name.size() > 7 ? values[name[7] == 'A' ? 0 : name[7] == 'B' ? 1 : 2] : 0.0;
  };
  for (auto _ : state) {
    // Makes the compiler assume the values may have changed, so the result cannot be computed
    // ahead of the loop.
    benchmark::DoNotOptimize(values);
    benchmark::DoNotOptimize(e.Evaluate(lookup));
  }
}

// Bindings live in InputBindings and outlast a benchmark, so one run's would otherwise be applied
// in the next.
void ClearBindings() {
  std::string error;
  for (int p = 0; p < InputBindings::kPorts; ++p)
    for (int c = 0; c < InputBindings::kControlCount; ++c) InputBindings::SetExpression(p, c, "", error);
}

// Port 0 reports a working pad; the other three carry -1, the SDK's no-controller error.
std::array<PADStatus, 4> Records() {
  std::array<PADStatus, 4> r{};
  for (auto& s : r) s.err = -1;
  r[0].err = 0;
  return r;
}

void BM_InputBindingsApply_None(benchmark::State& state) {
  RuntimeConfigFile::EnsureConfigFile();
  ClearBindings();
  auto records = Records();
  for (auto _ : state) {
    InputBindings::Apply(records.data());
    benchmark::DoNotOptimize(records);
  }
}

void BM_InputBindingsApply_FourteenBound(benchmark::State& state) {
  RuntimeConfigFile::EnsureConfigFile();
  // The library may call this function several times while it settles the iteration count; the
  // static limits initialization to once per process.
  static const bool started = [] {
    halden::input::initialize();
    return true;
  }();
  (void)started;
  corvath::testing::VirtualPads pads;
  const int slot = pads.Attach(0x054C, 0x09CC, "Bench Pad");
  halden::input::add_controller(pads[slot].instance);
  // Both inputs are set before Update and stay held for the whole run.
  pads.SetButton(slot, SDL_CONTROLLER_BUTTON_B, true);
  pads.SetAxis(slot, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
  corvath::testing::VirtualPads::Update();
  static const char* const kTexts[InputBindings::kControlCount] = {
      "Button B",  "Button A",  "Button X",  "Button Y",   "Shoulder R", "Start",       "Pad N",
      "Pad S",     "Pad W",     "Pad E",     "Shoulder L", "`Trigger R`", "`Trigger L`", "`Trigger R`"};
  std::string error;
  for (int c = 0; c < InputBindings::kControlCount; ++c)
    if (!InputBindings::SetExpression(0, c, kTexts[c], error)) state.SkipWithError(error.c_str());
  auto records = Records();
  for (auto _ : state) {
    // Drops the last round's buttons, so the check after the loop sees only what the final Apply
    // produced.
    records[0].button = 0;
    InputBindings::Apply(records.data());
    benchmark::DoNotOptimize(records);
  }
  // 0x0120 is 0x0100, the SDK's A button, which control 0 takes from "Button B", plus 0x0020, its
  // R trigger, from the fully pulled right trigger.
  if (records[0].button != 0x0120) state.SkipWithError("the bound controls did not read the pad");
  ClearBindings();
  halden::input::remove_controller(pads[slot].instance);
}

}  // namespace

BENCHMARK(BM_InputExprEvaluate);
BENCHMARK(BM_InputBindingsApply_None);
BENCHMARK(BM_InputBindingsApply_FourteenBound);
