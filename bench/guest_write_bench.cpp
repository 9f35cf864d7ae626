// Guest-RAM write tracking. The generation query exists to skip hashing a
// texture (goal: 1 MiB at most 1% of hashing it with XXH3), and a disc read's
// write report, with 4,096 textures shadowed, should cost at most a quarter of
// the copy it reports (BM_Memcpy32KiB). An unchanged texture reload stays
// off the host entirely.
#include <benchmark/benchmark.h>
#include <xxhash.h>

#include <mutex>

#include "bench/guest_memory_fixture.h"
#include "runtime/core/gx_direct_replacements.h"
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

namespace {

// A texture reloaded unchanged into its map: goal at most 150 ns, so 2,000 such
// loads a frame stay under 2% of a 60 Hz frame.
void BM_TexObjReloadUnchanged(benchmark::State& state) {
  EnsureGuestMemory();
  constexpr uint32_t kObject = 0x81300000;
  GX__InitTexObj_801707f8(kObject, 0x80600000, 64, 64, 6, 0, 0, 0);
  GX__LoadTexObj_80170f2c(kObject, 0);
  for (auto _ : state) GX__LoadTexObj_80170f2c(kObject, 0);
}
BENCHMARK(BM_TexObjReloadUnchanged);

}  // namespace
