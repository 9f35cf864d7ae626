// What the scheduler's idle loop uses of the alarm code.
#pragma once

#include <cstdint>

struct CpuContext;

namespace OsHleInternal {
// Runs at most `limit` due alarms and the completion pumps; true when any work was done.
bool ProcessAlarmQueue(CpuContext* ctx, int limit);
// The head alarm's fire time on the time-base scale; all ones when none.
uint64_t NextAlarmTicks();
}  // namespace OsHleInternal
