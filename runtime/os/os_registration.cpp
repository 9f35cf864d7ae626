// The operating-system replacements take over their guest functions at this
// game's addresses, in one fixed order, during static construction.
#include "runtime/core/abi_trampoline.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/translated_function_registry.h"
#include "runtime/os/alarm_replacements.h"
#include "runtime/os/cache_ops.h"
#include "runtime/os/contexts.h"
#include "runtime/os/fatal_stops.h"
#include "runtime/os/guest_console.h"
#include "runtime/os/hardware_stubs.h"
#include "runtime/os/interrupts.h"
#include "runtime/os/os_registration.h"
#include "runtime/os/scheduler.h"
#include "runtime/os/thread_lifecycle.h"
#include "runtime/os/time_calls.h"

namespace {

// Third column of the table: a row carries either this mask or 0. The choice belongs to the
// individual replacement, so a new row needs its own decision and should not just copy its
// neighbour's.
constexpr uint32_t kSaves = kFprMaskUsableBits;

// Short local name for the shared row macro; it is undefined again right after the table so that
// it cannot leak into later code.
#define ROW CORVATH_NATIVE_ROW

}  // namespace

// Each row binds a guest address to a host function. The address in the first column is the one
// that counts: hexadecimal digits inside a function's name are not this game's address, as with
// OSSetAlarm_HLE_801a0870, which is bound at 0x80149F94. One function may serve several addresses,
// as Cache_Maintenance_Stub does for six. The mutex and message-queue replacements have no row
// here, so this table does not bind them. The earlier extern declaration in the header gives this
// const array external linkage; without it the name would be private to this source.
const OsRegistrationRow kOsRegistrations[] = {
    ROW(0x80149F94, OSSetAlarm_HLE_801a0870, kSaves),
    ROW(0x80149FFC, OS__SetPeriodicAlarm_801a08e0, kSaves),
    ROW(0x8014A9CC, DCInvalidateRange_801a1600, 0),
    ROW(0x8014A9F8, DCFlushRange_801a162c, 0),
    ROW(0x8014AA28, DCStoreRange_801a165c, 0),
    ROW(0x8014AA58, DCFlushRangeNoSync_801a168c, 0),
    ROW(0x8014A9B8, Cache_Maintenance_Stub, 0),
    ROW(0x8014AA84, Cache_Maintenance_Stub, 0),
    ROW(0x8014AAB8, Cache_Maintenance_Stub, 0),
    ROW(0x8014AAC8, Cache_Maintenance_Stub, 0),
    ROW(0x8014AADC, Cache_Maintenance_Stub, 0),
    ROW(0x8014ACFC, Cache_Maintenance_Stub, 0),
    ROW(0x8014B23C, OS__ClearContext_801a2098, 0),
    ROW(0x8014B044, OS__SetCurrentContext_801a1e70, 0),
    ROW(0x8014FE70, OS__GetCurrentThread_801a98b0_hle, 0),
    ROW(0x8014B12C, OS__LoadContext_801a1f58, kSaves),
    ROW(0x8014CC60, OSGetFontEncode_HLE_801b00a0, 0),
    ROW(0x8014CD44, OSLoadFont_HLE_801b0480, 0),
    ROW(0x8014D078, OSGetFontTexel_HLE, 0),
    ROW(0x8014FD08, OSInitAlarm_RecompModLateInit_801a961c, kSaves),
    ROW(0x8014C178, OSFatal_HLE_801a4ec4, kSaves),
    ROW(0x8017033C, SIInit_801b2de0, 0),
    ROW(0x80171138, HLE_SISetSamplingRate_801b3acc, 0),
    ROW(0x8014E3F8, OS____InitMemoryProtection_801a7dfc, 0),
    ROW(0x80149318, OS__GetConsoleType_8019f33c, 0),
    ROW(0x8014ED58, OSGetResetCode_801a8a50, 0),
    ROW(0x80149C48, OS____PSInit_801a04a0, 0),
    ROW(0x80011EC8, __init_hardware_80006348, 0),
    ROW(0x801490EC, PPCMfhid0_8012e574, 0),
    ROW(0x801490F4, PPCMthid0_8012e57c, 0),
    ROW(0x8014910C, PPCMtdec_8012e594, 0),
    ROW(0x80149114, PPCSync_8012e59c, 0),
    ROW(0x80149130, PPCMtmmcr0_8012e5b8, 0),
    ROW(0x80149138, PPCMtmmcr1_8012e5c0, 0),
    ROW(0x80149140, PPCMtpmc1_8012e5c8, 0),
    ROW(0x80149148, PPCMtpmc2_8012e5d0, 0),
    ROW(0x80149150, PPCMtpmc3_8012e5d8, 0),
    ROW(0x80149158, PPCMtpmc4_8012e5e0, 0),
    // Stands where the translated function would: its own invoke entry, kind "base translated".
    {0x801491A8, "PPCMfhid2_HLE_8012e630", &PPCMfhid2_HLE_8012e630,
     reinterpret_cast<const void*>(&PPCMfhid2_HLE_8012e630), kSaves, kTranslatedKindBase},
    ROW(0x801491B0, PPCMthid2_8012e638, kSaves),
    ROW(0x801491B8, PPCMtwpar_8012e64c, 0),
    ROW(0x801491C0, PPCDisableSpeculation_8012e654, 0),
    ROW(0x8014D9B4, OS__DisableInterrupts_801a65ac, 0),
    ROW(0x8014D9C8, OS__EnableInterrupts_801a65c0, 0),
    ROW(0x8014D9DC, OS__RestoreInterrupts_801a65d4, 0),
    ROW(0x8014DA30, OS____InterruptInit_801a661c, 0),
    ROW(0x8014DAA4, SetInterruptMask_801a66e0, 0),
    ROW(0x8014987C, OS__ExceptionInit_801a00e0, 0),
    ROW(0x80172488, EXIInit_80168fa0, 0),
    ROW(0x8014DA00, __OSSetInterruptHandler_801a65f8_hle, 0),
    ROW(0x8014DE04, __OSUnmaskInterrupts_801a69bc_hle, 0),
    ROW(0x8014DD7C, OS____MaskInterrupts_801a693c, 0),
    ROW(0x80171E9C, EXISelect_801689d0, 0),
    ROW(0x80171FC8, EXIDeselect_80168b00, 0),
    ROW(0x80171240, SetExiInterruptMask_80167e78, 0),
    ROW(0x80171334, EXIImm_80167f68, 0),
    ROW(0x80171630, EXIDma_80168288, 0),
    ROW(0x8017171C, EXISync_80168380, 0),
    ROW(0x80172750, EXIUnlock_80169260, 0),
    ROW(0x8014B5D4, OS__Report_801a25d0, kSaves),
    ROW(0x8014911C, PPCHalt_8012E5A4, 0),
    ROW(0x8014B674, OS__Panic_801A2660_Cpu, kSaves),
    ROW(0x8014EA9C, OSResetSystem, 0),
    ROW(0x801398C0, Exit_801AE58C, 0),
    ROW(0x80150160, SelectThread_801a9c08, kSaves),
    ROW(0x80150A94, OSWakeupThread_HLE_801aaaa4, kSaves),
    ROW(0x801509A8, OSSleepThread_HLE_801aa9b8, kSaves),
    ROW(0x801503F4, OSCancelThread_HLE_801aa1d4, kSaves),
    ROW(0x80150838, OSSuspendThread_HLE_801aa6a8, kSaves),
    ROW(0x801505B0, OSResumeThread_HLE_801aa58c, kSaves),
    ROW(0x80150C44, OS__GetTime_HLE, kSaves),
    ROW(0x80150C64, OS____GetSystemTime_801aad7c, 0),
};
#undef ROW

// The header declares the array without a size, so code that sees only the header cannot apply
// sizeof to it and needs this count to walk the rows.
const size_t kOsRegistrationCount = sizeof kOsRegistrations / sizeof kOsRegistrations[0];
// Fails the build when a row is added or dropped without changing this number, which catches an
// accidental edit to the table.
static_assert(sizeof kOsRegistrations / sizeof kOsRegistrations[0] == 72);

namespace {

// Defined for the side effect of its initialiser, which registers the rows during static
// construction. It must stay below the table: objects with dynamic initialisation in one source
// are initialised in order of definition, so the rows are ready by the time they are read here.
const bool kRegistered = RegisterNativeRows(kOsRegistrations);

}  // namespace

// Under the translated function's name, for direct calls of translated code.
void func_801503F4(CpuContext* ctx) { OSCancelThread_HLE_801aa1d4(ctx); }
