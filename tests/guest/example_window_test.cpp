// ostrevan-example opens the renderer's window: the device comes up on
// OpenGL ES (Mesa llvmpipe) under the test's own X server.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/process.h"

using corvath::testing::RunProcess;

TEST(ExampleGuestWindow, RendererStartsInAWindow) {
  const auto r = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, {"RUNTIME_NO_POPUP=1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("[halden] Halden initializing\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Graphics adapter information\n  API: OpenGLES\n  Device: llvmpipe"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[runtime] graphics backend: opengles\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[runtime] graphics adapter: llvmpipe"), std::string::npos) << r.err;
}
