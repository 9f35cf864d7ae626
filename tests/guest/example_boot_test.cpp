// ostrevan-example boots the example disc end to end; ostrevan, with no
// translation, refuses it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/guest_base_text.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using corvath::testing::RunProcess;

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A private copy of a program with the example disc as the `game` folder
// beside it, and a HOME of its own that holds its user-data folder.
class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    top = fs::temp_directory_path() / ("boot_" + std::to_string(getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    dir = top / "app";
    fs::remove_all(top);
    fs::create_directories(dir);
    fs::create_directories(top / "home");
    fs::copy(EXAMPLE_DISC_PATH, dir / "game", fs::copy_options::recursive);
    fs::remove(dir / "game" / "sys" / "main_logic.dol");
  }
  void TearDown() override { fs::remove_all(top); }
  fs::path Install(const char* program) { return corvath::testing::InstallProgram(program, dir); }
  std::vector<std::string> Env() const {
    auto env = corvath::testing::HomeEnvironment(top / "home");
    env.push_back("RUNTIME_NO_POPUP=1");
    return env;
  }
  fs::path top, dir;
};

}  // namespace

TEST_F(Installed, ExampleGuestBootsAndReusesTheCachedImage) {
  const fs::path exe = Install(OSTREVAN_EXAMPLE_PATH);
  const std::string logic = (dir / "game" / "sys" / "main_logic.dol").string();
  const std::string kLines[] = {
      corvath::testing::GuestReservedLine(),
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
    auto r = RunProcess({exe.string()}, {}, Env());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const std::string& line : kLines) EXPECT_TRUE(Has(r.err, line)) << line << r.err;
    EXPECT_FALSE(Has(r.err, "Duplicate ")) << r.err;  // each address registered once
    EXPECT_EQ(Has(r.err, "[runtime] [disc] building main_logic.dol from "), run == 0) << r.err;
    EXPECT_TRUE(Has(r.err, "[runtime] [disc] loaded game code and data from " + logic + "\n")) << r.err;
    // The loaded configuration, then the guest's first line; other parts of
    // the example guest report after it.
    EXPECT_TRUE(r.out.starts_with("[runtime-config] ")) << r.out;
    const size_t guest = r.out.find("\n[guest] ");
    ASSERT_NE(guest, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(guest + 1, kGuest.size()), kGuest);
    // The order of start-up.
    EXPECT_LT(r.err.find("Seeded 28"), r.err.find("Initializing data sections"));
    EXPECT_LT(r.err.find("Initializing data sections"), r.err.find("loaded game code"));
  }
}

// ostrevan carries the game's identity, never the example disc's: given the
// example disc it refuses it before any guest code runs.
TEST_F(Installed, OstrevanRefusesTheExampleDisc) {
  const fs::path exe = Install(OSTREVAN_PATH);
  auto r = RunProcess({exe.string()}, {}, Env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "[runtime] [disc] The game files could not be read: main.dol is not the expected game "
                         "executable. Extract the disc again with Dolphin into the \"game\" folder beside the "
                         "program or the folder dvd_root names in Config.toml.\n"))
      << r.err;
  EXPECT_FALSE(Has(r.err, "loaded game code and data from")) << r.err;
  EXPECT_EQ(r.out.find("[guest]"), std::string::npos) << r.out;
}

// The game-folder set-up explains the extraction; declining it is a normal end.
TEST_F(Installed, WithoutADiscStartUpAsksForOne) {
  fs::remove_all(dir / "game");
  auto r = RunProcess({Install(OSTREVAN_EXAMPLE_PATH).string()}, {}, Env());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Has(r.err, "[runtime] Tarvik: Ostrevan: Tarvik: Ostrevan runs your own copy of Tarvik! Velquor")) << r.err;
  EXPECT_FALSE(Has(r.err, "loaded game code")) << r.err;
}

// Its data files come from beside it: the example folder copied elsewhere runs
// from any working folder.
TEST_F(Installed, ExampleFolderCopiedElsewhereRunsFromTheRoot) {
  const fs::path copy = top / "copied";
  fs::copy(fs::path(OSTREVAN_EXAMPLE_PATH).parent_path(), copy, fs::copy_options::recursive);
  auto env = Env();
  env.insert(env.end(), {"EXAMPLE_AUDIO=pcm", "SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + (top / "audio.raw").string()});
  auto r = RunProcess({"env", "-C", "/", (copy / fs::path(OSTREVAN_EXAMPLE_PATH).filename()).string()}, {}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "[guest] audio: 40 blocks, 40 resume callbacks")) << r.out;
  EXPECT_FALSE(Has(r.err, "Missing bundled")) << r.err;
  EXPECT_FALSE(Has(r.err, "no bootstrap files")) << r.err;
}

// Copied without them, it says where it looked.
TEST_F(Installed, ProgramAloneNamesTheFilesItMisses) {
  const fs::path exe = dir / fs::path(OSTREVAN_EXAMPLE_PATH).filename();
  fs::copy_file(OSTREVAN_EXAMPLE_PATH, exe);
  auto env = Env();
  env.insert(env.end(), {"EXAMPLE_AUDIO=pcm", "SDL_AUDIODRIVER=dummy"});
  auto pcm = RunProcess({"env", "-C", "/", exe.string()}, {}, env);
  EXPECT_NE(pcm.exitCode, 0);
  EXPECT_TRUE(Has(pcm.err, "Missing bundled Wii DSP coefficient ROM: " + (dir / "dsp_coef.bin").string())) << pcm.err;
  auto plain = RunProcess({"env", "-C", "/", exe.string()}, {}, Env());
  EXPECT_TRUE(Has(plain.err, "[nand] no bootstrap files in " + (dir / "wii_bootstrap").string() + "\n")) << plain.err;
}
