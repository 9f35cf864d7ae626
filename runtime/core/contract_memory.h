// How translated code reaches guest memory, converts floats and feeds the
// gather pipe. Loads read the flat space untested (faults are handled);
// stores test only for the 32 MiB hardware window; runs of accesses off one
// base share one test. Values handed to slow paths are in host order.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/core/contract_ops.h"
#include "runtime/core/cpu_context.h"
#include "runtime/platform/guest_memory_base.h"
#include "runtime/core/memory.h"
#include "runtime/core/ppc_fp_inline.h"
#include "runtime/core/ppc_quantized.h"

namespace guest {

// ---- single accesses ---------------------------------------------------------

template <class T>
inline T Load(uint32_t a) {
  T v;
  std::memcpy(&v, GuestFlatPointer(a), sizeof v);
  return MemoryInline::ByteSwap(v);
}

// lfs: widened exactly, signalling NaNs kept.
inline double LoadSingle(uint32_t a) { return ppcfp::FromBits(ppc::LoadSingleBits(Load<uint32_t>(a))); }
inline double LoadDouble(uint32_t a) { return ppcfp::FromBits(Load<uint64_t>(a)); }

// A store the translator proved outside the window (r1-relative, constant).
template <class T>
inline void StoreDirect(uint32_t a, T v) {
  v = MemoryInline::ByteSwap(v);
  std::memcpy(GuestFlatPointer(a), &v, sizeof v);
}
inline void StoreSingleDirect(uint32_t a, double d) {
  StoreDirect<uint32_t>(a, MemoryInline::StoreSingleBits(d));
}
inline void StoreDoubleDirect(uint32_t a, double d) { StoreDirect<uint64_t>(a, ppcfp::Bits(d)); }

template <class T>
inline void Store(uint32_t a, T v) {
  if (IsHardwareWindowAddress(a)) return MemoryInline::WriteSlowFor<T>(a, v);
  StoreDirect<T>(a, v);
}
inline void StoreSingle(uint32_t a, double d) {
  if (IsHardwareWindowAddress(a)) return MemoryInline::WriteFloat32Slow(a, d);
  StoreSingleDirect(a, d);
}
inline void StoreDouble(uint32_t a, double d) {
  if (IsHardwareWindowAddress(a)) return MemoryInline::WriteFloat64Slow(a, d);
  StoreDoubleDirect(a, d);
}

// ---- grouped accesses ------------------------------------------------------------
// span = largest displacement + access size - 1 of the run. When a test
// fails, every access of the run uses its fallback, in program order.

inline bool GroupLoadsDirect(uint32_t base, uint32_t span) { return base <= 0xFFFFFFFFu - span; }
inline bool GroupStoresDirect(uint32_t base, uint32_t span) {
  return base <= 0xFFFFFFFFu - span && !IsHardwareWindowAddress(base) && !IsHardwareWindowAddress(base + span);
}

template <class T>
inline T GroupLoad(bool direct, uint32_t a) {
  return direct ? Load<T>(a) : MemoryInline::ReadResolvedFallback<T>(a);
}
inline double GroupLoadSingle(bool direct, uint32_t a) {
  return direct ? LoadSingle(a) : ppcfp::FromBits(ppc::LoadSingleBits(Memory::Read32(a)));
}
inline double GroupLoadDouble(bool direct, uint32_t a) {
  return direct ? LoadDouble(a) : MemoryInline::ReadResolvedFallbackFloat64(a);
}
template <class T>
inline void GroupStore(bool direct, uint32_t a, T v) {
  if (direct) StoreDirect<T>(a, v);
  else MemoryInline::WriteResolvedFallback<T>(a, v);
}
inline void GroupStoreSingle(bool direct, uint32_t a, double d) {
  if (direct) StoreSingleDirect(a, d);
  else MemoryInline::WriteResolvedFallbackFloat32(a, d);
}
inline void GroupStoreDouble(bool direct, uint32_t a, double d) {
  if (direct) StoreDoubleDirect(a, d);
  else MemoryInline::WriteResolvedFallbackFloat64(a, d);
}

// ---- single-precision arithmetic -----------------------------------------------------

// Any single-precision result other than fmuls/fmadds/fmsubs: formed in
// double, flushed under the non-IEEE mode, rounded to single.
inline double SingleResult(double r) { return ppcfp::RoundToSingle(r); }
inline double Fmuls(double a, double c) { return PpcFmulsInline(a, c); }

// ---- paired singles ------------------------------------------------------------------
// A pair lives in a 64-bit lane, ps0 in bits 63-32. The context keeps ps0 only.

inline uint64_t PairFromContext(double f) {
  const uint64_t s = ppcfp::Bits(static_cast<float>(f));
  return (s << 32) | s;
}
inline double PairToContext(uint64_t lane) {
  return static_cast<double>(ppcfp::FloatFromBits(static_cast<uint32_t>(lane >> 32)));
}
inline double LaneAsDouble(uint64_t lane) { return ppcfp::FromBits(lane); }
inline uint64_t LaneOf(double pair) { return ppcfp::Bits(pair); }

// psq_l with a float GQR: W = 0 reads 8 bytes flat and quiets NaNs; W = 1
// reads one single through the readable table and sets ps1 = 1.0.
template <int W>
inline uint64_t PsqLoadFloatInline(uint32_t a) {
  if (W == 0) {
    const uint64_t v = Load<uint64_t>(a);
    return (uint64_t(ppcq::QuietNaN(uint32_t(v >> 32))) << 32) | ppcq::QuietNaN(uint32_t(v));
  }
  const uint64_t bias = MemoryInline::g_fullReadablePageBias[a >> 20];
  const uint32_t v = bias ? MemoryInline::LoadBigEndian<uint32_t>(reinterpret_cast<const uint8_t*>(bias + a - 1))
                          : MemoryInline::Read32Slow(a);
  return (uint64_t(v) << 32) | ppcq::kOne;
}

template <int W>
inline void PsqStoreFloatInline(uint32_t a, uint64_t lane) {
  const uint32_t ps0 = ppcq::PairStoreLane(uint32_t(lane >> 32));
  if (W == 1) {
    if (uint8_t* p = MemoryInline::WriteTarget<4>(a)) return MemoryInline::StoreBigEndian<uint32_t>(p, ps0);
    return MemoryInline::Write32Slow(a, ps0);
  }
  const uint64_t pair = (uint64_t(ps0) << 32) | ppcq::PairStoreLane(uint32_t(lane));
  if (uint8_t* p = MemoryInline::WriteTarget<8>(a)) return MemoryInline::StoreBigEndian<uint64_t>(p, pair);
  Memory::Write64(a, pair);
}

// Register saves of prologues: the full-page table first, no guard test.
template <int W>
inline void PsqStoreFloatStackInline(uint32_t a, uint64_t lane) {
  constexpr uint32_t n = W ? 4 : 8;
  const uint32_t ps0 = ppcq::PairStoreLane(uint32_t(lane >> 32));
  const uint64_t pair = (uint64_t(ps0) << 32) | ppcq::PairStoreLane(uint32_t(lane));
  uint8_t* p = nullptr;
  if (const uint64_t bias = MemoryInline::g_fullPageBias[a >> 20]) {
    p = reinterpret_cast<uint8_t*>(bias + a - 1);
  } else {
    const MemoryInline::PageTableEntry& e = MemoryInline::g_pageTable[a >> 20];
    if (e.host && (a & 0xFFFFF) + n <= e.size) p = e.host + (a & 0xFFFFF);
  }
  if (W == 1) {
    if (p) return MemoryInline::StoreBigEndian<uint32_t>(p, ps0);
    return Memory::Write32(a, ps0);
  }
  if (p) return MemoryInline::StoreBigEndian<uint64_t>(p, pair);
  Memory::Write64(a, pair);
}

// The GQR is read at every execution: a zero half is a plain float access.
template <int W, int I>
inline uint64_t PsqLoad(const CpuContext* ctx, uint32_t a) {
  const uint32_t gqr = ctx->gqr[I];
  if ((gqr >> 16) == 0) return PsqLoadFloatInline<W>(a);
  return LaneOf(PPC_PsqLGeneric<W, I>(gqr, a));
}
template <int W, int I>
inline void PsqStore(const CpuContext* ctx, uint32_t a, uint64_t lane) {
  const uint32_t gqr = ctx->gqr[I];
  if ((gqr & 0xFFFF) == 0) return PsqStoreFloatInline<W>(a, lane);
  PPC_PsqStGeneric<W, I>(gqr, a, LaneAsDouble(lane));
}
template <int W, int I>
inline void PsqStoreStack(const CpuContext* ctx, uint32_t a, uint64_t lane) {
  const uint32_t gqr = ctx->gqr[I];
  if ((gqr & 0xFFFF) == 0) return PsqStoreFloatStackInline<W>(a, lane);
  PPC_PsqStStackGeneric<W, I>(gqr, a, LaneAsDouble(lane));
}

// ---- the gather pipe -------------------------------------------------------------------
// Stores proved to address 0xCC008000 go straight to the installed gather pipe
// (the GX bridge), or are gathered on the host stack and sent as one burst,
// bytes in pipe order.

inline void PipeWrite8(uint8_t v) { Memory::PipeWrite8(v); }
inline void PipeWrite16(uint16_t v) { Memory::PipeWrite16(v); }
inline void PipeWrite32(uint32_t v) { Memory::PipeWrite32(v); }
inline void PipeWriteFloat(double d) { Memory::PipeWriteFloat(static_cast<float>(d)); }

template <uint32_t N>
class PipeBurst {
 public:
  void Put8(uint8_t v) { bytes_[length_++] = v; }
  void Put16(uint16_t v) { Put(MemoryInline::ByteSwap(v)); }
  void Put32(uint32_t v) { Put(MemoryInline::ByteSwap(v)); }
  void PutFloat(double d) { Put32(ppcfp::Bits(static_cast<float>(d))); }
  void Send() {
    Memory::PipeWriteBurst(bytes_, length_);
    length_ = 0;
  }

 private:
  template <class T>
  void Put(T bigEndian) {
    std::memcpy(bytes_ + length_, &bigEndian, sizeof bigEndian);
    length_ += sizeof bigEndian;
  }
  uint8_t bytes_[N];
  uint32_t length_ = 0;
};

}  // namespace guest
