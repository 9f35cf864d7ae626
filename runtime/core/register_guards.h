// Register guards of the dispatch paths: put back the callee-saved registers a
// callee's record says it may leave changed.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "runtime/core/cpu_context.h"
#include "runtime/core/translated_function_registry.h"

// Puts back the registers among f14-f31 that the mask selects (bit n = fn).
// A contiguous mask is copied as one run.
struct PpcNonvolatileFprGuard {
  PpcNonvolatileFprGuard(CpuContext* ctx, uint32_t requested)
      : context(ctx), mask(requested & kFprMaskUsableBits), firstIndex(0), runLength(0) {
    if (!ctx || mask == 0) return;
    const uint32_t lowest = mask & (0u - mask);
    const uint32_t sum = mask + lowest;
    if ((sum & (sum - 1)) == 0) {
      firstIndex = static_cast<uint8_t>(std::countr_zero(mask) - 14);
      runLength = static_cast<uint8_t>(std::popcount(mask));
      std::memcpy(&saved[firstIndex], &ctx->f[14 + firstIndex], runLength * sizeof(double));
      return;
    }
    for (uint32_t bits = mask; bits; bits &= bits - 1) {
      const int n = std::countr_zero(bits);
      saved[n - 14] = ctx->f[n];
    }
  }

  ~PpcNonvolatileFprGuard() {
    if (!context || mask == 0) return;
    if (runLength) {
      std::memcpy(&context->f[14 + firstIndex], &saved[firstIndex], runLength * sizeof(double));
      return;
    }
    for (uint32_t bits = mask; bits; bits &= bits - 1) {
      const int n = std::countr_zero(bits);
      context->f[n] = saved[n - 14];
    }
  }

  PpcNonvolatileFprGuard(const PpcNonvolatileFprGuard&) = delete;
  PpcNonvolatileFprGuard& operator=(const PpcNonvolatileFprGuard&) = delete;

  CpuContext* context;
  uint32_t mask;
  uint8_t firstIndex;
  uint8_t runLength;
  double saved[18];
};

// Puts back r14-r31. Filled in place by its users; empty unless Save ran.
struct PpcNonvolatileGprGuard {
  PpcNonvolatileGprGuard() : context(nullptr) {}
  void Save(CpuContext* ctx) {
    context = ctx;
    std::memcpy(saved, &ctx->r[14], sizeof saved);
  }
  ~PpcNonvolatileGprGuard() {
    if (context) std::memcpy(&context->r[14], saved, sizeof saved);
  }

  PpcNonvolatileGprGuard(const PpcNonvolatileGprGuard&) = delete;
  PpcNonvolatileGprGuard& operator=(const PpcNonvolatileGprGuard&) = delete;

  CpuContext* context;
  uint32_t saved[18];
};
