// The GX replacements that the guest reaches through their registered
// addresses, and the bridge state they share. The ones translated code also
// calls through direct-call stubs are in gx_direct_replacements.h.
#pragma once

#include <cstdint>

#include "runtime/core/gx_direct_replacements.h"

// ---- initialisation, FIFO objects and synchronisation ----------------------------------------
constexpr uint32_t kGxDefaultFifo = 0x80275720;
constexpr uint32_t kGxDataRecord = 0x802757A0;
constexpr uint32_t kGxDataRecordPointer = 0x8027D028;
constexpr uint32_t kGxDrawDoneFlag = 0x80279F78;

uint32_t GX__Init_8016b850(uint32_t base, uint32_t size);
void __GX__FifoInit_8016d180();
void GX__InitFifoBase_8016c7c8(uint32_t fifo, uint32_t base, uint32_t size);
void GX__SetCPUFifo_8016c94c(uint32_t fifo);
void GX__SetGPFifo_8016cb2c(uint32_t fifo);
void GX__GetCPUFifo_8016cf10(uint32_t fifo);
void __GX__SaveFifo_8016cdbc(uint32_t fifo);
void __GX__PEInit_8016ee14();
void __GX__SetTmemConfig_80171458(uint32_t);
void GX__Flush_8016e654();
void GX__FinishInterruptHandler_8016ed94();
void GX__PixModeSync_8016eb70();
void GX__SetDrawSync_8016ed08();
void GX__SetDrawSync_8016e9fc();
void QXM_GXSetDrawSync(uint32_t token);
// The guest GX data record's address (the word at 0x8027D028), 0 when unset or unreadable.
uint32_t GuestGxDataRecord();

// ---- render state ------------------------------------------------------------------------------
// The game has set an alpha compare since start.
extern bool g_alphaCompareValid;
bool QxmDumpFrame();

void GX__SetIndTexCoordScale_80171968(uint32_t stage, uint32_t scaleS, uint32_t scaleT);
void GX__SetTevIndirect_801717ac(uint32_t tevStage, uint32_t indStage, uint32_t format, uint32_t bias,
                                 uint32_t matrix, uint32_t wrapS, uint32_t wrapT, uint32_t addPrev, uint32_t utcLod,
                                 uint32_t alphaSel);
void GX__SetIndTexOrder_80171a6c(uint32_t stage, uint32_t coord, uint32_t map);
void GX__SetIndTexMtx_80171814(uint32_t id, uint32_t matrix, uint32_t scaleExp);
void GX__SetTevIndWarp_80171ba0(uint32_t tevStage, uint32_t indStage, uint32_t signedOffsets, uint32_t replaceMode,
                                uint32_t matrix);
void GX__LoadLightObjImm_80170320(uint32_t light, uint32_t id);
void GX__SetChanAmbColor_8017039c(uint32_t channel, uint32_t color);
void GX__SetChanMatColor_80170474(uint32_t channel, uint32_t color);
uint32_t DecodeGxColor(uint32_t value);
void GX__AbortFrame_801c4ce0();
void GX__PokeAlphaMode_8028ce58(uint32_t, uint32_t);
void GX__PokeAlphaRead_8028ce68(uint32_t);
void GX__PokeAlphaUpdate_8028ce80(uint32_t);
void GX__PokeBlendMode_8028ce94(uint32_t, uint32_t, uint32_t, uint32_t);
void GX__PokeColorUpdate_8028cef0(uint32_t);
void GX__PokeDstAlpha_8028cf04(uint32_t, uint32_t);
void GX__PokeDither_8028cf1c(uint32_t);
void GX__PokeZMode_8028cf30(uint32_t, uint32_t, uint32_t);
void GX__SetColorUpdate_801727cc(uint32_t enable);
void GX__SetAlphaUpdate_801727f8(uint32_t enable);
void GX__SetZMode_80172824(uint32_t compare, uint32_t function, uint32_t update);
void GX__SetZCompLoc_80172858(uint32_t before);
void GX__SetPixelFmt_80172888(uint32_t pixel, uint32_t z);
void GX__SetDither_80172930(uint32_t enable);
void GX__SetDstAlpha_8017295c(uint32_t enable, uint32_t alpha);
void GX__SetFog_801722cc(uint32_t type, float startZ, float endZ, float nearZ, float farZ, uint32_t color);
void GX__SetAlphaCompare_80172088(uint32_t comp0, uint32_t ref0, uint32_t op, uint32_t comp1, uint32_t ref1);
void GX__SetZTexture_801720c0(uint32_t op, uint32_t format, uint32_t bias);
void GX__SetCoPlanar_8016f3e0(uint32_t enable);
void GX__SetClipMode_8017351c(uint32_t mode);
void GX__GetCullMode_801c5890(uint32_t out);
void GX__SetTevOp_80171c4c(uint32_t stage, uint32_t mode);
void GX__SetTevColor_80171e10(uint32_t reg, uint32_t color);
void GX__SetVtxDescv_8016d608(uint32_t list);
void GX__GetVtxDesc_8016d9f0(uint32_t attr, uint32_t out);
void GX__GetVtxDescv_8016dba4(uint32_t out);
void GX__SetVtxAttrFmtv_8016de08(uint32_t format, uint32_t list);
void GX__GetVtxAttrFmt_8016e04c(uint32_t format, uint32_t attr, uint32_t cnt, uint32_t type, uint32_t frac);
void GX__GetVtxAttrFmtv_8016e2b8(uint32_t format, uint32_t out);
void GX__SetArray_8016e32c(uint32_t attr, uint32_t base, uint32_t stride);
void GX__SetArray_8016e1c4(uint32_t attr, uint32_t base, uint32_t stride);
void GX__EnableTexOffsets_8016f37c(uint32_t coord, uint32_t line, uint32_t point);

