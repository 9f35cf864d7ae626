/*
 * Replaces the guest calls that create, end, join and detach threads, working on the guest's
 * thread records and informing the fiber manager of the changes. A new thread is ready but
 * suspended, so it needs a resume before it can run. Exit and cancel share one termination path,
 * which drops a detached thread from the active list at once and leaves any other moribund until a
 * join or detach collects it. Joiners sleep on the thread's join queue, which termination and
 * detach both wake. Nested calls overwrite ctx's registers, so arguments are read out before such
 * calls and results are written to r3 after them.
 */
#include "runtime/os/thread_lifecycle.h"

#include "runtime/core/cpu_context.h"
#include "runtime/core/indirect_dispatch.h"
#include "runtime/core/memory.h"
#include "runtime/os/contexts.h"
#include "runtime/os/guest_fiber_manager.h"
#include "runtime/os/interrupts.h"
#include "runtime/os/os_internal.h"
#include "runtime/os/os_records.h"
#include "runtime/os/scheduler.h"
#include "runtime/os/thread_queue.h"

using Fiber::GuestFiberManager;
using namespace OsRecords;

namespace {

// Guest addresses of the game the creation replacement was written for; this
// game does not register it.
constexpr uint32_t kInitContextRoutine = 0x8026E058;
constexpr uint32_t kThreadReturnAddress = 0x8027510C;
constexpr uint32_t kFloatingExceptionsFlag = 0x804F5270;
constexpr uint32_t kFloatingExceptionBits = 0x80277530;
// The game's routine that releases every mutex a thread still owns.
constexpr uint32_t kReleaseOwnedMutexes = 0x8014E510;
constexpr uint32_t kStackMagic = 0xDEADBABE;
constexpr uint32_t kDefaultHid2 = 0x10000000;

uint16_t StateOf(uint32_t t) { return Memory::Read16(t + Thread::kState); }

void UnlinkActive(uint32_t t) {
  OsHleInternal::UnlinkGuestListNode(t, Thread::kLinkActiveNext, Thread::kLinkActivePrev, kActiveThreadHead,
                                     kActiveThreadTail);
}

void WakeAll(CpuContext* ctx, uint32_t queue) {
  ctx->r[3] = queue;
  OSWakeupThread_HLE_801aaaa4(ctx);
}

// The state is final before the joiners are woken, because a woken OSJoinThread looks for moribund
// to decide whether it joined. With storeValue false the value word keeps what it held, which is
// 0xFFFFFFFF from creation unless something else wrote it.
void TerminateThreadCommon(CpuContext* ctx, uint32_t thread, bool storeValue, uint32_t value) {
  OS__ClearContext_801a2098(thread);
  const bool detached = Memory::Read16(thread + Thread::kAttr) & Thread::kAttrDetached;
  if (detached) {
    // No join collects a detached thread, so it leaves the active list now; otherwise OSJoinThread
    // or OSDetachThread unlinks it later.
    UnlinkActive(thread);
  } else if (storeValue) {
    Memory::Write32(thread + Thread::kVal, value);
  }
  Memory::Write16(thread + Thread::kState, detached ? Thread::kStateNone : Thread::kStateMoribund);
  if (GuestFiberManager::s_initialized)
    GuestFiberManager::ExitGuestThread(thread, detached ? Fiber::ThreadState::Waiting : Fiber::ThreadState::Finished);
  {
    CpuContextScope scope(ctx);
    ctx->r[3] = thread;
    InvokeIndirectCpu(kReleaseOwnedMutexes, ctx);
  }
  WakeAll(ctx, thread + Thread::kQueueJoinHead);
}

// Interrupts disabled for the scope's life, restored on every exit path.
struct InterruptsOff {
  InterruptsOff() : level(OS__DisableInterrupts_801a65ac()) {}
  ~InterruptsOff() { OS__RestoreInterrupts_801a65d4(int32_t(level)); }
  uint32_t level;
};

}  // namespace

