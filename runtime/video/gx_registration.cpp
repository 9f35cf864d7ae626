// The GX replacements' registration: one row per SDK function of this game,
// in registration order, each bound through its own thunk; and each
// replacement under the translated name of its address, which nothing calls.
#include "runtime/core/native_registration.h"
#include "runtime/video/gx_copy_replacements.h"
#include "runtime/video/gx_replacements.h"

// Binds guest addresses to native GX replacements in two parallel ways. The row table is handed to
// RegisterNativeRows while this unit's static objects are initialised. Below it, one function
// named after each row's address reaches the same replacement, nearly always through
// AbiRawCpuThunk, which stands between the guest CPU context and a replacement with ordinary typed
// parameters. Table and functions follow the same order, so a change on one side needs the
// matching change on the other.
struct CpuContext;

namespace {

// The address in a row is the key; the hexadecimal suffix in a replacement's name is a different
// address, and the gap between them varies. GX__SetDispCopySrc pairs 0x8016BF40 with 8016f438, a
// gap of 0x34F8, while GX__SetDispCopyDst has a gap of 0x3480. The two ranges also overlap: suffix
// 8016dc34 belongs to GX__ClearVtxDesc but falls between the rows for GX__SetTevIndirect and
// GX__SetIndTexCoordScale. Rows are not sorted by address: 0x8016C038 comes before 0x8016BFBC.
const NativeRegistrationRow kGxRows[] = {
    CORVATH_NATIVE_ROW(0x8016BF40, GX__SetDispCopySrc_8016f438, 0),
    CORVATH_NATIVE_ROW(0x8016C038, GX__SetDispCopyDst_8016f4b8, 0),
    CORVATH_NATIVE_ROW(0x8016BFBC, GX__SetTexCopySrc_8016f478, 0),
    CORVATH_NATIVE_ROW(0x8016C06C, GX__SetTexCopyDst_8016f4dc, 0),
    CORVATH_NATIVE_ROW(0x8016C594, GX__SetCopyFilter_8016fa40, 0),
    CORVATH_NATIVE_ROW(0x8016C79C, GX__SetDispCopyGamma_8016fc24, 0),
    CORVATH_NATIVE_ROW(0x8016C7B0, GX__CopyDisp_8016fc38, 0),
    CORVATH_NATIVE_ROW(0x8016C918, GX__CopyTex_8016fd74, 0),
    CORVATH_NATIVE_ROW(0x8016C450, GX__SetDispCopyYScale_HLE, 0),
    CORVATH_NATIVE_ROW(0x8016C218, GX__GetYScaleFactor_HLE, 0),
    CORVATH_NATIVE_ROW(0x8016EC0C, GX__CallDisplayList_80172f64, 0),
    CORVATH_NATIVE_ROW(0x8016DD9C, GX__SetNumIndStages_80171b38, 0),
    CORVATH_NATIVE_ROW(0x8016DC58, GX__SetIndTexCoordScale_80171968, 0),
    CORVATH_NATIVE_ROW(0x8016DDC0, GX__SetTevDirect_80171b58, 0),
    CORVATH_NATIVE_ROW(0x8016DBEC, GX__SetTevIndirect_801717ac, 0),
    CORVATH_NATIVE_ROW(0x80168DCC, GX__Init_8016b850, 0),
    CORVATH_NATIVE_ROW(0x8016A0B8, GX__SetCPUFifo_8016c94c, 0),
    CORVATH_NATIVE_ROW(0x8016A1E0, GX__SetGPFifo_8016cb2c, 0),
    CORVATH_NATIVE_ROW(0x8016A5C4, GX__GetCPUFifo_8016cf10, 0),
    CORVATH_NATIVE_ROW(0x8016BA4C, __GX__PEInit_8016ee14, 0),
    CORVATH_NATIVE_ROW(0x8016B3BC, GX__Flush_8016e654, 0),
    CORVATH_NATIVE_ROW(0x8016CB30, GX__LoadLightObjImm_80170320, 0),
    CORVATH_NATIVE_ROW(0x8016CBAC, GX__SetChanAmbColor_8017039c, 0),
    CORVATH_NATIVE_ROW(0x8016CC9C, GX__SetChanMatColor_80170474, 0),
    CORVATH_NATIVE_ROW(0x8016CD8C, GX__SetNumChans_8017054c, 0),
    CORVATH_NATIVE_ROW(0x8016CDC8, GX__SetChanCtrl_80170570, 0),
    CORVATH_NATIVE_ROW(0x8016B584, GX__AbortFrame_801c4ce0, 0),
    CORVATH_NATIVE_ROW(0x8016B798, GX__PokeAlphaMode_8028ce58, 0),
    CORVATH_NATIVE_ROW(0x8016B7AC, GX__PokeAlphaRead_8028ce68, 0),
    CORVATH_NATIVE_ROW(0x8016B7CC, GX__PokeAlphaUpdate_8028ce80, 0),
    CORVATH_NATIVE_ROW(0x8016B7E4, GX__PokeBlendMode_8028ce94, 0),
    CORVATH_NATIVE_ROW(0x8016B848, GX__PokeColorUpdate_8028cef0, 0),
    CORVATH_NATIVE_ROW(0x8016B860, GX__PokeDstAlpha_8028cf04, 0),
    CORVATH_NATIVE_ROW(0x8016B884, GX__PokeDither_8028cf1c, 0),
    CORVATH_NATIVE_ROW(0x8016B89C, GX__PokeZMode_8028cf30, 0),
    CORVATH_NATIVE_ROW(0x8016E90C, GX__SetBlendMode_8017277c, 0),
    CORVATH_NATIVE_ROW(0x8016E960, GX__SetColorUpdate_801727cc, 0),
    CORVATH_NATIVE_ROW(0x8016E98C, GX__SetAlphaUpdate_801727f8, 0),
    CORVATH_NATIVE_ROW(0x8016E9B8, GX__SetZMode_80172824, 0),
    CORVATH_NATIVE_ROW(0x8016E9EC, GX__SetZCompLoc_80172858, 0),
    CORVATH_NATIVE_ROW(0x8016EA20, GX__SetPixelFmt_80172888, 0),
    CORVATH_NATIVE_ROW(0x8016EAF4, GX__SetDither_80172930, 0),
    CORVATH_NATIVE_ROW(0x8016EB20, GX__SetDstAlpha_8017295c, 0),
    CORVATH_NATIVE_ROW(0x8016E5C4, GX__SetFog_801722cc, 0),
    CORVATH_NATIVE_ROW(0x8016E330, GX__SetAlphaCompare_80172088, 0),
    CORVATH_NATIVE_ROW(0x8016E374, GX__SetZTexture_801720c0, 0),
    CORVATH_NATIVE_ROW(0x8016BD60, GX__SetCullMode_8016f3b8, 0),
    CORVATH_NATIVE_ROW(0x8016BDA4, GX__SetCoPlanar_8016f3e0, 0),
    CORVATH_NATIVE_ROW(0x8016F10C, GX__SetClipMode_8017351c, 0),
    CORVATH_NATIVE_ROW(0x8016B9CC, GX__FinishInterruptHandler_8016ed94, 0),
    CORVATH_NATIVE_ROW(0x8016B6F4, GX__DrawDone_8016eab0, 0),
    CORVATH_NATIVE_ROW(0x8016B774, GX__PixModeSync_8016eb70, 0),
    CORVATH_NATIVE_ROW(0x8016D71C, __GX__SetSUTexRegs_801712f0, 0),
    CORVATH_NATIVE_ROW(0x8016D898, __GX__SetTmemConfig_80171458, 0),
    CORVATH_NATIVE_ROW(0x8016DE3C, __GX__FlushTextureState_80171c28, 0),
    CORVATH_NATIVE_ROW(0x8016C19C, GX__SetDispCopyFrame2Field_8016f5f8, 0),
    CORVATH_NATIVE_ROW(0x8016C1C0, GX__SetCopyClamp_8016f618, 0),
    CORVATH_NATIVE_ROW(0x8016CAA4, GX__ClearBoundingBox_8016fecc, 0),
    CORVATH_NATIVE_ROW(0x8016BAC0, GX__SetDirtyState_8016ee78, 0),
    CORVATH_NATIVE_ROW(0x8016E59C, GX__SetNumTevStages_801722a8, 0),
    CORVATH_NATIVE_ROW(0x8016DE60, GX__SetTevOp_80171c4c, 0),
    CORVATH_NATIVE_ROW(0x8016E400, GX__SetTevOrder_8017214c, 0),
    CORVATH_NATIVE_ROW(0x8016DEEC, GX__SetTevColorIn_80171ce0, 0),
    CORVATH_NATIVE_ROW(0x8016DF30, GX__SetTevAlphaIn_80171d20, 0),
    CORVATH_NATIVE_ROW(0x8016DF74, GX__SetTevColorOp_80171d60, 0),
    CORVATH_NATIVE_ROW(0x8016DFDC, GX__SetTevAlphaOp_80171db8, 0),
    CORVATH_NATIVE_ROW(0x8016E044, GX__SetTevColor_80171e10, 0),
    CORVATH_NATIVE_ROW(0x8016E0C0, GX__SetTevColorS10_80171e70, 0),
    CORVATH_NATIVE_ROW(0x8016E13C, GX__SetTevKColor_80171ed4, 0),
    CORVATH_NATIVE_ROW(0x8016E1B0, GX__SetTevKColorSel_80171f30, 0),
    CORVATH_NATIVE_ROW(0x8016E20C, GX__SetTevKAlphaSel_80171f80, 0),
    CORVATH_NATIVE_ROW(0x8016E2B0, GX__SetTevSwapModeTable_8017200c, 0),
    CORVATH_NATIVE_ROW(0x8016E268, GX__SetTevSwapMode_80171fd0, 0),
    CORVATH_NATIVE_ROW(0x8016D0A4, GX__InitTexObj_801707f8, 0),
    CORVATH_NATIVE_ROW(0x8016D48C, GX__LoadTexObj_80170f2c, 0),
    CORVATH_NATIVE_ROW(0x8016D310, GX__LoadTexObjPreLoaded_80170dc8, 0),
    CORVATH_NATIVE_ROW(0x8016D60C, GX__InvalidateTexAll_80171110, 0),
    CORVATH_NATIVE_ROW(0x8016F00C, GX__SetViewport_801733b4, 0),
    CORVATH_NATIVE_ROW(0x8016F0CC, GX__SetScissorBoxOffset_801734e0, 0),
    CORVATH_NATIVE_ROW(0x8016F054, GX__SetScissor_80173430, 0),
    CORVATH_NATIVE_ROW(0x8016EC7C, GX__SetProjection_8017301c, 0),
    CORVATH_NATIVE_ROW(0x8016ED20, GX__SetProjectionv_80173080, 0),
    CORVATH_NATIVE_ROW(0x8016EDAC, GX__GetProjectionv_801730cc, 0),
    CORVATH_NATIVE_ROW(0x8016EDF4, GX__LoadPosMtxImm_8017310c, 0),
    CORVATH_NATIVE_ROW(0x8016EE44, GX__LoadNrmMtxImm_80173188, 0),
    CORVATH_NATIVE_ROW(0x8016EEC8, GX__LoadTexMtxImm_80173234, 0),
    CORVATH_NATIVE_ROW(0x8016EE94, GX__SetCurrentMtx_80173214, 0),
    CORVATH_NATIVE_ROW(0x8016AA20, GX__ClearVtxDesc_8016dc34, 0),
    CORVATH_NATIVE_ROW(0x8016A5D4, GX__SetVtxDesc_8016d3a4, 0),
    CORVATH_NATIVE_ROW(0x8016AA58, GX__SetVtxAttrFmt_8016dc68, 0),
    CORVATH_NATIVE_ROW(0x8016ACB4, GX__SetVtxAttrFmtv_8016de08, 0),
    CORVATH_NATIVE_ROW(0x8016AFD0, GX__SetArray_8016e32c, 0),
    CORVATH_NATIVE_ROW(0x8016B2EC, GX__SetNumTexGens_8016e5a4, 0),
    CORVATH_NATIVE_ROW(0x8016B06C, GX__SetTexCoordGen2_8016e37c, 0),
    CORVATH_NATIVE_ROW(0x8016BD18, GX__EnableTexOffsets_8016f37c, 0),
    CORVATH_NATIVE_ROW(0x8016BC98, GX__SetLineWidth_8016f314, 0),
    CORVATH_NATIVE_ROW(0x8016BCD8, GX__SetPointSize_8016f348, 0),
    CORVATH_NATIVE_ROW(0x8016BB40, GX__Begin_8016f0f0, 0),
};

// The variable exists for the call in its initialiser; nothing reads it afterwards. Registration
// runs during static initialisation, after kGxRows, which is defined above it in the same unit. If
// this object sat in a static library and nothing referred to it, the linker could leave it out,
// and the rows with it.
const bool kRegistered = RegisterNativeRows(kGxRows);

}  // namespace

