// What guest memory needs of the recomp-mod registry, kept below the layers
// that use it: the translated function the calling thread runs, the pages of
// the guarded executable ranges, and the mods' memory reservations. The
// registry itself (runtime/disc/recomp_mod.h) fills these in and installs the
// executable-write check when it guards its first range.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace RecompMod {

extern thread_local constinit uint32_t g_currentTranslatedExecutionAddress;
uint32_t CurrentTranslatedExecutionAddress();

// One byte per 4 KiB / 64 KiB / 1 MiB guest page; non-zero = guarded. Never cleared.
extern uint8_t g_executableWriteGuardPages[1u << 20];
extern uint8_t g_executableWriteGuardMidPages[1u << 16];
extern uint8_t g_executableWriteGuardCoarsePages[1u << 12];
extern bool g_executableWriteGuardEnabled;

// False means the caller performs the store itself; a forbidden write does not
// return. False while nothing is guarded.
bool HandleExecutableWrite(uint32_t address, uint64_t size, uint64_t value);
using ExecutableWriteCheck = bool (*)(uint32_t address, uint64_t size, uint64_t value);
void InstallExecutableWriteCheck(ExecutableWriteCheck check);

struct MemoryReservation {
  uint32_t begin;
  uint32_t end;  // exclusive
  std::string name;
};
void RegisterMemoryReservation(uint32_t begin, uint32_t end, const char* name);
std::vector<MemoryReservation>& MemoryReservations();

}  // namespace RecompMod
