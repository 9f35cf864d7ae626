// Pacing of the audio DMA. In real time the poll banks elapsed host time and
// plays a block for every period of it; on the deterministic clock blocks fall
// due at exact ticks, and a late poll catches up by whole periods so the
// long-run rate stays exact. At most 4 blocks run per poll either way.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "runtime/audio/audio_clock.h"
#include "runtime/audio/audio_deferred.h"
#include "runtime/audio/audio_hle.h"
#include "runtime/audio/audio_interface.h"
#include "runtime/audio/audio_output.h"
#include "runtime/audio/ax_dsp.h"
#include "runtime/audio/music_attenuation.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/os/alarm_replacements.h"
#include "runtime/core/det_clock.h"
#include "runtime/os/interrupts.h"
#include "runtime/os/os_internal.h"

namespace {

constexpr int kMaxBlocksPerTick = 4;
// Longest stretch of host time one poll may bank. After a 3 s stall only 100 ms is played back,
// not 3 s of blocks.
constexpr uint64_t kMaxPollMicros = 100000;
constexpr uint64_t kTicksPerSecond = 40500000;

// A copy of the programmed DMA taken under g_ai.lock, so a block can be played and its callback
// run with the lock released.
struct DmaBlock {
  uint32_t start, length, callback, rate;
};

// A stereo 16-bit frame is 4 bytes, so 640 bytes at 32000 Hz give 640 * 40500000 / 128000 = 202500
// ticks, or 5 ms. The product needs 64 bits. Rate 0 gives 0, which callers take as no period.
uint64_t PeriodTicks(uint32_t length, uint32_t rate) {
  return rate ? uint64_t(length) * kTicksPerSecond / (uint64_t(rate) * 4) : 0;
}

// Call with g_ai.lock held: the flags passed in are fields of g_ai.
void LogOnce(bool& flag, const char* what) {
  if (flag) return;
  flag = true;
  std::fprintf(stderr, "[audio] %s: %s\n", "Audio", what);
}

// Clears the tick-active mark however the tick ends.
struct TickActiveGuard {
  // Takes the lock itself. In both ticks the guard is declared before the final lock_guard, which
  // is therefore released first.
  ~TickActiveGuard() {
    std::lock_guard lock(g_ai.lock);
    g_ai.tickActive = false;
  }
};

// Plays `block` and runs the DMA callback, then takes the block the callback
// programmed. False when the block could not be read: the DMA is stopped.
bool RunDueBlock(CpuContext* ctx, DmaBlock& block, bool realTime) {
  AXWii::JoinMix();
  // Asked for every block, so a rate the last callback changed takes effect here. When the open
  // fails the samples are dropped but the callback still runs, and the guest's audio code keeps
  // advancing.
  if (AudioBackend::Instance().Init(block.rate, 2)) {
    if (!PushAudioBlock(block.start, block.length)) {
      std::lock_guard lock(g_ai.lock);
      g_ai.dmaRunning = false;
      LogOnce(g_ai.readFailureLogged, "failed to read DMA buffer; disabling audio DMA");
      return false;
    }
  } else if (realTime) {
    std::lock_guard lock(g_ai.lock);
    LogOnce(g_ai.backendUnavailableLogged, "audio backend unavailable; dropping samples");
  }
  if (block.callback) {
    const TranslatedFunctionInfo* record = OsHleInternal::FindRegistered(block.callback);
    if (record && record->invoke) {
      // The word is 1 just while the guest callback runs. No lock is held across the call, because
      // the callback may program the DMA or poll again.
      Memory::TryWrite32(kAiInCallbackWord, 1);
      InvokeIndirectCpu(block.callback, ctx);
      Memory::TryWrite32(kAiInCallbackWord, 0);
      // A command list sent from the callback only counts a resume callback; it runs here, once
      // the DMA callback has returned.
      AxDspHle::ServiceDeferredCallbacks();
    } else if (realTime) {
      std::lock_guard lock(g_ai.lock);
      LogOnce(g_ai.callbackMissingLogged, "AI DMA callback not registered; skipping");
    }
  }
  std::lock_guard lock(g_ai.lock);
  block = {g_ai.dmaStart, g_ai.dmaLength, g_ai.dmaCallback, g_ai.sampleRate};
  g_ai.bytesLeft = g_ai.dmaLength;
  return true;
}

void DeterministicTick(CpuContext* ctx) {
  DmaBlock block;
  uint64_t period;
  {
    std::lock_guard lock(g_ai.lock);
    if (!g_ai.dmaRunning || !g_ai.dmaStart || !g_ai.dmaLength || !g_ai.sampleRate || g_ai.tickActive) return;
    period = PeriodTicks(g_ai.dmaLength, g_ai.sampleRate);
    if (period == 0) return;
    // Zero means no deadline is set yet: the first block falls due one full period from now.
    if (g_ai.nextEventTick == 0) g_ai.nextEventTick = DetClock::Now() + period;
    if (DetClock::Now() < g_ai.nextEventTick) return;
    g_ai.tickActive = true;
    block = {g_ai.dmaStart, g_ai.dmaLength, g_ai.dmaCallback, g_ai.sampleRate};
  }
  TickActiveGuard active;
  CpuContextScope scope(ctx ? ctx : GetPersistentCpuContext());
  for (int i = 0; i < kMaxBlocksPerTick; ++i) {
    {
      std::lock_guard lock(g_ai.lock);
      if (DetClock::Now() < g_ai.nextEventTick) break;
      // The deadline moves from its old value, not from the current time. Due at 202500 and polled
      // at 210000, the next block is due at 405000, not 412500.
      g_ai.nextEventTick += PeriodTicks(g_ai.dmaLength, g_ai.sampleRate);
      g_ai.bytesLeft = 0;
    }
    if (!RunDueBlock(g_currentCpuContext, block, false)) return;
    std::lock_guard lock(g_ai.lock);
    // The callback may have stopped or reprogrammed the DMA. With a period of 0 the deadline would
    // stop moving.
    if (!g_ai.dmaRunning || !g_ai.dmaStart || !g_ai.dmaLength || PeriodTicks(g_ai.dmaLength, g_ai.sampleRate) == 0)
      break;
  }
  std::lock_guard lock(g_ai.lock);
  const uint64_t t = PeriodTicks(g_ai.dmaLength, g_ai.sampleRate);
  const uint64_t now = DetClock::Now();
  if (t != 0 && g_ai.nextEventTick > now) {
    // The unplayed share of the period, rounded down to 32 bytes: 70000 of 202500 ticks left in
    // 640 bytes is 221, stored as 192. The minimum keeps the result within the length if the
    // callback chose a shorter block.
    const uint64_t remaining = std::min(t, g_ai.nextEventTick - now);
    g_ai.bytesLeft = uint32_t(remaining * g_ai.dmaLength / t) & ~31u;
  }
}

}  // namespace

