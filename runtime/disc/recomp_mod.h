// The recomp-mod registry as the execution core sees it: the running translated
// function, the executable-write guard tables and memory reservations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace RecompMod {

extern thread_local constinit uint32_t g_currentTranslatedExecutionAddress;
uint32_t CurrentTranslatedExecutionAddress();

// One byte per 4 KiB guest page / per 1 MiB guest page; non-zero = guarded.
extern uint8_t g_executableWriteGuardPages[1u << 20];
extern uint8_t g_executableWriteGuardCoarsePages[1u << 12];
extern bool g_executableWriteGuardEnabled;

// False means the caller performs the store itself.
bool HandleExecutableWrite(uint32_t address, uint64_t size, uint64_t value);
void RegisterExecutableRange(uint32_t begin, uint32_t end, const char* name);

struct MemoryReservation {
  uint32_t begin;
  uint32_t end;  // exclusive
  std::string name;
};
std::vector<MemoryReservation>& MemoryReservations();
void RegisterMemoryReservation(uint32_t begin, uint32_t end, const char* name);

// Mod-registry contributions to the disc overlays; nothing registers any in this build.
std::vector<std::string> DvdOverlayRoots();
std::string RiivolutionXml();
struct RiivolutionOptionSelection {
  std::string section;
  std::string option;
  uint32_t choice = 0;
};
std::vector<RiivolutionOptionSelection> RiivolutionOptionSelections();

}  // namespace RecompMod
