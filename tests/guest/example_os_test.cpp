// ostrevan-example's OS demo: OSReport lines on standard output with the
// variable-argument rules and repeat folding, an alarm that fires on time on
// the deterministic clock, and exit ending the process with its status.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/process.h"

using corvath::testing::RunProcess;

namespace {

const char* const kReports =
    "[OSReport] [example] os demo: reports, -7, 4294967298,  3.14\n"
    "[OSReport] [example] tick\n"
    "[OSReport] previous message repeated 2 time(s)\n"
    "[OSReport] [example] signed size -1, long -2\n";

// The delay in "[example] alarm fired N ticks ...", or -1.
long long AlarmDelay(const std::string& out) {
  const std::string key = "[OSReport] [example] alarm fired ";
  const size_t at = out.find(key);
  if (at == std::string::npos) return -1;
  return std::stoll(out.substr(at + key.size()));
}

}  // namespace

TEST(ExampleGuestOs, ReportsAndAlarmOnTheDeterministicClock) {
  auto a = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, {"RUNTIME_NO_POPUP=1", "PIRROW_DETERMINISTIC=1"});
  ASSERT_EQ(a.exitCode, 0) << a.err;
  EXPECT_NE(a.out.find(kReports), std::string::npos) << a.out;
  const long long delay = AlarmDelay(a.out);
  // Due 40500 ticks after it was set; each poll reads the time base a few times.
  EXPECT_GE(delay, 40500);
  EXPECT_LT(delay, 40500 + 1000);
  EXPECT_NE(a.out.find(" ticks after it was set (due after 40500)\n"), std::string::npos);
  auto b = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, {"RUNTIME_NO_POPUP=1", "PIRROW_DETERMINISTIC=1"});
  EXPECT_EQ(AlarmDelay(b.out), delay);
}

TEST(ExampleGuestOs, AlarmIsNeverEarlyOnTheHostClock) {
  auto r = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, {"RUNTIME_NO_POPUP=1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_GE(AlarmDelay(r.out), 40500);
}

TEST(ExampleGuestOs, ExitEndsTheProcessWithItsStatus) {
  struct Case {
    const char* status;
    int code;
    bool reported;
  };
  for (const Case& c : {Case{"0", 0, false}, Case{"3", 3, true}, Case{"-1", 255, true}}) {
    auto r = RunProcess({OSTREVAN_EXAMPLE_PATH}, {},
                        {"RUNTIME_NO_POPUP=1", "PIRROW_DETERMINISTIC=1", std::string("EXAMPLE_EXIT_STATUS=") + c.status});
    EXPECT_EQ(r.exitCode, c.code) << c.status;
    EXPECT_NE(r.err.find(std::string("[os] exit(status=") + c.status + ") called via 0x801398C0\n"), std::string::npos);
    EXPECT_EQ(r.err.find(std::string("Tarvik! Velquor called exit(") + c.status + ").") != std::string::npos,
              c.reported)
        << r.err;
  }
}
