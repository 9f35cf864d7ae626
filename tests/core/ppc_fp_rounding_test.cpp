// The console's single-precision rounding against exact arithmetic (MPFR at
// binary32 precision with subnormals), and the estimate instructions against
// true reciprocals and square roots.
#include <gtest/gtest.h>
#include <mpfr.h>

#include <cmath>
#include <cstring>
#include <random>

#include "runtime/core/ppc_fp_inline.h"
#include "runtime/core/ppc_helpers.h"

namespace {

using ppcfp::Bits;
using ppcfp::FromBits;

enum class Op { Mul, Madd, Msub, Add, Sub, Div };

// Correctly rounded binary32 result of the exact operation, the multiplier
// first rounded to 25 bits half away from zero (the console's frC rule).
double Exact(Op op, double a, double c, double b) {
  mpfr_t ma, mc, mb, mcr, r;
  mpfr_inits2(64, ma, mc, mb, (mpfr_ptr)0);
  mpfr_init2(mcr, 25);
  mpfr_init2(r, 24);
  mpfr_set_d(ma, a, MPFR_RNDN);
  mpfr_set_d(mc, c, MPFR_RNDN);
  mpfr_set_d(mb, b, MPFR_RNDN);
  mpfr_round_nearest_away(mpfr_set, mcr, mc);
  const mpfr_exp_t emin = mpfr_get_emin(), emax = mpfr_get_emax();
  mpfr_set_emin(-148);
  mpfr_set_emax(128);
  int inex = 0;
  switch (op) {
    case Op::Mul: inex = mpfr_mul(r, ma, mcr, MPFR_RNDN); break;
    case Op::Madd: inex = mpfr_fma(r, ma, mcr, mb, MPFR_RNDN); break;
    case Op::Msub: inex = mpfr_fms(r, ma, mcr, mb, MPFR_RNDN); break;
    case Op::Add: inex = mpfr_add(r, ma, mb, MPFR_RNDN); break;
    case Op::Sub: inex = mpfr_sub(r, ma, mb, MPFR_RNDN); break;
    case Op::Div: inex = mpfr_div(r, ma, mb, MPFR_RNDN); break;
  }
  inex = mpfr_check_range(r, inex, MPFR_RNDN);
  mpfr_subnormalize(r, inex, MPFR_RNDN);
  const double out = static_cast<double>(mpfr_get_flt(r, MPFR_RNDN));
  mpfr_set_emin(emin);
  mpfr_set_emax(emax);
  mpfr_clears(ma, mc, mb, mcr, r, (mpfr_ptr)0);
  return out;
}

double Helper(Op op, double a, double c, double b) {
  switch (op) {
    case Op::Mul: return PPC_Fmuls(a, c);
    case Op::Madd: return PPC_Fmadds(a, c, b);
    case Op::Msub: return PPC_Fmsubs(a, c, b);
    case Op::Add: return PPC_Fadds(a, b);
    case Op::Sub: return PPC_Fsubs(a, b);
    case Op::Div: return PPC_Fdivs(a, b);
  }
  return 0;
}

const char* Name(Op op) {
  static const char* names[] = {"fmuls", "fmadds", "fmsubs", "fadds", "fsubs", "fdivs"};
  return names[int(op)];
}

void ExpectExact(Op op, double a, double c, double b, int& failures) {
  const double want = Exact(op, a, c, b), got = Helper(op, a, c, b);
  if (Bits(want) != Bits(got) && failures++ < 5) {
    ADD_FAILURE() << Name(op) << std::hexfloat << " a=" << a << " c=" << c << " b=" << b << ": helper " << got
                  << ", exact " << want;
  }
}

float RandomSingle(std::mt19937_64& rng, int expLo, int expHi) {
  const uint32_t sign = (rng() & 1) << 31;
  const uint32_t e = uint32_t(127 + expLo + int(rng() % uint64_t(expHi - expLo + 1)));
  const uint32_t f = uint32_t(rng()) & 0x7FFFFF;
  const uint32_t bits = sign | (e << 23) | f;
  float out;
  std::memcpy(&out, &bits, 4);
  return out;
}

TEST(SingleRounding, RandomOperandsMatchExactArithmetic) {
  std::mt19937_64 rng(7);
  int failures = 0;
  for (int n = 0; n < 20000; ++n) {
    const double a = RandomSingle(rng, -30, 30), b = RandomSingle(rng, -30, 30);
    // frC: a single, or any double (its low bits meet the 25-bit rule).
    const double c = (n & 1) ? double(RandomSingle(rng, -30, 30))
                             : FromBits((Bits(RandomSingle(rng, -30, 30)) & 0xFFF0000000000000ull) |
                                        (rng() & 0x000FFFFFFFFFFFFFull));
    for (Op op : {Op::Mul, Op::Madd, Op::Msub, Op::Add, Op::Sub, Op::Div}) ExpectExact(op, a, c, b, failures);
  }
  // Products and sums that land among the single denormals.
  for (int n = 0; n < 5000; ++n) {
    const double a = RandomSingle(rng, -75, -60), c = RandomSingle(rng, -75, -60);
    const double b = std::ldexp(double(int(rng() % 0x1000000) - 0x800000), -149);
    const double d = std::ldexp(double(int(rng() % 0x1000000) - 0x800000), -149);
    ExpectExact(Op::Mul, a, c, 0, failures);
    ExpectExact(Op::Add, b, 0, d, failures);
    ExpectExact(Op::Sub, b, 0, d, failures);
  }
}

// Fused sums that land among the single denormals.
TEST(SingleRounding, FusedSumsWithDenormalResults) {
  std::mt19937_64 rng(9);
  int failures = 0;
  for (int n = 0; n < 20000; ++n) {
    const double a = RandomSingle(rng, -70, -60), c = RandomSingle(rng, -70, -60);
    const double b = std::ldexp(double(int(rng() % 0x1000000) - 0x800000), -149);
    ExpectExact(Op::Madd, a, c, b, failures);
  }
}

// Sums whose fused double result sits exactly halfway between two singles
// while the true value lies a little to one side (or exactly on it).
TEST(SingleRounding, HalfwayCasesRoundTowardTheTrueValue) {
  std::mt19937_64 rng(11);
  int failures = 0;
  const double factors[][2] = {
      {1 - 0x1p-24, 1 + 0x1p-24},  // product 1 - 2^-48: just below halfway
      {1 + 0x1p-23, 1 - 0x1p-23},  // 1 - 2^-46
      {1.0, 1.0},                  // exactly halfway: ties to even
      {1 + 0x1p-23, 1 + 0x1p-23},  // 1 + 2^-22 + 2^-46: not halfway at all
  };
  for (int n = 0; n < 4000; ++n) {
    const float bf = RandomSingle(rng, -20, 20);
    int e;
    std::frexp(bf, &e);
    const double halfUlp = std::ldexp(1.0, e - 25);
    const auto& f = factors[n % 4];
    const double sign = (rng() & 1) ? -1.0 : 1.0;
    const double a = sign * halfUlp * f[0], c = f[1], b = bf;
    for (Op op : {Op::Madd, Op::Msub}) ExpectExact(op, a, c, b, failures);
  }
  // A multiplier whose bit 27 carries: 1 + 2^-25 behaves as 1 + 2^-24.
  EXPECT_EQ(PPC_Fmuls(1.0 + 0x1p-23, 1.0 + 0x1p-25), double(float((1.0 + 0x1p-23) * (1.0 + 0x1p-24))));
}

TEST(SingleRounding, MultiplierRuleOnBitPatterns) {
  // Bits 27 and 0 set: bits 0-27 cleared and 2^28 added to the pattern.
  const uint64_t c = 0x3FF0000000000000ull | (1ull << 27) | 1;
  EXPECT_EQ(Bits(PPC_Fmuls(1.0, FromBits(c))), Bits(double(float(FromBits((c & ~0xFFFFFFFull) + (1ull << 28))))));
  const uint64_t d = 0x3FF0000000000000ull | (1ull << 26) | (1ull << 40);
  EXPECT_EQ(Bits(PPC_Fmuls(1.0, FromBits(d))), Bits(double(float(FromBits(d & ~0x7FFFFFFull)))));
  // A double denormal keeps 25 bits counted from its own leading one.
  const uint64_t den = (1ull << 40) | (1ull << 15) | (1ull << 14);
  EXPECT_EQ(Bits(ppcfp::RoundMultiplier25(FromBits(den))), (1ull << 40) | (1ull << 16));
  EXPECT_EQ(PpcFmulsInline(3.0, 5.0), PPC_Fmuls(3.0, 5.0));
}

TEST(SingleRounding, NonIeeeModeFlushesTinyResults) {
  CpuContext ctx{};
  ctx.r[1] = 0x81000000;
  ctx.fpscr = 4;
  {
    CpuContextScope scope(&ctx);
    EXPECT_EQ(Bits(PPC_Fadds(1e-39, 0.0)), Bits(0.0));
    EXPECT_EQ(Bits(PPC_Fadds(-1e-39, 0.0)), Bits(-0.0));
    EXPECT_EQ(Bits(PPC_Fmuls(0x1p-70, 0x1p-70)), Bits(0.0));
    // Fused: the tiny product still counts in a normal sum.
    EXPECT_EQ(PPC_Fmadds(0x1p-70, 0x1p-70, 0x1p-126), 0x1p-126 + 0x1p-140);
    EXPECT_EQ(Bits(PPC_Fmadds(-0x1p-70, 0x1p-70, 0.0)), Bits(-0.0));
  }
  CpuContext ieee{};
  ieee.r[1] = 0x81000000;
  CpuContextScope scope(&ieee);
  EXPECT_EQ(PPC_Fadds(1e-39, 0.0), double(1e-39f));
  EXPECT_NE(PPC_Fadds(1e-39, 0.0), 0.0);
}

TEST(SingleRounding, FnmsubsNegatesButKeepsNaN) {
  EXPECT_EQ(PPC_Fnmsubs(2.0, 3.0, 1.0), -5.0);
  const double nan = PPC_Fnmsubs(std::nan(""), 1.0, 1.0);
  EXPECT_TRUE(std::isnan(nan));
  EXPECT_EQ(Bits(nan) >> 63, Bits(std::nan("")) >> 63);
}

// The estimates are accurate to about 12 bits; a wrong table row shows up as
// a much larger error.
TEST(Estimates, ReciprocalSquareRootAndReciprocalAreCloseAndExact) {
  std::mt19937_64 rng(3);
  double worstRsqrte = 0, worstFres = 0;
  for (int n = 0; n < 200000; ++n) {
    const double x = std::ldexp(1.0 + double(rng() % (1ull << 52)) * 0x1p-52, int(rng() % 200) - 100);
    worstRsqrte = std::max(worstRsqrte, std::fabs(PPC_Frsqrte(x) * std::sqrt(x) - 1.0));
    const float xs = float(x);
    worstFres = std::max(worstFres, std::fabs(PpcFresInline(xs) * double(xs) - 1.0));
  }
  EXPECT_LT(worstRsqrte, 1.0 / 4096);
  EXPECT_LT(worstFres, 1.0 / 4096);
  // Row 16 with k = 0: the double just below 1.0 built from that row.
  EXPECT_EQ(Bits(PPC_Frsqrte(1.0)), 0x3FE0000000000000ull | (uint64_t(0x3FFA000) << 26));
  EXPECT_LT(PPC_Frsqrte(1.0), 1.0);
}

TEST(Estimates, SpecialValues) {
  EXPECT_EQ(Bits(PPC_Frsqrte(0.0)), 0x7FF0000000000000ull);
  EXPECT_EQ(Bits(PPC_Frsqrte(-0.0)), 0xFFF0000000000000ull);
  EXPECT_EQ(Bits(PPC_Frsqrte(-1.0)), 0x7FF8000000000000ull);
  EXPECT_EQ(Bits(PPC_Frsqrte(-INFINITY)), 0x7FF8000000000000ull);
  EXPECT_EQ(Bits(PPC_Frsqrte(INFINITY)), 0ull);
  EXPECT_EQ(Bits(PPC_Frsqrte(FromBits(0x7FF0000000000001ull))), 0x7FF8000000000001ull);
  // A double denormal is normalised first: 2^-1074 has 1/sqrt = 2^537.
  EXPECT_NEAR(PPC_Frsqrte(0x1p-1074) / 0x1p537, 1.0, 1.0 / 2048);
  EXPECT_NEAR(PPC_Frsqrte(0x1p-1073) * std::sqrt(0x1p-1073), 1.0, 1.0 / 2048);

  EXPECT_EQ(Bits(PpcFresInline(0.0)), 0x7FF0000000000000ull);
  EXPECT_EQ(Bits(PpcFresInline(-0.0)), 0xFFF0000000000000ull);
  EXPECT_EQ(Bits(PpcFresInline(INFINITY)), 0ull);
  EXPECT_EQ(Bits(PpcFresInline(-INFINITY)), 0x8000000000000000ull);
  EXPECT_TRUE(std::isnan(PpcFresInline(std::nan(""))));
  EXPECT_EQ(PpcFresInline(0x1p-129), double(FLT_MAX));
  EXPECT_EQ(PpcFresInline(-0x1p-129), -double(FLT_MAX));
  EXPECT_EQ(Bits(PpcFresInline(0x1p127)), 0ull);
  CpuContext ctx{};
  ctx.r[1] = 0x81000000;
  ctx.fpscr = 4;
  CpuContextScope scope(&ctx);
  volatile double denormal = 0x1p-129;  // not folded at compile time
  EXPECT_EQ(PpcFresInline(denormal), INFINITY);  // the denormal reads as zero
}

TEST(Estimates, PairedRsqrteWorksPerLane) {
  const double pair = FromBits((uint64_t(0x40800000) << 32) | 0x3F800000);  // (4, 1)
  const uint64_t r = Bits(PPC_PsRsqrte(pair));
  float ps0, ps1;
  const uint32_t hi = uint32_t(r >> 32), lo = uint32_t(r);
  std::memcpy(&ps0, &hi, 4);
  std::memcpy(&ps1, &lo, 4);
  EXPECT_EQ(ps0, float(PPC_Frsqrte(4.0)));
  EXPECT_EQ(ps1, float(PPC_Frsqrte(1.0)));
}

}  // namespace
