/*
 * Implements mutexes and bounded message queues directly on guest records, taking arguments from
 * r3 to r5 of the context. Lock, unlock, send, jam and receive turn interrupts off while they test
 * and change a record, then restore the level they found. A thread that cannot go on sleeps on the
 * queue inside the record and tests again when it wakes, because another thread may have got there
 * first. The operation that changes the condition wakes that queue: unlock wakes lockers, receive
 * wakes senders, and send or jam wakes receivers.
 */
#include "runtime/os/mutexes_and_queues.h"

#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/os/interrupts.h"
#include "runtime/os/os_records.h"
#include "runtime/os/scheduler.h"
#include "runtime/os/thread_queue.h"

using namespace OsRecords;

namespace {

// OSMutex
constexpr uint32_t kMutexQueue = 0;
// The owner word is zero while the mutex is free; the count is the owner's nesting depth, and the
// two links chain the mutexes held by one thread.
constexpr uint32_t kMutexThread = 8;
constexpr uint32_t kMutexCount = 12;
constexpr uint32_t kMutexLinkNext = 16;
constexpr uint32_t kMutexLinkPrev = 20;

// OSMessageQueue
constexpr uint32_t kQueueSend = 0;
constexpr uint32_t kQueueReceive = 8;
constexpr uint32_t kMsgArray = 16;
constexpr uint32_t kMsgCount = 20;
constexpr uint32_t kFirstIndex = 24;
constexpr uint32_t kUsedCount = 28;

int32_t S32(uint32_t address) { return int32_t(Memory::Read32(address)); }
void WriteS32(uint32_t address, int32_t v) { Memory::Write32(address, uint32_t(v)); }

// Overwrites r3 with the queue address, so callers copy their arguments to locals before sleeping
// and set their result afterwards.
void Sleep(CpuContext* ctx, uint32_t queue) {
  ctx->r[3] = queue;
  OSSleepThread_HLE_801aa9b8(ctx);
}

void WakeAll(CpuContext* ctx, uint32_t queue) {
  ctx->r[3] = queue;
  OSWakeupThread_HLE_801aaaa4(ctx);
}

// Lends priority p along the chain of owners that are themselves blocked.
void Promote(uint32_t owner, int32_t p) {
  // A smaller number is the more urgent priority. With p = 8, an owner at 16 is raised and the
  // walk moves to the thread the call returns; an owner already at 8 or 5, or a suspended one,
  // ends it, as does a zero.
  for (uint32_t h = owner; h;) {
    if (S32(h + Thread::kSuspend) > 0 || p >= S32(h + Thread::kPriority)) break;
    h = OsHleInternal::SetThreadEffectivePriority(h, p);
  }
}

bool Full(uint32_t queue) {
  // With capacity 4, a used count of 3 still has room and 4 is full. The arithmetic is unsigned,
  // so a capacity of 0 wraps to the largest value and does not count as full; PutMessage then
  // stores nothing.
  return Memory::Read32(queue + kUsedCount) > Memory::Read32(queue + kMsgCount) - 1;
}

// Shared body of send and jam, which differ only in the slot used. Sets r3 to 1 when done, or to 0
// when a full queue may not block or an access fails; a null queue returns with r3 still 0.
void PutMessage(CpuContext* ctx, const char* operation, bool jam) {
  if (!ctx) ctx = GetPersistentCpuContext();
  const uint32_t queue = ctx->r[3];
  if (queue == 0) return;
  const uint32_t message = ctx->r[4];
  const bool block = ctx->r[5] & 1;
  const uint32_t level = OS__DisableInterrupts_801a65ac();
  try {
    // Tested again after each sleep, since another sender may have filled the freed slot.
    while (Full(queue)) {
      if (!block) {
        ctx->r[3] = 0;
        // This early return bypasses the restore at the end, so it needs its own.
        OS__RestoreInterrupts_801a65d4(int32_t(level));
        return;
      }
      Sleep(ctx, queue + kQueueSend);
    }
    const int32_t count = S32(queue + kMsgCount);
    // Skips the modulo and the store when the capacity is zero.
    if (count != 0) {
      const int32_t first = S32(queue + kFirstIndex), used = S32(queue + kUsedCount);
      const uint32_t array = Memory::Read32(queue + kMsgArray);
      if (jam) {
        // Steps the first index back one slot, wrapping at the start: with capacity 4, first 0
        // becomes 3 and first 3 becomes 2. The message is then the next one received.
        const int32_t i = first == 0 ? count - 1 : first - 1;
        Memory::Write32(array + 4 * uint32_t(i), message);
        WriteS32(queue + kFirstIndex, i);
      } else {
        // Appends after the used entries: with capacity 4, first 3 and used 2, the slot is 5 % 4 =
        // 1.
        Memory::Write32(array + 4 * uint32_t((first + used) % count), message);
      }
      WriteS32(queue + kUsedCount, used + 1);
    }
    WakeAll(ctx, queue + kQueueReceive);
    ctx->r[3] = 1;
  } catch (const Memory::AccessViolation& e) {
    LogMemoryError("os", operation, e);
    ctx->r[3] = 0;
  }
  OS__RestoreInterrupts_801a65d4(int32_t(level));
}

}  // namespace

