// Guest memory access costs: translated code's inline form against the flat
// range, and the runtime's table-driven accessors.
#include <benchmark/benchmark.h>

#include <cstring>

#include "runtime/platform/guest_memory_base.h"
#include "runtime/core/memory.h"
#include "bench/guest_memory_fixture.h"

namespace {

// 16 KiB of MEM1 walked word by word: stays in L1, defeats constant folding.
constexpr uint32_t kBase = 0x80100000;
// Keeps bits 2 to 13, giving word-aligned offsets 0 to 16380; the next step, 16384, wraps to 0.
constexpr uint32_t kMask = 0x3FFC;

// Guest words are big-endian, hence the swap. The address is added to the flat base unchecked, so
// it must be mapped.
inline uint32_t InlineLoad32(uint32_t a) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const void*>(kGuestFlatBase + a), sizeof v);
  return __builtin_bswap32(v);
}

inline void InlineStore32(uint32_t a, uint32_t v) {
  // The mask keeps the top seven bits, so 0xCC000000 to 0xCDFFFFFF takes the slow path, with the
  // value still unswapped. Addresses from kBase give 0x80000000 here and go on to the flat store.
  if ((a & 0xFE000000u) == 0xCC000000u) {
    MemoryInline::Write32Slow(a, v);
    return;
  }
  v = __builtin_bswap32(v);
  std::memcpy(reinterpret_cast<void*>(kGuestFlatBase + a), &v, sizeof v);
}

void BM_InlineLoad32(benchmark::State& state) {
  EnsureGuestMemory();
  uint32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(InlineLoad32(kBase + (i & kMask)));
    i += 4;
  }
}
BENCHMARK(BM_InlineLoad32);

void BM_InlineStore32(benchmark::State& state) {
  EnsureGuestMemory();
  uint32_t i = 0;
  for (auto _ : state) {
    InlineStore32(kBase + (i & kMask), i);
    // Counts the store as observed, so the compiler cannot drop or merge it.
    benchmark::ClobberMemory();
    i += 4;
  }
}
BENCHMARK(BM_InlineStore32);

void BM_MemoryRead32(benchmark::State& state) {
  EnsureGuestMemory();
  uint32_t i = 0;
  for (auto _ : state) {
    // Walks the same addresses as BM_InlineLoad32, so the two times compare directly.
    benchmark::DoNotOptimize(Memory::Read32(kBase + (i & kMask)));
    i += 4;
  }
}
BENCHMARK(BM_MemoryRead32);

void BM_MemoryWrite32(benchmark::State& state) {
  EnsureGuestMemory();
  uint32_t i = 0;
  for (auto _ : state) {
    Memory::Write32(kBase + (i & kMask), i);
    benchmark::ClobberMemory();
    i += 4;
  }
}
BENCHMARK(BM_MemoryWrite32);

}  // namespace
