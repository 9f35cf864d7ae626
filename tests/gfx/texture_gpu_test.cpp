// GPU textures on Dawn: descriptors and uploads validated on the Null backend,
// uploaded texels read back from the OpenGL ES backend.
#include "halden/gfx/texture.h"

#include <gtest/gtest.h>

#include <random>

#include "halden/gfx/texture_decode.h"
#include "halden/webgpu/gpu_context.h"
#include "tests/gfx/log_capture.h"
#include "tests/support/gpu_required.h"

using namespace halden::gfx;
using corvath::testing::LogCapture;
using halden::webgpu::GpuContext;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

namespace {

const halden::webgpu::Procs& Wgpu() { return halden::webgpu::LoadedProcs(); }

// A device on `backend` whose validation errors land in `errors`; with BC
// textures when the adapter has them.
std::unique_ptr<GpuContext> Device(WGPUBackendType backend, Strings& errors) {
  halden::webgpu::ContextOptions opt;
  opt.backend = backend;
  opt.label = "texture test";
  opt.onUncapturedError = [&errors](WGPUErrorType, std::string_view m) { errors.emplace_back(m); };
  for (bool bc : {true, false}) {
    opt.requiredFeatures.clear();
    if (bc) opt.requiredFeatures.push_back(WGPUFeatureName_TextureCompressionBC);
    try {
      return std::make_unique<GpuContext>(GpuContext::Create(opt));
    } catch (const std::runtime_error&) {
    }
  }
  return nullptr;
}

class GpuTexture : public ::testing::TestWithParam<WGPUBackendType> {
 protected:
  void SetUp() override {
    gpu_ = Device(GetParam(), errors_);
    if (!gpu_) CORVATH_GPU_UNAVAILABLE("no device on backend " << halden::webgpu::BackendName(GetParam()));
    set_texture_device({gpu_->device(), gpu_->queue(), WGPUTextureFormat_BGRA8Unorm});
  }
  void TearDown() override {
    EXPECT_EQ(errors_, Strings{});
    set_texture_device({});
  }
  bool has_bc() const { return Wgpu().DeviceHasFeature(gpu_->device(), WGPUFeatureName_TextureCompressionBC); }
  Strings errors_;
  std::unique_ptr<GpuContext> gpu_;
};

Bytes Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& v : b) v = uint8_t(rng());
  return b;
}

void ExpectTexture(const TextureRef& t, uint32_t w, uint32_t h, uint32_t mips, WGPUTextureFormat format,
                   WGPUTextureUsage usage) {
  ASSERT_TRUE(t.texture);
  ASSERT_TRUE(t.view);
  EXPECT_EQ(Wgpu().TextureGetWidth(t.texture.get()), w);
  EXPECT_EQ(Wgpu().TextureGetHeight(t.texture.get()), h);
  EXPECT_EQ(Wgpu().TextureGetDepthOrArrayLayers(t.texture.get()), 1u);
  EXPECT_EQ(Wgpu().TextureGetMipLevelCount(t.texture.get()), mips);
  EXPECT_EQ(Wgpu().TextureGetFormat(t.texture.get()), format);
  EXPECT_EQ(Wgpu().TextureGetUsage(t.texture.get()), usage);
  EXPECT_EQ(t.size.width, w);
  EXPECT_EQ(t.size.height, h);
  EXPECT_EQ(t.size.depthOrArrayLayers, 1u);
  EXPECT_EQ(t.mipCount, mips);
  EXPECT_EQ(t.format, format);
}

}  // namespace

TEST_P(GpuTexture, Creators) {
  LogCapture log;
  auto dyn = new_dynamic_texture_2d(4, 4, 5, kGxTfRGB5A3, "dyn");
  ExpectTexture(*dyn, 4, 4, 3, WGPUTextureFormat_RGBA8Unorm, 0x06);
  EXPECT_FALSE(dyn->attachmentView);
  EXPECT_EQ(dyn->gxFormat, kGxTfRGB5A3);
  EXPECT_FALSE(dyn->hasArbitraryMips);
  EXPECT_FALSE(dyn->isReplacement);

  auto idx = new_dynamic_texture_2d(16, 8, 1, kGxTfC8, "indices");
  ExpectTexture(*idx, 16, 8, 1, WGPUTextureFormat_R16Sint, 0x06);

  auto render = new_render_texture(64, 32, kGxTfRGBA8, "render");
  ExpectTexture(*render, 64, 32, 1, WGPUTextureFormat_BGRA8Unorm, 0x17);
  EXPECT_EQ(render->attachmentView.get(), render->view.get());

  auto conv = new_conv_texture(32, 16, kGxTfC4, "conv");
  ExpectTexture(*conv, 32, 16, 1, WGPUTextureFormat_R16Sint, 0x15);
  EXPECT_EQ(conv->attachmentView.get(), conv->view.get());
  EXPECT_EQ(log.warnings(), Strings{"dyn: clamping mip count 5 to 3 for 4x4 texture"});

  // The attachment view holds a reference of its own: dropping the records
  // releases each object once, which Dawn would report otherwise.
  render.reset();
  conv.reset();
}

