// Least form: nothing registers executable ranges or reservations in this build,
// so the guard tables stay zero and every write is the caller's to perform.
#include "runtime/disc/recomp_mod.h"

namespace RecompMod {

thread_local constinit uint32_t g_currentTranslatedExecutionAddress = 0;
uint32_t CurrentTranslatedExecutionAddress() { return g_currentTranslatedExecutionAddress; }

uint8_t g_executableWriteGuardPages[1u << 20] = {};
uint8_t g_executableWriteGuardCoarsePages[1u << 12] = {};
bool g_executableWriteGuardEnabled = false;

bool HandleExecutableWrite(uint32_t, uint64_t, uint64_t) { return false; }
void RegisterExecutableRange(uint32_t, uint32_t, const char*) {}

std::vector<MemoryReservation>& MemoryReservations() {
  static std::vector<MemoryReservation> reservations;
  return reservations;
}
void RegisterMemoryReservation(uint32_t begin, uint32_t end, const char* name) {
  MemoryReservations().push_back({begin, end, name ? name : ""});
}

std::vector<std::string> DvdOverlayRoots() { return {}; }
std::string RiivolutionXml() { return {}; }
std::vector<RiivolutionOptionSelection> RiivolutionOptionSelections() { return {}; }

}  // namespace RecompMod
