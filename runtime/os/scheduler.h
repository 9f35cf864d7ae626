// The guest scheduler and the thread replacements that move guest threads
// between waiting, ready, running and suspended. All of it runs on the host
// thread that runs guest code; a null context means the persistent one.
#pragma once

#include <cstdint>

struct CpuContext;

// r3 = yield flag; r3 = 0 when no switch took place. Becomes the idle loop
// while no thread is ready. Returns when this thread runs again.
void SelectThread_801a9c08(CpuContext* ctx);

// r3 = wait queue.
void OSSleepThread_HLE_801aa9b8(CpuContext* ctx);
void OSWakeupThread_HLE_801aaaa4(CpuContext* ctx);
// The wake-up without a reschedule, for host code; ctx's r3 is kept.
void OS_HLE_WakeupThreadNoReschedule(CpuContext* ctx, uint32_t queue);
// r3 = thread; r3 = previous suspend count.
void OSSuspendThread_HLE_801aa6a8(CpuContext* ctx);
void OSResumeThread_HLE_801aa58c(CpuContext* ctx);

namespace OsHleInternal {
bool IsThpVideoDecoderEntry(uint32_t entry);
// Moves a thread to priority p on its queue; returns the owner of the mutex
// it waits on when the change must travel further, else 0.
uint32_t SetThreadEffectivePriority(uint32_t thread, int32_t priority);
// Re-derives the owner's priority after one of the mutex's waiters changed.
void PropagateMutexOwnerPriority(uint32_t mutex);
}  // namespace OsHleInternal
