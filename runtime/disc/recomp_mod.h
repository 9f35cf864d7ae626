// The recomp-mod registry: what code built into the runtime as a mod may
// register (initialisers, overlay roots, a Riivolution document and choices,
// memory reservations, guarded executable ranges), the executable-write guard,
// and which translated function the calling thread is running.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/platform/mod_memory.h"

namespace RecompMod {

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
void RegisterExecutableRange(uint32_t begin, uint32_t end, const char* name);

void RunMemoryInitializers();
void RunPostRelInitializers();

const std::vector<std::string>& DvdOverlayRoots();
const std::string& RiivolutionXml();
const std::vector<RiivolutionOptionSelection>& RiivolutionOptionSelections();
std::vector<ExecutableRange> ExecutableRanges();  // a copy, for reports and tests

void CheckExecutableWrite(uint32_t address, uint64_t size, uint64_t value);
[[noreturn]] void ReportForbiddenExecutableWrite(uint32_t address, uint64_t size, uint64_t value,
                                                 const ExecutableRange& range);

}  // namespace RecompMod
