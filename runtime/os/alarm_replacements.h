// Alarms without a decrementer: the guest's own alarm queue walked at safe
// points, the replacements of the SDK's alarm setters and PPCMtdec, and the
// bracket host code puts around guest callbacks it delivers itself.
#pragma once

#include <cstdint>

#include "runtime/os/alarms.h"

struct CpuContext;

// The small-data anchor guest alarm code runs with.
inline constexpr uint32_t kSda1Base = 0x8027E0C0;
inline constexpr uint32_t kAlarmQueueHead = kSda1Base - 0x44D8;  // head, then tail
inline constexpr uint32_t kAlarmInsert = 0x80149D44;
inline constexpr uint32_t kTimeToSystemTime = 0x80150CC8;

namespace OsAlarm {
inline constexpr uint32_t kHandler = 0;
inline constexpr uint32_t kTag = 4;
inline constexpr uint32_t kFire = 8;
inline constexpr uint32_t kPrev = 16;
inline constexpr uint32_t kNext = 20;
inline constexpr uint32_t kPeriod = 24;
inline constexpr uint32_t kStart = 32;
inline constexpr uint32_t kSize = 40;
}  // namespace OsAlarm

extern "C" bool OS_HLE_ProcessAlarms(int limit);
void OS_HLE_ProcessAlarmsDeferred(int limit);
void OS_HLE_BeginDeferredGuestCallbacks();
void OS_HLE_EndDeferredGuestCallbacks();

void OSSetAlarm_HLE_801a0870(CpuContext* ctx);
void OS__SetPeriodicAlarm_801a08e0(CpuContext* ctx);
void PPCMtdec_8012e594();
