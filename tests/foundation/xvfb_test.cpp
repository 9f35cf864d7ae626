// The XVFB test option: each such test has an X server of its own, reachable
// by ordinary X clients through DISPLAY.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/process.h"

namespace {

TEST(XvfbOption, DisplayIsOurOwnAndAnswers) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr);
  EXPECT_EQ(std::getenv("EGL_PLATFORM"), nullptr);
  const auto info = corvath::testing::RunProcess({"xdpyinfo"});
  ASSERT_EQ(info.exitCode, 0) << info.err;
  EXPECT_NE(info.out.find("dimensions:    1920x1080 pixels"), std::string::npos) << info.out;
}

}  // namespace
