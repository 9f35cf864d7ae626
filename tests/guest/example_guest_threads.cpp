// Guest threads of the example guest for the OS tests: functions written the
// way the translator writes them, placed in a range of their own
// (0x80013000-0x80013FFF). The SDK calls they make are the bound calls of the
// OS replacements.
#include "tests/guest/example_guest_threads.h"

#include "runtime/core/contract.h"
#include "runtime/core/memory.h"
#include "runtime/os/os_records.h"
#include "runtime/os/scheduler.h"

using namespace ExampleThreads;

// RetraceWaiter(r3 = count): waits for that many retraces on the retrace
// queue, counting each wake-up at kWakeCount; keeps r31 across the calls.
void func_80013000(CpuContext* ctx) {
  uint32_t r1 = ctx->r[1];
  Memory::Write32(r1 - 16, r1);  // stwu r1, -16(r1)
  Memory::Write32(r1 + 4, ctx->lr);
  Memory::Write32(r1 - 16 + 12, ctx->r[31]);
  r1 -= 16;
  ctx->r[1] = r1;
  ctx->r[31] = ctx->r[3];
  while (ctx->r[31] != 0) {
    ctx->r[3] = OsRecords::kRetraceQueue;
    ctx->lr = 0x80013030;
    OSSleepThread_HLE_801aa9b8(ctx);  // bl OSSleepThread
    Memory::Write32(kWakeCount, Memory::Read32(kWakeCount) + 1);
    ctx->r[31] -= 1;
  }
  ctx->r[31] = Memory::Read32(r1 + 12);
  ctx->lr = Memory::Read32(r1 + 20);
  ctx->r[1] = r1 + 16;
}

// ThreadEntry(r3 = argument): records its starting registers and returns.
void func_80013100(CpuContext* ctx) {
  Memory::Write32(kEntrySeen + 0, ctx->r[3]);
  Memory::Write32(kEntrySeen + 4, ctx->r[1]);
  Memory::Write32(kEntrySeen + 8, ctx->r[2]);
  Memory::Write32(kEntrySeen + 12, ctx->r[13]);
  Memory::Write32(kEntrySeen + 16, Memory::Read32(OsRecords::kCurrentThread));
  ctx->r[3] += 1;
}

// SwitchThreadCallback(r3 = from, r4 = to): appends the pair at kSwitchLog.
void func_80013200(CpuContext* ctx) {
  const uint32_t n = Memory::Read32(kSwitchLog);
  Memory::Write32(kSwitchLog + 4 + 8 * n, ctx->r[3]);
  Memory::Write32(kSwitchLog + 8 + 8 * n, ctx->r[4]);
  Memory::Write32(kSwitchLog, n + 1);
}

namespace {

const bool kRegistered = [] {
  const struct {
    uint32_t address;
    const char* name;
    GuestInvokeFn fn;
  } rows[] = {{kRetraceWaiter, "func_80013000", func_80013000},
              {kThreadEntry, "func_80013100", func_80013100},
              {kSwitchCallback, "func_80013200", func_80013200}};
  for (const auto& row : rows)
    TranslatedFunctionRegistry::Register(
        {row.address, row.name, 0, 0, 0, reinterpret_cast<const void*>(row.fn), row.fn, 1, kTranslatedKindBase});
  return true;
}();

}  // namespace
