// Registers the DVD replacements and the reset button's at this game's guest
// addresses.
#include "runtime/core/abi_trampoline.h"
#include "runtime/core/native_registration.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/translated_function_registry.h"
#include "runtime/disc/dvd_replacements.h"
#include "runtime/os/reset_button.h"

namespace {

#define ROW CORVATH_NATIVE_ROW

// Each row ties a guest address to the host function that stands in for it. The address in a
// function's name is not the one it is bound to: DVDInit_8015EA1C sits at 0x8015298C, so go by the
// row.
const NativeRegistrationRow kRows[] = {
    ROW(0x8014EE80, OSGetResetButtonState_Gc, 0),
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

// Its initialiser does the registering during static initialisation, and it must stay below kRows,
// which it reads.
const bool kRegistered = RegisterNativeRows(kRows);

}  // namespace

// Under the translated functions' names, for direct calls of translated code.
void func_8015298C(CpuContext* ctx) { AbiRawCpuThunk<&DVDInit_8015EA1C>::Invoke(ctx); }
// From here on each name carries its row's address. Row and definition must name the same
// replacement, or a direct call and a call by address would run different code; the reset button's
// row has no definition here.
void func_80152898(CpuContext* ctx) { AbiRawCpuThunk<&DVD__ReadAsyncPrio_HLE_8015e74c>::Invoke(ctx); }
void func_80154574(CpuContext* ctx) { AbiRawCpuThunk<&DVD__ReadAbsAsyncPrio_HLE_801628cc>::Invoke(ctx); }
void func_80152110(CpuContext* ctx) { AbiRawCpuThunk<&DVDLowInquiry_80165A30>::Invoke(ctx); }
void func_80151F54(CpuContext* ctx) { AbiRawCpuThunk<&DVDLowReadDiskID_80164AAC>::Invoke(ctx); }
void func_801548B0(CpuContext* ctx) { AbiRawCpuThunk<&DVDInquiryAsync_Gc>::Invoke(ctx); }
void func_80154720(CpuContext* ctx) { AbiRawCpuThunk<&DVDReadDiskID_Gc>::Invoke(ctx); }
void func_80154E70(CpuContext* ctx) { AbiRawCpuThunk<&DVDCheckDisk_Gc>::Invoke(ctx); }
void func_80154A10(CpuContext* ctx) { AbiRawCpuThunk<&DVDGetDriveStatus_Gc>::Invoke(ctx); }
void func_80151BFC(CpuContext* ctx) { AbiRawCpuThunk<&DVDLowRead_80166330>::Invoke(ctx); }
