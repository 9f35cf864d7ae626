// The retrace clock: VI state, the guest mirror of it, the due-retrace loop,
// the retrace step and the lock of the game clock to the display's refresh.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "halden/halden.h"
#include "runtime/video/video_hooks.h"
#include "runtime/core/contract.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/os/alarm_replacements.h"
#include "runtime/core/det_clock.h"
#include "runtime/os/interrupts.h"
#include "runtime/os/scheduler.h"
#include "runtime/video/deferred_guest_timing.h"
#include "runtime/video/frame_presentation.h"
#include "runtime/video/retrace_observer.h"
#include "runtime/video/vi_hle.h"
#include "runtime/video/vi_state.h"

// Guards g_vi, g_displayLock and g_viCopyMode. Functions ending in Locked expect the caller to
// hold it, and since it is not recursive, code that calls back into the guest must release it
// first.
std::mutex g_viMutex;
ViState g_vi = [] {
  ViState s;
  s.lastRetraceTime = ViClock::Now();
  return s;
}();
DisplayLock g_displayLock;
ViCopyMode g_viCopyMode;
// A copy of the live black flag that can be read without taking g_viMutex; each retrace step
// refreshes it.
std::atomic<bool> g_viBlackForWatchdogs{false};

namespace {

constexpr uint32_t kRetraceQueue = 0x80279D5C;
constexpr uint32_t kRunQueueBits = 0x80279C68;
constexpr uint32_t kModuleListHead = 0x800030C8;

std::atomic<bool> s_inAdvanceRetrace{false};
uint32_t s_wakeLogs = 0;
uint32_t s_reportedModules = 0;
uint32_t s_lastSceneKey = ~0u;

// The module report of the linked code modules, until only the expected one is known.
void LogGuestModulesOnce() {
  // Bit n stands for module id n, so 0x2 means that id 1 and no other has been reported. Had id 3
  // turned up too, the mask would be 0xA and the walk would repeat on each retrace.
  if (s_reportedModules == 0x2) return;
  try {
    uint32_t module = Memory::Read32(kModuleListHead);
    // The limit of 16 nodes ends the walk even if the list loops back on itself.
    for (int n = 0; n < 16 && module; ++n) {
      const uint32_t id = Memory::Read32(module);
      // Ids above 31 are skipped because they have no bit in the 32-bit mask.
      if (id <= 31 && !(s_reportedModules & (1u << id))) {
        s_reportedModules |= 1u << id;
        const uint32_t bssIndex = MemoryInline::ReadResolvedFallback<uint8_t>(module + 51);
        // The section table pointer is at offset 16 and its entries are 8 bytes each. Index 0
        // means there is no bss section to look up.
        const uint32_t bss = bssIndex ? Memory::Read32(Memory::Read32(module + 16) + 8 * bssIndex) : 0;
        // The lowest bit of the bss address is ignored, so 0x80F12641 matches as well, and a bss
        // of 0 is accepted.
        const bool match = id == 1 && module == 0x80BF6840 && (bss == 0 || (bss & ~1u) == 0x80F12640);
        std::fprintf(stderr, "[os] REL module %u (%s) linked at image 0x%08X bss 0x%08X: %s\n", id,
                     id == 1 ? "relF" : "unexpected", module, bss, match ? "MATCH" : "MISMATCH vs the pre-linked layout");
      }
      module = Memory::Read32(module + 4);
    }
  } catch (const Memory::AccessViolation&) {
    // A list still being built; the next retrace looks again.
  }
}

void LogSceneChanges() {
  static const char* const kSeqNames[] = {"logo", "title", "game", "mapchange", "gameover", "load"};
  uint32_t seq, next, stage;
  try {
    seq = Memory::Read32(0x8056D0D8);
    next = Memory::Read32(0x8056D0DC);
    stage = Memory::Read32(0x804CF364);
  } catch (const Memory::AccessViolation&) {
    return;
  }
  // Packs the low byte of each value: seq 1, next 2 and stage 5 give 0x010205. A key never exceeds
  // 24 bits, so the all-ones start value differs from it and the first readable state is logged.
  const uint32_t key = (seq & 0xFF) << 16 | (next & 0xFF) << 8 | (stage & 0xFF);
  if (key == s_lastSceneKey) return;
  s_lastSceneKey = key;
  auto name = [](uint32_t i) { return i <= 5 ? kSeqNames[i] : "none"; };
  std::fprintf(stderr, "[vi] seq -> %s (next %s) stage %u (frame %u)\n", name(seq), name(next), stage,
               s_presentedXfbFrames.load());
}

void PumpWindowEvents() { VideoHooks::ProcessWindowEvents(halden_update()); }

}  // namespace

