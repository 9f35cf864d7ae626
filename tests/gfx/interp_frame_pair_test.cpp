// Frame interpolation in real frames on OpenGL ES: a test uniform builder
// records five draws per frame through the renderer's own staging; after the
// second frame the shared uniform buffer, copied to a mappable buffer, holds
// the extra frames' blended matrices, checked against interp_reference.py.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "halden/gfx/device.h"
#include "halden/gfx/frame.h"
#include "halden/gfx/frame_worker.h"
#include "halden/gx/command_processor.h"
#include "halden/gx_api.h"
#include "halden/gfx/gx_state.h"
#include "halden/halden.h"
#include "halden/webgpu/device.h"
#include "tests/support/gx_pixel_space.h"
#include "tests/support/process.h"
#include "tests/support/renderer_readback.h"

using namespace halden::gx;
namespace hw = halden::webgpu;
using halden::gfx::Range;

namespace {

// The test's block: projection, ten position matrices, ten normal matrices.
constexpr std::uint64_t kProj = 0, kPos = 64, kNrm = 64 + 480,
                        kBlock = 64 + 960;

Mat3x4 TurnZ(float degrees, float scale, float mirror, float x) {
  const double r = degrees * M_PI / 180;
  const float c = float(std::cos(r)), s = float(std::sin(r));
  // The mirror flips the first column.
  return {{{mirror * scale * c, -s * scale, 0, x},
           {mirror * scale * s, c * scale, 0, 0},
           {0, 0, scale, 0}}};
}

Mat3x4 At(float x, float y) {
  return {{{1, 0, 0, x}, {0, 1, 0, y}, {0, 0, 1, 0}}};
}

struct Recorded {
  Mat3x4 older, newer; // slot 0 (non-indexed) or each slot
  std::vector<Mat3x4> olderSlots, newerSlots; // indexed draw only
  InterpolationRecord ranges;
  bool indexed = false, refused = false;
};

// Frame f's draws: three rigid (scales 1, 2, mirror), one indexed with three
// slots, one turning 120 degrees per frame.
std::vector<Mat3x4> Positions(int f) {
  return {TurnZ(10 + 60.0f * f, 1, 1, 5 + 30.0f * f),
          TurnZ(-20 + 60.0f * f, 2, 1, -40 + 30.0f * f),
          TurnZ(45 + 60.0f * f, 1, -1, 30.0f * f), TurnZ(120.0f * f, 1, 1, 0)};
}
std::vector<Mat3x4> Slots(int f) {
  return {At(4.0f * f, 0), At(10 + 8.0f * f, 1), At(-3, 2 - 6.0f * f)};
}
float ProjectionElement(int f) { return 0.25f + 0.75f * f; }

InterpolationRecord RecordDraw(std::uint64_t key, int f, bool indexed,
                               std::uint16_t mask) {
  halden::gfx::MappedUniform block =
      halden::gfx::map_uniform(std::uint32_t(kBlock));
  std::vector<std::uint8_t> bytes(kBlock);
  float proj[4][4] = {{1, 0, 0, 0},
                      {0, 1, 0, 0},
                      {0, 0, 1, ProjectionElement(f)},
                      {0, 0, 0, 1}};
  std::memcpy(bytes.data() + kProj, proj, sizeof proj);
  for (int i = 0; i < 10; ++i) {
    std::memcpy(bytes.data() + kPos + 48 * i, &g_gxState.pnMtx[i].pos,
                sizeof(Mat3x4));
    std::memcpy(bytes.data() + kNrm + 48 * i, &g_gxState.pnMtx[i].nrm,
                sizeof(Mat3x4));
  }
  block.buffer.append(bytes.data(), bytes.size());
  InterpolatedUniformLayout layout;
  layout.data = block.buffer.data;
  layout.size = kBlock;
  layout.projOffset = kProj;
  layout.postexOffset = kPos;
  layout.nrmOffset = kNrm;
  layout.currentPnMtx = 0;
  layout.pnMtxIndexed = indexed;
  FrameInterpolationDrawIdentity identity;
  identity.combined = key;
  identity.pipelineHash = 0x9000 + key;
  return record_interpolation_draw(identity, proj, mask, layout);
}

std::vector<InterpolationRecord> RecordFrame(int f) {
  std::vector<InterpolationRecord> out;
  const std::vector<Mat3x4> positions = Positions(f);
  g_gxState.currentPnMtx = 0;
  for (std::size_t d = 0; d < positions.size(); ++d) {
    if (d == 3) {
      const std::vector<Mat3x4> slots = Slots(f);
      for (int i = 0; i < 3; ++i)
        g_gxState.pnMtx[i].pos = g_gxState.pnMtx[i].nrm = slots[i];
      out.push_back(RecordDraw(100, f, true, 0b111));
    }
    g_gxState.pnMtx[0].pos = g_gxState.pnMtx[0].nrm = positions[d];
    out.push_back(RecordDraw(d < 3 ? 10 + d : 200, f, false, 1));
  }
  return out; // rigid 0..2, indexed, 120-degree draw
}

std::vector<std::uint8_t> ReadUniforms(std::uint64_t size) {
  const hw::Procs &w = hw::LoadedProcs();
  WGPUBufferDescriptor desc{};
  desc.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
  desc.size = size;
  hw::Buffer out(w.DeviceCreateBuffer(hw::g_device, &desc));
  hw::CommandEncoder encoder(
      w.DeviceCreateCommandEncoder(hw::g_device, nullptr));
  w.CommandEncoderCopyBufferToBuffer(
      encoder.get(), halden::gfx::shared_buffer(halden::gfx::kUniform), 0,
      out.get(), 0, size);
  return corvath::testing::MapAfter(encoder, out.get(), size);
}

Mat3x4 MatrixAt(const std::vector<std::uint8_t> &uniforms, std::uint64_t word,
                std::uint64_t offset) {
  const Range r = std::bit_cast<Range>(word);
  Mat3x4 m{};
  if (r.offset + offset + sizeof m <= uniforms.size())
    std::memcpy(&m, uniforms.data() + r.offset + offset, sizeof m);
  return m;
}

// The x centroid of the red pixels of an RGBA8 texture; -1 when there are none.
double RedCentroidX(WGPUTexture texture) {
  if (!texture)
    return -1;
  std::uint32_t width = 0, height = 0;
  const std::vector<std::uint8_t> bytes =
      corvath::testing::ReadTexels(texture, width, height);
  const std::uint32_t row = width * 4;
  double sum = 0, count = 0;
  for (std::uint32_t y = 0; y < height && !bytes.empty(); ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t *p = bytes.data() + std::size_t(y) * row + x * 4;
      if (p[0] > 128 && p[1] < 64 && p[2] < 64)
        sum += x + 0.5, ++count;
    }
  return count ? sum / count : -1;
}

std::string Row(const char *kind, double t, const Mat3x4 &a, const Mat3x4 &b) {
  std::ostringstream s;
  s.precision(9);
  s << kind << ' ' << t;
  for (const Mat3x4 *m : {&a, &b})
    for (const auto &row : *m)
      for (float v : row)
        s << ' ' << v;
  return s.str();
}

bool Start() {
  HaldenConfig cfg{};
  cfg.appName = "Corvath frame interpolation";
  cfg.desiredBackend = HALDEN_BACKEND_OPENGLES;
  cfg.windowWidth = 640;
  cfg.windowHeight = 480;
  cfg.logLevel = HALDEN_LOG_INFO;
  const HaldenInfo info = halden_initialize(0, nullptr, &cfg);
  if (info.error || info.backend != HALDEN_BACKEND_OPENGLES)
    return false;
  halden_set_vsync(false);
  GXInit(nullptr, 0);
  return true;
}

} // namespace

