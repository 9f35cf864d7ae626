// The frame-buffer copy API on the device double: Y-scale arithmetic, source
// mapping, the copy-texture maps and pool, readback scheduling into guest RAM,
// render-space extensions, the software bounding box, the statistics and the
// draw dump's copy flag.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "halden/gfx/depth_peek.h"
#include "halden/gfx/efb_ram.h"
#include "halden/gfx/gx.h"
#include "halden/gfx/texture.h"
#include "halden/guest_memory.h"
#include "halden/gfx/copy_textures.h"
#include "halden/gx_api.h"
#include "halden/gx/gx_fifo.h"
#include "halden/gfx/logical_render_state.h"
#include "halden/webgpu/surface.h"
#include "halden/window/vi.h"
#include "tests/gx/gx_gpu_device.h"

using namespace halden;
using namespace halden::gx;
namespace efb_ram = halden::gfx::efb_ram;

namespace {

// Guest memory at its fixed place, so landings pass the bounds check.
std::uint8_t* guest_ram() {
  static std::uint8_t* base = [] {
    const HostRange g = guest_memory_reservation();
    void* p = mmap(reinterpret_cast<void*>(g.base), 1 << 24, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  }();
  return base;
}

std::vector<std::pair<const void*, std::uint64_t>> g_notified;
void notify(const void* p, std::uint64_t n) { g_notified.emplace_back(p, n); }

class Copies : public ::testing::Test {
 protected:
  void SetUp() override {
    dev = gxtest::GpuDevice::Open(WGPUBackendType_Null, 1280, 960);
    dev->fbWidth = 640;
    dev->fbHeight = 480;
    gxtest::reset_gx();
    efb_ram::shutdown();
    g_notified.clear();
    halden_set_guest_write_hooks(nullptr, notify);
    ASSERT_NE(guest_ram(), nullptr);
  }
  void TearDown() override {
    fifo::g_qxmDrawDump = 0;
    efb_ram::shutdown();
    halden_set_guest_write_hooks(nullptr, nullptr);
    dev.reset();
  }
  void copy(void* dest, u16 w, u16 h, u32 fmt, u16 x = 0, u16 y = 0) {
    GXSetTexCopySrc(x, y, w, h);
    GXSetTexCopyDst(w, h, fmt, false);
    GXCopyTex(dest, false);
  }
  std::unique_ptr<gxtest::GpuDevice> dev;
};

}  // namespace

TEST(CopyArithmetic, LineCountsAndScales) {
  gxtest::TestDevice device;
  gxtest::reset_gx();
  GXSetDispCopySrc(0, 0, 640, 480);
  struct Case {
    float scale;
    u32 lines;
  } cases[] = {
      {1.0f, 480},                                   // iScale 256
      {std::nextafter(4.0f / 3.0f, 0.0f), 640},      // iScale 192: 638 + 1, + 1 as 480 divides by 3
      {2.0f, 959},                                   // iScale 128: no extra line below 129
      {0.5f, 480},                                   // iScale 512 keeps 0 in its low 9 bits
      {256.0f / 100.0f, 1024},                       // capped
      {0.0f, 240},                                   // 256 / 0 saturates to 0x7FFFFFFF: iScale 511
      {1e-30f, 240},                                 // the same saturation
      {-1e-30f, 480},                                // far below the range: 0x80000000, iScale 0
      {std::numeric_limits<float>::quiet_NaN(), 480},  // NaN: 0x80000000
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GXGetNumXfbLines(480, c.scale), c.lines) << c.scale;
    EXPECT_EQ(GXSetDispCopyYScale(c.scale), c.lines) << c.scale;
  }
  EXPECT_EQ(GXSetDispCopyYScale(1.0f), 480u);
  // Every scale the search returns fits the frame buffer.
  for (auto [efb, xfb] : {std::pair<u16, u16>{480, 480}, {528, 480}, {480, 574}, {240, 480}, {264, 480}, {456, 448}}) {
    const float s = GXGetYScaleFactor(efb, xfb);
    EXPECT_LE(GXGetNumXfbLines(efb, s), xfb) << efb << " " << xfb;
    EXPECT_TRUE(std::isfinite(s));
  }
  EXPECT_EQ(GXGetYScaleFactor(480, 480), 1.0f);
}

