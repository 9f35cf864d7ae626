// The guest's alarm queue, run at the host's safe points. The queue and its
// records are the SDK's own, so the game's translated alarm code (periodic
// insertion, cancellation) keeps working on them between passes.
#include <atomic>
#include <cstdio>

#include "runtime/core/cpu_context.h"
#include "runtime/core/indirect_dispatch.h"
#include "runtime/core/memory.h"
#include "runtime/core/ppc_helpers.h"
#include "runtime/os/alarm_replacements.h"
#include "runtime/core/det_clock.h"
#include "runtime/os/interrupts.h"
#include "runtime/os/os_internal.h"
#include "runtime/os/os_records.h"
#include "runtime/os/scheduler.h"
#include "runtime/os/time_calls.h"
#include "runtime/os/os_hooks.h"

using namespace OsRecords;

namespace {

// Nonzero while this thread is running alarms, so a handler that gets back to ProcessAlarmQueue is
// turned away instead of walking the queue a second time.
thread_local uint32_t g_alarmProcessDepth = 0;
std::atomic<bool> r13_fix_once{false};
std::atomic<uint32_t> g_mtdecLogCount{0};

// The high word lies at the lower address: words 1 and 2 read as 0x0000000100000002.
uint64_t Read64Split(uint32_t address) {
  return (uint64_t(Memory::Read32(address)) << 32) | Memory::Read32(address + 4);
}

void Write64Split(uint32_t address, uint64_t value) {
  Memory::Write32(address, uint32_t(value >> 32));
  Memory::Write32(address + 4, uint32_t(value));
}

// Each raise needs exactly one DecrementSchedulerDisableCount, on the exception path too.
void RaiseSchedulerDisableCount() { Memory::Write32(kReschedule, Memory::Read32(kReschedule) + 1); }

void DecrementSchedulerDisableCount() {
  const uint32_t count = Memory::Read32(kReschedule);
  // Stays at zero, since a subtraction here would wrap to 0xFFFFFFFF.
  if (count == 0) {
    std::fputs("[os] scheduler disable count underflow during alarm callback\n", stderr);
    return;
  }
  Memory::Write32(kReschedule, count - 1);
}

// Empties a queue whose one record is head, tail and its own neighbour on both sides. A walk along
// kNext, as in OSSetAlarm_HLE_801a0870, might never leave such a record. A real single alarm has
// zero links and is left alone. Memory faults are logged and go no further.
void SanitizeAlarmQueue(uint32_t r13) {
  const uint32_t queue = r13 - 0x44D8;
  try {
    const uint32_t head = Memory::Read32(queue);
    if (head == 0) return;
    const uint32_t tail = Memory::Read32(queue + 4);
    if (tail != head || Memory::Read32(head + OsAlarm::kPrev) != head || Memory::Read32(head + OsAlarm::kNext) != head)
      return;
    std::fputs("[os] Alarm queue sentinel detected; resetting to empty before InsertAlarm\n", stderr);
    Memory::Write32(queue, 0);
    Memory::Write32(queue + 4, 0);
    Memory::Write32(head + OsAlarm::kPrev, 0);
    Memory::Write32(head + OsAlarm::kNext, 0);
  } catch (const Memory::AccessViolation& e) {
    LogMemoryError("os", "SanitizeAlarmQueue", e);
  }
}

void EnsureSda1Base(CpuContext* ctx) {
  if (ctx->r[13] == kSda1Base) return;
  if (!r13_fix_once.exchange(true)) std::fputs("[os] OS_HLE_ProcessAlarms: fixing r13 to SDA1 base\n", stderr);
  ctx->r[13] = kSda1Base;
}

// An address the guest could mean as a handler: a registered function or mapped memory.
bool LooksLikeAddress(uint32_t value) {
  return value != 0 && (OsHleInternal::FindRegistered(value) != nullptr || Memory::Contains(value, 4));
}

// Current time on the scale of the alarm fire times. The fallback lacks the system time offset but
// still lets an alarm be set.
uint64_t AlarmNow() {
  try {
    return OsHleInternal::ReadSystemTime();
  } catch (const Memory::AccessViolation&) {
    // No readable offset: the time base alone.
    if (DetClock::detail::g_enabled) return DetClock::Now();
    const uint32_t upper = PPC_Mftbu();
    return (uint64_t(upper) << 32) | PPC_Mftb();
  }
}

// The destructor also runs when a handler throws, so the guard can't stay raised and shut out
// later passes.
struct DepthScope {
  DepthScope() { ++g_alarmProcessDepth; }
  ~DepthScope() { --g_alarmProcessDepth; }
};

// Runs the due head alarms; returns how many were taken.
int RunDueAlarms(CpuContext* ctx, int limit) {
  const uint32_t queue = ctx->r[13] - 0x44D8;
  int taken = 0;
  bool inHandler = false;
  try {
    for (int n = 0; n < limit; ++n) {
      // Head and time are read afresh on each pass, because a handler can change the queue and
      // take long enough for the next alarm to fall due.
      const uint32_t alarm = Memory::Read32(queue);
      if (alarm == 0) break;
      const uint64_t now = OsHleInternal::ReadSystemTime();
      const uint64_t fire = Read64Split(alarm + OsAlarm::kFire);
      const uint32_t handler = Memory::Read32(alarm + OsAlarm::kHandler);
      // Insertion keeps the queue in fire order, so the first alarm that isn't due ends the pass.
      if (now < fire) break;

      // Unlinks the head completely before anything is called; an empty queue must have its tail
      // cleared as well. The handler field is zeroed too, so from here on the local copy is the
      // one that counts.
      const uint32_t next = Memory::Read32(alarm + OsAlarm::kNext);
      Memory::Write32(queue, next);
      if (next) Memory::Write32(next + OsAlarm::kPrev, 0);
      else Memory::Write32(queue + 4, 0);
      Memory::Write32(alarm + OsAlarm::kNext, 0);
      Memory::Write32(alarm + OsAlarm::kPrev, 0);
      Memory::Write32(alarm + OsAlarm::kHandler, 0);

      // A periodic alarm is back in the queue before its handler runs, so the handler may cancel it.
      if (Read64Split(alarm + OsAlarm::kPeriod) != 0) {
        // Same registers as the insertion in OS__SetPeriodicAlarm_801a08e0: alarm in r3, zero in
        // r5 and r6, handler in r7.
        ctx->r[3] = alarm;
        ctx->r[5] = 0;
        ctx->r[6] = 0;
        ctx->r[7] = handler;
        InvokeIndirectCpu(kAlarmInsert, ctx);
      }
      if (handler) {
        // Held for the length of the handler and lowered once on either way out. The rethrow
        // passes a memory fault to the outer catch and other exceptions to the caller.
        RaiseSchedulerDisableCount();
        inHandler = true;
        ctx->r[3] = alarm;
        ctx->r[4] = Memory::Read32(kCurrentContext);
        try {
          InvokeIndirectCpu(handler, ctx);
        } catch (...) {
          DecrementSchedulerDisableCount();
          throw;
        }
        inHandler = false;
        DecrementSchedulerDisableCount();
      }
      ++taken;
    }
  } catch (const Memory::AccessViolation& e) {
    LogMemoryError("os", "ProcessAlarmQueue", e);
    // The alarm has already left the queue, so it counts as taken even though its handler faulted.
    if (inHandler) ++taken;
  }
  return taken;
}

}  // namespace

