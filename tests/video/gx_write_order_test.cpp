// SDK calls and the game's own gather-pipe stores writing the same BP, CP or
// XF register land in program order: after GXDrawDone the GX state holds the
// last write (a register the SDK defers, after the next draw), and that draw,
// stored into the pipe, shows it on GL ES (llvmpipe).
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "halden/gfx/gx_state.h"
#include "halden/gx_api.h"
#include "runtime/video/gx_fifo_bridge.h"
#include "runtime/video/gx_replacements.h"
#include "runtime/video/gx_stream.h"
#include "tests/gx/gx_gpu_device.h"
#include "tests/support/gpu_required.h"
#include "tests/support/gx_pixel_space.h"
#include "tests/video/gx_bridge_test_support.h"
#include "tests/video/video_test_support.h"

namespace {

constexpr int kW = 640, kH = 480;
constexpr uint32_t kGuestColour = 0x80300000, kGuestMatrix = 0x80300100, kGuestOut = 0x80300200;

// The register each case writes, and who writes it in which order.
// The TEV stage count lives in genMode, which the SDK defers to the next draw.
enum class Reg { TevColour, TevStages, PositionFormat, PositionMatrix };
enum class Writer { Sdk, Pipe };

// Stores as the game makes them: (value, bytes).
using Stores = std::vector<std::pair<uint32_t, int>>;

void Deliver(const Stores& stores, bool burst) {
  if (!burst) {
    for (const auto& [v, n] : stores) {
      if (n == 1) GX_HLE_FIFO_Write8(uint8_t(v));
      else if (n == 2) GX_HLE_FIFO_Write16(uint16_t(v));
      else GX_HLE_FIFO_Write32(v);
    }
    return;
  }
  std::vector<uint8_t> bytes;
  for (const auto& [v, n] : stores)
    for (int k = n - 1; k >= 0; --k) bytes.push_back(uint8_t(v >> (8 * k)));
  GX_HLE_FIFO_WriteBurst(bytes.data(), uint32_t(bytes.size()));
}

// Each register's three values: what the set-up leaves, what the SDK call
// writes and what the pipe writes.
struct Rgba {
  uint8_t r, g, b, a;
};
constexpr Rgba kColours[3] = {{0x40, 0x40, 0x40, 0xFF}, {0xFF, 0x20, 0x00, 0xFF}, {0x10, 0x90, 0xE0, 0xFF}};
constexpr uint32_t kFracs[3] = {2, 0, 1};
constexpr float kShifts[3][2] = {{0, 200}, {0, 0}, {300, 0}};
constexpr uint32_t kStages[3] = {1, 2, 3};
// TEV registers 1 to 3, which stages 0 to 2 give.
constexpr Rgba kStageColours[3] = {{0x30, 0xC0, 0x50, 0xFF}, {0xC0, 0x30, 0xA0, 0xFF}, {0x50, 0x50, 0xF0, 0xFF}};
constexpr Rgba kQuadColour = kStageColours[0];

void SdkWrite(Reg reg, int which) {
  switch (reg) {
    case Reg::TevColour: {
      const Rgba c = kColours[which];
      Memory::Write32(kGuestColour, uint32_t(c.r) << 24 | uint32_t(c.g) << 16 | uint32_t(c.b) << 8 | c.a);
      GX__SetTevColor_80171e10(1, kGuestColour);
      break;
    }
    case Reg::TevStages: GX__SetNumTevStages_801722a8(kStages[which]); break;
    case Reg::PositionFormat: GX__SetVtxAttrFmt_8016dc68(0, GX_VA_POS, GX_POS_XYZ, GX_S16, kFracs[which]); break;
    case Reg::PositionMatrix: {
      const float m[12] = {1, 0, 0, kShifts[which][0], 0, 1, 0, kShifts[which][1], 0, 0, 1, 0};
      for (int i = 0; i < 12; ++i) Memory::Write32(kGuestMatrix + 4 * i, std::bit_cast<uint32_t>(m[i]));
      GX__LoadPosMtxImm_8017310c(kGuestMatrix, 0);
      break;
    }
  }
}

// The same value as the console's packets: TEV register 1's red-alpha and
// blue-green words, format 0's first attribute word, position matrix 0.
Stores PipePackets(Reg reg, int which) {
  switch (reg) {
    case Reg::TevColour: {
      const Rgba c = kColours[which];
      return {{0x61, 1}, {0xE2u << 24 | uint32_t(c.a) << 12 | c.r, 4},
              {0x61, 1}, {0xE3u << 24 | uint32_t(c.g) << 12 | c.b, 4}};
    }
    case Reg::TevStages:
      // No texture coordinates, colour channels or culling; the stage count less one at bit 10.
      return {{0x61, 1}, {0x00u << 24 | (kStages[which] - 1) << 10, 4}};
    case Reg::PositionFormat:
      // Position XYZ (bit 0), S16 (type 3 at bit 1), the fraction at bit 4.
      return {{0x08, 1}, {0x70, 1}, {1u | 3u << 1 | kFracs[which] << 4, 4}};
    case Reg::PositionMatrix: {
      Stores s = {{0x10, 1}, {11u << 16 | 0x0000, 4}};
      const float m[12] = {1, 0, 0, kShifts[which][0], 0, 1, 0, kShifts[which][1], 0, 0, 1, 0};
      for (float f : m) s.push_back({std::bit_cast<uint32_t>(f), 4});
      return s;
    }
  }
  return {};
}

// What the register reads as value `which`, from the GX state after GXDrawDone.
void ExpectState(Reg reg, int which) {
  const halden::gx::GXState& s = halden::gx::g_gxState;
  switch (reg) {
    case Reg::TevColour: {
      const Rgba c = kColours[which];
      const float want[4] = {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f};
      for (int i = 0; i < 4; ++i) EXPECT_NEAR(s.colorRegs[1][i], want[i], 1e-6f) << "component " << i;
      break;
    }
    case Reg::TevStages: EXPECT_EQ(s.numTevStages, kStages[which]); break;
    case Reg::PositionFormat:
      // As the game's GXGetVtxAttrFmt reads it.
      GX__GetVtxAttrFmt_8016e04c(0, GX_VA_POS, kGuestOut, kGuestOut + 4, kGuestOut + 8);
      EXPECT_EQ(Memory::Read32(kGuestOut + 4), uint32_t(GX_S16));
      EXPECT_EQ(GuestRead8(kGuestOut + 8), kFracs[which]);
      break;
    case Reg::PositionMatrix:
      EXPECT_EQ(s.pnMtx[0].pos[0][3], kShifts[which][0]);
      EXPECT_EQ(s.pnMtx[0].pos[1][3], kShifts[which][1]);
      break;
  }
}

// A quad from (80, 80) to (160, 160) at fraction 0, stored into the pipe as
// S16 positions; with fraction f it covers [80, 160] / 2^f.
constexpr int16_t kQuad[4][2] = {{80, 80}, {160, 80}, {160, 160}, {80, 160}};

void PipeQuad() {
  Stores s = {{0x80, 1}, {4, 2}};
  for (const auto& v : kQuad) s.insert(s.end(), {{uint16_t(v[0]), 2}, {uint16_t(v[1]), 2}, {0, 2}});
  Deliver(s, false);
}

struct Rect {
  int x0, y0, x1, y1;
};
Rect Covered(Reg reg, int which) {
  const int d = reg == Reg::PositionFormat ? int(kFracs[which]) : 0;
  const int dx = reg == Reg::PositionMatrix ? int(kShifts[which][0]) : 0;
  const int dy = reg == Reg::PositionMatrix ? int(kShifts[which][1]) : 0;
  return {(80 >> d) + dx, (80 >> d) + dy, (160 >> d) + dx, (160 >> d) + dy};
}

// Pixels a pixel or more inside the rectangle show the colour; those a pixel
// or more outside it show the background. Returns the first that does not.
std::string FirstWrongPixel(const std::vector<uint8_t>& px, Rect r, Rgba c) {
  const uint8_t* bg = &px[(size_t(kH - 2) * kW + kW - 2) * 4];
  if (bg[0] == c.r && bg[1] == c.g && bg[2] == c.b) return "the background shows the quad's colour";
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const bool in = x >= r.x0 + 1 && x < r.x1 - 1 && y >= r.y0 + 1 && y < r.y1 - 1;
      const bool out = x < r.x0 - 1 || x >= r.x1 + 1 || y < r.y0 - 1 || y >= r.y1 + 1;
      const uint8_t* p = &px[(size_t(y) * kW + x) * 4];
      const uint8_t want[3] = {in ? c.r : bg[0], in ? c.g : bg[1], in ? c.b : bg[2]};
      if ((in || out) && (p[0] != want[0] || p[1] != want[1] || p[2] != want[2]))
        return "(" + std::to_string(x) + ", " + std::to_string(y) + ") is " + std::to_string(p[0]) + " " +
               std::to_string(p[1]) + " " + std::to_string(p[2]);
    }
  return "";
}

