// Real frames under an X server of our own: the copy-clear colour goes
// through the frame protocol into the SDL window and is read back from the X
// server with ImageMagick's import. DEVICE_FRAMES_SYNC=1 runs the same with
// the main thread doing the frame worker's part.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_syswm.h>
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "halden/gfx/frame.h"
#include "halden/gfx/frame_worker.h"
#include "halden/gfx/texture.h"
#include "halden/gx_api.h"
#include "halden/webgpu/device.h"
#include "halden/webgpu/surface.h"
#include "halden/halden.h"
#include "tests/support/gx_pixel_space.h"
#include "tests/support/process.h"
#include "tests/support/window_pixels.h"

namespace {

using corvath::testing::ProcessResult;
using corvath::testing::RunInChild;

struct Rgb {
  int r = -1, g = -1, b = -1;
};

bool Synchronous() {
  const char* v = std::getenv("DEVICE_FRAMES_SYNC");
  return v && std::string(v) == "1";
}

// The window's pixels by the X server.
std::vector<Rgb> Grab(SDL_Window* window, int& width, int& height) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info)) return {};
  const corvath::testing::WindowPixels grab =
      corvath::testing::GrabWindow(static_cast<unsigned long>(info.info.x11.window));
  width = grab.width;
  height = grab.height;
  std::vector<Rgb> out(grab.rgb.size() / 3);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = {grab.rgb[3 * i], grab.rgb[3 * i + 1], grab.rgb[3 * i + 2]};
  return out;
}

int g_waitCalls = 0;

bool StartRenderer(std::uint32_t width, std::uint32_t height, std::uint32_t backend = HALDEN_BACKEND_OPENGLES) {
  if (Synchronous()) halden::frames::force_synchronous_for_testing(true);
  HaldenConfig config{};
  config.appName = "Corvath frames test";
  config.desiredBackend = backend;
  config.windowWidth = width;
  config.windowHeight = height;
  config.logLevel = HALDEN_LOG_WARNING;
  const HaldenInfo info = halden_initialize(0, nullptr, &config);
  if (info.error || info.backend != backend) return false;
  halden_set_frame_worker_wait_callback([] { ++g_waitCalls; });
  halden_set_vsync(false);
  GXInit(nullptr, 0);
  return true;
}

void Frames(int n) {
  for (int i = 0; i < n; ++i) {
    halden_update();
    halden_begin_frame();
    halden_end_frame();
  }
  // The worker finishes its cycle by opening the next frame when asked to.
  halden_begin_frame();
  halden_wait_for_frame_worker();
  // The presenter shows the last published frame shortly after.
  SDL_Delay(100);
}

void PrintPixel(const char* name, const std::vector<Rgb>& pixels, int width, int x, int y) {
  const Rgb p = pixels.empty() ? Rgb{} : pixels[std::size_t(y) * width + x];
  std::printf("%s=%d,%d,%d\n", name, p.r, p.g, p.b);
}

std::string Field(const std::string& out, const std::string& key) {
  const std::size_t at = out.find(key + "=");
  if (at == std::string::npos) return "";
  const std::size_t end = out.find('\n', at);
  return out.substr(at + key.size() + 1, end - at - key.size() - 1);
}

void ExpectColour(const std::string& out, const std::string& key, int r, int g, int b) {
  const std::string v = Field(out, key);
  int pr = -1, pg = -1, pb = -1;
  ASSERT_EQ(std::sscanf(v.c_str(), "%d,%d,%d", &pr, &pg, &pb), 3) << key << " in\n" << out;
  EXPECT_NEAR(pr, r, 1) << key;
  EXPECT_NEAR(pg, g, 1) << key;
  EXPECT_NEAR(pb, b, 1) << key;
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Left half of the picture, upper two thirds: an upside-down or mirrored
// picture would move it.
void GreenQuad() { corvath::testing::ColouredQuad(40, 40, 300, 320, -0.5f, 20, 210, 60); }

}  // namespace

