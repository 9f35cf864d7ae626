// Co-planar decals on GL ES (llvmpipe): with co-planar mode on, a decal whose
// own vertices lie behind its surface takes the surface's depth plane and
// covers every interior pixel, on a screen-parallel surface (orthographic,
// FIFO draws) and on a perspective floor (raw draws); a draw behind the
// surface after co-planar mode ends stays hidden.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <vector>

#include "halden/gx_api.h"
#include "halden/gx/gx_fifo.h"
#include "tests/gx/gx_gpu_device.h"
#include "tests/support/gx_pixel_space.h"

using namespace halden;
using namespace halden::gx;

namespace {

constexpr int kW = 640, kH = 480;
constexpr std::uint8_t kFloor[3] = {90, 90, 90}, kDecal[3] = {230, 40, 40}, kBehind[3] = {40, 40, 230};

const std::uint8_t* at(const std::vector<std::uint8_t>& px, int x, int y) { return &px[(std::size_t(y) * kW + x) * 4]; }
bool is(const std::uint8_t* p, const std::uint8_t c[3]) { return p[0] == c[0] && p[1] == c[1] && p[2] == c[2]; }

// Pixels whose centres lie inside the convex screen polygon by `margin`
// pixels, and how many of them show the colour.
struct Coverage {
  int inside = 0, shown = 0;
};
Coverage coverage(const std::vector<std::uint8_t>& px, const std::vector<std::array<double, 2>>& poly, double margin,
                  const std::uint8_t c[3]) {
  Coverage out;
  double area = 0;
  for (std::size_t i = 0; i < poly.size(); ++i) {
    const auto& a = poly[i];
    const auto& b = poly[(i + 1) % poly.size()];
    area += a[0] * b[1] - b[0] * a[1];
  }
  const double side = area > 0 ? 1 : -1;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const double cx = x + 0.5, cy = y + 0.5;
      bool in = true;
      for (std::size_t i = 0; i < poly.size() && in; ++i) {
        const auto& a = poly[i];
        const auto& b = poly[(i + 1) % poly.size()];
        const double ex = b[0] - a[0], ey = b[1] - a[1];
        const double cross = ex * (cy - a[1]) - ey * (cx - a[0]);
        in = side * cross / std::hypot(ex, ey) >= margin;
      }
      if (!in) continue;
      ++out.inside;
      out.shown += is(at(px, x, y), c);
    }
  return out;
}

// A perspective projection of horizontal field tan = 1 / p0, 4:3.
constexpr float kP0 = 1.2f, kP2 = 1.6f, kNear = 0.5f, kFar = 50.0f;
std::array<double, 2> screen(float x, float y, float z) {
  const double nx = kP0 * x / -z, ny = kP2 * y / -z;
  return {(nx + 1) * 0.5 * kW, (1 - ny) * 0.5 * kH};
}

void perspective() {
  const float a = -kNear / (kFar - kNear), b = -(kFar * kNear) / (kFar - kNear);
  const float m[4][4] = {{kP0, 0, 0, 0}, {0, kP2, 0, 0}, {0, 0, a, b}, {0, 0, -1, 0}};
  GXSetProjection(m, 0);
}

// A quad on the plane y = h from z0 to z1, x within ±half, as raw big-endian vertices.
void raw_floor_quad(float half, float h, float z0, float z1, const std::uint8_t c[3]) {
  std::vector<std::uint8_t> bytes;
  const auto put = [&](std::uint32_t v) {
    for (int k = 3; k >= 0; --k) bytes.push_back(std::uint8_t(v >> (8 * k)));
  };
  const float v[4][3] = {{-half, h, z0}, {half, h, z0}, {half, h, z1}, {-half, h, z1}};
  for (const auto& p : v) {
    for (float f : p) put(std::bit_cast<std::uint32_t>(f));
    put(std::uint32_t(c[0]) << 24 | std::uint32_t(c[1]) << 16 | std::uint32_t(c[2]) << 8 | 255);
  }
  ASSERT_TRUE(fifo::submit_raw_draw(GX_QUADS, 0, bytes.data(), 4, std::uint32_t(bytes.size())));
}

}  // namespace

