// Guest calls and jumps whose target is known only at run time, and the
// guarded call that every dispatch path shares.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_context.h"
#include "runtime/core/register_guards.h"
#include "runtime/core/translated_function_registry.h"
#include "runtime/platform/mod_memory.h"

constexpr uint32_t kIndirectDispatchMemoSlots = 512;

extern thread_local constinit IndirectRawDispatchMemoEntry g_indirectRawDispatchMemo[kIndirectDispatchMemoSlots];
extern thread_local constinit IndirectResolvedDispatchMemoEntry g_indirectResolvedDispatchMemo[kIndirectDispatchMemoSlots];

constexpr uint32_t IndirectDispatchMemoSlot(uint32_t address) { return ((address >> 2) * 433u) & 511u; }

void InvokeIndirectCpu(uint32_t target, CpuContext* ctx);
// Chains of jumps run in constant host stack: a jump made in tail position of
// a function that a jump reached is handed back to the outer jump's loop.
void InvokeIndirectJump(uint32_t target, CpuContext* ctx);
bool TryDispatchRawCpuTarget(const RawDispatchRecord* record, CpuContext* ctx);
[[noreturn]] void ReportMissingCpuTarget(uint32_t target, CpuContext* ctx);

namespace RuntimeCrash {
// Reports a call of a guest address nothing is registered at, then exits with 1.
[[noreturn]] void FatalMissingGuestTarget(uint32_t guestAddress, CpuContext* ctx);
}  // namespace RuntimeCrash

// Natives keep the caller's r14-r31, except the context loader, which never
// returns to them.
constexpr bool RecordSavesGprs(const TranslatedFunctionInfo& record) {
  return record.kind == kTranslatedKindNative && record.address != kOsLoadContextAddress;
}

// Resolved-memo lookup once the registry is published; fills the slot on a miss.
inline const TranslatedFunctionInfo* ResolveThroughMemo(uint32_t target) {
  IndirectResolvedDispatchMemoEntry& slot = g_indirectResolvedDispatchMemo[IndirectDispatchMemoSlot(target)];
  if (slot.valid && slot.address == target) return slot.record;
  const TranslatedFunctionInfo* record = TranslatedFunctionRegistry::FindByAddressPtrSlow(target);
  slot = {1, target, record};
  return record;
}

struct TranslatedExecutionAddressScope {
  explicit TranslatedExecutionAddressScope(uint32_t address)
      : saved(RecompMod::g_currentTranslatedExecutionAddress) {
    if (address) RecompMod::g_currentTranslatedExecutionAddress = address;
  }
  ~TranslatedExecutionAddressScope() { RecompMod::g_currentTranslatedExecutionAddress = saved; }
  TranslatedExecutionAddressScope(const TranslatedExecutionAddressScope&) = delete;
  TranslatedExecutionAddressScope& operator=(const TranslatedExecutionAddressScope&) = delete;
  uint32_t saved;
};

// Calls `invoke` with the register guards, the callee's address as the running
// translated function and `ctx` made current when it is not. Everything is put
// back in reverse order, also when an exception passes.
inline void GuardedGuestCall(CpuContext* ctx, uint32_t address, GuestInvokeFn invoke, uint32_t fprMask,
                             bool saveGprs) {
  TranslatedExecutionAddressScope running(address);
  PpcNonvolatileFprGuard fprs(ctx, fprMask);
  PpcNonvolatileGprGuard gprs;
  if (saveGprs) gprs.Save(ctx);
  if (ctx == g_currentCpuContext) {
    invoke(ctx);
  } else {
    CpuContextScope scope(ctx);
    invoke(ctx);
  }
}
