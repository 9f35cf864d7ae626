/*
 * Reads a guest stack argument through the slow memory path and, if that faults, logs the address,
 * stack pointer and argument index before rethrowing.
 */
#include "runtime/core/abi_trampoline.h"

#include <cstdio>

namespace AbiDetail {

uint32_t ReadStackArgumentSlow(const CpuContext* ctx, uint32_t address, uint64_t argIndex) {
  try {
    return MemoryInline::Read32Slow(address);
  } catch (const Memory::AccessViolation&) {
    std::fprintf(stderr, "[runtime] Stack parameter read failed at 0x%x (SP=0x%x, argIndex=%llu)\n", address,
                 ctx->r[1], static_cast<unsigned long long>(argIndex));
    std::fflush(stderr);
    throw;
  }
}

}  // namespace AbiDetail
