// The renderer's logger on its commonest paths: a debug message below the
// level (every renderer thread makes these; a load and a compare, nothing
// formatted) and a message formatted and handed to the runtime's callback.
#include <benchmark/benchmark.h>

#include "halden/log.h"

namespace {

const halden::Module Log{"halden::gfx"};

void Discard(HaldenLogLevel, const char*, const char* text, std::size_t) { benchmark::DoNotOptimize(text); }

void BM_HaldenLogFiltered(benchmark::State& state) {
  halden::set_log_callback(Discard);
  halden::set_log_level(HALDEN_LOG_INFO);
  std::uint32_t draw = 0;
  for (auto _ : state) {
    Log.report(HALDEN_LOG_DEBUG, "draw {} uses pipeline {:016x}", draw, 0x1234u);
    benchmark::DoNotOptimize(++draw);
  }
  halden::set_log_callback(nullptr);
}
BENCHMARK(BM_HaldenLogFiltered);

void BM_HaldenLogDelivered(benchmark::State& state) {
  halden::set_log_callback(Discard);
  halden::set_log_level(HALDEN_LOG_INFO);
  std::uint32_t frame = 0;
  for (auto _ : state) {
    Log.report(HALDEN_LOG_INFO, "Frame {} sealed with {} draws in {:.3f} ms", frame, 812, 0.8125);
    benchmark::DoNotOptimize(++frame);
  }
  halden::set_log_callback(nullptr);
}
BENCHMARK(BM_HaldenLogDelivered);

}  // namespace
