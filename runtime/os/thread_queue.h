// Queue primitives over the guest's thread records. Everything runs on the one
// host thread that runs guest code, so nothing here locks; guest access
// failures propagate to the caller.
#pragma once

#include <cstdint>

namespace OsHleInternal {

// Appends at the tail of RunQueue[index]; leaves RunQueueBits and state alone.
void LinkThreadOnRunQueue(uint32_t thread, uint32_t index);
// Sets the queue's bit in RunQueueBits and RunQueueHint = 1.
void MarkRunQueuePending(uint32_t index);
// Removes `head` from the queue; returns the new head (0 when empty). The
// popped thread's own links and `queue` are left as they were.
uint32_t PopThreadQueueHead(uint32_t queue, uint32_t head);
// By priority, behind threads of equal priority; marks a run queue's bit.
void InsertThreadIntoQueueByPriority(uint32_t queue, uint32_t thread, int32_t priority);
void RemoveThreadFromQueue(uint32_t thread);
void UnlinkGuestListNode(uint32_t node, uint32_t nextOffset, uint32_t prevOffset, uint32_t headAddress,
                         uint32_t tailAddress);
// Off the active-thread list.
void RemoveThreadFromList(uint32_t thread);
void UpdatePendingMaskForQueue(uint32_t queue);
int32_t ComputeThreadEffectivePriority(uint32_t thread);

}  // namespace OsHleInternal
