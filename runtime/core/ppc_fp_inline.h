// Single-precision arithmetic as the console's processor computes it, and the
// estimate instructions. Translated code includes these so that the hot
// forms (about 1,100 fmuls and 560 fmadds sites) compile into it; the names
// keep C linkage like the out-of-line helpers.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "runtime/core/cpu_context.h"

namespace ppcfp {

inline uint64_t Bits(double d) {
  uint64_t v;
  std::memcpy(&v, &d, sizeof v);
  return v;
}
inline double FromBits(uint64_t v) {
  double d;
  std::memcpy(&d, &v, sizeof d);
  return d;
}
inline uint32_t Bits(float f) {
  uint32_t v;
  std::memcpy(&v, &f, sizeof v);
  return v;
}
inline float FloatFromBits(uint32_t v) {
  float f;
  std::memcpy(&f, &v, sizeof f);
  return f;
}

// Below the non-IEEE threshold a result becomes a zero of its sign; then one
// rounding to single and back.
inline double RoundToSingle(double r) {
  if (std::fabs(r) < g_tessaryNiFlushThreshold) r = std::copysign(0.0, r);
  return static_cast<double>(static_cast<float>(r));
}

// The multiplier operand keeps 25 significant bits, rounded half-up on the
// first dropped bit; a double denormal counts from its own leading one.
inline double RoundMultiplier25(double c) {
  const uint64_t v = Bits(c);
  const uint64_t fraction = v & 0x000FFFFFFFFFFFFFull;
  if ((v & 0x7FF0000000000000ull) != 0 || fraction == 0) {
    return FromBits((v & 0xFFFFFFFFF8000000ull) + (v & 0x08000000ull));
  }
  const int s = __builtin_clzll(fraction) - 11;
  const uint64_t keep = static_cast<uint64_t>(static_cast<int64_t>(0xFFFFFFFFF8000000ull) >> s);
  return FromBits((v & keep) + (v & (0x08000000ull >> s)));
}

// a*c' + b for fmadds/fmsubs: one fused double result, nudged off an exact
// single halfway point toward the true value so the final rounding is single.
inline double FusedSingle(double a, double c, double b) {
  const double cr = RoundMultiplier25(c);
  double r = std::fma(a, cr, b);
  uint64_t bits = Bits(r);
  if ((bits & 0x1FFFFFFFull) == 0x10000000ull) {
    const double t = b - r;
    const double u = r + t;
    const double e = std::fma(a, cr, t) + (b - u);
    if (!(e == 0.0)) {
      const bool away = (e > 0.0) != (r <= 0.0 || std::isnan(r));
      bits = away ? (bits | 1) : (bits - 1);
      r = FromBits(bits);
    }
  }
  return RoundToSingle(r);
}

struct EstimateRow {
  int32_t base;
  int32_t slope;
};

}  // namespace ppcfp

// Rows 0-15 for an even biased exponent, 16-31 for an odd one.
inline constexpr ppcfp::EstimateRow kPpcFrsqrteEstimateInline[32] = {
    {0x1A7E800, -1384}, {0x17CB800, -1267}, {0x1552800, -1165}, {0x130C000, -1077},
    {0x10F2000, -999},  {0xEFF000, -930},   {0xD2E000, -869},   {0xB7C000, -814},
    {0x9E5000, -764},   {0x867000, -720},   {0x6FF000, -680},   {0x5AB800, -643},
    {0x46A000, -609},   {0x339800, -579},   {0x218800, -550},   {0x105800, -523},
    {0x3FFA000, -1956}, {0x3C29000, -1792}, {0x38AA000, -1648}, {0x3572000, -1522},
    {0x3279000, -1412}, {0x2FB7000, -1316}, {0x2D26000, -1228}, {0x2AC0000, -1150},
    {0x2881000, -1082}, {0x2665000, -1018}, {0x2468000, -962},  {0x2287000, -910},
    {0x20C1000, -862},  {0x1F12000, -818},  {0x1D79000, -778},  {0x1BF4000, -742},
};

