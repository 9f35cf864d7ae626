// Guest threads of the example guest for the OS tests.
#pragma once

#include <cstdint>

struct CpuContext;

namespace ExampleThreads {

inline constexpr uint32_t kRetraceWaiter = 0x80013000;
inline constexpr uint32_t kThreadEntry = 0x80013100;
inline constexpr uint32_t kSwitchCallback = 0x80013200;

// Guest words the functions leave their observations in.
inline constexpr uint32_t kWakeCount = 0x80013F00;
inline constexpr uint32_t kEntrySeen = 0x80013F10;  // r3, r1, r2, r13, current thread
inline constexpr uint32_t kSwitchLog = 0x80013F40;  // count, then {from, to} pairs

}  // namespace ExampleThreads

void func_80013000(CpuContext* ctx);
void func_80013100(CpuContext* ctx);
void func_80013200(CpuContext* ctx);
