// The least form of the audio services the OS uses: audio DMA never runs, so
// there is no tick to run and no next event, and there is no mix worker to stop.
#include "runtime/audio/audio_hle.h"

void Audio_HLE_Poll(CpuContext*) {}
uint64_t Audio_HLE_DetNextEventTicks() { return ~0ull; }
void AxDspHle::ShutdownMixWorker() {}