// Indexed by the top five fraction bits.
inline constexpr ppcfp::EstimateRow kPpcFresEstimateInline[32] = {
    {0x7FF800, 993}, {0x783800, 935}, {0x70EA00, 881}, {0x6A0800, 832}, {0x638800, 787},
    {0x5D6200, 746}, {0x579000, 708}, {0x520800, 672}, {0x4CC800, 639}, {0x47CA00, 609},
    {0x430800, 581}, {0x3E8000, 554}, {0x3A2C00, 530}, {0x360800, 507}, {0x321400, 485},
    {0x2E4A00, 465}, {0x2AA800, 446}, {0x272C00, 428}, {0x23D600, 411}, {0x209E00, 395},
    {0x1D8800, 380}, {0x1A9000, 366}, {0x17AE00, 347}, {0x14F800, 347}, {0x124400, 323},
    {0xFBE00, 323},  {0xD3800, 301},  {0xADE00, 301},  {0x88400, 282},  {0x65000, 282},
    {0x41C00, 264},  {0x20C00, 262},
};

extern "C" {

inline double PpcFmulsInline(double a, double c) {
  return ppcfp::RoundToSingle(a * ppcfp::RoundMultiplier25(c));
}

inline double PPC_Fmadds(double a, double c, double b) { return ppcfp::FusedSingle(a, c, b); }
inline double PPC_Fmsubs(double a, double c, double b) { return ppcfp::FusedSingle(a, c, -b); }

inline double PPC_Fnmsubs(double a, double c, double b) {
  const double r = ppcfp::FusedSingle(a, c, -b);
  return std::isnan(r) ? r : -r;
}

inline double PPC_Frsqrte(double x) {
  using ppcfp::Bits;
  using ppcfp::FromBits;
  const uint64_t v = Bits(x);
  if (x == 0.0) return FromBits(v | 0x7FF0000000000000ull);
  uint64_t f = v & 0x000FFFFFFFFFFFFFull;
  uint64_t e = v & 0x7FF0000000000000ull;
  if (e == 0x7FF0000000000000ull) {
    if (f != 0) return FromBits(v | 0x0008000000000000ull);
    return (v >> 63) ? FromBits(0x7FF8000000000000ull) : 0.0;
  }
  if (v >> 63) return FromBits(0x7FF8000000000000ull);
  if (e == 0) {
    const int z = __builtin_clzll(f);
    f = (f << (z - 11)) & 0x000FFFFFFFFFFFFFull;
    e = static_cast<uint64_t>(static_cast<int64_t>(12 - z)) << 52;
  }
  const ppcfp::EstimateRow& row = kPpcFrsqrteEstimateInline[16 * ((e >> 52) & 1) + (f >> 48)];
  const int64_t k = static_cast<int64_t>((f >> 37) & 0x7FF);
  const uint64_t exponent =
      (0x3FF0000000000000ull - ((e - 0x3FE0000000000000ull) >> 1)) & 0x7FF0000000000000ull;
  return FromBits(exponent | (static_cast<uint64_t>(row.base + row.slope * k) << 26));
}

// fres: the operand passes through single precision first, so under the
// non-IEEE mode a single denormal reads as zero.
inline double PpcFresInline(double x) {
  using ppcfp::Bits;
  using ppcfp::FromBits;
  const double w = static_cast<double>(static_cast<float>(x));
  const uint64_t v = Bits(w);
  const uint64_t sign = v & 0x8000000000000000ull;
  const uint64_t e = (v >> 52) & 0x7FF;
  const uint64_t f = v & 0x000FFFFFFFFFFFFFull;
  if (w == 0.0) return FromBits(sign | 0x7FF0000000000000ull);
  if (e == 0x7FF) return f ? FromBits(v | 0x0008000000000000ull) : FromBits(sign);
  if (e < 895) return FromBits(sign | 0x47EFFFFFE0000000ull);
  if (e >= 1149) return FromBits(sign);
  const uint64_t exponent = 0x7FD0000000000000ull - (v & 0x7FF0000000000000ull);
  const uint64_t i = f >> 37;
  const ppcfp::EstimateRow& row = kPpcFresEstimateInline[i >> 10];
  const int64_t k = static_cast<int64_t>(i & 0x3FF);
  const uint64_t mantissa = static_cast<uint64_t>(row.base - ((row.slope * k + 1) >> 1)) << 29;
  return static_cast<double>(static_cast<float>(FromBits(sign | exponent | mantissa)));
}

}  // extern "C"
