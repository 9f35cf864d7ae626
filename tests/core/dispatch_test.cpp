// Indirect calls and jumps, direct-call stubs and register guards against a
// published registry: the test registers its functions during static
// construction, as generated code does, and finalises before the tests run.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/core/contract.h"
#include "runtime/disc/recomp_mod.h"
#include "tests/support/process.h"
#include "tools/dispatch_tables/tablegen.h"

extern "C" void CorvathTestJumpHop(CpuContext* ctx);

namespace {

using corvath::testing::RunInChild;

int g_callsA = 0, g_callsB = 0;
// What a called function saw while it ran. The tests compare this with the state after the call,
// when the dispatcher has already put the old values back.
struct Observation {
  CpuContext* current = nullptr;
  uint32_t running = 0;
  uint8_t ni = 0;
};
Observation g_seen;

void Observe() { g_seen = {g_currentCpuContext, RecompMod::g_currentTranslatedExecutionAddress, g_tessaryHostNiActive}; }

void FuncA(CpuContext*) { ++g_callsA; }
void FuncB(CpuContext*) { ++g_callsB; }
// Row 0x80002000 guards f31 alone, so the change to f30 must show after the call while the change
// to f31 must not.
void ChangeF30F31(CpuContext* ctx) {
  ctx->f[30] = -30;
  ctx->f[31] = -31;
}
void ChangeF29ToF31(CpuContext* ctx) {
  Observe();
  ctx->f[29] = -29;
  ctx->f[30] = -30;
  ctx->f[31] = -31;
}
void ObserveTranslated(CpuContext*) { Observe(); }
void ThrowTranslated(CpuContext* ctx) {
  Observe();
  // Written before the throw, so that a guard skipped during unwinding would leave -31 behind.
  ctx->f[31] = -31;
  throw std::runtime_error("guest fault");
}
void ClobberGprs(CpuContext* ctx) {
  Observe();
  for (int i = 3; i < 32; ++i) ctx->r[i] = 0xDEAD0000u + i;
  // The loop has just set r4, so f0 decides: a test arms the throw by setting f0 to 1.0, and SetUp
  // leaves it at 0. The registers are already overwritten when it throws.
  if (ctx->r[4] == 0xDEAD0004u && ctx->f[0] == 1.0) throw std::runtime_error("native fault");
}
// A jump whose target then tail-jumps on: f30/f31 are changed under G's mask.
void JumpG(CpuContext* ctx) {
  ctx->f[30] = -30;
  ctx->f[31] = -31;
  // The last statement, so nothing in this function depends on the target having run. Its f31
  // guard must nevertheless cover the target's changes too.
  InvokeIndirectJump(0x80005100, ctx);
}
void NativeH(CpuContext* ctx) {
  Observe();
  // r14 and f31 are registers that guards on the way put back; f29 is under no mask in this chain
  // and shows that H's other changes stay.
  ctx->r[14] = 77;
  ctx->f[29] = -29;
  ctx->f[31] = -310;
  ctx->r[3] = 0x4;  // H ran
  if (ctx->r[5] == 1) throw std::runtime_error("H fault");
}
// A jump made before more work: it must run at once, not be handed back.
void JumpNotInTailPosition(CpuContext* ctx) {
  InvokeIndirectJump(0x80000000, ctx);
  // Takes the count left by FuncA. With g_callsA at 0 beforehand, a postponed jump would store 0
  // here instead of 1.
  ctx->r[6] = static_cast<uint32_t>(g_callsA);
}

int g_hops = 0;
// The limits start inverted, so the first hop sets both.
uintptr_t g_minDepth = UINTPTR_MAX, g_maxDepth = 0;

// Rows and kFunctions are matched by position, so a row added here needs its function at the same
// index there. In the fourth field bit n stands for fn: 0x80000000 guards f31.
std::vector<corvath::tablegen::ManifestRow> Rows() {
  return {{0x80000000, "func_80000000", false, 0, 0, false},
          {0x80000800, "func_80000800", false, 0, 0, false},
          {0x80002000, "func_80002000", true, 0x80000000, 0, false},
          {0x80003000, "func_80003000", false, 0, 0, false},
          {0x80003004, "func_80003004", true, 0x80000000, 0, false},
          {0x80004000, "func_80004000", false, 0, 0, false},
          {0x80005000, "func_80005000", true, 0x80000000, 0, false},
          {0x80008000, "func_80008000", false, 0, 0, false}};
}
const std::vector<GuestInvokeFn> kFunctions = {&FuncA,           &FuncB,  &ChangeF30F31, &ObserveTranslated,
                                               &ThrowTranslated, &CorvathTestJumpHop, &JumpG, &JumpNotInTailPosition};

// The runtime is given the address of the table inside, so this object has to outlive the
// dispatching done by the tests.
corvath::tablegen::BuiltTables g_tables;

// The same function is passed twice, once as an untyped address and once as the callable pointer.
// With flags 1 the function is found in the raw stage, with 0 in the registry stage.
void RegisterNative(uint32_t address, const char* name, GuestInvokeFn fn, uint8_t flags) {
  TranslatedFunctionRegistry::Register(
      {address, name, 0, 0, 0, reinterpret_cast<const void*>(fn), fn, flags, kTranslatedKindNative});
}

// Objects in one source file are initialised in the order they are defined, so kFunctions and
// g_tables must stay above this one. The order inside counts too: the tables are built before they
// are handed over.
const bool kRegistered = [] {
  corvath::tablegen::BuildTables(Rows(), kFunctions, nullptr, {Rows().size()}, "base", g_tables);
  for (const auto& t : g_tables.registration) RegisterBulkTranslatedFunctions(t.data(), t.size());
  RegisterStaticIndirectDispatchTable(&g_tables.table);
  RegisterNative(0x80001000, "Clobber_Gc", &ClobberGprs, 1);          // raw stage
  RegisterNative(0x80007000, "ClobberSlow_Gc", &ClobberGprs, 0);      // registry stage
  RegisterNative(kOsLoadContextAddress, "OSLoadContext_Gc", &ClobberGprs, 1);
  RegisterNative(0x80005100, "JumpH_Gc", &NativeH, 1);
  return true;
}();

class Published : public ::testing::Environment {
 public:
  void SetUp() override { TranslatedFunctionRegistry::Finalize(); }
};
// googletest takes ownership of the environment and deletes it, so the pointer must not be deleted
// here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Published);

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = {};
    ctx_.r[1] = 0x81700000;
    // Each register gets a value that tells its number, so a register restored from the wrong
    // place would show: r14 holds 0x10E, f31 holds 31.
    for (int i = 0; i < 32; ++i) ctx_.r[i] = 0x100 + i, ctx_.f[i] = i;
    g_seen = {};
  }
  CpuContext ctx_{};
};

