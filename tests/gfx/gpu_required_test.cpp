// A GPU test that cannot get its device fails under CI and skips elsewhere:
// the GPU texture tests run with a Dawn library that does not exist.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/process.h"

namespace {

struct Case {
  const char* ci;
  int exitCode;
  const char* says;
};

TEST(GpuRequired, MissingDeviceFailsUnderCiAndSkipsOtherwise) {
  for (const Case& c : {Case{"true", 1, "no OpenGL ES device (a failure under CI=true)"},
                        Case{"", 0, "[  SKIPPED ] GpuTextureReadback.LevelsMatchTheConversion"},
                        Case{"false", 0, "[  SKIPPED ] GpuTextureReadback.LevelsMatchTheConversion"}}) {
    const auto r = corvath::testing::RunProcess(
        {GPU_TEST_PATH, "--gtest_filter=GpuTextureReadback.*"}, {},
        {"DAWN_LIBRARY=/nonexistent/libwebgpu_dawn.so", std::string("CI=") + c.ci});
    EXPECT_EQ(r.exitCode, c.exitCode) << "CI=" << c.ci << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << "CI=" << c.ci << "\n" << r.out;
  }
}

}  // namespace
