// The SDK's VI functions as the game calls them: each reads r3 and leaves its
// result in r3; the configuration goes to the pending fields that the next
// retrace after VIFlush applies.
#include <algorithm>
#include <cstdio>

#include "halden/halden.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/core/native_registration.h"
#include "runtime/core/det_clock.h"
#include "runtime/os/guest_fiber_manager.h"
#include "runtime/os/interrupts.h"
#include "runtime/os/scheduler.h"
#include "runtime/video/gx_copy_replacements.h"
#include "runtime/video/vi_hle.h"
#include "runtime/video/vi_state.h"

namespace {

constexpr uint32_t kRetraceQueue = 0x80279D5C;

// A null context reads as argument 0 and Result drops its value, so most replacements here can run
// without a context.
uint32_t Arg(const CpuContext* ctx) { return ctx ? ctx->r[3] : 0; }
void Result(CpuContext* ctx, uint32_t value) {
  if (ctx) ctx->r[3] = value;
}

// Takes g_viMutex, which is not recursive, so a caller must not already hold it.
void StartClock() {
  std::lock_guard lock(g_viMutex);
  StartClockLocked();
}

void LogInit(const char* name) {
  std::fprintf(stderr, "[vi] %s called: seeding VI state (HLE)\n", name);
}

// Starting the clock first matters: it sets lastRetraceTime to now, so a first wait ends one full
// period from now and not at a stale time.
ViTime NextDeadline() {
  std::lock_guard lock(g_viMutex);
  StartClockLocked();
  return g_vi.lastRetraceTime + std::chrono::nanoseconds(EffectivePeriodNanosLocked());
}

}  // namespace

void VIInit_HLE_801b94a4(CpuContext* ctx) {
  LogInit("VIInit_801b94a4");
  StartClock();
  Result(ctx, 0);
}

void __VIInit_HLE_801b9294(CpuContext* ctx) {
  LogInit("__VIInit_801b9294");
  StartClock();
  Result(ctx, 0);
}

void VISetPostRetraceCallback_HLE_801b9138(CpuContext* ctx) {
  uint32_t previous;
  {
    std::lock_guard lock(g_viMutex);
    StartClockLocked();
    // The old callback is read before it is overwritten, because the guest gets it back in r3. The
    // guest mirror is rewritten under the same lock so it agrees with g_vi.
    previous = g_vi.postRetraceCallback;
    g_vi.postRetraceCallback = Arg(ctx);
    WriteGuestStateLocked();
  }
  Result(ctx, previous);
}

void VISetPreRetraceCallback_HLE_801b90f4(CpuContext* ctx) {
  uint32_t previous;
  {
    std::lock_guard lock(g_viMutex);
    StartClockLocked();
    previous = g_vi.preRetraceCallback;
    g_vi.preRetraceCallback = Arg(ctx);
    WriteGuestStateLocked();
  }
  Result(ctx, previous);
}

