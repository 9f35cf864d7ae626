// The least form of the audio poll: audio DMA never runs, so there is no tick
// to run and no next event.
#include "runtime/audio/audio_hle.h"

void Audio_HLE_Poll(CpuContext*) {}
uint64_t Audio_HLE_DetNextEventTicks() { return ~0ull; }
