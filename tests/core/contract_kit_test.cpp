// The contract kit: the functions of contract_kit.c translated by hand the
// way generated code must be written, run on the same data block as the
// PowerPC build under qemu-ppc. Both must print the same lines, and every
// translation must hand back r1, r14-r31, f14-f31 and lr as it found them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "runtime/core/contract.h"
#include "runtime/video/gx_fifo_bridge.h"
#include "tests/support/process.h"

// The guest program's identity constants that the contract header declares.
const char kLogicDolSha256[65] = "0000000000000000000000000000000000000000000000000000000000000000";
const uint32_t kExpectedLogicAllocCallWord = 0;
const uint32_t kExpectedLogicFreeCallWord = 0;

namespace {

constexpr uint32_t kBlock = 0x80200000;
constexpr uint32_t kHandlerTable = kBlock + 0x100;
constexpr uint32_t kStack = 0x81000000;

constexpr uint32_t kSumScaled = 0x80300000, kScale = 0x80300100, kEvalPoly = 0x80300200, kPoly = 0x80300300;
constexpr uint32_t kChecksumTwice = 0x80300400, kNativeChecksum = 0x80300500, kFold = 0x80300600;
constexpr uint32_t kOpAdd = 0x80300700, kOpSub = 0x80300710, kOpMul = 0x80300720, kDispatchTail = 0x80300800;
constexpr uint32_t kClassify = 0x80300900, kHOther = 0x80300A00, kUseMix = 0x80300B00, kMix = 0x80300C00;
constexpr uint32_t kStoreGroup = 0x80300D00, kEmitBp = 0x80300E00, kDot3 = 0x80300F00;
// The case labels of classify's switch, known at translation time.
constexpr uint32_t kCases[4] = {0x80300940, 0x80300950, 0x80300960, 0x80300970};

}  // namespace

// ---- translations (global, named as generated code names them) ------------------------------------------------------------

// scale(x, k) = x*k + 1: a leaf; reads r3 r4, writes r3.
void func_80300100(CpuContext* ctx) { ctx->r[3] = ctx->r[3] * ctx->r[4] + 1; }

// Non-leaf prologue and epilogue of a 32-byte frame saving lr and r28-r31.
struct Frame {
  static uint32_t Enter(CpuContext* ctx, uint32_t r1, uint32_t lr, const uint32_t* saved) {
    const uint32_t sp = r1 - 32;
    guest::StoreDirect<uint32_t>(sp, r1);  // stwu: back chain; r1-relative, untested
    guest::StoreDirect<uint32_t>(sp + 36, lr);
    for (int i = 0; i < 4; ++i) guest::StoreDirect<uint32_t>(sp + 16 + 4 * i, saved[i]);
    return sp;
  }
  // Epilogue and exit stores of a function whose write set is r0, r1, r3,
  // r4, r28-r31 and lr.
  static void Exit(CpuContext* ctx, uint32_t sp, uint32_t r3, uint32_t r4, uint32_t* saved) {
    uint32_t r0;
    const uint32_t r1 = Leave(sp, &r0, saved);
    ctx->r[0] = r0;
    ctx->r[1] = r1;
    ctx->r[3] = r3;
    ctx->r[4] = r4;
    for (int i = 0; i < 4; ++i) ctx->r[28 + i] = saved[i];
    ctx->lr = r0;
  }
  static uint32_t Leave(uint32_t sp, uint32_t* lr, uint32_t* saved) {
    *lr = guest::Load<uint32_t>(sp + 36);
    for (int i = 0; i < 4; ++i) saved[i] = guest::Load<uint32_t>(sp + 16 + 4 * i);
    return sp + 32;
  }
};