class GxWriteOrderTest : public video_test::VideoTest {
 protected:
  static void SetUpTestSuite() {
    VideoTest::SetUpTestSuite();
    try {
      dev_ = gxtest::GpuDevice::Open(WGPUBackendType_OpenGLES, kW, kH);
    } catch (const std::exception& e) {
      unavailable_ = e.what();
    }
  }
  static void TearDownTestSuite() { dev_.reset(); }
  void SetUp() override {
    VideoTest::SetUp();
    if (!dev_) CORVATH_GPU_UNAVAILABLE("no OpenGL ES device: " << unavailable_);
  }

  // Pixel space with every z on the same plane, TEV stage n giving TEV
  // register n + 1, format 0 with direct positions.
  void SetUpScene() {
    corvath::testing::GxPixelSpace();
    const float proj[4][4] = {{2.0f / kW, 0, 0, -1}, {0, -2.0f / kH, 0, 1}, {0, 0, 0, -0.5f}, {0, 0, 0, 1}};
    GXSetProjection(proj, 1);
    GXSetNumChans(0);
    GXSetNumTexGens(0);
    GXSetNumTevStages(1);
    for (uint32_t n = 0; n < 3; ++n) {
      GXSetTevOrder(n, 0xFF, 0xFF, 0xFF);
      GXSetTevColorIn(n, 15, 15, 15, 2 + 2 * n);  // C0, C1, C2
      GXSetTevAlphaIn(n, 7, 7, 7, 1 + n);         // A0, A1, A2
      GXSetTevColorOp(n, 0, 0, 0, true, 0);
      GXSetTevAlphaOp(n, 0, 0, 0, true, 0);
      const Rgba c = kStageColours[n];
      GXSetTevColor(1 + n, GXColor{c.r, c.g, c.b, c.a});
    }
    GX__ClearVtxDesc_8016dc34();
    GX__SetVtxDesc_8016d3a4(GX_VA_POS, GX_DIRECT);
    GX__SetVtxAttrFmt_8016dc68(0, GX_VA_POS, GX_POS_XYZ, GX_S16, 0);
  }

