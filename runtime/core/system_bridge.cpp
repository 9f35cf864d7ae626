/*
 * Brings guest memory to the state the game starts from. Initialize sets the order: map memory,
 * seed the low-memory words, load the image sections, prepare the persistent context.
 * SeedLowMemDefaults works out the sizes and the arena top, has LowMemSeeds build the rows, and
 * writes those that apply. The disc root is shared through a function-local static and has to be
 * set before InitializeDataSections reads it.
 */
#include "runtime/core/system_bridge.h"

#include <cstdio>
#include <string>

#include "runtime/core/game_identity.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/logic_dol.h"
#include "runtime/core/memory.h"
#include "runtime/core/runtime_product.h"
#include "runtime/platform/mod_memory.h"

// Both stay 0 when the configuration has no MEM2.
uint32_t g_dvdFstReservedBase = 0;
uint32_t g_dvdFstReservedSize = 0;

namespace SystemBridge {

namespace {

std::filesystem::path& DiscRoot() {
  // A local static is built on first use, so callers don't depend on the initialisation order of
  // globals in other translation units.
  static std::filesystem::path root;
  return root;
}

// Packs four characters most significant first, the order in which guest memory holds them: "GZ9E"
// becomes 0x475A3945. The array size of 5 counts the terminator and turns away literals of another
// length.
constexpr uint32_t Ascii(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint8_t(s[3]);
}

uint32_t RegionSize(const Memory::Config& config, const char* name) {
  for (const Memory::RegionConfig& r : config.regions)
    if (r.name == name) return static_cast<uint32_t>(r.size);
  // A region that is not configured counts as size 0, which makes LowMemSeeds leave out its rows.
  return 0;
}

}  // namespace

void SetDiscRoot(const std::filesystem::path& root) { DiscRoot() = root; }
std::filesystem::path GetDiscRoot() { return DiscRoot(); }

// Builds the table without touching guest memory. Rows marked true overwrite what is there; the
// others give way to a nonzero word.
std::vector<LowMemSeed> LowMemSeeds(uint32_t mem1, uint32_t mem2, uint32_t arenaHigh, uint32_t productKind) {
  const uint32_t gameCode = Ascii("GZ9E");
  std::vector<LowMemSeed> seeds = {
      {0x80000000, gameCode, false},
      {0x80000004, uint32_t('4') << 24 | uint32_t('W') << 16, false},  // maker code, disc 0, version 0
      {0x80003180, gameCode, false},
      {0x80003194, gameCode, false},
      {0x80003188, 0x0035161F, false},  // firmware the title requires: IOS 53, revision 0x161F
  };
  if (productKind == 1) seeds.push_back({0x800017D8, 0x00000001, true});
  seeds.insert(seeds.end(), {
                                {0x800000F8, 0x09A7EC80, false},  // bus clock, 162 MHz
                                {0x800000FC, 0x1CF7C580, false},  // processor clock, 486 MHz
                                {0x80003140, 0x0035161F, false},
                                {0x80003144, 0x00030110, false},
                            });
  if (mem1) {
    seeds.insert(seeds.end(), {
                                  {0x80000028, mem1, true},
                                  {0x80000030, kArenaLow, true},
                                  {0x80000034, arenaHigh, true},
                                  {0x800000F0, mem1, true},
                                  {0x80003100, mem1, true},
                                  {0x80003104, mem1, true},
                                  {0x80003108, 0x80000000u + mem1, true},
                                  {0x8000310C, kArenaLow, true},
                                  {0x80003110, arenaHigh, true},
                              });
  }
  if (mem2) {
    const uint32_t base = 0x90000000u;
    seeds.insert(seeds.end(), {
                                  {0x80003118, mem2, true},
                                  {0x8000311C, mem2, true},
                                  {0x80003120, base + mem2 - 0x20000, true},
                                  {0x80003124, 0x90000800, true},
                                  {0x80003128, base + mem2 - 0x240000, true},
                                  {0x80003130, base + mem2 - 0x40000, true},
                                  {0x80003134, base + mem2 - 0x20000, true},
                                  {0x80003138, 0x00000002, true},  // Hollywood revision
                                  {0x80003148, base + mem2 - 0x20000, true},
                                  {0x8000314C, base + mem2, true},
                              });
  }
  return seeds;
}

void SeedLowMemDefaults(const Memory::Config& config) {
  const uint32_t mem1 = RegionSize(config, "MEM1");
  const uint32_t mem2 = RegionSize(config, "MEM2");

  uint32_t arenaHigh = kArenaHighStart;
  for (const RecompMod::MemoryReservation& r : RecompMod::MemoryReservations()) {
    // A reservation counts if it begins inside the current arena and ends by 0x81800000. The arena
    // top then drops to its start, so of 0x81600000 and 0x81500000 the lower one remains, in
    // whichever order they come.
    if (r.begin < kArenaLow || r.begin >= arenaHigh || r.end > 0x81800000u) continue;
    std::fprintf(stderr, "[mod] Reserved MEM1 range 0x%08X-0x%08X for %s; MEM1 arena hi now 0x%08X\n", r.begin,
                 r.end, r.name.c_str(), r.begin);
    arenaHigh = r.begin;
  }
  if (mem2) {
    g_dvdFstReservedSize = 0x200000;
    // With 64 MiB of MEM2 the block runs from 0x93DC0000 to 0x93FC0000; these are the values
    // LowMemSeeds puts at 0x80003128 and 0x80003130.
    g_dvdFstReservedBase = 0x90000000u + mem2 - 0x240000;
  }

  int count = 0;
  for (const LowMemSeed& seed : LowMemSeeds(mem1, mem2, arenaHigh, RuntimeProduct::Active().kind)) {
    // A zero value is not worth a write, and a word outside mapped memory is passed over instead
    // of failing.
    if (seed.value == 0 || !Memory::Contains(seed.address, 4)) continue;
    if (!seed.always && Memory::Read32(seed.address) != 0) continue;
    Memory::Write32(seed.address, seed.value);
    ++count;
  }
  if (count) std::fprintf(stderr, "[runtime] Seeded %d low-memory default(s)\n", count);
  if (count && mem2)
    std::fprintf(stderr, "[runtime] MEM2 defaults active -> size=%u MB, arena 0x%08X - 0x%08X\n",
                 Memory::Read32(0x8000311C) >> 20, Memory::Read32(0x80003124), Memory::Read32(0x80003128));
}

void Initialize() {
  const Memory::Config config = Memory::Config::WiiDefaults();
  // Memory has to be mapped first, as the seeding tests and writes guest addresses and the section
  // loader asks for pointers into them.
  Memory::Init(config);
  SeedLowMemDefaults(config);
  std::fprintf(stderr, "[runtime] Initializing data sections from embedded DOL/REL data\n");
  InitializeDataSections();
  InitializePersistentCpuContext();
}

}  // namespace SystemBridge

void InitializeDataSections() {
  // Runs the load once per process, so a later call can't overwrite data the guest has changed
  // since.
  static bool done = false;
  if (done) return;
  done = true;
  const LogicDol::GameIdentity identity{kLogicDolSha256,
                                        {kExpectedLogicAllocCallWord, kExpectedLogicFreeCallWord}};
  LogicDol::Image image = LogicDol::Prepare(SystemBridge::DiscRoot(), identity);
  // The loader reaches guest memory through these two callbacks alone: one tests that a range is
  // mapped, the other yields the host pointer to fill.
  LogicImage::LoadSections(
      image.bytes, [](uint32_t a, uint64_t n) { return Memory::Contains(a, n); },
      [](uint32_t a, uint64_t n) { return Memory::GetPointer(a, n); });
  std::fprintf(stderr, "[runtime] [disc] loaded game code and data from %s\n", image.path.c_str());
  std::fflush(stderr);
}
