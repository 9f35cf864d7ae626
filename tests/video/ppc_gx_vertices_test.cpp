// Vertices that real PowerPC code stored mean, once the bridge has decoded
// them, exactly what that code meant: positions as the bounding box receives
// them and colours as the host receives them.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/video/frame_presentation.h"
#include "runtime/video/gx_fifo_bridge.h"
#include "runtime/video/gx_replacements.h"
#include "runtime/video/gx_stream.h"
#include "tests/gx/gx_test_device.h"
#include "tests/support/process.h"

namespace {
std::vector<float> g_positions;
std::vector<unsigned> g_colours;
}  // namespace

extern "C" {
void __wrap__Z15QxmBBoxPositionPKfi(const float* p, int n) {
  for (int i = 0; i < 3; ++i) g_positions.push_back(i < n ? p[i] : 0.0f);
}
void __wrap__Z10GXColor4u8hhhh(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { g_colours.insert(g_colours.end(), {r, g, b, a}); }
// The renderer refuses the raw draw, so the bridge decodes each vertex into the GX calls above.
bool __wrap__ZN6halden2gx4fifo15submit_raw_drawEjjPKhtj(uint32_t, uint32_t, const uint8_t*, uint16_t, uint32_t) {
  return false;
}
}

namespace {

TEST(GxPpcVertices, StoredVerticesDecodeToWhatThePowerPcCodeMeant) {
  const auto r = corvath::testing::RunPpc(PPC_PPC_GX_VERTICES_PATH);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  std::vector<uint8_t> stream;
  std::vector<float> positions;
  std::vector<unsigned> colours;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "stream") {
      std::string hex;
      in >> hex;
      for (size_t i = 0; i + 1 < hex.size(); i += 2) stream.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    } else if (kind == "vertex") {
      std::string x, y, z;
      unsigned c[4];
      in >> x >> y >> z >> c[0] >> c[1] >> c[2] >> c[3];
      for (const std::string& f : {x, y, z}) positions.push_back(std::strtof(f.c_str(), nullptr));
      colours.insert(colours.end(), c, c + 4);
    }
  }
  ASSERT_FALSE(stream.empty()) << r.out;
  ASSERT_EQ(positions.size(), 18u);

  gxtest::TestDevice dev;
  gxtest::reset_gx();
  g_haldenFrameActive = true;
  g_alphaCompareValid = true;
  for (bool burst : {false, true}) {
    SCOPED_TRACE(burst);
    g_positions.clear();
    g_colours.clear();
    if (burst) {
      GX_HLE_FIFO_WriteBurst(stream.data(), uint32_t(stream.size()));
    } else {
      for (uint8_t b : stream) GX_HLE_FIFO_Write8(b);
    }
    EXPECT_EQ(g_positions, positions);
    EXPECT_EQ(g_colours, colours);
  }
}

}  // namespace
