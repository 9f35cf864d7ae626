// Display settings at frame boundaries against a recording double of the
// renderer's calls: when the renderer is reconfigured, with what, and the
// frame-buffer lines and camera aspect recomputed in float32 by the oracle.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/core/det_clock.h"
#include "runtime/video/display_settings.h"
#include "tests/video/video_test_support.h"

namespace {

std::vector<std::string> g_calls;
// Boundary clears the call list but not this value, so it keeps the last line count across
// boundaries. The -1 stands only until the first call.
float g_lines = -1;

// Nine significant digits are enough to tell any two finite float32 values apart, so comparing the
// texts is an exact comparison. For instance, 2.39f prints as 2.3900001.
std::string Num(float v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", double(v));
  return text;
}

}  // namespace

extern "C" {
// The linker's wrap option sends calls for a symbol to its __wrap_ name. Here that symbol is the
// C++ mangled one, parameter types included, so a changed signature needs a new name here, and
// extern "C" keeps the compiler from mangling it again.
void __wrap__Z21VISetFrameBufferLinesf(float lines) {
  g_lines = lines;
  g_calls.push_back("lines " + Num(lines));
}
void __wrap__Z17VILockAspectRatioii(int x, int y) {
  g_calls.push_back("lock " + std::to_string(x) + ":" + std::to_string(y));
}
void __wrap__Z19VIUnlockAspectRatiov() { g_calls.push_back("unlock"); }
void __wrap__Z23HaldenSetViewportPolicyi(int policy) { g_calls.push_back("policy " + std::to_string(policy)); }
void __wrap__Z28HaldenSetViewportFixedAspectf(float aspect) { g_calls.push_back("fixed " + Num(aspect)); }
void __wrap__Z30HaldenSetWidePerspectiveAspectf(float aspect) { g_calls.push_back("wide " + Num(aspect)); }
}

namespace {

using DisplaySettings::Settings;

// The calls of one boundary; the log line is taken too.
std::vector<std::string> Boundary(uint32_t w, uint32_t h, std::string* log = nullptr) {
  // Clearing first means the returned list holds the calls of this boundary alone, in order.
  g_calls.clear();
  testing::internal::CaptureStderr();
  DisplaySettings::OnFrameBoundary(w, h);
  const std::string err = testing::internal::GetCapturedStderr();
  if (log) *log = err;
  return g_calls;
}

using Calls = std::vector<std::string>;

TEST(DisplaySettings, LinesAndCameraAspectMatchTheOracle) {
  struct Case {
    int mode;
    float scale;
    uint32_t w, h;
  };
  std::vector<Case> cases;
  // Each case adds four arguments in the order of the cases list, so results 2i and 2i+1 belong to
  // case i: 4 modes, 3 scales and 5 sizes make 60 cases and 120 results.
  std::vector<std::string> args = {"lines"};
  for (int mode = 0; mode <= 3; ++mode)
    for (float scale : {0.0f, 2.25f, -1.0f})
      for (auto [w, h] : {std::pair{2560u, 1080u}, {1920u, 1200u}, {1920u, 1080u}, {1280u, 960u}, {800u, 600u}}) {
        cases.push_back({mode, scale, w, h});
        for (const std::string& a : {std::to_string(mode), std::to_string(scale), std::to_string(w), std::to_string(h)})
          args.push_back(a);
      }
  const auto expected = video_test::Oracle(args);
  // Stops here on a short reply, which would otherwise be indexed past its end below.
  ASSERT_EQ(expected.size(), 2 * cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " scale " << c.scale << " " << c.w << "x" << c.h);
    DisplaySettings::Initialize({c.mode, c.scale});
    Boundary(c.w, c.h);
    EXPECT_EQ(Num(g_lines), expected[2 * i]);
    EXPECT_EQ(Num(g_gameCameraAspect), expected[2 * i + 1]);
  }
}

TEST(DisplaySettings, EachAspectModeConfiguresTheRenderer) {
  struct Case {
    int mode;
    uint32_t w, h;
    Calls calls;
  };
  // Mode 2 depends on the surface: 1280x960 is 1.33, not wider than 16:9, and gives the same calls
  // as mode 1, while 2560x1080 is 2.37 and passes its own aspect on. The lines stay 480 * 2.25 =
  // 1080 whatever the window height.
  const Case cases[] = {
      {0, 1280, 960, {"policy 0", "lock 4:3", "lines 1080", "wide 0"}},
      {1, 1280, 960, {"unlock", "policy 3", "lines 1080", "wide 0"}},
      {2, 1280, 960, {"unlock", "policy 3", "lines 1080", "wide 0"}},
      {2, 2560, 1080, {"unlock", "policy 1", "lines 1080", "wide " + Num(2560.0f / 1080.0f)}},
      {3, 1280, 960, {"unlock", "fixed 2.3900001", "lines 1080", "wide 2.3900001"}},
  };
  for (const Case& c : cases) {
    // Initialize makes the next boundary configure everything again, even when the size equals
    // that of the case before.
    DisplaySettings::Initialize({c.mode, 2.25f});
    std::string log;
    EXPECT_EQ(Boundary(c.w, c.h, &log), c.calls) << c.mode;
    // 2.25 is exact in binary, so one decimal is a tie that rounds to even, giving 2.2.
    EXPECT_NE(log.find("[vi] display: aspect " + std::to_string(c.mode) + ", render 1080 lines (2.2x), surface "),
              std::string::npos)
        << log;
    // Later boundaries of the same size only keep the perspective aspect.
    EXPECT_EQ(Boundary(c.w, c.h), Calls{c.calls.back()});
  }
  EXPECT_EQ(Num(g_gameCameraAspect), "2.3900001");
}

