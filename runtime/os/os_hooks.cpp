/*
 * Forwards calls from the OS layer through one shared table of function pointers, filled by
 * Install. Each wrapper tests its pointer first, so a missing hook gives a neutral result: false,
 * all ones for an event time, or no action. The exception is the retrace wait, which sleeps for a
 * millisecond so that a polling loop does not spin.
 */
#include "runtime/os/os_hooks.h"

#include <chrono>

#include "runtime/platform/precise_sleep.h"

namespace OsHooks {
namespace {
// Constant-initialised, so an installation during static construction holds.
constinit Hooks g_hooks{};
}  // namespace

// Copies the whole table, so a field left null in the new one also drops the hook installed
// before.
void Install(const Hooks& hooks) { g_hooks = hooks; }

bool DrainNetwork(CpuContext* ctx) { return g_hooks.drainNetwork && g_hooks.drainNetwork(ctx); }
bool DrainDvd(CpuContext* ctx) { return g_hooks.drainDvd && g_hooks.drainDvd(ctx); }
bool DrainNand(CpuContext* ctx, int limit) { return g_hooks.drainNand && g_hooks.drainNand(ctx, limit); }

void PollRetrace(CpuContext* ctx) {
  if (g_hooks.pollRetrace) g_hooks.pollRetrace(ctx);
}
bool ForceRetrace(CpuContext* ctx) { return g_hooks.forceRetrace && g_hooks.forceRetrace(ctx); }
uint64_t NextRetraceTicks() { return g_hooks.nextRetraceTicks ? g_hooks.nextRetraceTicks() : ~0ull; }
void WaitForNextRetracePoll() {
  if (g_hooks.waitForNextRetracePoll) return g_hooks.waitForNextRetracePoll();
  PreciseSleep::SleepUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
}
bool AdvancingRetrace() { return g_hooks.advancingRetrace && g_hooks.advancingRetrace(); }

void PollAudio(CpuContext* ctx) {
  if (g_hooks.pollAudio) g_hooks.pollAudio(ctx);
}
uint64_t NextAudioEventTicks() { return g_hooks.nextAudioEventTicks ? g_hooks.nextAudioEventTicks() : ~0ull; }
void StopAudioMixer() {
  if (g_hooks.stopAudioMixer) g_hooks.stopAudioMixer();
}

void GuestRamWritten(uint32_t address, uint32_t length) {
  if (g_hooks.guestRamWritten) g_hooks.guestRamWritten(address, length);
}
void FramePresented() {
  if (g_hooks.framePresented) g_hooks.framePresented();
}

}  // namespace OsHooks
