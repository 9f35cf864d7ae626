// Until the alarm code lands: no alarm is ever due.
#include "runtime/os/alarms.h"

namespace OsHleInternal {
bool ProcessAlarmQueue(CpuContext*, int) { return false; }
uint64_t NextAlarmTicks() { return ~0ull; }
}  // namespace OsHleInternal