TEST_F(Copies, SourceRectanglesMapToTheTarget) {
  struct Case {
    u32 tw, th, policy;
    u16 x, y, w, h;
    gfx::ClipRect rect;
    float exact[4];
    u32 texW, texH;
  } cases[] = {
      // 1.5x: 1.5 rounds away from zero to 2, 6 stays 6.
      {960, 720, 0, 1, 1, 3, 3, {2, 2, 4, 4}, {1.5f, 1.5f, 4.5f, 4.5f}, 5, 5},
      {1280, 960, 0, 10, 20, 64, 64, {20, 40, 128, 128}, {20, 40, 128, 128}, 128, 128},
      // Policy 2: rectangles and sizes pass unchanged.
      {1280, 960, 2, 10, 20, 64, 64, {10, 20, 64, 64}, {10, 20, 64, 64}, 64, 64},
  };
  for (const Case& c : cases) {
    dev->commands.clear();
    dev->renderWidth = c.tw;
    dev->renderHeight = c.th;
    g_gxState.viewportPolicy = c.policy;
    copy(guest_ram() + 0x1000, c.w, c.h, 6, c.x, c.y);
    const auto r = dev->resolves();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].rect.x, c.rect.x);
    EXPECT_EQ(r[0].rect.y, c.rect.y);
    EXPECT_EQ(r[0].rect.width, c.rect.width);
    EXPECT_EQ(r[0].rect.height, c.rect.height);
    ASSERT_TRUE(r[0].hasExact);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(r[0].exact[i], c.exact[i]) << i;
    ASSERT_TRUE(r[0].texture);
    EXPECT_EQ(r[0].texture->size.width, c.texW);
    EXPECT_EQ(r[0].texture->size.height, c.texH);
  }
}

TEST_F(Copies, ClearFiltersAndAlphaReachTheResolve) {
  g_gxState.pixelFormat = 0;  // no EFB alpha: colour copies force alpha
  g_gxState.clearDepth = 0x400000;
  g_gxState.copyVertFilterEnabled = true;
  g_gxState.copyVertFilter = {1, 2, 10, 20, 30, 4, 5};
  g_gxState.copyClamp = 2;
  GXSetTexCopySrc(0, 0, 16, 16);
  GXSetTexCopyDst(16, 16, 0x16, true);  // depth, halved by the box filter
  GXCopyTex(guest_ram() + 0x2000, true);
  GXSetTexCopyDst(16, 16, 0x28, false);
  GXCopyTex(guest_ram() + 0x3000, false);
  const auto r = dev->resolves();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(r[0].boxFilter);
  EXPECT_FALSE(r[0].opaqueAlpha);  // depth formats never force alpha
  EXPECT_TRUE(r[1].opaqueAlpha);
  EXPECT_TRUE(r[0].clearColor && r[0].clearDepth && !r[0].clearAlpha);
  EXPECT_FLOAT_EQ(r[0].clearDepth_, 0.75f);
  EXPECT_EQ(r[0].weights, (std::array<u32, 3>{3, 60, 9}));
  EXPECT_FALSE(r[0].clampTop);
  EXPECT_TRUE(r[0].clampBottom);
  EXPECT_FALSE(r[0].persistent);  // depth copies never mark the pass
  EXPECT_TRUE(r[1].persistent);   // the first colour resolve does
  EXPECT_EQ(r[0].texture->size.width, 16u);  // 8 texels at twice the logical size
  EXPECT_FALSE(r[1].clearColor || r[1].clearDepth);
  EXPECT_EQ(r[1].clearColorValue[3], 1.0f);
}

TEST_F(Copies, DisplayCopyFilterAndPresentSource) {
  g_config.disableCopyFilter = true;
  for (bool vf : {false, true}) {
    dev->commands.clear();
    const u8 coeffs[7] = {1, 2, 10, 20, 30, 4, 5};
    GXSetCopyFilter(false, nullptr, vf, coeffs);
    GXSetDispCopySrc(0, 0, 640, 480);
    GXSetDispCopyDst(640, 480);
    GXCopyDisp(nullptr, true);
    const auto r = dev->resolves();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].weights, (std::array<u32, 3>{0, vf ? 72u : 64u, 0}));
    EXPECT_EQ(r[0].format, 6u);
    EXPECT_EQ(r[0].texture.get(), g_gxState.displayCopyTexture.get());
    EXPECT_EQ(r[0].texture->size.width, 1280u);
  }
  g_config.disableCopyFilter = false;
  EXPECT_EQ(webgpu::current_present_source().texture.get(), g_gxState.displayCopyTexture->texture.get());
}