// sum_scaled(a, n, k): plain direct calls of scale, which does not read lr.
void func_80300000(CpuContext* ctx) {
  uint32_t r1 = ctx->r[1], lr = ctx->lr, r3 = ctx->r[3], r4 = ctx->r[4], r5 = ctx->r[5];
  uint32_t nv[4] = {ctx->r[28], ctx->r[29], ctx->r[30], ctx->r[31]};
  r1 = Frame::Enter(ctx, r1, lr, nv);
  uint32_t r31 = r3, r30 = r4, r29 = r5, r28 = 0;
  for (uint32_t i = 0; int32_t(i) < int32_t(r30); ++i) {
    r3 = guest::Load<uint32_t>(r31 + 4 * i);
    r4 = r29;
    ctx->r[3] = r3;  // what scale reads
    ctx->r[4] = r4;
    func_80300100(ctx);
    r3 = ctx->r[3];  // what it writes
    r28 += r3;
  }
  Frame::Exit(ctx, r1, r28, r4, nv);
}

// poly(x) = x*x*0.5 + x; its record's FPR mask names f14, which it leaves changed.
void func_80300300(CpuContext* ctx) {
  const double x = ctx->f[1];
  ctx->f[14] = -1234.5;
  ctx->f[1] = PPC_Fmadd(x * x, 0.5, x);
}

// eval_poly(out, in, n): every call of poly goes through the guarding stub.
void func_80300200(CpuContext* ctx) {
  uint32_t r1 = ctx->r[1], lr = ctx->lr, r3 = ctx->r[3], r4 = ctx->r[4], r5 = ctx->r[5];
  uint32_t nv[4] = {ctx->r[28], ctx->r[29], ctx->r[30], ctx->r[31]};
  r1 = Frame::Enter(ctx, r1, lr, nv);
  uint32_t r0 = lr;
  double f1 = ctx->f[1];
  for (uint32_t i = 0; int32_t(i) < int32_t(r5); ++i) {
    f1 = guest::LoadDouble(r4 + 8 * i);
    ctx->f[1] = f1;
    ctx->r[1] = r1;  // poly sees the frame's stack pointer
    DispatchKnownTranslatedCpuTargetStatic<kPoly, 1u << 14, func_80300300>(ctx);
    f1 = ctx->f[1];
    guest::StoreDouble(r3 + 8 * i, f1);  // off r3: tested
  }
  r1 = Frame::Leave(r1, &r0, nv);
  ctx->r[0] = r0;
  ctx->r[1] = r1;
  ctx->f[1] = f1;
  ctx->lr = r0;
}

// native_checksum: the runtime's replacement, reading guest memory itself; it
// scribbles over r20, which the direct-call stub's guard puts back.
void NativeChecksum(CpuContext* ctx) {
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; int32_t(i) < int32_t(ctx->r[4]); ++i) h = (h ^ Memory::Read32(ctx->r[3] + i) >> 24) * 16777619u;
  ctx->r[3] = h;
  ctx->r[20] = 0xBAD;
}

// checksum_twice(p, n): InvokeDirectCpu to the native twice.
void func_80300400(CpuContext* ctx) {
  uint32_t r1 = ctx->r[1], lr = ctx->lr, r3 = ctx->r[3], r4 = ctx->r[4];
  uint32_t nv[4] = {ctx->r[28], ctx->r[29], ctx->r[30], ctx->r[31]};
  r1 = Frame::Enter(ctx, r1, lr, nv);
  uint32_t r0 = lr, r31 = r3, r30 = r4;
  ctx->r[1] = r1;
  ctx->r[3] = r31;
  ctx->r[4] = r30;
  InvokeDirectCpu<kNativeChecksum>(ctx);
  const uint32_t r29 = ctx->r[3];
  ctx->r[3] = r31 + 1;
  ctx->r[4] = r30 - 1;
  InvokeDirectCpu<kNativeChecksum>(ctx);
  r3 = ctx->r[3] ^ r29;
  r4 = ctx->r[4];
  r1 = Frame::Leave(r1, &r0, nv);
  ctx->r[0] = r0;
  ctx->r[1] = r1;
  ctx->r[3] = r3;
  ctx->r[4] = r4;
  ctx->lr = r0;
}

