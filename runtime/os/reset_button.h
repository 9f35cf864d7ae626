#pragma once
struct CpuContext;
// OSGetResetButtonState: the reset button is never pressed; the per-frame poll
// doubles as the guest profiler's frame hook.
void OSGetResetButtonState_Gc(CpuContext* ctx);
