// The guest program that ostrevan links while generated/ holds no translation:
// it defines what the runtime links against (the runtime's own empty symbol
// map stands) and registers nothing, so start-up
// stops at the disc check: without a translation there is no image to expect.
#include "runtime/core/contract.h"
#include "runtime/core/guest_entry_points.h"

// This game's digest belongs to its translation; without one no disc matches.
const char kLogicDolSha256[65] = "0000000000000000000000000000000000000000000000000000000000000000";
const uint32_t kExpectedLogicAllocCallWord = 0;
const uint32_t kExpectedLogicFreeCallWord = 0;

// Nothing registers these addresses, so a call is a missing target.
void func_80011C1C(CpuContext* ctx) { ReportMissingCpuTarget(0x80011C1C, ctx); }
void func_8014B0AC(CpuContext* ctx) { ReportMissingCpuTarget(0x8014B0AC, ctx); }
void func_8014FD08(CpuContext* ctx) { ReportMissingCpuTarget(0x8014FD08, ctx); }