// The replacement is a template argument, so its signature is known to the thunk at compile time
// and a changed parameter list needs no edit here. A second overload of the same name would make
// the address ambiguous. The digits after func_ are the row's address, not the replacement's
// suffix.
void func_8016bf40(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetDispCopySrc_8016f438>::Invoke(ctx); }
void func_8016c038(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetDispCopyDst_8016f4b8>::Invoke(ctx); }
void func_8016bfbc(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetTexCopySrc_8016f478>::Invoke(ctx); }
void func_8016c06c(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetTexCopyDst_8016f4dc>::Invoke(ctx); }
void func_8016c594(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetCopyFilter_8016fa40>::Invoke(ctx); }
void func_8016c79c(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetDispCopyGamma_8016fc24>::Invoke(ctx); }
void func_8016c7b0(CpuContext* ctx) { AbiRawCpuThunk<&GX__CopyDisp_8016fc38>::Invoke(ctx); }
void func_8016c918(CpuContext* ctx) { AbiRawCpuThunk<&GX__CopyTex_8016fd74>::Invoke(ctx); }
// Some of these names spell the address in capitals and others in lower case. C++ names are
// case-sensitive, so func_8016C450 and func_8016c450 would be two different symbols; declarations
// must copy the exact spelling.
void func_8016C450(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetDispCopyYScale_HLE>::Invoke(ctx); }
void func_8016C218(CpuContext* ctx) { AbiRawCpuThunk<&GX__GetYScaleFactor_HLE>::Invoke(ctx); }
void func_8016ec0c(CpuContext* ctx) { AbiRawCpuThunk<&GX__CallDisplayList_80172f64>::Invoke(ctx); }
void func_8016dd9c(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetNumIndStages_80171b38>::Invoke(ctx); }
void func_8016DC58(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetIndTexCoordScale_80171968>::Invoke(ctx); }
void func_8016ddc0(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetTevDirect_80171b58>::Invoke(ctx); }
void func_8016dbec(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetTevIndirect_801717ac>::Invoke(ctx); }
// The guest passes the FIFO buffer's address and size and gets back the address of the default
// FIFO object. The start-up steps inside are direct C++ calls, so they do not go through the rows
// for 0x8016A0B8, 0x8016A1E0 or 0x8016BA4C.
void func_80168dcc(CpuContext* ctx) { AbiRawCpuThunk<&GX__Init_8016b850>::Invoke(ctx); }
void func_8016a0b8(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetCPUFifo_8016c94c>::Invoke(ctx); }
void func_8016a1e0(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetGPFifo_8016cb2c>::Invoke(ctx); }
// The argument says where the answer goes: the current CPU FIFO object is copied over the guest
// object at that address. Nothing is copied if the address cannot be translated, if there is no
// current FIFO, or if both are the same object.
void func_8016a5c4(CpuContext* ctx) { AbiRawCpuThunk<&GX__GetCPUFifo_8016cf10>::Invoke(ctx); }
void func_8016ba4c(CpuContext* ctx) { AbiRawCpuThunk<&__GX__PEInit_8016ee14>::Invoke(ctx); }
void func_8016b3bc(CpuContext* ctx) { AbiRawCpuThunk<&GX__Flush_8016e654>::Invoke(ctx); }
// GX names a light by a single bit, so light 2 is 4. GXSetChanCtrl takes the OR of such bits:
// lights 0 and 2 together make 5.
void func_8016CB30(CpuContext* ctx) { AbiRawCpuThunk<&GX__LoadLightObjImm_80170320>::Invoke(ctx); }
void func_8016cbac(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetChanAmbColor_8017039c>::Invoke(ctx); }
void func_8016CC9C(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetChanMatColor_80170474>::Invoke(ctx); }
void func_8016cd8c(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetNumChans_8017054c>::Invoke(ctx); }
void func_8016CDC8(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetChanCtrl_80170570>::Invoke(ctx); }
void func_8016b584(CpuContext* ctx) { AbiRawCpuThunk<&GX__AbortFrame_801c4ce0>::Invoke(ctx); }
// The poke calls from here to func_8016b89c set state for direct CPU access to the frame buffer,
// which GX keeps apart from the drawing state set by func_8016e90c and its neighbours. Their
// suffixes run from 8028ce58 to 8028cf30, far from their rows at 0x8016B798 to 0x8016B89C.
void func_8016b798(CpuContext* ctx) { AbiRawCpuThunk<&GX__PokeAlphaMode_8028ce58>::Invoke(ctx); }
void func_8016b7ac(CpuContext* ctx) { AbiRawCpuThunk<&GX__PokeAlphaRead_8028ce68>::Invoke(ctx); }
void func_8016b7cc(CpuContext* ctx) { AbiRawCpuThunk<&GX__PokeAlphaUpdate_8028ce80>::Invoke(ctx); }
void func_8016b7e4(CpuContext* ctx) { AbiRawCpuThunk<&GX__PokeBlendMode_8028ce94>::Invoke(ctx); }
void func_8016b848(CpuContext* ctx) { AbiRawCpuThunk<&GX__PokeColorUpdate_8028cef0>::Invoke(ctx); }
void func_8016b860(CpuContext* ctx) { AbiRawCpuThunk<&GX__PokeDstAlpha_8028cf04>::Invoke(ctx); }
void func_8016b884(CpuContext* ctx) { AbiRawCpuThunk<&GX__PokeDither_8028cf1c>::Invoke(ctx); }
void func_8016b89c(CpuContext* ctx) { AbiRawCpuThunk<&GX__PokeZMode_8028cf30>::Invoke(ctx); }
void func_8016e90c(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetBlendMode_8017277c>::Invoke(ctx); }
void func_8016e960(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetColorUpdate_801727cc>::Invoke(ctx); }
void func_8016e98c(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetAlphaUpdate_801727f8>::Invoke(ctx); }
void func_8016E9B8(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetZMode_80172824>::Invoke(ctx); }
// GX can compare depth before or after texturing. Comparing first suits only draws whose alpha
// compare rejects nothing; otherwise a pixel dropped by alpha could already have written its
// depth.
void func_8016e9ec(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetZCompLoc_80172858>::Invoke(ctx); }
void func_8016ea20(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetPixelFmt_80172888>::Invoke(ctx); }
void func_8016EAF4(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetDither_80172930>::Invoke(ctx); }
void func_8016eb20(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetDstAlpha_8017295c>::Invoke(ctx); }
void func_8016e5c4(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetFog_801722cc>::Invoke(ctx); }
void func_8016e330(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetAlphaCompare_80172088>::Invoke(ctx); }
void func_8016e374(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetZTexture_801720c0>::Invoke(ctx); }
void func_8016bd60(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetCullMode_8016f3b8>::Invoke(ctx); }
void func_8016bda4(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetCoPlanar_8016f3e0>::Invoke(ctx); }
void func_8016f10c(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetClipMode_8017351c>::Invoke(ctx); }
// 0x8016B9CC is also the address __GX__PEInit installs as the handler for interrupt 19, so the two
// must stay in step. The replacement takes no parameters and so reads nothing a dispatcher passes.
// GX__DrawDone calls it directly and needs no row.
void func_8016b9cc(CpuContext* ctx) { AbiRawCpuThunk<&GX__FinishInterruptHandler_8016ed94>::Invoke(ctx); }
void func_8016b6f4(CpuContext* ctx) { AbiRawCpuThunk<&GX__DrawDone_8016eab0>::Invoke(ctx); }
void func_8016b774(CpuContext* ctx) { AbiRawCpuThunk<&GX__PixModeSync_8016eb70>::Invoke(ctx); }
void func_8016d71c(CpuContext* ctx) { AbiRawCpuThunk<&__GX__SetSUTexRegs_801712f0>::Invoke(ctx); }
// The replacement for this address has an empty body, so the thunk is left out and the context
// goes unread. The row still binds the replacement itself; if that ever gains a body, this
// function has to call it too.
void func_8016D898(CpuContext*) {}
void func_8016de3c(CpuContext* ctx) { AbiRawCpuThunk<&__GX__FlushTextureState_80171c28>::Invoke(ctx); }
void func_8016c19c(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetDispCopyFrame2Field_8016f5f8>::Invoke(ctx); }
void func_8016c1c0(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetCopyClamp_8016f618>::Invoke(ctx); }
void func_8016caa4(CpuContext* ctx) { AbiRawCpuThunk<&GX__ClearBoundingBox_8016fecc>::Invoke(ctx); }
void func_8016bac0(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetDirtyState_8016ee78>::Invoke(ctx); }
void func_8016e59c(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetNumTevStages_801722a8>::Invoke(ctx); }
// In GX this preset rewrites a stage's colour and alpha inputs and operations together. Individual
// settings through the four functions for inputs and operations below must come after it, or the
// preset replaces them.
void func_8016de60(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetTevOp_80171c4c>::Invoke(ctx); }
void func_8016e400(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetTevOrder_8017214c>::Invoke(ctx); }
void func_8016deec(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetTevColorIn_80171ce0>::Invoke(ctx); }
void func_8016df30(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetTevAlphaIn_80171d20>::Invoke(ctx); }
void func_8016df74(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetTevColorOp_80171d60>::Invoke(ctx); }
void func_8016dfdc(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetTevAlphaOp_80171db8>::Invoke(ctx); }
void func_8016e044(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetTevColor_80171e10>::Invoke(ctx); }
// GXSetTevColor takes components from 0 to 255, while this form takes signed ones from -1024 to
// 1023 for the same registers, so whichever call comes last sets the value.
void func_8016e0c0(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetTevColorS10_80171e70>::Invoke(ctx); }
void func_8016e13c(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetTevKColor_80171ed4>::Invoke(ctx); }
void func_8016e1b0(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetTevKColorSel_80171f30>::Invoke(ctx); }
void func_8016e20c(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetTevKAlphaSel_80171f80>::Invoke(ctx); }
void func_8016e2b0(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetTevSwapModeTable_8017200c>::Invoke(ctx); }
void func_8016e268(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetTevSwapMode_80171fd0>::Invoke(ctx); }
void func_8016d0a4(CpuContext* ctx) { AbiRawCpuThunk<&GX__InitTexObj_801707f8>::Invoke(ctx); }
void func_8016d48c(CpuContext* ctx) { AbiRawCpuThunk<&GX__LoadTexObj_80170f2c>::Invoke(ctx); }
void func_8016d310(CpuContext* ctx) { AbiRawCpuThunk<&GX__LoadTexObjPreLoaded_80170dc8>::Invoke(ctx); }
void func_8016D60C(CpuContext* ctx) { AbiRawCpuThunk<&GX__InvalidateTexAll_80171110>::Invoke(ctx); }
void func_8016f00c(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetViewport_801733b4>::Invoke(ctx); }
void func_8016f0cc(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetScissorBoxOffset_801734e0>::Invoke(ctx); }
void func_8016F054(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetScissor_80173430>::Invoke(ctx); }
void func_8016ec7c(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetProjection_8017301c>::Invoke(ctx); }
void func_8016ED20(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetProjectionv_80173080>::Invoke(ctx); }
// GXGetProjectionv writes the packed form that GXSetProjectionv reads: the projection type and six
// matrix entries, all as floats. Saving and restoring a projection therefore needs room for 7 * 4
// = 28 bytes.
void func_8016edac(CpuContext* ctx) { AbiRawCpuThunk<&GX__GetProjectionv_801730cc>::Invoke(ctx); }
// GX addresses matrix memory by row, and a position matrix takes three rows of four floats, so ids
// go up in steps of 3: the first matrix is 0 and the fourth is 9. GXSetCurrentMtx takes the same
// ids.
void func_8016edf4(CpuContext* ctx) { AbiRawCpuThunk<&GX__LoadPosMtxImm_8017310c>::Invoke(ctx); }
void func_8016EE44(CpuContext* ctx) { AbiRawCpuThunk<&GX__LoadNrmMtxImm_80173188>::Invoke(ctx); }
void func_8016eec8(CpuContext* ctx) { AbiRawCpuThunk<&GX__LoadTexMtxImm_80173234>::Invoke(ctx); }
void func_8016ee94(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetCurrentMtx_80173214>::Invoke(ctx); }
void func_8016aa20(CpuContext* ctx) { AbiRawCpuThunk<&GX__ClearVtxDesc_8016dc34>::Invoke(ctx); }
void func_8016a5d4(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetVtxDesc_8016d3a4>::Invoke(ctx); }
void func_8016aa58(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetVtxAttrFmt_8016dc68>::Invoke(ctx); }
void func_8016acb4(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetVtxAttrFmtv_8016de08>::Invoke(ctx); }
void func_8016afd0(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetArray_8016e32c>::Invoke(ctx); }
void func_8016b2ec(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetNumTexGens_8016e5a4>::Invoke(ctx); }
void func_8016b06c(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetTexCoordGen2_8016e37c>::Invoke(ctx); }
void func_8016bd18(CpuContext* ctx) { AbiRawCpuThunk<&GX__EnableTexOffsets_8016f37c>::Invoke(ctx); }
// The width counts sixths of a pixel, so 6 is one pixel and 9 is one and a half. GXSetPointSize
// uses the same unit.
void func_8016bc98(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetLineWidth_8016f314>::Invoke(ctx); }
void func_8016bcd8(CpuContext* ctx) { AbiRawCpuThunk<&GX__SetPointSize_8016f348>::Invoke(ctx); }
// The vertex count passed to GXBegin is binding: exactly that many vertices must follow, each with
// the attributes enabled at the time. With one vertex too few, the commands after the primitive
// would be taken as vertex data.
void func_8016bb40(CpuContext* ctx) { AbiRawCpuThunk<&GX__Begin_8016f0f0>::Invoke(ctx); }