void func_80300700(CpuContext* ctx) { ctx->r[3] = ctx->r[3] + ctx->r[4]; }
void func_80300710(CpuContext* ctx) { ctx->r[3] = ctx->r[3] - ctx->r[4]; }
void func_80300720(CpuContext* ctx) { ctx->r[3] = ctx->r[3] * ctx->r[4]; }

// fold(v, n, f): bctrl through ctr: everything held is stored, lr = the
// return address, everything needed reloaded afterwards.
void func_80300600(CpuContext* ctx) {
  uint32_t r1 = ctx->r[1], lr = ctx->lr, r3 = ctx->r[3], r4 = ctx->r[4], r5 = ctx->r[5];
  uint32_t nv[4] = {ctx->r[28], ctx->r[29], ctx->r[30], ctx->r[31]};
  r1 = Frame::Enter(ctx, r1, lr, nv);
  uint32_t r0 = lr, r31 = r3, r30 = r4, r29 = r5;
  uint32_t r28 = guest::Load<uint32_t>(r31);
  for (uint32_t i = 1; int32_t(i) < int32_t(r30); ++i) {
    r3 = r28;
    r4 = guest::Load<uint32_t>(r31 + 4 * i);
    ctx->r[0] = r0;
    ctx->r[1] = r1;
    ctx->r[3] = r3;
    ctx->r[4] = r4;
    ctx->r[5] = r5;
    ctx->r[28] = r28;
    ctx->r[29] = r29;
    ctx->r[30] = r30;
    ctx->r[31] = r31;
    ctx->ctr = r29;
    ctx->lr = kFold + 0x44;
    InvokeIndirectCpu(ctx->ctr, ctx);
    r0 = ctx->r[0];
    r1 = ctx->r[1];
    r28 = ctx->r[3];
    r29 = ctx->r[29];
    r30 = ctx->r[30];
    r31 = ctx->r[31];
  }
  Frame::Exit(ctx, r1, r28, r4, nv);
}

// dispatch_tail(f, a, b) = f(a + 1, b) as a bctr: the target returns to our caller.
void func_80300800(CpuContext* ctx) {
  const uint32_t target = ctx->r[3];
  ctx->ctr = target;
  ctx->r[3] = ctx->r[4] + 1;
  ctx->r[4] = ctx->r[5];
  return InvokeIndirectJump(target, ctx);
}

// h_other, reached only through the patched switch entry.
void func_80300A00(CpuContext* ctx) { ctx->r[3] = ctx->r[3] * 1000; }

// classify(x): the switch loads its target from the table in guest memory
// each time and finds it among the known cases by binary search.
void func_80300900(CpuContext* ctx) {
  uint32_t r3 = ctx->r[3];
  const uint32_t target = guest::Load<uint32_t>(kHandlerTable + 4 * (r3 & 3));
  const uint32_t* found = std::lower_bound(std::begin(kCases), std::end(kCases), target);
  if (found == std::end(kCases) || *found != target) {
    ctx->ctr = target;
    return InvokeIndirectJump(target, ctx);
  }
  switch (found - kCases) {
    case 0: r3 = r3 + 100; break;
    case 1: r3 = r3 * 2; break;
    case 2: r3 = 0u - r3; break;
    default: r3 = r3 ^ 0x55; break;
  }
  ctx->r[3] = r3;
  ctx->ctr = target;
}

// mix(a, b) = (a ^ b) + (a >> 3): full form and its state-free variant.
uint32_t func_80300C00_statefree(uint32_t r3, uint32_t r4) { return (r3 ^ r4) + uint32_t(int32_t(r3) >> 3); }
void func_80300C00(CpuContext* ctx) {
  ctx->r[9] = uint32_t(int32_t(ctx->r[3]) >> 3);
  ctx->r[3] = (ctx->r[3] ^ ctx->r[4]) + ctx->r[9];
}

inline uint32_t CallMix(CpuContext* ctx, uint32_t a, uint32_t b) {
  if (IsBaseTranslatedCpuTargetActive<kMix>()) return func_80300C00_statefree(a, b);
  ctx->r[3] = a;
  ctx->r[4] = b;
  func_80300C00(ctx);
  return ctx->r[3];
}

