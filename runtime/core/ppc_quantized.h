// Quantised paired-single loads and stores (psq_l, psq_st). A GQR selects
// raw singles or 8/16-bit integers scaled by a power of two. Translated code
// calls the templated entry points with the current GQR value; they settle
// the common values themselves and hand the rest to PPC_PsqL / PPC_PsqSt.
// Pairs travel as the bit pattern of a double, ps0 in bits 63-32.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "runtime/platform/guest_memory_base.h"
#include "runtime/core/memory.h"
#include "runtime/core/ppc_fp_inline.h"

extern "C" {
// The out-of-line pair takes the number of a GQR, not its value, and reads that register from the
// current context; without a context the process aborts.
double PPC_PsqL(uint32_t address, uint32_t w, uint32_t i);
void PPC_PsqSt(uint32_t address, double pair, uint32_t w, uint32_t i);
void PpcStorePairPsqU8Scale61Fallback(uint32_t address, double pair);
}

namespace ppcq {

using namespace MemoryInline;

// The bit pattern of 1.0f.
inline constexpr uint32_t kOne = 0x3F800000u;  // ps1 of a single load

inline uint32_t Ps0Bits(double p) { return uint32_t(ppcfp::Bits(p) >> 32); }
inline uint32_t Ps1Bits(double p) { return uint32_t(ppcfp::Bits(p)); }
inline double MakePair(uint32_t ps0, uint32_t ps1) {
  return ppcfp::FromBits((uint64_t(ps0) << 32) | ps1);
}

// Reads the six-bit scale as two's complement: 31 stays 31, 32 becomes -32 and 61 becomes -3.
inline int Scale(uint32_t field) {
  field &= 63;
  return field < 32 ? int(field) : int(field) - 64;
}

// Reserved types end the process, whichever path meets them.
[[noreturn]] inline void ReservedType() { std::abort(); }

// Where an access goes: the ordinary lookup order, the one suited to the
// guest stack, or a host pointer the caller resolved (no checks at all).
struct Path {
  // With kHost the guest address no longer decides where the access goes; LoadTarget and
  // StoreTarget return the pointer as it is.
  enum Kind { kOrdinary, kStack, kHost } kind;
  uint8_t* host;
};
inline constexpr Path kOrdinary{Path::kOrdinary, nullptr};
inline constexpr Path kStack{Path::kStack, nullptr};
inline Path AtHost(uint8_t* p) { return {Path::kHost, p}; }

// ---- memory ------------------------------------------------------------------

template <unsigned N>
inline const uint8_t* LoadTarget(Path path, uint32_t a) {
  if (path.kind == Path::kHost) return path.host;
  if (path.kind == Path::kStack) {
    const uint32_t page = a >> 20;
    // The table holds the bias plus one, which lets 0 mean that the 1 MiB unit has no direct
    // mapping; hence the - 1.
    if (const uint64_t bias = g_fullPageBias[page]) return reinterpret_cast<const uint8_t*>(bias + a - 1);
    const PageTableEntry& e = g_pageTable[page];
    // The whole access must fit in the mapped part of the unit. In a unit of size 0x100000, two
    // bytes at offset 0xFFFFF end at 0x100001 and so go on to ReadTarget.
    if (e.host && (a & 0xFFFFF) + N <= e.size) return e.host + (a & 0xFFFFF);
  }
  return ReadTarget(a);
}

// Same order as LoadTarget, but what the stack tables can't settle goes to WriteTarget, which is
// told the width N.
template <unsigned N>
inline uint8_t* StoreTarget(Path path, uint32_t a) {
  if (path.kind == Path::kHost) return path.host;
  if (path.kind == Path::kStack) {
    const uint32_t page = a >> 20;
    if (const uint64_t bias = g_fullPageBias[page]) return reinterpret_cast<uint8_t*>(bias + a - 1);
    const PageTableEntry& e = g_pageTable[page];
    if (e.host && (a & 0xFFFFF) + N <= e.size) return e.host + (a & 0xFFFFF);
  }
  return WriteTarget<N>(a);
}

// U must be an unsigned word of the access width; signed lanes are cast by the callers after the
// byte order has been settled.
template <class U>
inline U Load(Path path, uint32_t a) {
  if (const uint8_t* p = LoadTarget<sizeof(U)>(path, a)) return LoadBigEndian<U>(p);
  return ReadSlowFor<U>(a);
}

template <class U>
inline void Store(Path path, uint32_t a, U v) {
  if (uint8_t* p = StoreTarget<sizeof(U)>(path, a)) {
    StoreBigEndian<U>(p, v);
    return;
  }
  WriteSlowFor<U>(a, v);
}

// ---- conversions ---------------------------------------------------------------

inline uint32_t QuietNaN(uint32_t v) { return (v & 0x7FFFFFFFu) > 0x7F800000u ? v | 0x00400000u : v; }

// Float pair store lane: NaNs quieted, zeros and denormals to a signed zero.
inline uint32_t PairStoreLane(uint32_t v) {
  // 0x007FFFFF is the largest denormal magnitude, so 0x80000001 is stored as 0x80000000 and
  // 0x00800000 goes through unchanged.
  if ((v & 0x7FFFFFFFu) <= 0x007FFFFFu) return v & 0x80000000u;
  return QuietNaN(v);
}

// Float single store: ps0 through double, a single denormal to its sign.
inline uint32_t SingleStoreWord(uint32_t ps0) {
  const float f = ppcfp::FloatFromBits(ps0);
  const uint64_t d = ppcfp::Bits(static_cast<double>(f));
  // 0x381 is 897, the double exponent of 2^-126, the smallest normal single; anything nonzero
  // below it keeps its sign and loses its value. A true zero skips this and keeps its sign through
  // the packing below.
  if (f != 0.0f && ((d >> 52) & 0x7FF) < 0x381) return uint32_t(d >> 32) & 0x80000000u;
  // Narrows by picking bits, with no rounding: the top two bits of the double, then the 30 bits
  // from bit 29 up. For 1.0 the double 0x3FF0000000000000 gives 0 and 0x3F800000, which is 1.0f
  // again.
  return (uint32_t(d >> 62) << 30) | (uint32_t(d >> 29) & 0x3FFFFFFFu);
}

// Divides by two to the signed scale: the integer 128 with field 7 becomes 1.0, while field 61
// (-3) multiplies by 8. Field 0 skips the multiplication, whose factor would be 1.
template <class T>
inline uint32_t Dequantize(T v, uint32_t field) {
  float f = static_cast<float>(v);
  if (field & 63) f *= std::ldexp(1.0f, -Scale(field));
  return ppcfp::Bits(f);
}

// Scales, then saturates, then drops the fraction toward zero. For uint8_t, 1.7 with field 1
// becomes 3.4 and is stored as 3, 300.0 with field 0 as 255, and -2.0 as 0.
template <class T>
inline T Quantize(uint32_t lane, uint32_t field, bool nanToMax) {
  float v = ppcfp::FloatFromBits(lane);
  if (field & 63) v *= std::ldexp(1.0f, Scale(field));
  constexpr T lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
  // NaN has to be settled before the range tests: it fails both comparisons and would reach the
  // cast, which is undefined for it.
  if (std::isnan(v)) return nanToMax ? hi : T(0);
  // Both limits of an 8- or 16-bit type are exact as floats, so what passes these two tests always
  // fits in T.
  if (v <= float(lo)) return lo;
  if (v >= float(hi)) return hi;
  return static_cast<T>(v);
}

// The unsigned type of the same width, used to move a lane's bits without sign extension.
template <class T>
using Unsigned = std::conditional_t<sizeof(T) == 1, uint8_t, uint16_t>;
// Holds two lanes side by side, so that a pair is one memory access of twice the lane width.
template <class T>
using PairWord = std::conditional_t<sizeof(T) == 1, uint16_t, uint32_t>;

// ---- integer pairs and singles -----------------------------------------------------

template <class T>
inline double LoadIntegerPair(Path path, uint32_t a, uint32_t field) {
  // One big-endian read fetches both lanes, which puts the lane at the lower address in the upper
  // half.
  const PairWord<T> w = Load<PairWord<T>>(path, a);
  constexpr unsigned bits = 8 * sizeof(T);
  // The cut to the unsigned lane width comes first, then the cast to T restores the sign: for
  // int8_t, 0xFF02 yields -1 and 2.
  const T first = static_cast<T>(static_cast<Unsigned<T>>(w >> bits));
  const T second = static_cast<T>(static_cast<Unsigned<T>>(w));
  return MakePair(Dequantize(first, field), Dequantize(second, field));
}

// A single load fills ps0 from memory and sets ps1 to 1.0, whatever the scale.
template <class T>
inline double LoadIntegerSingle(Path path, uint32_t a, uint32_t field) {
  const T v = static_cast<T>(Load<Unsigned<T>>(path, a));
  return MakePair(Dequantize(v, field), kOne);
}

template <class T>
inline void StoreIntegerPair(Path path, uint32_t a, double pair, uint32_t field, bool nanToMax) {
  constexpr unsigned bits = 8 * sizeof(T);
  // The lanes must be unsigned before they are joined. A second lane of -1 would otherwise be
  // sign-extended and its ones would cover the first lane.
  const auto first = static_cast<Unsigned<T>>(Quantize<T>(Ps0Bits(pair), field, nanToMax));
  const auto second = static_cast<Unsigned<T>>(Quantize<T>(Ps1Bits(pair), field, nanToMax));
  Store<PairWord<T>>(path, a, static_cast<PairWord<T>>((PairWord<T>(first) << bits) | second));
}

// Stores ps0 alone; ps1 is ignored, and NaN becomes 0 on every path because there is no flag to
// ask for the maximum.
template <class T>
inline void StoreIntegerSingle(Path path, uint32_t a, double pair, uint32_t field) {
  Store<Unsigned<T>>(path, a, static_cast<Unsigned<T>>(Quantize<T>(Ps0Bits(pair), field, false)));
}

// ---- floats --------------------------------------------------------------------

inline double LoadFloatPair(Path path, uint32_t a) {
  uint64_t v;
  if (path.kind == Path::kOrdinary) {
    // The ordinary path reads straight through the flat guest mapping; the other paths look for a
    // target and use Memory::Read64 if there is none.
    v = LoadBigEndian<uint64_t>(GuestFlatPointer(a));
  } else if (const uint8_t* p = LoadTarget<8>(path, a)) {
    v = LoadBigEndian<uint64_t>(p);
  } else {
    v = Memory::Read64(a);
  }
  // Each lane is quieted by itself, so 0x7F800001 arrives as 0x7FC00001; numbers and infinities
  // keep their bits.
  return MakePair(QuietNaN(uint32_t(v >> 32)), QuietNaN(uint32_t(v)));
}

// Unlike the pair load, this one passes the word through unchanged, a signalling NaN included.
inline double LoadFloatSingle(Path path, uint32_t a) { return MakePair(Load<uint32_t>(path, a), kOne); }

inline void StoreFloatPair(Path path, uint32_t a, double pair) {
  const uint64_t v = (uint64_t(PairStoreLane(Ps0Bits(pair))) << 32) | PairStoreLane(Ps1Bits(pair));
  if (path.kind == Path::kOrdinary) {
    // The eight bytes are tested at both ends, since either may lie in the hardware window. The
    // first test must come before a + 7 is formed: 0xFFFFFFF9 + 7 would wrap to 0.
    if (a > 0xFFFFFFF8u || IsHardwareWindowAddress(a) || IsHardwareWindowAddress(a + 7)) {
      Memory::Write64(a, v);
    } else {
      StoreBigEndian<uint64_t>(GuestFlatPointer(a), v);
    }
    return;
  }
  if (uint8_t* p = StoreTarget<8>(path, a)) {
    StoreBigEndian<uint64_t>(p, v);
    return;
  }
  Memory::Write64(a, v);
}

// The single goes through SingleStoreWord, not PairStoreLane, so the two float stores have
// separate rules for NaNs and denormals.
inline void StoreFloatSingle(Path path, uint32_t a, double pair) {
  Store<uint32_t>(path, a, SingleStoreWord(Ps0Bits(pair)));
}

// u8 with store scale field 61 (x 1/8): NaN to 0 on every path.
inline uint16_t U8Scale61Bytes(double pair) {
  // Lanes of 80.0 and 4000.0 scale to 10 and 500, the latter saturating to 255, and give the bytes
  // 0x0AFF.
  return uint16_t((uint16_t(Quantize<uint8_t>(Ps0Bits(pair), 61, false)) << 8) |
                  Quantize<uint8_t>(Ps1Bits(pair), 61, false));
}

inline void StoreU8Scale61(Path path, uint32_t a, double pair) {
  // At 0xFFFFFFFF the second byte would lie past the end of the address space, so the fallback
  // takes it. With a host pointer the guest address plays no part in the store.
  if (a != 0xFFFFFFFFu || path.kind == Path::kHost) {
    if (uint8_t* p = StoreTarget<2>(path, a)) {
      StoreBigEndian<uint16_t>(p, U8Scale61Bytes(pair));
      return;
    }
  }
  PpcStorePairPsqU8Scale61Fallback(a, pair);
}

// ---- whole GQR values ----------------------------------------------------------

template <bool W>
inline double LoadTyped(Path path, uint32_t type, uint32_t field, uint32_t a) {
  // Types 4 to 7 are u8, u16, s8 and s16; 1 to 3 are reserved and end the process. The float case
  // ignores the scale field.
  switch (type & 7) {
    case 0: return W ? LoadFloatSingle(path, a) : LoadFloatPair(path, a);
    case 4: return W ? LoadIntegerSingle<uint8_t>(path, a, field) : LoadIntegerPair<uint8_t>(path, a, field);
    case 5: return W ? LoadIntegerSingle<uint16_t>(path, a, field) : LoadIntegerPair<uint16_t>(path, a, field);
    case 6: return W ? LoadIntegerSingle<int8_t>(path, a, field) : LoadIntegerPair<int8_t>(path, a, field);
    case 7: return W ? LoadIntegerSingle<int16_t>(path, a, field) : LoadIntegerPair<int16_t>(path, a, field);
    default: ReservedType();
  }
}

// nanToMax takes effect just for integer pairs. Singles and the u8 store with field 61 turn NaN
// into 0 whatever it says.
template <bool W>
inline void StoreTyped(Path path, uint32_t type, uint32_t field, uint32_t a, double pair, bool nanToMax) {
  switch (type & 7) {
    case 0:
      if (W) StoreFloatSingle(path, a, pair);
      else StoreFloatPair(path, a, pair);
      return;
    case 4:
      if (W) StoreIntegerSingle<uint8_t>(path, a, pair, field);
      else if ((field & 63) == 61) StoreU8Scale61(path, a, pair);
      else StoreIntegerPair<uint8_t>(path, a, pair, field, nanToMax);
      return;
    case 5:
      if (W) StoreIntegerSingle<uint16_t>(path, a, pair, field);
      else StoreIntegerPair<uint16_t>(path, a, pair, field, nanToMax);
      return;
    case 6:
      if (W) StoreIntegerSingle<int8_t>(path, a, pair, field);
      else StoreIntegerPair<int8_t>(path, a, pair, field, nanToMax);
      return;
    case 7:
      if (W) StoreIntegerSingle<int16_t>(path, a, pair, field);
      else StoreIntegerPair<int16_t>(path, a, pair, field, nanToMax);
      return;
    default: ReservedType();
  }
}

// The upper half of a GQR describes loads and the lower half stores, each with its type in the low
// three bits and its scale from bit 8 of that half. For 0x3D043D04 all four calls agree: type 4,
// scale field 61.
inline uint32_t LoadType(uint32_t gqr) { return (gqr >> 16) & 7; }
inline uint32_t LoadScale(uint32_t gqr) { return (gqr >> 24) & 63; }
inline uint32_t StoreType(uint32_t gqr) { return gqr & 7; }
inline uint32_t StoreScale(uint32_t gqr) { return (gqr >> 8) & 63; }
inline bool IsDefinedType(uint32_t type) { return type == 0 || type >= 4; }

}  // namespace ppcq

