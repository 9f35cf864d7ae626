#pragma once
struct CpuContext;
// OSGetResetButtonState: the reset button is never pressed.
void OSGetResetButtonState_Gc(CpuContext* ctx);
