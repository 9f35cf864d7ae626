// The video interface's retrace clock as the guest scheduler drives it.
#pragma once

#include <cstdint>

struct CpuContext;

// Runs every retrace that has fallen due, at most 8 per call.
void VI_HLE_PollRetrace(CpuContext* ctx);
// Starts the clock if needed and runs the step for the next retrace at once.
bool VI_HLE_ForceRetrace(CpuContext* ctx);
// Guest tick of the next retrace; all ones while the clock has not started.
uint64_t VI_HLE_DetNextRetraceTicks();
// Sleeps towards the next retrace deadline, never longer than 1 ms.
void VI_HLE_WaitForNextRetracePoll();
// True while the retrace step runs its callbacks.
bool VI_HLE_IsAdvancingRetrace();

// The registered VI initialisation replacements (the clock starts at the first VI call).
void VIInit_HLE_801b94a4(CpuContext* ctx);
void __VIInit_HLE_801b9294(CpuContext* ctx);
