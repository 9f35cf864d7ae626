// Frame capture on an offscreen OpenGL ES texture, decoded by ImageMagick;
// and the EFB flushes with nothing pending.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../gfx/log_capture.h"
#include "gles_device.h"
#include "../support/process.h"
#include "halden/gfx/frame_capture.h"
#include "halden/halden.h"

namespace fs = std::filesystem;
namespace hw = halden::webgpu;
namespace cap = halden::gfx::capture;
using corvath::testing::LogCapture;
using corvath::testing::RunProcess;

namespace {

hw::GpuContext& Gpu() { return corvath::testing::GlesDevice(); }

cap::Gpu CaptureGpu() { return {&Gpu().wgpu(), Gpu().device(), Gpu().instance()}; }

// Pixel (x, y) of the test picture, RGBA.
std::array<std::uint8_t, 4> Pixel(std::uint32_t x, std::uint32_t y) {
  // Red is x modulo 256 and blue carries the higher bits of x over 0x80, so columns 1 and 257
  // share red 1 but have blue 128 and 129. Green is also cut to a byte: rows 0 to 4 give 3, 43,
  // 83, 123 and 163, and the values repeat after 32 rows.
  return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y * 40 + 3), static_cast<std::uint8_t>(x >> 8 | 0x80),
          255};
}

// A texture holding the test picture, in byte order BGRA when `bgra`.
hw::Texture Picture(std::uint32_t w, std::uint32_t h, WGPUTextureFormat format, bool bgra) {
  const hw::Procs& p = Gpu().wgpu();
  WGPUTextureDescriptor desc{};
  desc.usage = WGPUTextureUsage_CopySrc | WGPUTextureUsage_CopyDst;
  desc.dimension = WGPUTextureDimension_2D;
  desc.size = {w, h, 1};
  desc.format = format;
  desc.mipLevelCount = 1;
  desc.sampleCount = 1;
  hw::Texture t(p.DeviceCreateTexture(Gpu().device(), &desc));
  // The loop below makes four bytes per pixel, while this format takes eight. The refusal test
  // needs only the format, so the texture stays unfilled.
  if (format == WGPUTextureFormat_RGBA16Float) return t;
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto c = Pixel(x, y);
      // Swapping red and blue makes a BGRA texture show the same picture, so both formats are
      // checked against the same Pixel values.
      if (bgra) std::swap(c[0], c[2]);
      bytes.insert(bytes.end(), c.begin(), c.end());
    }
  WGPUTexelCopyTextureInfo dst{};
  dst.texture = t.get();
  dst.aspect = WGPUTextureAspect_All;
  WGPUTexelCopyBufferLayout layout{};
  // Rows are packed tightly here. The 256-byte row alignment of WebGPU applies to copies between
  // buffers and textures, not to queue writes.
  layout.bytesPerRow = w * 4;
  layout.rowsPerImage = h;
  WGPUExtent3D extent{w, h, 1};
  p.QueueWriteTexture(Gpu().queue(), &dst, bytes.data(), bytes.size(), &layout, &extent);
  return t;
}

// Records the capture into an encoder, submits it and completes it.
bool Capture(const cap::PresentSource& source, std::uint32_t frame, cap::PendingFrameCapture* kept = nullptr) {
  const hw::Procs& p = Gpu().wgpu();
  hw::CommandEncoder enc(p.DeviceCreateCommandEncoder(Gpu().device(), nullptr));
  // Recording has to come before the encoder is finished, and completing after the submit. A
  // refused capture still has its encoder submitted, and only then is false returned.
  auto pending = cap::record(CaptureGpu(), enc.get(), source, frame);
  Gpu().Submit(hw::CommandBuffer(p.CommandEncoderFinish(enc.get(), nullptr)));
  if (!pending) return false;
  cap::complete(CaptureGpu(), *pending);
  // Handed over only after completion, so a caller can still look at the row pitch and byte order
  // that were used.
  if (kept) *kept = std::move(*pending);
  return true;
}

std::string Temp(const std::string& name) {
  // The process id keeps test processes running at the same time from sharing a file.
  return ::testing::TempDir() + "capture_" + std::to_string(getpid()) + "_" + name;
}

bool Logged(const LogCapture& log, const std::string& text) {
  for (const auto& l : log.lines)
    if (l.text == text) return true;
  return false;
}

}  // namespace

TEST(FrameCapture, RowPitch) {
  // A row is four bytes per pixel, rounded up to a multiple of 256: width 64 fits exactly, 640
  // gives 2560 unchanged, and 641 gives 2564, which becomes 2816.
  EXPECT_EQ(cap::row_pitch(1), 256u);
  EXPECT_EQ(cap::row_pitch(64), 256u);
  EXPECT_EQ(cap::row_pitch(640), 2560u);
  EXPECT_EQ(cap::row_pitch(641), 2816u);
}

