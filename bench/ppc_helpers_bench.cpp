// Costs of the instruction helpers on translated code's hot paths: the
// console-rounded single arithmetic, the estimates, the quantised paired
// singles and the guest time base.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "runtime/core/contract_memory.h"
#include "runtime/core/ppc_helpers.h"
#include "runtime/core/det_clock.h"
#include "bench/guest_memory_fixture.h"

namespace {

// Supplies the arithmetic benchmarks with single-precision values held in doubles, from a fixed
// seed so that runs see the same operands. The loops walk such a table, or a small window of guest
// memory for the quantised loads and stores, so inputs vary while staying in a small working set.
// The clock benchmarks need no input.
std::vector<double> Singles(size_t n) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-1000.0f, 1000.0f);
  std::vector<double> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

void BM_FmulsInline(benchmark::State& state) {
  const auto v = Singles(1024);
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index because the table has 1024 entries, a power of two: at i = 1023 the
    // operands are entries 1023 and 0.
    benchmark::DoNotOptimize(PpcFmulsInline(v[i & 1023], v[(i + 1) & 1023]));
    ++i;
  }
}
BENCHMARK(BM_FmulsInline);

void BM_Fmadds(benchmark::State& state) {
  const auto v = Singles(1024);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(PPC_Fmadds(v[i & 1023], v[(i + 1) & 1023], v[(i + 2) & 1023]));
    ++i;
  }
}
BENCHMARK(BM_Fmadds);

void BM_Frsqrte(benchmark::State& state) {
  auto v = Singles(1024);
  // Keeps every operand at 1 or above, away from the special results for zero and negative
  // numbers.
  for (auto& x : v) x = std::fabs(x) + 1;
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(PPC_Frsqrte(v[i++ & 1023]));
}
BENCHMARK(BM_Frsqrte);

void BM_PsMadd(benchmark::State& state) {
  const auto v = Singles(1024);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(PPC_PsMadd(v[i & 1023], v[(i + 1) & 1023], v[(i + 2) & 1023]));
    ++i;
  }
}
BENCHMARK(BM_PsMadd);

constexpr uint32_t kBase = 0x80100000;

// psq_l/psq_st through the generic entry with a u16 GQR, and the inline float form.
void BM_PsqGenericU16(benchmark::State& state) {
  EnsureGuestMemory();
  // The same setting in both halves, so the load and the store use one format.
  const uint32_t gqr = 0x00050005;
  uint32_t a = 0;
  for (auto _ : state) {
    // Two u16 values take 4 bytes, so the offset steps by 4 and wraps from 0x3FFC to 0. Stores
    // land 0x4000 higher and never overlap the loads.
    const double pair = PPC_PsqLGeneric<0, 0>(gqr, kBase + (a & 0x3FFC));
    PPC_PsqStGeneric<0, 0>(gqr, kBase + 0x4000 + (a & 0x3FFC), pair);
    a += 4;
  }
}
BENCHMARK(BM_PsqGenericU16);

void BM_PsqInlineFloat(benchmark::State& state) {
  EnsureGuestMemory();
  CpuContext ctx{};
  uint32_t a = 0;
  for (auto _ : state) {
    // A pair of floats takes 8 bytes, hence the step of 8 and a mask whose last offset, 0x3FF8,
    // still ends inside the 0x4000 window.
    const uint64_t lane = guest::PsqLoad<0, 0>(&ctx, kBase + (a & 0x3FF8));
    guest::PsqStore<0, 0>(&ctx, kBase + 0x4000 + (a & 0x3FF8), lane);
    a += 8;
  }
}
BENCHMARK(BM_PsqInlineFloat);

void BM_MftbRealTime(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(PPC_Mftb());
}
BENCHMARK(BM_MftbRealTime);

void BM_DetClockReadForGuest(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DetClock::ReadForGuest());
}
BENCHMARK(BM_DetClockReadForGuest);

}  // namespace
