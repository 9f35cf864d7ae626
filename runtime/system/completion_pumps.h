// The console services' completion queues that every alarm pass drains.
#pragma once

#include <cstddef>
#include <cstdint>

struct CpuContext;

// One queued guest callback: it runs with the result in r3 and the argument in
// r4 (the command block of a NAND call, the user data of an I/O call).
struct PendingNandCallback {
  uint32_t callback;
  int32_t result;
  uint32_t argument;
};

// Finished network jobs: results written, waiters woken, callbacks queued.
bool Network_HLE_ProcessCompletions(CpuContext* ctx);
// Appends to the completion queue; a callback of 0 is ignored.
void NandQueueIosCallback(uint32_t callback, int32_t result, uint32_t argument);
// Runs up to max(count, 64) queued callbacks on copies of ctx (the persistent
// context when null); false for count <= 0, an empty queue or a re-entry.
bool NandProcessPendingCallbacks(CpuContext* ctx, int count);
size_t PendingNandCallbackCount();