// Copies the guest's mode object into a host GXRenderModeObj and stores the derived values in the
// pending fields only. They reach the live state in AdvanceRetrace, once VIFlush has set
// hasPending. A bad pointer or a fault while reading leaves the pending fields untouched and
// returns 0.
void VIConfigure_HLE_801b9f6c(CpuContext* ctx) {
  const uint32_t address = Arg(ctx);
  // 57 bytes is the extent read below: vfilter starts at offset 50 and its seventh byte is at 56.
  if (address == 0 || !Memory::Contains(address, 57)) {
    std::fprintf(stderr, "[vi] VIConfigure: invalid GXRenderModeObj pointer 0x%x\n", address);
    Result(ctx, 0);
    return;
  }
  GXRenderModeObj mode{};
  try {
    mode.viTVmode = Memory::Read32(address);
    mode.fbWidth = Memory::Read16(address + 4);
    mode.efbHeight = Memory::Read16(address + 6);
    mode.xfbHeight = Memory::Read16(address + 8);
    mode.viXOrigin = Memory::Read16(address + 10);
    mode.viYOrigin = Memory::Read16(address + 12);
    mode.viWidth = Memory::Read16(address + 14);
    mode.viHeight = Memory::Read16(address + 16);
    // Offsets 18 and 19 are skipped, since the 32-bit xFBmode is aligned to offset 20.
    mode.xFBmode = Memory::Read32(address + 20);
    mode.field_rendering = MemoryInline::ReadResolvedFallback<uint8_t>(address + 24);
    mode.aa = MemoryInline::ReadResolvedFallback<uint8_t>(address + 25);
    // Twelve pairs of bytes follow the aa flag. Pair 11 ends at 26 + 22 + 1 = 49, directly before
    // vfilter at 50.
    for (uint32_t i = 0; i < 12; ++i)
      for (uint32_t k = 0; k < 2; ++k) mode.sample_pattern[i][k] = MemoryInline::ReadResolvedFallback<uint8_t>(address + 26 + 2 * i + k);
    for (uint32_t i = 0; i < 7; ++i) mode.vfilter[i] = MemoryInline::ReadResolvedFallback<uint8_t>(address + 50 + i);
  } catch (const Memory::AccessViolation& fault) {
    LogMemoryError("vi", "VIConfigure", fault);
    Result(ctx, 0);
    return;
  }
  static uint32_t logged = 0;
  if (logged < 4) {
    ++logged;
    std::fprintf(stderr, "[vi] [mode] VIConfigure tv %u fb %ux%u xfbH %u vi %u,%u %ux%u\n", mode.viTVmode,
                 mode.fbWidth, mode.efbHeight, mode.xfbHeight, mode.viXOrigin, mode.viYOrigin, mode.viWidth,
                 mode.viHeight);
  }
  // A mode without an XFB height uses the EFB height, both for the pending height and for the
  // display copy.
  const uint16_t xfbOrEfb = mode.xfbHeight ? mode.xfbHeight : mode.efbHeight;
  {
    std::lock_guard lock(g_viMutex);
    StartClockLocked();
    ViState& v = g_vi;
    // The low two bits of viTVmode are dropped and the next three are the format. A viTVmode of 4
    // gives format 1 and a 20000 microsecond period; 0 gives format 0 and 16666.
    v.pendingTvFormat = (mode.viTVmode >> 2) & 7;
    v.pendingPeriodMicros = v.pendingTvFormat == 1 ? 20000 : 16666;
    v.pendingDisplayWidth = mode.viWidth ? mode.viWidth : mode.fbWidth;
    v.pendingDisplayHeight = mode.viHeight ? mode.viHeight : mode.xfbHeight;
    v.pendingDisplayX = mode.viXOrigin;
    v.pendingDisplayY = mode.viYOrigin;
    v.pendingFbWidth = mode.fbWidth;
    v.pendingFbHeight = xfbOrEfb;
  }
  // Called with g_viMutex released, so the lock is not held across the renderer's own work.
  VIConfigure(&mode);
  {
    std::lock_guard lock(g_viMutex);
    g_viCopyMode = {mode.fbWidth, mode.efbHeight, xfbOrEfb};
  }
  // Must run outside the lock as well, because it takes g_viMutex itself to read the copy mode
  // stored just above.
  VI_HLE_ApplyDisplayCopyForMode();
  Result(ctx, 0);
}

void VI_HLE_ApplyDisplayCopyForMode() {
  ViCopyMode mode;
  {
    std::lock_guard lock(g_viMutex);
    mode = g_viCopyMode;
  }
  // A zero width or EFB height means there is no usable mode to apply, so the copy settings stay
  // as they are.
  if (mode.width == 0 || mode.efbHeight == 0) return;
  GX__SetDispCopySrc_8016f438(0, 0, mode.width, mode.efbHeight);
  GX__SetDispCopyDst_8016f4b8(mode.width, mode.xfbHeight);
}

// Changes no live setting; it only marks the pending fields for the next retrace step, which
// applies them together and clears the mark.
void VIFlush_HLE_801ba9a4(CpuContext* ctx) {
  {
    std::lock_guard lock(g_viMutex);
    StartClockLocked();
    // With no pending frame buffer the address is taken from guest memory. These are the two words
    // WriteGuestStateLocked mirrors it to, and the second is tried only if the first gives 0.
    if (g_vi.pendingFrameBuffer == 0) {
      uint32_t word = 0;
      Memory::TryRead32(0x80279DA4, word);
      if (word == 0) Memory::TryRead32(0x8025BD88, word);
      if (word) g_vi.pendingFrameBuffer = word;
    }
    g_vi.hasPending = true;
  }
  Result(ctx, 0);
}

// The guest mirror shows the new address at once, but the live frame buffer follows only after
// VIFlush and the next retrace.
void VISetNextFrameBuffer_HLE_801baab8(CpuContext* ctx) {
  {
    std::lock_guard lock(g_viMutex);
    StartClockLocked();
    g_vi.pendingFrameBuffer = Arg(ctx);
    WriteGuestStateLocked();
  }
  Result(ctx, 0);
}

