// Full-screen quads under a widened perspective on GL ES (llvmpipe): on a
// 2.39:1 target with the wide aspect 2.39 and the game's 16:9 perspective, a
// quad over the whole screen covers the whole target, while a ±0.95 quad and
// a small quad drawn after it stay widened by (16/9) / 2.39, and neither
// merges into it.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "halden/gx/command_processor.h"
#include "halden/gx_api.h"
#include "tests/gx/gx_gpu_device.h"
#include "tests/support/gx_pixel_space.h"

using namespace halden;
using namespace halden::gx;

namespace {

constexpr int kW = 956, kH = 400;  // 2.39:1
constexpr float kP0 = 1.0f, kP2 = 16.0f / 9.0f, kZ = -2.0f;
constexpr std::uint8_t kFade[3] = {200, 30, 30}, kWide[3] = {30, 200, 30}, kSmall[3] = {30, 30, 200};

// A quad whose corners land on NDC ±e (unwidened) at depth kZ.
void ndc_quad(float e, const std::uint8_t c[3]) {
  const float x = e * -kZ / kP0, y = e * -kZ / kP2;
  corvath::testing::GxColourQuadAt(-x, -y, x, y, kZ, c[0], c[1], c[2]);
}

}  // namespace

TEST(RenderWidenedQuads, FullScreenQuadCoversTheWideTarget) {
  auto dev = gxtest::GpuDevice::Open(WGPUBackendType_OpenGLES, kW, kH);
  dev->fbWidth = 640;
  dev->fbHeight = 480;
  gxtest::reset_gx();
  GXInit(nullptr, 0);
  HaldenSetWidePerspectiveAspect(2.39f);
  dev->begin_frame();
  corvath::testing::SetUpColouredQuads();
  const float m[4][4] = {{kP0, 0, 0, 0}, {0, kP2, 0, 0}, {0, 0, -0.01f, -0.1f}, {0, 0, -1, 0}};
  GXSetProjection(m, 0);
  ndc_quad(1.0f, kFade);
  ndc_quad(0.95f, kWide);
  ndc_quad(0.2f, kSmall);
  GXDrawDone();
  const float w = fifo::g_qxmProjWiden;
  EXPECT_NEAR(w, (16.0f / 9.0f) / 2.39f, 1e-5f);
  // Nothing merges into the full-screen quad; the two widened quads may share a draw.
  ASSERT_EQ(dev->draws().size(), 2u);
  EXPECT_EQ(dev->draws()[0].vertexCount, 4u);
  EXPECT_EQ(dev->draws()[1].vertexCount, 8u);
  const std::vector<std::uint8_t> px = dev->end_frame();
  const auto errors = dev->take_errors();
  EXPECT_TRUE(errors.empty()) << errors.front();
  HaldenSetWidePerspectiveAspect(0);
  ASSERT_EQ(px.size(), std::size_t(kW) * kH * 4);

  const auto colour_at = [&](int x, int y) { return &px[(std::size_t(y) * kW + x) * 4]; };
  const auto expect = [&](int x, int y, const std::uint8_t c[3], const char* what) {
    const std::uint8_t* p = colour_at(x, y);
    EXPECT_TRUE(p[0] == c[0] && p[1] == c[1] && p[2] == c[2])
        << what << " at " << x << "," << y << ": " << int(p[0]) << " " << int(p[1]) << " " << int(p[2]);
  };
  // The full-screen quad reaches every corner and edge of the target.
  for (auto [x, y] : {std::pair{0, 0}, {kW - 1, 0}, {0, kH - 1}, {kW - 1, kH - 1}, {1, kH / 2}, {kW - 2, kH / 2}})
    expect(x, y, kFade, "full-screen quad");
  // The ±0.95 quad spans 0.95 w of the half-width around the centre.
  const double half = 0.5 * kW, wideEdge = 0.95 * w * half, smallEdge = 0.2 * w * half;
  for (int side : {-1, 1}) {
    expect(int(half + side * (wideEdge - 3)), kH / 2, kWide, "inside the ±0.95 quad");
    expect(int(half + side * (wideEdge + 3)), kH / 2, kFade, "outside the ±0.95 quad");
    expect(int(half + side * (smallEdge - 3)), kH / 2, kSmall, "inside the small quad");
    expect(int(half + side * (smallEdge + 3)), kH / 2, kWide, "outside the small quad");
  }
}
