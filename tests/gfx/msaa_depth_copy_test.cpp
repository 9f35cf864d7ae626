// Depth copies from a multisampled EFB on OpenGL ES in a window of its own:
// four flat bands at four depths are copied in every depth format, and each
// copy is drawn as a texture and shown through a display copy. With `msaa` 2,
// 4 or 8 the frame runs to its end without a fatal report or WebGPU error,
// and its surface shows the pixels of the single-sampled run within one step.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "halden/gfx/frame_worker.h"
#include "halden/guest_memory.h"
#include "halden/gx_api.h"
#include "halden/halden.h"
#include "halden/webgpu/device.h"
#include "halden/webgpu/device_globals.h"
#include "tests/support/gx_pixel_space.h"
#include "tests/support/process.h"
#include "tests/support/renderer_readback.h"

namespace hw = halden::webgpu;

namespace {

std::vector<std::uint8_t> g_surface;
std::uint32_t g_surfaceWidth = 0, g_surfaceHeight = 0;
int g_loggedErrors = 0;
std::uint8_t g_xfb[640 * 480 * 2];

void ReadSurface(bool, WGPUTexture texture) {
  g_surface = corvath::testing::ReadTexels(texture, g_surfaceWidth, g_surfaceHeight);
}

// Fatal reports and WebGPU errors reach standard output; a fatal one still
// ends the child.
void Logged(HaldenLogLevel level, const char* module, const char* text, std::uint32_t length) {
  const std::string_view line(text, length);
  if (level < HALDEN_LOG_FATAL && (level < HALDEN_LOG_ERROR || line.find("WebGPU") == std::string_view::npos)) return;
  ++g_loggedErrors;
  std::printf("logged %d %s: %.*s\n", int(level), module, int(length), text);
  std::fflush(stdout);
}

std::uint8_t* GuestPages(std::size_t size) {
  const halden::HostRange g = halden::guest_memory_reservation();
  void* p = mmap(reinterpret_cast<void*>(g.base), size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

// Each depth copy format with the texture format it is drawn through, and
// where it is drawn (two columns of 256 x 64 below the bands).
struct Copy {
  std::uint32_t format, drawnAs;
  float x, y;
};
constexpr Copy kCopies[] = {
    {0x11, 1, 0, 80},     // Z8 as I8
    {0x13, 3, 0, 160},    // Z16 as IA8
    {0x16, 6, 0, 240},    // Z24X8 as RGBA8
    {0x30, 0, 0, 320},    // Z4 as I4
    {0x39, 1, 320, 80},   // Z8M as I8
    {0x3A, 1, 320, 160},  // Z8L as I8
    {0x3C, 3, 320, 240},  // Z16L as IA8
};
constexpr float kBandDepths[4] = {-0.1f, -0.35f, -0.6f, -0.85f};
constexpr int kBandWidth = 64, kBandHeight = 64, kCopyWidth = 4 * kBandWidth;

bool DrawFrame(std::uint8_t* ram) {
  halden_update();
  if (!halden_begin_frame()) return false;
  corvath::testing::GxPixelSpace();
  corvath::testing::GxPassVertexColour();
  corvath::testing::GxDirectColourVertices();
  GXSetZMode(true, 7, true);  // GX_ALWAYS, writing depth
  for (int b = 0; b < 4; ++b)
    corvath::testing::GxColourQuadAt(float(b * kBandWidth), 0, float((b + 1) * kBandWidth), kBandHeight,
                                     kBandDepths[b], std::uint8_t(60 * b), 200, std::uint8_t(255 - 60 * b));
  GXSetZMode(false, 7, false);
  GXSetCopyFilter(false, nullptr, false, nullptr);
  GXSetTexCopySrc(0, 0, kCopyWidth, kBandHeight);
  for (std::size_t i = 0; i < std::size(kCopies); ++i) {
    GXSetTexCopyDst(kCopyWidth, kBandHeight, kCopies[i].format, false);
    GXCopyTex(ram + 0x20000 * i, false);
  }
  corvath::testing::GxReplaceWithTexture0();
  for (std::size_t i = 0; i < std::size(kCopies); ++i) {
    GXTexObj_ tex;
    GXInitTexObj(&tex, ram + 0x20000 * i, kCopyWidth, kBandHeight, kCopies[i].drawnAs, 0, 0, false);
    GXInitTexObjLOD(&tex, 0, 0, 0, 0, 0, false, false, 0);
    GXLoadTexObj(&tex, 0);
    const Copy& c = kCopies[i];
    corvath::testing::GxTexturedQuadAt(c.x, c.y, c.x + kCopyWidth, c.y + kBandHeight, -0.5f);
  }
  GXSetDispCopySrc(0, 0, 640, 480);
  GXSetDispCopyDst(640, 480);
  GXCopyDisp(g_xfb, true);
  halden_end_frame();
  return true;
}

// Draws the scene with `msaa` samples asked for and writes the surface to `path`.
int RunScene(std::uint32_t msaa, const std::string& path) {
  std::uint8_t* ram = GuestPages(std::size(kCopies) * 0x20000);
  if (!ram) return 2;
  HaldenConfig cfg{};
  cfg.appName = "Corvath multisampled depth copy";
  cfg.desiredBackend = HALDEN_BACKEND_OPENGLES;
  cfg.windowWidth = 640;
  cfg.windowHeight = 480;
  cfg.msaa = msaa;
  cfg.logLevel = HALDEN_LOG_WARNING;
  cfg.logCallback = Logged;
  const HaldenInfo info = halden_initialize(0, nullptr, &cfg);
  if (info.error || info.backend != HALDEN_BACKEND_OPENGLES) return 3;
  halden_set_vsync(false);
  corvath::testing::GxStart640x480();
  GXSetCopyClear({0, 0, 0, 255}, 0xFFFFFF);
  halden::frames::set_present_observer_for_testing(ReadSurface);
  for (int i = 0; i < 3; ++i)
    if (!DrawFrame(ram)) return 4;
  halden::frames::set_present_observer_for_testing(nullptr);
  std::printf("granted %u surface %ux%u\n", hw::g_graphicsConfig.msaaSamples, g_surfaceWidth, g_surfaceHeight);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(g_surface.data()),
                                              std::streamsize(g_surface.size()));
  halden_begin_frame();
  halden_wait_for_frame_worker();
  halden_shutdown();
  return g_loggedErrors == 0 ? 0 : 5;
}

struct Scene {
  unsigned granted = 0, width = 0, height = 0;
  std::vector<std::uint8_t> surface;
};

Scene RunChild(std::uint32_t msaa) {
  const std::string path = ::testing::TempDir() + "msaa_depth_copy_" + std::to_string(msaa) + ".rgba";
  const corvath::testing::ProcessResult r = corvath::testing::RunInChild([&] { return RunScene(msaa, path); });
  Scene run;
  EXPECT_EQ(r.exitCode, 0) << "msaa " << msaa << "\n" << r.out << r.err;
  const std::size_t at = r.out.find("granted ");
  EXPECT_NE(at, std::string::npos) << r.out << r.err;
  if (at == std::string::npos) return run;
  EXPECT_EQ(std::sscanf(r.out.c_str() + at, "granted %u surface %ux%u", &run.granted, &run.width, &run.height), 3);
  std::ifstream in(path, std::ios::binary);
  run.surface.assign(std::istreambuf_iterator<char>(in), {});
  std::remove(path.c_str());
  EXPECT_EQ(run.surface.size(), std::size_t(run.width) * run.height * 4) << "msaa " << msaa;
  return run;
}

}  // namespace

TEST(MsaaDepthCopy, MultisampledDepthCopiesShowTheSingleSampledPixels) {
  const Scene single = RunChild(1);
  ASSERT_EQ(single.granted, 1u);
  ASSERT_EQ(single.width, 640u);
  ASSERT_EQ(single.height, 480u);
  ASSERT_EQ(single.surface.size(), 640u * 480 * 4);
  const auto px = [](const Scene& run, int x, int y) { return &run.surface[(std::size_t(y) * run.width + x) * 4]; };
  // The scene reads the depth it copied: the orthographic projection puts
  // eye z at depth -z, so the Z8 copy (the top byte of z24) shows each band
  // as floor(-256 z).
  for (int b = 0; b < 4; ++b) {
    const int x = b * kBandWidth + kBandWidth / 2, y = int(kCopies[0].y) + kBandHeight / 2;
    EXPECT_NEAR(int(px(single, x, y)[0]), int(std::floor(-256.0f * kBandDepths[b])), 1) << "band " << b;
  }
  // WebGPU render targets take 1 or 4 samples: 2 and 8 run at 4.
  for (std::uint32_t msaa : {2u, 4u, 8u}) {
    SCOPED_TRACE("msaa " + std::to_string(msaa));
    const Scene multi = RunChild(msaa);
    EXPECT_EQ(multi.granted, 4u);
    ASSERT_EQ(multi.surface.size(), single.surface.size());
    int worst = 0, worstX = 0, worstY = 0;
    for (std::size_t i = 0; i < multi.surface.size(); ++i) {
      const int d = std::abs(int(multi.surface[i]) - int(single.surface[i]));
      if (d > worst) worst = d, worstX = int(i / 4 % 640), worstY = int(i / 4 / 640);
    }
    EXPECT_LE(worst, 1) << "at " << worstX << "," << worstY;
  }
}
