// Determinism hashing: the switches, repeatable hash lines from two identical
// runs, images whose xxhsum matches the logged hash, and a one-byte change
// that shows in the line of its frame. The retrace step that calls
// DetHash::OnRetrace is driven here by a small deterministic workload.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "runtime/app/determinism_hash.h"
#include "runtime/core/memory.h"
#include "runtime/core/det_clock.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using corvath::testing::RunInChild;
using corvath::testing::RunProcess;
using DetHash::detail::ParseSettings;

// The log value is a path with an optional ":interval". The suffix counts only if it is a nonempty
// run of digits; otherwise the colon belongs to the path and the interval is 60. An interval of 0
// becomes 1. Relative paths are placed under home.
TEST(DetHashSettings, HashValueAndDumpList) {
  const fs::path home = "/home/u/UserData";
  struct Case {
    const char* value;
    fs::path path;
    uint32_t interval;
  } cases[] = {
      {"trace.txt:30", home / "trace.txt", 30},
      {"C:/runs/trace.txt", home / "C:/runs/trace.txt", 60},  // a drive letter's colon is no interval
      {"/tmp/h.txt:0", "/tmp/h.txt", 1},
      {"log:3a", home / "log:3a", 60},
      {"log:", home / "log:", 60},
      {"d/e.txt:7", home / "d/e.txt", 7},
      {"hh:4294967296", home / "hh", 0xFFFFFFFFu},  // saturates rather than wrapping to 0
  };
  for (const Case& c : cases) {
    const DetHash::Settings s = ParseSettings(c.value, nullptr, home);
    EXPECT_EQ(s.hashLogPath, c.path) << c.value;
    EXPECT_EQ(s.interval, c.interval) << c.value;
    // Memory images go beside the hash log, wherever that is.
    EXPECT_EQ(s.dumpFolder, c.path.parent_path()) << c.value;
  }
  // Reading stops at the first malformed character but keeps what it has: "5,7x,9" gives 5 and 7,
  // and 9 is lost. 4294967396 is 2^32 + 100 and saturates instead of wrapping to 100.
  struct Dump {
    const char* value;
    std::set<uint32_t> retraces;
  } dumps[] = {{"100,200,300", {100, 200, 300}}, {"5,7x,9", {5, 7}}, {" 12,+3", {3, 12}}, {"", {}}, {"x", {}},
                {"4294967396,1", {1, 0xFFFFFFFFu}}};
  for (const Dump& d : dumps) {
    const DetHash::Settings s = ParseSettings(nullptr, d.value, home);
    EXPECT_EQ(s.dumpRetraces, d.retraces) << d.value;
    EXPECT_TRUE(s.hashLogPath.empty());
    // Without a log path to follow, images fall back to a folder under home.
    EXPECT_EQ(s.dumpFolder, home / "Logs");
  }
}

// 120 retraces of a workload that depends only on the retrace number; with
// `flipAt` one byte of MEM1 changes at that retrace.
int Workload(uint32_t flipAt) {
  Memory::Init(Memory::Config::WiiDefaults());
  DetClock::Enable();
  for (uint32_t retrace = 1; retrace <= 120; ++retrace) {
    // The product wraps modulo 2^32, which is well defined for unsigned numbers, so the pattern is
    // the same in each run.
    Memory::Write32(0x80001000 + 4 * retrace, retrace * 2654435761u);
    Memory::Write32(0x90100000 + 8 * retrace, ~retrace);
    // No other write of the workload touches this address, so the changed byte lasts to the end.
    // The loop starts at 1, so a flipAt of 0 means no change.
    if (retrace == flipAt) Memory::Write8(0x80400000, 0x5A);
    // The clock takes the total, not a step, and must move before OnRetrace, whose line records
    // the ticks: retrace 60 gives 40500000.
    DetClock::AdvanceTo(uint64_t(retrace) * 675000);
    DetHash::OnRetrace(retrace);
  }
  return 0;
}

std::string HashedRun(const fs::path& folder, uint32_t flipAt, const char* dumps) {
  fs::remove_all(folder);
  // The switches are set before the child starts, so it inherits them, and are cleared afterwards
  // to keep them from leaking into later tests.
  setenv("PIRROW_DET_HASH", (folder / "hash.txt:30").c_str(), 1);
  if (dumps) setenv("PIRROW_DET_DUMP", dumps, 1);
  const auto result = RunInChild([&] { return Workload(flipAt); });
  unsetenv("PIRROW_DET_HASH");
  unsetenv("PIRROW_DET_DUMP");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.err.find("[runtime] determinism diagnostics: hashes every 30 retraces to " +
                            (folder / "hash.txt").string()),
            std::string::npos)
      << result.err;
  std::ifstream in(folder / "hash.txt");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The hash xxhsum -H3 prints for a file.
std::string Xxh3Of(const fs::path& file) {
  const auto result = RunProcess({"xxhsum", "-H3", file.string()});
  // The hash follows the last "= "; searching from the end copes with a path that contains the
  // same characters. Without a match the whole output is returned, so the failed comparison shows
  // what the tool said.
  const size_t eq = result.out.rfind("= ");
  return eq == std::string::npos ? result.out : result.out.substr(eq + 2, 16);
}

