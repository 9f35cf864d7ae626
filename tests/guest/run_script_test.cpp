// scripts/run without a display, as a person starts it (no EXAMPLE_* variable),
// from a copy of scripts/ whose setup and build do nothing, over this build
// folder: its line, a screenshot ImageMagick finds a scene in, status 0, no
// process of its own left and the caller's HOME as it was.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using corvath::testing::RunProcess;

namespace {

// Processes whose parent is this one (orphans of the script come here: it is
// their subreaper), zombies reaped first.
std::string OwnChildren() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {}
  std::string list;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + line.rfind(')') + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid())
      list += line.substr(0, line.rfind(')') + 1) + "\n";
  }
  return list;
}

}  // namespace

TEST(RunScript, WithoutADisplayShowsTheShowcaseOnAPrivateXvfb) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  corvath::testing::TempDir dir("corvath-run-script");
  const fs::path scripts = dir.path / "tree" / "scripts", home = dir.path / "home";
  fs::create_directories(scripts);
  fs::create_directories(home);
  for (const char* name : {"run", "lib.sh"})
    fs::copy_file(fs::path(CORVATH_SOURCE) / "scripts" / name, scripts / name);
  for (const char* name : {"setup", "build"}) {
    std::ofstream(scripts / name) << "#!/bin/sh\nexit 0\n";
    fs::permissions(scripts / name, fs::perms::owner_all, fs::perm_options::add);
  }
  const auto r = RunProcess(
      {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "EXAMPLE_TESTS", (scripts / "run").string()}, {},
                            {"HOME=" + home.string(), "CORVATH_BUILD=" CORVATH_BUILD,
                             "CORVATH_CACHE=" + (dir.path / "cache").string()});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("^\\[run\\] [^\\n]*no display[^\\n]*Xvfb[^\\n]*\\n"))) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("(/[^\\n]*\\.png)\\n"))) << r.out;
  const std::string shot = m[1];
  ASSERT_TRUE(fs::is_regular_file(shot)) << shot;
  // Not black, and a scene rather than one colour.
  const auto stats = RunProcess({"identify", "-format", "%[fx:maxima] %k", shot});
  double brightest = 0;
  unsigned colours = 0;
  ASSERT_EQ(std::sscanf(stats.out.c_str(), "%lf %u", &brightest, &colours), 2) << stats.out << stats.err;
  EXPECT_GT(brightest, 0.5);
  EXPECT_GE(colours, 200u);
  EXPECT_EQ(OwnChildren(), "");
  EXPECT_TRUE(fs::is_empty(home)) << "the script wrote into HOME";
}
