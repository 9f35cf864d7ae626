/*
 * Keeps the guest's interrupt state in host atomics and a few guest memory words instead of device
 * registers. Disable, enable and restore go through one exchange that swaps the host flag and
 * mirrors it into the current context; callers keep the returned level and hand it to restore,
 * which makes the pairs nest. The mask calls work on the host shadow, and the unmask and
 * initialisation calls also write the guest's mask words. Access violations raised while those
 * words or the handler table are touched are caught and logged here, so they do not reach the
 * caller.
 */
#include "runtime/os/interrupts.h"

#include <cstdio>
#include <mutex>

#include "runtime/core/memory.h"
#include "runtime/os/os_records.h"

namespace OsHleInternal {
// Starts at 1, so a disable made before any other change reports a previous level of 1.
std::atomic<uint8_t> g_interrupts_enabled{1};
std::atomic<uint32_t> g_interrupt_mask{0};
}  // namespace OsHleInternal

using OsHleInternal::g_interrupt_mask;
using OsHleInternal::g_interrupts_enabled;

namespace {

// These two counters only throttle logging; they have no part in the mask result.
std::atomic<uint32_t> g_setMaskCalls{0};
std::atomic<uint32_t> g_maskCalls{0};
std::once_flag interrupt_init_log_once;
std::once_flag exception_init_log_once;

// Best effort, never faults: only plain, directly writable RAM is touched.
void MirrorInterruptFlag(bool enabled) {
  // Each lookup may yield no pointer, and a zero context means there is no record to update. In
  // these cases the mirror is skipped while the host flag keeps its new value.
  const uint8_t* word = MemoryInline::ReadTarget(OsRecords::kCurrentContext);
  if (!word) return;
  const uint32_t context = MemoryInline::LoadBigEndian<uint32_t>(word);
  if (!context) return;
  uint8_t* state = MemoryInline::WriteTarget<2>(context + OsRecords::Context::kState);
  if (!state) return;
  const uint16_t old = MemoryInline::LoadBigEndian<uint16_t>(state);
  const uint16_t value = enabled ? uint16_t(old | OsRecords::Context::kStateInterruptsEnabled)
                                 : uint16_t(old & ~OsRecords::Context::kStateInterruptsEnabled);
  // Only bit 0x2 changes: a state of 0x0001 becomes 0x0003 on enable and 0x0001 again on disable.
  // An unchanged value is not stored.
  if (value != old) MemoryInline::StoreBigEndian<uint16_t>(state, value);
}

// Returns the level before the change as 0 or 1, ready for restore. With interrupts on, an outer
// disable returns 1 and a nested one 0; restoring 0 leaves them off, and restoring 1 turns them on
// again.
uint32_t ExchangeInterruptFlag(bool enabled) {
  const uint8_t old = g_interrupts_enabled.exchange(enabled ? 1 : 0);
  MirrorInterruptFlag(enabled);
  return old ? 1 : 0;
}

}  // namespace

// The relaxed load gives the flag's value only; it orders no other memory access between threads.
bool OS_HLE_InterruptsEnabled() { return g_interrupts_enabled.load(std::memory_order_relaxed) != 0; }

uint32_t OS__DisableInterrupts_801a65ac() { return ExchangeInterruptFlag(false); }
uint32_t OS__EnableInterrupts_801a65c0() { return ExchangeInterruptFlag(true); }
uint32_t OS__RestoreInterrupts_801a65d4(int32_t level) { return ExchangeInterruptFlag(level != 0); }

uint32_t OS____InterruptInit_801a661c(uint32_t r3, uint32_t r4, uint32_t r5, uint32_t r6, uint32_t r7,
                                      uint32_t r8) {
  // The once flag covers the log lines alone; the reset below runs on each call.
  std::call_once(interrupt_init_log_once, [&] {
    std::fprintf(stderr, "[os] OS____InterruptInit_801a661c called: r3=%u r4=%u r5=%u r6=%u r7=%u r8=%u\n", r3, r4,
                 r5, r6, r7, r8);
    std::fprintf(stderr, "[os] OSInterruptInit: skipped hardware MMIO setup; marking interrupts initialized\n");
    std::fflush(stderr);
  });
  g_interrupts_enabled.exchange(0);
  try {
    Memory::Write32(kOsInterruptTablePointer, kOsDefaultInterruptTable);
    // Clears 32 one-word handlers, the last at table offset 124.
    for (uint32_t i = 0; i < 32; ++i) Memory::Write32(kOsDefaultInterruptTable + 4 * i, 0);
    Memory::Write32(kOsGlobalInterruptMask, 0);
    Memory::Write32(kOsUserInterruptMask, 0);
    g_interrupt_mask.exchange(0);
  } catch (const Memory::AccessViolation& e) {
    LogMemoryError("os", "OS____InterruptInit_801a661c", e);
  }
  return 0;
}