TEST_P(GpuTexture, StaticTexturesFromConsoleData) {
  LogCapture log;
  // 8x8 RGBA8 with 4 levels (4 + 1 + 1 + 1 tiles of 64 bytes), asked for 9 levels.
  const Bytes rgba8 = Random(7 * 64, 1);
  auto t = new_static_texture_2d(8, 8, 9, kGxTfRGBA8, {rgba8.data(), rgba8.size()}, false, "rgba8");
  ExpectTexture(*t, 8, 8, 4, WGPUTextureFormat_RGBA8Unorm, 0x06);
  EXPECT_EQ(log.warnings(), Strings{"rgba8: clamping mip count 9 to 4 for 8x8 texture"});
  EXPECT_TRUE(t->hasArbitraryMips);  // random levels are no reductions

  // A 256-entry IA8 palette: one RGBA8 row from 512 bytes.
  const Bytes pal = Random(512, 2);
  auto p = new_static_texture_2d(256, 1, 1, kGxTfIA8, {pal.data(), pal.size()}, true, "palette");
  ExpectTexture(*p, 256, 1, 1, WGPUTextureFormat_RGBA8Unorm, 0x06);

  // Indexed data stays indices.
  const Bytes c4 = Random(32, 3);
  ExpectTexture(*new_static_texture_2d(8, 8, 1, kGxTfC4, {c4.data(), c4.size()}, false, "c4"), 8, 8, 1,
                WGPUTextureFormat_R16Sint, 0x06);
  EXPECT_EQ(log.warnings().size(), 1u);
}

TEST_P(GpuTexture, ShortAndLeftoverData) {
  LogCapture log;
  // Host RGBA8 bytes (no conversion) for 4x4 with 3 levels need 84 bytes.
  const Bytes host = Random(84 + 6, 4);
  auto shortTex = new_static_texture_2d(4, 4, 3, kNoGxFormat, {host.data(), 80}, false, "short");
  ASSERT_TRUE(shortTex);
  EXPECT_EQ(shortTex->mipCount, 3u);
  new_static_texture_2d(4, 4, 3, kNoGxFormat, {host.data(), host.size()}, false, "long");
  new_static_texture_2d(4, 4, 3, kNoGxFormat, {host.data(), kUnboundedSize}, false, "unbounded");
  // Console data the converter refuses goes to the upload as it is, where
  // 31 bytes are short of the 64 of one RGBA8 level.
  const Bytes refused = Random(31, 5);
  new_static_texture_2d(4, 4, 1, kGxTfRGB565, {refused.data(), refused.size()}, false, "refused");
  EXPECT_EQ(log.warnings(),
            (Strings{"new_static_texture_2d[short]: stopping at mip 2: expected at least 84 bytes, got 80",
                     "new_static_texture_2d[long]: texture used 84 bytes, but given 90 bytes",
                     "convert_texture: invalid data size 31 for 4x4 texture with 1 mip levels (expected at least 32 bytes)",
                     "new_static_texture_2d[refused]: stopping at mip 0: expected at least 64 bytes, got 31"}));
}

TEST_P(GpuTexture, CompressedLevelsAreWholeBlocks) {
  if (!has_bc()) CORVATH_GPU_UNAVAILABLE("no BC textures on this adapter");
  // The caller's texture is BC1: make one directly; levels 8x8, 4x4, 2x2, 1x1.
  auto t = std::make_shared<TextureRef>();
  WGPUTextureDescriptor desc{};
  desc.usage = WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding;
  desc.dimension = WGPUTextureDimension_2D;
  desc.size = {8, 8, 1};
  desc.format = WGPUTextureFormat_BC1RGBAUnorm;
  desc.mipLevelCount = 4;
  desc.sampleCount = 1;
  t->texture.reset(Wgpu().DeviceCreateTexture(gpu_->device(), &desc));
  t->size = {8, 8, 1};
  t->format = WGPUTextureFormat_BC1RGBAUnorm;
  t->mipCount = 4;
  LogCapture log;
  const Bytes blocks = Random(calc_texture_size(WGPUTextureFormat_BC1RGBAUnorm, 8, 8, 4), 6);
  ASSERT_EQ(blocks.size(), 56u);
  write_texture(*t, {blocks.data(), blocks.size()});
  EXPECT_TRUE(log.warnings().empty());
}

