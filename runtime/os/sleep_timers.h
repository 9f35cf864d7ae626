// Host-side sleep timers of parked guest threads, and the set of parks not
// yet ended. The scheduler services them at every scheduling decision.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <vector>

struct CpuContext;

namespace OsHleInternal {

using SleepClock = std::chrono::steady_clock;

struct SleepTimerEntry {
  uint32_t thread;
  SleepClock::time_point deadline;
};

extern std::vector<SleepTimerEntry> gSleepTimers;  // arming order, one entry per thread
extern std::mutex gSleepTimerMutex;
extern std::unordered_set<uint32_t> gOutstandingParks;
extern std::mutex gOutstandingParkMutex;

// The sleep timers' clock: the virtual timeline in deterministic mode.
SleepClock::time_point SleepTimerNow();
// now + the ticks' time; 0 ticks fall due at once, a count past the clock's
// range saturates to the latest time point.
SleepClock::time_point SleepTimerDeadline(SleepClock::time_point now, uint64_t ticks);

bool ProcessSleepTimers(CpuContext* ctx);
void ScheduleSleepTimer(uint32_t thread, uint64_t ticks);
void CancelSleepTimer(uint32_t thread);
uint64_t NextSleepTimerTicks();
bool SleepTimerIsPending(uint32_t thread);
void MarkParkOutstanding(uint32_t thread);
void ClearOutstandingPark(uint32_t thread);

}  // namespace OsHleInternal

// r3:r4 = the 64-bit tick count; parks the current thread that long.
void OS__SleepTicks_HLE_801aaca8(CpuContext* ctx);