namespace OsHleInternal {

// Returns false without touching anything for a null context, a limit of zero or less, or a nested
// call.
bool ProcessAlarmQueue(CpuContext* ctx, int limit) {
  if (!ctx || limit <= 0 || g_alarmProcessDepth != 0) return false;
  if (ctx->r[13] != kSda1Base) ctx->r[13] = kSda1Base;
  int taken;
  {
    // The guard ends with this block, so the pumps below run with the depth back at zero.
    DepthScope depth;
    SanitizeAlarmQueue(ctx->r[13]);
    taken = RunDueAlarms(ctx, limit);
  }
  // Each result gets its own variable so that all three pumps run; chaining the calls with ||
  // would skip the later ones after the first success.
  const bool network = OsHooks::DrainNetwork(ctx);
  const bool dvd = OsHooks::DrainDvd(ctx);
  const bool nand = OsHooks::DrainNand(ctx, limit);
  if (taken == 0 && !network && !dvd && !nand) return false;
  // A handler or pump may have made a thread ready, so the scheduler gets a turn, but only after
  // real work and not while the retrace is being advanced.
  if (!OsHooks::AdvancingRetrace() && Memory::Read32(kRunQueueHint) != 0) {
    ctx->r[3] = 0;
    SelectThread_801a9c08(ctx);
  }
  return true;
}

uint64_t NextAlarmTicks() {
  try {
    const uint32_t head = Memory::Read32(kAlarmQueueHead);
    if (head == 0) return ~0ull;
    const uint64_t fire = Read64Split(head + OsAlarm::kFire);
    const uint64_t offset = Memory::Read64(kOsSystemTimeOffset);
    // Fire times include the system time offset, which is taken off here. Fire 1000 with offset
    // 400 gives 600; a fire time below the offset gives 0, meaning due at once.
    return fire < offset ? 0 : fire - offset;
  } catch (...) {
    return ~0ull;
  }
}

}  // namespace OsHleInternal

