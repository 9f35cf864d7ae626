// The copy conversion, blit and palette passes on GL ES (llvmpipe) against a
// float32 reference of their formulas: every format from one deterministic
// RGBA8 image or a Depth32Float ramp (also multisampled), the vertical filter
// and clamped rows, and the palette lookups against the CPU expansion of the
// same data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>

#include "halden/gfx/depth_peek.h"
#include "halden/gfx/tex_copy_conv.h"
#include "halden/gfx/tex_palette_conv.h"
#include "halden/gfx/texture.h"
#include "halden/gfx/texture_decode.h"
#include "halden/webgpu/device_globals.h"
#include "tests/gfx/log_capture.h"
#include "tests/gx/gx_gpu_device.h"
#include "tests/support/process.h"

using namespace halden;
namespace conv = halden::gfx::tex_copy_conv;
namespace hw = halden::webgpu;

namespace {

// Edge length of the textures the passes read and write here. The ramp shader in SetUp has 16u
// written into it, and source_texel reaches 15 * 16 + 7 = 247, so a larger size needs a new shader
// constant and would wrap the red and green bytes.
constexpr std::uint32_t kSize = 16;

// Red follows x alone and green follows y alone, while blue and alpha mix both, so a swapped
// channel or axis gives a different value. Texel (1, 2) is {19, 39, 59, 65}.
std::array<std::uint8_t, 4> source_texel(std::uint32_t x, std::uint32_t y) {
  return {std::uint8_t(x * 16 + 3), std::uint8_t(y * 16 + 7), std::uint8_t((x * 37 + y * 11) & 0xFF),
          std::uint8_t((x * 7 + y * 29) & 0xFF)};
}
// The depth ramp, exact in f32: (x + 16y) / 256.
float depth_at(std::uint32_t x, std::uint32_t y) { return float(x + kSize * y) / 256.0f; }

// Clamps first, since quantize4 can go above 1, then rounds halves up: 0.5 becomes floor(128.0) =
// 128.
std::uint8_t unorm(float v) { return std::uint8_t(std::floor(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f)); }
// Luma in the limited video range: black gives 16/255, and white gives 0.859 + 16/255, which unorm
// turns into 235.
float intensity(float r, float g, float b) { return r * 0.257f + g * 0.504f + b * 0.098f + 16.0f / 255.0f; }
// Scales by 16 but divides by 15, so an input of 1 gives 16/15 and relies on the clamp in unorm.
// An input of 0.5 gives 8/15, byte 136.
float quantize4(float v) { return std::floor(v * 16.0f) / 15.0f; }
// Depth is reversed, so 0 maps to the largest value. The sum is float32 on purpose: for 0.25,
// 12582911 + 0.5 is a tie that rounds to the even 12582912, or 0xC00000. For depth 0 the same
// rounding gives 0x1000000, which the min brings back to 24 bits.
std::uint32_t z24(float d) {
  return std::min(std::uint32_t(std::clamp(1.0f - d, 0.0f, 1.0f) * 16777215.0f + 0.5f), 0xFFFFFFu);
}

// The texels of a depth format over the ramp, from efb_copy_reference.py.
std::vector<std::uint8_t> python_depth_texels(std::uint32_t format) {
  // The script gets the numeric format in decimal and prints the texels as one line of hex digits,
  // four bytes per texel.
  const auto r = corvath::testing::RunProcess(
      {"python3", std::string(CORVATH_TEST_SOURCE_ROOT) + "/gfx/efb_copy_reference.py", "depth", std::to_string(format)});
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. A failed run is recorded and the code below still has to cope with its output.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::uint8_t> out;
  // Two hex digits make one byte, so "c0" becomes 192. The loop stops at the newline, and the i +
  // 1 bound keeps a lone last digit from being parsed.
  for (std::size_t i = 0; i + 1 < r.out.size() && r.out[i] != '\n'; i += 2)
    out.push_back(std::uint8_t(std::stoul(r.out.substr(i, 2), nullptr, 16)));
  EXPECT_EQ(out.size(), kSize * kSize * 4u) << format;
  // Callers index all 1024 bytes, so short output is padded with zeros after the failure has been
  // recorded.
  out.resize(kSize * kSize * 4u);
  return out;
}

// Takes normalised RGBA and returns the unrounded result, which may exceed 1; the caller passes
// each channel through unorm before comparing.
std::array<float, 4> colour_reference(std::uint32_t format, const std::array<float, 4>& c) {
  // The 4-bit intensity is cut from the full-precision one, not from a value already rounded to 8
  // bits.
  const float i = intensity(c[0], c[1], c[2]), qi = quantize4(i);
  switch (format) {
    // The two intensity formats without alpha repeat intensity in the fourth channel; 0x02 and
    // 0x03 take that channel from the source alpha.
    case 0x00: return {qi, qi, qi, qi};
    case 0x01: return {i, i, i, i};
    case 0x02: return {qi, qi, qi, quantize4(c[3])};
    case 0x03: return {i, i, i, c[3]};
    case 0x04: return {c[0], c[1], c[2], 1};
    case 0x20: { const float r = quantize4(c[0]); return {r, r, r, r}; }
    case 0x22: { const float r = quantize4(c[0]); return {r, r, r, quantize4(c[3])}; }
    case 0x23: return {c[0], c[0], c[0], c[3]};
    case 0x27: {
      // Alpha is rounded to 6 bits, then widened to 8 by repeating its top two bits below. Byte
      // 128 gives a6 = 32 and 32 * 4 + 2 = 130, while a6 = 63 gives exactly 255.
      const float a6 = std::floor(c[3] * 63.0f + 0.5f);
      const float a = (a6 * 4.0f + std::floor(a6 / 16.0f)) / 255.0f;
      return {a, a, a, a};
    }
    case 0x28: return {c[0], c[0], c[0], c[0]};
    case 0x29: return {c[1], c[1], c[1], c[1]};
    case 0x2A: return {c[2], c[2], c[2], c[2]};
    // Two-channel copies put the first channel in RGB and the second in alpha.
    case 0x2B: return {c[0], c[0], c[0], c[1]};
    case 0x2C: return {c[1], c[1], c[1], c[2]};
    default: return c;  // blits pass the sample through
  }
}

// Gives each test its own GL ES device, a colour image and the depth ramp at one and four samples.
// Tests go through convert(), or build their own sources on the same device.
class Conversions : public ::testing::Test {
 protected:
  void SetUp() override {
    dev = gxtest::GpuDevice::Open(WGPUBackendType_OpenGLES, kSize, kSize);
    const hw::Procs& w = dev->context().wgpu();
    WGPUDevice d = dev->context().device();
    WGPUTextureDescriptor td{};
    td.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_CopyDst;
    td.dimension = WGPUTextureDimension_2D;
    td.size = {kSize, kSize, 1};
    td.format = WGPUTextureFormat_RGBA8Unorm;
    td.mipLevelCount = 1;
    td.sampleCount = 1;
    colour = hw::Texture(w.DeviceCreateTexture(d, &td));
    colourView = hw::TextureView(w.TextureCreateView(colour.get(), nullptr));
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t y = 0; y < kSize; ++y)
      for (std::uint32_t x = 0; x < kSize; ++x)
        for (std::uint8_t b : source_texel(x, y)) bytes.push_back(b);
    WGPUTexelCopyTextureInfo dst{};
    dst.texture = colour.get();
    WGPUTexelCopyBufferLayout layout{};
    // 64 bytes per row is allowed here because queue writes are free of the 256-byte row alignment
    // that buffer-to-texture copies need.
    layout.bytesPerRow = kSize * 4;
    layout.rowsPerImage = kSize;
    const WGPUExtent3D extent{kSize, kSize, 1};
    // WebGPU takes its copy of the bytes during this call, so the local vector may go away
    // afterwards.
    w.QueueWriteTexture(dev->context().queue(), &dst, bytes.data(), bytes.size(), &layout, &extent);

