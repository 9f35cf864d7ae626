// The renderer's window seen from outside: an X client of its own (xwininfo)
// finds it, xdotool resizes it and types into it, and the event list reports
// what happened.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_syswm.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "halden/halden.h"
#include "tests/support/process.h"

namespace {

using corvath::testing::RunProcess;

const char kTitle[] = "Corvath window events";

// Calls halden_update until `found` accepts a record or 5 s pass; every
// record seen is kept in `seen`.
bool PumpUntil(const std::function<bool(const HaldenEvent&)>& found, std::vector<HaldenEvent>& seen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const HaldenEvent* e = halden_update(); e->type != HALDEN_EVENT_NONE; ++e) {
      seen.push_back(*e);
      if (found(*e)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string Field(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  if (at == std::string::npos) return {};
  const auto end = text.find('\n', at);
  return text.substr(at + key.size(), end - at - key.size());
}

class WindowEvents : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    HaldenConfig config{};
    config.appName = kTitle;
    config.desiredBackend = HALDEN_BACKEND_NULL;  // the window is what matters here
    config.logLevel = HALDEN_LOG_WARNING;
    info_ = halden_initialize(0, nullptr, &config);
  }
  static void TearDownTestSuite() { halden_shutdown(); }
  static HaldenInfo info_;
};
HaldenInfo WindowEvents::info_{};

TEST_F(WindowEvents, SeenResizedTypedIntoAndHidden) {
  ASSERT_EQ(info_.error, 0u) << info_.errorMessage;
  ASSERT_NE(info_.window, nullptr);
  std::vector<HaldenEvent> seen;

  // Mapped at the default size, named after the application.
  std::string wininfo;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    halden_update();
    wininfo = RunProcess({"xwininfo", "-name", kTitle}).out;
  } while (!wininfo.empty() && wininfo.find("Map State: IsViewable") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline);
  ASSERT_NE(wininfo.find("Map State: IsViewable"), std::string::npos) << wininfo;
  EXPECT_EQ(Field(wininfo, "  Width: "), "1280") << wininfo;
  EXPECT_EQ(Field(wininfo, "  Height: "), "960") << wininfo;
  const std::string id = Field(wininfo, "Window id: ").substr(0, Field(wininfo, "Window id: ").find(' '));
  SDL_SysWMinfo wm;
  SDL_VERSION(&wm.version);
  ASSERT_TRUE(SDL_GetWindowWMInfo(info_.window, &wm));
  EXPECT_EQ(std::stoul(id, nullptr, 16), wm.info.x11.window);

  // Resized by another client: the frame buffer keeps the 640 x 528 mode's
  // aspect inside 1000 x 800 (e = min(1000/640, 800/528)).
  ASSERT_EQ(RunProcess({"xdotool", "windowsize", id, "1000", "800"}).exitCode, 0);
  HaldenWindowSize size{};
  ASSERT_TRUE(PumpUntil(
      [&](const HaldenEvent& e) {
        if (e.type != HALDEN_EVENT_WINDOW_RESIZED || e.resized.width != 1000) return false;
        size = e.resized;
        return true;
      },
      seen));
  EXPECT_EQ(size.width, 1000u);
  EXPECT_EQ(size.height, 800u);
  EXPECT_EQ(size.fb_width, 970u);
  EXPECT_EQ(size.fb_height, 800u);
  EXPECT_EQ(size.native_fb_width, 1000u);
  EXPECT_EQ(size.native_fb_height, 800u);
  EXPECT_EQ(size.scale, 1.0f);
  // Every SDL event ends with its own copy.
  EXPECT_EQ(seen.back().type, HALDEN_EVENT_WINDOW_RESIZED);

  // Alt+Return toggles borderless full screen, then the resize follows.
  ASSERT_EQ(RunProcess({"xdotool", "windowfocus", "--sync", id}).exitCode, 0);
  ASSERT_EQ(RunProcess({"xdotool", "key", "--clearmodifiers", "alt+Return"}).exitCode, 0);
  seen.clear();
  ASSERT_TRUE(PumpUntil(
      [](const HaldenEvent& e) {
        return e.type == HALDEN_EVENT_WINDOW_SYSTEM && e.sdl.type == SDL_KEYDOWN &&
               e.sdl.key.keysym.sym == SDLK_RETURN;
      },
      seen));
  EXPECT_NE(seen.back().sdl.key.keysym.mod & KMOD_ALT, 0);
  EXPECT_EQ(halden_get_display_mode(), 1u);
  seen.clear();
  EXPECT_TRUE(PumpUntil([](const HaldenEvent& e) { return e.type == HALDEN_EVENT_WINDOW_RESIZED; }, seen));

  // Hidden: paused; shown again: resumed.
  SDL_HideWindow(info_.window);
  seen.clear();
  ASSERT_TRUE(PumpUntil([](const HaldenEvent& e) { return e.type == HALDEN_EVENT_PAUSED; }, seen));
  SDL_ShowWindow(info_.window);
  seen.clear();
  ASSERT_TRUE(PumpUntil([](const HaldenEvent& e) { return e.type == HALDEN_EVENT_RESUMED; }, seen));
}

TEST_F(WindowEvents, EmptyListAndCustomResize) {
  ASSERT_EQ(info_.error, 0u);
  // Let what is queued drain first.
  while (halden_update()->type != HALDEN_EVENT_NONE) {
  }
  const HaldenEvent* e = halden_update();
  const HaldenEvent zero{};
  EXPECT_EQ(std::memcmp(e, &zero, sizeof zero), 0);

  // A changed line target queues the renderer's own resize event: type 4 and its type-2 copy.
  VISetFrameBufferLines(720);
  e = halden_update();
  ASSERT_EQ(e[0].type, HALDEN_EVENT_WINDOW_RESIZED);
  EXPECT_EQ(e[0].resized.fb_height, 720u);  // no mode yet: 528 visible lines scaled to 720
  ASSERT_EQ(e[1].type, HALDEN_EVENT_WINDOW_SYSTEM);
  EXPECT_EQ(e[1].sdl.type, halden::g_sdlCustomEventsStart);
  EXPECT_EQ(e[2].type, HALDEN_EVENT_NONE);
  // The same value again changes nothing.
  VISetFrameBufferLines(720);
  EXPECT_EQ(halden_update()->type, HALDEN_EVENT_NONE);
  VISetFrameBufferLines(0);
}

}  // namespace
