// Binding of native replacements to guest calls. A replacement is an ordinary
// host function; AbiRawCpuThunk<&fn>::Invoke is its registry invoke entry and
// turns the guest's register and stack state into typed arguments.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <tuple>
#include <type_traits>

#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"

namespace AbiDetail {

// Stack parameters beyond the fast path; logs and rethrows an access violation.
uint32_t ReadStackArgumentSlow(const CpuContext* ctx, uint32_t address, uint64_t argIndex);

template <class T>
inline constexpr bool kIsIntegerArgument = std::is_same_v<T, uint32_t> || std::is_same_v<T, int32_t>;

}  // namespace AbiDetail

template <class Signature>
struct AbiTrampoline;

template <class R, class... A>
struct AbiTrampoline<R(A...)> {
  static_assert(std::is_void_v<R> || AbiDetail::kIsIntegerArgument<R> || std::is_same_v<R, float>,
                "replacement results are void, 32-bit integers or float");
  static_assert(((AbiDetail::kIsIntegerArgument<A> || std::is_same_v<A, float>) && ...),
                "replacement parameters are 32-bit integers or float");

  std::tuple<A...> args;

  // r3-r10, then the caller's parameter area at r1 + 8.
  template <class T>
  static T LoadArgument(const CpuContext* ctx, uint64_t& intIndex, uint64_t& floatIndex) {
    const uint64_t n = intIndex++;
    if (n < 8) return static_cast<T>(ctx->r[3 + n]);
    const uint32_t address = ctx->r[1] + 8u + 4u * static_cast<uint32_t>(n - 8);
    if (const uint8_t* p = MemoryInline::ReadTarget(address))
      return static_cast<T>(MemoryInline::LoadBigEndian<uint32_t>(p));
    return static_cast<T>(AbiDetail::ReadStackArgumentSlow(ctx, address, n));
  }

  // f1-f13; float arguments take no integer slot.
  static float LoadFloat(const CpuContext* ctx, uint64_t& floatIndex) {
    const uint64_t k = floatIndex;
    if (k >= 13) throw std::out_of_range("FPR argument overflow");
    floatIndex = k + 1;
    return static_cast<float>(ctx->f[1 + k]);
  }

  template <class T>
  static T Load(const CpuContext* ctx, uint64_t& intIndex, uint64_t& floatIndex) {
    if constexpr (std::is_same_v<T, float>) return LoadFloat(ctx, floatIndex);
    else return LoadArgument<T>(ctx, intIndex, floatIndex);
  }

  static std::tuple<A...> BuildArgs([[maybe_unused]] const CpuContext* ctx) {
    [[maybe_unused]] uint64_t intIndex = 0, floatIndex = 0;
    // Braced initialisation converts strictly left to right.
    return std::tuple<A...>{Load<A>(ctx, intIndex, floatIndex)...};
  }

  static R InvokeCpu(R (*fn)(A...), CpuContext* ctx) { return std::apply(fn, BuildArgs(ctx)); }

  static void StoreResult(CpuContext* ctx, R (*fn)(A...)) {
    if constexpr (std::is_void_v<R>) {
      InvokeCpu(fn, ctx);
    } else if constexpr (std::is_same_v<R, float>) {
      ctx->f[1] = static_cast<double>(InvokeCpu(fn, ctx));
    } else {
      ctx->r[3] = static_cast<uint32_t>(InvokeCpu(fn, ctx));
    }
  }
};

template <auto Fn>
struct AbiRawCpuThunk {
  static void Invoke(CpuContext* ctx) {
    using F = std::remove_pointer_t<decltype(Fn)>;
    if constexpr (std::is_same_v<F, void(CpuContext*)>) {
      Fn(ctx);
    } else {
      AbiTrampoline<F>::StoreResult(ctx, Fn);
    }
  }
};
