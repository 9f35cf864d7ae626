// Timed sleeps: a thread parks by arming a host timer and suspending itself;
// the scheduler resumes it when the timer falls due. A reconciler resumes
// parked threads whose timer went missing.
#include "runtime/os/sleep_timers.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <unordered_map>

#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/core/det_clock.h"
#include "runtime/os/guest_fiber_manager.h"
#include "runtime/os/interrupts.h"
#include "runtime/os/os_internal.h"
#include "runtime/os/os_records.h"
#include "runtime/os/scheduler.h"

using Fiber::GuestFiberManager;
using namespace OsRecords;

namespace OsHleInternal {

std::vector<SleepTimerEntry> gSleepTimers;
std::mutex gSleepTimerMutex;
// Holds threads parked by OSSleepTicks whose park has not yet been ended by a resume, a stale
// timer or a revert; the reconciler checks this set against gSleepTimers.
std::unordered_set<uint32_t> gOutstandingParks;
std::mutex gOutstandingParkMutex;

namespace {

using namespace std::chrono_literals;

// The largest count whose nanoseconds fit a signed 64-bit value.
constexpr uint64_t kMaxConvertibleTicks = 373546567492618420ull;

int32_t ReadS32(uint32_t address) { return static_cast<int32_t>(Memory::Read32(address)); }

bool SuspendWordMapped(uint32_t thread) { return thread && Memory::Contains(thread + Thread::kSuspend, 4); }

void EraseTimersLocked(uint32_t thread) {
  std::erase_if(gSleepTimers, [thread](const SleepTimerEntry& e) { return e.thread == thread; });
}

void Resume(uint32_t thread, CpuContext* ctx) {
  ctx->r[3] = thread;
  OSResumeThread_HLE_801aa58c(ctx);
}

// Threads parked without a timer for 100 ms are resumed; one scan every 50 ms.
void ReconcileStrandedParks(SleepClock::time_point now, CpuContext* ctx) {
  static std::atomic<int64_t> strandScanDueAt{0};
  static std::mutex strandMutex;
  static std::unordered_map<uint32_t, SleepClock::time_point>* strandFirstSeen = nullptr;
  const int64_t nowNs = now.time_since_epoch().count();
  int64_t due = strandScanDueAt.load();
  if (nowNs < due) return;
  // The exchange claims this scan and moves the next one 50 ms on; a call that finds the value
  // already changed leaves the scan to whoever changed it.
  if (!strandScanDueAt.compare_exchange_strong(
          due, std::chrono::duration_cast<SleepClock::duration>(now.time_since_epoch() + 50ms).count()))
    return;
  std::vector<uint32_t> parks;
  {
    std::lock_guard lock(gOutstandingParkMutex);
    parks.assign(gOutstandingParks.begin(), gOutstandingParks.end());
  }
  std::vector<uint32_t> resume;
  {
    std::lock_guard lock(strandMutex);
    if (!strandFirstSeen) strandFirstSeen = new std::unordered_map<uint32_t, SleepClock::time_point>();
    // Drops sightings of threads absent from the snapshot, so that a later park of the same thread
    // gets its own 100 ms.
    std::erase_if(*strandFirstSeen,
                  [&](const auto& e) { return std::find(parks.begin(), parks.end(), e.first) == parks.end(); });
    const SleepClock::time_point now2 = SleepTimerNow();
    for (uint32_t t : parks) {
      if (SleepTimerIsPending(t)) {
        strandFirstSeen->erase(t);
      } else if (!SuspendWordMapped(t) || GuestFiberManager::IsTerminated(t)) {
        ClearOutstandingPark(t);
        strandFirstSeen->erase(t);
      } else if (Memory::Read16(t + Thread::kState) == Thread::kStateReady && ReadS32(t + Thread::kSuspend) > 0) {
        // Ready with a positive suspend count is the shape OSSuspendThread leaves a running thread
        // in. The first sighting only records the time: with scans at 0, 50 and 100 ms, the thread
        // is resumed at the third.
        auto [it, inserted] = strandFirstSeen->try_emplace(t, now2);
        if (!inserted && now2 - it->second >= 100ms) {
          strandFirstSeen->erase(it);
          ClearOutstandingPark(t);
          resume.push_back(t);
        }
      } else {
        ClearOutstandingPark(t);
        strandFirstSeen->erase(t);
      }
    }
  }
  // Resuming waits until strandMutex is released, because OSResumeThread can enter the scheduler,
  // which services the timers and so may come back into this function.
  for (uint32_t t : resume) {
    OsLog("reconciler: thread 0x%x park-shaped with no pending wake timer for 100ms; resuming lost sleeper", t);
    Resume(t, ctx);
  }
}

}  // namespace

SleepClock::time_point SleepTimerNow() {
  return DetClock::detail::g_enabled ? DetClock::NowTimePoint() : SleepClock::now();
}

SleepClock::time_point SleepTimerDeadline(SleepClock::time_point now, uint64_t ticks) {
  if (ticks == 0) return now;
  const auto latest = SleepClock::time_point::max();
  // Tested before the conversion, whose result would not fit a signed 64-bit count.
  if (ticks > kMaxConvertibleTicks) return latest;
  const SleepClock::duration span(DetClock::TicksToNanoseconds(ticks));
  // Compares by subtraction, because now + span could itself overflow. With latest at 100, now at
  // 90 and a span of 20, 90 > 80 selects latest.
  return now > latest - span ? latest : now + span;
}

void ScheduleSleepTimer(uint32_t thread, uint64_t ticks) {
  const SleepClock::time_point deadline = SleepTimerDeadline(SleepTimerNow(), ticks);
  std::lock_guard lock(gSleepTimerMutex);
  // Replacing any earlier timer keeps the vector at one entry per thread.
  EraseTimersLocked(thread);
  gSleepTimers.push_back({thread, deadline});
}

void CancelSleepTimer(uint32_t thread) {
  std::lock_guard lock(gSleepTimerMutex);
  EraseTimersLocked(thread);
}

uint64_t NextSleepTimerTicks() {
  std::lock_guard lock(gSleepTimerMutex);
  if (gSleepTimers.empty()) return ~0ull;
  const auto earliest = std::min_element(gSleepTimers.begin(), gSleepTimers.end(),
                                         [](const auto& a, const auto& b) { return a.deadline < b.deadline; });
  return DetClock::TicksAtOrAfter(earliest->deadline);
}

bool SleepTimerIsPending(uint32_t thread) {
  std::lock_guard lock(gSleepTimerMutex);
  return std::any_of(gSleepTimers.begin(), gSleepTimers.end(), [thread](const auto& e) { return e.thread == thread; });
}

void MarkParkOutstanding(uint32_t thread) {
  std::lock_guard lock(gOutstandingParkMutex);
  gOutstandingParks.insert(thread);
}

void ClearOutstandingPark(uint32_t thread) {
  std::lock_guard lock(gOutstandingParkMutex);
  gOutstandingParks.erase(thread);
}

bool ProcessSleepTimers(CpuContext* ctx) {
  if (!ctx) ctx = GetPersistentCpuContext();
  const SleepClock::time_point now = SleepTimerNow();
  bool fired = false;
  // One call handles at most 64 due timers; the rest stay armed for the next call. Since `now` is
  // read once, a timer re-armed below at now + 2 ms is not due again in this pass.
  for (int handled = 0; handled < 64; ++handled) {
    uint32_t t;
    {
      // The entry is removed and the lock dropped before the thread is resumed, since
      // OSResumeThread locks the same non-recursive mutex in CancelSleepTimer.
      std::lock_guard lock(gSleepTimerMutex);
      auto due = std::find_if(gSleepTimers.begin(), gSleepTimers.end(),
                              [now](const SleepTimerEntry& e) { return e.deadline <= now; });
      if (due == gSleepTimers.end()) break;
      t = due->thread;
      gSleepTimers.erase(due);
    }
    fired = true;
    // A thread whose record is unmapped cannot be resumed; its park entry is left to the
    // reconciler, which drops it when it next scans.
    if (!SuspendWordMapped(t)) continue;
    const uint16_t state = Memory::Read16(t + Thread::kState);
    const int32_t suspend = ReadS32(t + Thread::kSuspend);
    if (state == Thread::kStateRunning) {
      // Still on its way into the park: look again shortly.
      std::lock_guard lock(gSleepTimerMutex);
      if (std::none_of(gSleepTimers.begin(), gSleepTimers.end(), [t](const auto& e) { return e.thread == t; }))
        gSleepTimers.push_back({t, now + 2ms});
    } else if (state == Thread::kStateReady && suspend > 0) {
      ClearOutstandingPark(t);
      Resume(t, ctx);
    } else {
      // Lowering the count here could undo a suspension that another caller made, so the thread
      // itself is left alone.
      OsLog("sleep-timer stale for thread 0x%x (state=%u suspends=%d); dropped without consuming a suspension", t,
            state, suspend);
      ClearOutstandingPark(t);
    }
  }
  ReconcileStrandedParks(now, ctx);
  return fired;
}

}  // namespace OsHleInternal