// The draw dump's quad line says whether the quad's map-0 texture is a copy:
// the same lookup as the texture binding, so a copy read at another size is not.
TEST_F(Copies, QuadTraceNamesCopyTextures) {
  void* dest = guest_ram() + 0x8000;
  copy(dest, 32, 32, 0x28);
  GXClearVtxDesc();
  GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
  GXSetVtxAttrFmt(0, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
  fifo::g_qxmDrawDump = 1;
  struct Case {
    void* data;
    u16 width, height;
    const char* expected;
  } cases[] = {
      {dest, 32, 32, " 32x32 fmt 1 copy true "},
      {dest, 32, 16, " 32x16 fmt 1 copy false "},
      {guest_ram() + 0x9000, 32, 32, " 32x32 fmt 1 copy false "},
  };
  for (const Case& c : cases) {
    GXTexObj_ obj;
    GXInitTexObj(&obj, c.data, c.width, c.height, 1, 0, 0, false);
    GXLoadTexObj(&obj, 0);
    const size_t before = gxtest::log_lines_with("[qxmquadtex]").size();
    GXBegin(GX_QUADS, 0, 4);
    for (int v = 0; v < 4; ++v) GXPosition3f32(float(v & 1), float(v >> 1), -1);
    GXEnd();
    GXFlush();
    GXDrawDone();
    const std::vector<std::string> lines = gxtest::log_lines_with("[qxmquadtex]");
    ASSERT_EQ(lines.size(), before + 1) << c.expected;
    EXPECT_NE(lines.back().find(fmt::format("[qxmquadtex] map0 {}{}", c.data, c.expected)), std::string::npos)
        << lines.back();
  }
}

TEST_F(Copies, CopyTextureMapsAndPool) {
  void* dest = guest_ram() + 0x4000;
  copy(dest, 32, 32, 0x28);
  ASSERT_EQ(g_gxState.copyTextures.size(), 1u);
  const auto first = g_gxState.copyTexturesByPtr[dest].texture;
  ASSERT_TRUE(first);

  // Same key, not sampled this frame: the texture is reused.
  copy(dest, 32, 32, 0x28);
  EXPECT_EQ(g_gxState.copyTexturesByPtr[dest].texture, first);
  EXPECT_EQ(g_gxState.copyTexturesByPtr[dest].resolveCount, 2u);

  // An R8 copy read through an I8 object of the same size matches; another height misses.
  GXTexObj_ obj;
  GXInitTexObj(&obj, dest, 32, 32, 1, 0, 0, false);
  const GXState::CopyTextureRef* found = find_copy_texture_for_texobj(obj);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->texture, first);
  GXTexObj_ other;
  GXInitTexObj(&other, dest, 32, 16, 1, 0, 0, false);
  EXPECT_EQ(find_copy_texture_for_texobj(other), nullptr);
  GXTexObj_ none;
  GXInitTexObj(&none, nullptr, 32, 32, 1, 0, 0, false);
  EXPECT_EQ(find_copy_texture_for_texobj(none), nullptr);

  // Sampled this frame: the next copy goes to another texture.
  copy(dest, 32, 32, 0x28);
  EXPECT_NE(g_gxState.copyTextures.begin()->second.texture, first);

  // Another format replaces the copy in both maps.
  copy(dest, 32, 32, 0x01);
  ASSERT_EQ(g_gxState.copyTextures.size(), 1u);
  EXPECT_EQ(g_gxState.copyTextures.begin()->first.format, 0x01u);
  EXPECT_EQ(g_gxState.copyTexturesByPtr[dest].format, 0x01u);

  // Eviction bumps the revision only when it removed something.
  const u64 before = copy_texture_state_revision();
  evict_copy_texture(guest_ram() + 0x9000);
  EXPECT_EQ(copy_texture_state_revision(), before);
  evict_copy_texture(dest);
  EXPECT_EQ(copy_texture_state_revision(), before + 1);
  EXPECT_TRUE(g_gxState.copyTextures.empty());
  EXPECT_TRUE(g_gxState.copyTexturesByPtr.empty());

  // The revision restarts at 1 after wrapping.
  set_copy_texture_state_revision(~u64{0});
  notify_copy_texture_created();
  EXPECT_EQ(copy_texture_state_revision(), 1u);
}

