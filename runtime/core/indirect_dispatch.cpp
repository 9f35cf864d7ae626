/*
 * Turns guest addresses into host functions at run time and calls them, with one path for calls
 * and one for tail jumps. Once the registry is published, both paths try this thread's raw memo
 * first and then the resolved records, and both end the process when neither gives a function to
 * invoke. A call nests on the host stack with guards of its own. A jump runs in a loop in the
 * outermost jump entry, where later hops arrive through PendingJump and share one register guard.
 */
#include "runtime/core/indirect_dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "runtime/core/guest_state_dump.h"
#include "runtime/platform/fatal_status.h"

// Each address has exactly one possible slot, so a lookup must compare the stored address.
// Addresses 0x800 bytes apart share a slot: 0x80003100 and 0x80003900 both map to slot 64. The
// tables are per thread and need no lock.
thread_local constinit IndirectRawDispatchMemoEntry g_indirectRawDispatchMemo[kIndirectDispatchMemoSlots] = {};
thread_local constinit IndirectResolvedDispatchMemoEntry g_indirectResolvedDispatchMemo[kIndirectDispatchMemoSlots] = {};

namespace {

// Acquire order keeps the table reads that follow a true result from moving ahead of this load.
bool Published() { return TranslatedFunctionRegistry::lookupPublished_.load(std::memory_order_acquire); }

// The valid flag tells an empty slot from one filled for address 0.
const RawDispatchRecord* RawThroughMemo(uint32_t target) {
  IndirectRawDispatchMemoEntry& slot = g_indirectRawDispatchMemo[IndirectDispatchMemoSlot(target)];
  if (slot.valid && slot.address == target) return slot.record;
  return TranslatedFunctionRegistry::FindRawByAddressPtrMiss(target, slot);
}

// ResolveThroughMemo stores null results too. Before publication it is bypassed, since a
// remembered miss could hide a function registered later.
const TranslatedFunctionInfo* ResolveRecord(uint32_t target, bool published) {
  return published ? ResolveThroughMemo(target) : TranslatedFunctionRegistry::FindByAddressPtrSlow(target);
}

// What one dispatch calls, from a raw record or a registry record.
struct JumpCallee {
  // Zero leaves the running function address as it was.
  uint32_t address;
  GuestInvokeFn invoke;
  // Bit n stands for guest register f[n].
  uint32_t fprMask;
  bool saveGprs;
};

// Reads ctx without a null check, so the caller must already have replaced a null context. The
// register line is flushed before the crash files and the popup, so it is out even if one of those
// steps fails.
[[noreturn]] void ReportMissingJumpTarget(uint32_t target, CpuContext* ctx) {
  std::fprintf(stderr,
               "[runtime] InvokeIndirectJump: target 0x%x is not a registered function.\n"
               "This is likely a switch statement jump table that the translator\n"
               "failed to recognize. The function containing this bctr needs\n"
               "proper switch pattern recognition.\n",
               target);
  std::fprintf(stderr,
               "[runtime] Indirect jump context: pc=0x%x lr=0x%x ctr=0x%x r1=0x%x r3=0x%x r29=0x%x r30=0x%x "
               "r31=0x%x\n",
               ctx->pc, ctx->lr, ctx->ctr, ctx->r[1], ctx->r[3], ctx->r[29], ctx->r[30], ctx->r[31]);
  DumpHostStackTraceForRuntimeHelper();
  std::fflush(stderr);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", target);
  const std::string details = std::string("The game stopped because an indirect jump targeted guest address 0x") + hex +
                              ", but that address is not a registered translated function.\n\n"
                              "The translator may have missed a switch/jump-table target.";
  RuntimeCrash::WriteCrashArtifacts("missing_jump_target", details, &target);
  SetRuntimeExitCode(1);
  ShowRuntimeFatalPopup("Missing indirect jump target", details);
  MarkFatalErrorReported();
  std::fflush(nullptr);
  std::exit(1);
}

// A raw record without an invoke function is not an error yet: the registry record gets a second
// chance. The result is a copy, so the loop needs no memo slot to stay unchanged while the callee
// runs.
JumpCallee ResolveJump(uint32_t target, CpuContext* ctx) {
  const bool published = Published();
  if (published) {
    const RawDispatchRecord* raw = RawThroughMemo(target);
    if (raw && raw->invoke) return {raw->address, raw->invoke, raw->fprMask, raw->saveGprs != 0};
  }
  const TranslatedFunctionInfo* record = ResolveRecord(target, published);
  if (!record || !record->invoke) ReportMissingJumpTarget(target, ctx);
  return {record->address, record->invoke, record->fprMask & kFprMaskUsableBits, RecordSavesGprs(*record)};
}

// A jump chain's guards compose into one: a register keeps the value saved by
// the outermost hop that guarded it, which is what nested guards would leave.
struct JumpChainGuard {
  explicit JumpChainGuard(CpuContext* context) : ctx(context) {}
  // Call this before the hop runs, while the registers still hold the values to keep. If one hop
  // guards f14 and f15 and the next f15 and f16, the second call stores only f16, and f15 keeps
  // its first value.
  void Add(uint32_t fprMask, bool saveGprs) {
    const uint32_t mask = fprMask & kFprMaskUsableBits;
    // Clearing the lowest set bit each round visits just the registers not saved yet. The n - 14
    // index needs kFprMaskUsableBits to hold only bits 14 to 31.
    for (uint32_t bits = mask & ~fprSaved; bits; bits &= bits - 1) {
      const int n = std::countr_zero(bits);
      fprs[n - 14] = ctx->f[n];
    }
    fprSaved |= mask;
    if (saveGprs && !gprSaved) {
      std::memcpy(gprs, &ctx->r[14], sizeof gprs);
      gprSaved = true;
    }
  }
  // Also runs when an exception leaves the chain. The arrays start uninitialized, so only what
  // fprSaved and gprSaved mark may be copied back.
  ~JumpChainGuard() {
    if (gprSaved) std::memcpy(&ctx->r[14], gprs, sizeof gprs);
    for (uint32_t bits = fprSaved; bits; bits &= bits - 1) {
      const int n = std::countr_zero(bits);
      ctx->f[n] = fprs[n - 14];
    }
  }
  JumpChainGuard(const JumpChainGuard&) = delete;
  JumpChainGuard& operator=(const JumpChainGuard&) = delete;

