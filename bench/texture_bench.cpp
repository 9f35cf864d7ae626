// Console texture decoding at 512x512, read against BM_Memcpy512x512: bytes
// per second count the decoder's output (RGBA8, or 16-bit indices for C4, C8
// and C14X2), so the two rates compare a decode with a copy of what it writes.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "halden/gfx/texture_decode.h"

using namespace halden::gfx;

static void BM_DecodeTexture(benchmark::State& state, uint32_t format, size_t bytesPerTexelTimes2) {
  const uint32_t w = 512, h = 512;
  std::vector<uint8_t> data(size_t(w) * h * bytesPerTexelTimes2 / 2);
  std::mt19937 rng(42);
  for (auto& b : data) b = uint8_t(rng());
  uint64_t out = 0;
  for (auto _ : state) {
    auto t = convert_texture(format, w, h, 1, {data.data(), data.size()});
    benchmark::DoNotOptimize(t.data.data);
    benchmark::ClobberMemory();
    out = t.data.size;
  }
  state.SetBytesProcessed(int64_t(state.iterations() * out));
}
BENCHMARK_CAPTURE(BM_DecodeTexture, RGBA8, kGxTfRGBA8, 8);
BENCHMARK_CAPTURE(BM_DecodeTexture, RGB5A3, kGxTfRGB5A3, 4);
BENCHMARK_CAPTURE(BM_DecodeTexture, I8, kGxTfI8, 2);
BENCHMARK_CAPTURE(BM_DecodeTexture, CMPR, kGxTfCMPR, 1);
BENCHMARK_CAPTURE(BM_DecodeTexture, I4, kGxTfI4, 1);
BENCHMARK_CAPTURE(BM_DecodeTexture, IA4, kGxTfIA4, 2);
BENCHMARK_CAPTURE(BM_DecodeTexture, IA8, kGxTfIA8, 4);
BENCHMARK_CAPTURE(BM_DecodeTexture, RGB565, kGxTfRGB565, 4);
BENCHMARK_CAPTURE(BM_DecodeTexture, C4, kGxTfC4, 1);
BENCHMARK_CAPTURE(BM_DecodeTexture, C8, kGxTfC8, 2);
BENCHMARK_CAPTURE(BM_DecodeTexture, C14X2, kGxTfC14X2, 4);