// use_mix(v): v[0] = mix(v[1], v[2]); v[3] = mix(v[0], v[1]).
void func_80300B00(CpuContext* ctx) {
  const uint32_t r31 = ctx->r[3];
  const uint32_t v1 = guest::Load<uint32_t>(r31 + 4), v2 = guest::Load<uint32_t>(r31 + 8);
  const uint32_t v0 = CallMix(ctx, v1, v2);
  guest::Store<uint32_t>(r31, v0);
  guest::Store<uint32_t>(r31 + 12, CallMix(ctx, v0, v1));
}

// store_group(p, a, b, c, f): five stores off r3 share one test (span 15).
void func_80300D00(CpuContext* ctx) {
  const uint32_t p = ctx->r[3], a = ctx->r[4], b = ctx->r[5], c = ctx->r[6];
  const double f = ctx->f[1];
  const bool direct = guest::GroupStoresDirect(p, 15);
  guest::GroupStore<uint32_t>(direct, p, a);
  guest::GroupStore<uint16_t>(direct, p + 4, uint16_t(b));
  guest::GroupStore<uint8_t>(direct, p + 6, uint8_t(c));
  guest::GroupStoreSingle(direct, p + 8, f);
  guest::GroupStore<uint32_t>(direct, p + 12, a ^ b);
}

// emit_bp(v1, v2): two BP writes to the proven gather pipe, as one burst.
void func_80300E00(CpuContext* ctx) {
  guest::PipeBurst<10> burst;
  burst.Put8(0x61);
  burst.Put32(ctx->r[3]);
  burst.Put8(0x61);
  burst.Put32(ctx->r[4]);
  burst.Send();
}

// dot3(a, b, out): lfs, fmuls, fmadds, stfs.
void func_80300F00(CpuContext* ctx) {
  const uint32_t a = ctx->r[3], b = ctx->r[4], out = ctx->r[5];
  double f1 = guest::Fmuls(guest::LoadSingle(a), guest::LoadSingle(b));
  f1 = PPC_Fmadds(guest::LoadSingle(a + 4), guest::LoadSingle(b + 4), f1);
  f1 = PPC_Fmadds(guest::LoadSingle(a + 8), guest::LoadSingle(b + 8), f1);
  guest::StoreSingle(out, f1);
  ctx->f[1] = f1;
}

namespace {

void RegisterAll() {
  struct Row {
    uint32_t address;
    const char* name;
    GuestInvokeFn fn;
    uint32_t fprMask;
    uint8_t kind;
  };
  const Row rows[] = {
      {kSumScaled, "func_80300000", func_80300000, 0, kTranslatedKindBase},
      {kScale, "func_80300100", func_80300100, 0, kTranslatedKindBase},
      {kEvalPoly, "func_80300200", func_80300200, 0, kTranslatedKindBase},
      {kPoly, "func_80300300", func_80300300, 1u << 14, kTranslatedKindBase},
      {kChecksumTwice, "func_80300400", func_80300400, 0, kTranslatedKindBase},
      {kNativeChecksum, "NativeChecksum_Kit", NativeChecksum, 0, kTranslatedKindNative},
      {kFold, "func_80300600", func_80300600, 0, kTranslatedKindBase},
      {kOpAdd, "func_80300700", func_80300700, 0, kTranslatedKindBase},
      {kOpSub, "func_80300710", func_80300710, 0, kTranslatedKindBase},
      {kOpMul, "func_80300720", func_80300720, 0, kTranslatedKindBase},
      {kDispatchTail, "func_80300800", func_80300800, 0, kTranslatedKindBase},
      {kClassify, "func_80300900", func_80300900, 0, kTranslatedKindBase},
      {kHOther, "func_80300A00", func_80300A00, 0, kTranslatedKindBase},
      {kUseMix, "func_80300B00", func_80300B00, 0, kTranslatedKindBase},
      {kMix, "func_80300C00", func_80300C00, 0, kTranslatedKindBase},
      {kStoreGroup, "func_80300D00", func_80300D00, 0, kTranslatedKindBase},
      {kEmitBp, "func_80300E00", func_80300E00, 0, kTranslatedKindBase},
      {kDot3, "func_80300F00", func_80300F00, 0, kTranslatedKindBase},
  };
  for (const Row& r : rows) {
    TranslatedFunctionRegistry::Register(
        {r.address, r.name, 0, 0, r.fprMask, reinterpret_cast<const void*>(r.fn), r.fn, 1, r.kind});
  }
}

class KitEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    Memory::Init(Memory::Config::WiiDefaults());
    RegisterAll();
    TranslatedFunctionRegistry::Finalize();
  }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new KitEnvironment);

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

