// The video interface: the retrace clock the guest scheduler drives, the
// entry points of the display copy and GX initialisation, and the SDK's VI
// functions replaced for the game.
#pragma once

#include <cstdint>

struct CpuContext;

// Runs every retrace that has fallen due, at most 8 per call, presenting.
void VI_HLE_PollRetrace(CpuContext* ctx);
// Starts the clock if needed and runs the step for the next retrace at once.
bool VI_HLE_ForceRetrace(CpuContext* ctx);
// Guest tick of the next retrace; all ones while the clock has not started.
uint64_t VI_HLE_DetNextRetraceTicks();
// Sleeps towards the next retrace deadline, never longer than 1 ms.
void VI_HLE_WaitForNextRetracePoll();
// True while the retrace step runs.
bool VI_HLE_IsAdvancingRetrace();
// A display copy produced the frame buffer at `address`.
void VI_HLE_SetXfbReady(uint32_t address);
// Re-applies the display-copy source and destination of the last VIConfigure.
void VI_HLE_ApplyDisplayCopyForMode();

// The registered replacements (r3 in, r3 out).
void VIInit_HLE_801b94a4(CpuContext* ctx);
void __VIInit_HLE_801b9294(CpuContext* ctx);
void VISetPostRetraceCallback_HLE_801b9138(CpuContext* ctx);
void VIConfigure_HLE_801b9f6c(CpuContext* ctx);
void VIFlush_HLE_801ba9a4(CpuContext* ctx);
void VISetNextFrameBuffer_HLE_801baab8(CpuContext* ctx);
void VISetBlack_HLE_801bab2c(CpuContext* ctx);
void VIGetRetraceCount_HLE_801baba4(CpuContext* ctx);
void VIGetCurrentLine_HLE_801bac48(CpuContext* ctx);
void VIWaitForRetrace_HLE_801b99ec(CpuContext* ctx);
// Provided, not registered for this game.
void VISetPreRetraceCallback_HLE_801b90f4(CpuContext* ctx);
void VIGetNextFrameBuffer_HLE_801bab24(CpuContext* ctx);
void VIGetNextField_HLE_801babac(CpuContext* ctx);
void VIGetDTVStatus_HLE_801bad38(CpuContext* ctx);
void VIGetScanMode_HLE(CpuContext* ctx);
void VIInit_caseD_0_HLE_801b9934(CpuContext* ctx);
void VIInit_caseD_1_HLE_801b993c(CpuContext* ctx);
void VIInit_caseD_2_HLE_801b9944(CpuContext* ctx);

// The translated functions' names, forwarding to the replacements.
void func_80155E08(CpuContext* ctx);
void func_80155C08(CpuContext* ctx);
void func_80155b24(CpuContext* ctx);
void func_80156780(CpuContext* ctx);
void func_8015733C(CpuContext* ctx);
void func_8015746C(CpuContext* ctx);
void func_801574E0(CpuContext* ctx);
void func_8015755C(CpuContext* ctx);
void func_801575CC(CpuContext* ctx);
void func_801562B8(CpuContext* ctx);
