// The guest scheduler (the SDK's SelectThread) and its idle loop.
#include "runtime/os/scheduler.h"

#include <algorithm>

#include "runtime/os/os_hooks.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/guest_entry_points.h"
#include "runtime/core/indirect_dispatch.h"
#include "runtime/core/memory.h"
#include "runtime/os/alarms.h"
#include "runtime/os/contexts.h"
#include "runtime/core/det_clock.h"
#include "runtime/os/guest_fiber_manager.h"
#include "runtime/os/interrupts.h"
#include "runtime/os/os_internal.h"
#include "runtime/os/os_records.h"
#include "runtime/os/sleep_timers.h"
#include "runtime/os/thread_queue.h"

using Fiber::GuestFiberManager;
using OsHleInternal::OsLog;
using namespace OsRecords;

namespace {

// Same all-ones value the hooks return when nothing is due; being the largest number, it loses to
// any real event in a minimum.
constexpr uint64_t kNoEvent = ~0ull;
constexpr uint64_t kTicksPerMillisecond = 40500;

// Turns the ready bits into the most urgent priority: 0x04000000 gives 5. Zero is handled apart
// because the builtin is undefined for it; the 32 returned then lies beyond the last queue.
uint32_t LeadingZeros(uint32_t bits) { return bits ? static_cast<uint32_t>(__builtin_clz(bits)) : 32u; }

// Tells the guest's callback about a switch; zero as the target means going idle. An unreadable,
// null or unregistered callback is passed over and the switch goes on. A call overwrites r3 and
// r4.
void TryInvokeSwitchCallback(uint32_t from, uint32_t to, CpuContext* ctx) {
  uint32_t cb;
  try {
    cb = Memory::Read32(kSwitchThreadCallback);
  } catch (const Memory::AccessViolation& e) {
    OsLog("__OSThreadInit: failed to read callback pointer (0x%x)", e.address);
    return;
  }
  if (!cb) return;
  if (OsHleInternal::FindRegistered(cb)) {
    ctx->r[3] = from;
    ctx->r[4] = to;
    InvokeIndirectCpu(cb, ctx);
  } else {
    OsLog("__OSThreadInit: switchThreadCallback 0x%x not registered; skipping", cb);
  }
}

// Virtual time of the next event the idle loop waits for.
uint64_t DeterministicIdleTarget() {
  const uint64_t now = DetClock::Now();
  const uint64_t next = std::min({OsHooks::NextRetraceTicks(), OsHooks::NextAudioEventTicks(),
                                  OsHleInternal::NextSleepTimerTicks(), OsHleInternal::NextAlarmTicks()});
  if (next == kNoEvent) return now + kTicksPerMillisecond;
  // Keeps the target later than now so idle time moves on: at 1000, an event due at 900 gives
  // 1001.
  return next > now ? next : now + 1;
}

bool RunQueueEmpty() { return Memory::Read32(kRunQueueBits) == 0; }

// Runs until a thread is ready, servicing what can make one ready.
void IdleLoop(uint32_t current, CpuContext* ctx) {
  TryInvokeSwitchCallback(current, 0, ctx);
  Memory::Write32(kCurrentThread, 0);
  OS__SetCurrentContext_801a1e70(kIdleContext);
  // The inner loop waits with interrupts on; the outer test repeats with them off, so the queue is
  // known to be filled in the state the caller goes on with.
  do {
    OS__EnableInterrupts_801a65c0();
    while (RunQueueEmpty()) {
      const bool deterministic = DetClock::detail::g_enabled;
      OsHleInternal::ProcessSleepTimers(ctx);
      OsHooks::PollAudio(ctx);
      // Leaves as soon as a timer or audio has readied a thread, without running the remaining
      // services first.
      if (!RunQueueEmpty()) break;
      OsHooks::PollRetrace(ctx);
      if (!deterministic && GuestFiberManager::s_initialized) GuestFiberManager::ProcessTimerEvents(ctx);
      OsHleInternal::ProcessAlarmQueue(ctx, 8);
      if (!RunQueueEmpty()) break;
      if (deterministic) {
        // Virtual time jumps to the next event here, whereas the other branch waits in real time.
        const uint64_t target = DeterministicIdleTarget();
        DetClock::PaceTo(target);
        DetClock::AdvanceTo(target);
      } else {
        OsHooks::WaitForNextRetracePoll();
      }
    }
    OS__DisableInterrupts_801a65ac();
  } while (RunQueueEmpty());
  OS__ClearContext_801a2098(kIdleContext);
}

}  // namespace