extern "C" bool OS_HLE_ProcessAlarms(int limit) {
  CpuContext* ctx = g_currentCpuContext ? g_currentCpuContext : GetPersistentCpuContext();
  EnsureSda1Base(ctx);
  return OsHleInternal::ProcessAlarmQueue(ctx, limit);
}

void OS_HLE_ProcessAlarmsDeferred(int limit) {
  // Does nothing while guest interrupts are off or the deterministic clock is on.
  if (limit <= 0 || OsHleInternal::g_interrupts_enabled.load(std::memory_order_relaxed) != 1 ||
      DetClock::detail::g_enabled)
    return;
  GuestInterruptCallbackContext callback;
  callback.context.r[13] = kSda1Base;
  // Covers the whole pass, pumps included; RunDueAlarms raises the count once more around each
  // handler.
  RaiseSchedulerDisableCount();
  try {
    OsHleInternal::ProcessAlarmQueue(&callback.context, limit);
  } catch (...) {
    DecrementSchedulerDisableCount();
    throw;
  }
  DecrementSchedulerDisableCount();
}

// Begin and End must be paired, as both act on the same guest counter that the alarm pass uses.
void OS_HLE_BeginDeferredGuestCallbacks() { RaiseSchedulerDisableCount(); }
void OS_HLE_EndDeferredGuestCallbacks() { DecrementSchedulerDisableCount(); }

