// Every test program is linked with these weak stand-ins of what a guest
// program defines, so that whichever runtime objects the linker happens to pull
// in always link. A test that is its own guest program defines them itself.
#include "runtime/core/contract.h"
#include "runtime/core/guest_entry_points.h"

__attribute__((weak)) extern const char kLogicDolSha256[65] =
    "0000000000000000000000000000000000000000000000000000000000000000";
__attribute__((weak)) extern const uint32_t kExpectedLogicAllocCallWord = 0;
__attribute__((weak)) extern const uint32_t kExpectedLogicFreeCallWord = 0;

__attribute__((weak)) void func_80011C1C(CpuContext* ctx) { ReportMissingCpuTarget(0x80011C1C, ctx); }
__attribute__((weak)) void func_8014B0AC(CpuContext* ctx) { ReportMissingCpuTarget(0x8014B0AC, ctx); }
__attribute__((weak)) void func_8014FD08(CpuContext* ctx) { ReportMissingCpuTarget(0x8014FD08, ctx); }
