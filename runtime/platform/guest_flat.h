// The flat guest address space: one reservation at kGuestFlatBase covering the
// 32-bit guest space, one shared backing store per mirror group mapped at every
// mirror, an untouchable hardware-register window, and a fault handler that
// turns faults of translated code back into guest-level decisions.
#pragma once

#include <cstdint>
#include <vector>

namespace GuestFlat {

struct RegionRequest {
  uint32_t base;  // multiple of 64 KiB
  uint64_t size;  // 0: ignored
  uint32_t kind;  // 0 own store, 1 MEM1 group, 2 MEM2 group
};

struct FaultCounters {
  uint32_t mmio;             // faults in the hardware-register window
  uint32_t efb;              // faults resolved as deferred reads
  uint32_t xguard;           // write faults on executable-protected pages
  uint32_t unmapped;         // touches of unbacked addresses
  uint32_t unmappedRegions;  // 64 KiB blocks committed for them
};

// Throws std::runtime_error on failure. Mapped once per process; a second call
// with the same layout zero-fills every store.
void Initialize(const std::vector<RegionRequest>& requests);
bool IsActive();
// Alias-view pointer of a guest address, null when no region maps it.
const void* HostPointer(uint32_t address);

void ProtectDeferredRange(uint32_t address, uint64_t size);
void UnprotectDeferredRange(uint32_t address, uint64_t size);
void RegisterExecutableRange(uint32_t begin, uint32_t end);

FaultCounters Counters();

// Classifies one host fault; true when the faulting instruction may run again.
bool HandleAccessViolation(void* hostAddress, bool isWrite);
// The shut-down summary; only the first call of the process prints.
void LogFaultSummary();

// The fault handler runs on a per-thread alternate stack; threads that run
// guest code call this once (Initialize does it for its own thread).
void EnsureFaultStackForThisThread();

// What the fault handler needs of the guest memory above it; guest memory
// installs these before it maps the space. Absent parts are skipped.
struct GuestRegisters {
  uint32_t pc, lr, r1;
};
struct Hooks {
  // Materialises the deferred reads of [address, address + size).
  bool (*resolveDeferredReads)(uint32_t address, uint64_t size);
  // The registers of the guest code the faulting thread runs; false when none.
  bool (*currentRegisters)(GuestRegisters* out);
  // Dumps the guest register state of that code to standard error.
  void (*dumpGuestState)();
};
void InstallHooks(const Hooks& hooks);
const Hooks& InstalledHooks();

}  // namespace GuestFlat
