// The gfx module on a headless OpenGL ES device (llvmpipe draws real pixels):
// a frame's staged bytes reach the shared GPU buffers at the ranges handed
// out, the frame's pass clears the render target to the copy-clear colour,
// the frame counter advances at frame close, and stale map results are
// ignored; clear draws are encoded into the pass and the bind group and
// sampler caches key on the fields that matter.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "halden/gfx/frame.h"
#include "halden/gfx/frame_worker.h"
#include "halden/gfx/gx.h"
#include "halden/gx/gx_state.h"
#include "halden/webgpu/device.h"
#include "halden/webgpu/surface.h"

namespace hw = halden::webgpu;
namespace gfx = halden::gfx;

namespace {

class GfxOnGles : public ::testing::Test {
 protected:
  void SetUp() override {
    hw::ContextOptions opt;
    opt.backend = WGPUBackendType_OpenGLES;
    opt.featureLevel = WGPUFeatureLevel_Compatibility;
    opt.onUncapturedError = [this](WGPUErrorType, std::string_view m) { errors_.emplace_back(m); };
    ctx_.emplace(hw::GpuContext::Create(opt));
    const hw::Procs& w = ctx_->wgpu();
    w.InstanceAddRef(ctx_->instance());
    hw::g_instance.reset(ctx_->instance());
    hw::g_device = ctx_->device();
    hw::g_queue = ctx_->queue();
    hw::g_graphicsConfig = {};
    hw::g_graphicsConfig.surface.format = WGPUTextureFormat_RGBA8Unorm;
    hw::g_graphicsConfig.msaaSamples = 1;
    hw::g_frameBuffer = hw::create_render_texture(kWidth, kHeight, false);
    gfx::initialize();
  }
  void TearDown() override {
    gfx::shutdown();
    hw::g_frameBuffer = {};
    hw::g_device = nullptr;
    hw::g_queue = nullptr;
    hw::g_instance.reset();
    ctx_.reset();
  }
  // Closes the frame, encodes its passes and submits them.
  void FinishFrame() {
    const hw::Procs& w = ctx_->wgpu();
    hw::CommandEncoder encoder(w.DeviceCreateCommandEncoder(hw::g_device, nullptr));
    gfx::end_frame(encoder.get());
    gfx::SealedFrame sealed;
    gfx::seal_frame(sealed);
    gfx::render(sealed, encoder.get(), -1, true);
    EXPECT_TRUE(sealed.passes().empty());
    ctx_->Submit(hw::CommandBuffer(w.CommandEncoderFinish(encoder.get(), nullptr)));
    ctx_->WaitIdle();
  }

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

  static constexpr std::uint32_t kWidth = 64, kHeight = 48;
  std::optional<hw::GpuContext> ctx_;
  std::vector<std::string> errors_;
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
  const hw::Procs& w = ctx_->wgpu();
  WGPUTextureDescriptor td{};
  td.usage = WGPUTextureUsage_RenderAttachment;
  td.dimension = WGPUTextureDimension_2D;
  td.size = {kWidth, kHeight, 1};
  td.format = WGPUTextureFormat_Depth32Float;
  td.mipLevelCount = 1;
  td.sampleCount = 1;
  hw::g_depthBuffer.texture = hw::Texture(w.DeviceCreateTexture(hw::g_device, &td));
  hw::g_depthBuffer.view = hw::TextureView(w.TextureCreateView(hw::g_depthBuffer.texture.get(), nullptr));
  hw::g_depthBuffer.size = td.size;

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