  CpuContext* ctx;
  uint32_t fprSaved = 0;
  bool gprSaved = false;
  uint32_t gprs[18];
  double fprs[18];
};

}  // namespace

// The mailbox between the outer jump loop and a jump made further down; `set` means a target is
// waiting to be run.
struct PendingJump {
  CpuContext* ctx;
  uint32_t target;
  bool set;
};

extern "C" {
void CorvathCallJumpTarget(GuestInvokeFn fn, CpuContext* ctx, PendingJump* pending);
extern const char CorvathJumpTargetReturn[];
void CorvathInvokeIndirectJumpEntry(uint32_t target, CpuContext* ctx, const void* returnAddress,
                                    PendingJump* const* above);
}

void CorvathInvokeIndirectJumpEntry(uint32_t target, CpuContext* ctx, const void* returnAddress,
                                    PendingJump* const* above) {
  if (!ctx) ctx = GetPersistentCpuContext();
  // This return address marks a jump from a function that the loop below called. Only then is
  // `above` read, so it has to lead to that loop's PendingJump.
  if (returnAddress == CorvathJumpTargetReturn) {
    PendingJump* outer = *above;
    // The outer loop runs targets on its own context, so a jump on another context starts a nested
    // loop instead.
    if (outer->ctx == ctx) {
      outer->target = target;
      outer->set = true;
      return;
    }
  }
  // Address 0 changes nothing now but saves the current value, which the loop overwrites on every
  // hop with a nonzero address.
  TranslatedExecutionAddressScope running(0);
  JumpChainGuard guard(ctx);
  // Starting with `set` true sends the first target through the same path as the handed-back ones.
  PendingJump pending{ctx, target, true};
  auto run = [&] {
    while (pending.set) {
      const JumpCallee callee = ResolveJump(pending.target, ctx);
      guard.Add(callee.fprMask, callee.saveGprs);
      if (callee.address) RecompMod::g_currentTranslatedExecutionAddress = callee.address;
      // Must be cleared before the call, so that a true value afterwards can only come from a new
      // jump. If A jumps to B and B to C, the second round runs C; when C just returns, the loop
      // ends.
      pending.set = false;
      CorvathCallJumpTarget(callee.invoke, ctx, &pending);
    }
  };
  if (ctx == g_currentCpuContext) {
    run();
  } else {
    CpuContextScope scope(ctx);
    run();
  }
}

