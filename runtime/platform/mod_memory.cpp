/*
 * Holds state shared between guest memory and the mod registry: a per-thread execution address,
 * write-guard page tables and memory reservations. An executable write reaches the installed check
 * only if its size is non-zero and the guard is enabled.
 */
#include "runtime/platform/mod_memory.h"

#include <mutex>

namespace RecompMod {

thread_local constinit uint32_t g_currentTranslatedExecutionAddress = 0;
uint32_t CurrentTranslatedExecutionAddress() { return g_currentTranslatedExecutionAddress; }

// The three tables each span the 32-bit address space: 0x82345678 falls in fine page 0x82345, mid
// page 0x8234 and coarse page 0x823.
uint8_t g_executableWriteGuardPages[1u << 20] = {};
uint8_t g_executableWriteGuardMidPages[1u << 16] = {};
uint8_t g_executableWriteGuardCoarsePages[1u << 12] = {};
bool g_executableWriteGuardEnabled = false;

namespace {

constinit ExecutableWriteCheck g_check = nullptr;

std::mutex& ReservationMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

bool HandleExecutableWrite(uint32_t address, uint64_t size, uint64_t value) {
  if (size == 0 || !g_executableWriteGuardEnabled || !g_check) return false;
  return g_check(address, size, value);
}

void InstallExecutableWriteCheck(ExecutableWriteCheck check) { g_check = check; }

void RegisterMemoryReservation(uint32_t begin, uint32_t end, const char* name) {
  if (begin >= end) return;
  const std::string n = name ? name : "";
  std::lock_guard lock(ReservationMutex());
  // Only an exact repeat of range and name is dropped; overlapping reservations are kept.
  for (const MemoryReservation& r : MemoryReservations())
    if (r.begin == begin && r.end == end && r.name == n) return;
  MemoryReservations().push_back({begin, end, n});
}

// Returned without the lock, so do not iterate while another thread may register: push_back can
// move the entries.
std::vector<MemoryReservation>& MemoryReservations() {
  static std::vector<MemoryReservation> reservations;
  return reservations;
}

}  // namespace RecompMod