TEST(DeviceFrames, CopyClearColourReachesTheWindow) {
  const ProcessResult r = RunInChild([] {
    if (!StartRenderer(1280, 720)) return 2;
    GXSetCopyClear({200, 40, 90, 255}, 0xFFFFFF);
    Frames(4);
    int w = 0, h = 0;
    SDL_Window* win = SDL_GetWindowFromID(1);
    std::vector<Rgb> px = Grab(win, w, h);
    std::printf("size=%dx%d\n", w, h);
    PrintPixel("first", px, w, w / 2, h / 2);

    GXSetCopyClear({30, 160, 250, 255}, 0xFFFFFF);
    Frames(4);
    px = Grab(win, w, h);
    PrintPixel("second", px, w, w / 2, h / 2);

    VILockAspectRatio(4, 3);
    Frames(4);
    px = Grab(win, w, h);
    PrintPixel("bar", px, w, 80, h / 2);
    PrintPixel("inside", px, w, 640, h / 2);

    HaldenPresentTiming t{};
    halden_get_present_timing(&t);
    std::printf("presents=%llu\nstats9=%u\nworker=%d\npresenter=%d\nworker_wanted=%d\n",
                static_cast<unsigned long long>(t.totalPresents), halden_get_stats()[9],
                halden::frames::frame_worker_running(), halden::frames::presenter_started(),
                !Synchronous() && halden::frames::frame_worker_requested());
    std::fflush(stdout);
    halden_shutdown();
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Field(r.out, "size"), "1280x720") << r.err;
  ExpectColour(r.out, "first", 200, 40, 90);
  ExpectColour(r.out, "second", 30, 160, 250);
  ExpectColour(r.out, "bar", 0, 0, 0);
  ExpectColour(r.out, "inside", 30, 160, 250);
  EXPECT_GE(std::stoull(Field(r.out, "presents")), 10u) << r.out;
  EXPECT_EQ(Field(r.out, "stats9"), "1");
  // OpenGL on an X display submits from one thread only, so there the
  // worker is not used either; the synchronous switch always stops it.
  EXPECT_EQ(Field(r.out, "worker"), Field(r.out, "worker_wanted"));
  EXPECT_EQ(Field(r.out, "presenter"), Field(r.out, "worker_wanted"));
  if (Synchronous()) EXPECT_EQ(Field(r.out, "worker"), "0");
  // Device and recording problems are errors of these modules (the
  // start-up's machine report may miss a folder in a container).
  for (const char* module : {"[halden::gpu]", "[halden::gfx]", "[halden]"})
    EXPECT_EQ(r.err.find(std::string("[error] ") + module), std::string::npos) << r.err;
  std::fputs(r.out.c_str(), stdout);
}

// A vertex-coloured quad drawn through the GX API is encoded by the device
// into the frame buffer and reaches the window; around it the copy-clear
// colour stays.
TEST(DeviceFrames, GxQuadReachesTheWindow) {
  const ProcessResult r = RunInChild([] {
    if (!StartRenderer(640, 480)) return 2;
    GXSetCopyClear({200, 40, 90, 255}, 0xFFFFFF);
    corvath::testing::SetUpColouredQuads();
    for (int i = 0; i < 4; ++i) {
      halden_update();
      halden_begin_frame();
      GreenQuad();
      halden_end_frame();
    }
    halden_begin_frame();
    halden_wait_for_frame_worker();
    SDL_Delay(100);
    int w = 0, h = 0;
    std::vector<Rgb> px = Grab(SDL_GetWindowFromID(1), w, h);
    std::printf("size=%dx%d\n", w, h);
    PrintPixel("inside", px, w, 170, 180);
    PrintPixel("right", px, w, 480, 180);
    PrintPixel("below", px, w, 170, 420);
    std::printf("draws=%u\n", halden_get_stats()[2]);
    std::fflush(stdout);
    halden_shutdown();
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Field(r.out, "size"), "640x480") << r.err;
  ExpectColour(r.out, "inside", 20, 210, 60);
  ExpectColour(r.out, "right", 200, 40, 90);
  ExpectColour(r.out, "below", 200, 40, 90);
  EXPECT_EQ(Field(r.out, "draws"), "1") << r.out;
  for (const char* module : {"[halden::gpu]", "[halden::gfx]", "[halden::gfx::gx]", "[halden]"})
    EXPECT_EQ(r.err.find(std::string("[error] ") + module), std::string::npos) << r.err;
  std::fputs(r.out.c_str(), stdout);
}

// Many frames with the worker and the presenter threads (the Null device has
// no thread restriction): each frame is sealed once and its job published
// and presented (or dropped) once; a deadlock ends the test by its timeout.
TEST(DeviceFrames, ThousandFramesThroughWorkerAndPresenter) {
  const ProcessResult r = RunInChild([] {
    if (!StartRenderer(640, 480, HALDEN_BACKEND_NULL)) return 2;
    const halden::frames::FrameCounts before = halden::frames::frame_counts();
    HaldenPresentTiming presentsBefore{};
    halden_get_present_timing(&presentsBefore);
    for (int i = 0; i < 1000; ++i) {
      halden_update();
      halden_begin_frame();
      GXSetCopyClear({std::uint8_t(i), 0, 0, 255}, 0xFFFFFF);
      halden_end_frame();
    }
    halden_begin_frame();
    halden_wait_for_frame_worker();
    halden::frames::FrameCounts after = halden::frames::frame_counts();
    for (int i = 0; i < 2000 && after.done != after.published; ++i) {
      SDL_Delay(1);
      after = halden::frames::frame_counts();
    }
    HaldenPresentTiming timing{};
    halden_get_present_timing(&timing);
    std::printf("sealed=%llu\npublished=%llu\ndone=%llu\npresents=%llu\nworker=%d\npresenter=%d\nwaits=%d\n",
                static_cast<unsigned long long>(after.sealed - before.sealed),
                static_cast<unsigned long long>(after.published - before.published),
                static_cast<unsigned long long>(after.done - before.done),
                static_cast<unsigned long long>(timing.totalPresents - presentsBefore.totalPresents),
                halden::frames::frame_worker_running(), halden::frames::presenter_started(), g_waitCalls);
    std::fflush(stdout);
    halden_shutdown();
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Field(r.out, "sealed"), "1000") << r.out;
  EXPECT_EQ(Field(r.out, "published"), "1000");
  EXPECT_EQ(Field(r.out, "done"), "1000");
  // Vsync off: no job is dropped, each one reaches the surface exactly once.
  EXPECT_EQ(Field(r.out, "presents"), "1000");
  if (!Synchronous()) {
    EXPECT_EQ(Field(r.out, "worker"), "1");
    EXPECT_EQ(Field(r.out, "presenter"), "1");
  }
  std::fputs(r.out.c_str(), stdout);
}

// A second end without a begin between returns, and so does the next
// begin/end pair; every ended frame is sealed once. A watchdog ends a child
// that hangs.
TEST(DeviceFrames, TwoEndsInARowReturn) {
  const ProcessResult r = RunInChild([] {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(30));
      std::fputs("hung\n", stdout);
      std::fflush(stdout);
      _exit(3);
    }).detach();
    // The Null back end: OpenGL under X keeps the frame worker off.
    if (!StartRenderer(320, 240, HALDEN_BACKEND_NULL)) return 2;
    Frames(3);
    const halden::frames::FrameCounts before = halden::frames::frame_counts();
    halden_update();
    halden_begin_frame();
    halden_end_frame();
    halden_end_frame();
    halden_end_frame();
    Frames(2);
    const halden::frames::FrameCounts after = halden::frames::frame_counts();
    std::printf("sealed=%llu\nworker=%d\n", static_cast<unsigned long long>(after.sealed - before.sealed),
                halden::frames::frame_worker_running());
    std::fflush(stdout);
    halden_shutdown();
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Field(r.out, "sealed"), "5") << r.out;
  EXPECT_EQ(Field(r.out, "worker"), Synchronous() ? "0" : "1");
}

// With Dawn's validation on, a frame with copies (plain, halved, clearing,
// from an offscreen target), offscreen drawing and a patch reports no
// WebGPU error.
TEST(DeviceFrames, ValidationStaysSilentThroughCopiesAndOffscreenDrawing) {
  const ProcessResult r = RunInChild([] {
    setenv("HALDEN_GFX_FLAGS", "validate", 1);
    if (!StartRenderer(640, 480)) return 2;
    namespace gfx = halden::gfx;
    GXSetCopyClear({200, 40, 90, 255}, 0xFFFFFF);
    corvath::testing::SetUpColouredQuads();
    const std::array<float, 4> blue{0, 0, 1, 1};
    auto same = gfx::new_render_texture(64, 64, 6, "plain copy");
    auto halved = gfx::new_render_texture(320, 240, 6, "halved copy");
    auto offscreen = gfx::new_render_texture(128, 128, 6, "offscreen copy");
    auto patched = gfx::new_render_texture(64, 64, 6, "patched");
    int patches = 0;
    for (int i = 0; i < 3; ++i) {
      halden_update();
      halden_begin_frame();
      GreenQuad();
      gfx::ClipRect a{0, 0, 64, 64};
      gfx::resolve_pass(same, a, true, false, true, blue, 0.5f, 6, nullptr, false, nullptr, false, 1, false, false,
                        true);
      const std::uint32_t size = std::uint32_t(gfx::get_render_target_size());
      gfx::ClipRect b{0, 0, std::int32_t(size), std::int32_t(gfx::get_render_target_size() >> 32)};
      gfx::resolve_pass(halved, b, false, false, false, blue, 0, 6, nullptr, true, nullptr, false, 1, false, false,
                        false);
      gfx::begin_offscreen(128, 128);
      GreenQuad();
      gfx::ClipRect c{0, 0, 128, 128};
      gfx::resolve_pass(offscreen, c, false, false, false, blue, 0, 6, nullptr, false, nullptr, false, 1, false,
                        false, false);
      gfx::end_offscreen();
      patches += gfx::add_resolve_patch(halved, patched, 8, 8, 32, 32);
      GreenQuad();
      halden_end_frame();
    }
    halden_begin_frame();
    halden_wait_for_frame_worker();
    std::printf("patches=%d\nvalidating=%d\n", patches, halden::webgpu::g_logValidationErrors);
    std::fflush(stdout);
    halden_shutdown();
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Field(r.out, "patches"), "3") << r.out;
  EXPECT_EQ(Field(r.out, "validating"), "1");
  EXPECT_EQ(r.err.find("WebGPU error"), std::string::npos) << r.err;
  for (const char* module : {"[halden::gpu]", "[halden::gfx]", "[halden::gfx::gx]", "[halden]"})
    EXPECT_EQ(r.err.find(std::string("[error] ") + module), std::string::npos) << r.err;
}

// Vsync requests wait for the next frame start, the last one wins, and the
// swap chain is configured with the present mode they choose.
TEST(DeviceFrames, VsyncRequestsTakeEffectAtTheNextFrameStart) {
  const ProcessResult r = RunInChild([] {
    if (!StartRenderer(640, 480)) return 2;
    namespace hw = halden::webgpu;
    Frames(1);
    std::printf("settled=%d\n", hw::vsync_change_pending());
    halden_set_vsync(false);
    halden_set_vsync(true);
    std::printf("pending=%d\nstill_off=%d\n", hw::vsync_change_pending(), halden_get_vsync());
    Frames(1);
    std::printf("on=%d\nmode_on=%s\n", halden_get_vsync(),
                hw::present_mode_name(hw::g_graphicsConfig.surface.presentMode));
    halden_set_vsync(false);
    Frames(1);
    std::printf("off=%d\nmode_off=%s\n", halden_get_vsync(),
                hw::present_mode_name(hw::g_graphicsConfig.surface.presentMode));
    std::fflush(stdout);
    halden_shutdown();
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Field(r.out, "settled"), "0") << r.out;
  EXPECT_EQ(Field(r.out, "pending"), "1");
  EXPECT_EQ(Field(r.out, "still_off"), "0");
  EXPECT_EQ(Field(r.out, "on"), "1");
  EXPECT_EQ(Field(r.out, "mode_on"), "Fifo");
  EXPECT_EQ(Field(r.out, "off"), "0");
  EXPECT_NE(Field(r.out, "mode_off"), "Fifo") << r.out;
  std::fputs(r.out.c_str(), stdout);
}
