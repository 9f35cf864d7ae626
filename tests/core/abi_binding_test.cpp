// Replacement argument binding against the SVR4 PowerPC ABI as gcc implements
// it: gcc-compiled callers pass the arguments, a recording callee dumps the
// registers and the parameter area under qemu-ppc, and the binder must decode
// the same values from a CpuContext and guest memory holding that state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/core/abi_trampoline.h"
#include "runtime/core/memory.h"
#include "tests/support/process.h"

namespace {

// The first call's r1. Each later call's image starts 0x1000 higher, so the images cannot overlap.
constexpr uint32_t kGuestStack = 0x80400000;

class DefaultLayout : public ::testing::Environment {
 public:
  void SetUp() override { Memory::Init(Memory::Config::WiiDefaults()); }
};
// Registered during static initialisation, so guest memory is set up before the first test runs;
// LoadCalls writes to it. gtest takes ownership of the object.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new DefaultLayout);

// The callee's view of each call, loaded into a context and the guest stack.
std::map<std::string, CpuContext> LoadCalls() {
  // Filled by the first call and returned as a copy, so the PowerPC program need not run again and
  // a test can alter its contexts freely.
  static std::map<std::string, CpuContext> calls;
  if (!calls.empty()) return calls;
  const auto r = corvath::testing::RunPpc(PPC_PPC_ABI_CALLERS_PATH);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  // One line per call: name, r1, r3-r10, f1-f8 as 64-bit patterns, then sixteen words of the
  // parameter area, all the numbers in hex. The words must be read in exactly this order.
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string name, word;
    in >> name;
    CpuContext ctx{};
    in >> word;  // the caller's r1 on the console; ours is kGuestStack
    ctx.r[1] = kGuestStack;
    for (int k = 3; k <= 10; ++k) {
      in >> word;
      ctx.r[k] = static_cast<uint32_t>(std::stoul(word, nullptr, 16));
    }
    for (int k = 1; k <= 8; ++k) {
      in >> word;
      const uint64_t bits = std::stoull(word, nullptr, 16);
      // Copies the bit pattern unchanged; a numeric conversion would turn it into a different
      // double.
      std::memcpy(&ctx.f[k], &bits, sizeof bits);
    }
    std::vector<uint32_t> stack;
    for (int k = 0; k < 16; ++k) {
      in >> word;
      stack.push_back(static_cast<uint32_t>(std::stoul(word, nullptr, 16)));
    }
    calls[name] = ctx;
    calls[name].r[0] = 0;
    // Every call gets its own stack image; keep them apart by name.
    static uint32_t next = 0;
    const uint32_t sp = kGuestStack + 0x1000 * next++;
    calls[name].r[1] = sp;
    // Stack parameters begin at r1 + 8 in this ABI, after the back chain and the LR save word, so
    // the ninth integer argument is stack[0].
    for (int k = 0; k < 16; ++k) Memory::Write32(sp + 8 + 4 * k, stack[k]);
  }
  return calls;
}

std::vector<double> g_args;
template <class... A>
void Record(A... a) {
  // A double holds every 32-bit integer and every float exactly, so one vector serves all
  // signatures and can be compared with ==.
  g_args = {static_cast<double>(a)...};
}

// Floats use up no integer registers: a is in r3, b to e are in f1-f4, and f is in r4.
void Fog(uint32_t a, float b, float c, float d, float e, uint32_t f) { Record(a, b, c, d, e, f); }
// a to h fill r3-r10; i and j come from r1 + 8 and r1 + 12.
void Ten(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f, uint32_t g, uint32_t h, uint32_t i,
         uint32_t j) {
  Record(a, b, c, d, e, f, g, h, i, j);
}
// b to i use up r3-r10, yet j still travels in f2; only k and l are on the stack, at r1 + 8 and r1
// + 12.
void FloatsThenStack(float a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f, uint32_t g, uint32_t h,
                     uint32_t i, float j, uint32_t k, uint32_t l) {
  Record(a, b, c, d, e, f, g, h, i, j, k, l);
}
// Signed parameters show up a wrong conversion: -3 read as unsigned would be recorded as
// 4294967293.
int32_t CardRead(uint32_t a, uint32_t b, int32_t c, int32_t d, uint32_t e, int32_t f) {
  Record(a, b, c, d, e, f);
  return -1;
}
void Scissor(int32_t a, int32_t b) { Record(a, b); }
float YScale(uint32_t a, uint32_t b) {
  Record(a, b);
  return 0.5f;
}
void Raw(CpuContext* ctx) { ctx->r[3] = 0x1234; }

}  // namespace

