/*
 * Answers the guest's time calls with a 64-bit count split over r3 and r4. Guest system time adds
 * an offset read from guest memory, and takes its base from DetClock when that is enabled.
 * Interrupts stay off for that read only.
 */
#include "runtime/os/time_calls.h"

#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/core/ppc_helpers.h"
#include "runtime/core/det_clock.h"
#include "runtime/os/interrupts.h"

namespace {

// Upper, lower, upper again until the upper word holds still.
uint64_t StableTimeBase() {
  for (;;) {
    const uint32_t upper = PPC_Mftbu();
    const uint32_t lower = PPC_Mftb();
    // If the lower word wraps from 0xFFFFFFFF to 0 between the reads, the halves belong to
    // different moments, so the loop tries again.
    if (PPC_Mftbu() == upper) return (uint64_t(upper) << 32) | lower;
  }
}

uint64_t SystemTimeOffset() { return Memory::Read64(kOsSystemTimeOffset); }

}  // namespace

uint64_t OsHleInternal::ReadSystemTime() {
  const uint64_t base = DetClock::detail::g_enabled ? DetClock::Now() : StableTimeBase();
  return base + SystemTimeOffset();
}

void OS__GetTime_HLE(CpuContext* ctx) {
  if (!ctx) return;
  const uint64_t t = StableTimeBase();
  ctx->r[3] = uint32_t(t >> 32);
  ctx->r[4] = uint32_t(t);
}

uint32_t OS____GetSystemTime_801aad7c() {
  const uint32_t level = OS__DisableInterrupts_801a65ac();
  uint64_t t;
  try {
    t = OsHleInternal::ReadSystemTime();
  } catch (const Memory::AccessViolation& e) {
    // When the offset can't be read, the result is the bare time base.
    LogMemoryError("os", "OS____GetSystemTime_801aad7c", e);
    const uint32_t upper = PPC_Mftbu();
    t = (uint64_t(upper) << 32) | PPC_Mftb();
  }
  OS__RestoreInterrupts_801a65d4(static_cast<int32_t>(level));
  if (CpuContext* ctx = g_currentCpuContext) {
    ctx->r[3] = uint32_t(t >> 32);
    ctx->r[4] = uint32_t(t);
  }
  return uint32_t(t >> 32);
}
