// The gfx module on a headless OpenGL ES device (llvmpipe draws real pixels):
// a frame's staged bytes reach the shared GPU buffers at the ranges handed
// out, the frame's pass clears the render target to the copy-clear colour,
// the frame counter advances at frame close, and stale map results are
// ignored; clear draws are encoded into the pass and the bind group and
// sampler caches key on the fields that matter; the split, pass and viewport
// logs keep their budgets.
#include <gtest/gtest.h>

#include <cstddef>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <memory>

#include "halden/gfx/frame.h"
#include "halden/gfx/frame_worker.h"
#include "halden/gfx/gx.h"
#include "halden/gfx/tex_palette_conv.h"
#include "halden/gfx/texture.h"
#include "halden/gfx/copy_textures.h"
#include "halden/gx_api.h"
#include "halden/gfx/gx_state.h"
#include "halden/webgpu/device.h"
#include "halden/webgpu/surface.h"
#include "tests/support/gx_pixel_space.h"
#include "tests/gfx/gx_gpu.h"
#include "tests/gfx/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/renderer_on_gles.h"

namespace hw = halden::webgpu;
namespace gfx = halden::gfx;

namespace {

class GfxOnGles : public ::testing::Test {
 protected:
  void SetUp() override {
    gles_.emplace(kWidth, kHeight, errors_);
    ctx_ = &*gles_->ctx;
  }
  void TearDown() override {
    ctx_ = nullptr;
    gles_.reset();
  }
  void FinishFrame() { gles_->FinishFrame(); }

  // A shared buffer's bytes, copied into a buffer that can be mapped.
  std::vector<std::uint8_t> Read(gfx::StagingKind kind, std::uint64_t offset, std::uint64_t size) {
    const hw::Procs& w = ctx_->wgpu();
    WGPUBufferDescriptor desc{};
    desc.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
    desc.size = (size + 3) & ~std::uint64_t{3};
    hw::Buffer out(w.DeviceCreateBuffer(hw::g_device, &desc));
    hw::CommandEncoder encoder(w.DeviceCreateCommandEncoder(hw::g_device, nullptr));
    w.CommandEncoderCopyBufferToBuffer(encoder.get(), gfx::shared_buffer(kind), offset, out.get(), 0, desc.size);
    ctx_->Submit(hw::CommandBuffer(w.CommandEncoderFinish(encoder.get(), nullptr)));
    std::vector<std::uint8_t> bytes = ctx_->ReadBuffer(out.get(), 0, desc.size);
    bytes.resize(size);
    return bytes;
  }

  void MakeDepthBuffer() { gles_->MakeDepthBuffer(); }
  // Records a colour-only clear of `rect` into the current pass.
  static void ClearRect(gfx::ClipRect rect, int r, int g, int b) {
    gfx::clear::PipelineConfig config;
    config.clearColor = config.clearAlpha = 1;
    gfx::clear::DrawData draw;
    draw.pipeline = gfx::pipeline_ref(config);
    const float depth = 0;
    draw.uniformRange = gfx::push_uniform(reinterpret_cast<const std::uint8_t*>(&depth), sizeof depth);
    draw.color[0] = r / 255.0;
    draw.color[1] = g / 255.0;
    draw.color[2] = b / 255.0;
    draw.color[3] = 1.0;
    draw.hasScissor = true;
    draw.scissor = rect;
    gfx::push_draw_command(draw);
  }
  static std::shared_ptr<gfx::TextureRef> CopyTexture(std::uint32_t w, std::uint32_t h) {
    return gfx::new_render_texture(w, h, gfx::kNoGxFormat, "test copy");
  }
  // The RGB of pixel (x, y) of an RGBA8 texture differs from (r, g, b) by at most 1.
  static void ExpectRgb(const std::vector<std::uint8_t>& px, std::uint32_t width, int x, int y, int r, int g, int b,
                        const char* what) {
    ASSERT_GE(px.size(), (std::size_t(y) * width + x + 1) * 4) << what;
    const std::uint8_t* p = &px[(std::size_t(y) * width + x) * 4];
    EXPECT_NEAR(p[0], r, 1) << what << " at " << x << "," << y;
    EXPECT_NEAR(p[1], g, 1) << what << " at " << x << "," << y;
    EXPECT_NEAR(p[2], b, 1) << what << " at " << x << "," << y;
  }

  static constexpr std::uint32_t kWidth = 64, kHeight = 48;
  std::vector<std::string> errors_;
  std::optional<corvath::testing::RendererOnGles> gles_;
  hw::GpuContext* ctx_ = nullptr;
};

}  // namespace

TEST_F(GfxOnGles, StagedBytesReachTheSharedBuffersAtTheirRanges) {
  ASSERT_EQ(gfx::current_frame(), 0u);
  ASSERT_TRUE(gfx::begin_frame());
  std::vector<std::uint8_t> a(300), b(77);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::uint8_t(i * 7 + 1);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::uint8_t(255 - i);
  const gfx::Range ra = gfx::push_verts(a.data(), a.size());
  const gfx::Range rb = gfx::push_verts(b.data(), b.size());
  EXPECT_EQ(ra.offset, 0u);
  EXPECT_EQ(rb.offset, 300u);
  gfx::MappedUniform u = gfx::map_uniform(40);
  const std::uint8_t block[40] = {9, 8, 7, 6, 5};
  u.buffer.append(block, sizeof block);
  EXPECT_EQ(u.range.size % 4, 0u);
  EXPECT_EQ(gfx::staging_usage()[gfx::kVertex], 377u);
  FinishFrame();
  EXPECT_EQ(gfx::current_frame(), 1u);
  EXPECT_EQ(gfx::g_stats[4], 377u);
  EXPECT_EQ(gfx::g_stats[5], u.range.size + gfx::kUniformTail);
  const std::vector<std::uint8_t> verts = Read(gfx::kVertex, 0, 380);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), verts.begin() + ra.offset));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), verts.begin() + rb.offset));
  const std::vector<std::uint8_t> uni = Read(gfx::kUniform, u.range.offset, 40);
  EXPECT_EQ(std::memcmp(uni.data(), block, 40), 0);
  EXPECT_EQ(gfx::staging_high_water()[gfx::kVertex], 377u);

  // The next frame waits for the next staging buffer's mapping and fills it anew.
  ASSERT_TRUE(gfx::begin_frame());
  EXPECT_EQ(gfx::push_verts(b.data(), b.size()).offset, 0u);
  FinishFrame();
  EXPECT_EQ(gfx::current_frame(), 2u);
  const std::vector<std::uint8_t> again = Read(gfx::kVertex, 0, 80);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), again.begin()));
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

