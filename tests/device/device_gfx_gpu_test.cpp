// The gfx module on a headless OpenGL ES device (llvmpipe draws real pixels):
// a frame's staged bytes reach the shared GPU buffers at the ranges handed
// out, the frame's pass clears the render target to the copy-clear colour,
// the frame counter advances at frame close, and stale map results are
// ignored.
#include <gtest/gtest.h>

#include <cstring>

#include "halden/gfx/frame.h"
#include "halden/gfx/frame_worker.h"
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
