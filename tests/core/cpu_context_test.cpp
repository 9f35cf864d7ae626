/*
 * Exercises the switching of the current guest context together with the host floating-point mode
 * that goes with it. Three things have to move as one: the g_currentCpuContext pointer, the flush
 * bits in the processor's MXCSR register, and the pair g_tessaryHostNiActive and
 * g_tessaryNiFlushThreshold that mirrors those bits. The fixture starts its tests with no context
 * and the mode off, then puts the saved MXCSR word back. The cases then enter and leave scopes,
 * also by exception, run interrupt callbacks on a copied context, seed the persistent context, and
 * provoke the aborts in child processes.
 */
#include "runtime/core/cpu_context.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <csignal>
#include <stdexcept>

#include "tests/support/process.h"

namespace {

// Bit 15 of MXCSR flushes denormal results to zero (0x8000) and bit 6 reads denormal inputs as
// zero (0x0040).
constexpr uint32_t kFtzDaz = 0x8040;
constexpr uint32_t kNi = 4;
// The smallest normal single-precision value; magnitudes below it are denormal.
constexpr double kNiThreshold = 0x1p-126;

// Resets the host mode between tests; the tests run on one thread.
class CpuContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = _mm_getcsr();
    // The word is saved before the mode is cleared, so TearDown returns what the thread had, not
    // the cleared word.
    g_currentCpuContext = nullptr;
    TessaryApplyHostNiMode(0);
  }
  void TearDown() override {
    g_currentCpuContext = nullptr;
    _mm_setcsr(saved_);
  }
  uint32_t saved_ = 0;
};

// The hardware's own answer: with DAZ set a denormal input reads as zero.
bool DenormalsFlushed() {
  // Volatile keeps the multiplication at run time. Folded by the compiler, it would give the
  // unflushed answer whatever MXCSR says.
  volatile float denormal = 1e-40f;
  volatile float product = denormal * 1.0f;
  return product == 0.0f;
}

TEST_F(CpuContextTest, ScopeAppliesNiModeAndRestoresOnExit) {
  CpuContext ni{};
  ni.fpscr = kNi | 1;  // NI with a rounding mode, which the host mode ignores
  const uint32_t before = _mm_getcsr();
  {
    CpuContextScope scope(&ni);
    EXPECT_EQ(g_currentCpuContext, &ni);
    EXPECT_EQ(_mm_getcsr(), before | kFtzDaz);
    EXPECT_EQ(g_tessaryHostNiActive, 1);
    EXPECT_EQ(g_tessaryNiFlushThreshold, kNiThreshold);
    EXPECT_TRUE(DenormalsFlushed());
  }
  EXPECT_EQ(g_currentCpuContext, nullptr);
  EXPECT_EQ(_mm_getcsr(), before);
  EXPECT_EQ(g_tessaryHostNiActive, 0);
  EXPECT_EQ(g_tessaryNiFlushThreshold, 0.0);
  EXPECT_FALSE(DenormalsFlushed());
}

TEST_F(CpuContextTest, NullScopeKeepsModeAndReloadsSavedWord) {
  // The global flag still says 0 here, so the two disagree. On exit the scope reloads the word and
  // derives the flag from its bits, which is why the flag ends at 1 although it was 0 on entry.
  const uint32_t entry = _mm_getcsr() | 0x0040;  // DAZ only, set behind the flag's back
  _mm_setcsr(entry);
  {
    CpuContextScope scope(nullptr);
    EXPECT_EQ(g_currentCpuContext, nullptr);
    EXPECT_EQ(_mm_getcsr(), entry);
    EXPECT_EQ(g_tessaryHostNiActive, 0);
    _mm_setcsr(entry & ~kFtzDaz);
  }
  EXPECT_EQ(_mm_getcsr(), entry);
  EXPECT_EQ(g_tessaryHostNiActive, 1);
  EXPECT_EQ(g_tessaryNiFlushThreshold, kNiThreshold);
}

