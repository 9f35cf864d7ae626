// Creation, exit, cancellation, join and detach of guest threads over the
// SDK's OSThread records; creation also gives the thread a host fiber.
#pragma once

struct CpuContext;

// r3 thread, r4 entry, r5 parameter, r6 stack top, r7 stack size, r8 priority, r9 attr; r3 = 1 or 0.
void OSCreateThread_HLE_801a9e84(CpuContext* ctx);
// r3 exit value.
void OSExitThread_HLE_801aa0f0(CpuContext* ctx);
// r3 thread.
void OSCancelThread_HLE_801aa1d4(CpuContext* ctx);
// r3 thread, r4 word for the exit value (0 for none); r3 = 1 joined, 0 not.
void OSJoinThread_HLE_801aa3ac(CpuContext* ctx);
// r3 thread.
void OSDetachThread_HLE_801aa4ec(CpuContext* ctx);
