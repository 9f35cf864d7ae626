// The guest profiler: naming and report rules on a made-up layout, and a live
// run that samples this process spinning in two registered functions.
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "runtime/app/guest_profiler.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/guest_symbol_map.h"
#include "runtime/core/translated_function_registry.h"
#include "runtime/platform/thread_sampler.h"
#include "tests/support/process.h"

// This test's guest: two functions and their symbols.
const uint32_t kGuestMapSymbolAddresses[] = {0x80012000, 0x80012100};
const char* const kGuestMapSymbolNames[] = {"spin_alpha", "spin_beta"};
const uint32_t kGuestMapSymbolCount = 2;

namespace {

namespace fs = std::filesystem;
using corvath::testing::RunInChild;
using GuestProfiler::detail::FormatReport;
using GuestProfiler::detail::FormatStackLine;
using GuestProfiler::detail::Report;

std::atomic<uint64_t> g_sink{0};

// Each spins for about a millisecond: nearly every sample lands in one of them.
extern "C" [[gnu::noinline]] void profiler_spin_alpha(CpuContext*) {
  for (uint64_t i = 0; i < 400000; ++i) g_sink.fetch_add(i, std::memory_order_relaxed);
}
extern "C" [[gnu::noinline]] void profiler_spin_beta(CpuContext*) {
  for (uint64_t i = 0; i < 400000; ++i) g_sink.fetch_add(i ^ 5, std::memory_order_relaxed);
}

void RegisterSpinners() {
  for (auto [address, fn] : {std::pair{0x80012000u, &profiler_spin_alpha}, std::pair{0x80012100u, &profiler_spin_beta}})
    TranslatedFunctionRegistry::Register(
        {address, "spin", 0, 0, 0, reinterpret_cast<const void*>(fn), fn, 1, kTranslatedKindBase});
  TranslatedFunctionRegistry::Finalize();
}

std::string Outside(uint64_t a) { return a < 0x100 ? "[libc.so.6]" : "[?]"; }

Report MadeUpLayout() {
  Report r;
  r.exeBase = 0x1000;
  r.exeEnd = 0x9000;
  r.table = {{0x2000, 0x80012000}, {0x3000, 0x80012100}};
  r.moduleName = Outside;
  return r;
}

TEST(GuestProfilerReport, NamesChainsAndRanks) {
  const Report r = MadeUpLayout();
  const std::vector<std::vector<uint64_t>> stacks = {
      {0x2010, 0x50},                  // in a translated function: no chain
      {0x2010},                        //
      {0x20, 0x2008, 0x1500, 0x30, 0x2000},  // library code called from the executable
      {0x20, 0x2008, 0x1500, 0x30},
      {0x20, 0x30},                    // library code with no executable frame
      {0x1800},                        // executable code before the translated code
      {0x20, 0x3400, 0x2004},          // a frame past the last entry's start
  };
  const std::vector<std::pair<uint64_t, uint32_t>> counts = {{0x2010, 2}, {0x20, 4}, {0x1800, 1}};
  const std::string expected =
      "[runtime] profile chain:  28.6%  [libc.so.6] from 80012000 spin_alpha < exe+500\n"
      "[runtime] profile chain:  14.3%  [libc.so.6] from ?\n"
      "[runtime] profile chain:  14.3%  [libc.so.6] from exe+2400 < 80012000 spin_alpha\n"
      "[runtime] profile: 7 samples, 2 translated functions\n"
      "[runtime] profile:  57.1%  [libc.so.6]\n"
      "[runtime] profile:  28.6%  80012000 spin_alpha\n"
      "[runtime] profile:  14.3%  [exe, before translated code]\n";
  EXPECT_EQ(FormatReport(r, stacks, counts, 7), expected);
}

TEST(GuestProfilerReport, ChainsStopAtFiveFramesOrWhenTheExecutableIsLeft) {
  const Report r = MadeUpLayout();
  const std::string five = FormatReport(r, {{0x20, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005}}, {{0x20, 1}}, 1);
  EXPECT_NE(five.find("from 80012000 spin_alpha < 80012000 spin_alpha < 80012000 spin_alpha < 80012000 spin_alpha "
                      "< 80012000 spin_alpha\n"),
            std::string::npos)
      << five;
  const std::string left = FormatReport(r, {{0x20, 0x30, 0x2000, 0x40, 0x2001}}, {{0x20, 1}}, 1);
  EXPECT_NE(left.find("[libc.so.6] from 80012000 spin_alpha\n"), std::string::npos) << left;
}

TEST(GuestProfilerReport, NoSamplesPrintOnlyTheSummary) {
  EXPECT_EQ(FormatReport(MadeUpLayout(), {}, {}, 0), "[runtime] profile: 0 samples, 2 translated functions\n");
}

TEST(GuestProfilerReport, StackLinesGiveExecutableOffsets) {
  EXPECT_EQ(FormatStackLine(MadeUpLayout(), {0x2A10, 0x20, 0x1000, 0x8FFF, 0x9000}), "1A10 - 0 7FFF - \n");
}

// Spins in the two functions until the sampler has reported, from a folder of its own.
int ProfiledChild(const fs::path& folder, int giveUpSeconds) {
  fs::create_directories(folder);
  fs::current_path(folder);
  RegisterSpinners();
  GuestProfiler::OnFramePresented();
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(giveUpSeconds);
  while (!GuestProfiler::ReportWritten()) {
    if (std::chrono::steady_clock::now() > giveUp) return 9;
    profiler_spin_alpha(nullptr);
    profiler_spin_beta(nullptr);
  }
  return 0;
}

std::vector<std::string> ProfileLines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("[runtime] profile: ", 0) == 0) lines.push_back(line);
  return lines;
}