    // The depth ramp, drawn: depth textures take no writes from the queue.
    // Also into a 4-sample target (every sample of a pixel takes its
    // fragment's depth), the count WebGPU grants every device.
    td.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_RenderAttachment;
    // The descriptor is reused: size, dimension and mip count stay as they were for the colour
    // image.
    td.format = WGPUTextureFormat_Depth32Float;
    depth = hw::Texture(w.DeviceCreateTexture(d, &td));
    depthView = hw::TextureView(w.TextureCreateView(depth.get(), nullptr));
    td.sampleCount = kSamples;
    multisampledDepth = hw::Texture(w.DeviceCreateTexture(d, &td));
    multisampledDepthView = hw::TextureView(w.TextureCreateView(multisampledDepth.get(), nullptr));
    // One oversized triangle covers the whole target. The fragment position is a pixel centre such
    // as 3.5, which u32() truncates to the column, so pixel (3, 2) writes 35 / 256, the same value
    // as depth_at(3, 2). The written frag_depth replaces the vertex depth of 0.
    hw::ShaderModule m = dev->context().CreateWgslModule(R"(
@vertex fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
  var p = array<vec2f, 3>(vec2f(-1.0, 1.0), vec2f(-1.0, -3.0), vec2f(3.0, 1.0));
  return vec4f(p[i], 0.0, 1.0);
}
@fragment fn fs_main(@builtin(position) pos: vec4f) -> @builtin(frag_depth) f32 {
  return f32(u32(pos.x) + 16u * u32(pos.y)) / 256.0;
}
)");
    // A pipeline's sample count must equal that of its attachment, so each view travels with its
    // count and gets its own pipeline.
    const std::pair<WGPUTextureView, std::uint32_t> targets[] = {{depthView.get(), 1},
                                                                  {multisampledDepthView.get(), kSamples}};
    for (const auto& [view, samples] : targets) {
      WGPUDepthStencilState ds{};
      ds.format = WGPUTextureFormat_Depth32Float;
      ds.depthWriteEnabled = WGPUOptionalBool_True;
      // Every fragment must land whatever the cleared depth is, as the ramp is the whole content
      // of the target.
      ds.depthCompare = WGPUCompareFunction_Always;
      ds.stencilReadMask = ds.stencilWriteMask = 0xFFFFFFFFu;
      // There are no colour targets; the fragment stage is present just to write depth.
      WGPUFragmentState fs{};
      fs.module = m.get();
      fs.entryPoint = {"fs_main", WGPU_STRLEN};
      WGPURenderPipelineDescriptor pd{};
      pd.vertex.module = m.get();
      pd.vertex.entryPoint = {"vs_main", WGPU_STRLEN};
      pd.primitive.topology = WGPUPrimitiveTopology_TriangleList;
      pd.depthStencil = &ds;
      pd.multisample.count = samples;
      pd.multisample.mask = 0xFFFFFFFFu;
      pd.fragment = &fs;
      hw::RenderPipeline pipeline(w.DeviceCreateRenderPipeline(d, &pd));
      hw::CommandEncoder enc(w.DeviceCreateCommandEncoder(d, nullptr));
      WGPURenderPassDepthStencilAttachment da{};
      da.view = view;
      da.depthLoadOp = WGPULoadOp_Clear;
      da.depthStoreOp = WGPUStoreOp_Store;
      da.depthClearValue = 1.0f;
      WGPURenderPassDescriptor rp{};
      rp.depthStencilAttachment = &da;
      hw::RenderPassEncoder pass(w.CommandEncoderBeginRenderPass(enc.get(), &rp));
      w.RenderPassEncoderSetPipeline(pass.get(), pipeline.get());
      w.RenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
      // The pass has to end before the encoder can be finished and submitted.
      w.RenderPassEncoderEnd(pass.get());
      dev->context().Submit(hw::CommandBuffer(w.CommandEncoderFinish(enc.get(), nullptr)));
    }
  }

  // The multisampled test changes this global. Resetting it here also works when an assertion ends
  // that test early, so the next test starts single-sampled.
  void TearDown() override { hw::g_graphicsConfig.msaaSamples = 1; }

  // Runs one conversion (or blit) of the whole source with the given block.
  // `samples` above 1: a depth format reads the multisampled ramp.
  std::vector<std::uint8_t> convert(std::uint32_t format, const conv::UVTransform& xf, bool blit,
                                    WGPUTextureFormat blitFormat = WGPUTextureFormat_RGBA8Unorm,
                                    std::uint32_t samples = 1, float clearDepth = 0.0f) {
    const hw::Procs& w = dev->context().wgpu();
    WGPUDevice d = dev->context().device();
    WGPUBufferDescriptor bd{};
    // The block sits at offset 0 and must fit in these 256 bytes, or the write below fails
    // validation.
    bd.size = 256;
    bd.usage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
    hw::Buffer uniform(w.DeviceCreateBuffer(d, &bd));
    // Queue writes take effect before later submissions, so the pass submitted below sees this
    // block.
    w.QueueWriteBuffer(dev->context().queue(), uniform.get(), 0, &xf, sizeof xf);
    // The request carries just an offset and a size; the buffer they refer to is this global, so
    // it must be set before the pass is recorded.
    gfx::g_uniformBuffer = uniform.get();
    conv::ConvRequest r;
    r.format = format;
    // Colour formats read the colour image even when samples is above 1, as there is no
    // multisampled colour source.
    r.source = !conv::is_depth_format(format) ? colourView.get()
               : samples > 1                  ? multisampledDepthView.get()
                                              : depthView.get();
    r.uniform = {0, sizeof xf};
    r.sampleCount = samples;
    r.clearDepth = clearDepth;
    // new_conv_texture is given a copy format and has no argument for a WebGPU one, so the BGRA
    // target is built by hand. It needs RenderAttachment to be drawn into and CopySrc to be read
    // back.
    if (blit && blitFormat == WGPUTextureFormat_BGRA8Unorm) {
      auto t = std::make_shared<gfx::TextureRef>();
      WGPUTextureDescriptor td{};
      td.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
      td.dimension = WGPUTextureDimension_2D;
      td.size = {kSize, kSize, 1};
      td.format = blitFormat;
      td.mipLevelCount = 1;
      td.sampleCount = 1;
      t->texture = hw::Texture(w.DeviceCreateTexture(d, &td));
      t->attachmentView = hw::TextureView(w.TextureCreateView(t->texture.get(), nullptr));
      t->size = td.size;
      t->format = blitFormat;
      r.destination = t;
    } else {
      // Blits draw into format 6, four bytes per texel, whatever format the request names; the
      // refused depth blit depends on this too.
      r.destination = gfx::new_conv_texture(kSize, kSize, blit ? 6 : format, "test conversion");
    }
    hw::CommandEncoder enc(w.DeviceCreateCommandEncoder(d, nullptr));
    if (blit)
      conv::blit(enc.get(), r);
    else
      conv::run(enc.get(), r);
    dev->context().Submit(hw::CommandBuffer(w.CommandEncoderFinish(enc.get(), nullptr)));
    // The local buffer is released on return, so the global must not keep pointing at it.
    gfx::g_uniformBuffer = nullptr;
    // Bytes come back in memory order, so a BGRA target yields blue first and the caller swaps its
    // expected values.
    return dev->context().ReadTexture(r.destination->texture.get(), 4);
  }

  // Declared before the textures and views so that it is destroyed after them, as members are
  // destroyed in reverse order.
  std::unique_ptr<gxtest::GpuDevice> dev;
  static constexpr std::uint32_t kSamples = 4;
  hw::Texture colour, depth, multisampledDepth;
  hw::TextureView colourView, depthView, multisampledDepthView;
};

