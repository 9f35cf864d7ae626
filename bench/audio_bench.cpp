// The audio output's per-block cost: one 640-byte guest DMA block (5 ms at
// 32 kHz) swapped into the conversion buffer at unity gain. Read against
// BM_Memcpy640.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "runtime/audio/audio_output.h"

static void BM_AudioConvertBlock640(benchmark::State& state) {
  const size_t bytes = 640;
  std::vector<uint8_t> guest(bytes);
  for (size_t i = 0; i < bytes; ++i) guest[i] = uint8_t(i * 29 + 3);
  std::vector<int16_t> out(bytes / 2);
  for (auto _ : state) {
    ConvertGuestFrames(guest.data(), out.data(), uint32_t(bytes / 4), 1.0f);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_AudioConvertBlock640);