// False means nothing was called, so the caller may try another lookup; true comes only after the
// guest function has returned.
bool TryDispatchRawCpuTarget(const RawDispatchRecord* record, CpuContext* ctx) {
  if (!record || !record->invoke) return false;
  GuardedGuestCall(ctx, record->address, record->invoke, record->fprMask, record->saveGprs != 0);
  return true;
}

void ReportMissingCpuTarget(uint32_t target, CpuContext* ctx) { RuntimeCrash::FatalMissingGuestTarget(target, ctx); }

namespace {

[[gnu::noinline]] void InvokeIndirectCpuSlow(uint32_t target, CpuContext* ctx) {
  if (!ctx) ctx = GetPersistentCpuContext();
  // Address 0 is refused before any lookup, so it can't reach a registered function.
  if (target == 0) ReportMissingCpuTarget(0, ctx);
  const bool published = Published();
  if (published && TryDispatchRawCpuTarget(RawThroughMemo(target), ctx)) return;
  const TranslatedFunctionInfo* record = ResolveRecord(target, published);
  if (!record || !record->invoke) ReportMissingCpuTarget(target, ctx);
  GuardedGuestCall(ctx, record->address, record->invoke, record->fprMask & kFprMaskUsableBits,
                   RecordSavesGprs(*record));
}

}  // namespace

void InvokeIndirectCpu(uint32_t target, CpuContext* ctx) {
  // The common call from translated code: a remembered translated target with
  // nothing to guard, on the context that is already current. Target 0 never
  // matches a filled slot here, so it reaches the report below.
  if (target != 0 && ctx == g_currentCpuContext && ctx && Published()) {
    // The slot is only read here. A mismatch goes to the slow path, which hands the slot to the
    // registry lookup.
    const IndirectRawDispatchMemoEntry& slot = g_indirectRawDispatchMemo[IndirectDispatchMemoSlot(target)];
    const RawDispatchRecord* raw = slot.record;
    if (slot.address == target && raw && raw->fprMask == 0 && !raw->saveGprs && raw->invoke) {
      // With no registers to guard and the context already current, the running address is all
      // that has to be restored.
      TranslatedExecutionAddressScope running(raw->address);
      raw->invoke(ctx);
      return;
    }
  }
  InvokeIndirectCpuSlow(target, ctx);
}

namespace RuntimeCrash {

// A null ctx is accepted here, and the caller LR is then reported as 0.
void FatalMissingGuestTarget(uint32_t target, CpuContext* ctx) {
  const uint32_t lr = ctx ? ctx->lr : 0u;
  std::fprintf(stderr, "[runtime] InvokeIndirectCpu: target 0x%x not translated (missing function)\n", target);
  std::fprintf(stderr, "[runtime] Caller LR = 0x%x\n", lr);
  std::fflush(stderr);
  // An exception from the dumps must not keep the crash files, the popup and the exit code from
  // following.
  try {
    SystemBridge::DumpCrashHeuristics(std::cerr, ctx, &target);
    SystemBridge::DumpCpuState(ctx);
  } catch (...) {
  }
  std::cerr.flush();
  std::fflush(stderr);
  char hex[2][16];
  std::snprintf(hex[0], sizeof hex[0], "%x", target);
  std::snprintf(hex[1], sizeof hex[1], "%x", lr);
  std::string details = std::string("The game stopped because it tried to execute guest address 0x") + hex[0] +
                        ", but that function was not translated or registered.\n\nCaller LR: 0x" + hex[1];
  if (target == 0)
    details += "\n\nA jump to address 0 usually means a virtual call through a bad object pointer; the crash log "
               "heuristics have details.";
  WriteCrashArtifacts("missing_target", details, &target);
  SetRuntimeExitCode(1);
  ShowRuntimeFatalPopup("Missing translated function", details);
  MarkFatalErrorReported();
  std::exit(1);
}

}  // namespace RuntimeCrash
