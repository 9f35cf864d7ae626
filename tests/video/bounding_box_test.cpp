// The software bounding box against a python3 float32 reference of the same
// projection (numpy's float32 rounds each step as the bridge must), with the
// clamping, behind-the-eye and matrix-slot cases; and GXBegin's raw recording.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "halden/gfx/gx_state.h"
#include "runtime/video/frame_presentation.h"
#include "runtime/video/gx_immediate_mode.h"
#include "runtime/video/gx_replacements.h"
#include "runtime/video/gx_stream.h"
#include "runtime/video/gx_transform_replacements.h"
#include "tests/support/process.h"
#include "tests/video/video_test_support.h"

namespace {

// One point per line: matrix (12), projection p0-p4, viewport x y w h, position x y z; prints "sx sy" or "none".
constexpr const char* kReference = R"py(
import sys
import numpy as np
f = np.float32
for line in sys.stdin:
    v = [f(float.fromhex(t)) for t in line.split()]
    m, p, vp, pos = v[0:12], v[12:17], v[17:21], v[21:24]
    view = [m[4*r] * pos[0] + m[4*r+1] * pos[1] + m[4*r+2] * pos[2] + m[4*r+3] for r in range(3)]
    if p[0] == 0:
        if view[2] >= f(-1e-6):
            print("none"); continue
        cx = p[1] * view[0] + p[2] * view[2]; cy = p[3] * view[1] + p[4] * view[2]; w = -view[2]
    else:
        cx = p[1] * view[0] + p[2]; cy = p[3] * view[1] + p[4]; w = f(1)
    inv = f(1) / w
    sx = (cx * f(0.5) * inv + f(0.5)) * vp[2] + vp[0]
    sy = vp[1] - (cy * f(0.5) * inv - f(0.5)) * vp[3]
    clamp = lambda s: 0 if not s > -2048 else 1023 if s > 2048 else min(max(int(s), 0), 1023)
    print(clamp(sx), clamp(sy))
)py";

std::string Hex(float f) {
  char text[32];
  std::snprintf(text, sizeof text, "%a", double(f));
  return text;
}

class BoundingBox : public video_test::VideoTest {
 protected:
  void SetUp() override {
    VideoTest::SetUp();
    std::memset(g_pnMtx, 0, sizeof g_pnMtx);
    g_currentPnMtx = 0;
    g_vertexPnMtx = 0xFFFFFFFFu;
  }
};

