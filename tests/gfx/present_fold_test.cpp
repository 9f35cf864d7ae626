// A display copy the present draws straight from the EFB shows the same
// pixels as the copy resolved and then presented: the same frame of
// gradients and depth-tested quads, read from the surface just before its
// present, with the copy folded and with it resolved.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "halden/gfx/frame.h"
#include "halden/gfx/frame_worker.h"
#include "halden/gx_api.h"
#include "halden/halden.h"
#include "halden/webgpu/device.h"
#include "tests/support/gx_pixel_space.h"
#include "tests/support/process.h"
#include "tests/support/renderer_readback.h"

namespace hw = halden::webgpu;

namespace {

std::vector<std::uint8_t> g_surface;
std::uint32_t g_surfaceWidth = 0, g_surfaceHeight = 0;

// The surface's RGBA bytes just before the present.
void ReadSurface(bool, WGPUTexture texture) {
  g_surface = corvath::testing::ReadTexels(texture, g_surfaceWidth, g_surfaceHeight);
}

// A quad with a colour per corner.
void GradientQuad(float x0, float y0, float x1, float y1, float z, const std::uint8_t (&c)[4][3]) {
  GXBegin(GX_QUADS, 0, 4);
  const float corners[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
  for (int i = 0; i < 4; ++i) {
    GXPosition3f32(corners[i][0], corners[i][1], z);
    GXColor4u8(c[i][0], c[i][1], c[i][2], 255);
  }
  GXEnd();
}

std::uint8_t g_xfb[640 * 480 * 2];

// Fine stripes (the vertical filter and the scaling meet every row), two
// gradients, and two quads whose overlap the depth test decides.
bool DrawFrame() {
  halden_update();
  if (!halden_begin_frame()) return false;
  corvath::testing::GxPixelSpace();
  corvath::testing::GxPassVertexColour();
  corvath::testing::GxDirectColourVertices();
  for (int i = 0; i < 60; ++i) {
    const float y = float(i) * 3.0f;
    corvath::testing::GxColourQuad(0, y, 640, y + 1.0f + float(i % 3), std::uint8_t(40 * (i % 7)),
                                   std::uint8_t(255 - 9 * i), std::uint8_t(17 * (i % 15)));
  }
  const std::uint8_t warm[4][3] = {{255, 0, 0}, {255, 255, 0}, {0, 0, 255}, {0, 255, 64}};
  const std::uint8_t cold[4][3] = {{3, 200, 250}, {250, 3, 120}, {90, 90, 90}, {255, 255, 255}};
  GradientQuad(0, 180, 640, 330, -0.5f, warm);
  GXSetZMode(true, 3, true);  // GX_LEQUAL
  GradientQuad(40, 340, 400, 470, -0.25f, cold);
  GradientQuad(200, 300, 620, 480, -0.75f, warm);
  GXSetDispCopySrc(0, 0, 640, 480);
  GXSetDispCopyDst(640, 480);
  GXCopyDisp(g_xfb, true);
  halden_end_frame();
  return true;
}

// Starts the renderer on OpenGL ES in a window of its own with the example
// guest's 640x480 render mode and a target taller than the window.
bool Start(std::uint32_t width, std::uint32_t height) {
  HaldenConfig cfg{};
  cfg.appName = "Corvath present fold";
  cfg.desiredBackend = HALDEN_BACKEND_OPENGLES;
  cfg.windowWidth = width;
  cfg.windowHeight = height;
  cfg.logLevel = HALDEN_LOG_WARNING;
  const HaldenInfo info = halden_initialize(0, nullptr, &cfg);
  if (info.error || info.backend != HALDEN_BACKEND_OPENGLES) return false;
  halden_set_vsync(false);
  corvath::testing::GxStart640x480();
  // The copy is scaled down on the way to the surface and its filter taps
  // lie more than a row apart.
  HaldenSetViewportFixedAspect(2.0f);
  VISetFrameBufferLines(1000.0f);
  GXSetCopyClear({30, 160, 250, 255}, 0xFFFFFF);
  return true;
}

void Stop() {
  halden::frames::set_present_observer_for_testing(nullptr);
  halden_begin_frame();
  halden_wait_for_frame_worker();
  halden_shutdown();
}

// The surface pixel at the middle of the picture.
const std::uint8_t* Middle() {
  return g_surface.data() + (std::size_t(g_surfaceHeight / 2) * g_surfaceWidth + g_surfaceWidth / 2) * 4;
}

// A frame over the whole picture: a grey quad without depth, or
// depth-tested quads, a red one near (z -0.25) and/or a green one far
// (z -0.75); shown through a display copy.
bool DepthFrame(bool depth, bool nearQuad, bool farQuad) {
  halden_update();
  if (!halden_begin_frame()) return false;
  corvath::testing::GxPixelSpace();
  corvath::testing::GxPassVertexColour();
  corvath::testing::GxDirectColourVertices();
  if (!depth) corvath::testing::GxColourQuad(0, 0, 640, 480, 90, 90, 90);
  if (depth) GXSetZMode(true, 3, true);  // GX_LEQUAL
  if (depth && nearQuad) corvath::testing::GxColourQuadAt(0, 0, 640, 480, -0.25f, 255, 0, 0);
  if (depth && farQuad) corvath::testing::GxColourQuadAt(0, 0, 640, 480, -0.75f, 0, 255, 0);
  GXSetDispCopySrc(0, 0, 640, 480);
  GXSetDispCopyDst(640, 480);
  GXCopyDisp(g_xfb, true);
  halden_end_frame();
  return true;
}

}  // namespace

// Window sizes: 800x600 scales the copy by 2.5 (weights of quarters), 700x500
// by 2.86 (weights of every value); with the copy's vertical filter or not.
struct Shape {
  std::uint32_t width, height;
  bool filter;
};
class PresentFold : public ::testing::TestWithParam<Shape> {};

TEST_P(PresentFold, FoldedCopyShowsTheResolvedCopysPixels) {
  const auto [windowWidth, windowHeight, filter] = GetParam();
  const corvath::testing::ProcessResult r = corvath::testing::RunInChild([&] {
    if (!Start(windowWidth, windowHeight)) return 2;
    if (!filter) {
      const std::uint8_t pattern[12][2] = {{6, 6}, {6, 6}, {6, 6}, {6, 6}, {6, 6}, {6, 6},
                                           {6, 6}, {6, 6}, {6, 6}, {6, 6}, {6, 6}, {6, 6}};
      const std::uint8_t none[7] = {0, 0, 0, 64, 0, 0, 0};
      GXSetCopyFilter(false, pattern, false, none);
    }
    halden::frames::set_present_observer_for_testing(ReadSurface);
    for (int i = 0; i < 3; ++i)
      if (!DrawFrame()) return 3;
    const std::uint64_t before = halden::gfx::folded_copy_count();
    if (!DrawFrame()) return 3;
    if (halden::gfx::folded_copy_count() != before + 1) return 4;
    const std::vector<std::uint8_t> folded = g_surface;
    halden::gfx::set_copy_folding_for_testing(false);
    if (!DrawFrame()) return 3;
    if (halden::gfx::folded_copy_count() != before + 1) return 5;
    halden::gfx::set_copy_folding_for_testing(true);
    halden::frames::set_present_observer_for_testing(nullptr);
    std::uint64_t differ = 0, lit = 0;
    int worst = 0;
    for (std::size_t i = 0; i < folded.size() && folded.size() == g_surface.size(); ++i) {
      const int d = std::abs(int(folded[i]) - int(g_surface[i]));
      differ += d != 0;
      worst = std::max(worst, d);
      lit += i % 4 != 3 && g_surface[i] != 0;
    }
    std::printf("surface %ux%u bytes %zu/%zu differ %llu worst %d lit %llu\n", g_surfaceWidth, g_surfaceHeight,
                folded.size(), g_surface.size(), static_cast<unsigned long long>(differ), worst,
                static_cast<unsigned long long>(lit));
    Stop();
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  unsigned width = 0, height = 0;
  unsigned long long differ = 1, lit = 0;
  std::size_t a = 0, b = 1;
  int worst = -1;
  const std::size_t at = r.out.find("surface ");
  ASSERT_NE(at, std::string::npos) << r.out;
  ASSERT_EQ(std::sscanf(r.out.c_str() + at, "surface %ux%u bytes %zu/%zu differ %llu worst %d lit %llu", &width,
                        &height, &a, &b, &differ, &worst, &lit),
            7)
      << r.out;
  EXPECT_EQ(a, b) << r.out;
  EXPECT_GT(lit, std::uint64_t(width) * height) << "the picture is mostly black: " << r.out;
  EXPECT_EQ(differ, 0u) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Windows, PresentFold,
                         ::testing::Values(Shape{800, 600, true}, Shape{700, 500, true}, Shape{700, 500, false}));

// A frame without depth tests leaves its depth clears out; the next frame
// that tests depth still starts from cleared depth: a quad that loses to an
// earlier frame's nearer quad is drawn, and within one frame it loses.
TEST(PresentFoldDepth, EveryFrameThatTestsDepthStartsCleared) {
  const corvath::testing::ProcessResult r = corvath::testing::RunInChild([] {
    if (!Start(700, 500)) return 2;
    halden::frames::set_present_observer_for_testing(ReadSurface);
    if (!DepthFrame(true, true, true)) return 3;
    const std::uint8_t* p = Middle();
    std::printf("one frame %u %u %u\n", p[0], p[1], p[2]);
    if (!DepthFrame(true, true, false) || !DepthFrame(false, false, false) || !DepthFrame(true, false, true)) return 3;
    p = Middle();
    std::printf("later frame %u %u %u\n", p[0], p[1], p[2]);
    Stop();
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  unsigned one[3] = {}, later[3] = {};
  const std::size_t a = r.out.find("one frame "), b = r.out.find("later frame ");
  ASSERT_TRUE(a != std::string::npos && b != std::string::npos) << r.out;
  ASSERT_EQ(std::sscanf(r.out.c_str() + a, "one frame %u %u %u", &one[0], &one[1], &one[2]), 3) << r.out;
  ASSERT_EQ(std::sscanf(r.out.c_str() + b, "later frame %u %u %u", &later[0], &later[1], &later[2]), 3) << r.out;
  EXPECT_GT(one[0], 200u) << "the far quad must lose to the near one in one frame: " << r.out;
  EXPECT_LT(one[1], 50u) << r.out;
  EXPECT_LT(later[0], 50u) << "the far quad met the depth of an earlier frame: " << r.out;
  EXPECT_GT(later[1], 200u) << r.out;
}
