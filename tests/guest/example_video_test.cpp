// ostrevan-example's video demo: retrace waits timed on the guest's time base,
// the post-retrace callback, and display copies paced to the retrace clock; on
// the deterministic clock the figures are exact, on the host clock bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "runtime/app/runtime_config_file.h"
#include "tests/support/process.h"

using corvath::testing::ProcessResult;
using corvath::testing::RunProcess;

namespace fs = std::filesystem;

namespace {

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string VideoLines(const std::string& out) {
  std::string lines;
  for (size_t at = out.find("[guest] video:"); at != std::string::npos; at = out.find("[guest] video:", at + 1))
    lines += out.substr(at, out.find('\n', at) - at + 1);
  return lines;
}

struct FramesLine {
  unsigned frames = 0, retraces = 0;
  bool found = false;
};

FramesLine Frames(const std::string& out) {
  static const std::regex re(R"(\[guest\] video: (\d+) frames presented across (\d+) retraces, VI mirror 640x480, count ok\n)");
  std::smatch m;
  FramesLine f;
  if (std::regex_search(out, m, re)) f = {unsigned(std::stoul(m[1])), unsigned(std::stoul(m[2])), true};
  return f;
}

}  // namespace

TEST(ExampleGuestVideo, DeterministicClockGivesExactRetraceTiming) {
  // The player's V-Sync setting (off when absent) decides whether the clock follows the display.
  RuntimeConfigFile::EnsureConfigFile();
  ASSERT_TRUE(RuntimeConfigFile::WriteSetting("video", "vsync", "true"));
  std::string first;
  for (int run = 0; run < 2; ++run) {
    const ProcessResult r = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, {"PIRROW_DETERMINISTIC=1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("[guest] video: 60 waits in 40498380 ticks, post-retrace callback ran 60 times\n"),
              std::string::npos)
        << r.out;
    const FramesLine f = Frames(r.out);
    ASSERT_TRUE(f.found) << r.out;
    EXPECT_EQ(f.frames, 8u);
    EXPECT_NE(r.err.find("[vi] display: aspect 1, render 1080 lines"), std::string::npos) << r.err;
    EXPECT_EQ(Count(r.err, "[vi] first visible guest frame presented"), 1u) << r.err;
    EXPECT_NE(r.err.find("[vi] V-Sync: no display timing (0x80004001); the game keeps its own clock\n"),
              std::string::npos);
    if (run == 0) first = VideoLines(r.out);
    else EXPECT_EQ(VideoLines(r.out), first);
  }
}

TEST(ExampleGuestVideo, HostClockPacesEachFrameToARetrace) {
  const ProcessResult r = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, {"EXAMPLE_VIDEO_FRAMES=12"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("[guest] video: 60 waits in "), std::string::npos) << r.out;
  const FramesLine f = Frames(r.out);
  ASSERT_TRUE(f.found) << r.out;
  EXPECT_EQ(f.frames, 12u);
  EXPECT_GE(f.retraces, f.frames - 1);
  EXPECT_EQ(Count(r.err, "[vi] first visible guest frame presented"), 1u) << r.err;
}

TEST(ExampleGuestVideo, FrameRateLogStaysNearTheRetraceRate) {
  // The console's own 480 lines and no extra frames: at the default 1080-line
  // cinema target (2581x1188) llvmpipe spends the frame rasterising the
  // display copy and its presentation in software, and each present through
  // Mesa's X11 swap costs it 4 to 8 ms whatever the size, more than 120 a
  // second allow.
  RuntimeConfigFile::EnsureConfigFile();
  ASSERT_TRUE(RuntimeConfigFile::WriteSetting("video", "resolution_multiplier", "1.0"));
  ASSERT_TRUE(RuntimeConfigFile::WriteSetting("video", "frame_interpolation_fps", "0"));
  const ProcessResult r = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, {"EXAMPLE_VIDEO_FRAMES=600", "PIRROW_LOG_FPS=1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  static const std::regex re(R"(\[vi\] fps ([0-9.]+):)");
  std::vector<double> rates;
  for (std::sregex_iterator it(r.err.begin(), r.err.end(), re), end; it != end; ++it) rates.push_back(std::stod((*it)[1]));
  ASSERT_GE(rates.size(), 3u) << r.err;
  // The first second holds the window's start-up and the frames that catch up
  // after it. The median of the later seconds: one second of catching up
  // after the machine held the process back does not decide it either way.
  rates.erase(rates.begin());
  std::sort(rates.begin(), rates.end());
  const double fps = rates[rates.size() / 2];
  EXPECT_GE(fps, 55.0);
  EXPECT_LE(fps, 61.0);
}

// The auto-exit timer ends a long run with status 0 and keeps its own line in the transcript.
TEST(ExampleGuestVideo, AutoExitEndsTheRunAndKeepsItsLine) {
  corvath::testing::TempDir dir("corvath-autoexit");
  const fs::path app = dir.path / "app", home = dir.path / "home";
  fs::create_directories(app);
  fs::create_directories(home);
  const fs::path exe = corvath::testing::InstallProgram(OSTREVAN_EXAMPLE_PATH, app);
  fs::create_directory_symlink(EXAMPLE_DISC_PATH, app / "game");
  std::ofstream(app / "autoexit.txt") << "1\n";
  std::vector<std::string> env = corvath::testing::HomeEnvironment(home);
  env.push_back("EXAMPLE_VIDEO_FRAMES=600");
  const ProcessResult r = RunProcess({exe.string()}, {}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string console;
  for (const auto& e : fs::recursive_directory_iterator(home))
    if (e.path().filename() == "console.log") console = corvath::testing::ReadFile(e.path());
  EXPECT_NE(console.find("[runtime] autoexit after 1 s\n"), std::string::npos) << console;
  EXPECT_EQ(r.out.find("[guest] video: 600 frames"), std::string::npos);
}
