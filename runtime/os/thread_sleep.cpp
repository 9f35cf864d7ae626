// Sleep, wake-up and suspension of guest threads.
#include <chrono>
#include <unordered_set>

#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/os/contexts.h"
#include "runtime/os/guest_fiber_manager.h"
#include "runtime/os/interrupts.h"
#include "runtime/os/os_internal.h"
#include "runtime/os/os_records.h"
#include "runtime/os/scheduler.h"
#include "runtime/os/sleep_timers.h"
#include "runtime/os/thread_queue.h"
#include "runtime/os/os_hooks.h"

using Fiber::GuestFiberManager;
using OsHleInternal::OsLog;
using namespace OsRecords;

namespace {

int32_t ReadS32(uint32_t address) { return static_cast<int32_t>(Memory::Read32(address)); }
uint16_t ThreadState(uint32_t thread) { return Memory::Read16(thread + Thread::kState); }

struct UnparkableSleepReports {
  std::unordered_set<uint32_t> reported;
  uint32_t lastQueue = 0;
  std::chrono::steady_clock::time_point firstSeen{};
  bool longWaitLogged = false;
};

void ReportUnparkableSleep(uint32_t queue, uint32_t thread) {
  thread_local UnparkableSleepReports reports;
  const int32_t count = ReadS32(kReschedule);
  if (reports.reported.insert(queue).second) {
    char nesting[64] = "";
    if (count) std::snprintf(nesting, sizeof nesting, " (OSDisableScheduler nesting count %d)", count);
    OsLog("OSSleepThread: thread 0x%x tried to block on wait queue 0x%x but the scheduler could not switch away%s. "
          "Not parking - the caller retries instead of corrupting the wait queue.",
          thread, queue, nesting);
  }
  const auto now = std::chrono::steady_clock::now();
  // A report for a different queue restarts the five seconds. The initial lastQueue of 0 matches
  // no reported queue, since OSSleepThread turns 0 away.
  if (queue != reports.lastQueue) {
    reports.lastQueue = queue;
    reports.firstSeen = now;
    reports.longWaitLogged = false;
    return;
  }
  if (!reports.longWaitLogged && now - reports.firstSeen >= std::chrono::seconds(5)) {
    reports.longWaitLogged = true;
    OsLog("OSSleepThread: wait queue 0x%x has been unsatisfiable for %llds from a non-switchable region. The guest "
          "callback that is blocking here must not block, or the deferred-callback scope around it is wrong.",
          queue,
          static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - reports.firstSeen).count()));
  }
}

// The default thread gets the running host flow as its fiber when it has none.
void AdoptDefaultThreadIfNeeded(uint32_t thread, CpuContext* ctx) {
  if (thread == kDefaultThread && !GuestFiberManager::HasFiber(thread))
    GuestFiberManager::RegisterMainThreadAsFiber(thread, ctx);
}

// Empties the queue from the head, so threads of equal priority reach their run queue in waiting
// order. Fibers are resumed before the scheduler is entered, because SelectThread may pick one of
// these threads right away.
void WakeupThreadQueue(CpuContext* ctx, bool reschedule) {
  const uint32_t queue = ctx->r[3];
  if (!queue) return;
  const uint32_t level = OS__DisableInterrupts_801a65ac();
  bool woke = false;
  // Bounds the loop in case the links form a cycle; after 256 threads the rest stay queued.
  int budget = 256;
  for (uint32_t h; (h = Memory::Read32(queue + Queue::kHead)) != 0;) {
    OsHleInternal::PopThreadQueueHead(queue, h);
    if ((ThreadState(h) & Thread::kDeadMask) != 0 && !GuestFiberManager::IsTerminated(h)) {
      Memory::Write16(h + Thread::kState, Thread::kStateReady);
      // A suspended waiter turns ready but joins no run queue; the OSResumeThread call that ends
      // its suspension finds it ready and queues it then.
      if (ReadS32(h + Thread::kSuspend) <= 0) {
        const uint32_t p = RunQueueIndex(ReadS32(h + Thread::kPriority));
        OsHleInternal::LinkThreadOnRunQueue(h, p);
        if (GuestFiberManager::s_initialized) {
          AdoptDefaultThreadIfNeeded(h, ctx);
          GuestFiberManager::ResumeGuestThread(h);
        }
        OsHleInternal::MarkRunQueuePending(p);
        woke = true;
      }
    } else {
      // PopThreadQueueHead leaves the thread's own fields alone, so they are cleared here to keep
      // RemoveThreadFromQueue from acting on a queue the thread has left.
      Memory::Write32(h + Thread::kQueue, 0);
      Memory::Write32(h + Thread::kLinkNext, 0);
      Memory::Write32(h + Thread::kLinkPrev, 0);
    }
    if (--budget == 0) {
      OsLog("OSWakeupThread: hit safety limit, possible queue cycle at 0x%x", queue);
      break;
    }
  }
  // A wake that reached only suspended or ended threads queued nothing, so it needs no reschedule.
  if (reschedule && woke && !OsHooks::AdvancingRetrace()) {
    ctx->r[3] = 0;
    SelectThread_801a9c08(ctx);
  }
  OS__RestoreInterrupts_801a65d4(static_cast<int32_t>(level));
}

