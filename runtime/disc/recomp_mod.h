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

}  // namespace RecompMod