TEST(AbiBinding, DecodesWhatGccPassed) {
  auto calls = LoadCalls();
  ASSERT_EQ(calls.size(), 5u);
  struct Case {
    const char* name;
    void (*invoke)(CpuContext*);
    std::vector<double> expected;
  };
  const Case cases[] = {
      {"fog", AbiRawCpuThunk<&Fog>::Invoke, {0x11111111u, 1.5f, -2.25f, 3.0e-30f, 0.1f, 0xDEADBEEFu}},
      {"ten", AbiRawCpuThunk<&Ten>::Invoke, {1, 2, 3, 4, 5, 6, 7, 8, 0x99999999u, 0xAAAAAAAAu}},
      {"floats_then_stack",
       AbiRawCpuThunk<&FloatsThenStack>::Invoke,
       {7.0f, 10, 20, 30, 40, 50, 60, 70, 80, -0.5f, 0x0BADF00Du, 0xFEEDFACEu}},
      {"card_read", AbiRawCpuThunk<&CardRead>::Invoke, {0xFFFFFFFFu, 2, -3, -2147483648.0, 5, 2147483647}},
      {"scissor", AbiRawCpuThunk<&Scissor>::Invoke, {-1, -1000}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(calls.count(c.name)) << c.name;
    CpuContext ctx = calls[c.name];
    const CpuContext before = ctx;
    // Without this, a thunk that never reached its callee could pass on the previous case's
    // values.
    g_args.clear();
    c.invoke(&ctx);
    ASSERT_EQ(g_args.size(), c.expected.size()) << c.name;
    for (size_t k = 0; k < c.expected.size(); ++k) EXPECT_EQ(g_args[k], c.expected[k]) << c.name << " arg " << k;
    // Only an integer result touches a register.
    if (std::string(c.name) == "card_read") {
      EXPECT_EQ(ctx.r[3], 0xFFFFFFFFu);
      // Puts the checked result back so that the comparison of the whole context below covers
      // everything else.
      ctx.r[3] = before.r[3];
    }
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0) << c.name;
  }
}

TEST(AbiBinding, ResultsAndRawForm) {
  CpuContext ctx{};
  ctx.r[3] = 7;
  ctx.r[4] = 9;
  AbiRawCpuThunk<&YScale>::Invoke(&ctx);
  EXPECT_EQ(ctx.f[1], 0.5);
  // A float result goes to f1 alone, so r3 still holds the first argument.
  EXPECT_EQ(ctx.r[3], 7u);
  EXPECT_EQ(g_args, (std::vector<double>{7, 9}));
  AbiRawCpuThunk<&Raw>::Invoke(&ctx);
  EXPECT_EQ(ctx.r[3], 0x1234u);
}

namespace {
bool g_ran = false;
void TenMarked(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  g_ran = true;
}
void Fourteen(float, float, float, float, float, float, float, float, float, float, float, float, float, float) {
  g_ran = true;
}
}  // namespace

TEST(AbiBinding, FailuresBeforeTheCall) {
  CpuContext ctx{};
  ctx.r[1] = 0x70000000;  // r1 + 8 addresses nothing
  for (int k = 3; k <= 10; ++k) ctx.r[k] = k;
  const CpuContext before = ctx;
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(AbiRawCpuThunk<&TenMarked>::Invoke(&ctx), Memory::AccessViolation);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The index counts from zero: 8 is the ninth argument, the first one past r3-r10.
  EXPECT_NE(err.find("[runtime] Stack parameter read failed at 0x70000008 (SP=0x70000000, argIndex=8)\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(g_ran);
  EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
  try {
    AbiRawCpuThunk<&Fourteen>::Invoke(&ctx);
    ADD_FAILURE();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "FPR argument overflow");
  }
  EXPECT_FALSE(g_ran);
}
