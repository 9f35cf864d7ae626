/*
 * Keeps the doubly linked lists of guest threads: the 32 run queues, the wait queues and the
 * active list. A queued thread's kQueue names the queue it is on, and a bit in kRunQueueBits marks
 * a run queue that has threads. LinkThreadOnRunQueue does not set that bit, so MarkRunQueuePending
 * has to go with it. Lower priority numbers are more urgent, and insertion by priority puts them
 * nearer the head.
 */
#include "runtime/os/thread_queue.h"

#include "runtime/core/memory.h"
#include "runtime/os/os_records.h"

namespace OsHleInternal {

using namespace OsRecords;

namespace {

// Links the thread behind the queue's tail.
void AppendThread(uint32_t queue, uint32_t thread) {
  const uint32_t tail = Memory::Read32(queue + Queue::kTail);
  if (tail) {
    Memory::Write32(tail + Thread::kLinkNext, thread);
    Memory::Write32(thread + Thread::kLinkPrev, tail);
  } else {
    Memory::Write32(queue + Queue::kHead, thread);
    Memory::Write32(thread + Thread::kLinkPrev, 0);
  }
  Memory::Write32(thread + Thread::kLinkNext, 0);
  Memory::Write32(queue + Queue::kTail, thread);
}

}  // namespace

void LinkThreadOnRunQueue(uint32_t thread, uint32_t index) {
  const uint32_t q = RunQueueOf(index & 31u);
  AppendThread(q, thread);
  Memory::Write32(thread + Thread::kQueue, q);
}

void MarkRunQueuePending(uint32_t index) {
  Memory::Write32(kRunQueueBits, Memory::Read32(kRunQueueBits) | RunQueueBit(index));
  Memory::Write32(kRunQueueHint, 1);
}

uint32_t PopThreadQueueHead(uint32_t queue, uint32_t head) {
  const uint32_t next = Memory::Read32(head + Thread::kLinkNext);
  if (next) {
    Memory::Write32(next + Thread::kLinkPrev, 0);
    Memory::Write32(queue + Queue::kHead, next);
  } else {
    Memory::Write32(queue + Queue::kTail, 0);
    Memory::Write32(queue + Queue::kHead, 0);
  }
  return next;
}

void InsertThreadIntoQueueByPriority(uint32_t queue, uint32_t thread, int32_t priority) {
  Memory::Write32(thread + Thread::kQueue, queue);
  uint32_t k = Memory::Read32(queue + Queue::kHead);
  // `<=` also steps over equal priorities, which keeps them first come, first served: inserting 16
  // into 8, 16, 20 stops at 20.
  while (k && static_cast<int32_t>(Memory::Read32(k + Thread::kPriority)) <= priority)
    k = Memory::Read32(k + Thread::kLinkNext);
  if (k) {
    Memory::Write32(thread + Thread::kLinkNext, k);
    const uint32_t p = Memory::Read32(k + Thread::kLinkPrev);
    Memory::Write32(k + Thread::kLinkPrev, thread);
    Memory::Write32(thread + Thread::kLinkPrev, p);
    if (p) Memory::Write32(p + Thread::kLinkNext, thread);
    else Memory::Write32(queue + Queue::kHead, thread);
  } else {
    AppendThread(queue, thread);
  }
  // A queue is two 4-byte words, head and tail, so the one 0x40 bytes past kRunQueue has index 8.
  if (IsRunQueue(queue))
    Memory::Write32(kRunQueueBits, Memory::Read32(kRunQueueBits) | RunQueueBit((queue - kRunQueue) / 8));
}

void UnlinkGuestListNode(uint32_t node, uint32_t nextOffset, uint32_t prevOffset, uint32_t headAddress,
                         uint32_t tailAddress) {
  const uint32_t next = Memory::Read32(node + nextOffset);
  const uint32_t prev = Memory::Read32(node + prevOffset);
  // A missing neighbour means the node was at that end, so the list's own tail or head word is
  // written instead. The node must be on the list: for an unlinked node with both links zero, head
  // and tail would be cleared and the other members lost.
  Memory::Write32(next ? next + prevOffset : tailAddress, prev);
  Memory::Write32(prev ? prev + nextOffset : headAddress, next);
  Memory::Write32(node + nextOffset, 0);
  Memory::Write32(node + prevOffset, 0);
}

void UpdatePendingMaskForQueue(uint32_t queue) {
  if (!IsRunQueue(queue) || Memory::Read32(queue + Queue::kHead) != 0) return;
  Memory::Write32(kRunQueueBits, Memory::Read32(kRunQueueBits) & ~RunQueueBit((queue - kRunQueue) / 8));
}

void RemoveThreadFromQueue(uint32_t thread) {
  const uint32_t q = Memory::Read32(thread + Thread::kQueue);
  if (!q) return;
  UnlinkGuestListNode(thread, Thread::kLinkNext, Thread::kLinkPrev, q + Queue::kHead, q + Queue::kTail);
  Memory::Write32(thread + Thread::kQueue, 0);
  UpdatePendingMaskForQueue(q);
}

void RemoveThreadFromList(uint32_t thread) {
  UnlinkGuestListNode(thread, Thread::kLinkActiveNext, Thread::kLinkActivePrev, kActiveThreadHead,
                      kActiveThreadTail);
}

int32_t ComputeThreadEffectivePriority(uint32_t thread) {
  int32_t result = static_cast<int32_t>(Memory::Read32(thread + Thread::kBase));
  for (uint32_t m = Memory::Read32(thread + Thread::kQueueMutexHead); m;
       m = Memory::Read32(m + Mutex::kLinkNext)) {
    // The first waiter is enough, because sleeping threads are queued by priority. With base 16
    // and first waiters at 20 and 10 on two owned mutexes, the result is 10.
    const uint32_t w = Memory::Read32(m + Mutex::kQueueHead);
    if (!w) continue;
    const int32_t p = static_cast<int32_t>(Memory::Read32(w + Thread::kPriority));
    if (p < result) result = p;
  }
  return result;
}

}  // namespace OsHleInternal