// Only the first call has an effect, so entry points can call it freely. Both time bases are
// anchored at the present, which puts the first retrace one full period later.
void StartClockLocked() {
  if (g_vi.started) return;
  g_vi.started = true;
  g_vi.periodMicros = g_vi.tvFormat == 1 ? 20000 : 16666;
  g_vi.lastRetraceTime = ViClock::Now();
  g_vi.lastRetraceTicks = DetClock::Now();
  WriteGuestStateLocked();
}

// Copies the VI state to the addresses where guest code looks for it. A fault is logged and ends
// the copy there, leaving the later words unwritten. The pending frame buffer, not the live one,
// goes to both frame buffer words.
void WriteGuestStateLocked() {
  try {
    Memory::Write8(0x80279D50, 1);
    Memory::Write32(0x80279D9C, g_vi.tvFormat);
    Memory::Write16(0x8025BD5C, uint16_t(g_vi.displayWidth));
    Memory::Write16(0x8025BD5E, uint16_t(g_vi.displayHeight));
    Memory::Write16(0x8025BD6A, uint16_t(g_vi.fbWidth));
    Memory::Write16(0x8025BD74, uint16_t(g_vi.fbHeight));
    Memory::Write32(0x80279D54, g_vi.retraceCount);
    Memory::Write32(0x80279D64, g_vi.preRetraceCallback);
    Memory::Write32(0x80279D68, g_vi.postRetraceCallback);
    Memory::Write32(0x80279DA4, g_vi.pendingFrameBuffer);
    Memory::Write32(0x8025BD88, g_vi.pendingFrameBuffer);
  } catch (const Memory::AccessViolation& fault) {
    LogMemoryError("vi", "WriteGuestStateLocked", fault);
  }
}

// The period for host-time pacing. Format 1 runs at 50 Hz and ignores the display lock, which is
// built around 60 Hz.
int64_t EffectivePeriodNanosLocked() {
  if (g_vi.lockedPeriodNanos > 0 && g_vi.tvFormat != 1) return g_vi.lockedPeriodNanos;
  return g_vi.periodMicros * 1000;
}

// The factor 81/2000 ticks per nanosecond is 40.5 MHz: 16666 microseconds become 674973 ticks. It
// uses the nominal period and not the locked one, so tick-based retraces do not depend on the
// host's display.
uint64_t PeriodTicksLocked() { return uint64_t(g_vi.periodMicros) * 1000 * 81 / 2000; }