TEST(InterpFramePair, ExtraFramesHoldTheBlendedMatricesOfTheSecondFrame) {
  ASSERT_TRUE(Start());
  halden_set_frame_interpolation_fps(180);
  EXPECT_EQ(halden_get_frame_interpolation_fps(), 180u);

  std::vector<InterpolationRecord> ranges;
  for (int f = 0; f < 2; ++f) {
    halden_update();
    ASSERT_TRUE(halden_begin_frame());
    // The draws' identities carry the viewport: the same one every frame.
    g_gxState.logicalViewport = {0, 0, 640, 480, 0, 1};
    ranges = RecordFrame(f);
    halden_end_frame();
  }
  const std::uint32_t *stats = halden_get_stats();
  EXPECT_EQ(stats[9], 3u); // two extra frames and the real one
  EXPECT_EQ(stats[10], 2u);
  HaldenFrameInterpolationDiagnostics d{};
  halden_get_frame_interpolation_diagnostics(&d);
  EXPECT_EQ(d.targetFps, 180u);
  EXPECT_EQ(d.allowedExtraFrames, 2u);
  EXPECT_EQ(d.extraFrames, 2u);
  EXPECT_EQ(d.candidates, 5u);
  EXPECT_EQ(d.matchable, 5u);
  EXPECT_EQ(d.matches, 5u);

  std::uint64_t end = 0;
  for (const InterpolationRecord &r : ranges)
    for (int k = 0; k < 2; ++k) {
      const Range range = std::bit_cast<Range>(r.words[k]);
      ASSERT_GE(range.size, kBlock)
          << "every draw has a copy for both extra frames";
      end = std::max<std::uint64_t>(end, range.offset + range.size);
      EXPECT_EQ(r.words[2], 0u);
    }
  const std::vector<std::uint8_t> uniforms =
      ReadUniforms((end + 255) & ~std::uint64_t{255});
  ASSERT_FALSE(uniforms.empty()) << "the uniform buffer could not be read back";

  // What the reference blends: per extra frame, each rigid draw's position
  // and normal matrix, each indexed slot, and the 120-degree draw.
  const std::vector<Mat3x4> older = Positions(0), newer = Positions(1);
  const std::vector<Mat3x4> olderSlots = Slots(0), newerSlots = Slots(1);
  struct Check {
    std::size_t draw;
    std::uint64_t offset;
    std::string name;
  };
  std::vector<Check> checks;
  std::string input;
  for (int k = 1; k <= 2; ++k) {
    const double t = k / 3.0;
    for (std::size_t d = 0; d < 3; ++d)
      for (std::uint64_t at : {kPos, kNrm}) {
        checks.push_back({d, at,
                          "rigid " + std::to_string(d) +
                              (at == kPos ? " position" : " normal")});
        input += Row("rigid", t, older[d], newer[d]) + "\n";
      }
    for (int s = 0; s < 3; ++s) {
      checks.push_back({3, kPos + 48 * s, "indexed slot " + std::to_string(s)});
      input += Row("indexed", t, olderSlots[s], newerSlots[s]) + "\n";
    }
    checks.push_back({4, kPos, "120-degree draw"});
    input += Row("rigid", t, older[3], newer[3]) + "\n";
  }
  const auto r = corvath::testing::RunProcess(
      {DEBIAN_PYTHON3,
       std::string(CORVATH_TEST_SOURCE_ROOT) + "/gfx/interp_reference.py"},
      input);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream lines(r.out);
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const Check &c = checks[i];
    const int k = i < checks.size() / 2 ? 1 : 2;
    std::string verdict;
    double expected[12];
    lines >> verdict;
    for (double &v : expected)
      lines >> v;
    ASSERT_TRUE(lines) << "reference ended early at " << c.name;
    EXPECT_EQ(verdict, c.draw == 4 ? "refused" : "ok") << c.name;
    const Mat3x4 got =
        MatrixAt(uniforms, ranges[c.draw].words[k - 1], c.offset);
    for (int e = 0; e < 12; ++e)
      EXPECT_NEAR(got[e / 4][e % 4], expected[e],
                  1e-5 * std::max(1.0, std::fabs(expected[e])))
          << c.name << " in extra frame " << k << ", element " << e;
  }

  // The rigid draws turned 19.79 and 40.21 degrees (nlerp is not uniform in
  // angle) and moved 10 and 20 units; the 120-degree draw kept its newer
  // matrix.
  const double turned[2] = {19.79, 40.21};
  for (int k = 1; k <= 2; ++k) {
    for (std::size_t d = 0; d < 3; ++d) {
      const Mat3x4 m = MatrixAt(uniforms, ranges[d].words[k - 1], kPos);
      // The second column is (-sin, cos) times the scale, mirrored or not.
      const double angle = std::atan2(-m[0][1], m[1][1]) * 180 / M_PI;
      const double start =
          std::atan2(-older[d][0][1], older[d][1][1]) * 180 / M_PI;
      EXPECT_NEAR(std::remainder(angle - start, 360.0), turned[k - 1], 0.01)
          << "rigid " << d << " frame " << k;
      EXPECT_NEAR(m[0][3] - older[d][0][3], 10.0 * k, 1e-4)
          << "rigid " << d << " frame " << k;
    }
    const Mat3x4 kept = MatrixAt(uniforms, ranges[4].words[k - 1], kPos);
    for (int e = 0; e < 12; ++e)
      EXPECT_EQ(kept[e / 4][e % 4], newer[3][e / 4][e % 4]) << "element " << e;
    // The projection lerped element by element.
    const Range range = std::bit_cast<Range>(ranges[3].words[k - 1]);
    float element = 0;
    std::memcpy(&element, uniforms.data() + range.offset + kProj + 4 * 11,
                sizeof element);
    EXPECT_NEAR(element,
                ProjectionElement(0) +
                    (ProjectionElement(1) - ProjectionElement(0)) * k / 3.0,
                1e-6);
  }
  halden_shutdown();
}

