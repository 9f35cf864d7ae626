// Shared by the video tests: guest memory mapped once, the VI clock on a
// manual clock that sleeps by moving forward, a fresh VI state per test, and
// the python oracle.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/video/vi_state.h"
#include "tests/support/process.h"

namespace video_test {

inline int64_t g_nowNs = 1'000'000'000;
inline int64_t ManualNow() { return g_nowNs; }
inline void ManualSleepUntil(int64_t ns) {
  if (ns > g_nowNs) g_nowNs = ns;
}
inline constexpr int64_t kPeriodNs = 16'666'000;

inline void Advance(int64_t ns) { g_nowNs += ns; }

inline void ResetVi() {
  std::lock_guard lock(g_viMutex);
  g_vi = ViState{};
  g_vi.lastRetraceTime = ViClock::Now();
  g_displayLock = DisplayLock{};
  g_viCopyMode = ViCopyMode{};
}

inline ViTime NextDeadline() {
  std::lock_guard lock(g_viMutex);
  return g_vi.lastRetraceTime + std::chrono::nanoseconds(EffectivePeriodNanosLocked());
}

inline uint32_t RetraceCount() {
  std::lock_guard lock(g_viMutex);
  return g_vi.retraceCount;
}

// Runs vi_oracle.py with the arguments; its standard output.
inline std::string OracleText(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(CORVATH_TEST_SOURCE) + "/vi_oracle.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = corvath::testing::RunProcess(argv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

// The oracle's output split at spaces.
inline std::vector<std::string> Oracle(const std::vector<std::string>& args) {
  std::istringstream in(OracleText(args));
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

class VideoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const bool once = [] {
      Memory::Init(Memory::Config::WiiDefaults());
      InitializePersistentCpuContext();
      ViClock::detail::SetHostClock({ManualNow, ManualSleepUntil});
      return true;
    }();
    (void)once;
  }
  void SetUp() override {
    ResetVi();
    std::memset(&ctx, 0, sizeof ctx);
    ctx.r[1] = 0x80500000;
  }
  CpuContext ctx;
};

}  // namespace video_test