void VISetBlack_HLE_801bab2c(CpuContext* ctx) {
  {
    std::lock_guard lock(g_viMutex);
    StartClockLocked();
    // Any nonzero argument means black. Like the other pending values it waits for VIFlush, and
    // the guest mirror has no word for it.
    g_vi.pendingBlack = Arg(ctx) != 0;
  }
  Result(ctx, 0);
}

// A value read with the clock started, then up to 8 due retraces (presenting).
template <class Read>
void ReadThenPoll(CpuContext* ctx, Read read) {
  // The value is taken before the due retraces run, so it is the state at entry: with a count of
  // 100 and two retraces due, this call returns 100 and a following one 102. The lock is dropped
  // first because AdvanceDueRetraces takes it, and r3 is set last because the retrace step uses
  // that register.
  uint32_t value;
  {
    std::lock_guard lock(g_viMutex);
    StartClockLocked();
    value = read(g_vi);
  }
  AdvanceDueRetraces(ctx, 8, true);
  Result(ctx, value);
}

// A guest loop that polls the count still makes progress, since each call also runs the retraces
// that have fallen due.
void VIGetRetraceCount_HLE_801baba4(CpuContext* ctx) {
  ReadThenPoll(ctx, [](const ViState& v) { return v.retraceCount; });
}
void VIGetNextFrameBuffer_HLE_801bab24(CpuContext* ctx) {
  ReadThenPoll(ctx, [](const ViState& v) { return v.pendingFrameBuffer; });
}
void VIGetNextField_HLE_801babac(CpuContext* ctx) {
  ReadThenPoll(ctx, [](const ViState& v) { return uint32_t(v.field); });
}

// Estimates the scan line from the share of the period that has passed since the last retrace.
// With 480 lines, a 16666 microsecond period and 8333 elapsed, the result is 480 * 8333 / 16666 =
// 240.
void VIGetCurrentLine_HLE_801bac48(CpuContext* ctx) {
  uint64_t lines;
  int64_t periodNs;
  ViTime last;
  uint64_t lastTicks;
  {
    std::lock_guard lock(g_viMutex);
    StartClockLocked();
    lines = g_vi.fbHeight;
    periodNs = EffectivePeriodNanosLocked();
    last = g_vi.lastRetraceTime;
    lastTicks = g_vi.lastRetraceTicks;
  }
  uint64_t elapsedMicros;
  bool ahead = false;
  if (DetClock::detail::g_enabled) {
    const uint64_t now = DetClock::Now();
    // A tick count not past the last retrace counts as 0; the unsigned subtraction would otherwise
    // wrap to a huge elapsed time.
    const uint64_t ticks = now > lastTicks ? now - lastTicks : 0;
    elapsedMicros = uint64_t(DetClock::TicksToNanoseconds(ticks)) / 1000;
  } else {
    const int64_t elapsedNs = ViClock::ToNanos(ViClock::Now()) - ViClock::ToNanos(last);
    // A last retrace still ahead of the clock (a forced one) is at the last line.
    ahead = elapsedNs < 0;
    elapsedMicros = ahead ? 0 : uint64_t(elapsedNs) / 1000;
  }
  uint64_t line = 0;
  if (periodNs > 0 && lines != 0) {
    // At least 1, so a period shorter than a microsecond cannot cause a division by zero.
    const uint64_t periodMicros = std::max<uint64_t>(uint64_t(periodNs) / 1000, 1);
    // The product is formed in 128 bits so a long elapsed time cannot overflow it. An overdue
    // retrace is then held at the last line, 479 of 480.
    const unsigned __int128 scaled = (unsigned __int128)lines * elapsedMicros / periodMicros;
    line = ahead ? lines - 1 : uint64_t(std::min<unsigned __int128>(scaled, lines - 1));
  }
  Result(ctx, uint32_t(line));
}