// ---- complete implementations for any GQR value ------------------------------------

template <int W, bool Stack>
inline double PPC_PsqLStateFallback(uint32_t gqr, uint32_t address) {
  // Handles any scale with any defined type and never calls PPC_PsqL, which itself ends up here; a
  // call back would recurse without end.
  return ppcq::LoadTyped<W != 0>(Stack ? ppcq::kStack : ppcq::kOrdinary, ppcq::LoadType(gqr),
                                 ppcq::LoadScale(gqr), address);
}

template <int W, bool Stack>
inline void PPC_PsqStStateFallback(uint32_t gqr, uint32_t address, double pair) {
  ppcq::StoreTyped<W != 0>(Stack ? ppcq::kStack : ppcq::kOrdinary, ppcq::StoreType(gqr), ppcq::StoreScale(gqr),
                           address, pair, false);
}

template <int W>
inline double PPC_PsqLResolvedStateFallback(uint32_t gqr, uint8_t* hostBase, uint64_t offset, uint32_t address) {
  // offset is added to the host base alone, while address remains the guest address and serves
  // when there is no host base.
  if (hostBase) {
    return ppcq::LoadTyped<W != 0>(ppcq::AtHost(hostBase + offset), ppcq::LoadType(gqr), ppcq::LoadScale(gqr),
                                   address);
  }
  // Below 0x80000 the bits above the load type are clear, so the scale field is 0 and can be
  // passed as a constant.
  if (gqr < 0x80000u && ppcq::IsDefinedType(ppcq::LoadType(gqr))) {
    return ppcq::LoadTyped<W != 0>(ppcq::kOrdinary, ppcq::LoadType(gqr), 0, address);
  }
  return PPC_PsqLStateFallback<W, false>(gqr, address);
}

