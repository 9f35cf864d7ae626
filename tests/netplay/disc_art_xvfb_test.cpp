// Disc art drawn for real: a layout picture and disc-font text through Dear
// ImGui into a window on OpenGL ES under our own X server, read back with
// ImageMagick's import; where each colour must be comes from
// disc_art_xvfb_points.py.
#include <gtest/gtest.h>
#include <imgui.h>

#include <SDL.h>
#include <SDL_syswm.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "halden/gx_api.h"
#include "halden/halden.h"
#include "runtime/config/runtime_config_file.h"
#include "runtime/netplay/game_layout.h"
#include "runtime/video/display_settings.h"
#include "tests/support/process.h"

using corvath::testing::RunInChild;
using corvath::testing::RunProcess;

namespace {

// Draws a layout picture and a line of text in a child process, captures its window and compares
// sampled pixels with colours computed by a Python script. The script's points are read first and
// used twice: the child prints the captured colour at each one as name=r,g,b, and the parent finds
// those lines by name and checks them.
struct Point {
  std::string name;
  int x = 0, y = 0, r = 0, g = 0, b = 0;
};

// Returns an empty list when the script fails, and parsing stops at the first malformed record;
// the count check in the test catches both.
std::vector<Point> Expected() {
  const auto py = RunProcess({"/usr/bin/python3", DISC_ART_XVFB_POINTS_PY});
  std::vector<Point> out;
  if (py.exitCode != 0) return out;
  std::istringstream in(py.out);
  Point p;
  while (in >> p.name >> p.x >> p.y >> p.r >> p.g >> p.b) out.push_back(p);
  return out;
}

}  // namespace

TEST(DiscArtXvfb, PictureAndTextReachTheWindow) {
  const std::vector<Point> points = Expected();
  ASSERT_EQ(points.size(), 15u);
  // Exit codes 10 to 15 tell which step in the child stopped.
  auto r = RunInChild([&]() -> int {
    RuntimeConfigFile::UseDvdRootForThisRun(DISC_ART_ROOT);
    DisplaySettings::Initialize({1, 1.0f});
    HaldenConfig cfg{};
    cfg.appName = "Corvath disc art";
    cfg.desiredBackend = HALDEN_BACKEND_OPENGLES;
    cfg.windowWidth = 1280;
    cfg.windowHeight = 720;
    cfg.logLevel = HALDEN_LOG_WARNING;
    const HaldenInfo info = halden_initialize(0, nullptr, &cfg);
    if (info.error || info.backend != HALDEN_BACKEND_OPENGLES) return 10;
    // The points and the capture size assume exactly this window size.
    if (info.windowSize.width != 1280 || info.windowSize.height != 720) return 11;
    halden_set_vsync(false);
    GXInit(nullptr, 0);
    GXSetCopyClear({0, 0, 0, 255}, 0xFFFFFF);

    GameLayout::Layout layout;
    if (!layout.Load("Layout/check/check.arc", "")) return 12;
    const auto font = GameLayout::LoadFont("check_I4.brfnt");
    if (!font->ready) return 13;
    for (int i = 0; i < 4; ++i) {
      halden_update();
      if (halden_begin_frame()) {
        // The frame worker has to be done before this thread adds to the draw list.
        halden_wait_for_frame_worker();
        ImDrawList* list = ImGui::GetBackgroundDrawList();
        const GameLayout::View view = GameLayout::GameView();
        layout.Draw(list, view, "P_check", GameLayout::DrawParams{});
        GameLayout::DrawTextA(list, view, *font, u"AA", -250, 150, 32, 0x00FF00FF, 0x00FF00FF, 1, 0, 0);
      }
      halden_end_frame();
    }
    // Nothing is drawn into this extra frame; beginning it, waiting for the worker and pausing
    // give the last drawn frame time to reach the window before the capture.
    halden_begin_frame();
    halden_wait_for_frame_worker();
    SDL_Delay(100);

    SDL_SysWMinfo wm;
    // SDL requires the version to be filled in before SDL_GetWindowWMInfo, which uses it to tell
    // the struct's layout.
    SDL_VERSION(&wm.version);
    if (!SDL_GetWindowWMInfo(info.window, &wm)) return 14;
    const std::string id = std::to_string(static_cast<unsigned long>(wm.info.x11.window));
    const auto grab = RunProcess({"import", "-window", id, "-depth", "8", "rgb:-"});
    // Raw RGB has no header, so a full capture is exactly 1280 * 720 * 3 = 2764800 bytes.
    if (grab.exitCode != 0 || grab.out.size() != std::size_t(1280) * 720 * 3) return 15;
    for (const Point& p : points) {
      // Rows run from the top without padding: the point 10,2 starts at byte (2 * 1280 + 10) * 3 =
      // 7710.
      const auto* px = reinterpret_cast<const unsigned char*>(grab.out.data()) + (std::size_t(p.y) * 1280 + p.x) * 3;
      std::printf("%s=%d,%d,%d\n", p.name.c_str(), px[0], px[1], px[2]);
    }
    std::fflush(stdout);
    halden_shutdown();
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const Point& p : points) {
    // Takes the first match, so no point's name may be the ending of one printed before it.
    const std::size_t at = r.out.find(p.name + "=");
    ASSERT_NE(at, std::string::npos) << p.name << "\n" << r.out;
    int pr = -1, pg = -1, pb = -1;
    ASSERT_EQ(std::sscanf(r.out.c_str() + at + p.name.size() + 1, "%d,%d,%d", &pr, &pg, &pb), 3);
    // Each channel may be off by up to 3 levels of 255.
    EXPECT_NEAR(pr, p.r, 3) << p.name << " at " << p.x << "," << p.y;
    EXPECT_NEAR(pg, p.g, 3) << p.name << " at " << p.x << "," << p.y;
    EXPECT_NEAR(pb, p.b, 3) << p.name << " at " << p.x << "," << p.y;
  }
}
