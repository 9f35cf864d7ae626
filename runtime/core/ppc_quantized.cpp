#include "runtime/core/ppc_quantized.h"

#include <cstdlib>

namespace {

uint32_t CurrentGqr(uint32_t i) {
  CpuContext* c = g_currentCpuContext;
  if (!c) std::abort();
  return c->gqr[i & 7];
}

}  // namespace

extern "C" {

double PPC_PsqL(uint32_t address, uint32_t w, uint32_t i) {
  const uint32_t gqr = CurrentGqr(i);
  return w ? PPC_PsqLStateFallback<1, false>(gqr, address) : PPC_PsqLStateFallback<0, false>(gqr, address);
}

void PPC_PsqSt(uint32_t address, double pair, uint32_t w, uint32_t i) {
  const uint32_t gqr = CurrentGqr(i);
  if (w) PPC_PsqStStateFallback<1, false>(gqr, address, pair);
  else PPC_PsqStStateFallback<0, false>(gqr, address, pair);
}

// The slow path of the u8 x 1/8 pair store: the guest store path, with the
// halfword slow path also for a pair that straddles a 1 MiB unit.
void PpcStorePairPsqU8Scale61Fallback(uint32_t address, double pair) {
  auto lane = [](uint32_t bits) -> uint8_t {
    const float v = ppcfp::FloatFromBits(bits) * 0.125f;
    return v > 0 ? (v >= 255 ? 255 : uint8_t(v)) : 0;
  };
  const uint16_t bytes = uint16_t((lane(ppcq::Ps0Bits(pair)) << 8) | lane(ppcq::Ps1Bits(pair)));
  if (uint8_t* p = MemoryInline::WriteTarget<2>(address)) {
    MemoryInline::StoreBigEndian<uint16_t>(p, bytes);
    return;
  }
  MemoryInline::Write16Slow(address, bytes);
}

}  // extern "C"
