// EFB copies on GL ES (llvmpipe) at twice the logical size: four colour
// quadrants at four depths copied in four formats and brought to guest RAM,
// checked against a float32 reference of the conversions through the texel
// encoder; an asynchronous copy landing frames later; a copy drawn as a
// texture; the display copy as the present source; and a depth peek.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "halden/gfx/depth_peek.h"
#include "halden/gfx/efb_ram.h"
#include "halden/gfx/texture.h"
#include "halden/guest_memory.h"
#include "halden/gx_api.h"
#include "halden/gx/gx_fifo.h"
#include "halden/webgpu/surface.h"
#include "tests/gx/gx_gpu_device.h"
#include "tests/support/gx_pixel_space.h"

using namespace halden;
using namespace halden::gx;
namespace efb_ram = halden::gfx::efb_ram;

namespace {

std::uint8_t* guest_pages(std::size_t size) {
  const HostRange g = guest_memory_reservation();
  void* p = mmap(reinterpret_cast<void*>(g.base), size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

std::vector<std::pair<const void*, std::uint64_t>> g_notified;
void notify(const void* p, std::uint64_t n) { g_notified.emplace_back(p, n); }

struct Quadrant {
  int x0, y0, x1, y1;  // logical pixels
  std::uint8_t c[4];
  float z;
};
constexpr Quadrant kQuadrants[4] = {
    {0, 0, 320, 240, {200, 40, 90, 255}, -0.2f},
    {320, 0, 640, 240, {30, 180, 60, 255}, -0.4f},
    {0, 240, 320, 480, {70, 90, 220, 255}, -0.6f},
    {320, 240, 640, 480, {250, 250, 10, 255}, -0.8f},
};
int quadrant_at(int x, int y) { return (x >= 320 ? 1 : 0) + (y >= 240 ? 2 : 0); }

void quad(int x0, int y0, int x1, int y1, const std::uint8_t c[4], float z) {
  GXBegin(GX_QUADS, 0, 4);
  const float v[4][2] = {{float(x0), float(y0)}, {float(x1), float(y0)}, {float(x1), float(y1)}, {float(x0), float(y1)}};
  for (const auto& p : v) {
    GXPosition3f32(p[0], p[1], z);
    GXColor4u8(c[0], c[1], c[2], c[3]);
  }
  GXEnd();
}

// The float32 conversions of the copy pass.
std::uint8_t unorm(float v) { return std::uint8_t(std::floor(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f)); }
float intensity(const std::uint8_t c[4]) {
  return 0.257f * (c[0] / 255.0f) + 0.504f * (c[1] / 255.0f) + 0.098f * (c[2] / 255.0f) + 16.0f / 255.0f;
}
std::uint32_t z24(float d) {
  return std::min(std::uint32_t(std::clamp(1.0f - d, 0.0f, 1.0f) * 16777215.0f + 0.5f), 0xFFFFFFu);
}

constexpr int kCopyX = 288, kCopyY = 208, kCopySize = 64;

}  // namespace

TEST(RenderCopies, CopiesReachGuestRamTexturesAndPresentation) {
  std::uint8_t* ram = guest_pages(1 << 20);
  ASSERT_NE(ram, nullptr) << "guest memory reservation is taken";
  auto dev = gxtest::GpuDevice::Open(WGPUBackendType_OpenGLES, 1280, 960);
  dev->fbWidth = 640;
  dev->fbHeight = 480;
  gxtest::reset_gx();
  g_notified.clear();
  halden_set_guest_write_hooks(nullptr, notify);
  GXInit(nullptr, 0);
  dev->begin_frame();

  corvath::testing::GxPixelSpace();
  GXSetNumTevStages(1);
  GXSetNumTexGens(0);
  GXSetTevOrder(0, 0xFF, 0xFF, 4);
  GXSetTevOp(0, 4);  // PASSCLR
  GXClearVtxDesc();
  GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
  GXSetVtxDesc(GX_VA_CLR0, GX_DIRECT);
  GXSetVtxAttrFmt(0, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
  GXSetVtxAttrFmt(0, GX_VA_CLR0, GX_CLR_RGBA, GX_RGBA8, 0);
  GXSetVtxAttrFmt(1, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
  GXSetVtxAttrFmt(1, GX_VA_TEX0, 1, GX_F32, 0);
  GXSetZMode(true, 7, true);  // ALWAYS, writing depth
  for (const Quadrant& q : kQuadrants) quad(q.x0, q.y0, q.x1, q.y1, q.c, q.z);
  GXSetZMode(false, 7, false);
  GXSetCopyFilter(false, nullptr, false, nullptr);

  // Four formats of one 64x64 region across the centre; all wait for the flush.
  struct Copy {
    std::uint32_t format;
    std::uint8_t* dest;
  } copies[] = {{6, ram + 0x10000}, {1, ram + 0x20000}, {4, ram + 0x30000}, {0x16, ram + 0x40000}};
  GXSetTexCopySrc(kCopyX, kCopyY, kCopySize, kCopySize);
  for (const Copy& c : copies) {
    GXSetTexCopyDst(kCopySize, kCopySize, c.format, false);
    GXCopyTex(c.dest, false);
    EXPECT_TRUE(efb_ram::has_pending(c.dest)) << c.format;
  }
  // A 16x16 I8 copy inside the top-left quadrant goes asynchronous: 0xFF at once.
  std::uint8_t* small = ram + 0x50000;
  GXSetTexCopySrc(16, 16, 16, 16);
  GXSetTexCopyDst(16, 16, 1, false);
  GXCopyTex(small, false);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(small[i], 0xFF) << i;
  ASSERT_EQ(g_notified.size(), 1u);
  EXPECT_EQ(g_notified[0], (std::pair<const void*, std::uint64_t>{small, 256}));
  // An R8 copy of the top-right quadrant, later drawn through a GX_TF_I8 object.
  std::uint8_t* r8 = ram + 0x60000;
  GXSetTexCopySrc(400, 40, 32, 32);
  GXSetTexCopyDst(32, 32, 0x28, false);
  GXCopyTex(r8, false);

  ASSERT_TRUE(halden_flush_efb_copies_to_ram());
  EXPECT_FALSE(efb_ram::has_pending(nullptr));
  EXPECT_EQ(g_notified.size(), 6u);  // the four copies and the R8 one

  // The stored depth, read straight from the target, is the depth reference.
  dev->context().WaitIdle();
  const std::vector<std::uint8_t> depthBytes = dev->context().ReadTexture(dev->depth_texture(), 4);
  ASSERT_EQ(depthBytes.size(), 1280u * 960 * 4);
  const auto stored = [&](int tx, int ty) {
    float d;
    std::memcpy(&d, depthBytes.data() + (std::size_t(ty) * 1280 + tx) * 4, 4);
    return d;
  };
  for (const Copy& c : copies) {
    // The reference texels of the copy (logical texel (x, y) samples target
    // pixel (2x + 1, 2y + 1) of its 2x2 block, one quadrant each), encoded.
    std::vector<std::uint8_t> texels(kCopySize * kCopySize * 4);
    for (int y = 0; y < kCopySize; ++y)
      for (int x = 0; x < kCopySize; ++x) {
        const int lx = kCopyX + x, ly = kCopyY + y;
        const Quadrant& q = kQuadrants[quadrant_at(lx, ly)];
        std::uint8_t* t = &texels[(std::size_t(y) * kCopySize + x) * 4];
        switch (c.format) {
          case 1: {
            const std::uint8_t i = unorm(intensity(q.c));
            t[0] = t[1] = t[2] = t[3] = i;
            break;
          }
          case 0x16: {
            const std::uint32_t z = z24(stored(2 * lx + 1, 2 * ly + 1));
            t[0] = std::uint8_t(z >> 16);
            t[1] = std::uint8_t(z >> 8);
            t[2] = std::uint8_t(z);
            t[3] = 255;
            break;
          }
          default: std::memcpy(t, q.c, 3); t[3] = 255;
        }
      }
    const std::uint64_t size = efb_ram::encoded_size(c.format, kCopySize, kCopySize);
    std::vector<std::uint8_t> expected(size);
    ASSERT_TRUE(efb_ram::encode(expected.data(), size, c.format, kCopySize, kCopySize, texels.data(), kCopySize,
                                kCopySize, kCopySize * 4, efb_ram::RGBA));
    int worst = 0;
    for (std::uint64_t i = 0; i < size; ++i) worst = std::max(worst, std::abs(int(c.dest[i]) - int(expected[i])));
    EXPECT_LE(worst, c.format == 1 ? 1 : 0) << "format " << c.format;
  }
  // The two quadrants' depths differ, so the depth copy saw both.
  EXPECT_NE(z24(stored(2 * kCopyX, 2 * kCopyY)), z24(stored(2 * (kCopyX + 63), 2 * kCopyY)));

  // A draw through a GX_TF_I8 object at the R8 copy's address shows the copy.
  GXTexObj_ tex;
  GXInitTexObj(&tex, r8, 32, 32, 1, 0, 0, false);
  GXInitTexObjLOD(&tex, 0, 0, 0, 0, 0, false, false, 0);
  GXLoadTexObj(&tex, 0);
  corvath::testing::GxReplaceWithTexture0();
  corvath::testing::GxTexturedQuadAt(40, 300, 120, 380, -0.5f);

  GXSetDispCopySrc(0, 0, 640, 480);
  GXSetDispCopyDst(640, 480);
  GXCopyDisp(nullptr, false);
  gfx::depth_peek::request_snapshot();
  GXDrawDone();
  const std::vector<std::uint8_t> pixels = dev->end_frame();
  const auto errors = dev->take_errors();
  EXPECT_TRUE(errors.empty()) << errors.front();
  ASSERT_EQ(pixels.size(), 1280u * 960 * 4);
  const std::uint8_t* p = &pixels[(std::size_t(2 * 340) * 1280 + 2 * 80) * 4];
  const std::uint8_t r = kQuadrants[1].c[0];
  EXPECT_NEAR(p[0], r, 1);
  EXPECT_NEAR(p[1], r, 1);
  EXPECT_NEAR(p[2], r, 1);

  // The display copy is what presentation shows.
  ASSERT_TRUE(g_gxState.displayCopyTexture);
  EXPECT_EQ(webgpu::current_present_source().texture.get(), g_gxState.displayCopyTexture->texture.get());
  const std::vector<std::uint8_t> shown = dev->context().ReadTexture(g_gxState.displayCopyTexture->texture.get(), 4);
  ASSERT_EQ(shown.size(), pixels.size());
  EXPECT_EQ(shown[(std::size_t(100) * 1280 + 100) * 4], kQuadrants[0].c[0]);

  // The asynchronous copy lands a frame or more later, announced again.
  std::uint32_t z = 0;
  bool peeked = false;
  for (int frame = 0; frame < 50 && (!peeked || g_notified.size() < 7); ++frame) {
    dev->begin_frame();
    GXDrawDone();
    dev->end_frame();
    dev->context().ProcessEvents();
    gfx::depth_peek::poll();
    peeked = gfx::depth_peek::read_latest(160, 120, z);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(g_notified.size(), 7u);
  EXPECT_EQ(g_notified[6], (std::pair<const void*, std::uint64_t>{small, 256}));
  const std::uint8_t i8 = unorm(intensity(kQuadrants[0].c));
  for (int i = 0; i < 256; ++i) ASSERT_NEAR(small[i], i8, 1) << i;

  // The depth peek at logical (160, 120) reads the top-left quadrant.
  ASSERT_TRUE(peeked);
  EXPECT_EQ(z, z24(stored(321, 241)));
  halden_set_guest_write_hooks(nullptr, nullptr);
}