// A suspended thread's readiness or wait position by its effective priority.
void RequeueByEffectivePriority(uint32_t t) {
  // The thread must be on no queue yet, because the insertion overwrites its link fields without
  // unlinking it first.
  const int32_t p = OsHleInternal::ComputeThreadEffectivePriority(t);
  Memory::Write32(t + Thread::kPriority, static_cast<uint32_t>(p));
  OsHleInternal::InsertThreadIntoQueueByPriority(RunQueueOf(RunQueueIndex(p)), t, p);
  Memory::Write32(kRunQueueHint, 1);
}

}  // namespace

void OSSleepThread_HLE_801aa9b8(CpuContext* ctx) {
  if (!ctx) ctx = GetPersistentCpuContext();
  const uint32_t queue = ctx->r[3];
  if (!queue) {
    OsLog("OSSleepThread: null queue pointer!");
    return;
  }
  const uint32_t level = OS__DisableInterrupts_801a65ac();
  uint32_t t = Memory::Read32(kCurrentThread);
  if (!t) {
    if (!Memory::Contains(kDefaultThread, Thread::kSize)) {
      OsLog("OSSleepThread: no current thread and default thread not valid!");
      OS__RestoreInterrupts_801a65d4(static_cast<int32_t>(level));
      return;
    }
    // With no current thread, the running flow is taken to be the default thread, because a wait
    // queue can only hold a thread record.
    Memory::Write32(kCurrentThread, kDefaultThread);
    OS__SetCurrentContext_801a1e70(kDefaultThread);
    if (GuestFiberManager::s_initialized && !GuestFiberManager::HasFiber(kDefaultThread)) {
      OsLog("OSSleepThread: registering default thread 0x%x as fiber", kDefaultThread);
      GuestFiberManager::RegisterMainThreadAsFiber(kDefaultThread, ctx);
    }
    t = kDefaultThread;
  }
  // Tested before the queue is touched: with the scheduler disabled there is no switch, and a
  // thread left queued while it keeps running would be linked a second time at its next sleep.
  if (Memory::Read32(kReschedule) != 0) {
    ReportUnparkableSleep(queue, t);
    OS__RestoreInterrupts_801a65d4(static_cast<int32_t>(level));
    return;
  }
  Memory::Write16(t + Thread::kState, Thread::kStateWaiting);
  Memory::Write32(t + Thread::kQueue, queue);
  OsHleInternal::InsertThreadIntoQueueByPriority(queue, t, ReadS32(t + Thread::kPriority));
  if (GuestFiberManager::s_initialized) GuestFiberManager::SuspendGuestThread(t);
  Memory::Write32(kRunQueueHint, 1);
  ctx->r[3] = 0;
  SelectThread_801a9c08(ctx);
  // A wake-up takes the thread off the queue and changes its state. Finding both unchanged means
  // control came back without one, so the parking is undone and the thread goes on as running;
  // callers must test their condition again.
  if (ThreadState(t) == Thread::kStateWaiting && Memory::Read32(t + Thread::kQueue) == queue) {
    OsHleInternal::UnlinkGuestListNode(t, Thread::kLinkNext, Thread::kLinkPrev, queue + Queue::kHead,
                                       queue + Queue::kTail);
    Memory::Write32(t + Thread::kQueue, 0);
    Memory::Write16(t + Thread::kState, Thread::kStateRunning);
    if (GuestFiberManager::s_initialized && GuestFiberManager::HasFiber(t)) GuestFiberManager::ResumeGuestThread(t);
    ReportUnparkableSleep(queue, t);
  }
  OS__RestoreInterrupts_801a65d4(static_cast<int32_t>(level));
}

