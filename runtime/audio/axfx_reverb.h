// The AXFX library's standard reverb (expanded form) as a host AUX callback:
// r3 the AUX buffer set, r4 the reverb record; everything it keeps lives in
// the guest record and its delay lines. Bound to no guest address: the game
// runs its own translated reverb.
#pragma once

struct CpuContext;

void AXFXReverbStdExpCallback_8012b830(CpuContext* ctx);
