// Per-target stubs that translated code instantiates for direct calls that need
// more than a plain host call: FPR-guarded calls of a known translation, calls
// of targets a native replacement may own, and the state-free verdict.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "runtime/core/cpu_context.h"
#include "runtime/core/indirect_dispatch.h"
#include "runtime/core/register_guards.h"
#include "runtime/core/translated_function_registry.h"

// A translated target whose callee may leave some of f14-f31 changed: M is the
// FPR mask of T's record and F the function called (func_T, or a native taking
// the context like one). Callers always pass their own context.
template <uint32_t T, uint32_t M, GuestInvokeFn F>
inline void DispatchKnownTranslatedCpuTargetStatic(CpuContext* ctx) {
  if (ctx == g_currentCpuContext) {
    PpcNonvolatileFprGuard fprs(ctx, M);
    F(ctx);
    return;
  }
  CpuContextScope scope(ctx);
  TranslatedExecutionAddressScope running(T);
  PpcNonvolatileFprGuard fprs(ctx, M);
  F(ctx);
}

// T's winner record, cached per target once the registry is published; a
// target without a function is reported and never returns.
template <uint32_t T>
inline const TranslatedFunctionInfo* ResolveDirectCpuTargetInfoCached(CpuContext* ctx) {
  static std::atomic<uintptr_t> cachedValue{0};  // 0 unknown, 1 missing, else the record
  constexpr uintptr_t kMissing = 1;
  const uintptr_t cached = cachedValue.load(std::memory_order_relaxed);
  if (cached == kMissing) ReportMissingCpuTarget(T, ctx);
  if (cached != 0) return reinterpret_cast<const TranslatedFunctionInfo*>(cached);
  if (TranslatedFunctionRegistry::lookupPublished_.load(std::memory_order_acquire)) {
    const TranslatedFunctionInfo* record = ResolveThroughMemo(T);
    cachedValue.store(record ? reinterpret_cast<uintptr_t>(record) : kMissing, std::memory_order_relaxed);
    if (!record) ReportMissingCpuTarget(T, ctx);
    return record;
  }
  const TranslatedFunctionInfo* record = TranslatedFunctionRegistry::FindByAddressPtrSlow(T);
  if (!record) ReportMissingCpuTarget(T, ctx);
  return record;
}

// Registry form: the direct call of a target that a native replacement may own.
// Bound targets specialise this (runtime/core/bound_direct_calls.h).
template <uint32_t T>
inline void InvokeDirectCpu(CpuContext* ctx) {
  if (!ctx) ctx = GetPersistentCpuContext();
  const TranslatedFunctionInfo* record = ResolveDirectCpuTargetInfoCached<T>(ctx);
  if (!record->invoke) ReportMissingCpuTarget(T, ctx);
  GuardedGuestCall(ctx, record->address, record->invoke, record->fprMask & kFprMaskUsableBits,
                   RecordSavesGprs(*record));
}

namespace direct_call_detail {
template <typename... Args>
constexpr size_t Arity(void (*)(Args...)) {
  return sizeof...(Args);
}
template <auto Replacement, size_t... I>
inline void CallWithArgumentRegisters(CpuContext* ctx, std::index_sequence<I...>) {
  Replacement(ctx->r[3 + I]...);
}
}  // namespace direct_call_detail

// Bound form: the native replacement called with r3, r4, ... as its arguments,
// r14-r31 guarded; no FPR guard, no running-address change, no result.
template <auto Replacement>
inline void InvokeBoundDirectCpu(CpuContext* ctx) {
  constexpr size_t kArgs = direct_call_detail::Arity(Replacement);
  static_assert(kArgs <= 8, "bound replacements take at most r3-r10");
  if (!ctx) ctx = GetPersistentCpuContext();
  PpcNonvolatileGprGuard gprs;
  gprs.Save(ctx);
  if (ctx == g_currentCpuContext) {
    direct_call_detail::CallWithArgumentRegisters<Replacement>(ctx, std::make_index_sequence<kArgs>());
  } else {
    CpuContextScope scope(ctx);
    direct_call_detail::CallWithArgumentRegisters<Replacement>(ctx, std::make_index_sequence<kArgs>());
  }
}

// Whether T's own base translation is the registry's winner, so that a
// state-free variant of it may be called. Fixed once the registry is published.
template <uint32_t T>
inline bool IsBaseTranslatedCpuTargetActive() {
  static std::atomic<uint8_t> cachedVerdict{0};  // 0 unknown, 1 not base, 2 base
  const uint8_t cached = cachedVerdict.load(std::memory_order_relaxed);
  if (cached != 0) return cached == 2;
  const bool published = TranslatedFunctionRegistry::lookupPublished_.load(std::memory_order_acquire);
  const TranslatedFunctionInfo* record =
      published ? ResolveThroughMemo(T) : TranslatedFunctionRegistry::FindByAddressPtrSlow(T);
  const bool base = record && record->kind == kTranslatedKindBase;
  if (published) cachedVerdict.store(base ? 2 : 1, std::memory_order_relaxed);
  return base;
}
