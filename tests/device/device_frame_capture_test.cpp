// A frame capture taken from real frames in a window under our own X server:
// the BMP is decoded by ImageMagick and its header read by python3 from the
// published layout, not by our writer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "halden/gx_api.h"
#include "halden/halden.h"
#include "halden/webgpu/surface.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using corvath::testing::RunInChild;
using corvath::testing::RunProcess;

namespace {

// Nothing is drawn between begin and end, so the frames show just the copy-clear colour.
void Frames(int n) {
  for (int i = 0; i < n; ++i) {
    halden_update();
    halden_begin_frame();
    halden_end_frame();
  }
}

// "signature size reserved offset header width height planes bpp compression imagesize".
const char* kHeaderScript = R"(
import struct, sys
b = open(sys.argv[1], 'rb').read(54)
sig = b[0:2].decode()
size, _, offset, header, w, h, planes, bpp, comp, image = struct.unpack('<IIIIiiHHII', b[2:38])
print(sig, size, _, offset, header, w, h, planes, bpp, comp, image)
)";

}  // namespace

TEST(DeviceFrameCapture, FiveFramesInTheFifthIsWritten) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("frame_capture_" + std::to_string(getpid()));
  // A failed ASSERT leaves the test before its final clean-up, so a folder of the same name may
  // remain from an earlier run.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "frame 5.bmp").string();
  const std::string missed = (dir / "missed.bmp").string();

  // The renderer runs in a child process: its standard output carries the frame buffer size, its
  // standard error the log lines checked below.
  auto r = RunInChild([&]() -> int {
    HaldenConfig cfg{};
    cfg.appName = "Corvath frame capture";
    cfg.desiredBackend = HALDEN_BACKEND_OPENGLES;
    cfg.windowWidth = 640;
    cfg.windowHeight = 480;
    cfg.logLevel = HALDEN_LOG_INFO;
    const HaldenInfo info = halden_initialize(0, nullptr, &cfg);
    // A code of its own tells a failed start or another back end from other failures.
    if (info.error || info.backend != HALDEN_BACKEND_OPENGLES) return 10;
    halden_set_vsync(false);
    GXInit(nullptr, 0);
    GXSetCopyClear({200, 40, 90, 255}, 0xFFFFFF);
    // Requested before the first frame. The run goes on past frame 5, so a second capture of the
    // same request would show up in the log.
    halden_request_frame_capture(5, path.c_str());
    Frames(8);
    // A frame already passed is reported and dropped at the next frame.
    halden_request_frame_capture(3, missed.c_str());
    Frames(2);
    // This frame is opened but not ended; the wait then lets the frame worker finish before the
    // size is read and the renderer shut down.
    halden_begin_frame();
    halden_wait_for_frame_worker();
    // The size is taken from the renderer, so the checks do not depend on the window really
    // getting 640x480.
    const WGPUExtent3D fb = halden::webgpu::present_source().size;
    std::printf("fb=%u %u\n", fb.width, fb.height);
    std::fflush(stdout);
    halden_shutdown();
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  unsigned w = 0, h = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str() + r.out.find("fb="), "fb=%u %u", &w, &h), 2) << r.out;
  ASSERT_GT(w * h, 0u);
  const std::string size = std::to_string(w) + "x" + std::to_string(h);

  ASSERT_TRUE(fs::exists(path)) << r.err;
  EXPECT_EQ(fs::file_size(path), 54u + std::uint64_t(w) * 4 * h);
  const std::string captured = "Captured rendered frame to '" + path + "' (" + size + ")";
  EXPECT_NE(r.err.find(captured), std::string::npos) << r.err;
  // The first and the last match are at the same place only if the message occurs once.
  EXPECT_EQ(r.err.find(captured), r.err.rfind(captured)) << "captured twice";
  EXPECT_NE(r.err.find("Missed requested frame capture 3 (current frame "), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(missed));

  auto id = RunProcess({"identify", "-format", "%w %h", path});
  ASSERT_EQ(id.exitCode, 0) << id.err;
  EXPECT_EQ(id.out, std::to_string(w) + " " + std::to_string(h));
  // Every pixel is the clear colour: the histogram has one entry.
  auto hist = RunProcess({"convert", path, "-alpha", "off", "-depth", "8", "-format", "%c", "histogram:info:-"});
  ASSERT_EQ(hist.exitCode, 0) << hist.err;
  EXPECT_NE(hist.out.find("(200,40,90)"), std::string::npos) << hist.out;
  EXPECT_EQ(std::count(hist.out.begin(), hist.out.end(), '\n'), 1) << hist.out;

  auto head = RunProcess({"/usr/bin/python3", "-c", kHeaderScript, path});
  ASSERT_EQ(head.exitCode, 0) << head.err;
  const std::string image = std::to_string(std::uint64_t(w) * 4 * h);
  // Expected in order: signature, file size, reserved 0, pixel offset 54, header size 40, width,
  // height, 1 plane, 32 bits, compression 0 and image size. The height is read as signed, and a
  // positive one means that rows run from the bottom up. For 640x480 the image takes 1228800 bytes
  // and the file 1228854.
  EXPECT_EQ(head.out, "BM " + std::to_string(54 + std::uint64_t(w) * 4 * h) + " 0 54 40 " + std::to_string(w) + " " +
                          std::to_string(h) + " 1 32 0 " + image + "\n");
  fs::remove_all(dir);
}
