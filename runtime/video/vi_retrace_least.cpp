// The least form of the retrace clock the guest scheduler drives: retraces at
// a fixed NTSC period, each waking the guest's retrace queue. Input latching
// and the guest's retrace callbacks belong to the full video interface.
#include <chrono>
#include <mutex>

#include <cstdio>

#include "runtime/core/cpu_context.h"
#include "runtime/core/translated_function_registry.h"
#include "runtime/os/det_clock.h"
#include "runtime/os/os_records.h"
#include "runtime/os/scheduler.h"
#include "runtime/platform/precise_sleep.h"
#include "runtime/video/retrace_observer.h"
#include "runtime/video/vi_hle.h"

namespace {

constexpr uint64_t kPeriodUs = 16666;
constexpr uint64_t kPeriodTicks = kPeriodUs * 81 / 2;  // 40.5 ticks a microsecond
constexpr auto kPeriod = std::chrono::microseconds(kPeriodUs);

struct RetraceClock {
  std::mutex mutex;
  bool started = false;
  uint64_t lastTicks = 0;                           // deterministic mode
  std::chrono::steady_clock::time_point lastTime;   // real time
  bool advancing = false;
};

RetraceClock& Clock() {
  static RetraceClock clock;
  return clock;
}

void StartLocked(RetraceClock& c) {
  if (c.started) return;
  c.started = true;
  c.lastTicks = DetClock::Now();
  c.lastTime = std::chrono::steady_clock::now();
}

// Takes the next retrace when it is due (or when forced); false otherwise.
bool TakeRetrace(bool force) {
  RetraceClock& c = Clock();
  std::lock_guard lock(c.mutex);
  if (force) StartLocked(c);
  if (!c.started) return false;
  if (DetClock::detail::g_enabled) {
    if (!force && DetClock::Now() < c.lastTicks + kPeriodTicks) return false;
    c.lastTicks += kPeriodTicks;
  } else {
    if (!force && std::chrono::steady_clock::now() < c.lastTime + kPeriod) return false;
    c.lastTime += kPeriod;
  }
  return true;
}

void RetraceStep(CpuContext* ctx) {
  if (!ctx) ctx = GetPersistentCpuContext();
  static uint32_t retraceCount = 0;
  ++retraceCount;
  if (DetClock::detail::g_enabled) NotifyRetraceObserver(retraceCount);
  // Cleared on every exit: a fault escaping the wake-up must not leave rescheduling off for good.
  struct Advancing {
    Advancing() { Clock().advancing = true; }
    ~Advancing() { Clock().advancing = false; }
  } advancing;
  CpuContext copy = *ctx;
  copy.r[3] = OsRecords::kRetraceQueue;
  OSWakeupThread_HLE_801aaaa4(&copy);
}

}  // namespace

void VI_HLE_PollRetrace(CpuContext* ctx) {
  for (int n = 0; n < 8 && TakeRetrace(false); ++n) RetraceStep(ctx);
}

bool VI_HLE_ForceRetrace(CpuContext* ctx) {
  TakeRetrace(true);
  RetraceStep(ctx);
  return true;
}

uint64_t VI_HLE_DetNextRetraceTicks() {
  RetraceClock& c = Clock();
  std::lock_guard lock(c.mutex);
  return c.started ? c.lastTicks + kPeriodTicks : ~0ull;
}

void VI_HLE_WaitForNextRetracePoll() {
  std::chrono::steady_clock::time_point deadline;
  {
    RetraceClock& c = Clock();
    std::lock_guard lock(c.mutex);
    StartLocked(c);
    deadline = c.lastTime + kPeriod;
  }
  const auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return;
  PreciseSleep::SleepUntil(std::min(deadline, now + std::chrono::milliseconds(1)));
}

bool VI_HLE_IsAdvancingRetrace() { return Clock().advancing; }

// VIInit and __VIInit: the game's first VI call starts the retrace clock.
void VIInit_HLE_801b94a4(CpuContext* ctx) {
  std::fprintf(stderr, "[vi] VIInit_801b94a4 called: seeding VI state (HLE)\n");
  {
    std::lock_guard lock(Clock().mutex);
    StartLocked(Clock());
  }
  if (ctx) ctx->r[3] = 0;
}

void __VIInit_HLE_801b9294(CpuContext* ctx) {
  std::fprintf(stderr, "[vi] __VIInit_801b9294 called: seeding VI state (HLE)\n");
  {
    std::lock_guard lock(Clock().mutex);
    StartLocked(Clock());
  }
  if (ctx) ctx->r[3] = 0;
}

namespace {
const bool kRegistered = [] {
  constexpr uint32_t kSavesF14ToF31 = 0xFFFFC000u;
  TranslatedFunctionRegistry::Register({0x80155E08, "VIInit_HLE_801b94a4", 0, 0, kSavesF14ToF31,
                                        reinterpret_cast<const void*>(&VIInit_HLE_801b94a4), &VIInit_HLE_801b94a4, 1,
                                        kTranslatedKindNative});
  TranslatedFunctionRegistry::Register({0x80155C08, "__VIInit_HLE_801b9294", 0, 0, kSavesF14ToF31,
                                        reinterpret_cast<const void*>(&__VIInit_HLE_801b9294),
                                        &__VIInit_HLE_801b9294, 1, kTranslatedKindNative});
  return true;
}();
}  // namespace