void InitialBlock() {
  for (uint32_t i = 0; i < 256; ++i) Memory::Write8(kBlock + i, uint8_t(i * 37 + 11));
  const int32_t a[8] = {3, -7, 12, 100, -1, 0, 55, 9};
  for (int i = 0; i < 8; ++i) Memory::Write32(kBlock + 4 * i, uint32_t(a[i]));
  const double in[4] = {1.5, -2.25, 3.0, 0.125};
  for (int i = 0; i < 4; ++i) Memory::Write64(kBlock + 0x20 + 8 * i, ppcfp::Bits(in[i]));
  const int32_t v[6] = {5, 3, -2, 7, 11, -4};
  for (int i = 0; i < 6; ++i) Memory::Write32(kBlock + 0x80 + 4 * i, uint32_t(v[i]));
  const int32_t m[4] = {0, 0x1234, -77, 0};
  for (int i = 0; i < 4; ++i) Memory::Write32(kBlock + 0xA0 + 4 * i, uint32_t(m[i]));
  const float fa[3] = {1.5f, -2.0f, 4.0f}, fb[3] = {2.0f, 0.25f, -3.0f};
  for (int i = 0; i < 3; ++i) {
    Memory::Write32(kBlock + 0xE0 + 4 * i, ppcfp::Bits(fa[i]));
    Memory::Write32(kBlock + 0xEC + 4 * i, ppcfp::Bits(fb[i]));
  }
  for (int i = 0; i < 4; ++i) Memory::Write32(kHandlerTable + 4 * i, kCases[i]);
}

std::string BlockHex() { return Hex(Memory::GetPointer(kBlock, 256), 256); }

class Kit {
 public:
  Kit() {
    for (int i = 0; i < 32; ++i) ctx_.r[i] = 0x5000 + 17 * i, ctx_.f[i] = 0.5 * i - 3;
    ctx_.r[1] = kStack;
    ctx_.lr = 0x8000DEAD;
  }

  // Runs one translated function as its caller would and records the line.
  void Run(const std::string& name, uint32_t entry, std::initializer_list<uint32_t> args, double f1 = 0,
           bool reportR3 = true) {
    uint32_t k = 3;
    for (uint32_t a : args) ctx_.r[k++] = a;
    ctx_.f[1] = f1;
    const CpuContext before = ctx_;
    {
      CpuContextScope scope(&ctx_);
      InvokeIndirectCpu(entry, &ctx_);
    }
    EXPECT_EQ(ctx_.r[1], before.r[1]) << name;
    EXPECT_EQ(ctx_.lr, before.lr) << name;
    for (int i = 14; i < 32; ++i) {
      EXPECT_EQ(ctx_.r[i], before.r[i]) << name << " r" << i;
      EXPECT_EQ(ctx_.f[i], before.f[i]) << name << " f" << i;
    }
    Line(name, reportR3 ? ctx_.r[3] : 0);
  }

  void Line(const std::string& name, uint32_t r3) {
    char b[16];
    std::snprintf(b, sizeof b, " %08x ", r3);
    const auto& pipe = GxFifoPendingBytes();
    lines_.push_back(name + b + BlockHex() + " " + Hex(pipe.data(), pipe.size()));
    GxFifoClearPendingBytes();
  }

  CpuContext ctx_{};
  std::vector<std::string> lines_;
};

