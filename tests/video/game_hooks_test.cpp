// The game's own functions the bridge replaces: the frustum test (its guest
// calls and frame, and plane distances bit for bit against the same
// instructions run by qemu-ppc), the camera-region lookup over an octree, and
// the code-module allocator and release.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/core/memory.h"
#include "runtime/core/translated_function_registry.h"
#include "runtime/video/game_hooks.h"
#include "tests/support/process.h"
#include "tests/video/video_test_support.h"

// The built-in modules of this test: FNV-1a 64 of the single byte "a" (a
// published test vector) and of nothing at all (the offset basis).
const LogicModule kLogicModules[] = {{0xAF63DC4C8601EC8CULL, 0x81800040u, 1u},
                                     {0xCBF29CE484222325ULL, 0x81800060u, 64u}};
const uint32_t kLogicModuleCount = 2;

namespace {

constexpr uint32_t kScene = 0x80730000, kSphere = 0x80730100, kM = 0x80731000;
constexpr uint32_t kSda = 0x80740000;  // r13
constexpr uint32_t kHeap = 0x80F00000;

struct GuestCall {
  uint32_t target, r3, r4, r5, marker;
};
std::vector<GuestCall> g_calls;

template <uint32_t Target>
void Record(CpuContext* ctx) {
  g_calls.push_back({Target, ctx->r[3], ctx->r[4], ctx->r[5], Memory::Read32(ctx->r[13] - 23188)});
  if (Target == 0x800F1658) ctx->r[3] = kM;
  if (Target == 0x8007BC54) ctx->r[3] = 0x1234;
  if (Target == 0x80070AA0) ctx->r[3] = kHeap;
  // Clobbers a volatile register, as any callee may.
  ctx->r[12] = 0xDEAD0000 | (Target & 0xFFFF);
}

// The game's point-outside-box test: 1 when outside on any axis.
void OutsideBox(CpuContext* ctx) {
  g_calls.push_back({0x8004A788, ctx->r[3], ctx->r[4], 0, 0});
  uint32_t outside = 0;
  for (uint32_t i = 0; i < 3; ++i) {
    const float p = Memory::ReadFloat32(ctx->r[4] + 4 * i);
    if (p > Memory::ReadFloat32(ctx->r[3] + 12 + 4 * i) || p < Memory::ReadFloat32(ctx->r[3] + 4 * i)) outside = 1;
  }
  ctx->r[3] = outside;
}

template <auto Fn>
void Stub(uint32_t address) {
  TranslatedFunctionRegistry::Register({address, "stub", 0, 0, 0, reinterpret_cast<const void*>(+Fn), +Fn, 1,
                                        kTranslatedKindNative});
}

const bool kStubs = [] {
  Stub<&Record<0x800F1658>>(0x800F1658);
  Stub<&Record<0x80090F00>>(0x80090F00);
  Stub<&Record<0x8007BC54>>(0x8007BC54);
  Stub<&Record<0x8004A2E0>>(0x8004A2E0);
  Stub<&Record<0x800F080C>>(0x800F080C);
  Stub<&Record<0x80070AA0>>(0x80070AA0);
  Stub<&Record<0x800707BC>>(0x800707BC);
  Stub<&OutsideBox>(0x8004A788);
  return true;
}();

class GameHooks : public video_test::VideoTest {
 protected:
  static void SetUpTestSuite() {
    VideoTest::SetUpTestSuite();
    (void)kStubs;
    // Pulls the hooks' registration unit into the test from the static library.
    void (*volatile keep)(CpuContext*) = &TarvikCull_IsSphereInFrustrum;
    (void)keep;
    TranslatedFunctionRegistry::Finalize();
  }
  void SetUp() override {
    VideoTest::SetUp();
    g_calls.clear();
    ctx.r[13] = kSda;
    ctx.lr = 0x80001234;
    Memory::Write32(kSda - 23056, 0x80735000);
  }
  void Call(uint32_t address) {
    // The region lookup is registered with the disc replacements, which this test does not link.
    if (address == 0x801047DC) return TarvikPvs_FindCameraRegion(&ctx);
    const TranslatedFunctionInfo* row = TranslatedFunctionRegistry::FindByAddressPtrSlow(address);
    ASSERT_NE(row, nullptr) << std::hex << address;
    row->invoke(&ctx);
  }
  // Planes 0-4 far behind the sphere; plane 5 the one under test.
  void SetPlanes(const float (&last)[4]) {
    for (uint32_t p = 0; p < 6; ++p)
      for (uint32_t i = 0; i < 4; ++i)
        Memory::WriteFloat32(kM + 848 + 16 * p + 4 * i, p == 5 ? last[i] : (i == 3 ? 1e30f : 0.0f));
  }
  void SetSphere(float x, float y, float z, float radius) {
    Memory::WriteFloat32(kSphere, x);
    Memory::WriteFloat32(kSphere + 4, y);
    Memory::WriteFloat32(kSphere + 8, z);
    ctx.f[1] = radius;
  }
};

TEST_F(GameHooks, FrustumTestMakesTheGamesCallsAndRestoresItsFrame) {
  Memory::Write32(kM + 844, 1);
  Memory::Write32(kM + 16, 0x80736000);
  SetPlanes({0, 0, 1, 0});
  SetSphere(0, 0, -5, 1);
  ctx.r[3] = kScene;
  ctx.r[4] = kSphere;
  ctx.r[30] = 0x3030, ctx.r[31] = 0x3131;
  ctx.f[31] = 31.5;
  const uint32_t sp = ctx.r[1];
  Call(0x80090D30);
  EXPECT_EQ(ctx.r[3], 1u);
  const std::vector<GuestCall> want = {{0x800F1658, 0x80735000, kScene, 0, 0x8017E528},
                                       {0x80090F00, kM, kScene, 0x80180000, 0x8017E528},
                                       {0x8007BC54, 0x80736000, kScene, 0x80180000, 0x8017E528},
                                       {0x8004A2E0, kM + 720, 0x1234, kM + 848, 0x8017E528},
                                       {0x800F080C, kM, 0x1234, kM + 848, 0x8017E528}};
  ASSERT_EQ(g_calls.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(g_calls[i].target, want[i].target) << i;
    EXPECT_EQ(g_calls[i].r3, want[i].r3) << i;
    EXPECT_EQ(g_calls[i].r4, want[i].r4) << i;
    EXPECT_EQ(g_calls[i].r5, want[i].r5) << i;
    EXPECT_EQ(g_calls[i].marker, want[i].marker) << i;
  }
  EXPECT_EQ(Memory::Read32(kSda - 23188), 0u);
  EXPECT_EQ(ctx.r[1], sp);
  EXPECT_EQ(ctx.lr, 0x80001234u);
  EXPECT_EQ(ctx.r[30], 0x3030u);
  EXPECT_EQ(ctx.r[31], 0x3131u);
  EXPECT_EQ(ctx.f[31], 31.5);
  // The frame's back chain, saved LR and the copied centre and radius.
  EXPECT_EQ(Memory::Read32(sp - 64), sp);
  EXPECT_EQ(Memory::Read32(sp + 4), 0x80001234u);
  EXPECT_EQ(Memory::ReadFloat32(sp - 64 + 16), -5.0f);
  EXPECT_EQ(Memory::ReadFloat32(sp - 64 + 20), 1.0f);

  // Without the flag at +844 the second call is left out.
  g_calls.clear();
  Memory::Write32(kM + 844, 0);
  Call(0x80090D30);
  ASSERT_EQ(g_calls.size(), 4u);
  EXPECT_NE(g_calls[1].target, 0x80090F00u);
}

TEST_F(GameHooks, PlaneDistancesMatchTheConsolesArithmeticBitForBit) {
  std::mt19937 rng(750);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f), wide(-500.0f, 500.0f);
  struct Case {
    float plane[4];
    float centre[3];
    float radius;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 300; ++i)
    cases.push_back({{unit(rng), unit(rng), unit(rng), wide(rng)}, {wide(rng), wide(rng), wide(rng)}, 40.0f});
  // Distance 2 from the plane z = 0 with radius 2: a tie is not outside but crosses.
  cases.push_back({{0, 0, 1, 0}, {7, 3, 2}, 2.0f});
  std::ostringstream in;
  for (const Case& c : cases) {
    for (float f : c.plane) in << std::hex << std::bit_cast<uint32_t>(f) << ' ';
    for (float f : c.centre) in << std::hex << std::bit_cast<uint32_t>(f) << ' ';
    in << '\n';
  }
  const auto r = corvath::testing::RunPpc(PPC_PPC_PLANE_DISTANCE_PATH, {}, in.str());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream out(r.out);
  for (const Case& c : cases) {
    uint32_t bits = 0;
    out >> std::hex >> bits;
    SetPlanes(c.plane);
    SetSphere(c.centre[0], c.centre[1], c.centre[2], c.radius);
    ctx.r[3] = kScene;
    ctx.r[4] = kSphere;
    Call(0x80090D30);
    const float d = std::bit_cast<float>(bits);
    EXPECT_EQ(std::bit_cast<uint32_t>(float(ctx.f[0])), bits) << d;
    EXPECT_EQ(ctx.r[3], d > c.radius ? 0u : d >= -c.radius ? 2u : 1u) << d;
  }
  EXPECT_EQ(ctx.r[3], 2u);  // the tie
}

