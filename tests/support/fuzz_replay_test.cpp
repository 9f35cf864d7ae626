// The replay main feeds inputs as libFuzzer does: never a null pointer, each
// input an exact-size heap copy (AddressSanitizer sees a read past it), one
// empty input before a folder's seeds and none before files named alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

using corvath::testing::RunProcess;
using corvath::testing::WriteFile;

std::vector<std::string> Lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

TEST(FuzzReplay, FeedsHeapCopiesAsLibFuzzerDoes) {
  corvath::testing::TempDir dir("corvath-replay");
  const auto seeds = dir.path / "seeds";
  WriteFile(seeds / "empty", "");
  WriteFile(seeds / "three", "abc");
  WriteFile(seeds / "deeper" / "five", "abcde");
  const auto log = dir.path / "calls.txt";
  const std::vector<std::string> env{"REPLAY_PROBE_LOG=" + log.string()};

  auto r = RunProcess({REPLAY_PROBE_PATH, seeds.string()}, {}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> calls = Lines(log);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "data 0");  // the folder's leading empty input
  std::sort(calls.begin() + 1, calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"data 0", "data 0", "data 3", "data 5"}));

  std::filesystem::remove(log);
  r = RunProcess({REPLAY_PROBE_PATH, (seeds / "three").string(), (seeds / "empty").string()}, {}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Lines(log), (std::vector<std::string>{"data 3", "data 0"}));

  WriteFile(dir.path / "ovr", "ovr");
  r = RunProcess({REPLAY_PROBE_PATH, (dir.path / "ovr").string()}, {}, env);
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("heap-buffer-overflow"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("READ of size 1"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("0 bytes to the right of 3-byte region"), std::string::npos) << r.err;
}
