// The guest program that ostrevan links while generated/ holds no translation:
// it defines what the runtime links against (the runtime's own empty symbol
// map stands) and registers nothing, so start-up
// stops at the missing entry point. Without a translation there is no image to
// expect; when the build also makes the example disc, its identity is used so
// that start-up gets as far as the entry point.
#include "runtime/core/contract.h"
#include "runtime/core/guest_entry_points.h"

#if defined(CORVATH_EMPTY_GUEST_USES_EXAMPLE_DISC) && __has_include("example_guest/disc_identity.h")
#include "example_guest/disc_identity.h"
const char kLogicDolSha256[65] = EXAMPLE_DISC_SHA256;
const uint32_t kExpectedLogicAllocCallWord = ExampleDisc::kAllocCallWord;
const uint32_t kExpectedLogicFreeCallWord = ExampleDisc::kFreeCallWord;
#else
const char kLogicDolSha256[65] = "0000000000000000000000000000000000000000000000000000000000000000";
const uint32_t kExpectedLogicAllocCallWord = 0;
const uint32_t kExpectedLogicFreeCallWord = 0;
#endif

// Nothing registers these addresses, so a call is a missing target.
void func_80011C1C(CpuContext* ctx) { ReportMissingCpuTarget(0x80011C1C, ctx); }
void func_8014B0AC(CpuContext* ctx) { ReportMissingCpuTarget(0x8014B0AC, ctx); }
void func_8014FD08(CpuContext* ctx) { ReportMissingCpuTarget(0x8014FD08, ctx); }