// Run by the ctest video_game_hooks_switched_off, with both switches set.
TEST_F(GameHooks, CullingAndVisibleSetsCanBeSwitchedOff) {
  if (!std::getenv("GAME_NOCULL") || !std::getenv("GAME_NOPVS")) GTEST_SKIP() << "run with GAME_NOCULL and GAME_NOPVS";
  ctx.r[3] = 77;
  Call(0x80090D30);
  EXPECT_EQ(ctx.r[3], 1u);
  ctx.r[3] = 77;
  Call(0x801047DC);
  EXPECT_EQ(ctx.r[3], 0u);
  EXPECT_TRUE(g_calls.empty());
}

// A node: box at +16, flags at +41, first child at +44.
void PutNode(uint32_t node, const float (&box)[6], bool leaf, uint32_t children) {
  for (uint32_t i = 0; i < 6; ++i) Memory::WriteFloat32(node + 16 + 4 * i, box[i]);
  Memory::Write8(node + 41, leaf ? 1 : 0);
  Memory::Write32(node + 44, children);
}

TEST_F(GameHooks, RegionLookupSearchesTheOctreeDepthFirst) {
  constexpr uint32_t kPvs = 0x80750000, kRoot = 0x80751000, kLevel1 = 0x80752000, kLevel2 = 0x80753000;
  constexpr uint32_t kPoint = 0x80754000, kHint = 0x80755000;
  Memory::Write32(kPvs + 72, kRoot);
  PutNode(kRoot, {0, 0, 0, 8, 8, 8}, false, kLevel1);
  // Level 1: octants of the root's box; octant 3 (x 4-8, y 4-8, z 0-4) has children.
  for (uint32_t i = 0; i < 8; ++i) {
    const float x = (i & 1) ? 4.0f : 0.0f, y = (i & 2) ? 4.0f : 0.0f, z = (i & 4) ? 4.0f : 0.0f;
    PutNode(kLevel1 + 48 * i, {x, y, z, x + 4, y + 4, z + 4}, i != 3, i == 3 ? kLevel2 : 0);
  }
  for (uint32_t i = 0; i < 8; ++i) {
    const float x = 4.0f + ((i & 1) ? 2.0f : 0.0f), y = 4.0f + ((i & 2) ? 2.0f : 0.0f), z = (i & 4) ? 2.0f : 0.0f;
    PutNode(kLevel2 + 48 * i, {x, y, z, x + 2, y + 2, z + 2}, true, 0);
  }
  PutNode(kHint, {4, 4, 0, 5, 5, 1}, true, 0);
  struct Case {
    float point[3];
    uint32_t hint;
    uint32_t result;
  };
  const Case cases[] = {
      {{1, 1, 1}, 0, kLevel1},                    // first octant, a leaf
      {{7, 5, 3}, 0, kLevel2 + 48 * 5},           // inside octant 3, then its sixth child
      {{4.5f, 4.5f, 0.5f}, kHint, kHint},         // the hint holds the point
      {{1, 7, 7}, kHint, kLevel1 + 48 * 6},       // the hint does not
      {{9, 1, 1}, 0, 0},                          // outside everything
  };
  for (const Case& c : cases) {
    for (uint32_t i = 0; i < 3; ++i) Memory::WriteFloat32(kPoint + 4 * i, c.point[i]);
    const uint32_t sp = ctx.r[1];
    ctx.r[3] = kPvs, ctx.r[4] = kPoint, ctx.r[5] = c.hint;
    ctx.r[26] = 26, ctx.r[27] = 27, ctx.r[28] = 28, ctx.r[29] = 29, ctx.r[30] = 30, ctx.r[31] = 31;
    Call(0x801047DC);
    EXPECT_EQ(ctx.r[3], c.result) << c.point[0] << ' ' << c.point[1] << ' ' << c.point[2];
    EXPECT_EQ(ctx.r[1], sp);
    EXPECT_EQ(ctx.lr, 0x80001234u);
    for (uint32_t r = 26; r < 32; ++r) EXPECT_EQ(ctx.r[r], r);
  }
}