// Weights 16, 32, 16 over the rows above and below, clamped to rows 2..12.
conv::UVTransform filtered_rows_2_to_12() {
  // The weights add up to 64, the divisor of the filter, so brightness is kept. Element 3 switches
  // the filter on.
  conv::UVTransform xf{};
  xf.copyFilter[0] = 16;
  xf.copyFilter[1] = 32;
  xf.copyFilter[2] = 16;
  xf.copyFilter[3] = 1;
  // The clamp limits are normalised coordinates of row centres: 2.5 / 16 = 0.15625 for row 2 and
  // 12.5 / 16 = 0.78125 for row 12.
  xf.flags[2] = 2.5f / kSize;
  xf.flags[3] = 12.5f / kSize;
  return xf;
}

// Gives the value a shader samples from an RGBA8 texel; unorm turns it back into the same byte.
std::array<float, 4> texel_floats(std::uint32_t x, std::uint32_t y) {
  const auto t = source_texel(x, y);
  return {t[0] / 255.0f, t[1] / 255.0f, t[2] / 255.0f, t[3] / 255.0f};
}

}  // namespace

TEST_F(Conversions, EveryFormatAndBothBlitsMatchTheReference) {
  const conv::UVTransform plain{};
  struct Case {
    std::uint32_t format;
    bool blit;
    WGPUTextureFormat blitFormat;
  };
  std::vector<Case> cases;
  // Fourteen colour formats come first, then seven depth formats, which are compared with the
  // script's output instead of colour_reference.
  for (std::uint32_t f : {0x00u, 0x01u, 0x02u, 0x03u, 0x04u, 0x20u, 0x22u, 0x23u, 0x27u, 0x28u, 0x29u, 0x2Au, 0x2Bu,
                          0x2Cu, 0x11u, 0x13u, 0x16u, 0x30u, 0x39u, 0x3Au, 0x3Cu})
    cases.push_back({f, false, WGPUTextureFormat_RGBA8Unorm});
  cases.push_back({6, true, WGPUTextureFormat_RGBA8Unorm});
  cases.push_back({6, true, WGPUTextureFormat_BGRA8Unorm});
  for (const Case& c : cases) {
    ASSERT_TRUE(c.blit || conv::needs_conversion(c.format)) << c.format;
    const std::vector<std::uint8_t> out = convert(c.format, plain, c.blit, c.blitFormat);
    // Computed once per format, outside the texel loops, because each call starts a Python
    // process.
    const std::vector<std::uint8_t> depthRef =
        conv::is_depth_format(c.format) ? python_depth_texels(c.format) : std::vector<std::uint8_t>{};
    ASSERT_EQ(out.size(), kSize * kSize * 4u) << c.format;
    int worst = 0;
    for (std::uint32_t y = 0; y < kSize; ++y)
      for (std::uint32_t x = 0; x < kSize; ++x) {
        std::array<std::uint8_t, 4> want;
        if (conv::is_depth_format(c.format)) {
          std::memcpy(want.data(), &depthRef[(y * kSize + x) * 4], 4);
        } else {
          const auto ref = colour_reference(c.blit ? 6 : c.format, texel_floats(x, y));
          for (int k = 0; k < 4; ++k) want[k] = unorm(ref[k]);
          // Conversions keep RGBA8 as their blitFormat, so this swap touches the BGRA blit alone.
          if (c.blitFormat == WGPUTextureFormat_BGRA8Unorm) std::swap(want[0], want[2]);
        }
        const std::uint8_t* got = &out[(y * kSize + x) * 4];
        // Depth texels are integer bytes and must match exactly. Colours may be one step off,
        // since the shader and this reference can round differently near a half.
        const int tolerance = conv::is_depth_format(c.format) ? 0 : 1;
        for (int k = 0; k < 4; ++k) {
          const int diff = std::abs(int(got[k]) - int(want[k]));
          worst = std::max(worst, diff);
          ASSERT_LE(diff, tolerance) << "format " << c.format << " blit " << c.blit << " at " << x << "," << y
                                     << " channel " << k;
        }
      }
  }
  // Depth 0.25 in float32 is z24 0xC00000 (double arithmetic would give 0xBFFFFF).
  EXPECT_EQ(z24(depth_at(0, 4)), 0xC00000u);
  // Texel (0, 4) has depth 64 / 256 = 0.25. The bytes are stored from the most significant down,
  // so 0xC00000 reads as C0, 00, 00.
  const std::vector<std::uint8_t> z = convert(0x16, plain, false);
  EXPECT_EQ(z[(4 * kSize) * 4 + 0], 0xC0);
  EXPECT_EQ(z[(4 * kSize) * 4 + 1], 0x00);
  EXPECT_EQ(z[(4 * kSize) * 4 + 2], 0x00);

  // A blit of a depth format is refused with a warning: no pass, no error.
  {
    // The capture lives for this block alone, so the earlier conversions cannot add to the warning
    // count.
    corvath::testing::LogCapture log;
    const std::vector<std::uint8_t> refused = convert(0x30, plain, true);
    // WebGPU zero-fills a texture that nothing has written, so all zeros means the blit left the
    // destination alone.
    EXPECT_EQ(refused, std::vector<std::uint8_t>(kSize * kSize * 4, 0));
    const auto w = log.warnings();
    // A fatal check, because the next line indexes the first warning.
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], "Refusing to blit depth copy format GX_CTF_Z4");
  }
  // Collects errors from the whole test, the refused blit included. The message below is built
  // only on failure, when the list has a front element.
  const auto errors = dev->take_errors();
  EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(Conversions, VerticalFilterAndClampedRows) {
  const conv::UVTransform xf = filtered_rows_2_to_12();
  const std::vector<std::uint8_t> out = convert(0x28, xf, false);
  // Mirrors the clamp limits in xf. At y = 0 the three taps -1, 0 and 1 all become row 2, and at y
  // = 14 they all become row 12.
  const auto row = [](int y) { return std::clamp(y, 2, 12); };
  for (std::uint32_t y = 0; y < kSize; ++y)
    for (std::uint32_t x = 0; x < kSize; ++x) {
      // The cast to int comes before the subtraction, as an unsigned y - 1 would wrap at row 0 and
      // clamp to the wrong end.
      const int prev = source_texel(x, row(int(y) - 1))[0], cur = source_texel(x, row(int(y)))[0],
                next = source_texel(x, row(int(y) + 1))[0];
      // Integer division truncates where the GPU may round, hence the tolerance of one below.
      const int want = std::min((prev * 16 + cur * 32 + next * 16) / 64, 255);
      ASSERT_NEAR(out[(y * kSize + x) * 4], want, 1) << x << "," << y;
    }
  // Weights {0, 64, 0} with the filter flag return the current row.
  conv::UVTransform unity{};
  // Just the flag is set; the weights are the ones a value-initialised block already holds.
  unity.copyFilter[3] = 1;
  const std::vector<std::uint8_t> same = convert(0x28, unity, false);
  for (std::uint32_t i = 0; i < kSize * kSize; ++i)
    ASSERT_NEAR(same[i * 4], source_texel(i % kSize, i / kSize)[0], 1) << i;

  // Depth: weights 64, 64, 0 (sum 128) wrap each byte to 9 bits before saturating.
  conv::UVTransform dz{};
  dz.copyFilter[0] = 64;
  dz.copyFilter[1] = 64;
  dz.copyFilter[3] = 1;
  const std::vector<std::uint8_t> z = convert(0x16, dz, false);
  for (std::uint32_t y = 0; y < kSize; ++y)
    for (std::uint32_t x = 0; x < kSize; ++x) {
      // Row 0 has no row above and uses itself, which matches clamping at the top edge.
      const std::uint32_t cur = z24(depth_at(x, y)), prev = z24(depth_at(x, y == 0 ? 0 : y - 1));
      for (int k = 0; k < 3; ++k) {
        const int shift = 16 - 8 * k;
        // Each byte of the 24-bit depth is filtered alone, with no carry into its neighbour. Two
        // bytes of 0x40 give 128, and two of 0xC0 give 384, which saturates to 255.
        const std::uint32_t combined = ((prev >> shift) & 0xFF) * 64 + ((cur >> shift) & 0xFF) * 64;
        const std::uint32_t want = std::min((combined >> 6) & 0x1FF, 255u);
        ASSERT_EQ(z[(y * kSize + x) * 4 + k], want) << x << "," << y << " byte " << k;
      }
    }
  EXPECT_TRUE(dev->take_errors().empty());
}