TEST_P(GpuTexture, RewriteConvertsAndUpdatesTheFlag) {
  LogCapture log;
  auto t = new_dynamic_texture_2d(8, 8, 4, kGxTfRGBA8, "rw");
  const Bytes random = Random(7 * 64, 7);
  write_texture(*t, {random.data(), random.size()});
  EXPECT_TRUE(t->hasArbitraryMips);
  write_texture(*t, {random.data(), 100});  // refused by the converter: flag cleared, bytes as they are
  EXPECT_FALSE(t->hasArbitraryMips);
  EXPECT_EQ(log.warnings(),
            (Strings{"convert_texture: invalid data size 100 for 8x8 texture with 4 mip levels (expected at least 448 bytes)",
                     "write_texture: stopping at mip 0: expected at least 256 bytes, got 100"}));
}

INSTANTIATE_TEST_SUITE_P(Null, GpuTexture, ::testing::Values(WGPUBackendType_Null));
INSTANTIATE_TEST_SUITE_P(OpenGLES, GpuTexture, ::testing::Values(WGPUBackendType_OpenGLES));

// A texture like a static one that can also be copied out, for read-back:
// the creators' textures are not copy sources.
std::shared_ptr<TextureRef> Readable(WGPUDevice device, uint32_t w, uint32_t h, uint32_t mips, uint32_t gxFormat) {
  auto t = std::make_shared<TextureRef>();
  WGPUTextureDescriptor desc{};
  desc.usage = WGPUTextureUsage_CopySrc | WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding;
  desc.dimension = WGPUTextureDimension_2D;
  desc.size = {w, h, 1};
  desc.format = host_format_for_gx(gxFormat);
  desc.mipLevelCount = mips;
  desc.sampleCount = 1;
  t->texture.reset(Wgpu().DeviceCreateTexture(device, &desc));
  t->size = desc.size;
  t->format = desc.format;
  t->mipCount = mips;
  t->gxFormat = gxFormat;
  return t;
}

// Texels read back from the GL ES backend are those the converter produced,
// level by level, through the same level upload as the creators.
TEST(GpuTextureReadback, LevelsMatchTheConversion) {
  Strings errors;
  auto gpu = Device(WGPUBackendType_OpenGLES, errors);
  if (!gpu) CORVATH_GPU_UNAVAILABLE("no OpenGL ES device");
  set_texture_device({gpu->device(), gpu->queue(), WGPUTextureFormat_RGBA8Unorm});

  struct Case {
    uint32_t format, w, h, mips, bytesPerTexel;
  };
  for (const Case c : {Case{kGxTfRGB5A3, 13, 9, 3, 4}, Case{kGxTfCMPR, 16, 8, 2, 4}, Case{kGxTfC8, 9, 5, 2, 2},
                       Case{kGxTfI4, 5, 17, 5, 4}}) {
    SCOPED_TRACE(testing::Message() << "format " << c.format);
    const Bytes data = Random(4096, c.format);
    auto ref = Readable(gpu->device(), c.w, c.h, c.mips, c.format);
    write_texture(*ref, {data.data(), data.size()});
    auto expect = convert_texture(c.format, c.w, c.h, c.mips, {data.data(), data.size()});
    ASSERT_EQ(expect.mips, c.mips);
    uint64_t offset = 0;
    for (uint32_t level = 0, w = c.w, h = c.h; level < c.mips; ++level, w = std::max(1u, w / 2), h = std::max(1u, h / 2)) {
      const Bytes got = gpu->ReadTexture(ref->texture.get(), c.bytesPerTexel, level);
      const Bytes want(expect.data.data + offset, expect.data.data + offset + size_t(w) * h * c.bytesPerTexel);
      EXPECT_EQ(got, want) << "level " << level;
      offset += want.size();
    }
  }
  // Host bytes, a level short: the levels that fit hold the data, in order.
  auto host = Readable(gpu->device(), 4, 4, 3, kNoGxFormat);
  const Bytes bytes = Random(80, 9);
  {
    LogCapture log;
    write_texture(*host, {bytes.data(), bytes.size()});
    EXPECT_EQ(log.warnings(), Strings{"write_texture: stopping at mip 2: expected at least 84 bytes, got 80"});
  }
  EXPECT_EQ(gpu->ReadTexture(host->texture.get(), 4, 0), Bytes(bytes.begin(), bytes.begin() + 64));
  EXPECT_EQ(gpu->ReadTexture(host->texture.get(), 4, 1), Bytes(bytes.begin() + 64, bytes.end()));
  EXPECT_EQ(errors, Strings{});
  set_texture_device({});
}