TEST_F(DispatchTest, CollidingMemoSlotsResolveAlternately) {
  // The two addresses must share a slot, or the loop below would not test eviction at all.
  ASSERT_EQ(IndirectDispatchMemoSlot(0x80000000), IndirectDispatchMemoSlot(0x80000800));
  CpuContextScope scope(&ctx_);
  g_callsA = g_callsB = 0;
  for (int i = 0; i < 3; ++i) {
    InvokeIndirectCpu(0x80000000, &ctx_);
    // Each call replaces the other's entry. If a hit were taken without comparing the address, the
    // next call would run the wrong function and the counts would not both reach 3.
    EXPECT_EQ(g_indirectRawDispatchMemo[IndirectDispatchMemoSlot(0x80000000)].address, 0x80000000u);
    InvokeIndirectCpu(0x80000800, &ctx_);
    EXPECT_EQ(g_indirectRawDispatchMemo[IndirectDispatchMemoSlot(0x80000000)].address, 0x80000800u);
  }
  EXPECT_EQ(g_callsA, 3);
  EXPECT_EQ(g_callsB, 3);
}

TEST_F(DispatchTest, NativesKeepCallersGprsExceptTheContextLoader) {
  struct Case {
    uint32_t target;
    bool guarded;
  } cases[] = {{0x80001000, true}, {0x80007000, true}, {kOsLoadContextAddress, false}};
  // One native per dispatch stage, then the context loader. A loader's purpose is to replace the
  // registers, so a guard would undo its work: r14 ends as 0xDEAD000E there and as 0x10E for the
  // guarded ones.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The previous case has overwritten r3 to r31, so the known values are needed again.
    SetUp();
    CpuContextScope scope(&ctx_);
    InvokeIndirectCpu(c.target, &ctx_);
    EXPECT_EQ(ctx_.r[3], 0xDEAD0003u) << "results in r3-r13 stay";
    EXPECT_EQ(ctx_.r[13], 0xDEAD000Du);
    for (int i = 14; i < 32; ++i) EXPECT_EQ(ctx_.r[i], c.guarded ? 0x100u + i : 0xDEAD0000u + i) << "r" << i;
  }
}