template <int W>
inline void PPC_PsqStResolvedStateFallback(uint32_t gqr, uint8_t* hostBase, uint64_t offset, uint32_t address,
                                           double pair) {
  if (hostBase) {
    // The host pointer must cover the full width of the store, up to eight bytes for a float pair,
    // as no bounds are tested from here on.
    ppcq::StoreTyped<W != 0>(ppcq::AtHost(hostBase + offset), ppcq::StoreType(gqr), ppcq::StoreScale(gqr), address,
                             pair, false);
    return;
  }
  const bool fast = W ? ppcq::IsDefinedType(ppcq::StoreType(gqr))
                      : ((gqr & 0xFFFF) == 0 || ((gqr & 0xFFFF) >= 4 && (gqr & 0xFFFF) <= 7));
  if (fast) {
    ppcq::StoreTyped<W != 0>(ppcq::kOrdinary, ppcq::StoreType(gqr), 0, address, pair, false);
    return;
  }
  PPC_PsqStStateFallback<W, false>(gqr, address, pair);
}

// ---- entry points of translated code -------------------------------------------------

namespace ppcq {
// The load values an entry point settles itself: any defined type with W = 1,
// scale 0 and nothing above the load type with W = 0.
template <int W, int I>
inline double LoadEntry(Path path, uint32_t gqr, uint32_t address) {
  const uint32_t type = LoadType(gqr);
  if (W == 0 ? gqr < 0x80000u && IsDefinedType(type) : IsDefinedType(type)) {
    return LoadTyped<W != 0>(path, type, LoadScale(gqr), address);
  }
  return PPC_PsqL(address, W, I);
}
}  // namespace ppcq