TEST_F(Copies, SixtyFourHeldTexturesThenOneUnpooled) {
  prune_copy_texture_pool(nullptr);
  HaldenTakeCopyStats(nullptr, nullptr);
  void* dest = guest_ram() + 0x5000;
  std::vector<std::shared_ptr<gfx::TextureRef>> held;
  GXTexObj_ obj;
  GXInitTexObj(&obj, dest, 8, 8, 6, 0, 0, false);
  for (int i = 0; i < 65; ++i) {
    copy(dest, 8, 8, 6);
    held.push_back(g_gxState.copyTexturesByPtr[dest].texture);
    ASSERT_NE(find_copy_texture_for_texobj(obj), nullptr);  // sampled: the next copy needs a new texture
  }
  EXPECT_EQ(copy_texture_pool_size(), 64u);
  for (int i = 1; i < 65; ++i) EXPECT_NE(held[i], held[i - 1]);
  u64 copies = 0, created = 0;
  HaldenTakeCopyStats(&copies, &created);
  EXPECT_EQ(copies, 65u);
  HaldenTakeCopyStats(&copies, &created);
  EXPECT_EQ(copies, 0u);
  EXPECT_EQ(created, 0u);
}

TEST_F(Copies, ReadbackScheduling) {
  dev->renderWidth = 640;
  dev->renderHeight = 480;
  u8* ram = guest_ram();
  // 16x16 I8 (256 bytes) goes asynchronous and fills with 0xFF at once.
  std::memset(ram + 0x10000, 0, 1024);
  copy(ram + 0x10000, 16, 16, 0x01);
  EXPECT_EQ(efb_ram::queue_counts().asyncPending, 1u);
  EXPECT_EQ(ram[0x10000], 0xFF);
  EXPECT_EQ(ram[0x100FF], 0xFF);
  EXPECT_EQ(ram[0x10100], 0x00);
  ASSERT_EQ(g_notified.size(), 1u);
  EXPECT_EQ(g_notified[0], (std::pair<const void*, u64>{ram + 0x10000, 256}));
  // The next copy to it leaves the bytes alone; two in a frame keep one.
  std::memset(ram + 0x10000, 0x11, 256);
  copy(ram + 0x10000, 16, 16, 0x01);
  EXPECT_EQ(ram[0x10000], 0x11);
  EXPECT_EQ(efb_ram::queue_counts().asyncPending, 1u);
  // 32x32 I8 (1024 bytes) waits for a flush.
  copy(ram + 0x20000, 32, 32, 0x01);
  EXPECT_TRUE(efb_ram::has_pending(ram + 0x20000));
  EXPECT_FALSE(efb_ram::has_pending(ram + 0x10000));
  // Unsupported formats are not scheduled.
  copy(ram + 0x30000, 8, 8, 0x26);
  EXPECT_FALSE(efb_ram::has_pending(ram + 0x30000));
  EXPECT_EQ(efb_ram::slot_state(ram + 0x30000), -1);
  // 32 destinations hold slots; the 33rd goes to the synchronous queue.
  for (int i = 1; i < 33; ++i) copy(ram + 0x40000 + i * 0x100, 8, 8, 0x01);
  EXPECT_EQ(efb_ram::queue_counts().slots, 32u);
  EXPECT_TRUE(efb_ram::has_pending(ram + 0x40000 + 32 * 0x100));
  // Cancelling drops what a flush did not take.
  efb_ram::cancel();
  EXPECT_FALSE(efb_ram::has_pending(nullptr));
  EXPECT_EQ(efb_ram::queue_counts().slots, 32u);
}

TEST_F(Copies, DestinationOutsideGuestMemoryIsNeverWritten) {
  std::vector<u8> host(256, 0x22);
  copy(host.data(), 16, 16, 0x01);
  EXPECT_EQ(host[0], 0x22);
  EXPECT_TRUE(g_notified.empty());
  // A landing that would run past the end of guest memory writes nothing.
  const HostRange g = guest_memory_reservation();
  u8* nearEnd = reinterpret_cast<u8*>(g.base + g.size - 100);
  std::vector<u8> texels(16 * 16 * 4, 0x80);
  EXPECT_FALSE(efb_ram::land(nearEnd, 0x01, 16, 16, 0, texels.data(), 16, 16, 64, efb_ram::RGBA));
  EXPECT_TRUE(g_notified.empty());
}

