// Two runs of ostrevan-example on the deterministic clock leave the same guest
// memory at the same retraces; xxhsum checks the logged hash of a dumped image.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/files.h"
#include "tests/support/process.h"

using corvath::testing::ReadFile;
using corvath::testing::RunProcess;
using corvath::testing::TempDir;

namespace {

std::string RunHashed(const TempDir& dir, const std::string& name, bool dump) {
  TempDir home("corvath-det-home");
  std::vector<std::string> env = {"HOME=" + home.path.string(), "XDG_CONFIG_HOME=" + (home.path / ".config").string(),
                                  "XDG_DATA_HOME=" + (home.path / ".local/share").string(), "RUNTIME_NO_POPUP=1",
                                  "PIRROW_DETERMINISTIC=1", "PIRROW_DET_HASH=" + (dir.path / name).string() + ":1"};
  if (dump) env.push_back("PIRROW_DET_DUMP=2");
  auto r = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("[guest] retrace: woke 3 time(s) on the retrace queue\n"), std::string::npos) << r.out;
  return ReadFile(dir.path / name);
}

}  // namespace

TEST(ExampleGuestDeterminism, TwoRunsHashAlikeAndTheDumpMatchesItsLine) {
  TempDir dir("corvath-det");
  const std::string a = RunHashed(dir, "a.txt", true);
  const std::string b = RunHashed(dir, "b.txt", false);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a, b);
  // Line 2: "<retrace> <ticks> <mem1> <mem2>"; the image of retrace 2 must hash to <mem1>.
  const size_t line2 = a.find('\n') + 1;
  const std::string second = a.substr(line2, a.find('\n', line2) - line2);
  ASSERT_EQ(second.substr(0, 2), "2 ");
  const std::string mem1 = second.substr(second.find(' ', 2) + 1, 16);
  auto x = RunProcess({"xxhsum", "-H3", (dir.path / "mem_r2_mem1.bin").string()});
  ASSERT_EQ(x.exitCode, 0) << x.err;
  EXPECT_NE(x.out.find("= " + mem1), std::string::npos) << x.out << " vs " << second;
}
