// A developer aid that samples the game thread once a millisecond for a while
// and reports which translated functions it was in. Switched on by
// PIRROW_PROFILE ("delay:duration" in seconds) or, without that variable, by
// the first line of profile.txt beside the executable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace GuestProfiler {

// Called on the game thread from frame presentation and the reset-button
// poll; the first call evaluates the trigger and may start the sampler.
void OnFramePresented();

// The sampler's thread body; thread is a ThreadSampler::Target.
void Run(void* thread, double delaySeconds, double durationSeconds);

// True once the sampler has written its report.
bool ReportWritten();

namespace detail {

// One entry of the translated-function table.
struct TableEntry {
  uint64_t host;
  uint32_t guest;
};

struct Report {
  std::vector<TableEntry> table;  // ascending host addresses
  uint64_t exeBase = 0, exeEnd = 0;
  std::string (*moduleName)(uint64_t address) = nullptr;  // "[name]" or "[?]"
};

// The report text from the sampled stacks (innermost first) and the
// innermost-frame counts; what Run prints to standard error.
std::string FormatReport(const Report& report, const std::vector<std::vector<uint64_t>>& stacks,
                         const std::vector<std::pair<uint64_t, uint32_t>>& innermostCounts, uint32_t samples);
// One line of profile_stacks.txt.
std::string FormatStackLine(const Report& report, const std::vector<uint64_t>& stack);

}  // namespace detail
}  // namespace GuestProfiler
