// ostrevan-example boots the example disc end to end; ostrevan, with no
// translation, stops at the missing entry point.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/process.h"

namespace fs = std::filesystem;
using corvath::testing::RunProcess;

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A private copy of a program with the example disc as the `game` folder beside it.
class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("boot_" + std::to_string(getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy(EXAMPLE_DISC_PATH, dir / "game", fs::copy_options::recursive);
    fs::remove(dir / "game" / "sys" / "main_logic.dol");
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path Install(const char* program) {
    const fs::path to = dir / fs::path(program).filename();
    fs::copy_file(program, to);
    return to;
  }
  fs::path dir;
};

}  // namespace

TEST_F(Installed, ExampleGuestBootsAndReusesTheCachedImage) {
  const fs::path exe = Install(OSTREVAN_EXAMPLE_PATH);
  const std::string logic = (dir / "game" / "sys" / "main_logic.dol").string();
  const char* kLines[] = {
      "[memory] guest address space reserved at 0x100000000000 (9 regions, 5 backing stores)\n",
      "[runtime] Seeded 28 low-memory default(s)\n",
      "[runtime] MEM2 defaults active -> size=128 MB, arena 0x90000800 - 0x97DC0000\n",
      "[runtime] Initializing data sections from embedded DOL/REL data\n",
  };
  // 5 * 3 + 7 from module_scale's C source; 0x12345678 doubled from the table module.
  const std::string kGuest =
      "[guest] Hello from the example guest: disc GZ9E, module_scale(5) = 22, module code in place, "
      "table sum 0x2468ACF0\n";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto r = RunProcess({exe.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const char* line : kLines) EXPECT_TRUE(Has(r.err, line)) << line << r.err;
    EXPECT_EQ(Has(r.err, "[runtime] [disc] building main_logic.dol from "), run == 0) << r.err;
    EXPECT_TRUE(Has(r.err, "[runtime] [disc] loaded game code and data from " + logic + "\n")) << r.err;
    // The guest's first line; other parts of the example guest report after it.
    EXPECT_EQ(r.out.substr(0, kGuest.size()), kGuest);
    // The order of start-up.
    EXPECT_LT(r.err.find("Seeded 28"), r.err.find("Initializing data sections"));
    EXPECT_LT(r.err.find("Initializing data sections"), r.err.find("loaded game code"));
  }
}

TEST_F(Installed, WithoutAnEntryRegistrationStartUpStops) {
  const fs::path exe = Install(OSTREVAN_PATH);
  auto r = RunProcess({exe.string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "loaded game code and data from")) << r.err;
  EXPECT_TRUE(Has(r.err, "No translated function registered at address 0x80011c1c")) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(Installed, WithoutADiscStartUpAsksForOne) {
  fs::remove_all(dir / "game");
  auto r = RunProcess({Install(OSTREVAN_EXAMPLE_PATH).string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "[runtime] [disc] No game disc is set up.")) << r.err;
}
