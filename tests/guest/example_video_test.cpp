// ostrevan-example's video demo: retrace waits timed on the guest's time base,
// the post-retrace callback, and display copies paced to the retrace clock; on
// the deterministic clock the figures are exact, on the host clock bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "runtime/config/runtime_config_file.h"
#include "runtime/platform/address_sanitizer.h"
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

// The frames' rate over the whole loop, on the guest's time base: after a
// stall, paced frames run the overdue retraces, so a one-second window can
// exceed the retrace rate while the whole run cannot. None without both lines.
std::optional<double> LoopFrameRate(const std::string& out) {
  static const std::regex re(R"(\[guest\] video: the frames took (\d+) ticks\n)");
  std::smatch m;
  const FramesLine f = Frames(out);
  if (!f.found || !std::regex_search(out, m, re)) return std::nullopt;
  return f.frames / (std::stod(m[1]) / 40500000.0);
}

std::string FpsLines(const std::string& err) {
  std::string lines;
  for (size_t at = err.find("[vi] fps "); at != std::string::npos; at = err.find("[vi] fps ", at + 1))
    lines += err.substr(at, err.find('\n', at) - at + 1);
  return lines;
}

// The console's own 480 lines and no extra frames: at the default 1080-line
// cinema target (2581x1188) llvmpipe spends the frame rasterising the display
// copy and its presentation in software, and each present through Mesa's X11
// swap costs it 4 to 8 ms whatever the size, more than 120 a second allow.
void UseConsoleLinesAndNoExtraFrames() {
  RuntimeConfigFile::EnsureConfigFile();
  ASSERT_TRUE(RuntimeConfigFile::WriteSetting("video", "resolution_multiplier", "1.0"));
  ASSERT_TRUE(RuntimeConfigFile::WriteSetting("video", "frame_interpolation_fps", "0"));
}

const std::vector<std::string> kSixHundredFrames = {"EXAMPLE_VIDEO_FRAMES=600", "PIRROW_LOG_FPS=1"};

// The loop's lowest rate. A sanitized build cannot keep the retrace in real
// time (its frames take 23 to 50 ms on llvmpipe: 41 to 46 a second alone, 17
// to 30 on a machine loaded one and a half to two and a half times over), so
// there the bound only catches a loop that stalls.
#if CORVATH_ADDRESS_SANITIZER
constexpr double kLowestFps = 15.0;
#else
constexpr double kLowestFps = 55.0;
#endif

TEST(ExampleGuestVideo, FrameRateStaysNearTheRetraceRate) {
  UseConsoleLinesAndNoExtraFrames();
  const ProcessResult r = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, kSixHundredFrames);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("[vi] fps "), std::string::npos) << r.err;  // the log the player switches on
  const std::optional<double> fps = LoopFrameRate(r.out);
  ASSERT_TRUE(fps) << r.out;
  EXPECT_GE(*fps, kLowestFps) << r.out << FpsLines(r.err);
  EXPECT_LE(*fps, 61.0) << r.out << FpsLines(r.err);
}

// A machine that holds the process back now and then: the frames after each
// stall catch up, and the loop's rate stays in bounds.
TEST(ExampleGuestVideo, FrameRateStaysNearTheRetraceRateWhenHeldBack) {
  UseConsoleLinesAndNoExtraFrames();
  corvath::testing::TempDir dir("corvath-held-back");
  const fs::path out = dir.path / "out.txt", err = dir.path / "err.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    freopen(out.c_str(), "w", stdout);
    freopen(err.c_str(), "w", stderr);
    for (const std::string& e : kSixHundredFrames) putenv(strdup(e.c_str()));
    execl(OSTREVAN_EXAMPLE_PATH, OSTREVAN_EXAMPLE_PATH, nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Once its frames run (the fps log's first line), three stalls of 150 ms.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (corvath::testing::ReadFile(err).find("[vi] fps ") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 0; i < 3; ++i) {
    kill(pid, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    kill(pid, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string text = corvath::testing::ReadFile(out);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << corvath::testing::ReadFile(err);
  const std::optional<double> fps = LoopFrameRate(text);
  ASSERT_TRUE(fps) << text;
  EXPECT_GE(*fps, kLowestFps) << text << FpsLines(corvath::testing::ReadFile(err));
  EXPECT_LE(*fps, 61.0) << text << FpsLines(corvath::testing::ReadFile(err));
}

// A game that needs 12 ms of its own a frame, at the default 2.25 multiplier
// and 120 fps target: the extra frame does not fit beside it, the pacing takes
// it away within a few windows and, one more image never fitting, never gives
// it back.
TEST(ExampleGuestVideo, ASlowGameLosesItsExtraFrameForGood) {
  RuntimeConfigFile::EnsureConfigFile();
  ASSERT_TRUE(RuntimeConfigFile::WriteSetting("video", "resolution_multiplier", "2.25"));
  ASSERT_TRUE(RuntimeConfigFile::WriteSetting("video", "frame_interpolation_fps", "120"));
  const ProcessResult r =
      RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, {"EXAMPLE_VIDEO_FRAMES=150", "EXAMPLE_VIDEO_SLOW_MS=12"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("interpolation slots reduced to 0: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("interpolation slots restored"), std::string::npos) << r.err;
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