TEST_F(GameHooks, ModulesWithABuiltInTranslationArePlacedOthersGoToTheHeap) {
  constexpr uint32_t kFile = 0x80760000, kHeaders = kFile + 0x100;
  // Section 1 holds "a" at file offset 0x40; section 2 is empty.
  Memory::Write8(kFile + 0x40, 'a');
  Memory::Write32(kHeaders + 40 + 16, 0x40);
  Memory::Write32(kHeaders + 40 + 20, 1);
  Memory::Write32(kHeaders + 80 + 16, 0x80);
  Memory::Write32(kHeaders + 80 + 20, 0);
  struct Case {
    uint32_t sectionA, sectionB, size, result;
    const char* line;
  };
  const Case cases[] = {
      {kHeaders + 40, 2, 1, 0x81800040, "[runtime] [logic] module AF63DC4C8601EC8C -> 0x81800040 (1 bytes)\n"},
      {kHeaders + 80, 2, 64, 0x81800060, "[runtime] [logic] module CBF29CE484222325 -> 0x81800060 (64 bytes)\n"},
      // Known digest, other size: the game's heap.
      {kHeaders + 40, 2, 2, kHeap,
       "[runtime] [logic] UNKNOWN module AF63DC4C8601EC8C (2 bytes): heap copy, it will not be translated\n"},
  };
  for (const Case& c : cases) {
    g_calls.clear();
    ctx.r[3] = c.size, ctx.r[25] = c.sectionA, ctx.r[26] = c.sectionB, ctx.r[28] = kFile, ctx.r[31] = kHeaders;
    testing::internal::CaptureStderr();
    Call(0x81800000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(ctx.r[3], c.result);
    EXPECT_EQ(g_calls.size(), c.result == kHeap ? 1u : 0u);
  }
  // A section outside guest memory: reported, then the heap, without the unknown line.
  Memory::Write32(kHeaders + 40 + 16, 0x60000000);  // 0xE0760040: no guest memory
  g_calls.clear();
  ctx.r[3] = 1, ctx.r[25] = kHeaders + 40, ctx.r[26] = 2, ctx.r[28] = kFile, ctx.r[31] = kHeaders;
  testing::internal::CaptureStderr();
  Call(0x81800000);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("UNKNOWN"), std::string::npos) << err;
  EXPECT_NE(err.find("LogicAlloc_Tarvik"), std::string::npos) << err;
  EXPECT_EQ(ctx.r[3], kHeap);
}

TEST_F(GameHooks, BuiltInModuleAreaIsNeverReleased) {
  for (const auto& [address, released] : std::vector<std::pair<uint32_t, bool>>{
           {0x81800040, false}, {0x81800000, false}, {0x82FFFFFF, false}, {0x817FFFFF, true}, {0x83000000, true},
           {0x80F00000, true}}) {
    g_calls.clear();
    ctx.r[3] = address;
    Call(0x81800008);
    EXPECT_EQ(g_calls.size(), released ? 1u : 0u) << std::hex << address;
    if (released) EXPECT_EQ(g_calls[0].r3, address);
  }
}

}  // namespace