// Decides whether the display's refresh can pace the game and, if so, computes a period that
// steers retraces to a fixed phase after the vertical blank.
void RefreshDisplayLockLocked() {
  DisplayLock& d = g_displayLock;
  if (!VideoHooks::VSync()) {
    d.locked = false;
    d.logged = false;
  } else {
    const ViTime now = ViClock::Now();
    // The display is queried at most every 250 ms; between queries the stored refresh and anchor
    // still feed the phase correction below.
    if (d.lastRefresh == ViTime{} || now - d.lastRefresh >= std::chrono::milliseconds(250)) {
      d.lastRefresh = now;
      ViClock::DisplayTiming timing;
      const int32_t result = ViClock::detail::QueryDisplayTiming(timing);
      const int64_t refreshNanos = int64_t(timing.refreshNanos);
      if (result < 0 || refreshNanos <= 0) {
        if (!d.logged) {
          std::fprintf(stderr, "[vi] V-Sync: no display timing (0x%08lX); the game keeps its own clock\n",
                       static_cast<unsigned long>(uint32_t(result < 0 ? result : ViClock::kNoDisplayTiming)));
          d.logged = true;
        }
        d.locked = false;
      } else {
        d.refreshPeriodNanos = refreshNanos;
        const double hz = 1e9 / double(refreshNanos);
        // Rounds to whole refreshes per 60 Hz frame. 120 Hz gives 2 and an exact 60, so it locks.
        // 144 Hz gives 2.4, rounded to 2, and 72 Hz is too far off. The test for at least 1 comes
        // first, so a slow display never reaches the division.
        const long g = std::lround(hz * 0.016666666666666666);
        d.locked = g >= 1 && g <= 8 && std::fabs(hz / double(g) - 60.0) < 1.2;
        d.refreshesPerFrame = int32_t(g);
        d.vblankAnchor = timing.lastVblank;
        if (!d.logged) {
          if (d.locked)
            std::fprintf(stderr, "[vi] V-Sync: display %.3f Hz, game clock locked at %ld refresh(es) per frame\n", hz, g);
          else
            std::fprintf(stderr,
                         "[vi] V-Sync: display %.3f Hz, no whole fraction near 60 Hz; the game keeps its own clock\n", hz);
          d.logged = true;
        }
      }
    }
  }
  const int64_t l = d.refreshPeriodNanos;
  if (d.locked && l > 0) {
    // The remainder of a negative number is negative in C++, so l is added and the remainder taken
    // again to land in 0 to l - 1.
    auto wrap = [l](int64_t v) { return ((v % l) + l) % l; };
    // At 60 Hz, l is about 16666667 ns and the target is 1833333 ns after a blank. At 120 Hz the
    // difference is negative and wraps to about 6 ms.
    const int64_t target = wrap(l / 2 - 6'500'000);
    const int64_t phase = wrap(ViClock::ToNanos(g_vi.lastRetraceTime) - ViClock::ToNanos(d.vblankAnchor));
    int64_t diff = phase - target;
    // Takes the shorter way round the refresh cycle, so a phase just before the target is not
    // treated as almost a full refresh late.
    if (diff > l / 2) diff -= l;
    if (diff < -l / 2) diff += l;
    // Corrects a twentieth of the error per retrace, at most 100 microseconds. A phase 1 ms late
    // shortens the period by 50000 ns; errors beyond 2 ms reach the limit.
    const int64_t adjustment = std::clamp<int64_t>(-diff / 20, -100'000, 100'000);
    g_vi.lockedPeriodNanos = int64_t(d.refreshesPerFrame) * l + adjustment;
  } else {
    g_vi.lockedPeriodNanos = 0;
  }
}

