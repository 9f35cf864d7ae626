// What the video interface drives in its siblings and in the layers above it:
// the frame's input latch, the deferred audio poll, the settings overlay and
// the shell's window events, transcript and map sweep. The shell installs them
// at start-up; a part not installed does nothing (the overlay draws nothing,
// vsync reads as off, no start-up screen shows).
#pragma once

#include <cstdint>

struct CpuContext;
struct HaldenEvent;

namespace VideoHooks {

struct Hooks {
  void (*latchInput)(uint32_t frame);
  void (*pollDeferredAudio)();
  uint32_t (*audioCommandLists)();  // AX command lists built so far
  void (*drawOverlay)();
  void (*advancePresentedFrame)();
  bool (*startupScreenVisible)();
  bool (*vsync)();
  void (*processWindowEvents)(const HaldenEvent* events);
  void (*shutdownTranscript)();
  void (*mapSweepTick)(CpuContext* ctx, uint32_t presentedFrames);
};
void Install(const Hooks& hooks);

void LatchInput(uint32_t frame);
void PollDeferredAudio();
uint32_t AudioCommandLists();
void DrawOverlay();
void AdvancePresentedFrame();
bool StartupScreenVisible();
bool VSync();
void ProcessWindowEvents(const HaldenEvent* events);
void ShutdownTranscript();
void MapSweepTick(CpuContext* ctx, uint32_t presentedFrames);

}  // namespace VideoHooks