// Picks the most urgent ready thread and switches to it; a nonzero r3 asks to yield. The current
// thread is requeued if still running, its context saved, and the idle loop entered if nothing is
// ready.
void SelectThread_801a9c08(CpuContext* ctx) {
  if (!ctx) ctx = GetPersistentCpuContext();
  const uint32_t yield = ctx->r[3];
  OsHleInternal::ProcessSleepTimers(ctx);
  // A nonzero word here holds off switching.
  if (Memory::Read32(kReschedule) != 0) {
    ctx->r[3] = 0;
    return;
  }
  const uint32_t c = Memory::Read32(kCurrentContext);
  const uint32_t t = Memory::Read32(kCurrentThread);
  // The current context must be the current thread's own, at offset 0 of its record. Past this
  // test t is nonzero.
  if ((c == 0 && t == 0) || c != t) {
    ctx->r[3] = 0;
    return;
  }
  if (Memory::Read16(t + Thread::kState) == Thread::kStateRunning) {
    const int32_t priority = static_cast<int32_t>(Memory::Read32(t + Thread::kPriority));
    // Without a yield, priority 16 keeps running against a best waiting 16 but gives way to 10.
    if (yield == 0 && priority <= static_cast<int32_t>(LeadingZeros(Memory::Read32(kRunQueueBits)))) {
      ctx->r[3] = 0;
      return;
    }
    Memory::Write16(t + Thread::kState, Thread::kStateReady);
    OsHleInternal::LinkThreadOnRunQueue(t, RunQueueIndex(priority));
    OsHleInternal::MarkRunQueuePending(RunQueueIndex(priority));
  }
  bool save = false;
  try {
    // The bit that MirrorInterruptFlag maintains; the context is saved only when it is clear.
    save = !(Memory::Read16(t + Context::kState) & Context::kStateInterruptsEnabled);
  } catch (const Memory::AccessViolation& e) {
    OsLog("SelectThread: failed to read mode flags @0x%x", e.address);
  }
  if (save) {
    ctx->r[3] = t;
    func_8014B0AC(ctx);  // the game's OSSaveContext, as translated code calls it
    // Works like setjmp: zero means just saved, so go on; nonzero means the thread has been
    // resumed, and the call ends.
    if (ctx->r[3] != 0) {
      ctx->r[3] = 0;
      return;
    }
  }
  if (RunQueueEmpty()) IdleLoop(t, ctx);
  Memory::Write32(kRunQueueHint, 0);
  // The bits are read again on each pass because the removals below change them.
  for (uint32_t bits; (bits = Memory::Read32(kRunQueueBits)) != 0;) {
    const uint32_t p = LeadingZeros(bits);
    const uint32_t q = RunQueueOf(p);
    const uint32_t h = Memory::Read32(q + Queue::kHead);
    if (!h) {
      OsLog("SelectThread: ERROR - pending bit set but no thread in queue!");
      // Clears the stale bit; otherwise the loop would find the same empty queue again.
      Memory::Write32(kRunQueueBits, bits & ~RunQueueBit(p));
      continue;
    }
    // Dead threads are taken off the queue and the search starts over.
    if ((Memory::Read16(h + Thread::kState) & Thread::kDeadMask) == 0 || GuestFiberManager::IsTerminated(h)) {
      OsHleInternal::RemoveThreadFromQueue(h);
      continue;
    }
    if (OsHleInternal::PopThreadQueueHead(q, h) == 0) Memory::Write32(kRunQueueBits, bits & ~RunQueueBit(p));
    Memory::Write32(h + Thread::kQueue, 0);
    Memory::Write16(h + Thread::kState, Thread::kStateRunning);
    TryInvokeSwitchCallback(t, h, ctx);
    Memory::Write32(kCurrentThread, h);
    OS__SetCurrentContext_801a1e70(h);
    if (GuestFiberManager::s_initialized) {
      // Gives the thread being left a fiber before the first switch, so that it can be resumed
      // later.
      if (t && GuestFiberManager::s_currentGuestThread == 0 && !GuestFiberManager::HasFiber(t))
        GuestFiberManager::RegisterMainThreadAsFiber(t, ctx);
      if (GuestFiberManager::HasFiber(h)) {
        // Adopted threads share the one fiber: only a thread handing the
        // processor back to itself can go on here.
        if (h != t && GuestFiberManager::RunsOnRunningFiber(h)) Fiber::FatalSharedFiberSwitch(t, h);
        GuestFiberManager::SwitchToThread(h, ctx);
        return;
      }
    }
    // A thread without a fiber is started from the context in its guest record.
    ctx->r[3] = h;
    OS__LoadContext_801a1f58(ctx);
  }
  ctx->r[3] = 0;
}
