/*
 * Forwards each call to the function pointer held for it in one process-wide table, which Install
 * replaces as a whole. A null pointer turns the call into a no-op, or into 0 or false where a
 * value is returned.
 */
#include "runtime/video/video_hooks.h"

namespace VideoHooks {
namespace {
// Value-initialised, so every pointer is null and the forwarders can be called before Install has
// run.
Hooks g_hooks{};
}

void Install(const Hooks& hooks) { g_hooks = hooks; }

void LatchInput(uint32_t frame) {
  if (g_hooks.latchInput) g_hooks.latchInput(frame);
}
void PollDeferredAudio() {
  if (g_hooks.pollDeferredAudio) g_hooks.pollDeferredAudio();
}
uint32_t AudioCommandLists() { return g_hooks.audioCommandLists ? g_hooks.audioCommandLists() : 0; }
void DrawOverlay() {
  if (g_hooks.drawOverlay) g_hooks.drawOverlay();
}
void AdvancePresentedFrame() {
  if (g_hooks.advancePresentedFrame) g_hooks.advancePresentedFrame();
}
bool StartupScreenVisible() { return g_hooks.startupScreenVisible && g_hooks.startupScreenVisible(); }
bool VSync() { return g_hooks.vsync && g_hooks.vsync(); }
void ProcessWindowEvents(const HaldenEvent* events) {
  if (g_hooks.processWindowEvents) g_hooks.processWindowEvents(events);
}
void ShutdownTranscript() {
  if (g_hooks.shutdownTranscript) g_hooks.shutdownTranscript();
}
void MapSweepTick(CpuContext* ctx, uint32_t presentedFrames) {
  if (g_hooks.mapSweepTick) g_hooks.mapSweepTick(ctx, presentedFrames);
}

}  // namespace VideoHooks