TEST(DetHashRuns, TwoRunsAgreeImagesMatchAndAByteChangeShows) {
  const fs::path base = fs::temp_directory_path() / ("det_hash_" + std::to_string(getpid()));
  // "bad" ends the dump list after 60 and 61. Only this run writes images, so its equality with
  // the second also shows that dumping leaves the hashes alone.
  const std::string first = HashedRun(base / "one", 0, "60,61,bad");
  const std::string second = HashedRun(base / "two", 0, nullptr);
  const std::string flipped = HashedRun(base / "three", 75, nullptr);

  const auto a = Lines(first), b = Lines(second), c = Lines(flipped);
  // 120 retraces at an interval of 30 give lines for 30, 60, 90 and 120.
  ASSERT_EQ(a.size(), 4u) << first;
  EXPECT_EQ(first, second);
  unsigned retrace = 0;
  unsigned long long ticks = 0;
  char mem1[17] = {}, mem2[17] = {};
  // The widths of 16 leave room for the terminating zero in the 17-byte arrays.
  ASSERT_EQ(std::sscanf(a[1].c_str(), "%u %llu %16s %16s", &retrace, &ticks, mem1, mem2), 4) << a[1];
  EXPECT_EQ(retrace, 60u);
  EXPECT_EQ(ticks, 60ull * 675000);
  // Rebuilding the line proves its exact layout, since sscanf would also accept extra spaces or
  // trailing text.
  EXPECT_EQ(a[1], "60 40500000 " + std::string(mem1) + " " + mem2);

  // The images of retrace 60 hash to the logged values.
  EXPECT_EQ(Xxh3Of(base / "one" / "mem_r60_mem1.bin"), mem1);
  EXPECT_EQ(Xxh3Of(base / "one" / "mem_r60_mem2.bin"), mem2);
  // The image covers all 24 MiB of MEM1; the next one covers the 64 MiB of MEM2.
  EXPECT_EQ(fs::file_size(base / "one" / "mem_r60_mem1.bin"), 0x1800000u);
  EXPECT_EQ(fs::file_size(base / "one" / "mem_r60_mem2.bin"), 0x4000000u);
  // 61 is no multiple of 30, so images do not depend on the hash interval.
  EXPECT_TRUE(fs::exists(base / "one" / "mem_r61_mem2.bin"));

  // The change at retrace 75 shows from the line of retrace 90 on, in MEM1 only.
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0], a[0]);
  EXPECT_EQ(c[1], a[1]);
  EXPECT_NE(c[2], a[2]);
  // From the last space on, the line holds the MEM2 hash, which the changed MEM1 byte must leave
  // alone.
  EXPECT_EQ(c[2].substr(c[2].rfind(' ')), a[2].substr(a[2].rfind(' ')));
  fs::remove_all(base);
}

TEST(DetHashRuns, WithoutTheSwitchesNothingIsWritten) {
  const auto result = RunInChild([] {
    unsetenv("PIRROW_DET_HASH");
    unsetenv("PIRROW_DET_DUMP");
    Memory::Init(Memory::Config::WiiDefaults());
    // Starting at 0 includes the retrace that is a multiple of any interval.
    for (uint32_t r = 0; r <= 120; ++r) DetHash::OnRetrace(r);
    for (const auto& entry : fs::recursive_directory_iterator(std::getenv("HOME")))
      if (entry.path().filename().string().rfind("mem_r", 0) == 0) return 1;
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0);
  // Only the guest memory set-up speaks.
  EXPECT_EQ(result.err.find("[runtime]"), std::string::npos) << result.err;
}

TEST(DetHashRuns, UnmappedRegionsHashAsZeroAndAreNotImaged) {
  const fs::path folder = fs::temp_directory_path() / ("det_hash_mem1_" + std::to_string(getpid()));
  fs::remove_all(folder);
  setenv("PIRROW_DET_HASH", (folder / "h.txt:1").c_str(), 1);
  setenv("PIRROW_DET_DUMP", "1", 1);
  const auto result = RunInChild([] {
    // 0x1800000 bytes is the size of MEM1 alone, so there is no MEM2 to hash.
    Memory::Init(0x1800000);  // MEM1 only
    DetClock::AdvanceTo(99);
    DetHash::OnRetrace(1);
    return 0;
  });
  unsetenv("PIRROW_DET_HASH");
  unsetenv("PIRROW_DET_DUMP");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::ifstream in(folder / "h.txt");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line.substr(0, 5), "1 99 ");
  // Seventeen characters are the space and sixteen zeros: the column stays in place for a missing
  // region, so lines keep four fields.
  EXPECT_EQ(line.substr(line.size() - 17), " 0000000000000000");
  EXPECT_TRUE(fs::exists(folder / "mem_r1_mem1.bin"));
  EXPECT_FALSE(fs::exists(folder / "mem_r1_mem2.bin"));
  EXPECT_NE(result.err.find("[runtime] determinism diagnostics: memory images at retrace 1\n"), std::string::npos);
  fs::remove_all(folder);
}

}  // namespace