TEST_F(Copies, StridedLandingWritesTileRows) {
  u8* ram = guest_ram() + 0x60000;
  std::memset(ram, 0, 4096);
  // An 8x8 I8 copy (two 8x4 tile rows of 32 bytes) into a 24-texel-wide texture.
  std::vector<u8> texels(8 * 8 * 4);
  for (u32 y = 0; y < 8; ++y)
    for (u32 x = 0; x < 8; ++x) texels[(y * 8 + x) * 4] = u8(y * 8 + x);
  ASSERT_TRUE(efb_ram::land(ram, 0x01, 8, 8, 24, texels.data(), 8, 8, 32, efb_ram::RGBA));
  const u32 dstRow = 3 * 32;
  for (u32 tileRow = 0; tileRow < 2; ++tileRow)
    for (u32 i = 0; i < 32; ++i) EXPECT_EQ(ram[tileRow * dstRow + i], u8(tileRow * 32 + i)) << tileRow << " " << i;
  EXPECT_EQ(ram[32], 0);  // the rest of the destination row is untouched
  ASSERT_EQ(g_notified.size(), 1u);
  EXPECT_EQ(g_notified[0].second, 32u + dstRow);
}

TEST_F(Copies, RenderSpaceExtensions) {
  dev->renderWidth = 1920;
  dev->renderHeight = 1080;
  GXSetViewport(0, 0, 640, 480, 0, 1);
  fifo::drain();
  GXSetViewportScissorRenderSafeArea(4.0f / 3.0f);
  fifo::drain();
  const webgpu::Viewport& v = g_gxState.renderViewport;
  EXPECT_FLOAT_EQ(v.left, 240);
  EXPECT_FLOAT_EQ(v.top, 0);
  EXPECT_FLOAT_EQ(v.width, 1440);
  EXPECT_FLOAT_EQ(v.height, 1080);

  dev->renderWidth = 1280;
  dev->renderHeight = 960;
  GXRenderModeObj mode{};
  mode.fbWidth = 640;
  mode.efbHeight = 448;
  mode.xfbHeight = 448;
  vi::configure(&mode);
  u32 w = 0, h = 0;
  HaldenGetPictureSize(&w, &h);
  EXPECT_EQ(w, 1280u);
  EXPECT_EQ(h, 896u);
  HaldenGetPictureSize(nullptr, nullptr);
  HaldenGetRenderSize(&w, nullptr);
  EXPECT_EQ(w, 1280u);
  vi::configure(nullptr);

  GXRenderModeObj out{};
  GXAdjustForOverscan(&mode, &out, 16, 16);
  EXPECT_EQ(out.fbWidth, 1280);
  EXPECT_EQ(out.efbHeight, 960);
  EXPECT_EQ(out.xfbHeight, 960);
}

namespace {
// Direct F32 XYZ positions, orthographic identity projection, the default viewport.
void bbox_state() {
  GXState& s = g_gxState;
  s.vtxDesc = {};
  s.vtxDesc[GX_VA_POS] = GX_DIRECT;
  s.vtxFmts[0][GX_VA_POS] = {GX_POS_XYZ, GX_F32, 0};
  s.currentPnMtx = 0;
  s.pnMtx[0].pos = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
  s.projType = 1;
  s.xfProjection = {1, 0, 1, 0, 1, 0};
  s.xfViewport = {320, -240, 16777215, 662, 582, 16777215};
}
std::vector<u8> be_floats(std::initializer_list<float> v) {
  std::vector<u8> out;
  for (float f : v) {
    u32 b;
    std::memcpy(&b, &f, 4);
    for (int i = 3; i >= 0; --i) out.push_back(u8(b >> (8 * i)));
  }
  return out;
}
}  // namespace