template <int W, int I>
inline double PPC_PsqLGeneric(uint32_t gqr, uint32_t address) {
  return ppcq::LoadEntry<W, I>(ppcq::kOrdinary, gqr, address);
}

template <int W, int I>
inline double PPC_PsqLStackGeneric(uint32_t gqr, uint32_t address) {
  return ppcq::LoadEntry<W, I>(ppcq::kStack, gqr, address);
}

namespace ppcq {
// The store values a W = 0 entry point settles itself: scale 0, or u8 x 1/8.
inline bool IsPlainPairStore(uint32_t gqr) {
  // The load half is masked off, as it has no bearing on a store. 0x3D04 is type 4 with field 61;
  // 4 to 7 alone are the integer types with scale 0.
  const uint32_t half = gqr & 0xFFFF;
  return half == 0 || (half >= 4 && half <= 7) || half == 0x3D04;
}
}  // namespace ppcq

template <int W, int I>
inline void PPC_PsqStGeneric(uint32_t gqr, uint32_t address, double pair) {
  if (W == 0 ? ppcq::IsPlainPairStore(gqr) : ppcq::IsDefinedType(ppcq::StoreType(gqr))) {
    ppcq::StoreTyped<W != 0>(ppcq::kOrdinary, ppcq::StoreType(gqr), ppcq::StoreScale(gqr), address, pair, false);
    return;
  }
  PPC_PsqSt(address, pair, W, I);
}