void OSCreateThread_HLE_801a9e84(CpuContext* ctx) {
  if (!ctx) ctx = GetPersistentCpuContext();
  const uint32_t priority = ctx->r[8];
  // The comparison is unsigned, so a negative priority fails as well: -1 reads as 0xFFFFFFFF.
  if (priority > 31) {
    OsHleInternal::OsLog("OSCreateThread: invalid priority %d", int32_t(priority));
    ctx->r[3] = 0;
    return;
  }
  const uint32_t thread = ctx->r[3], entry = ctx->r[4], parameter = ctx->r[5], stack = ctx->r[6], size = ctx->r[7],
                 attr = ctx->r[9];
  if (GuestFiberManager::s_initialized) {
    GuestFiberManager::CreateGuestFiber(thread, entry, parameter, stack);
    if (Fiber::GuestFiber* fiber = GuestFiberManager::GetFiber(thread))
      fiber->context.hid2 = ctx->hid2 ? ctx->hid2 : kDefaultHid2;
  }
  bool interruptsOff = false;
  uint32_t level = 0;
  try {
    Memory::Write16(thread + Thread::kState, Thread::kStateReady);
    Memory::Write16(thread + Thread::kAttr, uint16_t(attr & Thread::kAttrDetached));
    Memory::Write32(thread + Thread::kBase, priority);
    Memory::Write32(thread + Thread::kPriority, priority);
    // A count of 1 keeps the new thread off the run queues until OSResumeThread brings it to 0 and
    // queues the thread.
    Memory::Write32(thread + Thread::kSuspend, 1);
    Memory::Write32(thread + Thread::kVal, 0xFFFFFFFF);
    Memory::Write32(thread + Thread::kMutex, 0);
    Memory::Write32(thread + Thread::kQueueJoinTail, 0);
    Memory::Write32(thread + Thread::kQueueJoinHead, 0);
    Memory::Write32(thread + Thread::kQueueMutexTail, 0);
    Memory::Write32(thread + Thread::kQueueMutexHead, 0);
    // Rounds down to 8 bytes and clears the two words below: a stack top of 0x80500004 gives sp
    // 0x80500000, and 0x804FFFF8 is passed on in r5. The zero word at that address ends the chain
    // of stack frames.
    const uint32_t sp = stack & ~7u;
    Memory::Write32(sp - 8, 0);
    Memory::Write32(sp - 4, 0);
    {
      CpuContextScope scope(ctx);
      ctx->r[3] = thread;
      ctx->r[4] = entry;
      ctx->r[5] = sp - 8;
      InvokeIndirectCpu(kInitContextRoutine, ctx);
    }
    // This and the next write follow the init routine so that nothing it stores replaces them. The
    // entry function returns to the address in LR, and offset 12 is r3, the fourth 4-byte
    // register, where its parameter is expected.
    Memory::Write32(thread + Context::kLr, kThreadReturnAddress);
    Memory::Write32(thread + Context::kGpr + 12, parameter);
    Memory::Write32(thread + Thread::kStackBase, stack);
    Memory::Write32(thread + Thread::kStackEnd, stack - size);
    // The marker sits in the stack's lowest word; the stack grows down, so an overrun reaches it.
    Memory::Write32(stack - size, kStackMagic);
    Memory::Write32(thread + Thread::kError, 0);
    Memory::Write32(thread + Thread::kSpecific0, 0);
    Memory::Write32(thread + Thread::kSpecific1, 0);
    uint32_t flag = 0;
    if (Memory::TryRead32(kFloatingExceptionsFlag, flag) && flag != 0) {
      // 0x900 sets FE0 and FE1 in the saved MSR, which enable floating-point exceptions. In the
      // FPSCR value below, 0xF8 keeps the five exception enable bits and 4 sets non-IEEE mode.
      Memory::Write32(thread + Context::kSrr1, Memory::Read32(thread + Context::kSrr1) | 0x900);
      Memory::Write16(thread + Context::kState, Memory::Read16(thread + Context::kState) | 0x0001);
      uint32_t bits = 0;
      if (Memory::TryRead32(kFloatingExceptionBits, bits)) Memory::Write32(thread + Context::kFpscr, (bits & 0xF8) | 4);
    }
    // Interrupts are off only around the list update; the flag tells the handler below whether
    // there is a level to restore.
    level = OS__DisableInterrupts_801a65ac();
    interruptsOff = true;
    const uint32_t tail = Memory::Read32(kActiveThreadTail);
    if (tail) Memory::Write32(tail + Thread::kLinkActiveNext, thread);
    else Memory::Write32(kActiveThreadHead, thread);
    Memory::Write32(thread + Thread::kLinkActivePrev, tail);
    Memory::Write32(thread + Thread::kLinkActiveNext, 0);
    Memory::Write32(kActiveThreadTail, thread);
    OS__RestoreInterrupts_801a65d4(int32_t(level));
    ctx->r[3] = 1;
  } catch (const Memory::AccessViolation& e) {
    LogMemoryError("os", "OSCreateThread", e);
    if (interruptsOff) OS__RestoreInterrupts_801a65d4(int32_t(level));
    ctx->r[3] = 0;
  }
}

