// Registers the DVD replacements, with the audio, ARAM, reset and visibility
// entries that share this table, at this game's guest addresses.
#include "runtime/audio/audio_replacements.h"
#include "runtime/core/abi_trampoline.h"
#include "runtime/core/native_registration.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/translated_function_registry.h"
#include "runtime/disc/dvd_replacements.h"
#include "runtime/os/reset_button.h"
#include "runtime/video/game_hooks.h"

namespace {

constexpr uint32_t kSavesF14ToF31 = kFprMaskUsableBits;

#define ROW CORVATH_NATIVE_ROW

const NativeRegistrationRow kRows[] = {
    ROW(0x8014A724, OSInitAudioSystem_801A1358, 0),
    ROW(0x8014A8E0, OSStopAudioSystem_801A1520, 0),
    ROW(0x80148C0C, AIInit_801240b0, 0),
    ROW(0x80161920, DSPInit_8015d444, 0),
    ROW(0x801619E4, DSPCheckInit_8015d504, 0),
    ROW(0x801619EC, DSPAddTask_8015d50c, 0),
    ROW(0x80162138, __DSP_boot_task_8015dc60, 0),
    ROW(0x8015C70C, __AXOutInitDSP_801269bc, kSavesF14ToF31),
    ROW(0x80148854, AIInitDMA_80123fcc, 0),
    ROW(0x80148810, AIRegisterDMACallback_80123f88, 0),
    ROW(0x801488DC, AIStartDMA_80124048, 0),
    ROW(0x8016190C, DSPSendMailToDSP_8015d430, 0),
    ROW(0x801618D4, DSPCheckMailToDSP_8015d3fc, 0),
    ROW(0x801618E4, DSPCheckMailFromDSP_8015d40c, 0),
    ROW(0x801618F4, DSPReadMailFromDSP_8015d41c, 0),
    ROW(0x80161A5C, DSPAssertTask_8015d57c, 0),
    ROW(0x8014EE80, OSGetResetButtonState_Gc, 0),
    ROW(0x801596B4, ARInit_Gc, 0),
    ROW(0x80159778, ARGetBaseAddress_Gc, 0),
    ROW(0x80159780, ARGetSize_Gc, 0),
    ROW(0x80159544, ARRegisterDMACallback_Gc, 0),
    ROW(0x80159588, ARGetDMAStatus_Gc, 0),
    ROW(0x801595C4, ARStartDMA_Gc, 0),
    ROW(0x8015B1F4, ARQInit_Gc, 0),
    ROW(0x8015B264, ARQPostRequest_Gc, 0),
    ROW(0x801047DC, TarvikPvs_FindCameraRegion, kSavesF14ToF31),
    ROW(0x8015298C, DVDInit_8015EA1C, 0),
    ROW(0x80152898, DVD__ReadAsyncPrio_HLE_8015e74c, 0),
    ROW(0x80154574, DVD__ReadAbsAsyncPrio_HLE_801628cc, 0),
    ROW(0x80152110, DVDLowInquiry_80165A30, 0),
    ROW(0x80151F54, DVDLowReadDiskID_80164AAC, 0),
    ROW(0x801548B0, DVDInquiryAsync_Gc, 0),
    ROW(0x80154720, DVDReadDiskID_Gc, 0),
    ROW(0x80154E70, DVDCheckDisk_Gc, 0),
    ROW(0x80154A10, DVDGetDriveStatus_Gc, 0),
    ROW(0x80151BFC, DVDLowRead_80166330, 0),
};
#undef ROW

const bool kRegistered = RegisterNativeRows(kRows);

}  // namespace

// Under the translated functions' names, for direct calls of translated code.
void func_8015298C(CpuContext* ctx) { AbiRawCpuThunk<&DVDInit_8015EA1C>::Invoke(ctx); }
void func_80152898(CpuContext* ctx) { AbiRawCpuThunk<&DVD__ReadAsyncPrio_HLE_8015e74c>::Invoke(ctx); }
void func_80154574(CpuContext* ctx) { AbiRawCpuThunk<&DVD__ReadAbsAsyncPrio_HLE_801628cc>::Invoke(ctx); }
void func_80152110(CpuContext* ctx) { AbiRawCpuThunk<&DVDLowInquiry_80165A30>::Invoke(ctx); }
void func_80151F54(CpuContext* ctx) { AbiRawCpuThunk<&DVDLowReadDiskID_80164AAC>::Invoke(ctx); }
void func_801548B0(CpuContext* ctx) { AbiRawCpuThunk<&DVDInquiryAsync_Gc>::Invoke(ctx); }
void func_80154720(CpuContext* ctx) { AbiRawCpuThunk<&DVDReadDiskID_Gc>::Invoke(ctx); }
void func_80154E70(CpuContext* ctx) { AbiRawCpuThunk<&DVDCheckDisk_Gc>::Invoke(ctx); }
void func_80154A10(CpuContext* ctx) { AbiRawCpuThunk<&DVDGetDriveStatus_Gc>::Invoke(ctx); }
void func_80151BFC(CpuContext* ctx) { AbiRawCpuThunk<&DVDLowRead_80166330>::Invoke(ctx); }