TEST_F(DispatchTest, FprMaskRestoresOnlyNamedRegisters) {
  CpuContextScope scope(&ctx_);
  InvokeIndirectCpu(0x80002000, &ctx_);
  EXPECT_EQ(ctx_.f[31], 31.0);
  EXPECT_EQ(ctx_.f[30], -30.0);
}

TEST_F(DispatchTest, NullContextRunsOnPersistentContext) {
  // Both the argument and the current context are null, which leaves the persistent context as the
  // one to run on.
  g_currentCpuContext = nullptr;
  InvokeIndirectCpu(0x80003000, nullptr);
  EXPECT_EQ(g_seen.current, GetPersistentCpuContext());
  EXPECT_EQ(g_currentCpuContext, nullptr);
}

TEST_F(DispatchTest, RunningAddressAndContextAreRestoredAlsoOnThrow) {
  CpuContext outer{};
  CpuContextScope scope(&outer);
  // NI is on in the called context and off in the outer one, so the mode must switch for the call
  // and switch back afterwards.
  ctx_.fpscr = 4;
  // A marker that belongs to no registered function. Finding it again after a call proves the
  // running address was restored rather than cleared.
  RecompMod::g_currentTranslatedExecutionAddress = 0x80AAAAA0;
  InvokeIndirectCpu(0x80003000, &ctx_);
  EXPECT_EQ(g_seen.running, 0x80003000u);
  EXPECT_EQ(g_seen.current, &ctx_);
  EXPECT_EQ(g_seen.ni, 1);
  EXPECT_EQ(RecompMod::g_currentTranslatedExecutionAddress, 0x80AAAAA0u);
  EXPECT_EQ(g_currentCpuContext, &outer);
  EXPECT_EQ(g_tessaryHostNiActive, 0);

  EXPECT_THROW(InvokeIndirectCpu(0x80003004, &ctx_), std::runtime_error);
  EXPECT_EQ(g_seen.running, 0x80003004u);
  EXPECT_EQ(ctx_.f[31], 31.0) << "the FPR guard runs on the way out";
  EXPECT_EQ(RecompMod::g_currentTranslatedExecutionAddress, 0x80AAAAA0u);
  EXPECT_EQ(g_currentCpuContext, &outer);

  ctx_.r[4] = 0;  // ClobberGprs throws after clobbering when it sees f0 == 1
  // Arms the throw in ClobberGprs, so r14 to r31 can come back only through unwinding.
  ctx_.f[0] = 1.0;
  EXPECT_THROW(InvokeIndirectCpu(0x80007000, &ctx_), std::runtime_error);
  for (int i = 14; i < 32; ++i) EXPECT_EQ(ctx_.r[i], 0x100u + i);
  EXPECT_EQ(RecompMod::g_currentTranslatedExecutionAddress, 0x80AAAAA0u);
  // The running address is global and outlives the test, so the marker is removed.
  RecompMod::g_currentTranslatedExecutionAddress = 0;
}

extern "C" void CorvathTestRecordHop(CpuContext*) {
  ++g_hops;
  // The frame address stands for the host stack depth at this hop. Nested calls would move it with
  // each hop.
  const auto depth = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  g_minDepth = std::min(g_minDepth, depth);
  g_maxDepth = std::max(g_maxDepth, depth);
}

TEST_F(DispatchTest, JumpChainsRunInConstantHostStack) {
  CpuContextScope scope(&ctx_);
  g_hops = 0;
  g_minDepth = UINTPTR_MAX;
  g_maxDepth = 0;
  // r3 counts down to 0 and the hop at 0 is recorded as well, hence 200001 hops. The length makes
  // even a small growth per hop add up.
  ctx_.r[3] = 200000;
  InvokeIndirectJump(0x80004000, &ctx_);
  EXPECT_EQ(g_hops, 200001);
  EXPECT_EQ(g_maxDepth - g_minDepth, 0u);
  EXPECT_EQ(ctx_.r[3], 0u);
}

