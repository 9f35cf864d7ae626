// ostrevan-example mounts its disc: path lookup in the published table, an
// asynchronous read whose callback arrives at the drive-status poll, an open by
// entry number, and an overlay root that shadows a disc file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using corvath::testing::RunProcess;

namespace {

std::string Dd(const fs::path& file, int skip, int count) {
  auto r = RunProcess({"dd", "if=" + file.string(), "bs=1", "skip=" + std::to_string(skip),
                       "count=" + std::to_string(count), "status=none"});
  EXPECT_EQ(r.exitCode, 0);
  return r.out;
}

std::string Hex(const std::string& s) {
  std::string h;
  for (unsigned char c : s) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    h += b;
  }
  return h;
}

}  // namespace

// A HOME of its own, so the run's Config.toml and logs stay out of the user's.
std::vector<std::string> PrivateHome(const fs::path& home) {
  fs::create_directories(home);
  auto env = corvath::testing::HomeEnvironment(home);
  env.push_back("RUNTIME_NO_POPUP=1");
  return env;
}

TEST(ExampleGuestDisc, ReadsMatchTheDiscFiles) {
  const fs::path disc = EXAMPLE_DISC_PATH;
  char tmpl[] = "/tmp/corvath-disc-home-XXXXXX";
  const fs::path home = mkdtemp(tmpl);
  auto r = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, PrivateHome(home));
  fs::remove_all(home);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string greeting = Dd(disc / "files/data/greeting.txt", 0, 4096);
  greeting.pop_back();  // its line end
  EXPECT_NE(r.out.find("read " + std::to_string(greeting.size() + 1) + " byte(s) after the poll (before: 0xFFFFFFFF): " +
                       greeting + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("slice of 32 byte(s): " + Hex(Dd(disc / "files/data/numbers.bin", 16, 32)) + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("[dvd] published "), std::string::npos) << r.err;
}

TEST(ExampleGuestDisc, GameFilesBesideTheExecutableShadowTheDisc) {
  char tmpl[] = "/tmp/corvath-overlay-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  corvath::testing::InstallProgram(OSTREVAN_EXAMPLE_PATH, dir);
  fs::create_directory_symlink(EXAMPLE_DISC_PATH, dir / "game");
  fs::create_directories(dir / "game_files/data");
  std::ofstream(dir / "game_files/data/GREETING.TXT") << "Shadowed by game_files\n";
  auto r = RunProcess({(dir / "ostrevan-example").string()}, {}, PrivateHome(dir / "home"));
  fs::remove_all(dir);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("read 23 byte(s) after the poll (before: 0xFFFFFFFF): Shadowed by game_files\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("overlay root (built-in game files): "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("1 overlay registration(s) from 1 root(s)"), std::string::npos) << r.err;
}
