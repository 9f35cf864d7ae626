// Guest start-up: the guest machine brought to the state in which the game's
// entry point can run (memory mapped, low-memory globals seeded, the game
// image loaded, the persistent context prepared).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace Memory {
struct Config;
}

// The disc layer publishes its synthetic file-system table here when it fits.
extern uint32_t g_dvdFstReservedBase;
extern uint32_t g_dvdFstReservedSize;

namespace SystemBridge {

inline constexpr uint32_t kArenaHighStart = 0x81700000;  // also the entry's stack pointer
inline constexpr uint32_t kArenaLow = 0x8029F160;

struct LowMemSeed {
  uint32_t address;
  uint32_t value;
  bool always;  // false: only where the guest word is still 0
};

// The seed rows for a layout, in table order (rows absent for the layout left out).
std::vector<LowMemSeed> LowMemSeeds(uint32_t mem1Size, uint32_t mem2Size, uint32_t arenaHigh,
                                    uint32_t productKind);

void SeedLowMemDefaults(const Memory::Config& config);
void Initialize();

// Where InitializeDataSections finds the disc until the host shell's
// configuration provides it.
void SetDiscRoot(const std::filesystem::path& root);
std::filesystem::path GetDiscRoot();

}  // namespace SystemBridge

// Builds or reuses sys/main_logic.dol and loads its sections into guest memory.
void InitializeDataSections();
