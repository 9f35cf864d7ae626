/*
 * Splits a wait into a kernel sleep and a final spin, both against the same monotonic clock.
 */
#include "runtime/platform/precise_sleep.h"

#include <immintrin.h>
#include <time.h>

#include <cerrno>

namespace PreciseSleep {

bool WaitUntilMonotonicNs(int64_t deadlineNs) {
  timespec ts;
  ts.tv_sec = deadlineNs / 1'000'000'000;
  ts.tv_nsec = deadlineNs % 1'000'000'000;
  for (;;) {
    // The deadline is absolute, so a retry after a signal reuses ts without lengthening the wait.
    const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    if (rc == 0) return true;
    if (rc != EINTR) return false;
  }
}

// std::chrono::steady_clock is CLOCK_MONOTONIC on Linux, so its counts can be
// handed to the kernel as they are.
void SleepUntil(std::chrono::steady_clock::time_point deadline) {
  using std::chrono::steady_clock;
  const int64_t deadlineNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  const int64_t nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now().time_since_epoch()).count();
  // With 2,000,000 ns left the kernel waits 1,500,000; with 400,000 left it is skipped. A failed
  // wait needs no handling, as the loop below covers it.
  if (const int64_t wait = KernelWaitDeadline(nowNs, deadlineNs)) WaitUntilMonotonicNs(wait);
  while (steady_clock::now() < deadline) _mm_pause();
}

}  // namespace PreciseSleep
