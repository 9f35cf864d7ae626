// ostrevan-example opens the renderer's window: the device comes up on
// OpenGL ES (Mesa llvmpipe) under the test's own X server, which runs no
// window manager, so nobody but the program acts on a full-screen request.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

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
using corvath::testing::RunProcess;
using corvath::testing::WindowPixels;

namespace {

// Dear ImGui's default (dark) style: the menu bar's opaque 0.14 grey, and a
// modal popup's dimming of everything behind it, 0.8 grey at alpha 0.35.
constexpr Rgb8 kMenuBar{36, 36, 36};
constexpr Rgb8 kMenuBarUnderModal{36 * 65 / 100 + 204 * 35 / 100, 36 * 65 / 100 + 204 * 35 / 100,
                                  36 * 65 / 100 + 204 * 35 / 100};
constexpr int kTolerance = 3;
// ImGui's default font is 13 pixels high, framed by 3 above and below.
constexpr int kBarHeight = 19;

// The showcase, as a person starts it; it runs until the test ends it.
class Showcase {
 public:
  explicit Showcase(const fs::path& dir) : dir_(dir) {
    pid_ = fork();
    if (pid_ == 0) {
      unsetenv("EXAMPLE_TESTS");  // corvath_test's, which would start a test driver
      setenv("EXAMPLE_SHOWCASE_FRAMES", "1000000", 1);
      setenv("RUNTIME_NO_POPUP", "1", 1);
      freopen((dir / "err.txt").c_str(), "w", stderr);
      freopen((dir / "out.txt").c_str(), "w", stdout);
      execl(OSTREVAN_EXAMPLE_PATH, OSTREVAN_EXAMPLE_PATH, nullptr);
      _exit(127);
    }
  }
  ~Showcase() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::string Err() const { return corvath::testing::ReadFile(dir_ / "err.txt"); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

struct Size {
  int width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
std::string Text(Size s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

// The last size `re` (two groups) finds in `text`.
Size Last(const std::string& text, const std::regex& re) {
  Size s;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
    s = {std::stoi((*it)[1]), std::stoi((*it)[2])};
  return s;
}
Size Surface(const std::string& err) {
  static const std::regex re(R"(\[vi\] display: [^\n]*, surface (\d+)x(\d+)\n)");
  return Last(err, re);
}
Size OverlayDisplay(const std::string& err) {
  static const std::regex re(R"(Overlay display size (\d+)x(\d+)\n)");
  return Last(err, re);
}

struct Placement {
  unsigned long id = 0;
  int x = 0, y = 0;
  Size size;
};

// The window titled "Tarvik: Ostrevan", as the X server holds it.
Placement FindWindow() {
  static const std::regex re(R"re((0x[0-9a-f]+) "Tarvik: Ostrevan")re");
  std::smatch m;
  const std::string list = RunProcess({"xwininfo", "-root", "-children"}).out;
  if (!std::regex_search(list, m, re)) return {};
  Placement p{std::stoul(m[1], nullptr, 16)};
  const std::string info = RunProcess({"xwininfo", "-id", m[1]}).out;
  auto number = [&](const char* key) {
    std::smatch n;
    return std::regex_search(info, n, std::regex(std::string(key) + R"(:\s+(-?\d+))")) ? std::stoi(n[1]) : -1;
  };
  p.x = number("Absolute upper-left X");
  p.y = number("Absolute upper-left Y");
  p.size = {number("Width"), number("Height")};
  return p;
}

// The window, the surface the renderer draws and the overlay's display all
// the same size (the renderer reports the latter two as they change).
::testing::AssertionResult AllAgree(const Showcase& showcase, Placement& window) {
  Size surface, overlay;
  const bool agree = Eventually(
      [&] {
        window = FindWindow();
        const std::string err = showcase.Err();
        surface = Surface(err);
        overlay = OverlayDisplay(err);
        return window.id && window.size.width > 0 && window.size == surface && window.size == overlay;
      },
      60);
  if (agree) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "window " << Text(window.size) << ", surface " << Text(surface)
                                       << ", overlay " << Text(overlay) << "\n"
                                       << showcase.Err();
}

}  // namespace

TEST(ExampleGuestWindow, RendererStartsInAWindow) {
  const auto r = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, {"RUNTIME_NO_POPUP=1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("[halden] Halden initializing\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Graphics adapter information\n  API: OpenGLES\n  Device: llvmpipe"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[runtime] graphics backend: opengles\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[runtime] graphics adapter: llvmpipe"), std::string::npos) << r.err;
  // The Vulkan window this X server cannot give is one info line naming both
  // back ends, and no error.
  static const std::regex fallback(
      R"(\[(1|info)\] \[halden\] Graphics backend Vulkan is unavailable \([^\n]+\); using OpenGLES\n)");
  EXPECT_TRUE(std::regex_search(r.err, fallback)) << r.err;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);)
    if (line.find("Vulkan") != std::string::npos || line.find("window") != std::string::npos)
      EXPECT_TRUE(line.find("[3]") == std::string::npos && line.find("[error]") == std::string::npos) << line;
}

// The first run is borderless: with no window manager to act on it, the
// window covers the screen itself; the surface and the overlay follow the
// window through F11 and back, and a click lands on the menu entry drawn there.
TEST(ExampleGuestWindow, BorderlessWithoutAWindowManager) {
  corvath::testing::TempDir dir("corvath-window");
  Showcase showcase(dir.path);
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const Size screen{DisplayWidth(display, DefaultScreen(display)), DisplayHeight(display, DefaultScreen(display))};

  Placement window;
  ASSERT_TRUE(AllAgree(showcase, window));
  EXPECT_EQ(window.size, screen) << Text(window.size);
  EXPECT_EQ(window.x, 0);
  EXPECT_EQ(window.y, 0);

  auto key = [&](KeySym sym) {
    for (const bool down : {true, false}) {
      XSetInputFocus(display, Window(window.id), RevertToParent, CurrentTime);
      XTestFakeKeyEvent(display, XKeysymToKeycode(display, sym), down ? True : False, 0);
      XFlush(display);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  auto barAt = [&](Rgb8 want, WindowPixels& seen) {
    return Eventually(
        [&] {
          seen = GrabWindow(window.id);
          return Near(seen.At(seen.width / 2, 4), want, kTolerance);
        },
        20);
  };

  // F10 opens the overlay: its menu bar across the top.
  key(XK_F10);
  WindowPixels bar;
  ASSERT_TRUE(barAt(kMenuBar, bar)) << corvath::testing::Text(bar.At(bar.width / 2, 4));
  // The bar's last entry, "X", is its rightmost text: a click on it opens the
  // exit prompt, a modal popup that dims the bar.
  int right = -1;
  for (int y = 2; y < kBarHeight - 2; ++y)
    for (int x = bar.width - 1; x > right; --x) {
      const Rgb8 p = bar.At(x, y);
      if (p.r > 180 && p.g > 180 && p.b > 180) right = x;
    }
  ASSERT_GT(right, bar.width / 2) << "no text at the bar's right end";
  XTestFakeMotionEvent(display, -1, window.x + right - 3, window.y + kBarHeight / 2, 0);
  XFlush(display);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const bool down : {true, false}) {
    XTestFakeButtonEvent(display, 1, down ? True : False, 0);
    XFlush(display);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  WindowPixels prompt;
  EXPECT_TRUE(barAt(kMenuBarUnderModal, prompt)) << corvath::testing::Text(prompt.At(prompt.width / 2, 4));
  key(XK_Escape);  // closes the prompt
  key(XK_F10);     // hides the overlay

  // F11 gives a window smaller than the screen, and the picture follows it.
  key(XK_F11);
  ASSERT_TRUE(Eventually([&] { return FindWindow().size.width < screen.width; }, 20)) << showcase.Err();
  ASSERT_TRUE(AllAgree(showcase, window));
  EXPECT_LT(window.size.height, screen.height);
  // F11 again: the screen once more.
  key(XK_F11);
  ASSERT_TRUE(Eventually([&] { return FindWindow().size == screen; }, 20)) << showcase.Err();
  ASSERT_TRUE(AllAgree(showcase, window));
  XCloseDisplay(display);
}
