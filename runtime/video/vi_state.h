// The video interface's state, shared by the retrace clock, the VI
// replacements and the frame presentation; main thread only, under g_viMutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

struct CpuContext;

using ViTime = std::chrono::steady_clock::time_point;

struct ViState {
  bool started = false;
  uint32_t tvFormat = 0;  // 1 PAL, anything else 60 Hz
  uint32_t frameBuffer = 0;
  uint32_t currentFrameBuffer = 0;
  uint32_t retraceCount = 0;
  bool black = false;
  uint32_t preRetraceCallback = 0;
  uint32_t postRetraceCallback = 0;
  uint32_t displayWidth = 640, displayHeight = 480, displayX = 0, displayY = 0;
  uint32_t fbWidth = 640, fbHeight = 480;
  uint8_t field = 0;
  ViTime lastRetraceTime{};
  int64_t periodMicros = 16666;
  uint64_t lastRetraceTicks = 0;
  bool xfbReady = false;
  uint32_t readyFrameBuffer = 0;
  uint32_t pendingFrameBuffer = 0;
  bool pendingBlack = false;
  uint32_t pendingTvFormat = 0;
  uint32_t pendingDisplayWidth = 640, pendingDisplayHeight = 480, pendingDisplayX = 0, pendingDisplayY = 0;
  uint32_t pendingFbWidth = 640, pendingFbHeight = 480;
  int64_t pendingPeriodMicros = 16666;
  int64_t lockedPeriodNanos = 0;
  bool hasPending = false;
};

// The game clock locked to the display's refresh (V-Sync on).
struct DisplayLock {
  bool locked = false;
  int32_t refreshesPerFrame = 0;
  int64_t refreshPeriodNanos = 0;
  ViTime vblankAnchor{};
  ViTime lastRefresh{};  // epoch before the first query
  bool logged = false;
};

// The display-copy source of the last VIConfigure.
struct ViCopyMode {
  uint16_t width = 0, efbHeight = 0, xfbHeight = 0;
};

extern std::mutex g_viMutex;
extern ViState g_vi;
extern DisplayLock g_displayLock;
extern ViCopyMode g_viCopyMode;
// The black flag as the watchdog threads read it, without the lock.
extern std::atomic<bool> g_viBlackForWatchdogs;

// Callers hold g_viMutex.
void StartClockLocked();
void WriteGuestStateLocked();
int64_t EffectivePeriodNanosLocked();
// periodMicros in 40.5 MHz time-base ticks.
uint64_t PeriodTicksLocked();
void RefreshDisplayLockLocked();

// Runs up to n due retraces; the retrace step itself.
void AdvanceDueRetraces(CpuContext* ctx, int n, bool present);
bool AdvanceRetrace(CpuContext* ctx, ViTime timePoint, bool present);

// The video interface's steady clock and the display's timing, both
// replaceable by tests.
namespace ViClock {
ViTime Now();
int64_t ToNanos(ViTime t);
ViTime FromNanos(int64_t ns);

// One reading of the display's refresh timing.
struct DisplayTiming {
  double refreshNanos = 0;  // refresh period
  ViTime lastVblank{};      // a past vertical blank on the steady clock
};
// Returns 0 with the timing filled, or a failure code (HRESULT style).
using DisplayTimingQuery = int32_t (*)(DisplayTiming& out);
// The Linux desktop has no compositor timing to ask.
inline constexpr int32_t kNoDisplayTiming = int32_t(0x80004001u);

namespace detail {
struct HostClock {
  int64_t (*nowNs)();                // steady-clock nanoseconds
  void (*sleepUntilNs)(int64_t ns);  // returns at or after the deadline
};
void SetHostClock(const HostClock& clock);
HostClock SteadyHostClock();
void SetDisplayTimingQuery(DisplayTimingQuery query);
DisplayTimingQuery UnavailableDisplayTiming();
int32_t QueryDisplayTiming(DisplayTiming& out);
}  // namespace detail
}  // namespace ViClock

// Sleeps until the deadline on the VI clock: a kernel wait up to `marginMicros`
// before it and a spin for the rest when `spin`, otherwise the kernel wait alone.
void SleepPreciselyUntil(ViTime deadline, bool spin, int64_t marginMicros);
