// Tests that need an adapter or an adapter feature they cannot get. Under CI
// (CI=true) that is a failure: ctest counts a skip as a pass, so a machine
// without llvmpipe would otherwise run an empty GPU suite and report green.
// A developer's run still skips, saying why. The same rule serves anything
// else a test must have (tests/support/namespace_required.h).
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace corvath::testing {

inline bool GpuRequired() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace corvath::testing

// Use as a statement: CORVATH_REQUIRED_UNAVAILABLE("no way to do it here");
#define CORVATH_REQUIRED_UNAVAILABLE(why)                             \
  do {                                                                \
    if (::corvath::testing::GpuRequired()) {                          \
      GTEST_FAIL() << why << " (a failure under CI=true)";            \
    } else {                                                          \
      GTEST_SKIP() << why;                                            \
    }                                                                 \
  } while (0)

// Use as a statement: CORVATH_GPU_UNAVAILABLE("no OpenGL ES device");
#define CORVATH_GPU_UNAVAILABLE(why) CORVATH_REQUIRED_UNAVAILABLE(why)