uint32_t __OSSetInterruptHandler_801a65f8_hle(uint32_t interrupt, uint32_t handler) {
  uint32_t old = 0;
  try {
    uint32_t table = Memory::Read32(kOsInterruptTablePointer);
    // A zero table pointer is replaced by the default table before the range check, so even a call
    // with a number above 31 can install it.
    if (!table) {
      table = kOsDefaultInterruptTable;
      Memory::Write32(kOsInterruptTablePointer, table);
    }
    if (interrupt > 31) return 0;
    // Interrupt 3 uses the word at table + 12. The old handler is read before it is overwritten
    // because it is the result; out-of-range numbers return 0.
    old = Memory::Read32(table + 4 * interrupt);
    Memory::Write32(table + 4 * interrupt, handler);
  } catch (const Memory::AccessViolation& e) {
    LogMemoryError("os", "__OSSetInterruptHandler_801a65f8", e);
  }
  return old;
}

uint32_t __OSUnmaskInterrupts_801a69bc_hle(uint32_t bits) {
  // Interrupts stay off across the read and write of the mask word. The catch below lets the
  // restore run even after a failed access.
  const uint32_t level = OS__DisableInterrupts_801a65ac();
  uint32_t prev = 0;
  try {
    prev = Memory::Read32(kOsGlobalInterruptMask);
    const uint32_t local = Memory::Read32(kOsUserInterruptMask);
    const uint32_t global = prev & ~bits;
    Memory::Write32(kOsGlobalInterruptMask, global);
    g_interrupt_mask.exchange(global);
    if ((prev | local) & bits) SetInterruptMask_801a66e0((prev | local) & bits, local | global);
  } catch (const Memory::AccessViolation& e) {
    LogMemoryError("os", "__OSUnmaskInterrupts_801a69bc", e);
  }
  OS__RestoreInterrupts_801a65d4(static_cast<int32_t>(level));
  return prev;
}

uint32_t SetInterruptMask_801a66e0(uint32_t bits, uint32_t enable) {
  // The count taken before the increment selects the calls to log: the first eight, then those
  // numbered 1024, 2048 and so on from zero.
  const uint32_t c = g_setMaskCalls.fetch_add(1);
  const uint32_t mask = g_interrupt_mask.load(std::memory_order_relaxed);
  g_interrupt_mask.exchange(enable ? (mask | bits) : (mask & ~bits));
  if (c < 8 || c % 1024 == 0) {
    std::fprintf(stderr, "[os] SetInterruptMask_801a66e0 called: mask=0x%x enable=%u (forcing return 0 to break loop)\n",
                 bits, enable);
    std::fflush(stderr);
  }
  return 0;
}

uint32_t OS____MaskInterrupts_801a693c(uint32_t bits, uint32_t unmask) {
  if (g_maskCalls.fetch_add(1) < 5) {
    std::fprintf(stderr,
                 "[os] OS____MaskInterrupts_801a693c called: mask=0x%x unmask=0x%x (stubbed to prevent MMIO "
                 "verification loop)\n",
                 bits, unmask);
    std::fflush(stderr);
  }
  // The returned mask is the one from before the change. From 0x5 with bits 0x3, a zero unmask
  // gives 0x7 and a nonzero one gives 0x4; both return 0x5.
  const uint32_t prev = g_interrupt_mask.load(std::memory_order_relaxed);
  g_interrupt_mask.exchange(unmask ? (prev & ~bits) : (prev | bits));
  return prev;
}

uint32_t OS__ExceptionInit_801a00e0(uint32_t r3, uint32_t r4, uint32_t r5, uint32_t r6, uint32_t r7, uint32_t r8,
                                   uint32_t r9) {
  // Apart from this one-time log the call changes nothing and returns 0.
  std::call_once(exception_init_log_once, [&] {
    std::fprintf(stderr, "[os] OS__ExceptionInit_801a00e0 called: r3=%u r4=%u r5=%u r6=%u r7=%u r8=%u r20=%u\n", r3,
                 r4, r5, r6, r7, r8, r9);
    std::fprintf(stderr, "[os] OSExceptionInit: skipped exception vector setup\n");
    std::fflush(stderr);
  });
  return 0;
}