TEST_F(GfxOnGles, FramePassClearsToTheCopyClearColour) {
  halden::gx::g_gxState.clearColor = {200 / 255.0f, 40 / 255.0f, 90 / 255.0f, 1.0f};
  ASSERT_TRUE(gfx::begin_frame());
  FinishFrame();
  const std::vector<std::uint8_t> px = ctx_->ReadTexture(hw::g_frameBuffer.texture.get(), 4);
  ASSERT_EQ(px.size(), std::size_t(kWidth) * kHeight * 4);
  for (std::size_t i : {std::size_t(0), std::size_t(kWidth * kHeight / 2), std::size_t(kWidth * kHeight - 1)}) {
    EXPECT_NEAR(px[i * 4 + 0], 200, 1);
    EXPECT_NEAR(px[i * 4 + 1], 40, 1);
    EXPECT_NEAR(px[i * 4 + 2], 90, 1);
  }
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

TEST_F(GfxOnGles, StaleAndLateMapResultsChangeNothing) {
  ASSERT_TRUE(gfx::begin_frame());
  FinishFrame();
  // The close requested the next buffer's mapping; a result for an older
  // request must not mark it mapped or failed.
  const std::uint64_t generation = gfx::staging_map_generation();
  const std::uint32_t state = gfx::staging_map_state();
  gfx::deliver_staging_map_result(generation - 1, WGPUMapAsyncStatus_Success);
  gfx::deliver_staging_map_result(generation - 1, WGPUMapAsyncStatus_Aborted);
  EXPECT_EQ(gfx::staging_map_state(), state);
  EXPECT_EQ(gfx::staging_map_generation(), generation);
  ASSERT_TRUE(gfx::begin_frame());
  // Mapped now: a late result of the current generation changes nothing either.
  gfx::deliver_staging_map_result(gfx::staging_map_generation(), WGPUMapAsyncStatus_Aborted);
  EXPECT_EQ(gfx::staging_map_state(), 2u);
  FinishFrame();
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

// A clear draw recorded into the frame's pass is encoded with its pipeline,
// uniform and scissor: its colour lands only inside the scissor.
TEST_F(GfxOnGles, ClearDrawColoursOnlyItsScissor) {
  MakeDepthBuffer();
  halden::gx::g_gxState.clearColor = {200 / 255.0f, 40 / 255.0f, 90 / 255.0f, 1.0f};
  ASSERT_TRUE(gfx::begin_frame());
  gfx::clear::PipelineConfig config;
  config.clearColor = config.clearAlpha = config.clearDepth = 1;
  gfx::clear::DrawData draw;
  draw.pipeline = gfx::pipeline_ref(config);
  const float depth = 0.25f;
  draw.uniformRange = gfx::push_uniform(reinterpret_cast<const std::uint8_t*>(&depth), sizeof depth);
  draw.color[0] = 20 / 255.0;
  draw.color[1] = 210 / 255.0;
  draw.color[2] = 60 / 255.0;
  draw.color[3] = 1.0;
  draw.hasScissor = true;
  draw.scissor = {8, 8, 16, 16};
  gfx::push_draw_command(draw);
  // A clear is no GX draw a later one could be merged into.
  EXPECT_EQ(gfx::get_last_draw_command(), nullptr);
  FinishFrame();
  const std::vector<std::uint8_t> px = ctx_->ReadTexture(hw::g_frameBuffer.texture.get(), 4);
  ASSERT_EQ(px.size(), std::size_t(kWidth) * kHeight * 4);
  const auto at = [&](int x, int y) { return &px[(std::size_t(y) * kWidth + x) * 4]; };
  for (auto [x, y] : {std::pair{8, 8}, std::pair{16, 16}, std::pair{23, 23}}) {
    EXPECT_NEAR(at(x, y)[0], 20, 1) << x << "," << y;
    EXPECT_NEAR(at(x, y)[1], 210, 1) << x << "," << y;
    EXPECT_NEAR(at(x, y)[2], 60, 1) << x << "," << y;
  }
  for (auto [x, y] : {std::pair{7, 16}, std::pair{24, 16}, std::pair{16, 24}, std::pair{50, 40}}) {
    EXPECT_NEAR(at(x, y)[0], 200, 1) << x << "," << y;
    EXPECT_NEAR(at(x, y)[1], 40, 1) << x << "," << y;
    EXPECT_NEAR(at(x, y)[2], 90, 1) << x << "," << y;
  }
  hw::g_depthBuffer = {};
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

// Bind group ids follow the fields that make a group, not its label, chain
// or padding bytes; samplers are shared the same way.
TEST_F(GfxOnGles, BindGroupAndSamplerCachesKeyOnTheirFields) {
  ASSERT_TRUE(gfx::begin_frame());
  const auto entries = [](std::uint64_t offset, WGPUBindGroupEntry (&e)[2]) {
    std::memset(e, 0xAB, sizeof e);
    for (std::uint32_t i = 0; i < 2; ++i) {
      e[i].nextInChain = nullptr;
      e[i].binding = i;
      e[i].buffer = gfx::shared_buffer(i == 0 ? gfx::kVertex : gfx::kStorage);
      e[i].offset = offset;
      e[i].size = 256;
      e[i].sampler = nullptr;
      e[i].textureView = nullptr;
    }
  };
  WGPUBindGroupEntry a[2], b[2], c[2];
  entries(0, a);
  entries(0, b);
  std::memset(reinterpret_cast<std::uint8_t*>(&b[1]) + offsetof(WGPUBindGroupEntry, binding) + 4, 0x11, 4);
  entries(256, c);
  WGPUBindGroupDescriptor d{};
  d.layout = gfx::static_bind_group_layout();
  d.entryCount = 2;
  d.entries = a;
  const std::uint64_t ida = gfx::bind_group_ref(d);
  d.label = {"another label", WGPU_STRLEN};
  d.entries = b;
  const std::uint64_t idb = gfx::bind_group_ref(d);
  d.entries = c;
  const std::uint64_t idc = gfx::bind_group_ref(d);
  EXPECT_EQ(ida, idb);
  EXPECT_NE(ida, idc);
  ASSERT_NE(gfx::find_bind_group(ida), nullptr);
  ASSERT_NE(gfx::find_bind_group(idc), nullptr);
  EXPECT_NE(gfx::find_bind_group(ida), gfx::find_bind_group(idc));

  WGPUSamplerDescriptor s{};
  s.label = {"one", WGPU_STRLEN};
  s.magFilter = WGPUFilterMode_Linear;
  s.lodMaxClamp = 4.0f;
  s.maxAnisotropy = 1;
  WGPUSampler first = gfx::sampler_ref(s);
  s.label = {"two", WGPU_STRLEN};
  EXPECT_EQ(gfx::sampler_ref(s), first);
  s.addressModeU = WGPUAddressMode_Repeat;
  EXPECT_NE(gfx::sampler_ref(s), first);
  EXPECT_NE(first, nullptr);
  FinishFrame();
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

namespace {
const std::array<float, 4> kBlue{0, 0, 1, 1};
const std::array<float, 4> kYellow{1, 1, 0, 1};
}  // namespace

// Copies read the frame buffer as it stands when the copy is recorded: a
// same-size copy of an offset rectangle is a plain texture copy, a halved one
// goes through the blit; a full clear of every channel is the next pass's
// load operation, and the copy before it reads a snapshot; a partial clear
// is a clear draw.
TEST_F(GfxOnGles, CopiesAndTheirClearsByReadBack) {
  MakeDepthBuffer();
  halden::gx::g_gxState.clearColor = {200 / 255.0f, 40 / 255.0f, 90 / 255.0f, 1.0f};
  ASSERT_TRUE(gfx::begin_frame());
  ClearRect({0, 0, 32, 48}, 20, 210, 60);  // left half green, right half the clear colour

  auto plain = CopyTexture(32, 32);
  gfx::ClipRect r1{16, 8, 32, 32};
  gfx::resolve_pass(plain, r1, false, false, false, kBlue, 0, 6, nullptr, false, nullptr, false, 1, false, false,
                    false);
  {
    const std::vector<gfx::RenderPass>& passes = gfx::recorded_passes();
    ASSERT_EQ(passes.size(), 2u);
    EXPECT_FALSE(passes[0].customBlit);
    EXPECT_FALSE(passes[0].useSnapshot);
    EXPECT_FALSE(passes[1].clearColor);
  }
  auto halved = CopyTexture(32, 24);
  gfx::ClipRect r2{0, 0, 64, 48};
  gfx::resolve_pass(halved, r2, false, false, false, kBlue, 0, 6, nullptr, true, nullptr, false, 1, false, false,
                    false);
  EXPECT_TRUE(gfx::recorded_passes()[1].customBlit);
  auto snapped = CopyTexture(64, 48);
  gfx::ClipRect r3{0, 0, 64, 48};
  gfx::resolve_pass(snapped, r3, true, true, true, kBlue, 0.5f, 6, nullptr, false, nullptr, false, 1, false, false,
                    false);
  {
    const std::vector<gfx::RenderPass>& passes = gfx::recorded_passes();
    EXPECT_TRUE(passes[2].useSnapshot);
    EXPECT_TRUE(passes[3].clearColor && passes[3].clearDepth);
    EXPECT_EQ(passes[3].commands.size(), 2u);  // viewport and scissor, no clear draw
  }
  auto before = CopyTexture(64, 48);
  gfx::ClipRect r4{0, 0, 16, 16};
  gfx::resolve_pass(before, r4, true, false, false, kYellow, 0, 6, nullptr, false, nullptr, false, 1, false, false,
                    false);
  {
    const gfx::RenderPass& last = gfx::recorded_passes().back();
    EXPECT_FALSE(last.clearColor);
    ASSERT_EQ(last.commands.size(), 3u);
    EXPECT_EQ(last.commands[0].type, gfx::CommandType::Draw);
  }
  FinishFrame();

  const std::vector<std::uint8_t> p1 = ctx_->ReadTexture(plain->texture.get(), 4);
  ExpectRgb(p1, 32, 0, 0, 20, 210, 60, "plain copy");
  ExpectRgb(p1, 32, 15, 31, 20, 210, 60, "plain copy");
  ExpectRgb(p1, 32, 16, 0, 200, 40, 90, "plain copy");
  ExpectRgb(p1, 32, 31, 31, 200, 40, 90, "plain copy");
  const std::vector<std::uint8_t> p2 = ctx_->ReadTexture(halved->texture.get(), 4);
  ExpectRgb(p2, 32, 2, 12, 20, 210, 60, "halved copy");
  ExpectRgb(p2, 32, 13, 12, 20, 210, 60, "halved copy");
  ExpectRgb(p2, 32, 18, 12, 200, 40, 90, "halved copy");
  ExpectRgb(p2, 32, 30, 12, 200, 40, 90, "halved copy");
  const std::vector<std::uint8_t> p3 = ctx_->ReadTexture(snapped->texture.get(), 4);
  ExpectRgb(p3, 64, 10, 10, 20, 210, 60, "snapshot copy");
  ExpectRgb(p3, 64, 50, 40, 200, 40, 90, "snapshot copy");
  const std::vector<std::uint8_t> p4 = ctx_->ReadTexture(before->texture.get(), 4);
  ExpectRgb(p4, 64, 10, 10, 0, 0, 255, "copy after the clear");
  const std::vector<std::uint8_t> fb = ctx_->ReadTexture(hw::g_frameBuffer.texture.get(), 4);
  ExpectRgb(fb, kWidth, 0, 0, 255, 255, 0, "partial clear");
  ExpectRgb(fb, kWidth, 15, 15, 255, 255, 0, "partial clear");
  ExpectRgb(fb, kWidth, 16, 15, 0, 0, 255, "full clear");
  ExpectRgb(fb, kWidth, 63, 47, 0, 0, 255, "full clear");
  // The full clear set the depth through the load operation.
  const std::vector<std::uint8_t> depth = ctx_->ReadTexture(hw::g_depthBuffer.texture.get(), 4);
  float z = -1;
  std::memcpy(&z, &depth[(20 * kWidth + 40) * 4], 4);
  EXPECT_FLOAT_EQ(z, 0.5f);
  hw::g_depthBuffer = {};
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

// Clamping and the copy decisions, case by case; each case is a resolve of
// its own in one frame on the 64x48 target.
TEST_F(GfxOnGles, ResolveClampsAndChoosesTheCopy) {
  MakeDepthBuffer();
  struct Case {
    const char* name;
    std::uint32_t destW, destH;
    gfx::ClipRect rect;
    std::uint32_t format;
    bool downsample, opaque;
    bool filter;  // weights 16, 32, 16
    bool clearColor, clearAlpha, clearDepth;
    gfx::ClipRect clamped;
    bool customBlit, conversion, linear, snapshot, loadClearColor, loadClearDepth, clearDraw;
  };
  const Case cases[] = {
      // The float rectangle starts at the far edge, one pixel off the clamped one: a blit.
      {"outside right-below", 1, 1, {100, 90, 10, 10}, 6, false, false, false, false, false, false,
       {63, 47, 1, 1}, true, false, true, false, false, false, false},
      {"outside left-above", 1, 1, {-20, -20, 5, 5}, 6, false, false, false, false, false, false,
       {0, 0, 1, 1}, false, false, false, false, false, false, false},
      {"overhanging", 40, 28, {24, 20, 100, 100}, 6, false, false, false, false, false, false,
       {24, 20, 40, 28}, false, false, false, false, false, false, false},
      {"other size", 32, 32, {0, 0, 64, 48}, 6, false, false, false, false, false, false,
       {0, 0, 64, 48}, true, false, true, false, false, false, false},
      {"filtered", 64, 48, {0, 0, 64, 48}, 6, false, false, true, false, false, false,
       {0, 0, 64, 48}, true, false, false, false, false, false, false},
      {"opaque alpha", 64, 48, {0, 0, 64, 48}, 6, false, true, false, false, false, false,
       {0, 0, 64, 48}, true, false, true, false, false, false, false},
      {"converted", 64, 48, {0, 0, 64, 48}, 1, false, false, false, false, false, false,
       {0, 0, 64, 48}, false, true, false, false, false, false, false},
      {"full clear", 64, 48, {0, 0, 64, 48}, 6, false, false, false, true, true, true,
       {0, 0, 64, 48}, false, false, false, true, true, true, false},
      {"colour without alpha", 64, 48, {0, 0, 64, 48}, 6, false, false, false, true, false, false,
       {0, 0, 64, 48}, false, false, false, true, false, false, true},
      {"partial clear", 8, 8, {4, 4, 8, 8}, 6, false, false, false, true, true, true,
       {4, 4, 8, 8}, false, false, false, true, false, false, true},
      {"depth copy clears", 64, 48, {0, 0, 64, 48}, 0x16, false, false, false, true, true, true,
       {0, 0, 64, 48}, false, true, false, false, true, true, false},
  };
  ASSERT_TRUE(gfx::begin_frame());
  std::vector<std::shared_ptr<gfx::TextureRef>> keep;
  for (const Case& c : cases) {
    keep.push_back(CopyTexture(c.destW, c.destH));
    gfx::ClipRect rect = c.rect;
    const std::uint32_t weights[3] = {16, 32, 16};
    gfx::resolve_pass(keep.back(), rect, c.clearColor, c.clearAlpha, c.clearDepth, kBlue, 0, c.format, nullptr,
                      c.downsample, c.filter ? weights : nullptr, c.opaque, 1, false, false, false);
    const std::vector<gfx::RenderPass>& passes = gfx::recorded_passes();
    ASSERT_GE(passes.size(), 2u);
    const gfx::RenderPass& P = passes[passes.size() - 2];
    const gfx::RenderPass& N = passes.back();
    EXPECT_EQ(rect.x, c.clamped.x) << c.name;
    EXPECT_EQ(rect.y, c.clamped.y) << c.name;
    EXPECT_EQ(rect.width, c.clamped.width) << c.name;
    EXPECT_EQ(rect.height, c.clamped.height) << c.name;
    EXPECT_EQ(P.resolveTarget, keep.back()) << c.name;
    EXPECT_EQ(P.customBlit, c.customBlit) << c.name;
    EXPECT_EQ(P.needsConversion, c.conversion) << c.name;
    EXPECT_EQ(P.linearFilter, c.linear) << c.name;
    EXPECT_EQ(P.filterActive, c.filter) << c.name;
    EXPECT_EQ(P.useSnapshot, c.snapshot) << c.name;
    EXPECT_EQ(N.clearColor, c.loadClearColor) << c.name;
    EXPECT_EQ(N.clearDepth, c.loadClearDepth) << c.name;
    const bool drew = !N.commands.empty() && N.commands[0].type == gfx::CommandType::Draw;
    EXPECT_EQ(drew, c.clearDraw) << c.name;
    EXPECT_EQ(N.commands.size(), c.clearDraw ? 3u : 2u) << c.name;
  }
  FinishFrame();
  hw::g_depthBuffer = {};
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

// The copy transform the copy shaders read, as staged; snapshots of one
// batch share one texture that only grows.
TEST_F(GfxOnGles, CopyTransformAndSnapshotPool) {
  MakeDepthBuffer();
  ASSERT_TRUE(gfx::begin_frame());
  auto dest = CopyTexture(32, 16);
  gfx::ClipRect rect{8, 4, 32, 16};
  const std::uint32_t weights[3] = {10, 44, 10};
  gfx::resolve_pass(dest, rect, false, false, false, kBlue, 0, 6, nullptr, false, weights, true, 2.0f, true, false,
                    false);
  const gfx::Range uniform = gfx::recorded_passes()[0].copyUniform;
  EXPECT_GE(uniform.size, 48u);

  // A plain copy with a clear snapshots the pixels it reads; a larger
  // request grows the texture to the larger of each side.
  auto a = CopyTexture(10, 30);
  gfx::ClipRect ra{2, 3, 10, 30};
  gfx::resolve_pass(a, ra, true, true, false, kBlue, 0, 6, nullptr, false, nullptr, false, 1, false, false, false);
  const gfx::RenderPass& pa = gfx::recorded_passes()[1];
  ASSERT_TRUE(pa.useSnapshot);
  EXPECT_EQ(pa.snapshotOrigin[0], 2);
  EXPECT_EQ(pa.snapshotOrigin[1], 3);
  EXPECT_EQ(pa.snapshotExtent[0], 10u);
  EXPECT_EQ(pa.snapshotExtent[1], 30u);
  const std::shared_ptr<gfx::TextureRef> first = pa.snapshot;
  auto b = CopyTexture(5, 5);
  gfx::ClipRect rb{0, 0, 5, 5};
  gfx::resolve_pass(b, rb, true, true, false, kBlue, 0, 6, nullptr, false, nullptr, false, 1, false, false, false);
  EXPECT_EQ(gfx::recorded_passes()[2].snapshot, first);
  auto c = CopyTexture(40, 8);
  gfx::ClipRect rc{0, 0, 40, 8};
  gfx::resolve_pass(c, rc, true, true, false, kBlue, 0, 6, nullptr, false, nullptr, false, 1, false, false, false);
  const std::shared_ptr<gfx::TextureRef> grown = gfx::recorded_passes()[3].snapshot;
  ASSERT_NE(grown, first);
  EXPECT_EQ(grown->size.width, 40u);
  EXPECT_EQ(grown->size.height, 30u);
  FinishFrame();

  const std::vector<std::uint8_t> bytes = Read(gfx::kUniform, uniform.offset, 48);
  float f[12];
  std::memcpy(f, bytes.data(), 48);
  const float expected[12] = {8.0f / 64, 4.0f / 48, 32.0f / 64, 16.0f / 48, 10, 44, 10, 1,
                              1, 2, 4.5f / 48, 47.5f / 48};
  for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(f[i], expected[i]) << "float " << i;
  hw::g_depthBuffer = {};
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

// A patch writes the resampled copy into a rectangle of another texture
// after the copy; patches that cannot be placed are refused.
TEST_F(GfxOnGles, ResolvePatchWritesTheCopyIntoItsRectangle) {
  MakeDepthBuffer();
  halden::gx::g_gxState.clearColor = {200 / 255.0f, 40 / 255.0f, 90 / 255.0f, 1.0f};
  auto target = CopyTexture(32, 32);
  std::vector<std::uint8_t> grey(32 * 32 * 4, 128);
  gfx::write_texture(*target, {grey.data(), grey.size()});
  ASSERT_TRUE(gfx::begin_frame());
  ClearRect({0, 0, 32, 48}, 20, 210, 60);
  auto copy = CopyTexture(64, 48);
  gfx::ClipRect rect{0, 0, 64, 48};
  gfx::resolve_pass(copy, rect, false, false, false, kBlue, 0, 6, nullptr, false, nullptr, false, 1, false, false,
                    false);
  auto other = CopyTexture(64, 48);
  auto bgra = std::make_shared<gfx::TextureRef>(*target);
  bgra->format = WGPUTextureFormat_BGRA8Unorm;
  struct Refusal {
    const char* name;
    std::shared_ptr<gfx::TextureRef> copy, target;
    std::uint32_t x, y, w, h;
  };
  const Refusal refusals[] = {
      {"no copy texture", nullptr, target, 0, 0, 8, 8},
      {"no target", copy, nullptr, 0, 0, 8, 8},
      {"empty width", copy, target, 0, 0, 0, 8},
      {"empty height", copy, target, 0, 0, 8, 0},
      {"too wide", copy, target, 25, 0, 8, 8},
      {"too tall", copy, target, 0, 30, 8, 3},
      {"not RGBA8", copy, bgra, 0, 0, 8, 8},
      {"not resolved this frame", other, target, 0, 0, 8, 8},
  };
  for (const Refusal& r : refusals)
    EXPECT_FALSE(gfx::add_resolve_patch(r.copy, r.target, r.x, r.y, r.w, r.h)) << r.name;
  EXPECT_TRUE(gfx::add_resolve_patch(copy, target, 8, 8, 16, 16));
  EXPECT_EQ(gfx::recorded_passes()[0].patches.size(), 1u);
  FinishFrame();

  const std::vector<std::uint8_t> px = ctx_->ReadTexture(target->texture.get(), 4);
  ExpectRgb(px, 32, 8, 8, 20, 210, 60, "patch, left half");
  ExpectRgb(px, 32, 14, 23, 20, 210, 60, "patch, left half");
  ExpectRgb(px, 32, 17, 8, 200, 40, 90, "patch, right half");
  ExpectRgb(px, 32, 23, 23, 200, 40, 90, "patch, right half");
  for (auto [x, y] : {std::pair{7, 8}, std::pair{24, 8}, std::pair{8, 7}, std::pair{8, 24}, std::pair{31, 31}})
    ExpectRgb(px, 32, x, y, 128, 128, 128, "outside the patch");
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

// Drawing offscreen sets the frame-buffer pass aside: it runs after the
// offscreen passes with what was recorded before and after, and the leading
// staging bytes it uses survive a split made while offscreen.
TEST_F(GfxOnGles, SuspendedPassRunsAfterTheOffscreenPasses) {
  MakeDepthBuffer();
  halden::gx::g_gxState.clearColor = {200 / 255.0f, 40 / 255.0f, 90 / 255.0f, 1.0f};
  ASSERT_TRUE(gfx::begin_frame());
  std::vector<std::uint8_t> verts(96);
  for (std::size_t i = 0; i < verts.size(); ++i) verts[i] = std::uint8_t(3 * i + 5);
  const gfx::Range kept = gfx::push_verts(verts.data(), verts.size());
  ClearRect({0, 0, 16, 16}, 20, 210, 60);
  const std::size_t poolBefore = gfx::command_list_pool_size();

  gfx::begin_offscreen(32, 32);
  EXPECT_TRUE(gfx::is_offscreen());
  EXPECT_EQ(gfx::get_render_target_size(), std::uint64_t{32} << 32 | 32);
  ASSERT_EQ(gfx::recorded_passes().size(), 1u);  // the frame-buffer pass is out of the list
  // Its bytes stay counted: a request that only fits without them never will.
  const std::uint64_t tooBig = gfx::kStagingCapacity[gfx::kVertex] - verts.size() + 1;
  EXPECT_THROW(gfx::staging_has_space({tooBig, 0, 0, 0}), gfx::StagingCapacityError);
  ClearRect({0, 0, 32, 32}, 250, 250, 250);
  // As the GX layer applies it for the offscreen target; the split keeps it.
  const hw::Viewport offscreenViewport{0, 0, 32, 32, 0, 1};
  halden::gx::g_gxState.renderViewport = offscreenViewport;
  gfx::split_staging_batch();
  EXPECT_EQ(halden::gx::g_gxState.renderViewport, offscreenViewport);
  EXPECT_EQ(gfx::staging_usage()[gfx::kVertex], verts.size());
  EXPECT_TRUE(gfx::recorded_passes()[0].persistent);
  ClearRect({0, 0, 16, 32}, 10, 10, 10);
  auto out = CopyTexture(32, 32);
  gfx::ClipRect rect{0, 0, 32, 32};
  gfx::resolve_pass(out, rect, false, false, false, kBlue, 0, 6, nullptr, false, nullptr, false, 1, false, false,
                    false);
  gfx::end_offscreen();
  EXPECT_FALSE(gfx::is_offscreen());
  EXPECT_EQ(gfx::get_render_target_size(), std::uint64_t{kHeight} << 32 | kWidth);
  EXPECT_FALSE(gfx::staging_has_space({tooBig, 0, 0, 0}));
  ClearRect({48, 32, 16, 16}, 255, 255, 0);
  {
    const std::vector<gfx::RenderPass>& passes = gfx::recorded_passes();
    ASSERT_EQ(passes.size(), 3u);
    EXPECT_EQ(passes[2].targetSize.width, kWidth);
    // The resumed pass still clears (it opened the frame) and holds both
    // clear draws with the restored viewport and scissor between them.
    EXPECT_TRUE(passes[2].clearColor);
    ASSERT_EQ(passes[2].commands.size(), 6u);
    EXPECT_EQ(passes[2].commands[4].scissor.width, std::int32_t(kWidth));
  }
  FinishFrame();
  EXPECT_LE(poolBefore, gfx::command_list_pool_size());

  const std::vector<std::uint8_t> fb = ctx_->ReadTexture(hw::g_frameBuffer.texture.get(), 4);
  ExpectRgb(fb, kWidth, 5, 5, 20, 210, 60, "before offscreen");
  ExpectRgb(fb, kWidth, 60, 40, 255, 255, 0, "after offscreen");
  ExpectRgb(fb, kWidth, 30, 30, 200, 40, 90, "frame clear");
  const std::vector<std::uint8_t> px = ctx_->ReadTexture(out->texture.get(), 4);
  ExpectRgb(px, 32, 5, 5, 10, 10, 10, "offscreen, after the split");
  ExpectRgb(px, 32, 20, 5, 250, 250, 250, "offscreen, before the split");
  const std::vector<std::uint8_t> staged = Read(gfx::kVertex, kept.offset, verts.size());
  EXPECT_EQ(staged, verts);
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

namespace {
float DepthAt(const std::vector<std::uint8_t>& depth, std::uint32_t width, int x, int y) {
  float z = -1;
  std::memcpy(&z, &depth[(std::size_t(y) * width + x) * 4], 4);
  return z;
}
}  // namespace

// The depth buffer holds 1 - z: the frame's clear and the viewport's depth
// range are both reversed. Scissors reaching past the target are clamped to
// it: one starting left of it shrinks, one right of it covers nothing.
TEST_F(GfxOnGles, GxDepthIsReversedAndScissorsClamp) {
  MakeDepthBuffer();
  GXInit(nullptr, 0);
  corvath::testing::SetUpColouredQuads(true, 0.5f, 1.0f);  // the 64x48 target scales quads by a tenth
  halden::gx::g_gxState.clearColor = {200 / 255.0f, 40 / 255.0f, 90 / 255.0f, 1.0f};
  halden::gx::g_gxState.clearDepth = 0x400000;  // a quarter of the depth range
  ASSERT_TRUE(gfx::begin_frame());
  // GX depth of a vertex at z: the orthographic projection gives -z - 1 in
  // clip space, depth 1 + that (so 0.25 at z = -0.25 and 0.75 at z = -0.75),
  // then the viewport maps it into [0.5, 1].
  corvath::testing::ColouredQuad(0, 0, 320, 480, -0.25f, 20, 210, 60);
  corvath::testing::ColouredQuad(320, 0, 640, 240, -0.75f, 20, 210, 60);
  gfx::set_scissor({-16, -16, 32, 32});
  corvath::testing::ColouredQuad(0, 0, 640, 480, -0.5f, 250, 250, 250);
  gfx::set_scissor({100, 0, 10, 10});
  corvath::testing::ColouredQuad(0, 0, 640, 480, -0.5f, 0, 0, 0);
  FinishFrame();

  const std::vector<std::uint8_t> depth = ctx_->ReadTexture(hw::g_depthBuffer.texture.get(), 4);
  EXPECT_NEAR(DepthAt(depth, kWidth, 20, 30), 1.0f - (0.5f + 0.5f * 0.25f), 1e-4f);
  EXPECT_NEAR(DepthAt(depth, kWidth, 50, 10), 1.0f - (0.5f + 0.5f * 0.75f), 1e-4f);
  EXPECT_NEAR(DepthAt(depth, kWidth, 50, 40), 1.0f - 0.25f, 1e-6f);  // the clear, untouched
  EXPECT_NEAR(DepthAt(depth, kWidth, 5, 5), 1.0f - (0.5f + 0.5f * 0.5f), 1e-4f);

  const std::vector<std::uint8_t> fb = ctx_->ReadTexture(hw::g_frameBuffer.texture.get(), 4);
  ExpectRgb(fb, kWidth, 0, 0, 250, 250, 250, "scissor clamped to the target");
  ExpectRgb(fb, kWidth, 15, 15, 250, 250, 250, "scissor clamped to the target");
  ExpectRgb(fb, kWidth, 16, 5, 20, 210, 60, "outside the clamped scissor");
  ExpectRgb(fb, kWidth, 5, 16, 20, 210, 60, "outside the clamped scissor");
  ExpectRgb(fb, kWidth, 50, 40, 200, 40, 90, "clear colour");
  ExpectRgb(fb, kWidth, 63, 5, 20, 210, 60, "nothing drawn right of the target");
  hw::g_depthBuffer = {};
  halden::gx::g_gxState.clearDepth = 0xFFFFFF;
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

namespace {
float HalfToFloat(std::uint16_t h) {
  const int exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
  const float sign = (h & 0x8000) ? -1.0f : 1.0f;
  if (exponent == 0) return sign * std::ldexp(float(mantissa), -24);
  if (exponent == 31) return sign * INFINITY;
  return sign * std::ldexp(float(mantissa | 0x400), exponent - 25);
}
}  // namespace

// The HDR present pipeline (paper white 200 nits, peak 1000: k = 4, s = 2.5)
// renders a row of colours into a float16 target; python3 computes the
// expected scRGB values from the tone-mapping formula.
TEST_F(GfxOnGles, HdrPresentPipelineMatchesTheFormula) {
  const hw::Procs& w = ctx_->wgpu();
  constexpr std::uint32_t kTexels = 32;
  std::vector<std::uint8_t> colours(kTexels * 4);
  std::string input;
  for (std::uint32_t i = 0; i < kTexels; ++i) {
    std::uint8_t c[4] = {std::uint8_t(i * 8 + 7), std::uint8_t(255 - i * 8), std::uint8_t((i * 53) % 256), 255};
    if (i == kTexels - 1) c[0] = c[1] = c[2] = 255;  // white reaches the peak
    std::memcpy(&colours[i * 4], c, 4);
    input += std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]) + "\n";
  }
  auto source = CopyTexture(kTexels, 1);
  gfx::write_texture(*source, {colours.data(), colours.size()});

  WGPUTextureDescriptor td{};
  td.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
  td.dimension = WGPUTextureDimension_2D;
  td.size = {kTexels, 1, 1};
  td.format = WGPUTextureFormat_RGBA16Float;
  td.mipLevelCount = 1;
  td.sampleCount = 1;
  hw::Texture target(w.DeviceCreateTexture(hw::g_device, &td));
  hw::TextureView targetView(w.TextureCreateView(target.get(), nullptr));
  WGPUSamplerDescriptor sd{};
  sd.addressModeU = sd.addressModeV = sd.addressModeW = WGPUAddressMode_ClampToEdge;
  sd.magFilter = sd.minFilter = WGPUFilterMode_Nearest;
  sd.lodMaxClamp = 32.0f;
  sd.maxAnisotropy = 1;
  hw::Sampler sampler(w.DeviceCreateSampler(hw::g_device, &sd));
  hw::RenderPipeline pipeline =
      hw::create_copy_pipeline(WGPUTextureFormat_RGBA16Float, hw::hdr_fragment_body(200.0f, 1000.0f));
  hw::BindGroup group = hw::create_copy_bind_group(source->view.get(), sampler.get());

  hw::CommandEncoder encoder(w.DeviceCreateCommandEncoder(hw::g_device, nullptr));
  WGPURenderPassColorAttachment color{};
  color.view = targetView.get();
  color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
  color.loadOp = WGPULoadOp_Clear;
  color.storeOp = WGPUStoreOp_Store;
  WGPURenderPassDescriptor pd{};
  pd.colorAttachmentCount = 1;
  pd.colorAttachments = &color;
  hw::RenderPassEncoder pass(w.CommandEncoderBeginRenderPass(encoder.get(), &pd));
  w.RenderPassEncoderSetPipeline(pass.get(), pipeline.get());
  w.RenderPassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
  w.RenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
  w.RenderPassEncoderEnd(pass.get());
  pass.reset();
  ctx_->Submit(hw::CommandBuffer(w.CommandEncoderFinish(encoder.get(), nullptr)));
  const std::vector<std::uint8_t> out = ctx_->ReadTexture(target.get(), 8);
  ASSERT_EQ(out.size(), kTexels * 8u);

  const corvath::testing::ProcessResult r = corvath::testing::RunProcess(
      {"python3", std::string(CORVATH_TEST_SOURCE_ROOT) + "/device/hdr_reference.py", "200", "1000"}, input);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream lines(r.out);
  for (std::uint32_t i = 0; i < kTexels; ++i) {
    float expected[4];
    ASSERT_TRUE(lines >> expected[0] >> expected[1] >> expected[2] >> expected[3]) << "line " << i << "\n" << r.out;
    for (int c = 0; c < 4; ++c) {
      std::uint16_t h;
      std::memcpy(&h, &out[i * 8 + c * 2], 2);
      // float16 keeps 11 significant bits; the GPU's pow adds a little more.
      EXPECT_NEAR(HalfToFloat(h), expected[c], 2e-3f + expected[c] * 3e-3f) << "texel " << i << " channel " << c;
    }
  }
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

// Palette conversions join the pass being recorded (and are dropped with a
// warning without one); an encode that is not final leaves the passes for
// the next one.
TEST_F(GfxOnGles, PaletteConversionsJoinTheirPassAndEncodesRepeat) {
  gfx::tex_palette_conv::ConvRequest request;
  request.variant = 1;
  {
    corvath::testing::LogCapture log;
    gfx::queue_palette_conv(request);
    EXPECT_EQ(log.warnings(), std::vector<std::string>{"Dropping palette conversion without an active render pass"});
  }
  halden::gx::g_gxState.clearColor = {200 / 255.0f, 40 / 255.0f, 90 / 255.0f, 1.0f};
  ASSERT_TRUE(gfx::begin_frame());
  gfx::queue_palette_conv(request);
  ASSERT_EQ(gfx::recorded_passes().size(), 1u);
  EXPECT_EQ(gfx::recorded_passes()[0].paletteConversions.size(), 1u);
  const hw::Procs& w = ctx_->wgpu();
  hw::CommandEncoder encoder(w.DeviceCreateCommandEncoder(hw::g_device, nullptr));
  gfx::render(encoder.get(), 0, false);
  EXPECT_EQ(gfx::recorded_passes().size(), 1u);
  EXPECT_EQ(gfx::recorded_passes()[0].commands.size(), 2u);
  ctx_->Submit(hw::CommandBuffer(w.CommandEncoderFinish(encoder.get(), nullptr)));
  FinishFrame();
  const std::vector<std::uint8_t> px = ctx_->ReadTexture(hw::g_frameBuffer.texture.get(), 4);
  ExpectRgb(px, kWidth, 30, 20, 200, 40, 90, "frame clear");
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

// Rebuilding the swap chain drops the display copy, which refers to the old
// targets; the next display copy makes and presents a texture of its own.
TEST_F(GfxOnGles, TargetRebuildDropsTheDisplayCopy) {
  // The presentation layout the display copy's bind group is made on.
  hw::g_CopyBindGroupLayout = gxgpu::present_bind_group_layout(ctx_->wgpu(), hw::g_device);
  GXInit(nullptr, 0);
  halden::gx::GXState& s = halden::gx::g_gxState;
  const auto copy_display = [] {
    ASSERT_TRUE(gfx::begin_frame());
    GXSetDispCopySrc(0, 0, 640, 480);
    GXSetDispCopyDst(640, 480);
    GXCopyDisp(nullptr, false);
  };
  copy_display();
  const std::shared_ptr<gfx::TextureRef> first = s.displayCopyTexture;
  ASSERT_TRUE(first);
  EXPECT_EQ(hw::current_present_source().texture.get(), first->texture.get());
  FinishFrame();
  ASSERT_NE(hw::g_beforeRenderTargetsReplaced, nullptr);
  hw::g_beforeRenderTargetsReplaced();
  EXPECT_FALSE(s.displayCopyTexture);
  EXPECT_EQ(s.displayCopyBindGroup, nullptr);
  EXPECT_EQ(s.displayCopyTexWidth, 0u);
  EXPECT_EQ(s.displayCopyTexHeight, 0u);
  EXPECT_EQ(first.use_count(), 1) << "something still holds the old display copy";
  copy_display();
  ASSERT_TRUE(s.displayCopyTexture);
  EXPECT_NE(s.displayCopyTexture, first);
  EXPECT_EQ(hw::current_present_source().texture.get(), s.displayCopyTexture->texture.get());
  FinishFrame();
  halden::gx::clear_display_copy_cache();
  hw::clear_present_source_override();
  hw::g_CopyBindGroupLayout.reset();
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

// An aborted frame leaves nothing behind: no passes, staging, offscreen
// state or suspended pass; the next frame opens and clears as usual.
TEST_F(GfxOnGles, AbortedFrameLeavesNothingBehind) {
  MakeDepthBuffer();
  ASSERT_TRUE(gfx::begin_frame());
  const std::uint8_t bytes[40] = {1, 2, 3};
  gfx::push_verts(bytes, sizeof bytes);
  ClearRect({0, 0, 8, 8}, 20, 210, 60);
  gfx::begin_offscreen(16, 16);
  ClearRect({0, 0, 8, 8}, 20, 210, 60);
  gfx::abort_frame();
  EXPECT_FALSE(gfx::is_offscreen());
  EXPECT_TRUE(gfx::recorded_passes().empty());
  EXPECT_EQ(gfx::staging_usage(), (std::array<std::uint64_t, 4>{}));
  EXPECT_EQ(gfx::current_frame(), 0u);

  halden::gx::g_gxState.clearColor = {200 / 255.0f, 40 / 255.0f, 90 / 255.0f, 1.0f};
  ASSERT_TRUE(gfx::begin_frame());
  ASSERT_EQ(gfx::recorded_passes().size(), 1u);
  EXPECT_EQ(gfx::recorded_passes()[0].targetSize.width, kWidth);
  // Only the opening viewport and scissor: nothing of the aborted frame.
  EXPECT_EQ(gfx::recorded_passes()[0].commands.size(), 2u);
  EXPECT_EQ(gfx::staging_usage()[gfx::kVertex], 0u);
  FinishFrame();
  EXPECT_EQ(gfx::current_frame(), 1u);
  const std::vector<std::uint8_t> px = ctx_->ReadTexture(hw::g_frameBuffer.texture.get(), 4);
  ExpectRgb(px, kWidth, 2, 2, 200, 40, 90, "frame clear");
  hw::g_depthBuffer = {};
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}

namespace {
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line.substr(line.find(needle)));
  return out;
}
}  // namespace

// QXM_PASS_LOG is read once: a child splits and encodes with it set and the
// lines on its standard error are checked here. The viewport lines are always
// on, so they are counted in the child too.
TEST(PassLog, SplitsPassesAndViewportsInAChild) {
  const corvath::testing::ProcessResult r = corvath::testing::RunProcess(
      {"/proc/self/exe", "--gtest_filter=GfxOnGles.DISABLED_PassLogChild", "--gtest_also_run_disabled_tests"}, {},
      {"QXM_PASS_LOG=1"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  ASSERT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;

  // The first 20 splits, with the vertex bytes staged in each batch.
  std::vector<std::string> expected;
  for (int k = 1; k <= 20; ++k) expected.push_back("[qxmsplit] V " + std::to_string(4 * k) + " U 0 I 0 S 0");
  EXPECT_EQ(LinesWith(r.err, "[qxmsplit]"), expected);

  // Every 300th encode of sub-frame -1 or 0, 12 times: the 21 splits and 579
  // encodes give call 600; the pass then has one more command.
  expected.clear();
  for (int call = 300; call <= 3600; call += 300) {
    expected.push_back("[qxmpass] frame call " + std::to_string(call) + ": 1 passes");
    expected.push_back("[qxmpass]   #0 clearColor 0 clearDepth 0 cmds " + std::string(call <= 600 ? "62" : "63") +
                       " size 64x48 resolve 0 copySrc 1 rgba 0.00,0.00,0.00,0.00");
  }
  EXPECT_EQ(LinesWith(r.err, "[qxmpass]"), expected);

  // 24 viewport lines: the frame's own, then one per new top; a change of the
  // left edge alone is not logged.
  const std::vector<std::string> viewports = LinesWith(r.err, "[gpuvp]");
  ASSERT_EQ(viewports.size(), 24u) << r.err;
  EXPECT_EQ(viewports[0].rfind("[gpuvp] pass 0 target 64x48 viewport 0,0 64x", 0), 0u) << viewports[0];
  for (int k = 1; k < 24; ++k)
    EXPECT_EQ(viewports[k], "[gpuvp] pass 0 target 64x48 viewport " + std::to_string(k) + "," + std::to_string(k - 1) +
                                " 32x16");
}

TEST_F(GfxOnGles, DISABLED_PassLogChild) {
  halden::gx::g_gxState.clearColor = {200 / 255.0f, 40 / 255.0f, 90 / 255.0f, 1.0f};
  ASSERT_TRUE(gfx::begin_frame());
  // 21 splits, each with 4 more vertex bytes staged than the one before.
  for (int k = 1; k <= 21; ++k) {
    std::vector<std::uint8_t> verts(4 * k, std::uint8_t(k));
    gfx::push_verts(verts.data(), verts.size());
    gfx::split_staging_batch();
  }
  // 30 viewports of distinct tops, each but the first after one that differs
  // only in its left edge.
  for (int i = 0; i < 30; ++i) {
    gfx::set_viewport({float(i + 1), float(i), 32, 16, 0, 1});
    gfx::set_viewport({0, float(i), 32, 16, 0, 1});
  }
  const hw::Procs& w = ctx_->wgpu();
  hw::CommandEncoder encoder(w.DeviceCreateCommandEncoder(hw::g_device, nullptr));
  // Interpolated sub-frames after the first are not counted.
  for (int i = 0; i < 579; ++i) {
    gfx::render(encoder.get(), 0, false);
    gfx::render(encoder.get(), 1, false);
  }
  gfx::set_viewport({0, 0, 64, 48, 0, 1});
  for (int i = 0; i < 3300; ++i) gfx::render(encoder.get(), -1, false);
  ctx_->Submit(hw::CommandBuffer(w.CommandEncoderFinish(encoder.get(), nullptr)));
  FinishFrame();
  EXPECT_TRUE(errors_.empty()) << errors_.front();
}
