// The SDK's time calls: the 64-bit time base and guest system time (the time
// base plus the guest's offset at 0x800030D8).
#pragma once

#include <cstdint>

struct CpuContext;

inline constexpr uint32_t kOsSystemTimeOffset = 0x800030D8;

namespace OsHleInternal {
uint64_t ReadSystemTime();
}

// r3 = upper, r4 = lower word of the time base; nothing without a context.
void OS__GetTime_HLE(CpuContext* ctx);
// System time in r3:r4 of the current context; returns the upper word.
uint32_t OS____GetSystemTime_801aad7c();