void OSWakeupThread_HLE_801aaaa4(CpuContext* ctx) { WakeupThreadQueue(ctx ? ctx : GetPersistentCpuContext(), true); }

void OS_HLE_WakeupThreadNoReschedule(CpuContext* ctx, uint32_t queue) {
  if (!ctx) ctx = GetPersistentCpuContext();
  const uint32_t saved = ctx->r[3];
  ctx->r[3] = queue;
  WakeupThreadQueue(ctx, false);
  ctx->r[3] = saved;
}

void OSSuspendThread_HLE_801aa6a8(CpuContext* ctx) {
  if (!ctx) ctx = GetPersistentCpuContext();
  const uint32_t t = ctx->r[3];
  if (!t) return;
  const uint32_t level = OS__DisableInterrupts_801a65ac();
  const int32_t n = ReadS32(t + Thread::kSuspend) + 1;
  Memory::Write32(t + Thread::kSuspend, static_cast<uint32_t>(n));
  int32_t result = n - 1;
  // Only the step from 0 to 1 changes state and queues; deeper nesting just counts. A count of 2
  // becomes 3, and r3 returns 2.
  if (n == 1) {
    switch (ThreadState(t)) {
      case Thread::kStateReady:
        OsHleInternal::RemoveThreadFromQueue(t);
        break;
      case Thread::kStateRunning:
        Memory::Write32(kRunQueueHint, 1);
        // The thread is now ready with a positive count, which is how ProcessSleepTimers
        // recognises a parked thread.
        Memory::Write16(t + Thread::kState, Thread::kStateReady);
        break;
      case 3:
      case Thread::kStateWaiting: {
        // The queue is read first because RemoveThreadFromQueue clears the field. The waiter stays
        // on its queue at 32, behind priorities 0 to 31, and the mutex owner loses any urgency it
        // had from this waiter.
        const uint32_t q = Memory::Read32(t + Thread::kQueue);
        OsHleInternal::RemoveThreadFromQueue(t);
        Memory::Write32(t + Thread::kPriority, 32);
        if (q) OsHleInternal::InsertThreadIntoQueueByPriority(q, t, 32);
        OsHleInternal::PropagateMutexOwnerPriority(Memory::Read32(t + Thread::kMutex));
        break;
      }
      default:
        break;
    }
    if (GuestFiberManager::s_initialized) GuestFiberManager::SuspendGuestThread(t);
    if (Memory::Read32(kRunQueueHint) != 0) {
      ctx->r[3] = 0;
      SelectThread_801a9c08(ctx);
    }
    result = 0;
  }
  // Written after SelectThread, which uses r3 for its own flag. A thread that suspends itself gets
  // here once it runs again.
  ctx->r[3] = static_cast<uint32_t>(result);
  OS__RestoreInterrupts_801a65d4(static_cast<int32_t>(level));
}

