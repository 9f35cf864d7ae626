// Accessors, tables, slow paths and deferred reads with the default layout,
// mapped once for the whole test process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>

#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/video/gx_fifo_bridge.h"
#include "tests/core/gather_pipe_tap.h"
#include "tests/support/process.h"

namespace {

// gtest calls SetUp once before the first test, so the tests here share one mapping and see what
// earlier ones wrote. A test that changes tables or globals has to put them back.
class DefaultLayout : public ::testing::Environment {
 public:
  void SetUp() override { Memory::Init(Memory::Config::WiiDefaults()); }
};
// A static initializer, so the environment is registered before main runs the tests; gtest owns
// and deletes the object.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new DefaultLayout);

// A host pointer into guest memory, so that byte order can be checked without the accessors under
// test.
uint8_t* Alias(uint32_t a) { return Memory::GetPointer(a, 1); }

std::string Bytes(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// What piled up since the last GxFifoClearPendingBytes; a test must clear first or it sees older
// bytes.
std::string PipeBytes() { return Bytes(GxFifoPendingBytes().data(), GxFifoPendingBytes().size()); }

// Returns a copy of the violation so the caller can check its fields. If f does not throw, the
// failure is recorded with ADD_FAILURE, since FAIL needs a void function, and an empty violation
// lets the test go on.
template <class F>
Memory::AccessViolation CatchViolation(F f) {
  try {
    f();
  } catch (const Memory::AccessViolation& e) {
    return e;
  }
  ADD_FAILURE() << "no access violation";
  return Memory::AccessViolation(0, 0, "");
}

}  // namespace

TEST(MemoryLayout, DefaultRegionsInOrder) {
  struct Row {
    const char* name;
    uint32_t base;
    uint64_t size;
    uint32_t group;
  };
  // The order matters, as the FindRegionConfig check below counts on MEM2 at index 4. The group
  // number ties the mirrors of one memory together: 1 for MEM1, 2 for MEM2; regions with 0 have no
  // mirror.
  const Row expected[] = {
      {"MEM1_PHYS", 0x00000000, 0x01800000, 1},     {"MEM1", 0x80000000, 0x01800000, 1},
      {"MEM1_UNCACHED", 0xC0000000, 0x01800000, 1}, {"MEM2_PHYS", 0x10000000, 0x08000000, 2},
      {"MEM2", 0x90000000, 0x08000000, 2},          {"MEM2_UNCACHED", 0xD0000000, 0x08000000, 2},
      {"MEM1_KAMEK_OVERLAY", 0x81800000, 0x01800000, 0}, {"ARAM_VM", 0x7E000000, 0x01000000, 0},
      {"LOCKED_CACHE", 0xE0000000, 0x00101000, 0},
  };
  const Memory::Config config = Memory::Config::WiiDefaults();
  ASSERT_EQ(config.regions.size(), std::size(expected));
  const auto described = Memory::DescribeRegions();
  ASSERT_EQ(described.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(config.regions[i].name, expected[i].name);
    EXPECT_EQ(config.regions[i].base, expected[i].base);
    EXPECT_EQ(config.regions[i].size, expected[i].size);
    EXPECT_EQ(Memory::MirrorGroupOf(expected[i].base), expected[i].group) << expected[i].name;
    EXPECT_EQ(described[i].name, expected[i].name);
    EXPECT_EQ(described[i].size, expected[i].size);
  }
  EXPECT_EQ(SystemBridge::FindRegionConfig(config, "MEM"), nullptr);
  ASSERT_NE(SystemBridge::FindRegionConfig(config, "MEM2"), nullptr);
  EXPECT_EQ(SystemBridge::FindRegionConfig(config, "MEM2"), &config.regions[4]);
}

TEST(MemoryLayout, Contains) {
  struct Case {
    uint32_t address;
    uint64_t length;
    bool expected;
  };
  // A range must fit in one region. 0x80000000 with 0x1800001 bytes fails although
  // MEM1_KAMEK_OVERLAY begins right behind MEM1 at 0x81800000, while crossing a 1 MiB unit inside
  // a region is fine.
  const Case cases[] = {
      {0x80000000 + 0x1800000 - 4, 4, true},   // last word of MEM1
      {0x900FFFFF, 2, true},                   // across a 1 MiB unit of MEM2
      {0x90000000 + 0x8000000 - 2, 4, false},  // runs past MEM2
      {0x90000000 + 0x8000000 - 1, 2, false},
      {0x80000000, 0x1800000, true},
      {0x80000000, 0x1800001, false},
      {0xCC000000, 1, false},  // the hardware window is no region
      {0xE0100FFF, 1, true},
      {0xE0101000, 1, false},  // past LOCKED_CACHE's configured size
  };
  for (const Case& c : cases) EXPECT_EQ(Memory::Contains(c.address, c.length), c.expected) << std::hex << c.address;
}

TEST(MemoryAccess, BigEndianRoundTripsAndMirrors) {
  Memory::Write32(0x80003000, 0x11223344);
  Memory::Write16(0x80003004, 0x5566);
  Memory::Write8(0x80003006, 0x77);
  Memory::Write64(0x80003008, 0x8899AABBCCDDEEFFull);
  // Offset 7 is not written here; its 00 is left from the zero-filled mapping, so no earlier test
  // may store to 0x80003007.
  EXPECT_EQ(Bytes(Alias(0x80003000), 16), "11223344556677008899aabbccddeeff");
  EXPECT_EQ(Memory::Read32(0x80003000), 0x11223344u);
  EXPECT_EQ(Memory::Read16(0x80003004), 0x5566u);
  EXPECT_EQ(Memory::Read64(0x80003008), 0x8899AABBCCDDEEFFull);
  // Physical and uncached mirrors of MEM1 and MEM2 show the same bytes.
  EXPECT_EQ(Memory::Read32(0x00003000), 0x11223344u);
  EXPECT_EQ(Memory::Read32(0xC0003000), 0x11223344u);
  Memory::Write32(0xD0123450, 0xCAFEF00D);
  EXPECT_EQ(Memory::Read32(0x90123450), 0xCAFEF00Du);
  EXPECT_EQ(Memory::Read32(0x10123450), 0xCAFEF00Du);
  Memory::Write32(0x80003000, 0x3F800000);
  EXPECT_EQ(Memory::ReadFloat32(0x80003000), 1.0f);
}

TEST(MemoryAccess, AccessesAcrossOneMegabyteUnits) {
  // A store crossing a unit goes through the slow path and still lands whole.
  Memory::Write32(0x801FFFFE, 0xA1B2C3D4);
  EXPECT_EQ(Bytes(Alias(0x801FFFFE), 2), "a1b2");
  EXPECT_EQ(Bytes(Alias(0x80200000), 2), "c3d4");
  EXPECT_EQ(Memory::Read32(0x801FFFFE), 0xA1B2C3D4u);
  Memory::Write64(0x803FFFFC, 0x0102030405060708ull);
  EXPECT_EQ(Memory::Read64(0x803FFFFC), 0x0102030405060708ull);
  // The last unit of MEM1 is not full (the overlay's store follows), yet reachable.
  Memory::Write32(0x817FFFFC, 0xDEADBEEF);
  // The unit tables are indexed by address >> 20, so 0x817FFFFC uses entry 0x817. A bias of 0
  // means there is no fast path, and the access takes the slow one.
  EXPECT_EQ(MemoryInline::g_fullPageBias[0x817], 0u);
  EXPECT_EQ(Memory::Read32(0x817FFFFC), 0xDEADBEEFu);
  // Nothing is mapped behind MEM2: the read cannot complete.
  ::testing::internal::CaptureStderr();
  // MEM2 ends at 0x98000000, so only the first two of the four bytes exist; the violation still
  // names the whole access.
  const auto e = CatchViolation([] { Memory::Read32(0x97FFFFFE); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(e.reason, "no mapped region");
  EXPECT_EQ(e.size, 4u);
  EXPECT_NE(err.find("[memory] AccessViolation ctx=(null) addr=0x97fffffe len=4 reason=no mapped region\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[memory] ===== DUMPING CPU STATE =====\n[runtime] CPU context unavailable"), std::string::npos);
  EXPECT_NE(err.find("[memory] host stack at first invalid guest access:\n[memory]   #0 absolute=0x"),
            std::string::npos);
}

TEST(MemoryAccess, NoMappedRegionReportWithContext) {
  CpuContext ctx{};
  ctx.pc = 0x80001234;
  ctx.lr = 0x80005678;
  ctx.r[1] = 0x80F00000;
  ctx.r[4] = 0x80004000;  // gets a hexdump
  ctx.r[8] = 0x20000000;  // outside the hexdump range
  std::memcpy(Alias(0x80004000), "Hello", 5);
  // The global is put back before the checks, because ctx dies with this test and a later report
  // would read it.
  CpuContext* saved = g_currentCpuContext;
  g_currentCpuContext = &ctx;
  ::testing::internal::CaptureStderr();
  CatchViolation([] { Memory::GetPointer(0x70000000, 4); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  g_currentCpuContext = saved;
  EXPECT_NE(err.find(" pc=0x80001234 active=0x0 lr=0x80005678 r1=0x80f00000 r8=0x20000000 r9=0x0 r12=0x0 r30=0x0 "
                     "r31=0x0 addr=0x70000000 len=4 reason=no mapped region\n"),
            std::string::npos)
      << err;
  // The dump starts 0x40 bytes before the register's address: 0x80004000 - 0x40 = 0x80003FC0.
  EXPECT_NE(err.find("[memory] hexdump around r4=0x80004000:\n[memory]   0x80003fc0:"), std::string::npos) << err;
  EXPECT_NE(err.find("[memory]   0x80004000: 48 65 6c 6c 6f 00"), std::string::npos) << err;
  EXPECT_NE(err.find("|Hello...........|"), std::string::npos) << err;
  EXPECT_EQ(err.find("hexdump around r8="), std::string::npos);
}

TEST(MemoryAccess, GetPointerThroughRegionList) {
  EXPECT_EQ(Memory::GetPointer(0x80000000, 0x1800000), Alias(0x80000000));
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(Memory::GetPointer(0x80000000, 0x1800001), Memory::AccessViolation);
  ::testing::internal::GetCapturedStderr();
}

TEST(MemoryAccess, HardwareWindowRefusals) {
  struct Case {
    const char* what;
    std::function<void()> access;
    uint32_t address;
    uint64_t size;
    std::string reasonStart;
  };
  // The pipe window is 0xCC008000 to 0xCC0080FF. A 2-byte read at 0xCC0080FE still belongs to it,
  // while 0xCC008100 counts as ordinary MMIO. The wording of the reason thus tells which check
  // refused the access.
  const std::string pipe = "GPU FIFO read blocked (the gather pipe is write-only)";
  const std::string mmio = "MMIO read blocked (non-GPU)";
  const std::string write = "MMIO write blocked (non-GPU)";
  const Case cases[] = {
      {"Read8Slow pipe", [] { MemoryInline::Read8Slow(0xCC008000); }, 0xCC008000, 1, pipe},
      {"Read8Slow mmio", [] { MemoryInline::Read8Slow(0xCC003000); }, 0xCC003000, 1, mmio},
      {"Read16Slow", [] { MemoryInline::Read16Slow(0xCC0080FE); }, 0xCC0080FE, 2, pipe},
      {"Read32", [] { Memory::Read32(0xCDFFFFFC); }, 0xCDFFFFFC, 4, mmio},
      {"Read64Slow", [] { MemoryInline::Read64Slow(0xCC008100); }, 0xCC008100, 8, mmio},
      {"ReadFloat32Slow", [] { MemoryInline::ReadFloat32Slow(0xCC008000); }, 0xCC008000, 4, pipe},
      {"ReadFloat64Slow", [] { MemoryInline::ReadFloat64Slow(0xCC000000); }, 0xCC000000, 8, mmio},
      {"Write16Slow", [] { MemoryInline::Write16Slow(0xCD000000, 1); }, 0xCD000000, 2, write},
      {"Write8", [] { Memory::Write8(0xCC000000, 1); }, 0xCC000000, 1, write},
      {"WriteFloat32Slow", [] { MemoryInline::WriteFloat32Slow(0xCC006000, 1.0); }, 0xCC006000, 4, write},
      {"WriteFloat64Slow", [] { MemoryInline::WriteFloat64Slow(0xCC006000, 1.0); }, 0xCC006000, 8, write},
      {"Write64", [] { Memory::Write64(0xCC008100, 1); }, 0xCC008100, 8, write},
  };
  for (const Case& c : cases) {
    const auto e = CatchViolation(c.access);
    EXPECT_EQ(e.address, c.address) << c.what;
    EXPECT_EQ(e.size, c.size) << c.what;
    EXPECT_EQ(e.reason.rfind(c.reasonStart, 0), 0u) << c.what << ": " << e.reason;
    // Read refusals end with advice and the active translated address, write refusals do not;
    // hence two exact forms.
    if (c.reasonStart != write)
      EXPECT_EQ(e.reason, c.reasonStart + "; add HLE for this device instead of answering zero (active=0x0)");
    else
      EXPECT_EQ(e.reason, write);
  }
  RecompMod::g_currentTranslatedExecutionAddress = 0x8005AF0C;
  EXPECT_NE(CatchViolation([] { MemoryInline::Read32Slow(0xCC000000); }).reason.find("(active=0x8005AF0C)"),
            std::string::npos);
  // Back to 0, because other reports are compared with an active address of 0x0.
  RecompMod::g_currentTranslatedExecutionAddress = 0;

  // A marker value: a refused TryRead32 must leave out as it was. The Try forms answer false where
  // Read32 and Write32 throw.
  uint32_t out = 0x5A5A5A5A;
  EXPECT_FALSE(Memory::TryRead32(0xCC000000, out));
  EXPECT_EQ(out, 0x5A5A5A5Au);
  EXPECT_FALSE(Memory::TryWrite32(0xCC000000, 1));
  EXPECT_TRUE(Memory::TryWrite32(0x80003100, 0x01020304));
  EXPECT_TRUE(Memory::TryRead32(0x80003100, out));
  EXPECT_EQ(out, 0x01020304u);
}

TEST(MemoryAccess, GatherPipeWritesAreForwarded) {
  GxFifoClearPendingBytes();
  MemoryInline::Write32Slow(0xCC008000, 0x12345678);
  EXPECT_EQ(PipeBytes(), "12345678");
  GxFifoClearPendingBytes();
  MemoryInline::Write64Slow(0xCC008000, 0x1122334455667788ull);
  EXPECT_EQ(PipeBytes(), "1122334455667788");
  GxFifoClearPendingBytes();
  Memory::Write8(0xCC008000, 0x61);
  Memory::Write16(0xCC008000, 0xABCD);
  Memory::Write32(0xCC0080FC, 0x0BADF00D);  // anywhere in the 256-byte pipe window
  Memory::WriteFloat32(0xCC008000, 1.0);
  // A double reaches the pipe as a 4-byte single: -2.0 arrives as c0000000, not as eight bytes.
  // Hence 1 + 2 + 4 + 4 + 4 = 15 bytes in total.
  MemoryInline::WriteFloat64Slow(0xCC008000, -2.0);
  EXPECT_EQ(PipeBytes(), "61abcd0badf00d3f800000c0000000");
  GxFifoClearPendingBytes();
}

TEST(MemoryAccess, StoreSingleRule) {
  struct Case {
    double value;
    uint32_t bits;
  };
  // The bits are picked from the double and not rounded, so a plain cast to float would not do.
  // 2^-150 is the double 0x3690000000000000; shifted right by 29 and cut to 30 bits it gives
  // 0x34800000, which reads back as 2^-22, where a cast gives 0. 2^-140 is 2^9 steps of 2^-149,
  // hence 0x200.
  const Case cases[] = {
      {1.0, 0x3F800000},
      {std::ldexp(1.0, -140), 0x00000200},   // exponent 883: denormalised by truncation
      {-std::ldexp(1.0, -149), 0x80000001},  // smallest denormal
      {std::ldexp(1.0, -150), 0x34800000},   // exponent 873: below the denormal range
      {-0.0, 0x80000000},
  };
  for (const Case& c : cases) {
    Memory::WriteFloat32(0x80003200, c.value);
    EXPECT_EQ(Memory::Read32(0x80003200), c.bits) << c.value;
    MemoryInline::WriteFloat32Slow(0x80003204, c.value);
    EXPECT_EQ(Memory::Read32(0x80003204), c.bits) << c.value;
  }
}

TEST(MemoryAccess, LogMemoryErrorAndMessage) {
  const Memory::AccessViolation e(0x80000000, 4, "x");
  EXPECT_STREQ(e.what(), "Memory access violation at 0x80000000 (+0x4) :: x");
  const Memory::AccessViolation f(0x8000ABCD, 0x1F, "no mapped region");
  // Sizes print in hex, so 0x1F is +0x1F; what() uses capitals, while LogMemoryError below prints
  // the address in lower case and leaves the size out.
  EXPECT_STREQ(f.what(), "Memory access violation at 0x8000ABCD (+0x1F) :: no mapped region");
  ::testing::internal::CaptureStderr();
  LogMemoryError("os", "OSInitMutex", f);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[os] OSInitMutex: memory error at 0x8000abcd (no mapped region)\n");
}

namespace {
int g_materializeCalls = 0;
// Offset 3 is the lowest byte of the big-endian word, so Read32 at 0x80100000 returns 0x42 once
// this has run. Returning true lets the waiting read go on; false turns it into a violation.
bool MaterializePage(void*) {
  ++g_materializeCalls;
  Memory::GetPointer(0x80100000, 4)[3] = 0x42;  // through the alias, as a real producer would
  return true;
}
bool FailMaterialize(void*) { return false; }
}  // namespace

TEST(MemoryDeferredRead, ResolvedOnceThenFastPath) {
  // 0 is the token for a refused registration: here a range that wraps past 4 GiB, an empty one
  // and one without a callback.
  EXPECT_EQ(Memory::RegisterDeferredRead(0xFFFFF000, 0x2000, MaterializePage, nullptr), 0u);
  EXPECT_EQ(Memory::RegisterDeferredRead(0x80100000, 0, MaterializePage, nullptr), 0u);
  EXPECT_EQ(Memory::RegisterDeferredRead(0x80100000, 4, nullptr, nullptr), 0u);

  g_materializeCalls = 0;
  // The range is exactly unit 0x801. Its readable bias drops to 0, which sends reads to the slow
  // path where the callback runs; g_fullPageBias holds the value that the readable bias returns to
  // once nothing in the unit is pending.
  const uint64_t token = Memory::RegisterDeferredRead(0x80100000, 0x100000, MaterializePage, nullptr);
  EXPECT_NE(token, 0u);
  EXPECT_EQ(MemoryInline::g_fullReadablePageBias[0x801], 0u);
  EXPECT_EQ(MemoryInline::g_deferredReadCoveredPages[0x801], 1u);
  EXPECT_NE(MemoryInline::g_fullReadablePageBias[0x800], 0u);
  EXPECT_EQ(Memory::Read32(0x80100000), 0x42u);
  EXPECT_EQ(g_materializeCalls, 1);
  EXPECT_EQ(MemoryInline::g_fullReadablePageBias[0x801], MemoryInline::g_fullPageBias[0x801]);
  EXPECT_EQ(MemoryInline::g_deferredReadCoveredPages[0x801], 0u);
  EXPECT_EQ(Memory::Read32(0x80100000), 0x42u);
  EXPECT_EQ(g_materializeCalls, 1);

  // Two reads in one unit: resolving one keeps the unit covered for the other.
  Memory::RegisterDeferredRead(0x80200000, 0x10, MaterializePage, nullptr);
  Memory::RegisterDeferredRead(0x80280000, 0x10, MaterializePage, nullptr);
  // Resolves only the first range; 0x80280000 is still pending in unit 0x802, so its fast path
  // stays off until the rest is cleared.
  Memory::Read32(0x80200000);
  EXPECT_EQ(MemoryInline::g_fullReadablePageBias[0x802], 0u);
  Memory::ClearDeferredReads();
  EXPECT_EQ(MemoryInline::g_fullReadablePageBias[0x802], MemoryInline::g_fullPageBias[0x802]);

  Memory::RegisterDeferredRead(0x80300000, 0x10, FailMaterialize, nullptr);
  // The violation names the address that was read, 0x80300004, not the start of the range.
  const auto e = CatchViolation([] { Memory::Read32(0x80300004); });
  EXPECT_EQ(e.reason, "deferred read materialization failed");
  EXPECT_EQ(e.address, 0x80300004u);
  EXPECT_EQ(e.size, 4u);
}

TEST(MemoryExecutableGuard, PartlyGuardedUnitKeepsItsOtherPagesFast) {
  const uint32_t guarded = 0x80505000;
  // The guard has one entry per 4 KiB page (0x80505) and one per 1 MiB unit (0x805). The writable
  // tables are derived from them, so a change takes effect there only after the refresh.
  RecompMod::g_executableWriteGuardPages[guarded >> 12] = 1;
  RecompMod::g_executableWriteGuardCoarsePages[guarded >> 20] = 1;
  Memory::RefreshWritableFastPathsForExecutableRanges();
  EXPECT_EQ(MemoryInline::g_fullWritablePageBias[0x805], 0u);
  ASSERT_NE(MemoryInline::g_sparseWritablePageTables[0x805], nullptr);
  // WriteTarget gives the host address for a fast store of that many bytes, or null when the slow
  // path has to decide.
  EXPECT_NE(MemoryInline::WriteTarget<4>(0x80504000), nullptr);
  EXPECT_EQ(MemoryInline::WriteTarget<4>(0x80505000), nullptr);
  EXPECT_EQ(MemoryInline::WriteTarget<4>(0x80504FFE), nullptr);  // its last bytes are guarded
  EXPECT_EQ(MemoryInline::WriteTarget<1>(0x80505FFF), nullptr);
  EXPECT_NE(MemoryInline::WriteTarget<1>(0x80506000), nullptr);
  // The guard accepts every write in this build, so the store still lands.
  Memory::Write32(0x80505000, 0x600DF00D);
  EXPECT_EQ(Memory::Read32(0x80505000), 0x600DF00Du);
  // Both levels are cleared before the refresh, which then drops the per-page table and restores
  // the bias of the whole unit.
  RecompMod::g_executableWriteGuardPages[guarded >> 12] = 0;
  RecompMod::g_executableWriteGuardCoarsePages[guarded >> 20] = 0;
  Memory::RefreshWritableFastPathsForExecutableRanges();
  EXPECT_EQ(MemoryInline::g_sparseWritablePageTables[0x805], nullptr);
  EXPECT_EQ(MemoryInline::g_fullWritablePageBias[0x805], MemoryInline::g_fullPageBias[0x805]);
}

// Last: Reset empties the tables; a second Init of the same layout zero-fills.
TEST(MemoryZLifecycle, ResetThenInitAgain) {
  // A nonzero value, so that the zero read after the second Init proves fresh memory.
  Memory::Write32(0x80001000, 0xFFFFFFFF);
  Memory::Reset();
  EXPECT_TRUE(Memory::DescribeRegions().empty());
  EXPECT_EQ(MemoryInline::g_fullPageBias[0x800], 0u);
  EXPECT_FALSE(Memory::Contains(0x80001000, 4));
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(Memory::Read32(0x80001000), Memory::AccessViolation);
  ::testing::internal::GetCapturedStderr();
  Memory::Init(Memory::Config::WiiDefaults());
  EXPECT_EQ(Memory::DescribeRegions().size(), 9u);
  EXPECT_EQ(Memory::Read32(0x80001000), 0u);
  EXPECT_EQ(Memory::Read32(0x80003000), 0u);
}