TEST(RenderCoPlanar, DecalsTakeTheirSurfacesDepth) {
  auto dev = gxtest::GpuDevice::Open(WGPUBackendType_OpenGLES, kW, kH);
  gxtest::reset_gx();
  GXInit(nullptr, 0);

  // A screen-parallel surface and a decal 0.1 behind it, through the FIFO.
  dev->begin_frame();
  corvath::testing::SetUpColouredQuads();
  GXSetZMode(true, 3, true);  // LEQUAL, writing depth
  corvath::testing::ColouredQuad(100, 100, 300, 300, -0.5f, kFloor[0], kFloor[1], kFloor[2]);
  GXSetCoPlanar(true);
  corvath::testing::ColouredQuad(140, 140, 260, 260, -0.6f, kDecal[0], kDecal[1], kDecal[2]);
  GXSetCoPlanar(false);
  corvath::testing::ColouredQuad(110, 110, 130, 290, -0.6f, kBehind[0], kBehind[1], kBehind[2]);

  // A perspective floor and a decal 0.05 below it, as raw draws.
  perspective();
  GXSetViewport(0, 0, kW, kH, 0, 1);
  GXFlush();
  raw_floor_quad(3, -1, -2, -12, kFloor);
  GXSetCoPlanar(true);
  raw_floor_quad(1, -1.05f, -3, -6, kDecal);
  GXSetCoPlanar(false);
  GXFlush();
  raw_floor_quad(0.5f, -1.05f, -7, -10, kBehind);
  GXDrawDone();
  const std::vector<std::uint8_t> px = dev->end_frame();
  const auto errors = dev->take_errors();
  EXPECT_TRUE(errors.empty()) << errors.front();
  ASSERT_EQ(px.size(), std::size_t(kW) * kH * 4);

  // Orthographic: the decal fills its square, the draw behind shows nowhere.
  const Coverage flat = coverage(px, {{140, 140}, {260, 140}, {260, 260}, {140, 260}}, 1, kDecal);
  EXPECT_GT(flat.inside, 10000);
  EXPECT_EQ(flat.shown, flat.inside);
  const Coverage hidden = coverage(px, {{110, 110}, {130, 110}, {130, 290}, {110, 290}}, 0, kBehind);
  EXPECT_EQ(hidden.shown, 0);

  // Perspective: the decal's projected quad is covered everywhere inside.
  const std::vector<std::array<double, 2>> decal = {screen(-1, -1.05f, -3), screen(-1, -1.05f, -6),
                                                    screen(1, -1.05f, -6), screen(1, -1.05f, -3)};
  const Coverage floor = coverage(px, decal, 1.5, kDecal);
  EXPECT_GT(floor.inside, 2000);
  EXPECT_EQ(floor.shown, floor.inside);
  const Coverage below = coverage(px, {screen(-0.5f, -1.05f, -7), screen(-0.5f, -1.05f, -10),
                                       screen(0.5f, -1.05f, -10), screen(0.5f, -1.05f, -7)},
                                  0, kBehind);
  EXPECT_EQ(below.shown, 0);

  // The same near the eye, where the stored depths are largest and coarsest.
  dev->begin_frame();
  corvath::testing::SetUpColouredQuads();
  GXSetZMode(true, 3, true);
  perspective();
  GXFlush();
  raw_floor_quad(1, -0.25f, -0.51f, -1.6f, kFloor);
  GXSetCoPlanar(true);
  raw_floor_quad(0.3f, -0.2625f, -0.55f, -0.9f, kDecal);
  GXSetCoPlanar(false);
  GXDrawDone();
  const std::vector<std::uint8_t> near = dev->end_frame();
  const Coverage close = coverage(near, {screen(-0.3f, -0.2625f, -0.55f), screen(-0.3f, -0.2625f, -0.9f),
                                         screen(0.3f, -0.2625f, -0.9f), screen(0.3f, -0.2625f, -0.55f)},
                                  1.5, kDecal);
  EXPECT_GT(close.inside, 2000);
  EXPECT_EQ(close.shown, close.inside);
}