TEST(BoundingBox, AccumulatesClampedPointsAndSkipsGarbage) {
  gxtest::TestDevice device;
  gxtest::reset_gx();
  bbox_state();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<u8> vertices;
    BoundingBox box;
  } cases[] = {
      // x' 0 -> 662 + 0 - 342 = 320, y' 0 -> 582 - 342 = 240.
      {"centre", be_floats({0, 0, 0}), {320, 320, 240, 240}},
      // Beyond NDC: clamped to the viewport edges (0..640, 0..480).
      {"outside", be_floats({-5, 5, 0, 5, -5, 0}), {0, 640, 0, 480}},
      {"NaN", be_floats({nan, 0, 0}), {1023, 0, 1023, 0}},
  };
  for (const Case& c : cases) {
    GXClearBoundingBox();
    fifo::qxm_bbox_accumulate(0, c.vertices.data(), u32(c.vertices.size() / 12), 12, true);
    u16 l, r, t, b;
    GXReadBoundingBox(&l, &r, &t, &b);
    EXPECT_EQ(l, c.box.left) << c.what;
    EXPECT_EQ(r, c.box.right) << c.what;
    EXPECT_EQ(t, c.box.top) << c.what;
    EXPECT_EQ(b, c.box.bottom) << c.what;
  }
  // Not armed after the read: nothing accumulates; null pointers are skipped.
  const auto v = be_floats({0, 0, 0});
  fifo::qxm_bbox_accumulate(0, v.data(), 1, 12, true);
  EXPECT_EQ(g_gxState.boundingBox.left, 1023);
  GXReadBoundingBox(nullptr, nullptr, nullptr, nullptr);

  // A garbage viewport gives no point either.
  GXClearBoundingBox();
  g_gxState.xfViewport[3] = std::numeric_limits<float>::infinity();
  fifo::qxm_bbox_accumulate(0, v.data(), 1, 12, true);
  EXPECT_EQ(g_gxState.boundingBox.left, 1023);
  bbox_state();

  // Perspective with view z 0 is skipped, and so is an index past the array.
  g_gxState.projType = 0;
  float ndc[3];
  EXPECT_FALSE(fifo::gx_vertex_ndc(0, v.data(), true, ndc));
  float extent[7];
  EXPECT_FALSE(fifo::qxm_draw_ndc_extent(0, v.data(), 1, 12, true, extent));
  g_gxState.projType = 1;
  const auto arr = be_floats({0.5f, 0.5f, 0});
  g_gxState.vtxDesc[GX_VA_POS] = GX_INDEX8;
  g_gxState.arrays[GX_VA_POS] = {arr.data(), u32(arr.size()), 12, false, 0};
  const u8 indices[2] = {0, 1};
  EXPECT_TRUE(fifo::gx_vertex_ndc(0, &indices[0], true, ndc));
  EXPECT_FLOAT_EQ(ndc[0], 0.5f);
  EXPECT_FALSE(fifo::gx_vertex_ndc(0, &indices[1], true, ndc));
  ASSERT_TRUE(fifo::qxm_draw_ndc_extent(0, indices, 2, 1, true, extent));
  EXPECT_FLOAT_EQ(extent[0], 0.5f);
  EXPECT_FLOAT_EQ(extent[2], 0.5f);
  EXPECT_EQ(extent[6], 0.0f);
}

