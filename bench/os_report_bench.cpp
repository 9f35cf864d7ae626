// Cost of formatting a guest report: the whitelisted formatter against the
// host library's own vsnprintf on the same text.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "runtime/os/guest_console.h"

namespace {

// Both benchmarks format this one string with the same values, the guest one pulling its arguments
// through callbacks and the host one taking them as varargs. The text is "[game] actor 42 at (
// 1.50, -2.25) state walking flags 0xDEADBEEF".
const char* const kFormat = "[game] actor %d at (%5.2f, %5.2f) state %s flags 0x%08X\n";

void BM_FormatGuestPrintf(benchmark::State& state) {
  const std::string format = kFormat;
  for (auto _ : state) {
    uint32_t ints[] = {42, 0x80001234, 0xDEADBEEF};
    double floats[] = {1.5, -2.25};
    // The counters restart in each iteration, so %d gets 42 again; the string callback ignores its
    // address and returns "walking".
    size_t i = 0, f = 0;
    uint64_t written = 0;
    std::string out = RuntimeHle::FormatGuestPrintf(
        format, written, [&] { return ints[i++ % 3]; }, [&] { return uint64_t(ints[i++ % 3]); },
        [&] { return floats[f++ % 2]; }, [](uint32_t) { return "walking"; });
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FormatGuestPrintf);

void BM_HostSnprintf(benchmark::State& state) {
  char buffer[256];
  for (auto _ : state) {
    int n = std::snprintf(buffer, sizeof buffer, kFormat, 42, 1.5, -2.25, "walking", 0xDEADBEEFu);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_HostSnprintf);

}  // namespace
