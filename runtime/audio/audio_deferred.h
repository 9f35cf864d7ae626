#pragma once

#include <atomic>
#include <cstdint>

// One poll of the audio output at a safe point on the main thread.
void Audio_HLE_PollDeferred();

// AX command lists the audio path has built so far (the audio-stall monitor reads it).
extern std::atomic<uint32_t> g_axCommandLists;
