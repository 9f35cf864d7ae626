// The recomp-mod registry: what code built into the runtime as a mod may
// register (initialisers, overlay roots, a Riivolution document and choices,
// memory reservations, guarded executable ranges), the executable-write guard,
// and which translated function the calling thread is running.
#pragma once

#include <cstdint>
#include <optional>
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

struct MemoryReservation {
  uint32_t begin;
  uint32_t end;  // exclusive
  std::string name;
};
struct ExecutableRange {
  uint32_t begin;
  uint32_t end;  // exclusive
  std::string name;
};
struct RiivolutionOptionSelection {
  std::string section;  // empty: any section
  std::string option;
  uint32_t choice = 0;
};
using Initializer = void (*)();

void RegisterMemoryInitializer(Initializer fn);
void RegisterPostRelInitializer(Initializer fn);
void RegisterDvdOverlayRoot(const std::string& root);
void RegisterRiivolutionXml(const char* path);
void RegisterRiivolutionOption(const char* section, const char* option, uint32_t choice);
void RegisterMemoryReservation(uint32_t begin, uint32_t end, const char* name);
void RegisterExecutableRange(uint32_t begin, uint32_t end, const char* name);

void RunMemoryInitializers();
void RunPostRelInitializers();

const std::vector<std::string>& DvdOverlayRoots();
const std::string& RiivolutionXml();
const std::vector<RiivolutionOptionSelection>& RiivolutionOptionSelections();
std::vector<MemoryReservation>& MemoryReservations();
std::vector<ExecutableRange> ExecutableRanges();  // a copy, for reports and tests

// False means the caller performs the store itself; a forbidden write does not return.
bool HandleExecutableWrite(uint32_t address, uint64_t size, uint64_t value);
void CheckExecutableWrite(uint32_t address, uint64_t size, uint64_t value);
[[noreturn]] void ReportForbiddenExecutableWrite(uint32_t address, uint64_t size, uint64_t value,
                                                 const ExecutableRange& range);

}  // namespace RecompMod