void OSResumeThread_HLE_801aa58c(CpuContext* ctx) {
  if (!ctx) ctx = GetPersistentCpuContext();
  const uint32_t t = ctx->r[3];
  if (!t) return;
  const uint32_t level = OS__DisableInterrupts_801a65ac();
  const int32_t old = ReadS32(t + Thread::kSuspend);
  // A count of 0 or less is written back as 0 and nothing is woken. Otherwise one level is
  // removed: 3 becomes 2, and r3 returns 3.
  if (old <= 0) {
    Memory::Write32(t + Thread::kSuspend, 0);
  } else {
    Memory::Write32(t + Thread::kSuspend, static_cast<uint32_t>(old - 1));
    if (old == 1) {
      // The suspension is over, whoever ended it, so a timer still armed is dropped; left in
      // place, it could later take back an unrelated suspension.
      OsHleInternal::CancelSleepTimer(t);
      OsHleInternal::ClearOutstandingPark(t);
      const uint16_t state = ThreadState(t);
      if (state == Thread::kStateReady) {
        RequeueByEffectivePriority(t);
        if (GuestFiberManager::s_initialized) {
          AdoptDefaultThreadIfNeeded(t, ctx);
          GuestFiberManager::ResumeGuestThread(t);
        }
      } else if (state == Thread::kStateWaiting) {
        // The thread still waits, so it moves from 32 back to its effective priority while its
        // fiber stays suspended until a wake-up. The change then travels to the owner of the mutex
        // it waits on.
        const uint32_t q = Memory::Read32(t + Thread::kQueue);
        OsHleInternal::RemoveThreadFromQueue(t);
        const int32_t p = OsHleInternal::ComputeThreadEffectivePriority(t);
        Memory::Write32(t + Thread::kPriority, static_cast<uint32_t>(p));
        if (q) OsHleInternal::InsertThreadIntoQueueByPriority(q, t, p);
        if (GuestFiberManager::s_initialized) GuestFiberManager::SuspendGuestThread(t);
        OsHleInternal::PropagateMutexOwnerPriority(Memory::Read32(t + Thread::kMutex));
      } else {
        OsLog("OSResumeThread: thread 0x%x reached suspend count 0 in state=%u%s", t, state,
              state == Thread::kStateRunning ? "; recovering as Ready" : "; no wake path - thread lost");
        if (state == Thread::kStateRunning && !GuestFiberManager::IsTerminated(t)) {
          Memory::Write16(t + Thread::kState, Thread::kStateReady);
          RequeueByEffectivePriority(t);
          if (GuestFiberManager::s_initialized) GuestFiberManager::ResumeGuestThread(t);
        }
      }
      if (Memory::Read32(kRunQueueHint) != 0) {
        ctx->r[3] = 0;
        SelectThread_801a9c08(ctx);
      }
    }
  }
  ctx->r[3] = static_cast<uint32_t>(old);
  OS__RestoreInterrupts_801a65d4(static_cast<int32_t>(level));
}

namespace OsHleInternal {

bool IsThpVideoDecoderEntry(uint32_t) { return false; }

uint32_t SetThreadEffectivePriority(uint32_t t, int32_t p) {
  switch (ThreadState(t)) {
    case Thread::kStateReady:
      // The caller must not pass a suspended thread, because a ready one would land on a run queue
      // here; PropagateMutexOwnerPriority tests for that first.
      RemoveThreadFromQueue(t);
      Memory::Write32(t + Thread::kPriority, static_cast<uint32_t>(p));
      InsertThreadIntoQueueByPriority(RunQueueOf(RunQueueIndex(p)), t, p);
      Memory::Write32(kRunQueueHint, 1);
      return 0;
    case Thread::kStateRunning:
      // After a change of priority the running thread may no longer be the most urgent, so the
      // hint asks for a new choice.
      Memory::Write32(kRunQueueHint, 1);
      Memory::Write32(t + Thread::kPriority, static_cast<uint32_t>(p));
      return 0;
    case Thread::kStateWaiting: {
      const uint32_t q = Memory::Read32(t + Thread::kQueue);
      RemoveThreadFromQueue(t);
      Memory::Write32(t + Thread::kPriority, static_cast<uint32_t>(p));
      if (q) InsertThreadIntoQueueByPriority(q, t, p);
      const uint32_t mutex = Memory::Read32(t + Thread::kMutex);
      // Offset 8 holds the mutex's owner, whose own priority may depend on this waiter.
      return mutex ? Memory::Read32(mutex + 8) : 0;
    }
    default:
      return 0;
  }
}

void PropagateMutexOwnerPriority(uint32_t mutex) {
  if (!mutex) return;
  // Follows the chain of owners. If a thread of priority 5 waits on a mutex whose owner has 16,
  // and that owner waits on a mutex whose owner has 20, both owners rise to 5 in turn. The walk
  // ends where the priority does not change, where the owner waits on no mutex, or at a suspended
  // owner, whose priority OSResumeThread derives again.
  for (uint32_t t = Memory::Read32(mutex + 8); t;) {
    if (ReadS32(t + Thread::kSuspend) > 0) return;
    const int32_t e = ComputeThreadEffectivePriority(t);
    if (e == ReadS32(t + Thread::kPriority)) return;
    t = SetThreadEffectivePriority(t, e);
  }
}

}  // namespace OsHleInternal
