// Presentation of each guest frame: the display copy ends the renderer's
// frame, paces to the retrace clock, logs statistics and opens the next frame.
#pragma once

#include <atomic>
#include <cstdint>

// A renderer frame is open / it has received drawing work.
extern bool g_haldenFrameActive;
extern bool g_haldenFrameHadWork;
// A presentation is running (a nested one returns at once).
extern std::atomic<bool> s_presentSequenceActive;
// Presented guest frames (presentations with a display copy).
extern std::atomic<uint32_t> s_presentedXfbFrames;
// Display copies made.
extern uint32_t g_gxFrameCount;

void VI_HLE_PresentFrame(bool presentedXfb, bool pace);
// Opens a renderer frame, retrying for budgetMs; nonzero on success.
int BeginNextHaldenFrameWithRetry(uint32_t budgetMs);
// Opens a frame when none is open (100 ms of retries).
void EnsureHaldenFrameActive();
// One attempt to open a renderer frame; true when one is open now.
bool TryOpenHaldenFrame();
// The auto-exit timer, the audio-stall monitor and the start-up watchdog, once.
void StartStallWatchdogOnce();
// The presented-frame count, for the diagnostics.
uint32_t QxmPresentedFrames();