// With guest fibers running, the calling thread sleeps on the retrace queue until the count
// changes. Without them nobody else would run the retrace, so this function waits for the deadline
// and performs the step itself.
void VIWaitForRetrace_HLE_801b99ec(CpuContext* ctx) {
  if (!ctx) ctx = GetPersistentCpuContext();
  if (Fiber::GuestFiberManager::IsInitialized()) {
    // Interrupts go off before the count is read, so that a wakeup does not slip in between the
    // check and the sleep.
    const uint32_t level = OS__DisableInterrupts_801a65ac();
    uint32_t start;
    {
      std::lock_guard lock(g_viMutex);
      StartClockLocked();
      start = g_vi.retraceCount;
    }
    for (;;) {
      {
        // The lock covers only the comparison. Holding it while asleep would block the retrace
        // step that has to change the count.
        std::lock_guard lock(g_viMutex);
        if (g_vi.retraceCount != start) break;
      }
      // r3 is loaded again on each round, because it carries the queue address into the sleep call
      // and may hold something else after a wakeup.
      ctx->r[3] = kRetraceQueue;
      OSSleepThread_HLE_801aa9b8(ctx);
    }
    OS__RestoreInterrupts_801a65d4(int32_t(level));
  } else {
    const ViTime deadline = NextDeadline();
    if (ViClock::Now() < deadline) SleepPreciselyUntil(deadline, true, 750);
    // The step is stamped with the deadline and not with the wake time, so a late wakeup does not
    // push later retraces back.
    AdvanceRetrace(ctx, deadline, true);
  }
  ctx->r[3] = 0;
}

void VIGetDTVStatus_HLE_801bad38(CpuContext* ctx) { Result(ctx, 0); }
void VIGetScanMode_HLE(CpuContext* ctx) { Result(ctx, 0); }
void VIInit_caseD_0_HLE_801b9934(CpuContext*) { std::fputs("[vi] VIInit_caseD_0_801b9934 stubbed\n", stderr); }
void VIInit_caseD_1_HLE_801b993c(CpuContext*) { std::fputs("[vi] VIInit_caseD_1_801b993c stubbed\n", stderr); }
void VIInit_caseD_2_HLE_801b9944(CpuContext*) { std::fputs("[vi] VIInit_caseD_2_801b9944 stubbed\n", stderr); }

void func_80155E08(CpuContext* ctx) { VIInit_HLE_801b94a4(ctx); }
void func_80155C08(CpuContext* ctx) { __VIInit_HLE_801b9294(ctx); }
void func_80155b24(CpuContext* ctx) { VISetPostRetraceCallback_HLE_801b9138(ctx); }
void func_80156780(CpuContext* ctx) { VIConfigure_HLE_801b9f6c(ctx); }
void func_8015733C(CpuContext* ctx) { VIFlush_HLE_801ba9a4(ctx); }
void func_8015746C(CpuContext* ctx) { VISetNextFrameBuffer_HLE_801baab8(ctx); }
void func_801574E0(CpuContext* ctx) { VISetBlack_HLE_801bab2c(ctx); }
void func_8015755C(CpuContext* ctx) { VIGetRetraceCount_HLE_801baba4(ctx); }
void func_801575CC(CpuContext* ctx) { VIGetCurrentLine_HLE_801bac48(ctx); }
void func_801562B8(CpuContext* ctx) { VIWaitForRetrace_HLE_801b99ec(ctx); }

namespace {

const NativeRegistrationRow kRows[] = {
    CORVATH_NATIVE_ROW(0x80155E08, VIInit_HLE_801b94a4, kFprMaskUsableBits),
    CORVATH_NATIVE_ROW(0x80155C08, __VIInit_HLE_801b9294, kFprMaskUsableBits),
    CORVATH_NATIVE_ROW(0x80155B24, VISetPostRetraceCallback_HLE_801b9138, kFprMaskUsableBits),
    CORVATH_NATIVE_ROW(0x80156780, VIConfigure_HLE_801b9f6c, kFprMaskUsableBits),
    CORVATH_NATIVE_ROW(0x8015733C, VIFlush_HLE_801ba9a4, kFprMaskUsableBits),
    CORVATH_NATIVE_ROW(0x8015746C, VISetNextFrameBuffer_HLE_801baab8, kFprMaskUsableBits),
    CORVATH_NATIVE_ROW(0x801574E0, VISetBlack_HLE_801bab2c, kFprMaskUsableBits),
    CORVATH_NATIVE_ROW(0x8015755C, VIGetRetraceCount_HLE_801baba4, kFprMaskUsableBits),
    CORVATH_NATIVE_ROW(0x801575CC, VIGetCurrentLine_HLE_801bac48, kFprMaskUsableBits),
    CORVATH_NATIVE_ROW(0x801562B8, VIWaitForRetrace_HLE_801b99ec, kFprMaskUsableBits),
};

// Registration happens as a side effect of initialising this constant. It stays below kRows
// because objects in one file are initialised in the order they are defined.
const bool kRegistered = RegisterNativeRows(kRows);

}  // namespace
