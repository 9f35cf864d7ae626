// The video interface's two hot paths: the precise wait the pacing and the
// idle loop use (goal: a 1 ms wait lasts at most 1.05 ms, at most 50 us late),
// and one retrace step without callbacks, waiters or presentation (goal: 2 us).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "bench/guest_memory_fixture.h"
#include "runtime/video/vi_state.h"

namespace {

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

void BM_SleepPreciselyUntil(benchmark::State& state) {
  std::vector<double> late;
  double worst = 0;
  for (auto _ : state) {
    const ViTime start = ViClock::Now();
    const ViTime deadline = start + std::chrono::milliseconds(1);
    SleepPreciselyUntil(deadline, true, 500);
    const ViTime end = ViClock::Now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    const double us = std::chrono::duration<double, std::micro>(end - deadline).count();
    late.push_back(us);
    worst = std::max(worst, us);
  }
  state.counters["late_us_median"] = Median(late);
  state.counters["late_us_max"] = worst;
}
BENCHMARK(BM_SleepPreciselyUntil)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_RetraceStep(benchmark::State& state) {
  EnsureGuestMemory();
  {
    std::lock_guard lock(g_viMutex);
    StartClockLocked();
  }
  ViTime at = ViClock::Now();
  for (auto _ : state) {
    at += std::chrono::microseconds(16666);
    benchmark::DoNotOptimize(AdvanceRetrace(nullptr, at, false));
  }
}
BENCHMARK(BM_RetraceStep);

}  // namespace
