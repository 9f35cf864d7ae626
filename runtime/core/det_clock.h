// The guest's time base on a virtual timeline. In deterministic mode the
// 40.5 MHz counter moves only when guest code reads it (61 ticks a read) and
// when the idle loop advances it to the next due event, so identical inputs
// give identical times. Real-time mode never consults the counter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

class DetClock {
 public:
  static void Enable();
  static uint64_t Now() { return detail::g_now.load(std::memory_order_relaxed); }
  static uint64_t ReadForGuest() { return detail::g_now.fetch_add(61, std::memory_order_relaxed); }
  static void AdvanceTo(uint64_t ticks);
  static void PaceTo(uint64_t ticks);
  static void ResetPacing();
  static std::chrono::steady_clock::time_point NowTimePoint();
  static uint64_t TicksAtOrAfter(std::chrono::steady_clock::time_point time);

  // floor(ticks * 2000 / 81); 0 for 0 and for counts whose time overflows.
  static int64_t TicksToNanoseconds(uint64_t ticks);
  // ceil(ns * 81 / 2000); 0 for ns <= 0.
  static uint64_t NanosecondsToTicks(int64_t ns);

  struct detail {
    static inline bool g_enabled = false;
    static inline std::atomic<uint64_t> g_now{0};

    // The host clock pacing runs against; tests put a manual clock here.
    struct HostClock {
      int64_t (*nowNs)();                 // steady-clock nanoseconds
      void (*sleepUntilNs)(int64_t ns);   // returns at or after the deadline
    };
    static void SetHostClock(const HostClock& clock);
    static HostClock SteadyHostClock();
  };
};
