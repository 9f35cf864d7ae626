// Blending one rigid transform for an extra frame.
#include <benchmark/benchmark.h>

#include <cmath>

#include "halden/gfx/interpolation_blend.h"

namespace {

halden::gx::Mat3x4 Turned(float degrees, float tx) {
  const float r = degrees * 3.14159265f / 180, c = std::cos(r), s = std::sin(r);
  return {{{c * 2, -s, 0, tx}, {s * 2, c, 0, 0}, {0, 0, 1, -5}}};
}

void BM_EvaluateAffinePair(benchmark::State& state) {
  const auto pair = halden::gx::prepare_affine_pair(Turned(0, 0), Turned(60, 30));
  halden::gx::Mat3x4 out{};
  float t = 0.25f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(halden::gx::evaluate_affine_pair(pair, t, out));
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EvaluateAffinePair);

}  // namespace
