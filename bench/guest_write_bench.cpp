// Guest-RAM write tracking. The generation query exists to skip hashing a
// texture (goal: 1 MiB at most 1% of hashing it with XXH3), and a disc read's
// write report, with 4,096 textures shadowed, should cost at most a quarter of
// the copy it reports (BM_Memcpy32KiB).
#include <benchmark/benchmark.h>
#include <xxhash.h>

#include <mutex>

#include "bench/guest_memory_fixture.h"
#include "runtime/video/gx_fifo_bridge.h"
#include "runtime/video/texture_shadows.h"

namespace {

constexpr uint32_t kMiB = 1 << 20;

void BM_GuestWriteGeneration1MiB(benchmark::State& state) {
  EnsureGuestMemory();
  GxGuestWrite::InstallHaldenHooks();
  const uint8_t* host = Memory::GetPointer(0x80400000, kMiB);
  for (auto _ : state) benchmark::DoNotOptimize(GxGuestWrite::GuestWriteGenerationHook(host, kMiB));
  state.SetBytesProcessed(int64_t(state.iterations()) * kMiB);
}
BENCHMARK(BM_GuestWriteGeneration1MiB);

void BM_Xxh3Hash1MiB(benchmark::State& state) {
  EnsureGuestMemory();
  const uint8_t* host = Memory::GetPointer(0x80400000, kMiB);
  for (auto _ : state) benchmark::DoNotOptimize(XXH3_64bits(host, kMiB));
  state.SetBytesProcessed(int64_t(state.iterations()) * kMiB);
}
BENCHMARK(BM_Xxh3Hash1MiB);

void BM_DmaWriteNotify32KiB(benchmark::State& state) {
  EnsureGuestMemory();
  {
    // 4,096 32x32 RGBA8 textures (4 KiB each) back to back from 0x00100000.
    std::lock_guard lock(g_texObjMutex);
    for (uint32_t i = 0; i < 4096; ++i) {
      TexObjMeta& m = GetTexObjMeta(0x81200000 + 32 * i);
      m.imageAddress = 0x00100000 + 4096 * i;
      m.width = m.height = 32;
      m.format = 6;
    }
  }
  GxNotifyGuestRamDmaWrite(0x80000000, 4);  // builds the interval table
  uint32_t at = 0;
  for (auto _ : state) {
    GxNotifyGuestRamDmaWrite(0x80100000 + at, 32 * 1024);
    at = (at + 32 * 1024) & (8 * kMiB - 1);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 32 * 1024);
}
BENCHMARK(BM_DmaWriteNotify32KiB);

}  // namespace