TEST(ContractKit, TranslationsMatchThePowerPcBuild) {
  InitialBlock();
  GxFifoClearPendingBytes();
  const std::string initial = BlockHex();
  Kit kit;
  kit.Run("sum_scaled", kSumScaled, {kBlock, 8, 3});
  kit.Run("eval_poly", kEvalPoly, {kBlock + 0x40, kBlock + 0x20, 4}, 0, false);
  kit.Run("checksum_twice", kChecksumTwice, {kBlock + 0x60, 16});
  kit.Run("fold_add", kFold, {kBlock + 0x80, 6, kOpAdd});
  kit.Run("fold_mul", kFold, {kBlock + 0x80, 6, kOpMul});
  kit.Run("dispatch_tail", kDispatchTail, {kOpSub, 40, 2});
  for (const char* name : {"classify", "classify_patched"}) {
    uint32_t c = 0;
    for (uint32_t x = 0; x < 8; ++x) {
      kit.ctx_.r[3] = x;
      CpuContextScope scope(&kit.ctx_);
      InvokeIndirectCpu(kClassify, &kit.ctx_);
      c = c * 31 + kit.ctx_.r[3];
    }
    kit.Line(name, c);
    Memory::Write32(kHandlerTable + 8, kHOther);  // the patch
  }
  kit.Run("use_mix", kUseMix, {kBlock + 0xA0}, 0, false);
  kit.Run("store_group", kStoreGroup, {kBlock + 0xC0, 0x12345678, 0xFFFFFFFE, 0xAB}, 1.5, false);
  kit.Run("store_group_pipe", kStoreGroup, {kGatherPipeAddress, 0x12345678, 0xFFFFFFFE, 0xAB}, 1.5, false);
  kit.Run("emit_bp", kEmitBp, {0x45000002, 0x46000001}, 0, false);
  kit.Run("dot3", kDot3, {kBlock + 0xE0, kBlock + 0xEC, kBlock + 0xF8}, 0, false);

  auto r = corvath::testing::RunPpc(PPC_PPC_CONTRACT_KIT_PATH, {}, initial + "\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream in(r.out);
  std::vector<std::string> reference;
  for (std::string l; std::getline(in, l);) reference.push_back(l);
  ASSERT_EQ(reference.size(), kit.lines_.size());
  for (size_t i = 0; i < reference.size(); ++i) EXPECT_EQ(kit.lines_[i], reference[i]);
}

// The state-free verdict is cached once the registry is published, and the
// full form with the context protocol gives the same result.
TEST(ContractKit, StateFreeVariantAgreesWithTheFullForm) {
  ASSERT_TRUE(IsBaseTranslatedCpuTargetActive<kMix>());
  CpuContext ctx{};
  ctx.r[1] = kStack;
  for (uint32_t a : {0u, 1u, 0x80000000u, 0xFFFFFFF9u, 0x12345678u}) {
    ctx.r[3] = a;
    ctx.r[4] = a * 7 + 3;
    func_80300C00(&ctx);
    EXPECT_EQ(ctx.r[3], func_80300C00_statefree(a, a * 7 + 3));
  }
}

// Grouped stores whose last byte reaches into the window take the fallbacks,
// and so does a store run that would wrap past the top of the space.
TEST(ContractKit, GroupTests) {
  EXPECT_TRUE(guest::GroupStoresDirect(0xCBFFFFF0, 0xF));
  EXPECT_FALSE(guest::GroupStoresDirect(0xCBFFFFF8, 0xF));
  EXPECT_FALSE(guest::GroupStoresDirect(0xCDFFFFFF, 0));
  EXPECT_TRUE(guest::GroupStoresDirect(0xCE000000, 0x10));
  EXPECT_FALSE(guest::GroupStoresDirect(0xFFFFFFF8, 0xF));
  EXPECT_FALSE(guest::GroupLoadsDirect(0xFFFFFFF0, 0x13));
  EXPECT_TRUE(guest::GroupLoadsDirect(0xFFFFFFEC, 0x13));
}

}  // namespace