// Runs one retrace: applies flushed settings, advances the count, wakes waiting threads, calls the
// guest callbacks and finally presents if asked. The order matters, since the callbacks must see
// the new count.
bool AdvanceRetrace(CpuContext* ctx, ViTime timePoint, bool present) {
  // A guest callback may poll VI again while the step runs. The nested call returns false here
  // instead of recursing.
  if (s_inAdvanceRetrace.exchange(true)) return false;
  // The destructor clears the flag on each way out, including an exception thrown from a guest
  // callback.
  struct Clear {
    ~Clear() { s_inAdvanceRetrace.store(false); }
  } clear;
  StartStallWatchdogOnce();
  LogGuestModulesOnce();
  LogSceneChanges();
  VideoHooks::MapSweepTick(ctx, s_presentedXfbFrames.load());

  uint32_t count, pre, post, ready, current;
  bool xfbReady, black;
  {
    std::lock_guard lock(g_viMutex);
    StartClockLocked();
    ViState& v = g_vi;
    if (v.hasPending) {
      v.frameBuffer = v.pendingFrameBuffer;
      v.black = v.pendingBlack;
      v.tvFormat = v.pendingTvFormat;
      v.displayWidth = v.pendingDisplayWidth;
      v.displayHeight = v.pendingDisplayHeight;
      v.displayX = v.pendingDisplayX;
      v.displayY = v.pendingDisplayY;
      v.fbWidth = v.pendingFbWidth;
      v.fbHeight = v.pendingFbHeight;
      v.periodMicros = v.pendingPeriodMicros;
      v.hasPending = false;
    }
    v.retraceCount += 1;
    v.field ^= 1;
    v.currentFrameBuffer = v.frameBuffer;
    // The phase correction in RefreshDisplayLockLocked reads lastRetraceTime, so this is set
    // before that call.
    v.lastRetraceTime = timePoint;
    RefreshDisplayLockLocked();
    // What the rest of the step needs is copied out here, because callbacks and woken threads may
    // call VI functions that take g_viMutex.
    count = v.retraceCount;
    pre = v.preRetraceCallback;
    post = v.postRetraceCallback;
    xfbReady = v.xfbReady;
    ready = v.readyFrameBuffer;
    current = v.currentFrameBuffer;
    black = v.black;
    g_viBlackForWatchdogs.store(black, std::memory_order_relaxed);
    WriteGuestStateLocked();
  }

  // Input is latched before any guest thread wakes or a callback runs, so both see the input
  // belonging to this retrace.
  if (DetClock::detail::g_enabled) {
    NotifyRetraceObserver(count);
    VideoHooks::LatchInput(count);
  }
  if (ctx) {
    const bool log = s_wakeLogs < 6;
    uint32_t head = 0;
    // The queue head has to be read before the wakeup, which empties the queue.
    if (log) Memory::TryRead32(kRetraceQueue, head);
    ctx->r[3] = kRetraceQueue;
    OSWakeupThread_HLE_801aaaa4(ctx);
    if (log) {
      ++s_wakeLogs;
      uint32_t bits = 0;
      Memory::TryRead32(kRunQueueBits, bits);
      std::fprintf(stderr, "[vi] [retrace %u] woke retrace queue (head 0x%08X) -> RunQueueBits 0x%08X\n", count, head,
                   bits);
    }
  }
  if (present) {
    PumpWindowEvents();
    if (!g_haldenFrameActive) TryOpenHaldenFrame();
  }
  if (ctx) {
    if (pre) {
      ctx->r[3] = count;
      InvokeIndirectCpu(pre, ctx);
    }
    if (post) {
      // r3 is set again because the first callback may have changed it.
      ctx->r[3] = count;
      InvokeIndirectCpu(post, ctx);
    }
  }
  if (present && !s_presentSequenceActive.load()) {
    // The finished copy must be the buffer now being displayed. If the game has copied to one
    // buffer but flushed another, nothing is presented on this retrace.
    const bool match = xfbReady && !black && ready != 0 && ready == current;
    if (xfbReady && !black && g_haldenFrameActive && match) {
      VideoHooks::DrawOverlay();
      VI_HLE_PresentFrame(true, false);
    } else if (!(xfbReady && !black) && black && g_haldenFrameActive) {
      if (VideoHooks::StartupScreenVisible()) VideoHooks::DrawOverlay();
      VI_HLE_PresentFrame(false, false);
    } else if (!black && g_haldenFrameHadWork && !match) {
      PumpWindowEvents();
    }
  }
  return true;
}

