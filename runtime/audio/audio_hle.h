// The audio subsystem's poll and next-event time, driven by the guest
// scheduler's idle loop.
#pragma once

#include <cstdint>

struct CpuContext;

void Audio_HLE_Poll(CpuContext* ctx);
// Guest tick of the next audio DMA callback; all ones while audio DMA is stopped.
uint64_t Audio_HLE_DetNextEventTicks();

namespace AxDspHle {
// Stops and joins the AX mix worker when one runs; never fails.
void ShutdownMixWorker();
}  // namespace AxDspHle