void OSSetAlarm_HLE_801a0870(CpuContext* ctx) {
  if (!ctx) ctx = GetPersistentCpuContext();
  const uint32_t alarm = ctx->r[3];
  // The normal layout is alarm in r3, ticks in r5 and r6 with the high word first, and handler in
  // r7.
  uint64_t ticks = (uint64_t(ctx->r[5]) << 32) | ctx->r[6];
  uint32_t handler = ctx->r[7];
  // Some callers pass the tick count one register earlier.
  if ((handler == 0 || !LooksLikeAddress(handler)) && LooksLikeAddress(ctx->r[6])) {
    ticks = (uint64_t(ctx->r[4]) << 32) | ctx->r[5];
    handler = ctx->r[6];
  }
  // Leaves before interrupts are disabled, so there is no level to restore.
  if (alarm == 0) return;
  const uint32_t level = OS__DisableInterrupts_801a65ac();
  SanitizeAlarmQueue(ctx->r[13]);
  const uint32_t queue = ctx->r[13] - 0x44D8;
  try {
    const int64_t fire = int64_t(AlarmNow() + ticks);
    // A zero period marks a one-shot alarm; RunDueAlarms puts back only alarms with a nonzero one.
    Write64Split(alarm + OsAlarm::kPeriod, 0);
    Memory::Write32(alarm + OsAlarm::kHandler, handler);
    Write64Split(alarm + OsAlarm::kFire, uint64_t(fire));
    Memory::Write32(alarm + OsAlarm::kNext, 0);
    Memory::Write32(alarm + OsAlarm::kPrev, 0);
    // Behind every alarm due at the same time or earlier.
    uint32_t before = Memory::Read32(queue);
    while (before && int64_t(Read64Split(before + OsAlarm::kFire)) <= fire) before = Memory::Read32(before + OsAlarm::kNext);
    // With alarms at 100 and 200 queued, a new one at 150 goes in front of the 200, while another
    // 200 finds no later alarm and is added at the tail.
    if (before) {
      const uint32_t prev = Memory::Read32(before + OsAlarm::kPrev);
      Memory::Write32(alarm + OsAlarm::kNext, before);
      Memory::Write32(alarm + OsAlarm::kPrev, prev);
      Memory::Write32(before + OsAlarm::kPrev, alarm);
      if (prev) Memory::Write32(prev + OsAlarm::kNext, alarm);
      else Memory::Write32(queue, alarm);
    } else {
      const uint32_t tail = Memory::Read32(queue + 4);
      Memory::Write32(alarm + OsAlarm::kPrev, tail);
      if (tail) Memory::Write32(tail + OsAlarm::kNext, alarm);
      else Memory::Write32(queue, alarm);
      Memory::Write32(queue + 4, alarm);
    }
  } catch (const Memory::AccessViolation&) {
  }
  OS__RestoreInterrupts_801a65d4(int32_t(level));
}

// Takes the start time in r5 and r6, the period in r7 and r8, and the handler in r9.
void OS__SetPeriodicAlarm_801a08e0(CpuContext* ctx) {
  if (!ctx) ctx = GetPersistentCpuContext();
  SanitizeAlarmQueue(ctx->r[13]);
  const uint32_t level = OS__DisableInterrupts_801a65ac();
  // Copied out first, because the registers are reused for the two guest calls below.
  const uint32_t alarm = ctx->r[3], handler = ctx->r[9];
  try {
    Memory::Write32(alarm + OsAlarm::kPeriod + 4, ctx->r[8]);
    Memory::Write32(alarm + OsAlarm::kPeriod, ctx->r[7]);
    ctx->r[3] = ctx->r[5];
    ctx->r[4] = ctx->r[6];
    // Converts the start time in place: the pair goes in through r3 and r4 and comes back there.
    InvokeIndirectCpu(kTimeToSystemTime, ctx);
    Memory::Write32(alarm + OsAlarm::kStart, ctx->r[3]);
    Memory::Write32(alarm + OsAlarm::kStart + 4, ctx->r[4]);
    ctx->r[3] = alarm;
    ctx->r[5] = 0;
    ctx->r[6] = 0;
    ctx->r[7] = handler;
    InvokeIndirectCpu(kAlarmInsert, ctx);
  } catch (const Memory::AccessViolation& e) {
    LogMemoryError("os", "OSSetPeriodicAlarm", e);
  }
  ctx->r[3] = OS__RestoreInterrupts_801a65d4(int32_t(level));
}

// There is no decrementer to load, so the call serves as one more safe point and runs up to 32 due
// alarms.
void PPCMtdec_8012e594() {
  if (g_mtdecLogCount.fetch_add(1) < 4) std::fputs("[os] PPCMtdec called (stubbed) - Move To Decrementer\n", stderr);
  CpuContext* ctx = g_currentCpuContext ? g_currentCpuContext : GetPersistentCpuContext();
  EnsureSda1Base(ctx);
  OsHleInternal::ProcessAlarmQueue(ctx, 32);
}