// Runs up to n overdue retraces and stops at the first that is not due. After a long stall the
// rest are left to later calls.
void AdvanceDueRetraces(CpuContext* ctx, int n, bool present) {
  for (int i = 0; i < n; ++i) {
    if (DetClock::detail::g_enabled) {
      {
        std::lock_guard lock(g_viMutex);
        if (!g_vi.started) return;
        const uint64_t due = g_vi.lastRetraceTicks + PeriodTicksLocked();
        if (DetClock::Now() < due) return;
        // Moves on by exactly one period and not to the present, so lateness does not accumulate:
        // a poll three periods late finds three retraces due.
        g_vi.lastRetraceTicks = due;
      }
      AdvanceRetrace(ctx, ViClock::Now(), present);
    } else {
      const ViTime now = ViClock::Now();
      ViTime deadline;
      {
        std::lock_guard lock(g_viMutex);
        if (!g_vi.started) return;
        deadline = g_vi.lastRetraceTime + std::chrono::nanoseconds(EffectivePeriodNanosLocked());
      }
      if (now < deadline) return;
      AdvanceRetrace(ctx, deadline, present);
    }
  }
}

void VI_HLE_PollRetrace(CpuContext* ctx) { AdvanceDueRetraces(ctx, 8, true); }

// The step gets the next regular deadline even if that is still ahead, so lastRetraceTime can lie
// in the future and the following retrace comes a full period after it.
bool VI_HLE_ForceRetrace(CpuContext* ctx) {
  ViTime at;
  {
    std::lock_guard lock(g_viMutex);
    StartClockLocked();
    at = g_vi.lastRetraceTime + std::chrono::nanoseconds(EffectivePeriodNanosLocked());
  }
  return AdvanceRetrace(ctx, at, true);
}

void VI_HLE_ProcessRetracesDeferred(int n) {
  if (n <= 0 || !OS_HLE_InterruptsEnabled() || DetClock::detail::g_enabled) return;
  // The callbacks run on a context of their own, and presentation is off on this path.
  GuestInterruptCallbackContext callback;
  OS_HLE_BeginDeferredGuestCallbacks();
  try {
    AdvanceDueRetraces(&callback.context, n, false);
  } catch (...) {
    // Deferral must end on the failure path too, or guest callbacks would stay deferred after the
    // exception.
    OS_HLE_EndDeferredGuestCallbacks();
    throw;
  }
  OS_HLE_EndDeferredGuestCallbacks();
}

uint64_t VI_HLE_DetNextRetraceTicks() {
  std::lock_guard lock(g_viMutex);
  return g_vi.started ? g_vi.lastRetraceTicks + PeriodTicksLocked() : ~0ull;
}

void VI_HLE_WaitForNextRetracePoll() {
  ViTime deadline;
  {
    std::lock_guard lock(g_viMutex);
    StartClockLocked();
    deadline = g_vi.lastRetraceTime + std::chrono::nanoseconds(EffectivePeriodNanosLocked());
  }
  const ViTime now = ViClock::Now();
  if (deadline <= now) return;
  const ViTime slice = now + std::chrono::milliseconds(1);
  // Spins only when the deadline falls within this slice. With 0.6 ms left it waits coarsely, then
  // spins the last 0.5 ms; with 10 ms left it sleeps 1 ms without spinning.
  SleepPreciselyUntil(std::min(deadline, slice), slice >= deadline, 500);
}

bool VI_HLE_IsAdvancingRetrace() { return s_inAdvanceRetrace.load(); }

void VI_HLE_SetXfbReady(uint32_t address) {
  std::lock_guard lock(g_viMutex);
  g_vi.xfbReady = true;
  g_vi.readyFrameBuffer = address;
  // The first copy ever becomes the live buffer at once. Later copies change only the next buffer,
  // and currentFrameBuffer follows at the coming retrace.
  if (g_vi.frameBuffer == 0 && g_vi.currentFrameBuffer == 0) {
    g_vi.currentFrameBuffer = g_vi.frameBuffer = g_vi.pendingFrameBuffer = address;
    WriteGuestStateLocked();
  } else if (address != g_vi.frameBuffer) {
    g_vi.frameBuffer = g_vi.pendingFrameBuffer = address;
  }
}