// The red centroid of the last extra and the last real picture presented,
// read from the surface texture before its present.
double g_presentedCentroid[2] = {-1, -1};
void ObservePresent(bool interpolated, WGPUTexture surfaceTexture) {
  g_presentedCentroid[interpolated ? 0 : 1] = RedCentroidX(surfaceTexture);
}

// A quad moving 64 px per frame at 120 Hz: the one extra frame, read from the
// surface it is presented on, shows it halfway, 32 px along.
TEST(InterpFramePair, QuadHalfwayInTheExtraFrame) {
  const corvath::testing::ProcessResult r = corvath::testing::RunInChild([] {
    if (!Start())
      return 2;
    halden_set_frame_interpolation_fps(120);
    halden::frames::set_present_observer_for_testing(ObservePresent);
    GXSetCopyClear({0, 0, 0, 255}, 0xFFFFFF);
    double centroids[3] = {-1, -1,
                           -1}; // real frame 1, extra frame, real frame 2
    for (int f = 0; f < 2; ++f) {
      halden_update();
      if (!halden_begin_frame())
        return 3;
      corvath::testing::GxPixelSpace();
      corvath::testing::GxPassVertexColour();
      corvath::testing::GxDirectColourVertices();
      const float moved[3][4] = {
          {1, 0, 0, 64.0f * f}, {0, 1, 0, 0}, {0, 0, 1, 0}};
      GXLoadPosMtxImm(moved, 0);
      corvath::testing::GxColourQuad(100, 200, 180, 280, 255, 0, 0);
      GXFlush();
      halden_end_frame();
      if (halden_get_stats()[10] != 1)
        return 4;
      if (f == 0)
        centroids[0] = g_presentedCentroid[1];
    }
    centroids[1] = g_presentedCentroid[0];
    centroids[2] = g_presentedCentroid[1];
    halden::frames::set_present_observer_for_testing(nullptr);
    std::printf("centroids %.3f %.3f %.3f\n", centroids[0], centroids[1],
                centroids[2]);
    halden_shutdown();
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0) << r.err;
  double c[3] = {-1, -1, -1};
  const std::size_t at = r.out.find("centroids ");
  ASSERT_NE(at, std::string::npos) << r.out;
  std::istringstream(r.out.substr(at + 10)) >> c[0] >> c[1] >> c[2];
  ASSERT_GE(c[0], 0) << r.out;
  // The surface letterboxes the 640x528 target into 640x480, so distances are
  // measured in units of the real frames' 64 px move.
  ASSERT_GT(c[2] - c[0], 50) << r.out;
  EXPECT_NEAR(64 * (c[1] - c[0]) / (c[2] - c[0]), 32, 1) << r.out;
}
