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

// The kernel wait before the spin: an absolute CLOCK_MONOTONIC deadline.
// Returns false when the wait failed (the caller spins the whole time).
bool WaitUntilMonotonicNs(int64_t deadlineNs);

}  // namespace PreciseSleep