TEST_F(BoundingBox, PointsLandWhereTheFloat32ReferencePutsThem) {
  std::mt19937 rng(109);
  std::uniform_real_distribution<float> m(-2.0f, 2.0f), coord(-300.0f, 300.0f);
  struct Point {
    float matrix[12], projection[5], viewport[4], position[3];
  };
  std::vector<Point> points;
  for (int i = 0; i < 200; ++i) {
    Point p{};
    for (float& v : p.matrix) v = m(rng);
    const bool perspective = i % 2 == 0;
    p.projection[0] = perspective ? 0.0f : 1.0f;
    for (int k = 1; k < 5; ++k) p.projection[k] = m(rng) * (perspective ? 1.0f : 0.01f);
    const float viewport[4] = {float(rng() % 50), float(rng() % 50), 640.0f, 480.0f};
    std::memcpy(p.viewport, viewport, sizeof viewport);
    for (float& v : p.position) v = coord(rng);
    points.push_back(p);
  }
  // At view depth 0, behind the eye, and far off either edge.
  points.push_back({{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, {0, 1, 0, 1, 0}, {0, 0, 640, 480}, {1, 1, 0}});
  points.push_back({{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, {0, 1, 0, 1, 0}, {0, 0, 640, 480}, {1, 1, 5}});
  points.push_back({{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, {1, 1, 0, 1, 0}, {0, 0, 640, 480}, {-9, 9, 0}});
  points.push_back({{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, {1, 1, 0, 1, 0}, {0, 0, 640, 480}, {9, -9, 0}});
  std::ostringstream in;
  for (const Point& p : points) {
    for (float v : p.matrix) in << Hex(v) << ' ';
    for (float v : p.projection) in << Hex(v) << ' ';
    for (float v : p.viewport) in << Hex(v) << ' ';
    for (float v : p.position) in << Hex(v) << ' ';
    in << '\n';
  }
  const auto r = corvath::testing::RunProcess({"/usr/bin/python3", "-c", kReference}, in.str());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream out(r.out);
  for (const Point& p : points) {
    std::string first;
    out >> first;
    std::memcpy(g_pnMtx[0], p.matrix, sizeof p.matrix);
    std::memcpy(g_projectionVector, p.projection, sizeof p.projection);
    std::memcpy(g_viewportState, p.viewport, sizeof p.viewport);
    QxmBBoxClear();
    QxmBBoxPosition(p.position, 3);
    uint16_t left, top, right, bottom;
    QxmBBoxRead(left, top, right, bottom);
    if (first == "none") {
      EXPECT_EQ(left, 1023);
      EXPECT_EQ(top, 1023);
      EXPECT_EQ(right, 0);
      EXPECT_EQ(bottom, 0);
      continue;
    }
    int sy = 0;
    out >> sy;
    EXPECT_EQ(left, std::stoi(first));
    EXPECT_EQ(right, std::stoi(first));
    EXPECT_EQ(top, sy);
    EXPECT_EQ(bottom, sy);
  }
}

// The guest's read joins the software box with the renderer's: the renderer's
// alone when the software box is empty, the union when both hold points, the
// software box alone when the renderer's is empty.
TEST_F(BoundingBox, ReadJoinsTheRenderersBox) {
  const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  const float ortho[5] = {1, 1, 0, 1, 0}, viewport[4] = {0, 0, 640, 480};
  std::memcpy(g_pnMtx[0], identity, sizeof identity);
  std::memcpy(g_projectionVector, ortho, sizeof ortho);
  std::memcpy(g_viewportState, viewport, sizeof viewport);
  struct Case {
    bool softwarePoint;  // the origin: (320, 240)
    halden::gx::BoundingBox host;
    uint16_t left, top, right, bottom;
  };
  const Case cases[] = {
      {false, {100, 200, 50, 60}, 100, 50, 200, 60},
      {true, {100, 200, 50, 60}, 100, 50, 320, 240},
      {true, {400, 500, 300, 310}, 320, 240, 500, 310},
      {true, {1023, 0, 1023, 0}, 320, 240, 320, 240},
      {true, {200, 100, 50, 60}, 320, 240, 320, 240},  // left past right: not a box
      {false, {1023, 0, 1023, 0}, 1023, 1023, 0, 0},
  };
  constexpr uint32_t kOut = 0x80400000;
  for (const Case& c : cases) {
    QxmBBoxClear();
    const float origin[3] = {0, 0, 0};
    if (c.softwarePoint) QxmBBoxPosition(origin, 3);
    halden::gx::g_gxState.boundingBox = c.host;
    GX__ReadBoundingBox_QXM(kOut, kOut + 2, kOut + 4, kOut + 6);
    EXPECT_EQ(Memory::Read16(kOut), c.left);
    EXPECT_EQ(Memory::Read16(kOut + 2), c.top);
    EXPECT_EQ(Memory::Read16(kOut + 4), c.right);
    EXPECT_EQ(Memory::Read16(kOut + 6), c.bottom);
  }
}

TEST_F(BoundingBox, MatrixIndexOfAVertexPicksTheSlotForOnePositionOnly) {
  g_projectionVector[0] = 1, g_projectionVector[1] = 1, g_projectionVector[2] = 0;
  g_projectionVector[3] = 1, g_projectionVector[4] = 0;
  const float viewport[4] = {0, 0, 640, 480};
  std::memcpy(g_viewportState, viewport, sizeof viewport);
  // Slot 0 leaves points where they are; slot 2 moves them by 0.5 along x.
  for (int s : {0, 2})
    for (int i = 0; i < 3; ++i) g_pnMtx[s][i][i] = 1.0f;
  g_pnMtx[2][0][3] = 0.5f;
  const float origin[3] = {0, 0, 0};
  // Not yet cleared: nothing is gathered.
  QxmBBoxPosition(origin, 3);
  uint16_t l, t, r, b;
  QxmBBoxClear();
  QxmBBoxVertexMatrix(6);  // index byte 6: slot 2
  QxmBBoxPosition(origin, 3);
  QxmBBoxRead(l, t, r, b);
  EXPECT_EQ(l, 480);
  EXPECT_EQ(r, 480);
  QxmBBoxPosition(origin, 2);  // no index byte since: the current matrix, slot 0
  QxmBBoxRead(l, t, r, b);
  EXPECT_EQ(l, 320);
  EXPECT_EQ(r, 480);
  EXPECT_EQ(t, 240);
  EXPECT_EQ(b, 240);
}

TEST_F(BoundingBox, BeginWhileRecordingRawStoresTheDrawHeader) {
  constexpr uint32_t kBuffer = 0x80780000;
  std::memset(Memory::GetPointer(kBuffer, 32), 0xEE, 32);
  g_dlRecordState = {kBuffer, 32, kBuffer, 0, 1};
  GX__Begin_8016f0f0(0x98, 2, 300);
  EXPECT_EQ(g_dlRecordState.written, 3u);
  const uint8_t* p = Memory::GetPointer(kBuffer, 4);
  EXPECT_EQ(p[0], 0x9A);
  EXPECT_EQ(p[1], 0x01);
  EXPECT_EQ(p[2], 0x2C);
  EXPECT_EQ(p[3], 0xEE);
  EXPECT_EQ(g_hleGxState.inPrimitive, 0);
  g_dlRecordState = {};
}

}  // namespace
