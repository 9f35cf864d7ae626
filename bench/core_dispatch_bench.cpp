// Dispatch and registry costs on a set shaped like the real translation.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "runtime/core/contract.h"
#include "tools/dispatch_tables/synthetic_set.h"

namespace {

using corvath::tablegen::BuiltTables;

// Times indirect calls, chained jumps, address lookups, registration and finalizing over one
// synthetic set of translated functions. Tables builds the set once, and every benchmark here
// draws on it. The dispatch and lookup benchmarks share the process-wide registry, which must be
// published before their first call, while the last two fill a fresh table in each iteration.
void Empty(CpuContext*) {}
void EmptyNative(CpuContext*) {}

// Zero until Tables has run, so build the set before starting a chain.
uint32_t g_hopAddress = 0;
// A computed jump as translated code makes it: a tail call while r3 counts down.
void Hop(CpuContext* ctx) {
  // The test reads r3 before the decrement: starting from 1000, Hop jumps 1000 more times and the
  // 1001st entry finds 0 and returns.
  if (ctx->r[3]-- != 0) InvokeIndirectJump(g_hopAddress, ctx);
}

std::vector<size_t> RealSizes() {
  return {corvath::tablegen::kRealTableSizes.begin(), corvath::tablegen::kRealTableSizes.end()};
}

const BuiltTables& Tables() {
  // Built on first use and never freed, because the registries are handed pointers into it.
  static BuiltTables* tables = [] {
    auto* t = new BuiltTables;
    const auto rows = corvath::tablegen::SyntheticRealCountRows();
    std::vector<GuestInvokeFn> functions(rows.size(), &Empty);
    // Functions pair with rows by index, so Hop takes over row 2000 and g_hopAddress must come
    // from that same row.
    functions[2000] = &Hop;
    g_hopAddress = rows[2000].address;
    corvath::tablegen::BuildTables(rows, functions, nullptr, RealSizes(), "base", *t);
    return t;
  }();
  return *tables;
}

void RegisterNatives(TranslatedFunctionTable& table) {
  for (uint32_t address : corvath::tablegen::kSyntheticNativeAddresses)
    table.Register({address, "Native_Gc", 0, 0, 0, reinterpret_cast<const void*>(&EmptyNative), &EmptyNative, 1,
                    kTranslatedKindNative});
}

void RegisterSet(TranslatedFunctionTable& table) {
  const BuiltTables& t = Tables();
  for (const auto& rows : t.registration) table.RegisterBulk(rows.data(), rows.size());
  table.RegisterStaticTable(&t.table);
  RegisterNatives(table);
}

// Finalize reports the three take-overs on standard error each time.
template <typename Fn>
void Quietly(Fn fn) {
  // Flush first so text already buffered reaches the real stderr; the flush after fn sends its
  // output to /dev/null before descriptor 2 is restored.
  std::fflush(stderr);
  const int saved = dup(2), null = open("/dev/null", O_WRONLY);
  dup2(null, 2);
  fn();
  std::fflush(stderr);
  dup2(saved, 2);
  close(null);
  close(saved);
}

void PublishProcessRegistry() {
  // The static initializer runs the registration and Finalize once per process, however many
  // benchmarks call this.
  static const bool done = [] {
    const BuiltTables& t = Tables();
    for (const auto& rows : t.registration) RegisterBulkTranslatedFunctions(rows.data(), rows.size());
    RegisterStaticIndirectDispatchTable(&t.table);
    RegisterNatives(TranslatedFunctionRegistry::Instance());
    Quietly([] { TranslatedFunctionRegistry::Finalize(); });
    return true;
  }();
  (void)done;
}

void BM_InvokeIndirectCpuMemoHit(benchmark::State& state) {
  PublishProcessRegistry();
  CpuContext ctx{};
  ctx.r[1] = 0x81700000;
  CpuContextScope scope(&ctx);
  const uint32_t target = Tables().entries[1000].address;
  // One untimed call first, so the loop only repeats a target that has already been dispatched.
  InvokeIndirectCpu(target, &ctx);
  for (auto _ : state) {
    InvokeIndirectCpu(target, &ctx);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_InvokeIndirectCpuMemoHit);

void BM_InvokeIndirectJumpChainHop(benchmark::State& state) {
  PublishProcessRegistry();
  CpuContext ctx{};
  ctx.r[1] = 0x81700000;
  CpuContextScope scope(&ctx);
  constexpr uint32_t kHops = 1000;
  for (auto _ : state) {
    // Each chain uses up the counter, so it is refilled every iteration.
    ctx.r[3] = kHops;
    InvokeIndirectJump(g_hopAddress, &ctx);
  }
  // One entry from the loop plus kHops jumps makes 1001 items per iteration.
  state.SetItemsProcessed(state.iterations() * (kHops + 1));
}
BENCHMARK(BM_InvokeIndirectJumpChainHop);

void BM_RegistryLookupAfterFinalize(benchmark::State& state) {
  PublishProcessRegistry();
  const auto& entries = Tables().entries;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(TranslatedFunctionRegistry::FindByAddressPtrSlow(entries[i].address));
    // A large stride (0, 7919, 15838, ...) keeps successive lookups far apart. As 7919 is prime,
    // the walk reaches every entry unless the count is a multiple of it.
    i = (i + 7919) % entries.size();
  }
}
BENCHMARK(BM_RegistryLookupAfterFinalize);

void BM_RegistryRawLookupAfterFinalize(benchmark::State& state) {
  PublishProcessRegistry();
  const auto& entries = Tables().entries;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(TranslatedFunctionRegistry::FindRawByAddressPtrSlow(entries[i].address));
    i = (i + 7919) % entries.size();
  }
}
BENCHMARK(BM_RegistryRawLookupAfterFinalize);

void BM_RegistryFinalize60508(benchmark::State& state) {
  // Build the shared set here, so its one-time cost stays out of the timing.
  Tables();
  for (auto _ : state) {
    state.PauseTiming();
    auto* table = new TranslatedFunctionTable;
    RegisterSet(*table);
    Quietly([&] {
      // The clock runs only around Finalize, inside the redirection, so the descriptor calls are
      // not timed. It is resumed again after the delete because the loop expects a running timer.
      state.ResumeTiming();
      table->Finalize();
      state.PauseTiming();
    });
    delete table;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RegistryFinalize60508)->Unit(benchmark::kMillisecond);

void BM_RegistryRegister60508(benchmark::State& state) {
  Tables();
  for (auto _ : state) {
    // Allocating the table is timed along with registration; only its destruction is left out.
    auto* table = new TranslatedFunctionTable;
    RegisterSet(*table);
    state.PauseTiming();
    delete table;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RegistryRegister60508)->Unit(benchmark::kMillisecond);

}  // namespace
