// What the OS layer drives in the subsystems above it: completion drains, the
// retrace clock, audio, and the notices of host writes into guest RAM and of
// presented frames. The shell installs them at start-up
// (runtime/app/subsystem_hooks.cpp); a part not installed is a subsystem with
// nothing to do: no completion pending, no event due.
#pragma once

#include <cstdint>

struct CpuContext;

namespace OsHooks {

struct Hooks {
  // Completion drains run by the alarm pass; true when they delivered any.
  bool (*drainNetwork)(CpuContext* ctx);
  bool (*drainDvd)(CpuContext* ctx);
  bool (*drainNand)(CpuContext* ctx, int limit);
  // The retrace clock.
  void (*pollRetrace)(CpuContext* ctx);
  bool (*forceRetrace)(CpuContext* ctx);
  uint64_t (*nextRetraceTicks)();
  void (*waitForNextRetracePoll)();
  bool (*advancingRetrace)();
  // Audio.
  void (*pollAudio)(CpuContext* ctx);
  uint64_t (*nextAudioEventTicks)();
  void (*stopAudioMixer)();
  // A host operation wrote [address, address + length) of guest RAM.
  void (*guestRamWritten)(uint32_t address, uint32_t length);
  // The game finished a frame.
  void (*framePresented)();
};
void Install(const Hooks& hooks);

bool DrainNetwork(CpuContext* ctx);
bool DrainDvd(CpuContext* ctx);
bool DrainNand(CpuContext* ctx, int limit);
void PollRetrace(CpuContext* ctx);
bool ForceRetrace(CpuContext* ctx);
uint64_t NextRetraceTicks();  // all ones: none due
// Sleeps towards the next retrace, never longer than 1 ms (1 ms with no clock).
void WaitForNextRetracePoll();
bool AdvancingRetrace();
void PollAudio(CpuContext* ctx);
uint64_t NextAudioEventTicks();  // all ones: none due
void StopAudioMixer();
void GuestRamWritten(uint32_t address, uint32_t length);
void FramePresented();

}  // namespace OsHooks
