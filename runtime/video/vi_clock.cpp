// The video interface's steady clock, its precise waits and the display
// timing it may lock to; tests replace the clock and the display.
#include <immintrin.h>

#include <thread>

#include "runtime/platform/precise_sleep.h"
#include "runtime/video/vi_state.h"

namespace {

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SteadySleepUntilNs(int64_t ns) { PreciseSleep::SleepUntil(ViClock::FromNanos(ns)); }

// Linux desktops offer no compositor timing.
int32_t NoDisplayTiming(ViClock::DisplayTiming&) { return ViClock::kNoDisplayTiming; }

ViClock::detail::HostClock g_hostClock{SteadyNowNs, SteadySleepUntilNs};
ViClock::DisplayTimingQuery g_displayQuery = NoDisplayTiming;

bool SteadyClockInUse() { return g_hostClock.nowNs == SteadyNowNs; }

}  // namespace

namespace ViClock {

ViTime Now() { return FromNanos(g_hostClock.nowNs()); }
int64_t ToNanos(ViTime t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }
ViTime FromNanos(int64_t ns) { return ViTime(std::chrono::nanoseconds(ns)); }

namespace detail {
void SetHostClock(const HostClock& clock) { g_hostClock = clock; }
HostClock SteadyHostClock() { return {SteadyNowNs, SteadySleepUntilNs}; }
void SetDisplayTimingQuery(DisplayTimingQuery query) { g_displayQuery = query ? query : NoDisplayTiming; }
DisplayTimingQuery UnavailableDisplayTiming() { return NoDisplayTiming; }
int32_t QueryDisplayTiming(DisplayTiming& out) { return g_displayQuery(out); }
}  // namespace detail

}  // namespace ViClock

void SleepPreciselyUntil(ViTime deadline, bool spin, int64_t marginMicros) {
  const int64_t deadlineNs = ViClock::ToNanos(deadline);
  const int64_t nowNs = g_hostClock.nowNs();
  if (nowNs >= deadlineNs) return;
  if (!SteadyClockInUse()) {
    g_hostClock.sleepUntilNs(deadlineNs);
    return;
  }
  const int64_t marginNs = marginMicros * 1000;
  const int64_t coarseNs = spin && deadlineNs - nowNs > marginNs ? deadlineNs - marginNs : deadlineNs;
  // The kernel's absolute monotonic wait is the high-resolution timer here.
  const bool waited = PreciseSleep::WaitUntilMonotonicNs(coarseNs);
  if (!spin) {
    if (!waited) std::this_thread::sleep_until(deadline);
    return;
  }
  while (SteadyNowNs() < deadlineNs) _mm_pause();
}