TEST_F(CpuContextTest, NestedScopesUnwindThroughExceptions) {
  CpuContext outer{}, inner{};
  outer.fpscr = kNi;
  CpuContextScope outerScope(&outer);
  try {
    CpuContextScope innerScope(&inner);
    // The inner context has NI clear, so entering it must switch off the bits the outer scope had
    // set.
    EXPECT_EQ(_mm_getcsr() & kFtzDaz, 0u);
    throw std::runtime_error("guest fault");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(g_currentCpuContext, &outer);
  EXPECT_EQ(_mm_getcsr() & kFtzDaz, kFtzDaz);
  EXPECT_EQ(g_tessaryHostNiActive, 1);
}

TEST_F(CpuContextTest, LeavingInnerScopeAppliesOuterModeAsItReadsNow) {
  CpuContext outer{}, inner{};
  CpuContextScope outerScope(&outer);
  {
    CpuContextScope innerScope(&inner);
    // NI was 0 when the inner scope was entered. Restoring a saved word would therefore leave the
    // bits clear; the mode has to come from outer.fpscr at exit.
    outer.fpscr = kNi;  // e.g. mtfsb1 on the outer context meanwhile
  }
  EXPECT_EQ(_mm_getcsr() & kFtzDaz, kFtzDaz);
  EXPECT_EQ(g_tessaryHostNiActive, 1);
}

TEST_F(CpuContextTest, ApplyNiModeKeepsOtherMxcsrBits) {
  // Bits 13 and 14 hold the rounding mode, and 0x2000 selects rounding down. It must survive NI
  // going on and off.
  const uint32_t roundDown = (_mm_getcsr() & ~0x6000u) | 0x2000u;
  _mm_setcsr(roundDown);
  TessaryApplyHostNiMode(kNi);
  EXPECT_EQ(_mm_getcsr(), roundDown | kFtzDaz);
  TessaryApplyHostNiMode(0);
  EXPECT_EQ(_mm_getcsr(), roundDown & ~kFtzDaz);
}

TEST_F(CpuContextTest, InterruptCallbackRunsOnACopy) {
  CpuContext interrupted{};
  interrupted.r[3] = 5;
  interrupted.fpscr = kNi;
  CpuContextScope scope(&interrupted);
  TessaryApplyHostNiMode(0);  // the copy's fpscr decides, not the current host word
  {
    GuestInterruptCallbackContext callback;
    EXPECT_EQ(g_currentCpuContext, &callback.context);
    EXPECT_EQ(callback.previous, &interrupted);
    EXPECT_EQ(callback.context.r[3], 5u);
    EXPECT_EQ(g_tessaryHostNiActive, 1);
    callback.context.r[3] = 9;
  }
  EXPECT_EQ(g_currentCpuContext, &interrupted);
  EXPECT_EQ(interrupted.r[3], 5u);
}

TEST_F(CpuContextTest, InterruptCallbackWithoutContextCopiesPersistent) {
  GetPersistentCpuContext()->r[31] = 0xCAFE;
  {
    GuestInterruptCallbackContext callback;
    EXPECT_EQ(callback.previous, nullptr);
    EXPECT_EQ(callback.context.r[31], 0xCAFEu);
    EXPECT_NE(g_currentCpuContext, GetPersistentCpuContext());
  }
  EXPECT_EQ(g_currentCpuContext, nullptr);
}

TEST_F(CpuContextTest, PersistentContextSeedsOnlyZeroAnchors) {
  CpuContext* p = GetPersistentCpuContext();
  p->r[2] = 0x1234;
  p->r[13] = 0;
  InitializePersistentCpuContext();
  EXPECT_EQ(p->r[2], 0x1234u);
  EXPECT_EQ(p->r[13], 0x8027E0C0u);
  // Each anchor is tested on its own: r13 is already filled while r2 is seeded again, and the
  // second call changes nothing.
  p->r[2] = 0;
  InitializePersistentCpuContext();
  InitializePersistentCpuContext();
  EXPECT_EQ(p->r[2], 0x80282020u);
  EXPECT_EQ(p->r[13], 0x8027E0C0u);
}

TEST(CurrentCpuContextDeathTest, MissingContextOrStackPointerAborts) {
  using corvath::testing::RunInChild;
  auto none = RunInChild([] {
    g_currentCpuContext = nullptr;
    CurrentCpuContext();
    return 0;
  });
  EXPECT_EQ(none.signal, SIGABRT);
  EXPECT_NE(none.err.find("[runtime] CRITICAL: CurrentCpuContext is NULL. Did you forget to create a CpuContextScope?\n"),
            std::string::npos);
  EXPECT_NE(none.err.find("Runtime context failure"), std::string::npos);

  auto zeroSp = RunInChild([] {
    // The context is zeroed, so r1 is 0 and the stack pointer check fails although a context is
    // current.
    CpuContext ctx{};
    CpuContextScope scope(&ctx);
    CurrentCpuContext();
    return 0;
  });
  EXPECT_EQ(zeroSp.signal, SIGABRT);
  EXPECT_NE(zeroSp.err.find("[runtime] CRITICAL: Guest Stack Pointer (r1) is NULL (0x00000000). The emulated program has "
                            "crashed.\n"),
            std::string::npos);
  EXPECT_NE(zeroSp.err.find("Guest execution failure"), std::string::npos);

  CpuContext ok{};
  ok.r[1] = 0x81700000;
  CpuContextScope scope(&ok);
  EXPECT_EQ(CurrentCpuContext(), &ok);
}

}  // namespace