// A multisampled EFB's depth copies read the first sample of each pixel: the
// same texels as the single-sampled ramp, for every depth format and through
// the vertical filter. A device that takes no form gives the cleared depth.
TEST_F(Conversions, MultisampledDepthCopiesReadTheFirstSample) {
  // The count must be in place before conv::initialize(), which sets up the multisampled depth
  // read that the next check asks for.
  hw::g_graphicsConfig.msaaSamples = kSamples;
  conv::initialize();
  // Fatal, because without a form the copies would hold the cleared depth, and the name printed
  // next would be a null string.
  ASSERT_NE(conv::multisampled_depth_form(), nullptr) << "the device took no multisampled depth read";
  std::printf("multisampled depth read as %s\n", conv::multisampled_depth_form());
  const conv::UVTransform plain{};
  for (std::uint32_t format : {0x11u, 0x13u, 0x16u, 0x30u, 0x39u, 0x3Au, 0x3Cu}) {
    // The single-sample reference applies unchanged, since the ramp gave the four samples of a
    // pixel the same depth.
    const std::vector<std::uint8_t> want = python_depth_texels(format);
    const std::vector<std::uint8_t> got = convert(format, plain, false, WGPUTextureFormat_RGBA8Unorm, kSamples);
    ASSERT_EQ(got.size(), want.size()) << format;
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(got[i], want[i]) << "format " << format << " texel " << i / 4 << " channel " << i % 4;
  }
  const conv::UVTransform filtered = filtered_rows_2_to_12();
  // Compares two GPU results under the same block, so the filter needs no CPU reference here.
  EXPECT_EQ(convert(0x16, filtered, false, WGPUTextureFormat_RGBA8Unorm, kSamples), convert(0x16, filtered, false));

  // Refused: every texel is the conversion of the cleared depth, 0.25 (z24
  // 0xC00000), with a warning for the first 16 copies only.
  conv::refuse_multisampled_depth_for_testing();
  // Opened after the normal copies and before the refused ones. Twenty copies go past the limit of
  // 16, so the final count also shows that the warnings stop.
  corvath::testing::LogCapture log;
  for (int i = 0; i < 20; ++i) {
    const std::vector<std::uint8_t> held =
        convert(0x16, plain, false, WGPUTextureFormat_RGBA8Unorm, kSamples, 0.25f);
    ASSERT_EQ(held.size(), kSize * kSize * 4u);
    // Every texel has to hold the cleared value. Had the ramp been read, texel 0 with depth 0
    // would start with 0xFF instead of 0xC0.
    for (std::size_t t = 0; t < held.size(); t += 4)
      ASSERT_TRUE(held[t] == 0xC0 && held[t + 1] == 0 && held[t + 2] == 0 && held[t + 3] == 255) << t / 4;
  }
  const auto warnings = log.warnings();
  ASSERT_EQ(warnings.size(), 16u);
  EXPECT_EQ(warnings[0],
            "Depth copy GX_TF_Z24X8 from a 4x multisampled EFB holds the cleared depth: this device cannot read "
            "multisampled depth");
  const auto errors = dev->take_errors();
  EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(Conversions, PaletteLookupsMatchTheCpuExpansion) {
  namespace pal = halden::gfx::tex_palette_conv;
  const hw::Procs& w = dev->context().wgpu();
  WGPUDevice d = dev->context().device();
  // A 16-entry RGB5A3 palette, expanded by the CPU decoder.
  std::vector<std::uint8_t> tlut;
  for (int i = 0; i < 16; ++i) {
    // The set top bit selects the opaque 5-5-5 layout, so these entries have full alpha and differ
    // from the transparent result past the end. For i = 3 the fields are 6, 28 and 9, giving
    // 0x9B89.
    const std::uint16_t v = std::uint16_t(0x8000 | (i * 2) << 10 | (31 - i) << 5 | (i * 3 % 32));
    // Palette entries are big-endian, so the high byte goes first.
    tlut.push_back(std::uint8_t(v >> 8));
    tlut.push_back(std::uint8_t(v));
  }
  auto palette = gfx::new_static_texture_2d(16, 1, 1, 5, {tlut.data(), std::uint32_t(tlut.size())}, true, "palette");
  ASSERT_TRUE(palette);
  const gfx::ConvertedTexture cpu = gfx::convert_tlut(5, 16, {tlut.data(), std::uint32_t(tlut.size())});
  // 16 entries of four bytes; checked first because the comparison below indexes this data
  // directly.
  ASSERT_EQ(cpu.data.size, 16u * 4);

  // Index sources: R16Sint for the direct variant, RGBA8 for the float ones;
  // index 16 lies past the palette.
  const auto index_at = [](std::uint32_t x, std::uint32_t y) { return (x + y) % 17; };
  struct Case {
    std::uint8_t variant;
  } cases[] = {{0}, {1}, {2}};
  for (const Case& c : cases) {
    WGPUTextureDescriptor td{};
    td.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_CopyDst;
    td.dimension = WGPUTextureDimension_2D;
    td.size = {kSize, kSize, 1};
    // Variant 0 reads whole integers, which needs an integer texture; the other two sample
    // normalised red and scale it back to an index.
    td.format = c.variant == 0 ? WGPUTextureFormat_R16Sint : WGPUTextureFormat_RGBA8Unorm;
    td.mipLevelCount = 1;
    td.sampleCount = 1;
    auto src = std::make_shared<gfx::TextureRef>();
    src->texture = hw::Texture(w.DeviceCreateTexture(d, &td));
    src->view = hw::TextureView(w.TextureCreateView(src->texture.get(), nullptr));
    src->size = td.size;
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t y = 0; y < kSize; ++y)
      for (std::uint32_t x = 0; x < kSize; ++x) {
        const std::uint32_t i = index_at(x, y);
        // R16Sint texels are uploaded low byte first, and the largest index, 16, fits in the low
        // byte.
        if (c.variant == 0) {
          bytes.push_back(std::uint8_t(i));
          bytes.push_back(0);
        } else {
          // The float variants read r * 255 or r * 15, truncated.
          const std::uint8_t r = c.variant == 1 ? std::uint8_t(i) : std::uint8_t(std::min<std::uint32_t>(i * 17, 255));
          // Variant 1 stores the index itself, so r * 255 restores it. Variant 2 stores 17 times
          // the index, so index 3 is byte 51 and 51 / 255 * 15 = 3.
          bytes.insert(bytes.end(), {r, 0, 0, 255});
        }
      }
    WGPUTexelCopyTextureInfo dst{};
    dst.texture = src->texture.get();
    WGPUTexelCopyBufferLayout layout{};
    // Two bytes per texel for R16Sint make 32-byte rows, and RGBA8 makes 64-byte rows.
    layout.bytesPerRow = kSize * (c.variant == 0 ? 2 : 4);
    layout.rowsPerImage = kSize;
    const WGPUExtent3D extent{kSize, kSize, 1};
    w.QueueWriteTexture(dev->context().queue(), &dst, bytes.data(), bytes.size(), &layout, &extent);
    pal::ConvRequest r;
    r.variant = c.variant;
    r.source = src;
    r.palette = palette;
    r.destination = gfx::new_conv_texture(kSize, kSize, 6, "palette result");
    hw::CommandEncoder enc(w.DeviceCreateCommandEncoder(d, nullptr));
    pal::run(enc.get(), r);
    dev->context().Submit(hw::CommandBuffer(w.CommandEncoderFinish(enc.get(), nullptr)));
    const std::vector<std::uint8_t> out = dev->context().ReadTexture(r.destination->texture.get(), 4);
    for (std::uint32_t y = 0; y < kSize; ++y)
      for (std::uint32_t x = 0; x < kSize; ++x) {
        std::uint32_t i = index_at(x, y);
        // Index 16 was capped at byte 255 and reads back as 15, so variant 2 stays inside the
        // palette; variants 0 and 1 are the ones that run past its end.
        if (c.variant == 2) i = std::min<std::uint32_t>(i * 17, 255) * 15 / 255;  // what r * 15 reads back
        const std::uint8_t* got = &out[(y * kSize + x) * 4];
        for (int k = 0; k < 4; ++k) {
          // The bound also keeps the reference read inside the 64 bytes that convert_tlut
          // produced.
          const std::uint8_t want = i < 16 ? cpu.data.data[i * 4 + k] : 0;  // past the end: transparent black
          ASSERT_EQ(got[k], want) << "variant " << int(c.variant) << " index " << i << " channel " << k;
        }
      }
  }
  EXPECT_TRUE(dev->take_errors().empty());
}

// Null validates without drawing: every conversion, blit, palette and
// depth-peek pipeline is made without a validation error at both levels.
TEST(CopyPipelines, NullCreatesEveryPipelineAtCompatibilityAndCore) {
  for (WGPUFeatureLevel level : {WGPUFeatureLevel_Compatibility, WGPUFeatureLevel_Core}) {
    // Nothing is recorded or submitted in this test: opening the device is enough for the counts
    // below. Each device is closed at the end of its turn, before the next level opens.
    auto dev = gxtest::GpuDevice::Open(WGPUBackendType_Null, kSize, kSize, level);
    // EXPECT lets the remaining checks and the second level run after a mismatch. The total has to
    // change when a pipeline is added or removed.
    EXPECT_EQ(conv::pipeline_count(), 23u) << level;
    EXPECT_EQ(halden::gfx::tex_palette_conv::pipeline_count(), 3u) << level;
    EXPECT_TRUE(halden::gfx::depth_peek::pipeline_ready()) << level;
    // Read after the counts, because a pipeline that fails validation can still yield a handle and
    // would show up only as an error here.
    const auto errors = dev->take_errors();
    EXPECT_TRUE(errors.empty()) << level << ": " << (errors.empty() ? "" : errors.front());
  }
}
