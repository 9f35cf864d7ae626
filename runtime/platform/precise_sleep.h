// Sleeping until a steady-clock deadline with sub-millisecond accuracy: the
// kernel timer takes the thread to shortly before the deadline, a spin does
// the rest. Never returns before the deadline.
#pragma once

#include <chrono>
#include <cstdint>

namespace PreciseSleep {

// What the timer leaves for the spin.
inline constexpr int64_t kSpinMarginNs = 500'000;

void SleepUntil(std::chrono::steady_clock::time_point deadline);

// The absolute time up to which the kernel waits before the spin takes over,
// or 0 when the deadline is too close for a wait at all.
inline int64_t KernelWaitDeadline(int64_t nowNs, int64_t deadlineNs) {
  return deadlineNs - nowNs > kSpinMarginNs ? deadlineNs - kSpinMarginNs : 0;
}

// The kernel wait before the spin: an absolute CLOCK_MONOTONIC deadline.
// Returns false when the wait failed (the caller spins the whole time).
bool WaitUntilMonotonicNs(int64_t deadlineNs);

}  // namespace PreciseSleep