// Function names of executable offsets, from addr2line over this binary: the
// outermost of each inline chain, so a sample in an inlined atomic (as the
// sanitizer build leaves them) names the function it sits in.
std::map<std::string, std::string> NamesOfOffsets(const std::set<std::string>& offsets) {
  // Offsets count from the lowest loaded address; addr2line wants link-time addresses.
  uint64_t bias = 0;
  dl_iterate_phdr([](dl_phdr_info* info, size_t, void* out) {
    *static_cast<uint64_t*>(out) = info->dlpi_addr;
    return 1;
  }, &bias);
  const uint64_t linkBase = ThreadSampler::ExecutableImage().base - bias;
  std::vector<std::string> argv = {"addr2line", "-a", "-f", "-i", "-e", fs::read_symlink("/proc/self/exe").string()};
  std::vector<std::string> order(offsets.begin(), offsets.end());
  for (const std::string& o : order) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(linkBase + std::stoull(o, nullptr, 16)));
    argv.push_back(text);
  }
  const auto result = corvath::testing::RunProcess(argv);
  std::istringstream in(result.out);
  // Each address heads its chain: function and place, innermost first.
  std::map<std::string, std::string> names;
  size_t next = 0;
  std::string* outermost = nullptr;
  for (std::string line, place; std::getline(in, line);) {
    if (line.rfind("0x", 0) == 0 && next < order.size()) {
      outermost = &names[order[next++]];
    } else if (outermost) {
      *outermost = line;
      std::getline(in, place);
    }
  }
  return names;
}

TEST(GuestProfilerRun, RanksTheSpinningFunctionsFirstAndWritesTheirStacks) {
  const fs::path folder = fs::temp_directory_path() / ("profiler_run_" + std::to_string(getpid()));
  setenv("PIRROW_PROFILE", "0:1", 1);
  const auto result = RunInChild([&] { return ProfiledChild(folder, 30); });
  unsetenv("PIRROW_PROFILE");
  ASSERT_EQ(result.exitCode, 0) << result.err;

  const auto lines = ProfileLines(result.err);
  ASSERT_GE(lines.size(), 3u) << result.err;
  unsigned samples = 0;
  size_t functions = 0;
  ASSERT_EQ(std::sscanf(lines[0].c_str(), "[runtime] profile: %u samples, %zu translated functions", &samples,
                        &functions), 2);
  EXPECT_GT(samples, 500u);
  EXPECT_LE(samples, 1000u);
  EXPECT_EQ(functions, 2u);
  const std::set<std::string> top = {lines[1].substr(lines[1].find("%  ") + 3),
                                     lines[2].substr(lines[2].find("%  ") + 3)};
  EXPECT_EQ(top, (std::set<std::string>{"80012000 spin_alpha", "80012100 spin_beta"})) << result.err;

  std::ifstream stacks(folder / "profile_stacks.txt");
  std::vector<std::string> innermost;
  for (std::string line; std::getline(stacks, line);) {
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), ' ');
    innermost.push_back(line.substr(0, line.find(' ')));
  }
  EXPECT_EQ(innermost.size(), samples);
  std::set<std::string> offsets(innermost.begin(), innermost.end());
  offsets.erase("-");  // a sample in library code (the child reads the clock between spins)
  const auto names = NamesOfOffsets(offsets);
  size_t inSpinners = 0;
  for (const std::string& o : innermost) {
    if (o == "-") continue;
    const std::string& name = names.at(o);
    if (name == "profiler_spin_alpha" || name == "profiler_spin_beta") ++inSpinners;
  }
  EXPECT_GT(inSpinners, innermost.size() * 8 / 10);
  fs::remove_all(folder);
}

// profile.txt beside the executable is the trigger only without PIRROW_PROFILE.
TEST(GuestProfilerRun, TriggerComesFromTheVariableOrElseProfileTxt) {
  const fs::path marker = fs::read_symlink("/proc/self/exe").parent_path() / "profile.txt";
  std::ofstream(marker) << "0:0.2\n";
  struct Case {
    const char* variable;  // null: unset
    bool samples;
  } cases[] = {{nullptr, true}, {"5", false}, {"5:0", false}, {"0:-1", false}};
  for (const Case& c : cases) {
    const fs::path folder = fs::temp_directory_path() / ("profiler_trigger_" + std::to_string(getpid()));
    if (c.variable) setenv("PIRROW_PROFILE", c.variable, 1);
    // Without a trigger the child gives up after 2 s and exits with 9.
    const auto result = RunInChild([&] { return ProfiledChild(folder, 2); });
    unsetenv("PIRROW_PROFILE");
    if (c.samples) {
      EXPECT_EQ(result.exitCode, 0);
      EXPECT_NE(result.err.find("[runtime] profile: "), std::string::npos) << result.err;
      EXPECT_TRUE(fs::exists(folder / "profile_stacks.txt"));
    } else {
      EXPECT_EQ(result.exitCode, 9) << (c.variable ? c.variable : "");
      EXPECT_EQ(result.err.find("[runtime] profile"), std::string::npos) << result.err;
      EXPECT_FALSE(fs::exists(folder / "profile_stacks.txt"));
    }
    fs::remove_all(folder);
  }
  fs::remove(marker);
}

}  // namespace
