// Thread switch costs: the bare host context switch, and a guest thread switch
// through the fiber manager (register save, load and restore included).
#include <benchmark/benchmark.h>

#include "runtime/core/contract.h"
#include "runtime/core/memory.h"
#include "runtime/os/guest_fiber_manager.h"
#include "runtime/platform/host_context.h"

namespace {

using Fiber::GuestFiberManager;

HostContext::Handle g_main = nullptr;
HostContext::Handle g_peer = nullptr;

void Bounce(void*) {
  for (;;) HostContext::Switch(g_main);
}

// One iteration is a round trip: two switches.
void BM_HostContextSwitch(benchmark::State& state) {
  HostContext::InitializeScheduler(&g_main);
  if (!g_peer) g_peer = HostContext::Create(64 * 1024, Bounce, nullptr);
  for (auto _ : state) HostContext::Switch(g_peer);
  state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_HostContextSwitch);

constexpr uint32_t kMainThread = 0x80400000;
constexpr uint32_t kPeerThread = 0x80400400;
constexpr uint32_t kPeerEntry = 0x80013800;

// The peer thread's entry: hands the processor straight back, forever.
void PeerEntry(CpuContext* ctx) {
  for (;;) GuestFiberManager::SwitchToThread(kMainThread, ctx);
}

// A native: the dispatch benchmarks publish this process's registry with a
// generated table of their own, which must not be missing a translated winner.
const bool kRegistered = [] {
  TranslatedFunctionRegistry::Register({kPeerEntry, "func_80013800", 0, 0, 0,
                                        reinterpret_cast<const void*>(&PeerEntry), PeerEntry, 1,
                                        kTranslatedKindNative});
  return true;
}();

// One iteration is a round trip through SwitchToThread: two guest thread switches.
void BM_GuestThreadSwitch(benchmark::State& state) {
  if (!Memory::Contains(kMainThread, 4)) Memory::Init(Memory::Config::WiiDefaults());
  // The main thread is the current one in guest memory, so its switch back
  // takes the restoring path.
  Memory::Write32(0x800000D4, kMainThread);
  Memory::Write32(0x800000E4, kMainThread);
  GuestFiberManager::Initialize();
  InitializePersistentCpuContext();
  CpuContext* ctx = GetPersistentCpuContext();
  GuestFiberManager::RegisterMainThreadAsFiber(kMainThread, ctx);
  GuestFiberManager::CreateGuestFiber(kPeerThread, kPeerEntry, 0, 0x80700000);
  for (auto _ : state) GuestFiberManager::SwitchToThread(kPeerThread, ctx);
  state.SetItemsProcessed(2 * state.iterations());
  // As the runtime does at exit: the peer's host context goes with it.
  GuestFiberManager::Shutdown();
}
BENCHMARK(BM_GuestThreadSwitch);

}  // namespace