void OSLockMutex_HLE_801a7ee4(CpuContext* ctx) {
  if (!ctx) ctx = GetPersistentCpuContext();
  const uint32_t m = ctx->r[3];
  if (m == 0) return;
  const uint32_t level = OS__DisableInterrupts_801a65ac();
  const uint32_t t = Memory::Read32(kCurrentThread);
  if (t == 0) {
    OS__RestoreInterrupts_801a65d4(int32_t(level));
    return;
  }
  for (;;) {
    const uint32_t owner = Memory::Read32(m + kMutexThread);
    if (owner == 0) {
      Memory::Write32(m + kMutexThread, t);
      // Adding one gives a depth of 1 because a free mutex has count 0; unlock keeps this true by
      // clearing the owner only when the count reaches 0.
      WriteS32(m + kMutexCount, S32(m + kMutexCount) + 1);
      // Appends the mutex to the tail of the thread's held list, which unlock later removes it
      // from.
      const uint32_t tail = Memory::Read32(t + Thread::kQueueMutexTail);
      if (tail) {
        Memory::Write32(tail + kMutexLinkNext, m);
        Memory::Write32(m + kMutexLinkPrev, tail);
      } else {
        Memory::Write32(t + Thread::kQueueMutexHead, m);
        Memory::Write32(m + kMutexLinkPrev, 0);
      }
      Memory::Write32(m + kMutexLinkNext, 0);
      Memory::Write32(t + Thread::kQueueMutexTail, m);
      break;
    }
    if (owner == t) {
      WriteS32(m + kMutexCount, S32(m + kMutexCount) + 1);
      break;
    }
    // Marks which mutex this thread waits for while it sleeps; the owner is then lent this
    // thread's priority so that it can reach its unlock sooner.
    Memory::Write32(t + Thread::kMutex, m);
    Promote(owner, S32(t + Thread::kPriority));
    Sleep(ctx, m + kMutexQueue);
    Memory::Write32(t + Thread::kMutex, 0);  // it may have been taken again by another woken waiter
  }
  OS__RestoreInterrupts_801a65d4(int32_t(level));
}

void OSUnlockMutex_HLE_801a7fc0(CpuContext* ctx) {
  if (!ctx) ctx = GetPersistentCpuContext();
  const uint32_t m = ctx->r[3];
  if (m == 0) return;
  const uint32_t level = OS__DisableInterrupts_801a65ac();
  const uint32_t t = Memory::Read32(kCurrentThread);
  // A call from a thread that is not the owner changes nothing.
  if (t != 0 && Memory::Read32(m + kMutexThread) == t) {
    const int32_t n = S32(m + kMutexCount) - 1;
    WriteS32(m + kMutexCount, n);
    if (n == 0) {
      // Unlinking comes before the priority is recomputed, so waiters on this mutex no longer
      // count towards it.
      OsHleInternal::UnlinkGuestListNode(m, kMutexLinkNext, kMutexLinkPrev, t + Thread::kQueueMutexHead,
                                         t + Thread::kQueueMutexTail);
      Memory::Write32(m + kMutexThread, 0);
      // A priority below the base number was raised by inheritance, for example 8 against a base
      // of 16; otherwise there is nothing to give back.
      if (S32(t + Thread::kPriority) < S32(t + Thread::kBase))
        WriteS32(t + Thread::kPriority, OsHleInternal::ComputeThreadEffectivePriority(t));
      WakeAll(ctx, m + kMutexQueue);
    }
  }
  OS__RestoreInterrupts_801a65d4(int32_t(level));
}

void OS__InitMessageQueue_HLE_801a72fc(CpuContext* ctx) {
  if (!ctx) ctx = GetPersistentCpuContext();
  const uint32_t q = ctx->r[3];
  if (q == 0) return;
  try {
    // Clears the four words at offsets 0 to 12, which are the heads and tails of the send and
    // receive wait queues.
    for (uint32_t off = 0; off < kMsgArray; off += 4) Memory::Write32(q + off, 0);
    Memory::Write32(q + kMsgArray, ctx->r[4]);
    Memory::Write32(q + kMsgCount, ctx->r[5]);
    Memory::Write32(q + kFirstIndex, 0);
    Memory::Write32(q + kUsedCount, 0);
  } catch (const Memory::AccessViolation& e) {
    LogMemoryError("os", "OS__InitMessageQueue", e);
  }
}

void OS__SendMessage_HLE_801a735c(CpuContext* ctx) { PutMessage(ctx, "OS__SendMessage", false); }
void OS__JamMessage_HLE_801a7500(CpuContext* ctx) { PutMessage(ctx, "OS__JamMessage", true); }

void OS__ReceiveMessage_HLE_801a7424(CpuContext* ctx) {
  if (!ctx) ctx = GetPersistentCpuContext();
  const uint32_t queue = ctx->r[3];
  if (queue == 0) return;
  const uint32_t store = ctx->r[4];
  const bool block = ctx->r[5] & 1;
  const uint32_t level = OS__DisableInterrupts_801a65ac();
  try {
    while (S32(queue + kUsedCount) == 0) {
      if (!block) {
        ctx->r[3] = 0;
        OS__RestoreInterrupts_801a65d4(int32_t(level));
        return;
      }
      Sleep(ctx, queue + kQueueReceive);
    }
    uint32_t message = 0;
    const int32_t count = S32(queue + kMsgCount), used = S32(queue + kUsedCount);
    if (count != 0 && used != 0) {
      const int32_t first = S32(queue + kFirstIndex);
      message = Memory::Read32(Memory::Read32(queue + kMsgArray) + 4 * uint32_t(first));
      // The first index wraps at the capacity: with capacity 4, first 3 becomes 0.
      WriteS32(queue + kFirstIndex, (first + 1) % count);
      WriteS32(queue + kUsedCount, used - 1);
    }
    // With a zero store address the message is still taken off the queue, just not delivered.
    if (store) Memory::Write32(store, message);
    WakeAll(ctx, queue + kQueueSend);
    ctx->r[3] = 1;
  } catch (const Memory::AccessViolation& e) {
    LogMemoryError("os", "OS__ReceiveMessage", e);
    ctx->r[3] = 0;
  }
  OS__RestoreInterrupts_801a65d4(int32_t(level));
}