using namespace OsHleInternal;

void OS__SleepTicks_HLE_801aaca8(CpuContext* ctx) {
  if (!ctx) ctx = GetPersistentCpuContext();
  const uint64_t ticks = (uint64_t(ctx->r[3]) << 32) | ctx->r[4];
  const uint32_t level = OS__DisableInterrupts_801a65ac();
  uint32_t t = GuestFiberManager::s_initialized ? GuestFiberManager::s_currentGuestThread : 0;
  if (!t) t = Memory::Read32(kCurrentThread);
  if (!t) {
    OS__RestoreInterrupts_801a65d4(static_cast<int32_t>(level));
    return;
  }
  thread_local std::unordered_set<uint32_t> cannotParkReported, revertedReported;
  const int32_t nesting = ReadS32(kReschedule);
  const uint32_t current = Memory::Read32(kCurrentContext);
  // Parking needs a switch, which is ruled out while the scheduler is disabled or while the
  // current context is not the thread's own. Returning here leaves the thread running with no
  // timer armed.
  if (nesting != 0 || (current != 0 && current != t)) {
    if (cannotParkReported.insert(t).second)
      OsLog("OSSleepTicks: thread 0x%x cannot park (scheduler nesting %d); busy-returning so the caller retries.", t,
            nesting);
    OS__RestoreInterrupts_801a65d4(static_cast<int32_t>(level));
    return;
  }
  // The timer and the park entry come before the suspension, because OSSuspendThread switches away
  // and returns once the thread runs again; a timer armed after it could not cause that wake.
  ScheduleSleepTimer(t, ticks);
  MarkParkOutstanding(t);
  ctx->r[3] = t;
  OSSuspendThread_HLE_801aa6a8(ctx);
  { std::lock_guard lock(gSleepTimerMutex); }
  // After a wake the count is back at 0. A positive count means control returned while the thread
  // was still suspended, so the steps below undo this call's share.
  const int32_t s = ReadS32(t + Thread::kSuspend);
  if (s <= 0) {
    OS__RestoreInterrupts_801a65d4(static_cast<int32_t>(level));
    return;
  }
  CancelSleepTimer(t);
  ClearOutstandingPark(t);
  // Takes back just the one suspension made above: 2 becomes 1 and the other suspension stays in
  // force, while 1 becomes 0 and the thread goes on running.
  Memory::Write32(t + Thread::kSuspend, static_cast<uint32_t>(s - 1));
  if (s == 1) {
    if (Memory::Read16(t + Thread::kState) == Thread::kStateReady && Memory::Read32(t + Thread::kQueue) == 0)
      Memory::Write16(t + Thread::kState, Thread::kStateRunning);
    if (GuestFiberManager::s_initialized && GuestFiberManager::HasFiber(t)) GuestFiberManager::ResumeGuestThread(t);
  }
  if (revertedReported.insert(t).second)
    OsLog("OSSleepTicks: thread 0x%x failed to switch away while parking; reverted the suspension and busy-returned.",
          t);
  OS__RestoreInterrupts_801a65d4(static_cast<int32_t>(level));
}