TEST_F(DispatchTest, JumpChainGuardsComposeLikeNestedCalls) {
  CpuContext outer{};
  CpuContextScope scope(&outer);
  RecompMod::g_currentTranslatedExecutionAddress = 0x80AAAAA0;
  // f31 starts at 31, G writes -31 and H writes -310. It ends at 31 only if G's guard lasts until
  // H has finished, as it would if G had called H. f30 and f29 are in no mask and keep the new
  // values.
  InvokeIndirectJump(0x80005000, &ctx_);  // G (mask f31) then H (native)
  EXPECT_EQ(ctx_.r[3], 4u);
  EXPECT_EQ(g_seen.running, 0x80005100u);
  EXPECT_EQ(g_seen.current, &ctx_);
  EXPECT_EQ(ctx_.r[14], 0x10Eu) << "H's GPR guard";
  EXPECT_EQ(ctx_.f[31], 31.0) << "G's FPR guard wins over H's change";
  EXPECT_EQ(ctx_.f[30], -30.0);
  EXPECT_EQ(ctx_.f[29], -29.0);
  EXPECT_EQ(RecompMod::g_currentTranslatedExecutionAddress, 0x80AAAAA0u);
  EXPECT_EQ(g_currentCpuContext, &outer);

  SetUp();
  // H throws after its writes, so the guards of both links must run during unwinding. The address
  // marker and the outer context are still in place from above.
  ctx_.r[5] = 1;  // H throws
  EXPECT_THROW(InvokeIndirectJump(0x80005000, &ctx_), std::runtime_error);
  EXPECT_EQ(ctx_.r[14], 0x10Eu);
  EXPECT_EQ(ctx_.f[31], 31.0);
  EXPECT_EQ(RecompMod::g_currentTranslatedExecutionAddress, 0x80AAAAA0u);
  EXPECT_EQ(g_currentCpuContext, &outer);
  RecompMod::g_currentTranslatedExecutionAddress = 0;
}

TEST_F(DispatchTest, JumpBeforeMoreWorkRunsAtOnce) {
  CpuContextScope scope(&ctx_);
  g_callsA = 0;
  InvokeIndirectJump(0x80008000, &ctx_);
  EXPECT_EQ(g_callsA, 1);
  EXPECT_EQ(ctx_.r[6], 1u);
}

TEST(RegisterGuardTest, FprGuardRestoresExactlyTheMaskedRegisters) {
  // The set covers one register, two neighbours, two apart (0x00840000 is f18 and f23), and the
  // limits. Bits 0 to 13 name registers that are not guarded, so 0x00003FFF restores nothing and
  // 0xFFFFFFFF acts like 0xFFFFC000.
  const uint32_t masks[] = {0x80000000, 0xC0000000, 0x00840000, 0x00003FFF, 0xFFFFC000, 0x02000000, 0xFFFFFFFF, 0};
  for (uint32_t mask : masks) {
    SCOPED_TRACE(mask);
    CpuContext ctx{};
    for (int i = 0; i < 32; ++i) ctx.f[i] = i;
    {
      PpcNonvolatileFprGuard guard(&ctx, mask);
      for (int i = 0; i < 32; ++i) ctx.f[i] = -1;
    }
    for (int n = 0; n < 32; ++n) EXPECT_EQ(ctx.f[n], (n >= 14 && (mask >> n & 1)) ? n : -1.0) << "f" << n;
  }
}

TEST(RegisterGuardTest, GprGuardRestoresR14ToR31Only) {
  CpuContext ctx{};
  for (int i = 0; i < 32; ++i) ctx.r[i] = i;
  {
    PpcNonvolatileGprGuard guard;
    // Construction leaves the guard empty and Save ties it to a context, so the destructor has to
    // cope with both states.
    guard.Save(&ctx);
    for (int i = 0; i < 32; ++i) ctx.r[i] = 0xFF;
  }
  for (int i = 0; i < 32; ++i) EXPECT_EQ(ctx.r[i], i >= 14 ? uint32_t(i) : 0xFFu);
  PpcNonvolatileGprGuard empty;  // never filled: restores nothing
}