void OSExitThread_HLE_801aa0f0(CpuContext* ctx) {
  if (!ctx) ctx = GetPersistentCpuContext();
  const uint32_t value = ctx->r[3];
  InterruptsOff off;
  try {
    const uint32_t t = Memory::Read32(kCurrentThread);
    if (t == 0) return;
    TerminateThreadCommon(ctx, t, true, value);
    Memory::Write32(kRunQueueHint, 1);
    ctx->r[3] = 0;
    SelectThread_801a9c08(ctx);
  } catch (const Memory::AccessViolation& e) {
    LogMemoryError("os", "OSExitThread", e);
  }
}

void OSCancelThread_HLE_801aa1d4(CpuContext* ctx) {
  if (!ctx) ctx = GetPersistentCpuContext();
  const uint32_t thread = ctx->r[3];
  if (thread == 0) return;
  InterruptsOff off;
  try {
    // A queued thread must leave its run or wait queue before it is terminated, or a later pop
    // would still find it there. For a running thread the hint is set instead, which leads to the
    // reschedule below. Threads in the remaining states are left untouched.
    const uint16_t s = StateOf(thread);
    if (s == Thread::kStateWaiting) {
      OsHleInternal::RemoveThreadFromQueue(thread);
    } else if (s == Thread::kStateRunning) {
      Memory::Write32(kRunQueueHint, 1);
    } else if (s == Thread::kStateReady) {
      // A suspended ready thread is on no queue.
      if (int32_t(Memory::Read32(thread + Thread::kSuspend)) <= 0) OsHleInternal::RemoveThreadFromQueue(thread);
    } else {
      return;
    }
    TerminateThreadCommon(ctx, thread, false, 0);
    if (Memory::Read32(kRunQueueHint) != 0) {
      ctx->r[3] = 0;
      SelectThread_801a9c08(ctx);
    }
  } catch (const Memory::AccessViolation& e) {
    LogMemoryError("os", "OSCancelThread", e);
  }
}

void OSJoinThread_HLE_801aa3ac(CpuContext* ctx) {
  if (!ctx) ctx = GetPersistentCpuContext();
  const uint32_t thread = ctx->r[3];
  if (thread == 0) return;
  const uint32_t out = ctx->r[4];
  uint32_t result = 0;
  {
    InterruptsOff off;
    try {
      const bool detached = Memory::Read16(thread + Thread::kAttr) & Thread::kAttrDetached;
      // A second joiner finds the queue occupied and does not wait.
      if (!detached && StateOf(thread) != Thread::kStateMoribund &&
          Memory::Read32(thread + Thread::kQueueJoinHead) == 0) {
        // The sleep ends when the thread terminates or is detached, or at once when OSSleepThread
        // cannot park. The state is therefore read anew below: only moribund counts as joined, and
        // anything else gives r3 = 0.
        ctx->r[3] = thread + Thread::kQueueJoinHead;
        OSSleepThread_HLE_801aa9b8(ctx);
      }
      if (StateOf(thread) == Thread::kStateMoribund) {
        if (out) Memory::Write32(out, Memory::Read32(thread + Thread::kVal));
        UnlinkActive(thread);
        // With the state set to none, a second join cannot find the thread moribund and unlink it
        // again.
        Memory::Write16(thread + Thread::kState, Thread::kStateNone);
        result = 1;
      }
    } catch (const Memory::AccessViolation& e) {
      LogMemoryError("os", "OSJoinThread", e);
      result = 0;
    }
  }
  ctx->r[3] = result;
}

void OSDetachThread_HLE_801aa4ec(CpuContext* ctx) {
  if (!ctx) ctx = GetPersistentCpuContext();
  const uint32_t thread = ctx->r[3];
  if (thread == 0) return;
  InterruptsOff off;
  try {
    Memory::Write16(thread + Thread::kAttr, Memory::Read16(thread + Thread::kAttr) | Thread::kAttrDetached);
    // A thread that has already ended is collected here in place of a join; for a live one, the
    // attribute set above makes its termination do the unlinking.
    if (StateOf(thread) == Thread::kStateMoribund) {
      UnlinkActive(thread);
      Memory::Write16(thread + Thread::kState, Thread::kStateNone);
      if (GuestFiberManager::s_initialized) GuestFiberManager::ExitGuestThread(thread, Fiber::ThreadState::Waiting);
    }
    // Joiners wake to a state that is not moribund and report failure.
    WakeAll(ctx, thread + Thread::kQueueJoinHead);
  } catch (const Memory::AccessViolation& e) {
    LogMemoryError("os", "OSDetachThread", e);
  }
}
