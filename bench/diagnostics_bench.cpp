// Developer diagnostics: one stack sample of a busy thread (the game thread is
// held for part of this round trip) and one determinism hash of guest RAM.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "runtime/app/determinism_hash.h"
#include "runtime/core/memory.h"
#include "runtime/platform/thread_sampler.h"

namespace {

std::atomic<bool> g_stop{false};
std::atomic<ThreadSampler::Target*> g_target{nullptr};

std::atomic<int> g_depthSeen{0};

// Twelve real frames deep (no tail calls), so the walk has a chain to follow.
[[gnu::noinline]] void Busy(int depth) {
  if (depth > 0) {
    Busy(depth - 1);
    g_depthSeen.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  ThreadSampler::Target self = ThreadSampler::CurrentThread();
  g_target.store(&self);
  while (!g_stop.load(std::memory_order_relaxed)) {
  }
  g_target.store(nullptr);
}

void BM_CaptureStackOfBusyThread(benchmark::State& state) {
  g_stop = false;
  std::thread busy([] { Busy(12); });
  while (!g_target.load()) std::this_thread::yield();
  const ThreadSampler::Target target = *g_target.load();
  uint64_t frames[24];
  int64_t recorded = 0;
  for (auto _ : state) recorded += ThreadSampler::CaptureStack(target, frames, 24);
  g_stop = true;
  busy.join();
  state.counters["frames"] = benchmark::Counter(double(recorded) / double(state.iterations()));
}
BENCHMARK(BM_CaptureStackOfBusyThread);

void BM_DetHashGuestMemory(benchmark::State& state) {
  if (!Memory::Contains(DetHash::kMem1Base, 1)) Memory::Init(Memory::Config::WiiDefaults());
  for (auto _ : state) benchmark::DoNotOptimize(DetHash::HashGuestMemory());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(DetHash::kMem1Size + DetHash::kMem2Size));
}
BENCHMARK(BM_DetHashGuestMemory)->Unit(benchmark::kMillisecond);

}  // namespace