TEST(GxStats, TakenTwiceAndRawDrawsTimedOnce) {
  gxtest::TestDevice device;
  gxtest::reset_gx();
  bbox_state();
  u64 n, l, d;
  HaldenTakeGxStats(&n, &l, &d);
  HaldenTakeGxStats(&n, &l, &d);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(d, 0u);
  const u64 total = HaldenGxProcessNanosTotal();
  GXSetCopyClear({0, 0, 0, 0}, 0);  // something for the raw draw to drain
  const auto verts = be_floats({0, 0, 0, 1, 0, 0, 0, 1, 0});
  const auto t0 = std::chrono::steady_clock::now();
  fifo::submit_raw_draw(GX_TRIANGLES, 0, verts.data(), 3, u32(verts.size()));
  const u64 wall = u64(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
  HaldenTakeGxStats(&n, &l, &d);
  EXPECT_EQ(d, 1u);
  EXPECT_GT(n, 0u);
  EXPECT_LE(n, wall);  // the nested drain is not counted again
  EXPECT_EQ(HaldenGxProcessNanosTotal() - total, n);
}

namespace {
std::uint64_t g_now = 0;
std::uint64_t fake_clock() { return g_now; }
}  // namespace

TEST(DepthPeek, RequestsRateAndMappings) {
  namespace dp = halden::gfx::depth_peek;
  dp::testing::reset();
  dp::testing::set_clock(fake_clock);
  g_now = 1'000'000'000;
  const dp::FrameMapping m{640, 480, 0};
  // A frame without a depth view consumes the request; the interval restarts.
  dp::request_snapshot();
  dp::encode_frame_snapshot(nullptr, nullptr, {1280, 720, 1}, 1, m);
  EXPECT_FALSE(dp::testing::snapshot_requested());
  // A second request within 33 ms waits for the interval and a frame end.
  g_now += 10'000'000;
  dp::request_snapshot();
  dp::encode_frame_snapshot(nullptr, nullptr, {1280, 720, 1}, 1, m);
  EXPECT_TRUE(dp::testing::snapshot_requested());
  g_now += dp::kSnapshotIntervalNanos;
  dp::encode_frame_snapshot(nullptr, nullptr, {1280, 720, 4}, 4, m);  // multisampled: consumed, no snapshot
  EXPECT_FALSE(dp::testing::snapshot_requested());
  dp::testing::set_clock(nullptr);

  // Policy 0 keeps the aspect: 640x480 in 1280x720 scales by 1.5 from x 160.
  const dp::Params p = dp::snapshot_params(m, {1280, 720, 1});
  EXPECT_FLOAT_EQ(p.scale[0], 1.5f);
  EXPECT_FLOAT_EQ(p.offset[0], 160.0f);
  EXPECT_FLOAT_EQ(p.offset[1], 0.0f);
  const dp::Params fill = dp::snapshot_params({640, 480, 1}, {1280, 720, 1});
  EXPECT_FLOAT_EQ(fill.scale[0], 2.0f);
  EXPECT_FLOAT_EQ(fill.scale[1], 1.5f);
  const dp::Params native = dp::snapshot_params({640, 480, 2}, {1280, 720, 1});
  EXPECT_FLOAT_EQ(native.scale[0], 1.0f);

  // Reads outside the snapshot, or before one, fail and leave z alone.
  std::uint32_t z = 7;
  EXPECT_FALSE(dp::read_latest(0, 0, z));
  dp::testing::set_latest(2, 1, {0x11223344, 0x00ABCDEF});
  EXPECT_TRUE(dp::read_latest(1, 0, z));
  EXPECT_EQ(z, 0xABCDEFu);
  EXPECT_TRUE(dp::read_latest(0, 0, z));
  EXPECT_EQ(z, 0x223344u);
  z = 7;
  EXPECT_FALSE(dp::read_latest(2, 0, z));
  EXPECT_EQ(z, 7u);
  dp::testing::reset();
}

TEST_F(Copies, PolicyLabelsAndDestinationAlpha) {
  // The current policy again re-applies the window settings without draining.
  GXSetCopyClear({1, 2, 3, 4}, 5);
  const u32 queued = fifo::get_buffer_size();
  ASSERT_GT(queued, 0u);
  HaldenSetViewportPolicy(std::int32_t(g_gxState.viewportPolicy));
  EXPECT_EQ(fifo::get_buffer_size(), queued);
  HaldenSetViewportFixedAspect(2.39f);
  EXPECT_EQ(fifo::get_buffer_size(), 0u);
  EXPECT_EQ(g_gxState.viewportPolicy, 3u);
  HaldenSetViewportPolicy(0);

  // A label past 65535 bytes keeps its first 65535.
  const std::string label(70000, 'x');
  GXInsertDebugMarker(label.c_str());
  EXPECT_EQ(fifo::get_buffer_size(), 5u + 65535u);
  EXPECT_FALSE(gxtest::log_lines_with("Debug marker size over u16 max, truncating").empty());
  fifo::drain();

  // With EFB alpha and a destination alpha, an alpha-only clear comes first.
  dev->commands.clear();
  g_gxState.pixelFormat = 1;
  g_gxState.dstAlpha = 0x80;
  copy(guest_ram() + 0x7000, 8, 8, 6);
  ASSERT_EQ(dev->commands.size(), 2u);
  EXPECT_EQ(dev->commands[0].kind, gxtest::Command::Clear);
  EXPECT_DOUBLE_EQ(dev->commands[0].clear.color[3], 128.0 / 255.0);
  EXPECT_EQ(dev->commands[1].kind, gxtest::Command::ResolvePass);
  EXPECT_FALSE(dev->commands[1].resolve.opaqueAlpha);
}
