// The helpers' own rules where the architecture leaves results undefined or
// the console differs from a generic PowerPC: overflowing divides, SPR moves,
// the FPSCR mode switch, fctiw, compares and the paired-single lanes.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "runtime/core/ppc_fp_inline.h"
#include "runtime/core/ppc_helpers.h"
#include "tests/support/process.h"

namespace {

using ppcfp::Bits;
using ppcfp::FromBits;
// ps0 sits in the high word and ps1 in the low word as raw single-precision bits, so Pair(F(1.5f),
// 0) holds 0x3FC00000 on top and the double's own numeric value means nothing.
double Pair(uint32_t ps0, uint32_t ps1) { return FromBits((uint64_t(ps0) << 32) | ps1); }
uint32_t Hi(double p) { return uint32_t(Bits(p) >> 32); }
uint32_t Lo(double p) { return uint32_t(Bits(p)); }
uint32_t F(float f) { return ppcfp::Bits(f); }

// gtest builds a new fixture for each test. ctx is declared before scope, so it exists when scope
// takes its address and is still there when scope is destroyed; the two members must keep this
// order.
class Helpers : public ::testing::Test {
 protected:
  void SetUp() override { ctx.r[1] = 0x81000000; }
  CpuContext ctx{};
  CpuContextScope scope{&ctx};
};

TEST_F(Helpers, OverflowingDividesFollowTheConsole) {
  // The true quotient, 2^31, does not fit in 32 bits. The result then follows the dividend's sign:
  // all ones for a negative dividend and 0 otherwise, as the two divides by zero below also show.
  EXPECT_EQ(PPC_Divwo(INT32_MIN, -1), 0xFFFFFFFFu);
  EXPECT_EQ(ctx.xer & 0xC0000000u, 0xC0000000u);
  EXPECT_EQ(PPC_Divwo(5, 0), 0u);
  EXPECT_EQ(PPC_Divwo(-5, 0), 0xFFFFFFFFu);
  EXPECT_EQ(PPC_Divwuo(7, 0), 0u);
  EXPECT_EQ(PPC_Divwo(9, 2), 4u);
  EXPECT_EQ(ctx.xer & 0xC0000000u, 0x80000000u);  // OV cleared, SO sticks
  EXPECT_EQ(PPC_Divwo(-9, 2), uint32_t(-4));
}

// A plain TEST installs no CpuContextScope, so the helpers have no XER or CR to work on: results
// still come out right, while reads of that state give 0.
TEST(HelpersWithoutContext, ComputeButTouchNothing) {
  ASSERT_EQ(g_currentCpuContext, nullptr);
  EXPECT_EQ(PPC_Addo(0x7FFFFFFF, 1), 0x80000000u);
  EXPECT_EQ(PPC_UpdateCarryAdd(0xFFFFFFFF, 1, 0), 0x20000000u);
  EXPECT_EQ(PPC_UpdateCarryAdd(1, 1, 0), 0u);
  EXPECT_EQ(PPC_GetCarry(), 0u);
  EXPECT_EQ(PPC_Addzeo(5), 5u);  // CA reads as 0
  EXPECT_EQ(PPC_CrSetBit(3, 1), 0u);
  EXPECT_EQ(PPC_Cntlzw(1), 31u);
  EXPECT_EQ(PPC_ReadSpr(8), 0u);
  // There is nothing to check afterwards: the call only has to return without writing through the
  // null context.
  PPC_Fcmp(0, 1.0, 2.0);
}

TEST_F(Helpers, McrxrMovesTheTopBitsAndClearsThem) {
  ctx.xer = 0xE000007F;
  // 0xE is SO, OV and CA in the top nibble, moved to CR field 0. The byte count in the low seven
  // bits of XER has to survive.
  EXPECT_EQ(PPC_Mcrxr(0) >> 28, 0xEu);
  EXPECT_EQ(ctx.xer, 0x7Fu);
  ctx.xer = 0x10000000;  // bit 28 travels into SO
  EXPECT_EQ(PPC_Mcrxr(7) & 0xF, 1u);
}

TEST_F(Helpers, SpecialRegisters) {
  ctx.gqr[3] = 0x12345678;
  // The GQRs are SPRs 912 to 919, so 915 is gqr[3] and 919 is gqr[7].
  EXPECT_EQ(PPC_ReadSpr(915), 0x12345678u);
  PPC_WriteSpr(919, 7);
  EXPECT_EQ(ctx.gqr[7], 7u);
  PPC_WriteSpr(1008, 0xAB);
  PPC_WriteSpr(920, 0xCD);
  EXPECT_EQ(ctx.hid0, 0xABu);
  EXPECT_EQ(ctx.hid2, 0xCDu);
  EXPECT_EQ(PPC_ReadSpr(287), 0x00087200u);
  PPC_WriteSpr(22, 1234);
  EXPECT_EQ(PPC_ReadSpr(22), 1234u);
  PPC_WriteSpr(9, 99);
  EXPECT_EQ(ctx.ctr, 99u);
}

// The calls run in a child process so that their stderr can be captured as a whole and compared
// line for line.
TEST(SpecialRegisterWarnings, OncePerNumberEveryTimeAboveTheTable) {
  auto r = corvath::testing::RunInChild([] {
    PPC_ReadSpr(921);
    PPC_ReadSpr(921);
    PPC_WriteSpr(921, 5);  // writes warn on their own set
    PPC_ReadSpr(3000);
    PPC_ReadSpr(3000);
    PPC_WriteSpr(284, 1);  // the time base is not writable: shadow only
    // These two reads warn as well and give the last two expected lines. The read of 284 must
    // succeed first, since && would otherwise skip the read of 3000 and its line.
    return PPC_ReadSpr(284) == 1 && PPC_ReadSpr(3000) == 0 ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err,
            "[runtime] PPC_ReadSpr unhandled SPR 921 (defaulting to 0)\n"
            "[runtime] PPC_WriteSpr unhandled SPR 921 (defaulting to 0)\n"
            "[runtime] PPC_ReadSpr unhandled SPR 3000 (defaulting to 0)\n"
            "[runtime] PPC_ReadSpr unhandled SPR 3000 (defaulting to 0)\n"
            "[runtime] PPC_WriteSpr unhandled SPR 284 (defaulting to 0)\n"
            "[runtime] PPC_ReadSpr unhandled SPR 284 (defaulting to 0)\n"
            "[runtime] PPC_ReadSpr unhandled SPR 3000 (defaulting to 0)\n");
}

TEST_F(Helpers, ExternalControlAlwaysThrows) {
  EXPECT_THROW(PPC_Eciwx(0), std::runtime_error);
  EXPECT_THROW(PPC_Ecowx(0, 0), std::runtime_error);
  // TO = 0 selects no condition, so nothing can trap; TO = 31 selects all five, so the equal
  // operands below do trap.
  EXPECT_NO_THROW(PPC_TrapWord(0, 1, 2));
  EXPECT_THROW(PPC_TrapWord(31, 1, 1), std::runtime_error);
  EXPECT_EQ(OSSystemCall(), 0u);
}

TEST_F(Helpers, FpscrWritersCarryNiToTheHost) {
  PPC_Mtfsf(0, FromBits(0xFFFFFFFF));
  EXPECT_EQ(ctx.fpscr, 0u);
  // Bits count from the most significant end: 1 is FEX and 2 is VX. Both are summary bits, so the
  // single-bit writers leave them alone.
  PPC_Mtfsb1(2);
  PPC_Mtfsb0(1);
  EXPECT_EQ(ctx.fpscr, 0u);
  PPC_Mtfsb1(29);
  EXPECT_EQ(ctx.fpscr, 4u);
  // 0x8040 is flush-to-zero (0x8000) plus denormals-are-zero (0x0040) in MXCSR. Setting NI must
  // turn on both, and clearing it through field 7 below must turn off both.
  EXPECT_EQ(_mm_getcsr() & 0x8040u, 0x8040u);
  EXPECT_EQ(g_tessaryNiFlushThreshold, 0x1p-126);
  PPC_Mtfsfi(7, 0);
  EXPECT_EQ(_mm_getcsr() & 0x8040u, 0u);
  EXPECT_EQ(g_tessaryHostNiActive, 0);
  ctx.fpscr = 0x60000000;
  // The operand has FEX and VX clear, to show that mtfsf does not clear them; it also leaves out
  // the enables and NI, so the host mode stays off.
  PPC_Mtfsf(0xFF, FromBits(0x9FFFFFFF & ~0xF8u & ~4u));
  EXPECT_EQ(ctx.fpscr & 0x60000000u, 0x60000000u);  // FEX and VX kept
  ctx.fpscr = 0;
  PPC_Mtfsf(0xFF, FromBits(0x60000000));
  EXPECT_EQ(ctx.fpscr, 0u);
  ctx.fpscr = 0x12345678 & ~0xF8u;
  EXPECT_EQ(Bits(PPC_Mffs()), uint64_t(ctx.fpscr));
}

// The summary bits after mcrfs: VX from the invalid-operation bits, FEX from
// an exception whose enable is set (the oracle cannot run with enables set).
TEST_F(Helpers, McrfsRecomputesTheSummaryBits) {
  ctx.fpscr = 0x10000040;  // OX with OE
  PPC_Mcrfs(1, 7);
  EXPECT_EQ(ctx.fpscr & 0x60000000u, 0x40000000u);
  // Field 0 reads FX, FEX, VX, OX = 0101 before the clearing, hence the 5 in CR field 1.
  PPC_Mcrfs(1, 0);  // copies FEX and OX, clears OX: FEX drops
  EXPECT_EQ((ctx.cr >> 24) & 0xF, 0x5u);
  EXPECT_EQ(ctx.fpscr & 0x70000000u, 0u);
  ctx.fpscr = 0x00000100;  // VXCVI alone
  PPC_Mcrfs(2, 7);
  EXPECT_EQ(ctx.fpscr, 0x20000100u);
  PPC_Mcrfs(2, 5);  // field 5 holds VXSOFT..VXCVI: cleared, so VX drops
  EXPECT_EQ(ctx.fpscr, 0u);
}

TEST_F(Helpers, FctiwRoundsByRnAndSaturates) {
  // RN is 0 for nearest, 1 toward zero, 2 up and 3 down. Ties under RN 0 go to the even integer,
  // so 2.5 gives 2 and 3.5 gives 4.
  struct Row {
    uint32_t rn;
    double x;
    uint32_t word;
  } rows[] = {{0, 2.5, 2},           {0, 3.5, 4},          {0, -2.5, uint32_t(-2)},
              {3, -2.5, uint32_t(-3)}, {1, -2.7, uint32_t(-2)}, {2, 2.1, 3},
              {0, 1e10, 0x7FFFFFFF}, {0, -1e10, 0x80000000}, {0, NAN, 0x80000000},
              {0, 2147483646.5, 0x7FFFFFFE}, {2, 2147483646.5, 0x7FFFFFFF}};
  for (const Row& r : rows) {
    ctx.fpscr = r.rn;
    EXPECT_EQ(Bits(PPC_Fctiw(r.x)), uint64_t(r.word)) << r.x << " rn " << r.rn;
  }
}

TEST_F(Helpers, CompareFields) {
  PPC_Fcmp(2, NAN, 1.0);
  EXPECT_EQ((ctx.cr >> 20) & 0xF, 1u);
  PPC_Fcmp(2, -0.0, 0.0);
  EXPECT_EQ((ctx.cr >> 20) & 0xF, 2u);
  // The suffix picks the lane: cmpu1 compares ps1 (1 < 2, LT = 8), while cmpo0 below compares ps0
  // (5 > 0, GT = 4).
  PPC_PsCmpu1(7, Pair(F(5), F(1)), Pair(F(0), F(2)));
  EXPECT_EQ(ctx.cr & 0xF, 8u);
  PPC_PsCmpo0(0, Pair(F(5), F(1)), Pair(F(0), F(2)));
  EXPECT_EQ(ctx.cr >> 28, 4u);
  EXPECT_EQ(ctx.fpscr, 0u);
}

TEST_F(Helpers, PairedSingleLanes) {
  const double a = Pair(F(1.5f), F(-2.0f)), b = Pair(F(4.0f), F(0.25f)), c = Pair(F(3.0f), F(10.0f));
  EXPECT_EQ(PPC_PsAdd(a, b), Pair(F(5.5f), F(-1.75f)));
  EXPECT_EQ(PPC_PsMadd(a, c, b), Pair(F(8.5f), F(-19.75f)));
  EXPECT_EQ(PPC_PsMadds0(a, c, b), Pair(F(8.5f), F(-5.75f)));
  EXPECT_EQ(PPC_PsMuls1(a, c), Pair(F(15.0f), F(-20.0f)));
  // sum0 adds a.ps0 and b.ps1, 1.5 + 0.25, and copies c.ps1 into the other lane; sum1 puts the
  // same sum in ps1 and copies c.ps0.
  EXPECT_EQ(PPC_PsSum0(a, b, c), Pair(F(1.75f), F(10.0f)));
  EXPECT_EQ(PPC_PsSum1(a, b, c), Pair(F(3.0f), F(1.75f)));
  EXPECT_EQ(PPC_PsMerge10(a, b), Pair(F(-2.0f), F(4.0f)));
  EXPECT_EQ(PPC_PsNabs(a), Pair(F(-1.5f), F(-2.0f)));
  EXPECT_EQ(Bits(PPC_PsToScalar(a)), Bits(1.5));
  EXPECT_EQ(PPC_PsFromScalar(0.1), Pair(F(0.1f), F(0.1f)));
  // Select: -0.0 counts as >= 0, a NaN as not.
  const double t = Pair(F(-0.0f), F(NAN));
  EXPECT_EQ(PPC_PsSel(a, t, b), Pair(F(1.5f), F(0.25f)));
  // A NaN fused result keeps its sign through the negating forms.
  EXPECT_EQ(Hi(PPC_PsNmadd(Pair(F(NAN), 0), a, b)), F(NAN));
}

TEST_F(Helpers, SumCarriesZeroedDenormalLaneUnderNi) {
  const double c = Pair(0x80000001u, 0x00000005u);
  const double a = Pair(F(1.0f), 0), b = Pair(0, F(2.0f));
  EXPECT_EQ(Lo(PPC_PsSum0(a, b, c)), 5u);
  ctx.fpscr = 4;
  // Assigning ctx.fpscr does not reach the host, so the mode is applied by hand. The copied lane
  // must then be flushed too, with its sign kept: 0x80000001 becomes 0x80000000.
  TessaryApplyHostNiMode(4);
  EXPECT_EQ(Lo(PPC_PsSum0(a, b, c)), 0u);
  EXPECT_EQ(Hi(PPC_PsSum1(a, b, c)), 0x80000000u);
  EXPECT_EQ(Hi(PPC_PsSum0(a, b, c)), F(3.0f));
}

}  // namespace
