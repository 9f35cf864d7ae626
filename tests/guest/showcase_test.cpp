// ostrevan-example with no test driver's variable: the showcase a person
// sees, looked at with ImageMagick's import, driven by XTest keys and an SDL
// virtual gamepad, and heard through SDL's disk driver (the notes found by
// python3 from the disc's sample file).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/window_pixels.h"

// After GoogleTest: Xlib's macros would break its headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace fs = std::filesystem;

using corvath::testing::Eventually;
using corvath::testing::GrabWindow;
using corvath::testing::Near;
using corvath::testing::Rgb8;
using corvath::testing::WindowPixels;

namespace {

// Dear ImGui's default (dark) style fills the menu bar with 0.14 grey, opaque.
constexpr Rgb8 kMenuBar{36, 36, 36};

// The showcase, started as a person starts it: no EXAMPLE_* variable but those given.
class Showcase {
 public:
  Showcase(const fs::path& dir, const std::vector<std::string>& env) : dir_(dir) {
    unsetenv("EXAMPLE_TESTS");  // corvath_test's, which keeps every other test on its driver
    pid_ = fork();
    if (pid_ == 0) {
      freopen((dir / "out.txt").c_str(), "w", stdout);
      freopen((dir / "err.txt").c_str(), "w", stderr);
      for (const std::string& e : env) putenv(strdup(e.c_str()));
      execl(OSTREVAN_EXAMPLE_PATH, OSTREVAN_EXAMPLE_PATH, nullptr);
      _exit(127);
    }
  }
  ~Showcase() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status once it ended within `seconds`, else -1.
  int WaitForExit(int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }
  std::string Out() const { return corvath::testing::ReadFile(dir_ / "out.txt"); }
  std::string Err() const { return corvath::testing::ReadFile(dir_ / "err.txt"); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

// The window whose title holds "Ostrevan", once it shows.
unsigned long FindWindow(int seconds) {
  static const std::regex re(R"re((0x[0-9a-f]+) "[^"]*Ostrevan[^"]*")re");
  unsigned long id = 0;
  Eventually(
      [&] {
        std::smatch m;
        const std::string text = corvath::testing::RunProcess({"xwininfo", "-root", "-children"}).out;
        if (std::regex_search(text, m, re)) id = std::stoul(m[1], nullptr, 16);
        return id != 0;
      },
      seconds);
  return id;
}

size_t Colours(const WindowPixels& w) {
  std::set<uint32_t> seen;
  for (size_t i = 0; i + 2 < w.rgb.size(); i += 3)
    seen.insert(uint32_t(w.rgb[i]) << 16 | w.rgb[i + 1] << 8 | w.rgb[i + 2]);
  return seen.size();
}

// The small cube: the centre of the magenta pixels; x < 0 when there are none.
struct Point {
  double x = -1, y = -1;
};
Point Magenta(const WindowPixels& w) {
  double sx = 0, sy = 0, n = 0;
  for (int y = 0; y < w.height; ++y)
    for (int x = 0; x < w.width; ++x) {
      const Rgb8 p = w.At(x, y);
      if (p.r > 200 && p.g < 80 && p.b > 200) sx += x, sy += y, ++n;
    }
  return n < 20 ? Point{} : Point{sx / n, sy / n};
}

// A grab once frames run: the small cube in it.
WindowPixels GrabScene(unsigned long window) {
  WindowPixels w;
  Eventually(
      [&] {
        w = GrabWindow(window);
        return !w.Empty() && Magenta(w).x >= 0;
      },
      60);
  return w;
}

std::string CheckNotes(const fs::path& capture, int low, int high) {
  const auto r = corvath::testing::RunProcess({DEBIAN_PYTHON3, SHOWCASE_CAPTURE_CHECK,
                                               std::string(EXAMPLE_DISC_PATH) + "/files/audio/tones.bin",
                                               capture.string(), std::to_string(low), std::to_string(high)});
  return r.exitCode == 0 ? "" : r.out + r.err;
}

}  // namespace

TEST(ExampleGuestShowcase, ALitTexturedMovingSceneThatTheKeysDrive) {
  corvath::testing::TempDir dir("corvath-showcase");
  const fs::path capture = dir.path / "capture.raw";
  Showcase showcase(dir.path, {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + capture.string()});
  const unsigned long window = FindWindow(90);
  ASSERT_NE(window, 0u) << showcase.Err();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  auto key = [&](KeySym sym, bool down) {
    XSetInputFocus(display, Window(window), RevertToParent, CurrentTime);
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, sym), down ? True : False, 0);
    XFlush(display);
  };
  auto press = [&](KeySym sym) {
    key(sym, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    key(sym, false);
  };

  // Two grabs 1.5 s apart: both a scene of hundreds of colours, not the same.
  const WindowPixels first = GrabScene(window);
  ASSERT_FALSE(first.Empty()) << showcase.Err();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const WindowPixels second = GrabWindow(window);
  EXPECT_GE(Colours(first), 200u);
  EXPECT_GE(Colours(second), 200u);
  EXPECT_NE(first.rgb, second.rgb) << "the scene does not move";

  // D held moves the small cube right; held on, it meets the side (a note).
  const Point before = Magenta(second);
  key(XK_d, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const Point moved = Magenta(GrabWindow(window));
  EXPECT_GT(moved.x, before.x + 10) << "from " << before.x << " to " << moved.x;
  EXPECT_NEAR(moved.y, before.y, 10);
  double last = moved.x;
  EXPECT_TRUE(Eventually(
      [&] {
        const double x = Magenta(GrabWindow(window)).x;
        const bool stopped = x > 0 && x < last + 2;
        last = x;
        return stopped;
      },
      30))
      << "the cube never stopped at the side";
  key(XK_d, false);

  // F10 opens the overlay: its dark menu bar across the window's top.
  press(XK_F10);
  WindowPixels opened;
  EXPECT_TRUE(Eventually(
      [&] {
        opened = GrabWindow(window);
        return Near(opened.At(opened.width / 2, 4), kMenuBar, 3);
      },
      10))
      << corvath::testing::Text(opened.At(opened.width / 2, 4));
  // Escape closes it and ends nothing; a second Escape, with nothing open, ends the run.
  press(XK_Escape);
  EXPECT_TRUE(Eventually(
      [&] {
        const WindowPixels w = GrabWindow(window);
        return !w.Empty() && !Near(w.At(w.width / 2, 4), kMenuBar, 3);
      },
      10));
  EXPECT_EQ(showcase.WaitForExit(2), -1) << "the Escape that closed the overlay ended the run";
  press(XK_Escape);
  EXPECT_EQ(showcase.WaitForExit(20), 0) << showcase.Err();
  XCloseDisplay(display);

  // No test driver ran, nothing was saved.
  EXPECT_EQ(showcase.Out().find("[guest]"), std::string::npos) << showcase.Out();
  bool saved = false;
  for (const auto& e : fs::recursive_directory_iterator(std::getenv("HOME")))
    saved = saved || e.path().extension() == ".gci";
  EXPECT_FALSE(saved);
  // The start's 1 kHz note and the side's 2 kHz note.
  EXPECT_EQ(CheckNotes(capture, 1, 1), "");
}

TEST(ExampleGuestShowcase, AGamepadsStickMovesTheCubeAndTheFramesEndTheRun) {
  corvath::testing::TempDir dir("corvath-showcase");
  // A PlayStation pad with its main stick pushed half way left.
  Showcase showcase(dir.path, {"EXAMPLE_SHOWCASE_FRAMES=600", "EXAMPLE_PADS=054C:09CC,a0=-14000"});
  const unsigned long window = FindWindow(90);
  ASSERT_NE(window, 0u) << showcase.Err();
  const Point before = Magenta(GrabScene(window));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const Point moved = Magenta(GrabWindow(window));
  EXPECT_LT(moved.x, before.x - 10) << "from " << before.x << " to " << moved.x;
  EXPECT_NEAR(moved.y, before.y, 10);
  EXPECT_EQ(showcase.WaitForExit(120), 0) << showcase.Err();
  EXPECT_EQ(showcase.Out().find("[guest]"), std::string::npos) << showcase.Out();
}
