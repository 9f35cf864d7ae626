/*
 * Draws or uploads small RGBA textures through a GpuContext on each of two OpenGL backends, reads
 * them back and compares every byte. One test renders a position-coded triangle, one copies a
 * texture through a padded buffer, and one checks the limits the device was granted. Each test
 * opens its own context with its own error list, which must still be empty at the end, so a
 * validation error fails the test even when the pixels match.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "halden/webgpu/gpu_context.h"

namespace hw = halden::webgpu;

namespace {

// A full-screen triangle whose colour is a function of the pixel position,
// so orientation, coverage and every channel can be checked.
constexpr const char* kShader = R"(
@vertex fn vs(@builtin(vertex_index) i : u32) -> @builtin(position) vec4f {
  var corners = array<vec2f, 3>(vec2f(-1.0, -1.0), vec2f(3.0, -1.0), vec2f(-1.0, 3.0));
  return vec4f(corners[i], 0.0, 1.0);
}
@fragment fn fs(@builtin(position) pos : vec4f) -> @location(0) vec4f {
  let x = floor(pos.x);
  let y = floor(pos.y);
  return vec4f(x * 5.0, y * 6.0, 255.0 - 2.0 * (x + y), 128.0) / 255.0;
}
)";

// 50 * 4 = 200 bytes a row: the read-back has to pad rows to 256.
constexpr uint32_t kWidth = 50;
// With 50 by 40 pixels no channel leaves the byte range: red ends at 49 * 5 = 245, green at 39 * 6
// = 234, and blue falls no lower than 255 - 2 * 88 = 79.
constexpr uint32_t kHeight = 40;

struct Rgba {
  uint8_t r, g, b, a;
  // The defaulted comparison also gives the != that the pixel loop uses.
  bool operator==(const Rgba&) const = default;
};

// Repeats the fragment shader's formula in integers, so the two must change together. Pixel 10,3
// gives 50, 18, 229, 128. The shader divides by 255 and the unorm target scales back, which
// restores the same whole numbers.
Rgba Expected(uint32_t x, uint32_t y) {
  return {uint8_t(x * 5), uint8_t(y * 6), uint8_t(255 - 2 * (x + y)), 128};
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Rgba.
// The int casts keep the bytes from printing as characters.
void PrintTo(const Rgba& c, std::ostream* os) {
  *os << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << "," << int(c.a) << ")";
}

// The callback keeps the bare pointer, so the vector must outlive the context. The tests declare
// it before the context, and so it is destroyed after it.
hw::GpuContext OpenGl(WGPUBackendType backend, std::vector<std::string>* errors) {
  hw::ContextOptions opt;
  opt.backend = backend;
  opt.featureLevel = WGPUFeatureLevel_Compatibility;
  opt.label = "gles-pixels";
  opt.onUncapturedError = [errors](WGPUErrorType, std::string_view msg) { errors->emplace_back(msg); };
  return hw::GpuContext::Create(opt);
}

hw::Texture CreateRgba8(const hw::GpuContext& gpu, uint32_t width, uint32_t height, WGPUTextureUsage usage) {
  WGPUTextureDescriptor desc{};
  desc.usage = usage;
  desc.dimension = WGPUTextureDimension_2D;
  desc.size = {width, height, 1};
  desc.format = WGPUTextureFormat_RGBA8Unorm;
  desc.mipLevelCount = 1;
  desc.sampleCount = 1;
  return hw::Texture(gpu.wgpu().DeviceCreateTexture(gpu.device(), &desc));
}

// OpenGL ES is the backend we use; desktop OpenGL, the other one offered
// here, must draw the same.
class WebgpuGl : public ::testing::TestWithParam<WGPUBackendType> {};

}  // namespace

TEST_P(WebgpuGl, RendersFullScreenTriangleAndReadsItBack) {
  // The surfaceless EGL platform needs no window or display server; the variable has to be set by
  // whoever starts the test.
  ASSERT_STREQ(std::getenv("EGL_PLATFORM"), "surfaceless");
  std::vector<std::string> errors;
  hw::GpuContext gpu = OpenGl(GetParam(), &errors);
  const hw::Procs& w = gpu.wgpu();
  EXPECT_EQ(gpu.backend(), GetParam()) << gpu.adapterName();

  hw::ShaderModule module = gpu.CreateWgslModule(kShader, "triangle");
  for (const auto& m : gpu.CompilationMessages(module.get()))
    EXPECT_NE(m.type, WGPUCompilationMessageType_Error) << m.line << ":" << m.column << " " << m.text;

  // Usage is fixed at creation: RenderAttachment for the pass, CopySrc for the read-back.
  hw::Texture target = CreateRgba8(gpu, kWidth, kHeight, WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc);
  hw::TextureView view(w.TextureCreateView(target.get(), nullptr));

  WGPUColorTargetState colorTarget{};
  colorTarget.format = WGPUTextureFormat_RGBA8Unorm;
  colorTarget.writeMask = WGPUColorWriteMask_All;
  WGPUFragmentState fragment{};
  fragment.module = module.get();
  fragment.entryPoint = hw::ToWgpu("fs");
  fragment.targetCount = 1;
  fragment.targets = &colorTarget;
  WGPURenderPipelineDescriptor pipeDesc{};
  pipeDesc.label = hw::ToWgpu("triangle");
  pipeDesc.vertex.module = module.get();
  pipeDesc.vertex.entryPoint = hw::ToWgpu("vs");
  pipeDesc.primitive.topology = WGPUPrimitiveTopology_TriangleList;
  // No culling, so the winding of the three corners does not matter.
  pipeDesc.primitive.cullMode = WGPUCullMode_None;
  pipeDesc.multisample.count = 1;
  pipeDesc.multisample.mask = 0xFFFFFFFFu;
  pipeDesc.fragment = &fragment;
  hw::RenderPipeline pipeline(w.DeviceCreateRenderPipeline(gpu.device(), &pipeDesc));

  hw::CommandEncoder encoder(w.DeviceCreateCommandEncoder(gpu.device(), nullptr));
  WGPURenderPassColorAttachment color{};
  color.view = view.get();
  // A 2D view requires the undefined value here; the 0 left by the zeroed struct would count as a
  // slice index and fail validation.
  color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
  color.loadOp = WGPULoadOp_Clear;
  color.storeOp = WGPUStoreOp_Store;
  color.clearValue = {0.0, 0.0, 0.0, 0.0};  // any pixel the triangle misses reads 0,0,0,0
  WGPURenderPassDescriptor passDesc{};
  passDesc.colorAttachmentCount = 1;
  passDesc.colorAttachments = &color;
  hw::RenderPassEncoder pass(w.CommandEncoderBeginRenderPass(encoder.get(), &passDesc));
  w.RenderPassEncoderSetPipeline(pass.get(), pipeline.get());
  // Three vertices and no vertex buffer: the shader picks its corners by vertex_index. They reach
  // to 3.0 in clip space, so one triangle covers the whole target.
  w.RenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
  w.RenderPassEncoderEnd(pass.get());
  gpu.Submit(hw::CommandBuffer(w.CommandEncoderFinish(encoder.get(), nullptr)));

  // The result has tight rows, 50 * 40 * 4 = 8000 bytes, without the copy's padding. The size is
  // asserted because the loop below indexes by it.
  std::vector<uint8_t> pixels = gpu.ReadTexture(target.get(), 4);
  ASSERT_EQ(pixels.size(), size_t(kWidth) * kHeight * 4);
  int wrong = 0;
  for (uint32_t y = 0; y < kHeight; ++y) {
    for (uint32_t x = 0; x < kWidth; ++x) {
      const uint8_t* p = &pixels[(size_t(y) * kWidth + x) * 4];
      Rgba got{p[0], p[1], p[2], p[3]};
      // The count goes up only on a mismatch, and only the first five are printed; the total is
      // checked after the loop.
      if (got != Expected(x, y) && ++wrong <= 5)
        ADD_FAILURE() << "pixel " << x << "," << y << ": " << testing::PrintToString(got) << ", expected "
                      << testing::PrintToString(Expected(x, y));
    }
  }
  EXPECT_EQ(wrong, 0);
  // Spot checks that name the corners: row 0 is the top row.
  EXPECT_EQ(pixels[0], 0);
  EXPECT_EQ(pixels[1], 0);
  // Green of the bottom left pixel, byte 39 * 50 * 4 + 1 = 7801, is 234. A vertically flipped
  // image would have 0 here.
  EXPECT_EQ(pixels[((kHeight - 1) * kWidth) * 4 + 1], (kHeight - 1) * 6);
  EXPECT_EQ(pixels[(kWidth - 1) * 4 + 0], (kWidth - 1) * 5);
  // The streamed message is evaluated only on failure, so front() is not reached while the list is
  // empty.
  EXPECT_TRUE(errors.empty()) << errors.front();
}

// The copy into a buffer, with its 256-byte row stride, and the map of an
// offset range: bytes land where bytesPerRow puts them.
TEST_P(WebgpuGl, WriteTextureThenCopyRespectsRowPitch) {
  std::vector<std::string> errors;
  hw::GpuContext gpu = OpenGl(GetParam(), &errors);
  const hw::Procs& w = gpu.wgpu();

  constexpr uint32_t kW = 3, kH = 5;  // 12 bytes a row, padded to 256 in the buffer
  hw::Texture tex = CreateRgba8(gpu, kW, kH, WGPUTextureUsage_CopyDst | WGPUTextureUsage_CopySrc);

  std::vector<uint8_t> src(kW * kH * 4);
  // 7 is odd, so the 60 bytes all differ, and none is 0; a shifted, repeated or missing row can't
  // compare equal.
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 7 + 1);
  WGPUTexelCopyTextureInfo dst{};
  dst.texture = tex.get();
  dst.aspect = WGPUTextureAspect_All;
  // A queue write takes tight 12-byte rows; the 256-byte alignment applies only to the buffer copy
  // further down.
  WGPUTexelCopyBufferLayout layout{0, kW * 4, kH};
  WGPUExtent3D extent{kW, kH, 1};
  w.QueueWriteTexture(gpu.queue(), &dst, src.data(), src.size(), &layout, &extent);

  EXPECT_EQ(gpu.ReadTexture(tex.get(), 4), src);

  // Row 2 read directly from a padded buffer at offset 2 * 256.
  WGPUBufferDescriptor bufDesc{};
  bufDesc.usage = WGPUBufferUsage_CopyDst | WGPUBufferUsage_MapRead;
  bufDesc.size = 256 * kH;
  hw::Buffer buf(w.DeviceCreateBuffer(gpu.device(), &bufDesc));
  hw::CommandEncoder encoder(w.DeviceCreateCommandEncoder(gpu.device(), nullptr));
  WGPUTexelCopyBufferInfo out{};
  out.layout = {0, 256, kH};
  out.buffer = buf.get();
  // The struct that named the write's destination now names the copy's source.
  w.CommandEncoderCopyTextureToBuffer(encoder.get(), &dst, &out, &extent);
  gpu.Submit(hw::CommandBuffer(w.CommandEncoderFinish(encoder.get(), nullptr)));
  // Bytes 512 to 523 of the buffer should equal bytes 24 to 35 of the tight source.
  std::vector<uint8_t> row2 = gpu.ReadBuffer(buf.get(), 2 * 256, 12);
  EXPECT_EQ(row2, std::vector<uint8_t>(src.begin() + 2 * 12, src.begin() + 3 * 12));
  EXPECT_TRUE(errors.empty()) << errors.front();
}

// Compatibility level allows no storage buffer in a vertex shader unless the
// device asks for the adapter's per-stage limits; Dawn reports what it granted.
TEST_P(WebgpuGl, DeviceGetsTheAdaptersVertexStageStorageLimits) {
  std::vector<std::string> errors;
  hw::GpuContext gpu = OpenGl(GetParam(), &errors);
  WGPULimits limits{};
  WGPUCompatibilityModeLimits stage{};
  stage.chain.sType = WGPUSType_CompatibilityModeLimits;
  // Chaining makes the one limits query fill the compatibility struct too; its sType has to be set
  // for the chain to be recognised.
  limits.nextInChain = &stage.chain;
  ASSERT_EQ(gpu.wgpu().DeviceGetLimits(gpu.device(), &limits), WGPUStatus_Success);
  EXPECT_GE(stage.maxStorageBuffersInVertexStage, 2u);
  EXPECT_GE(stage.maxStorageBuffersInFragmentStage, 2u);
  EXPECT_TRUE(errors.empty()) << errors.front();
}

// Runs each test above once per backend. The names become part of the test names, so they must be
// unique and made of characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Backends, WebgpuGl, ::testing::Values(WGPUBackendType_OpenGLES, WGPUBackendType_OpenGL),
                         [](const auto& info) { return std::string(hw::BackendName(info.param)); });