uint64_t ConsumeAudioPollDeltaMicros() {
  // Each thread measures from its own last call, and its first call yields 0.
  thread_local std::optional<int64_t> previous;
  const int64_t now = AudioClock::NowNs();
  if (!previous) previous = now;
  const int64_t delta = now - *previous;
  previous = now;
  const uint64_t micros = delta > 0 ? uint64_t(delta / 1000) : 0;
  return micros < kMaxPollMicros ? micros : kMaxPollMicros;
}

void Audio_HLE_Tick(CpuContext* ctx, uint64_t micros) {
  DmaBlock block;
  double period;
  {
    std::lock_guard lock(g_ai.lock);
    if (!g_ai.dmaRunning || !g_ai.dmaStart || !g_ai.dmaLength || !g_ai.sampleRate) return;
    g_ai.accumulatedTime += double(micros) * 1e-6;
    // A poll re-entered from the guest callback leaves its time to the running tick.
    if (g_ai.tickActive) return;
    g_ai.tickActive = true;
    block = {g_ai.dmaStart, g_ai.dmaLength, g_ai.dmaCallback, g_ai.sampleRate};
  }
  TickActiveGuard active;
  // The period stays the one this tick started with.
  period = double(block.length) / (double(block.rate) * 4.0);
  CpuContextScope scope(ctx ? ctx : GetPersistentCpuContext());
  for (int i = 0; i < kMaxBlocksPerTick; ++i) {
    {
      std::lock_guard lock(g_ai.lock);
      // With 5 ms blocks a poll that banks 17 ms plays three and keeps 2 ms. Time beyond the
      // four-block limit also stays banked for the next tick.
      if (g_ai.accumulatedTime < period) break;
      g_ai.accumulatedTime -= period;
      g_ai.bytesLeft = 0;
    }
    if (!RunDueBlock(g_currentCpuContext, block, true)) return;
  }
  std::lock_guard lock(g_ai.lock);
  if (g_ai.dmaLength != 0) {
    // With 2 ms banked of a 5 ms period, 256 of 640 bytes count as consumed and 384 are left. A
    // backlog of a period or more leaves the count alone.
    const double consumed = double(g_ai.dmaLength) * g_ai.accumulatedTime / period;
    if (consumed < double(g_ai.dmaLength)) g_ai.bytesLeft = uint32_t(double(g_ai.dmaLength) - consumed);
  }
}

uint64_t Audio_HLE_DetNextEventTicks() {
  std::lock_guard lock(g_ai.lock);
  if (!g_ai.dmaRunning || !g_ai.dmaStart || !g_ai.dmaLength || !g_ai.sampleRate) return ~0ull;
  // A running DMA without a deadline reports the current tick, so that a poll comes at once and
  // sets one.
  return g_ai.nextEventTick ? g_ai.nextEventTick : DetClock::Now();
}

void Audio_HLE_Poll(CpuContext* ctx) {
  (void)MusicAttenuation::TickGuest();
  if (DetClock::detail::g_enabled) DeterministicTick(ctx);
  else Audio_HLE_Tick(ctx, ConsumeAudioPollDeltaMicros());
}

void Audio_HLE_PollDeferred() {
  // Returning before the delta is read leaves the elapsed time to this thread's next poll.
  if (DetClock::detail::g_enabled || !OS_HLE_InterruptsEnabled()) return;
  GuestInterruptCallbackContext callback;
  OS_HLE_BeginDeferredGuestCallbacks();
  // The tick can run guest code that throws; the deferred section must be closed on that path too.
  try {
    Audio_HLE_Tick(&callback.context, ConsumeAudioPollDeltaMicros());
  } catch (...) {
    OS_HLE_EndDeferredGuestCallbacks();
    throw;
  }
  OS_HLE_EndDeferredGuestCallbacks();
}