  static inline std::unique_ptr<gxtest::GpuDevice> dev_;
  static inline std::string unavailable_;
};

TEST_F(GxWriteOrderTest, TheLastWriteWinsAtTheNextDraw) {
  struct Order {
    const char* name;
    std::vector<Writer> writers;
  };
  const Order orders[] = {
      {"SDK then pipe", {Writer::Sdk, Writer::Pipe}},
      {"pipe then SDK", {Writer::Pipe, Writer::Sdk}},
      // The pipe's repeat of its own last value after the SDK changed it.
      {"pipe, SDK, pipe", {Writer::Pipe, Writer::Sdk, Writer::Pipe}},
  };
  const std::pair<Reg, const char*> regs[] = {
      {Reg::TevColour, "BP TEV colour"},
      {Reg::TevStages, "BP TEV stage count"},
      {Reg::PositionFormat, "CP vertex format"},
      {Reg::PositionMatrix, "XF matrix"}};
  for (const auto& [reg, regName] : regs)
    for (const Order& order : orders)
      for (const bool burst : {false, true}) {
        SCOPED_TRACE(std::string(regName) + ", " + order.name + (burst ? ", pipe as a burst" : ", pipe as stores"));
        video_test::ResetGxBridge();
        GXInit(nullptr, 0);
        dev_->begin_frame();
        SetUpScene();
        SdkWrite(reg, 0);  // the set-up's value
        GXFlush();
        GXDrawDone();
        for (const Writer w : order.writers) {
          if (w == Writer::Sdk) SdkWrite(reg, 1);
          else Deliver(PipePackets(reg, 2), burst);
        }
        const int last = order.writers.back() == Writer::Sdk ? 1 : 2;
        GXDrawDone();
        // A deferred register reaches the state with the draw.
        if (reg != Reg::TevStages) ExpectState(reg, last);
        PipeQuad();
        GXDrawDone();
        if (reg == Reg::TevStages) ExpectState(reg, last);
        if (reg == Reg::PositionFormat) {
          EXPECT_EQ(halden::gx::g_gxState.vtxFmts[0][GX_VA_POS].frac, kFracs[last]);
        }
        const std::vector<uint8_t> px = dev_->end_frame();
        const auto errors = dev_->take_errors();
        EXPECT_TRUE(errors.empty()) << errors.front();
        ASSERT_EQ(px.size(), size_t(kW) * kH * 4);
        const Rgba colour = reg == Reg::TevColour   ? kColours[last]
                            : reg == Reg::TevStages ? kStageColours[kStages[last] - 1]
                                                    : kQuadColour;
        EXPECT_EQ(FirstWrongPixel(px, Covered(reg, last), colour), "");
      }
}

}  // namespace