TEST(FrameCapture, WritesBottomUpBmpThatImageMagickDecodes) {
  ASSERT_STREQ(std::getenv("EGL_PLATFORM"), "surfaceless");
  // Width 641 leaves 252 padding bytes after each row of the readback, which must not reach the
  // file; width 640 has none and covers the BGRA order.
  struct Case {
    std::uint32_t w, h;
    WGPUTextureFormat format;
    bool bgra;
  } cases[] = {{641, 5, WGPUTextureFormat_RGBA8Unorm, false}, {640, 480, WGPUTextureFormat_BGRA8Unorm, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    const std::string path = Temp(std::to_string(c.w) + ".bmp");
    hw::Texture tex = Picture(c.w, c.h, c.format, c.bgra);
    LogCapture log;
    cap::request(7, path.c_str());
    EXPECT_EQ(cap::requested_frame(), 7u);
    cap::PendingFrameCapture kept;
    ASSERT_TRUE(Capture({tex.get(), c.w, c.h, c.format}, 7, &kept));
    // Taking the capture uses up the request.
    EXPECT_EQ(cap::requested_frame(), cap::kNoCapture);
    EXPECT_EQ(kept.rowPitch, cap::row_pitch(c.w));
    EXPECT_EQ(kept.bgra, c.bgra);
    EXPECT_TRUE(Logged(log, "Captured rendered frame to '" + path + "' (" + std::to_string(c.w) + "x" +
                                std::to_string(c.h) + ")"));
    // A 54-byte header and unpadded rows: 641x5 makes 54 + 12820 = 12874 bytes.
    EXPECT_EQ(fs::file_size(path), 54u + std::uint64_t(c.w) * 4 * c.h);

    auto id = RunProcess({"identify", "-format", "%w %h", path});
    ASSERT_EQ(id.exitCode, 0) << id.err;
    EXPECT_EQ(id.out, std::to_string(c.w) + " " + std::to_string(c.h));
    auto px = RunProcess({"convert", path, "-depth", "8", "rgb:-"});
    ASSERT_EQ(px.exitCode, 0) << px.err;
    // Must hold before the loop below, which indexes three bytes for each pixel without further
    // checks.
    ASSERT_EQ(px.out.size(), std::size_t(c.w) * c.h * 3);
    // Mismatches are counted, so a wrong picture gives one failure instead of one per pixel.
    int wrong = 0;
    for (std::uint32_t y = 0; y < c.h; ++y)
      for (std::uint32_t x = 0; x < c.w; ++x) {
        const auto e = Pixel(x, y);
        const auto* g = reinterpret_cast<const std::uint8_t*>(px.out.data()) + (std::size_t(y) * c.w + x) * 3;
        if (g[0] != e[0] || g[1] != e[1] || g[2] != e[2]) ++wrong;
      }
    EXPECT_EQ(wrong, 0);
    // Alpha lies in the fourth byte of each pixel, the first written row is the bottom one.
    std::ifstream f(path, std::ios::binary);
    // The header and the first pixel, stored as blue, green, red, alpha in bytes 54 to 57. Green
    // tells the rows apart: the bottom row has 163 at height 5 and 219 at height 480, the top row
    // 3.
    std::vector<char> head(58);
    f.read(head.data(), head.size());
    EXPECT_EQ(std::uint8_t(head[57]), 255);
    EXPECT_EQ(std::uint8_t(head[55]), Pixel(0, c.h - 1)[1]);
    fs::remove(path);
  }
}

TEST(FrameCapture, RefusalsAreLoggedAndWriteNothing) {
  const std::string path = Temp("refused.bmp");
  hw::Texture half = Picture(16, 16, WGPUTextureFormat_RGBA16Float, false);
  hw::Texture rgba = Picture(16, 16, WGPUTextureFormat_RGBA8Unorm, false);
  struct Case {
    const char* name;
    std::uint32_t requested, frame;
    cap::PresentSource source;
    std::string message;
    // `consumed` says whether the request is gone afterwards. Only a request for a frame still to
    // come stays set, and the next case's request replaces it.
    bool consumed;
  } cases[] = {
      {"later frame", 14, 12, {rgba.get(), 16, 16, WGPUTextureFormat_RGBA8Unorm}, "", false},
      {"missed", 10, 12, {rgba.get(), 16, 16, WGPUTextureFormat_RGBA8Unorm},
       "Missed requested frame capture 10 (current frame 12)", true},
      {"no texture", 3, 3, {nullptr, 16, 16, WGPUTextureFormat_RGBA8Unorm},
       "Frame 3 capture has no present-source texture", true},
      {"zero height", 3, 3, {rgba.get(), 16, 0, WGPUTextureFormat_RGBA8Unorm},
       "Frame 3 capture has no present-source texture", true},
      {"half float", 4, 4, {half.get(), 16, 16, WGPUTextureFormat_RGBA16Float},
       "Frame 4 capture does not support texture format RGBA16Float", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    cap::request(c.requested, path.c_str());
    EXPECT_FALSE(Capture(c.source, c.frame));
    EXPECT_EQ(cap::requested_frame(), c.consumed ? cap::kNoCapture : c.requested);
    // An empty message means that the log is not checked for that case.
    if (!c.message.empty()) EXPECT_TRUE(Logged(log, c.message));
    EXPECT_FALSE(fs::exists(path));
  }
  // The request outlives a test, so it is cleared here for the ones that follow.
  cap::request(cap::kNoCapture, nullptr);
}

TEST(FrameCapture, UnwritablePathIsLogged) {
  hw::Texture rgba = Picture(8, 8, WGPUTextureFormat_RGBA8Unorm, false);
  const std::string path = Temp("no/such/folder/frame.bmp");
  LogCapture log;
  cap::request(1, path.c_str());
  // Capture reports only that recording succeeded, so it returns true although the folder is
  // missing; the failed write shows in the log alone.
  EXPECT_TRUE(Capture({rgba.get(), 8, 8, WGPUTextureFormat_RGBA8Unorm}, 1));
  EXPECT_TRUE(Logged(log, "Failed to write rendered frame capture to '" + path + "'"));
}

TEST(EfbFlush, NothingPendingAnswersAtOnce) {
  int dst = 0;
  // With nothing pending, the flush of all copies succeeds, while the flush for one destination
  // answers false, for a null destination too.
  EXPECT_TRUE(halden_flush_efb_copies_to_ram());
  EXPECT_FALSE(halden_flush_efb_copy_to_ram(&dst));
  EXPECT_FALSE(halden_flush_efb_copy_to_ram(nullptr));
}
