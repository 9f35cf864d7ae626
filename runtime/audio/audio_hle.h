// The audio interface's timing: polled whenever the guest waits, it turns
// elapsed time (host time, or the deterministic clock's ticks) into due DMA
// blocks, plays each and runs the game's DMA callback on the main thread.
#pragma once

#include <cstdint>

struct CpuContext;

// From the guest scheduler's idle loop.
void Audio_HLE_Poll(CpuContext* ctx);
// Guest tick of the next audio DMA callback; all ones while audio DMA is stopped.
uint64_t Audio_HLE_DetNextEventTicks();
// The real-time tick over `micros` of elapsed time; null means the persistent context.
void Audio_HLE_Tick(CpuContext* ctx, uint64_t micros);
// Host time since this thread's previous call, in microseconds, at most 100 ms.
uint64_t ConsumeAudioPollDeltaMicros();

namespace AxDspHle {
// Stops and joins the AX mix worker when one runs; never fails.
void ShutdownMixWorker();
}  // namespace AxDspHle
