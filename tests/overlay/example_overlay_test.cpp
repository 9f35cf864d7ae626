// ostrevan-example's overlay demo driven from outside, as a player would:
// its window found with xwininfo, keys sent to it through XTest, its size
// read back with xwininfo, its pixels with ImageMagick's import and
// Config.toml read back with toml11.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <toml.hpp>

#include "runtime/config/runtime_config_file.h"
#include "tests/support/process.h"
#include "tests/support/window_pixels.h"

// After GoogleTest: Xlib's macros would break its headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace fs = std::filesystem;

using corvath::testing::GrabWindow;
using corvath::testing::Near;
using corvath::testing::Rgb8;
using corvath::testing::WindowPixels;

namespace {

// The guest's copy clear colour, and that colour under the open menu's dimming:
// black at alpha 0x46 leaves c x (255 - 0x46) / 255.
constexpr Rgb8 kClear{200, 40, 90};
constexpr Rgb8 Dimmed(Rgb8 c) { return {c.r * 185 / 255, c.g * 185 / 255, c.b * 185 / 255}; }
// Dear ImGui's default (dark) style fills the menu bar with 0.14 grey, opaque.
constexpr Rgb8 kMenuBar{36, 36, 36};
// The picture is scaled into the window: flat regions only, and a little slack.
constexpr int kTolerance = 3;

// The example runs while the test talks to it; its standard output is read as it comes.
class Example {
 public:
  Example() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      const int err = open((fs::path(std::getenv("HOME")) / "example.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) dup2(err, 2);
      close(fds[0]);
      setenv("EXAMPLE_OVERLAY_FRAMES", "100000", 1);
      setenv("EXAMPLE_VIDEO_FRAMES", "1", 1);
      execl(OSTREVAN_EXAMPLE_PATH, OSTREVAN_EXAMPLE_PATH, nullptr);
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~Example() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  // Waits until a line holding `text` arrives after everything already seen.
  bool WaitFor(const std::string& text, int seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      const size_t at = out_.find(text, seen_);
      if (at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buffer[4096];
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n <= 0) return false;
        out_.append(buffer, size_t(n));
      }
    }
    return false;
  }
  const std::string& Out() const { return out_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
  size_t seen_ = 0;
};

struct Geometry {
  unsigned long id = 0;
  int width = 0, height = 0;
};

// The example's top-level window: the one named child of the root.
Geometry FindWindow() {
  const auto r = corvath::testing::RunProcess({"xwininfo", "-root", "-children"});
  static const std::regex re(R"re((0x[0-9a-f]+) "([^"]+)": \(.*\)\s+(\d+)x(\d+)\+)re");
  std::smatch m;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (std::regex_search(line, m, re)) return {std::stoul(m[1], nullptr, 16), std::stoi(m[3]), std::stoi(m[4])};
  return {};
}

Geometry Size(unsigned long id) {
  const auto r = corvath::testing::RunProcess({"xwininfo", "-id", std::to_string(id)});
  Geometry g{id};
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex(R"(Width: (\d+))"))) g.width = std::stoi(m[1]);
  if (std::regex_search(r.out, m, std::regex(R"(Height: (\d+))"))) g.height = std::stoi(m[1]);
  return g;
}

std::string ConfigValue(const char* section, const char* key) {
  try {
    const toml::value v = toml::parse(RuntimeConfigFile::ResolveConfigPath().string());
    const toml::value& item = toml::find(v, section, key);
    if (item.is_boolean()) return item.as_boolean() ? "true" : "false";
    if (item.is_string()) return item.as_string();
  } catch (const std::exception&) {
  }
  return "";
}

bool Eventually(const std::function<bool()>& condition, int seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Points well inside the picture whatever the window's size: its centre and
// around it (the cinematic picture fills the width, so these stay inside its
// height); away from the bar, the hint under it and the FPS window.
std::vector<std::pair<int, int>> PicturePoints(const WindowPixels& w) {
  const int dy = w.width * 10 / 239 / 4;  // a quarter of the 2.39:1 picture's height
  return {{w.width / 2, w.height / 2}, {w.width / 4, w.height / 2 + dy}, {w.width * 3 / 4, w.height / 2 - dy}};
}

// The window as grabbed once every picture point showed `want`, or at the last
// try; `seen` lists those points' colours.
struct Grab {
  WindowPixels pixels;
  bool shows = false;
  std::string seen;
};

Grab GrabShowing(unsigned long id, Rgb8 want, int seconds = 10) {
  Grab g;
  g.shows = Eventually(
      [&] {
        g.pixels = GrabWindow(id);
        g.seen.clear();
        bool all = !g.pixels.Empty();
        for (auto [x, y] : PicturePoints(g.pixels)) {
          const Rgb8 p = g.pixels.At(x, y);
          g.seen += corvath::testing::Text(p) + " at " + std::to_string(x) + "," + std::to_string(y) + "; ";
          all = all && Near(p, want, kTolerance);
        }
        return all;
      },
      seconds);
  return g;
}

}  // namespace

TEST(ExampleGuestOverlay, ShortcutsActOnTheRunningGame) {
  Example example;
  ASSERT_TRUE(example.WaitFor("[guest] overlay: frames running", 90)) << example.Out();
  const Geometry window = FindWindow();
  ASSERT_NE(window.id, 0u);
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const int screenWidth = DisplayWidth(display, DefaultScreen(display));
  const int screenHeight = DisplayHeight(display, DefaultScreen(display));
  auto key = [&](KeySym sym, bool down) {
    XSetInputFocus(display, Window(window.id), RevertToParent, CurrentTime);
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, sym), down ? True : False, 0);
    XFlush(display);
  };
  auto press = [&](KeySym sym) {
    key(sym, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    key(sym, false);
  };

  // 1. The game's frame shows its clear colour. D holds the main stick right.
  const Grab first = GrabShowing(window.id, kClear);
  ASSERT_FALSE(first.pixels.Empty()) << "import gave no picture of the window";
  EXPECT_TRUE(first.shows) << first.seen;
  const WindowPixels& closed = first.pixels;
  key(XK_d, true);
  EXPECT_TRUE(example.WaitFor("[guest] overlay: stick x 127")) << example.Out();

  // 2. F10 opens the overlay: the game's input is withheld, the whole picture
  // is dimmed under an opaque menu bar with the white title at its left.
  press(XK_F10);
  EXPECT_TRUE(example.WaitFor("[guest] overlay: stick x 0")) << example.Out();
  const Grab open = GrabShowing(window.id, Dimmed(kClear));
  EXPECT_TRUE(open.shows) << open.seen;
  const WindowPixels& opened = open.pixels;
  // Row 4 of the bar, right of its menus and left of "Hide (F10)".
  for (int x = opened.width / 2; x < opened.width / 2 + opened.width / 8; x += 8) {
    const Rgb8 before = closed.At(x, 4), bar = opened.At(x, 4);
    EXPECT_TRUE(Near(bar, kMenuBar, kTolerance)) << corvath::testing::Text(bar) << " at " << x << ",4";
    EXPECT_FALSE(Near(bar, before, kTolerance)) << x;
    EXPECT_FALSE(Near(bar, Dimmed(before), kTolerance)) << x;
  }
  bool title = false;
  for (int y = 0; y < 20 && !title; ++y)
    for (int x = 0; x < 200 && !title; ++x) {
      const Rgb8 p = opened.At(x, y);
      title = p.r > 180 && p.g > 180 && p.b > 180;
    }
  EXPECT_TRUE(title) << "the title's white text in the bar's left corner";

  // F10 hides it: the undimmed picture and the held stick come back.
  press(XK_F10);
  EXPECT_TRUE(example.WaitFor("[guest] overlay: stick x 127")) << example.Out();
  const Grab hidden = GrabShowing(window.id, kClear);
  EXPECT_TRUE(hidden.shows) << hidden.seen;
  EXPECT_TRUE(Near(hidden.pixels.At(hidden.pixels.width / 2, 4), closed.At(closed.width / 2, 4), kTolerance))
      << "the bar is gone";
  press(XK_F10);
  EXPECT_TRUE(example.WaitFor("[guest] overlay: stick x 0")) << example.Out();

  // 3. The mute key writes muted = true and keeps the file's comments.
  press(XK_backslash);
  EXPECT_TRUE(Eventually([] { return ConfigValue("audio", "muted") == "true"; }));
  std::ifstream in(RuntimeConfigFile::ResolveConfigPath());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("# Tarvik: Ostrevan user configuration"), std::string::npos);
  // 4. Escape closes it: the held stick reaches the game again.
  press(XK_Escape);
  EXPECT_TRUE(example.WaitFor("[guest] overlay: stick x 127")) << example.Out();
  const Grab escaped = GrabShowing(window.id, kClear);
  EXPECT_TRUE(escaped.shows) << escaped.seen;
  key(XK_d, false);
  // 5. F11 from borderless gives a window smaller than the screen, and back.
  press(XK_F11);
  EXPECT_TRUE(Eventually([] { return ConfigValue("video", "display_mode") == "windowed"; }));
  EXPECT_TRUE(Eventually([&] {
    const Geometry g = Size(window.id);
    return g.width < screenWidth && g.height < screenHeight;
  }));
  press(XK_F11);
  EXPECT_TRUE(Eventually([] { return ConfigValue("video", "display_mode") == "borderless"; }));
  // The renderer reports the surface it now draws: the whole screen.
  const std::string surface = "surface " + std::to_string(screenWidth) + "x" + std::to_string(screenHeight);
  EXPECT_TRUE(Eventually([&] {
    std::ifstream err(fs::path(std::getenv("HOME")) / "example.err");
    std::stringstream all;
    all << err.rdbuf();
    return all.str().find(surface) != std::string::npos;
  }));
  XCloseDisplay(display);
}
