// Hashes of guest RAM on the deterministic timeline: every N retraces one line
// "retrace ticks mem1-hash mem2-hash" goes to a log file, and at chosen
// retraces both RAM regions are written out whole, so that two runs can be
// compared line by line and the first divergence inspected. Switched on by
// PIRROW_DET_HASH ("path[:interval]") and PIRROW_DET_DUMP ("r1,r2,...").
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <utility>

namespace DetHash {

inline constexpr uint32_t kMem1Base = 0x80000000u;
inline constexpr uint64_t kMem1Size = 0x1800000u;
inline constexpr uint32_t kMem2Base = 0x90000000u;
inline constexpr uint64_t kMem2Size = 0x4000000u;

struct Settings {
  std::filesystem::path hashLogPath;  // empty: no hash lines
  uint32_t interval = 60;             // never 0
  std::set<uint32_t> dumpRetraces;
  std::filesystem::path dumpFolder;
};

// Built from the environment on first use; fixed for the process afterwards.
const Settings& GetSettings();

// Called by the retrace step, with the new retrace count, while the
// deterministic clock is on.
void OnRetrace(uint32_t retrace);

// (MEM1 hash, MEM2 hash): XXH3-64 of each region, 0 for a region not mapped.
std::pair<uint64_t, uint64_t> HashGuestMemory();

namespace detail {
// The settings the two variable values give (null: unset).
Settings ParseSettings(const char* hashValue, const char* dumpValue, const std::filesystem::path& userData);
}  // namespace detail

}  // namespace DetHash
