// Least form until audio output exists: there is nothing to poll, and no
// command list is ever built.
#include "runtime/audio/audio_deferred.h"

std::atomic<uint32_t> g_axCommandLists{0};

void Audio_HLE_PollDeferred() {}