// ---- display-list recording --------------------------------------------------------------------
struct DlRecordState {
  uint32_t base;
  uint32_t size;
  uint32_t cursor;
  uint32_t written;
  uint8_t recording;
};
extern DlRecordState g_dlRecordState;
constexpr uint32_t kDlFifoObject = 0x80521E70;
constexpr uint32_t kDlOverflowFlag = 0x80521E90;

void GX__BeginDisplayList_80172e00(uint32_t list, uint32_t size);
uint32_t GX__EndDisplayList_80172eb4();
void GX__SetDirtyState_8016ee78();
void WriteDisplayListData(uint32_t value, uint32_t size);
// Stores a burst at the raw recording's cursor when it fits before the end; false otherwise.
bool WriteDisplayListBurst(const uint8_t* bytes, uint32_t length);
bool BeginDisplayListRecording(uint32_t list, uint32_t size);
void EndDisplayListRecording();
bool QxmHaldenDlRecording();
void RegisterHaldenDisplayList(uint32_t list, uint32_t size);
bool IsHaldenDisplayList(uint32_t list, uint32_t size);
// The registry key of recorded bytes: XXH3-64 xor (length << 40).
uint64_t HaldenDisplayListKey(const uint8_t* bytes, uint32_t size);
// Host lists recorded so far (their ids are indices).
uint32_t HaldenDisplayListCount();
// The bytes of host list `id`; null when there is none.
const uint8_t* HaldenDisplayListBytes(uint32_t id, uint32_t* size);
// Host capture is open (the [qxmrec] logs are written only then).
extern uint8_t g_qxmHaldenDlActive;
extern uint32_t g_qxmHaldenDlAddr;
extern uint32_t g_qxmHaldenDlSize;

// ---- parts the later bridge work fills in -------------------------------------------------------
void GX__CallDisplayList_80172f64(uint32_t list, uint32_t size);
void QxmBBoxPosition(const float* position, int components);
// Forgets the texture maps bound since the last display-list boundary.
void ClearBoundTexMaps();
void GX__ClearBoundingBox_8016fecc();
void __GX__SetSUTexRegs_801712f0();
void __GX__FlushTextureState_80171c28();
void GX__LoadTexObjPreLoaded_80170dc8(uint32_t object, uint32_t region, uint32_t map);
void GX__SetViewport_801733b4(float left, float top, float width, float height, float nearZ, float farZ);
void GX__SetScissorBoxOffset_801734e0(int32_t x, int32_t y);
void GX__SetScissor_80173430(uint32_t left, uint32_t top, uint32_t width, uint32_t height);
void GX__SetProjection_8017301c(uint32_t matrix, uint32_t type);
void GX__SetProjectionv_80173080(uint32_t vector);
void GX__GetProjectionv_801730cc(uint32_t vector);
void GX__LoadNrmMtxImm_80173188(uint32_t matrix, uint32_t id);
void GX__LoadTexMtxImm_80173234(uint32_t matrix, uint32_t id, uint32_t type);
