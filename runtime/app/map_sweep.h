// Automated map sweep for the framework's first target game: given a map list
// (QXM_MAP_SWEEP_FILE), it waits for a stable scene, asks the guest to load
// each map in turn, checks that the requested map came up, dwells, logs a
// rendering audit and a report of the map's objects and animations, and ends
// the process with 0 (all sampled), 2 (timeout) or 3 (bad list, guest
// allocation failed). Without the variable Tick returns at once.
#pragma once

#include <cstdint>
#include <string>

struct CpuContext;

namespace QxmMapSweep {

// Called by the retrace step with the guest context and the frames presented.
void Tick(CpuContext* ctx, uint32_t presentedFrames);

// Runs the guest matrix functions on known inputs and logs each comparison;
// returns the number of mismatches (-1 when the guest block could not be had).
int RunMtxSelfTest(CpuContext* ctx);

// The current map's name as the guest records it; empty when there is none.
std::string CurrentMap();

// Flushes every output stream and ends the process at once with the status.
[[noreturn]] void Finish(int status);

namespace detail {
// The steady clock the sweep measures dwell and timeouts with, in
// nanoseconds; tests put a manual clock here before the first Tick.
void SetClock(int64_t (*nowNs)());
}  // namespace detail

}  // namespace QxmMapSweep