// On the stack path a NaN integer lane saturates to the type's maximum.
template <int W, int I>
inline void PPC_PsqStStackGeneric(uint32_t gqr, uint32_t address, double pair) {
  if (W == 0 ? ppcq::IsPlainPairStore(gqr) : ppcq::IsDefinedType(ppcq::StoreType(gqr))) {
    // W == 0 asks for the maximum on NaN for pairs; a u8 pair with field 61 still stores 0.
    ppcq::StoreTyped<W != 0>(ppcq::kStack, ppcq::StoreType(gqr), ppcq::StoreScale(gqr), address, pair, W == 0);
    return;
  }
  PPC_PsqSt(address, pair, W, I);
}

// ---- building blocks -----------------------------------------------------------------

template <class T>
inline double PpcLoadPairPsqIntegerFastInline(uint32_t address, uint32_t scaleField) {
  // These building blocks take type and scale from the caller instead of a GQR, so no reserved
  // type can reach them.
  return ppcq::LoadIntegerPair<T>(ppcq::kOrdinary, address, scaleField);
}
inline double PpcLoadSinglePsqFloatFastInline(uint32_t address) {
  return ppcq::LoadFloatSingle(ppcq::kOrdinary, address);
}
template <class T>
inline double PpcLoadSinglePsqQuantizedFastInline(uint32_t address, uint32_t scaleField) {
  return ppcq::LoadIntegerSingle<T>(ppcq::kOrdinary, address, scaleField);
}
inline void PpcStorePairPsqFloatFastInline(uint32_t address, double pair) {
  ppcq::StoreFloatPair(ppcq::kOrdinary, address, pair);
}
template <class T>
inline void PpcStorePairPsqQuantizedFastInline(uint32_t address, double pair, uint32_t scaleField) {
  // Field 61 has its own store for u8 alone, the same split as in StoreTyped; int8_t with field 61
  // takes the general pair store.
  if (sizeof(T) == 1 && !std::is_signed_v<T> && (scaleField & 63) == 61) {
    ppcq::StoreU8Scale61(ppcq::kOrdinary, address, pair);
  } else {
    ppcq::StoreIntegerPair<T>(ppcq::kOrdinary, address, pair, scaleField, false);
  }
}
inline void PpcStoreSinglePsqFloatFastInline(uint32_t address, double pair) {
  ppcq::StoreFloatSingle(ppcq::kOrdinary, address, pair);
}
template <class T>
inline void PpcStoreSinglePsqQuantizedFastInline(uint32_t address, double pair, uint32_t scaleField) {
  ppcq::StoreIntegerSingle<T>(ppcq::kOrdinary, address, pair, scaleField);
}
inline void PpcStorePairPsqQuantizedStackInline(uint32_t address, double pair, uint32_t scaleField) {
  // On the stack path a NaN lane becomes 255, except with field 61, where it becomes 0.
  if ((scaleField & 63) == 61) ppcq::StoreU8Scale61(ppcq::kStack, address, pair);
  else ppcq::StoreIntegerPair<uint8_t>(ppcq::kStack, address, pair, scaleField, true);
}
template <class T>
inline void PpcWritePairPsqStackInline(uint32_t address, T first, T second) {
  using W = ppcq::PairWord<T>;
  // The lanes arrive already quantised, so just the packing and one big-endian store remain:
  // uint8_t lanes 0x12 and 0x34 are written as 0x1234.
  ppcq::Store<W>(ppcq::kStack, address, static_cast<W>((W(first) << (8 * sizeof(T))) | second));
}
inline void PpcStoreSinglePsqFloatStackInline(uint32_t address, double pair) {
  ppcq::StoreFloatSingle(ppcq::kStack, address, pair);
}
template <class T>
inline void PpcStoreSinglePsqQuantizedStackInline(uint32_t address, double pair, uint32_t scaleField) {
  ppcq::StoreIntegerSingle<T>(ppcq::kStack, address, pair, scaleField);
}
