/*
 * Registers ranges, overlays, options and initialisers through RecompMod and checks what the
 * registry keeps, then checks that stores into registered code ranges end the process. The
 * registry is global and is not reset between tests, so the tests that register code use different
 * addresses and look only at those. Fatal writes run in a child process, and the parent checks its
 * signal and error text.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/disc/recomp_mod.h"
#include "tests/support/process.h"

using namespace RecompMod;
using corvath::testing::RunInChild;

namespace {

struct MemoryEnvironment : ::testing::Environment {
  void SetUp() override { Memory::Init(Memory::Config::WiiDefaults()); }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new MemoryEnvironment);

std::set<std::string> RangesBetween(uint32_t low, uint32_t high) {
  std::set<std::string> out;
  for (const ExecutableRange& r : ExecutableRanges()) {
    // Selects by start address only; a range that begins lower and reaches into the window is left
    // out.
    if (r.begin < low || r.begin >= high) continue;
    char text[96];
    std::snprintf(text, sizeof text, "%08X-%08X %s", r.begin, r.end, r.name.c_str());
    out.insert(text);
  }
  return out;
}

int g_ran = 0;
void CountRun() { ++g_ran; }

}  // namespace

TEST(RecompMod, ExecutableRangesGetTheirMirrors) {
  // An empty name is replaced by the range's own text. Besides the range itself, a cached view and
  // an uncached one, at 0xC0004000, are recorded.
  RegisterExecutableRange(0x80004000, 0x80005000, "");
  EXPECT_EQ(RangesBetween(0x80004000, 0x80005000),
            (std::set<std::string>{"80004000-80005000 0x80004000-0x80005000",
                                   "80004000-80005000 0x80004000-0x80005000 [cached]"}));
  EXPECT_EQ(RangesBetween(0xC0004000, 0xC0005000),
            (std::set<std::string>{"C0004000-C0005000 0x80004000-0x80005000 [uncached]"}));
  // This range runs past 0x81800000, the end of the 24 MiB main memory, and it gets no mirrors.
  RegisterExecutableRange(0x81700000, 0x81900000, "tail");
  EXPECT_EQ(RangesBetween(0x81700000, 0x81700001), (std::set<std::string>{"81700000-81900000 tail"}));
  EXPECT_TRUE(RangesBetween(0xC1700000, 0xC1700001).empty());
  // A physical address in the second memory: 0x10000000 is seen cached at 0x90000000 and uncached
  // at 0xD0000000.
  RegisterExecutableRange(0x10000000, 0x10001000, "mem2");
  EXPECT_EQ(RangesBetween(0x10000000, 0x10000001), (std::set<std::string>{"10000000-10001000 mem2"}));
  EXPECT_EQ(RangesBetween(0x90000000, 0x90000001), (std::set<std::string>{"90000000-90001000 mem2 [cached]"}));
  EXPECT_EQ(RangesBetween(0xD0000000, 0xD0000001), (std::set<std::string>{"D0000000-D0001000 mem2 [uncached]"}));
  EXPECT_TRUE(g_executableWriteGuardEnabled);
}

TEST(RecompMod, RegistrationsAreDeduplicatedAndInitialisersRunOnce) {
  RegisterDvdOverlayRoot("/opt/velquor/mod");
  RegisterDvdOverlayRoot("/opt/velquor/mod");
  EXPECT_EQ(DvdOverlayRoots().size(), 1u);
  RegisterMemoryReservation(0x81000000, 0x81100000, "mod heap");
  RegisterMemoryReservation(0x81000000, 0x81100000, "mod heap");
  RegisterMemoryReservation(0x81100000, 0x81000000, "backwards");
  EXPECT_EQ(MemoryReservations().size(), 1u);
  RegisterRiivolutionOption("Main", "Speed", 1);
  // The same option again replaces the earlier choice, so 2 remains; the null and empty names
  // below are not recorded.
  RegisterRiivolutionOption("Main", "Speed", 2);
  RegisterRiivolutionOption(nullptr, "", 3);
  ASSERT_EQ(RiivolutionOptionSelections().size(), 1u);
  EXPECT_EQ(RiivolutionOptionSelections()[0].choice, 2u);
  RegisterMemoryInitializer(&CountRun);
  RegisterMemoryInitializer(nullptr);
  RunMemoryInitializers();
  RunMemoryInitializers();
  EXPECT_EQ(g_ran, 1);
}

TEST(RecompMod, WritesIntoGuardedCodeAreFatalExceptInTheExemptWindow) {
  RegisterExecutableRange(0x80100000, 0x80100100, "Vostrel.rel text");
  RegisterExecutableRange(0x80200000, 0x80200100, "main text");
  // Stores beside the ranges go through; a store at the top does not wrap to page 0.
  EXPECT_FALSE(HandleExecutableWrite(0x80100100, 4, 0));
  EXPECT_FALSE(HandleExecutableWrite(0xFFFFFFFC, 8, 0));
  Memory::Write32(0x80100200, 0x12345678);
  EXPECT_EQ(Memory::Read32(0x80100200), 0x12345678u);
  CpuContext ctx{};
  ctx.r[1] = 0x81700000;
  ctx.lr = 0x8000A010;
  {
    // With this context a store into the Vostrel.rel range is let through. The same address
    // without a context aborts, and so does the main range with the context, so both the range and
    // the context count.
    CpuContextScope scope(&ctx);
    EXPECT_FALSE(HandleExecutableWrite(0x80100010, 4, 1));
  }
  auto noContext = RunInChild([] {
    Memory::Write32(0x80100010, 0xDEADBEEF);
    return 0;
  });
  EXPECT_EQ(noContext.signal, SIGABRT);
  EXPECT_NE(noContext.err.find("[mod] FATAL unsupported executable write\n  address: 0x80100010\n"
                               "  value:   0x00000000DEADBEEF\n  width:   4\n"
                               "  range:   0x80100000-0x80100100 Vostrel.rel text\n  caller pc: unavailable\n"
                               "  reason: executable runtime writes are forbidden\n"),
            std::string::npos)
      << noContext.err;
  auto mainText = RunInChild([&] {
    CpuContextScope scope(&ctx);
    Memory::Write8(0x802000FF, 1);
    return 0;
  });
  EXPECT_EQ(mainText.signal, SIGABRT);
  EXPECT_NE(mainText.err.find("caller lr: 0x8000A010"), std::string::npos) << mainText.err;
  EXPECT_NE(mainText.err.find("executable memory at 0x802000FF."), std::string::npos) << mainText.err;
}
