/*
 * Keeps the guest's current-context words in low memory up to date and starts a thread from a
 * saved context. Setting a context also brings its saved floating-point and interrupt flags into
 * line with the present state. Loading one copies its registers into the CPU context and jumps,
 * and whatever goes wrong from there ends in abort.
 */
#include "runtime/os/contexts.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/core/cpu_context.h"
#include "runtime/core/indirect_dispatch.h"
#include "runtime/core/memory.h"
#include "runtime/os/interrupts.h"
#include "runtime/os/os_internal.h"
#include "runtime/os/os_records.h"

using OsHleInternal::OsLog;
using namespace OsRecords;

uint32_t OS__GetCurrentThread_801a98b0_hle() { return Memory::Read32(kCurrentThread); }

void OS__SetCurrentContext_801a1e70(uint32_t c) {
  if (!c) {
    Memory::Write32(kCurrentContextPhysical, 0);
    Memory::Write32(kCurrentContext, 0);
    return;
  }
  // The physical copy drops the top two bits: 0x80001000 is stored as 0x00001000.
  Memory::Write32(kCurrentContextPhysical, c & 0x3FFFFFFF);
  Memory::Write32(kCurrentContext, c);
  uint32_t srr1 = Memory::Read32(c + Context::kSrr1);
  // Only the context that owns the FPU registers keeps the floating-point bit.
  if (Memory::Read32(kFpuContext) == c) srr1 |= Context::kSrr1FloatingPointAvailable;
  else srr1 &= ~Context::kSrr1FloatingPointAvailable;
  Memory::Write32(c + Context::kSrr1, srr1);
  uint16_t state = Memory::Read16(c + Context::kState) & ~Context::kStateInterruptsEnabled;
  if (OS_HLE_InterruptsEnabled()) state |= Context::kStateInterruptsEnabled;
  Memory::Write16(c + Context::kState, state);
}

void OS__ClearContext_801a2098(uint32_t c) {
  if (!c) return;
  Memory::Write16(c + Context::kMode, 0);
  Memory::Write16(c + Context::kState, 0);
  // A cleared context must not stay the FPU owner, or the test in OS__SetCurrentContext_801a1e70
  // would still match it.
  if (Memory::Read32(kFpuContext) == c) Memory::Write32(kFpuContext, 0);
}

void OS__LoadContext_801a1f58(CpuContext* ctx) {
  if (!ctx) ctx = GetPersistentCpuContext();
  const uint32_t c = ctx->r[3];
  OsLog("OS__LoadContext_801a1f58 called: ctx=0x%x", c);
  if (!c) {
    OsLog("OS__LoadContext: FATAL - null context address!");
    std::abort();
  }
  try {
    // Checked before any register is replaced, so the log and abort come with the caller's
    // registers still in place.
    const uint32_t target = Memory::Read32(c + Context::kSrr0);
    if (!target) {
      OsLog("OS__LoadContext: FATAL - SRR0 (jump target) is NULL!");
      std::abort();
    }
    // This overwrites r3 as well, which is why the context address was copied to c first.
    for (uint32_t n = 0; n < 32; ++n) ctx->r[n] = Memory::Read32(c + Context::kGpr + 4 * n);
    ctx->cr = Memory::Read32(c + Context::kCr);
    ctx->lr = Memory::Read32(c + Context::kLr);
    ctx->ctr = Memory::Read32(c + Context::kCtr);
    ctx->xer = Memory::Read32(c + Context::kXer);
    ctx->gqr[0] = 0;
    for (uint32_t n = 1; n < 8; ++n) ctx->gqr[n] = Memory::Read32(c + Context::kGqr + 4 * n);
    const uint16_t state = Memory::Read16(c + Context::kState);
    if (state & Context::kStateInterruptsEnabled)
      Memory::Write16(c + Context::kState, state & ~Context::kStateInterruptsEnabled);
    ctx->srr0 = target;
    ctx->srr1 = Memory::Read32(c + Context::kSrr1);
    ctx->pc = target;
    OsLog("OS__LoadContext: jumping to target=0x%x SP=0x%x", target, ctx->r[1]);
    InvokeIndirectJump(target, ctx);
  } catch (const Memory::AccessViolation& e) {
    LogMemoryError("os", "OS__LoadContext", e);
    std::fflush(stderr);
    // The caller's registers may be partly replaced by now, so there is nothing to go back to.
    std::abort();
  }
  OsLog("OS__LoadContext: WARNING - target returned, this is unexpected!");
  std::abort();
}
