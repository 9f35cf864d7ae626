/*
 * Moves the virtual counter forward, converts its ticks to and from nanoseconds, and holds the
 * host back to the virtual timeline. Pacing measures each target from an anchor, a tick count
 * paired with a host time, and sleeps through a replaceable host clock. ResetPacing drops the
 * anchor, so the next PaceTo takes a new one without sleeping.
 */
#include "runtime/core/det_clock.h"

#include <cstdio>

#include "runtime/platform/precise_sleep.h"

namespace {

// INT64_MAX * 81 / 2000 rounded down; one tick more would overflow the signed nanosecond result.
constexpr uint64_t kMaxConvertibleTicks = 373'546'567'492'618'420ull;
constexpr int64_t kCatchUpWindowNs = 100'000'000;

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SteadySleepUntilNs(int64_t ns) {
  PreciseSleep::SleepUntil(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns)));
}

DetClock::detail::HostClock g_hostClock{SteadyNowNs, SteadySleepUntilNs};

// Touched only by the pacing thread.
bool g_anchored = false;
uint64_t g_anchorTicks = 0;
int64_t g_anchorReal = 0;

}  // namespace

void DetClock::detail::SetHostClock(const HostClock& clock) { g_hostClock = clock; }
DetClock::detail::HostClock DetClock::detail::SteadyHostClock() { return {SteadyNowNs, SteadySleepUntilNs}; }

void DetClock::Enable() {
  if (detail::g_enabled) return;
  detail::g_enabled = true;
  std::fputs("[runtime] deterministic timing on: guest clocks run on a virtual timeline\n", stderr);
}

void DetClock::AdvanceTo(uint64_t ticks) {
  uint64_t current = detail::g_now.load(std::memory_order_relaxed);
  // A failed exchange reloads current, so the loop also ends once another thread has passed ticks;
  // the counter never moves back.
  while (current < ticks &&
         !detail::g_now.compare_exchange_weak(current, ticks, std::memory_order_relaxed)) {
  }
}

int64_t DetClock::TicksToNanoseconds(uint64_t ticks) {
  if (ticks == 0 || ticks > kMaxConvertibleTicks) return 0;
  // Splitting off groups of 81 ticks (2000 ns) keeps the products in range: 100 ticks give 2000 +
  // 38000 / 81 = 2469.
  return static_cast<int64_t>((ticks / 81) * 2000 + ((ticks % 81) * 2000) / 81);
}

uint64_t DetClock::NanosecondsToTicks(int64_t ns) {
  if (ns <= 0) return 0;
  const uint64_t n = static_cast<uint64_t>(ns);
  // Adding 1999 rounds up: 2500 ns give 81 + 42499 / 2000 = 102 ticks, which is 2518 ns and so not
  // too early.
  return (n / 2000) * 81 + ((n % 2000) * 81 + 1999) / 2000;
}

void DetClock::PaceTo(uint64_t target) {
  const int64_t now = g_hostClock.nowNs();
  if (g_anchored && target >= g_anchorTicks) {
    const int64_t deadline = g_anchorReal + TicksToNanoseconds(target - g_anchorTicks);
    if (now < deadline) {
      g_hostClock.sleepUntilNs(deadline);
      return;
    }
    // Up to 100 ms late the anchor stays, so later targets catch up; beyond that a new anchor
    // drops the lost time.
    if (now - deadline <= kCatchUpWindowNs) return;
  } else {
    g_anchored = true;
  }
  g_anchorReal = now;
  g_anchorTicks = target;
}

void DetClock::ResetPacing() { g_anchored = false; }

std::chrono::steady_clock::time_point DetClock::NowTimePoint() {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(TicksToNanoseconds(Now())));
}

uint64_t DetClock::TicksAtOrAfter(std::chrono::steady_clock::time_point time) {
  return NanosecondsToTicks(
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}
