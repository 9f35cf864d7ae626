// The console services' completion queues that every alarm pass drains.
#pragma once

struct CpuContext;

// Finished network jobs: results written, waiters woken, callbacks queued.
bool Network_HLE_ProcessCompletions(CpuContext* ctx);
// Up to max(limit, 64) queued NAND completions; false for limit <= 0.
bool NandProcessPendingCallbacks(CpuContext* ctx, int limit);