TEST_F(DispatchTest, DispatchStubGuardsItsMask) {
  {
    CpuContextScope scope(&ctx_);
    RecompMod::g_currentTranslatedExecutionAddress = 0x80AAAAA0;
    // Address, mask and function are template arguments, and 0x80010000 is not among the
    // registered functions. The mask names f30 and f31, so the callee's change to f29 stays.
    DispatchKnownTranslatedCpuTargetStatic<0x80010000u, 0xC0000000u, &ChangeF29ToF31>(&ctx_);
    EXPECT_EQ(g_seen.running, 0x80AAAAA0u) << "a current context touches nothing else";
    EXPECT_EQ(ctx_.f[29], -29.0);
    EXPECT_EQ(ctx_.f[30], 30.0);
    EXPECT_EQ(ctx_.f[31], 31.0);
  }
  // No context is current once the scope above has ended. The stub must therefore make this copy
  // current, set the running address and the NI mode, and undo all three afterwards.
  CpuContext other = ctx_;
  other.fpscr = 4;
  DispatchKnownTranslatedCpuTargetStatic<0x80010000u, 0xC0000000u, &ChangeF29ToF31>(&other);
  EXPECT_EQ(g_seen.current, &other);
  EXPECT_EQ(g_seen.running, 0x80010000u);
  EXPECT_EQ(g_seen.ni, 1);
  EXPECT_EQ(RecompMod::g_currentTranslatedExecutionAddress, 0x80AAAAA0u);
  EXPECT_EQ(g_currentCpuContext, nullptr);
  RecompMod::g_currentTranslatedExecutionAddress = 0;
}

TEST_F(DispatchTest, RegistryStubMakesContextCurrentAndGuardsNatives) {
  CpuContext outer{};
  CpuContextScope scope(&outer);
  ctx_.fpscr = 4;
  // A native found through the registry: the stub must set up the context, the mode and the GPR
  // guard itself, since the outer context is current.
  InvokeDirectCpu<0x80007000u>(&ctx_);
  EXPECT_EQ(g_seen.current, &ctx_);
  EXPECT_EQ(g_seen.ni, 1);
  EXPECT_EQ(g_seen.running, 0x80007000u);
  for (int i = 14; i < 32; ++i) EXPECT_EQ(ctx_.r[i], 0x100u + i);
  EXPECT_EQ(g_currentCpuContext, &outer);
  EXPECT_EQ(g_tessaryHostNiActive, 0);

  ctx_.f[0] = 1.0;
  EXPECT_THROW(InvokeDirectCpu<0x80007000u>(&ctx_), std::runtime_error);
  EXPECT_EQ(g_currentCpuContext, &outer);
  for (int i = 14; i < 32; ++i) EXPECT_EQ(ctx_.r[i], 0x100u + i);

  // Besides fresh registers this clears f0, which would otherwise make ClobberGprs throw again.
  SetUp();
  InvokeDirectCpu<kOsLoadContextAddress>(&ctx_);
  EXPECT_EQ(ctx_.r[31], 0xDEAD001Fu) << "the context loader gets no GPR guard";

  SetUp();
  InvokeDirectCpu<0x80002000u>(&ctx_);  // a translated winner with a mask
  EXPECT_EQ(ctx_.f[31], 31.0);
  EXPECT_EQ(ctx_.f[30], -30.0);
}

uint32_t g_boundArgs[8];
// Takes its arguments as plain values, not as a context, and reaches the registers through
// g_currentCpuContext. Calling it without a current context would dereference null.
void Bound8(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f, uint32_t g, uint32_t h) {
  const uint32_t args[] = {a, b, c, d, e, f, g, h};
  std::copy(std::begin(args), std::end(args), g_boundArgs);
  for (int i = 3; i < 32; ++i) g_currentCpuContext->r[i] = 0xEE;
}

TEST_F(DispatchTest, BoundStubPassesArgumentRegisters) {
  CpuContextScope scope(&ctx_);
  InvokeBoundDirectCpu<&Bound8>(&ctx_);
  // The eight arguments come from r3 to r10 in order, so the first is 0x103 and the last 0x10A.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(g_boundArgs[i], 0x103u + i);
  EXPECT_EQ(ctx_.r[3], 0xEEu) << "no result is written back, r3 keeps what the callee left";
  for (int i = 14; i < 32; ++i) EXPECT_EQ(ctx_.r[i], 0x100u + i);
  InvokeDirectCpu<0x8016D0A4u>(&ctx_);  // GX__InitTexObj_801707f8 with r3-r10
}

