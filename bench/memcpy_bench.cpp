// Baselines that other benchmarks are read against.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

static void MemcpyOf(benchmark::State& state, size_t bytes) {
  std::vector<unsigned char> src(bytes, 0x5A), dst(bytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// Copy of a 512x512 RGBA8 image: the reference for texture decoding.
static void BM_Memcpy512x512(benchmark::State& state) { MemcpyOf(state, 512 * 512 * 4); }
BENCHMARK(BM_Memcpy512x512);

// Copy of one 640-byte audio DMA block: the reference for the output's conversion.
static void BM_Memcpy640(benchmark::State& state) { MemcpyOf(state, 640); }
BENCHMARK(BM_Memcpy640);

// Copy of one 32 KiB disc read into guest RAM: the reference for its write report.
static void BM_Memcpy32KiB(benchmark::State& state) { MemcpyOf(state, 32 * 1024); }
BENCHMARK(BM_Memcpy32KiB);

// The source bytes of a 640x528 RGBA8 EFB readback (the BM_EfbRamLand reference).
static void BM_Memcpy640x528x4(benchmark::State& state) { MemcpyOf(state, 640 * 528 * 4); }
BENCHMARK(BM_Memcpy640x528x4);