TEST(DisplaySettings, ResizesReconfigureOnlyWhenTheSurfaceTurnsWide) {
  DisplaySettings::Initialize({2, 2.25f});
  EXPECT_EQ(Boundary(1920, 1080).size(), 4u);
  EXPECT_FALSE(DisplaySettings::SurfaceWide());  // exactly 16:9
  EXPECT_EQ(Boundary(1600, 900), Calls{"wide 0"});
  EXPECT_EQ(Boundary(2560, 1080).size(), 4u);
  EXPECT_TRUE(DisplaySettings::SurfaceWide());
  // A minimised window keeps the last surface.
  EXPECT_EQ(Boundary(0, 0), Calls{"wide " + Num(2560.0f / 1080.0f)});
  EXPECT_TRUE(DisplaySettings::SurfaceWide());
  // With the lines following the window, every resize reconfigures.
  DisplaySettings::Initialize({1, 0.0f});
  // Uses up the full configuration that follows Initialize, so the calls checked next come from
  // the resize alone.
  Boundary(1600, 900);
  const Calls calls = Boundary(1280, 720);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2], "lines 720");
}

TEST(DisplaySettings, RequestsWaitForTheNextBoundary) {
  DisplaySettings::Initialize({2, 2.25f});
  Boundary(1280, 960);
  DisplaySettings::Request({3, 1.0f});
  EXPECT_EQ(DisplaySettings::Current().aspectMode, 2);
  EXPECT_EQ(DisplaySettings::Latest().aspectMode, 3);
  const Calls calls = Boundary(1280, 960);
  // The size is unchanged, so the request alone causes these calls; scale 1 gives 480 lines.
  EXPECT_EQ(calls, (Calls{"unlock", "fixed 2.3900001", "lines 480", "wide 2.3900001"}));
  EXPECT_EQ(DisplaySettings::Current().aspectMode, 3);
  EXPECT_EQ(DisplaySettings::Latest().aspectMode, 3);
}

TEST(DisplaySettings, AGameBootedInFourThreeStaysFourThree) {
  DisplaySettings::Initialize({0, 2.25f});
  EXPECT_FALSE(DisplaySettings::GameWidescreen());
  Boundary(2560, 1080);
  // The boot mode outranks the request: the next boundary configures again, but with the calls of
  // mode 0.
  DisplaySettings::Request({3, 2.25f});
  std::string log;
  EXPECT_EQ(Boundary(2560, 1080, &log), (Calls{"policy 0", "lock 4:3", "lines 1080", "wide 0"}));
  EXPECT_NE(log.find("[vi] display: aspect 0 (game booted in 4:3), render 1080 lines"), std::string::npos) << log;
  EXPECT_EQ(g_gameCameraAspect, 0.0f);
}

TEST(DisplaySettings, DeterministicClockForcesSixteenNine) {
  // The flag is shared by the whole process, so it must be cleared again below. The checks between
  // are EXPECTs, which carry on after a failure and so still reach that line.
  DetClock::detail::g_enabled = true;
  DisplaySettings::Initialize({0, 2.25f});
  EXPECT_TRUE(DisplaySettings::GameWidescreen());
  EXPECT_EQ(DisplaySettings::Current().aspectMode, 1);
  DisplaySettings::Request({3, 1.0f});
  EXPECT_EQ(DisplaySettings::Latest().aspectMode, 1);
  EXPECT_EQ(DisplaySettings::Lockstep({2, 1.0f}).aspectMode, 1);
  DetClock::detail::g_enabled = false;
  // Lockstep follows the clock flag at the time of the call: the same argument gave 1 above, with
  // no Initialize between.
  EXPECT_EQ(DisplaySettings::Lockstep({2, 1.0f}).aspectMode, 2);
  EXPECT_EQ(DisplaySettings::LinesForScale(2.25f), 1080.0f);
  EXPECT_EQ(DisplaySettings::LinesForScale(0.0f), 0.0f);
}

}  // namespace
