/*
 * Checks the default words written to low guest memory, first as a list of rows and then in mapped
 * memory. LowMemSeeds turns two region sizes, an upper arena bound and a selector into address and
 * value rows, which the first test inspects without mapping memory. The other tests initialise
 * Memory, plant values or register reservations, and then call SeedLowMemDefaults, because it acts
 * on what is already there. They run in a child process, whose printed words and log the parent
 * compares.
 */
#include "runtime/core/system_bridge.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/core/contract.h"
#include "runtime/core/memory.h"
#include "runtime/disc/recomp_mod.h"
#include "tests/support/process.h"

// This test program is its own guest program: it defines the identity that
// the loader links against (and never loads a disc).
const char kLogicDolSha256[65] = "0000000000000000000000000000000000000000000000000000000000000000";
const uint32_t kExpectedLogicAllocCallWord = 0;
const uint32_t kExpectedLogicFreeCallWord = 0;

using corvath::testing::RunInChild;
using SystemBridge::LowMemSeeds;

namespace {
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
}  // namespace

TEST(LowMemSeeds, RowsFollowTheLayoutAndTheProduct) {
  // Setting the second size to zero drops the count from 28 to 18, and selector 1 adds one row to
  // the full layout.
  EXPECT_EQ(LowMemSeeds(0x1800000, 0x8000000, 0x81700000, 0).size(), 28u);
  EXPECT_EQ(LowMemSeeds(0x1800000, 0x8000000, 0x81700000, 1).size(), 29u);
  EXPECT_EQ(LowMemSeeds(0x1800000, 0, 0x81700000, 0).size(), 18u);
  EXPECT_EQ(LowMemSeeds(0, 0, 0x81700000, 1).size(), 10u);
  auto seeds = LowMemSeeds(0x1800000, 0x8000000, 0x81000000, 1);
  EXPECT_EQ(seeds[5].address, 0x800017D8u);  // the sibling profile's marker comes sixth
  EXPECT_TRUE(seeds[5].always);
  // An address without a row yields 0xFFFFFFFF, which matches none of the values expected below.
  auto find = [&](uint32_t address) {
    for (auto& s : seeds)
      if (s.address == address) return s.value;
    return 0xFFFFFFFFu;
  };
  EXPECT_EQ(find(0x80000034), 0x81000000u);
  EXPECT_EQ(find(0x80003110), 0x81000000u);
  // The end of MEM1: 0x80000000 + 0x1800000 = 0x81800000. The last check does the same for MEM2:
  // 0x90000000 + 0x8000000 = 0x98000000.
  EXPECT_EQ(find(0x80003108), 0x81800000u);
  EXPECT_EQ(find(0x80003120), 0x97FE0000u);
  EXPECT_EQ(find(0x80003128), 0x97DC0000u);
  EXPECT_EQ(find(0x80003130), 0x97FC0000u);
  EXPECT_EQ(find(0x8000314C), 0x98000000u);
}

// Guest memory maps once per process at the fixed base: each case runs in a child.
TEST(SeedLowMemDefaults, DefaultLayout) {
  auto r = RunInChild([] {
    const Memory::Config config = Memory::Config::WiiDefaults();
    Memory::Init(config);
    Memory::Write32(0x80000000, 0x11223344);  // kept: written only where still zero
    Memory::Write32(0x80003100, 0x55);        // overwritten
    SystemBridge::SeedLowMemDefaults(config);
    std::printf("%08X %08X %08X %08X %08X %08X %08X %08X\n", Memory::Read32(0x80000000),
                Memory::Read32(0x80000004), Memory::Read32(0x800000FC), Memory::Read32(0x80003100),
                Memory::Read32(0x80003110), Memory::Read32(0x80003128), g_dvdFstReservedBase,
                g_dvdFstReservedSize);
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "11223344 34570000 1CF7C580 01800000 81700000 97DC0000 97DC0000 00200000\n");
  // 28 rows less the one at 0x80000000, which already held a value.
  EXPECT_TRUE(Has(r.err, "[runtime] Seeded 27 low-memory default(s)\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "[runtime] MEM2 defaults active -> size=128 MB, arena 0x90000800 - 0x97DC0000\n"));
}

TEST(SeedLowMemDefaults, WithoutMem2AndWithReservations) {
  auto r = RunInChild([] {
    Memory::Config config;
    config.regions = {{"MEM1", 0x80000000, 0x1800000}};
    Memory::Init(config);
    // MEM1 ends at 0x81800000, so the second range overruns it by 0x100000, while the third ends
    // exactly there and lowers the arena top to 0x81000000.
    RecompMod::RegisterMemoryReservation(0x80100000, 0x80200000, "below the arena");
    RecompMod::RegisterMemoryReservation(0x81000000, 0x81900000, "past MEM1");
    RecompMod::RegisterMemoryReservation(0x81000000, 0x81800000, "mod heap");
    SystemBridge::SeedLowMemDefaults(config);
    std::printf("%08X %08X %08X %u %u\n", Memory::Read32(0x80000034), Memory::Read32(0x80003110),
                Memory::Read32(0x80000000), g_dvdFstReservedBase, g_dvdFstReservedSize);
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "81000000 81000000 475A3945 0 0\n");
  EXPECT_TRUE(Has(r.err,
                  "[mod] Reserved MEM1 range 0x81000000-0x81800000 for mod heap; MEM1 arena hi now 0x81000000\n"));
  EXPECT_FALSE(Has(r.err, "below the arena"));
  EXPECT_FALSE(Has(r.err, "past MEM1"));
  EXPECT_TRUE(Has(r.err, "[runtime] Seeded 18 low-memory default(s)\n")) << r.err;
  EXPECT_FALSE(Has(r.err, "MEM2 defaults"));
}