TEST(DirectCallVerdictTest, OnlyABaseWinnerIsActive) {
  EXPECT_TRUE(IsBaseTranslatedCpuTargetActive<0x80000000u>());
  // Asked a second time to check that the answer is the same on a repeated call.
  EXPECT_TRUE(IsBaseTranslatedCpuTargetActive<0x80000000u>());
  // A native holds 0x80001000 and nothing holds 0x80009000; neither counts as a base winner.
  EXPECT_FALSE(IsBaseTranslatedCpuTargetActive<0x80001000u>());
  EXPECT_FALSE(IsBaseTranslatedCpuTargetActive<0x80009000u>());
}

// Each call is expected to end the process, so it runs in a child. If it returned, the child would
// exit with 0 and the check for exit code 1 would fail.
TEST(MissingTargetTest, CallsAndJumpsWithoutFunctionEndTheProcess) {
  struct Case {
    const char* what;
    std::function<void()> call;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"indirect call",
       [] {
         CpuContext ctx{};
         ctx.lr = 0x80001234;
         InvokeIndirectCpu(0x80009000, &ctx);
       },
       {"[runtime] InvokeIndirectCpu: target 0x80009000 not translated (missing function)\n"
        "[runtime] Caller LR = 0x80001234\n",
        "Missing translated function"}},
      {"call of 0 without context",
       [] {
         // With a null context the reported LR has to come from the persistent context. The write
         // happens in the child and does not reach the other tests.
         GetPersistentCpuContext()->lr = 0x8000BEEF;
         InvokeIndirectCpu(0, nullptr);
       },
       {"[runtime] InvokeIndirectCpu: target 0x0 not translated (missing function)\n"
        "[runtime] Caller LR = 0x8000beef\n"}},
      {"registry stub",
       [] {
         CpuContext ctx{};
         InvokeDirectCpu<0x80009000u>(&ctx);
       },
       {"[runtime] InvokeIndirectCpu: target 0x80009000 not translated (missing function)\n"}},
      {"jump to 0",
       [] {
         CpuContext ctx{};
         // The registers get different values so that a mix-up in the report would show; the
         // decimal 29 in r29 must appear as 0x1d.
         ctx.pc = 0x80000010;
         ctx.lr = 0x80000020;
         ctx.ctr = 0;
         ctx.r[1] = 0x816FFF00;
         ctx.r[3] = 3;
         ctx.r[29] = 29;
         ctx.r[30] = 0x30;
         ctx.r[31] = 0xABC;
         InvokeIndirectJump(0, &ctx);
       },
       {"[runtime] InvokeIndirectJump: target 0x0 is not a registered function.\n"
        "This is likely a switch statement jump table that the translator\n"
        "failed to recognize. The function containing this bctr needs\n"
        "proper switch pattern recognition.\n",
        "[runtime] Indirect jump context: pc=0x80000010 lr=0x80000020 ctr=0x0 r1=0x816fff00 r3=0x3 r29=0x1d "
        "r30=0x30 r31=0xabc\n",
        "Missing indirect jump target",
        "The game stopped because an indirect jump targeted guest address 0x0, but that address is not a "
        "registered translated function."}},
      {"jump chain ending nowhere",
       [] {
         CpuContext ctx{};
         ctx.r[1] = 0x81700000;
         CpuContextScope scope(&ctx);
         // This chain ends at FuncA and returns normally. The failure must come from the jump
         // after it, so the expected text names 0x80009004.
         InvokeIndirectJump(0x80008000, &ctx);  // runs, then jumps on to a known target
         InvokeIndirectJump(0x80009004, &ctx);
       },
       {"[runtime] InvokeIndirectJump: target 0x80009004 is not a registered function.\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = RunInChild([&] {
      c.call();
      return 0;
    });
    EXPECT_EQ(result.exitCode, 1) << result.err;
    for (const std::string& text : c.texts) EXPECT_NE(result.err.find(text), std::string::npos) << text << result.err;
  }
}

}  // namespace
