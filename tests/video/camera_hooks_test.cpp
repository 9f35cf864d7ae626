// The camera's view-window hooks reached through their registered addresses:
// a 4:3 window is widened to the player's aspect when stored and narrowed
// back when read, other windows pass unchanged.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/core/memory.h"
#include "runtime/core/translated_function_registry.h"
#include "runtime/video/display_settings.h"
#include "runtime/video/game_hooks.h"
#include "tests/video/video_test_support.h"

using namespace video_test;

namespace {

constexpr uint32_t kCamera = 0x80720000, kOutW = 0x80720400, kOutH = 0x80720404;

class CameraHooks : public VideoTest {
 protected:
  static void SetUpTestSuite() {
    VideoTest::SetUpTestSuite();
    // Pulls the hooks' registration unit into the test from the static library.
    void (*volatile keep)(CpuContext*) = &Tarvik_CameraSetViewWindow;
    (void)keep;
    TranslatedFunctionRegistry::Finalize();
  }
  void Call(uint32_t address) {
    const TranslatedFunctionInfo* row = TranslatedFunctionRegistry::FindByAddressPtrSlow(address);
    ASSERT_NE(row, nullptr) << std::hex << address;
    EXPECT_EQ(row->fprMask, kFprMaskUsableBits);
    row->invoke(&ctx);
  }
};

TEST_F(CameraHooks, WindowsAreWidenedOnlyWhenAtMostFourByThree) {
  struct Case {
    float aspect, w, h, storedW, readW;
  };
  // A stored window of 8 wide cannot be told from a widened one, so it reads back narrowed.
  const Case cases[] = {{0.0f, 1.0f, 0.75f, 1.0f, 1.0f},          {16.0f / 9.0f, 1.0f, 0.75f, 1.3333334f, 1.0f},
                        {2.39f, 1.0f, 0.75f, 1.7925f, 1.0f},      {2.39f, 1.0f, 0.76f, 1.0f, 1.0f},
                        {2.39f, 8.0f, 1.0f, 8.0f, 8.0f / 1.7925f},          {2.39f, 0.0f, 0.0f, 0.0f, 0.0f},
                        {16.0f / 9.0f, -1.0f, -2.0f, -1.0f, -1.0f}};
  const float saved = g_gameCameraAspect;
  for (const Case& c : cases) {
    g_gameCameraAspect = c.aspect;
    ctx.r[3] = kCamera;
    ctx.f[1] = c.w;
    ctx.f[2] = c.h;
    Call(0x80058860);
    EXPECT_EQ(ctx.r[3], 0u);
    EXPECT_FLOAT_EQ(Memory::ReadFloat32(kCamera + 228), c.storedW) << c.aspect << " " << c.w << "x" << c.h;
    EXPECT_EQ(Memory::ReadFloat32(kCamera + 232), c.h);
    ctx.r[3] = kCamera;
    ctx.r[4] = kOutW;
    ctx.r[5] = kOutH;
    Call(0x8005884C);
    EXPECT_FLOAT_EQ(Memory::ReadFloat32(kOutW), c.readW) << c.aspect << " " << c.w << "x" << c.h;
    EXPECT_EQ(Memory::ReadFloat32(kOutH), c.h);
    EXPECT_EQ(float(ctx.f[0]), c.h);
  }
  g_gameCameraAspect = saved;
}

TEST_F(CameraHooks, TheEffectCameraWindowIsCopiedUnchanged) {
  g_gameCameraAspect = 16.0f / 9.0f;
  Memory::WriteFloat32(kCamera + 268, 1.0f);
  Memory::WriteFloat32(kCamera + 272, 0.75f);
  ctx.r[3] = kCamera;
  ctx.r[4] = kOutW;
  ctx.r[5] = kOutH;
  Call(0x800F0768);
  EXPECT_EQ(Memory::ReadFloat32(kOutW), 1.0f);
  EXPECT_EQ(Memory::ReadFloat32(kOutH), 0.75f);
  g_gameCameraAspect = 0;
}

}  // namespace
