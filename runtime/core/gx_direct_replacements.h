// The GX replacements that translated code reaches through bound direct-call
// stubs: each takes the guest's integer argument registers r3, r4, ... as
// unsigned 32-bit values, one per parameter of the SDK function.
#pragma once

#include <cstdint>

// The parameter count is part of the binding: InvokeBoundDirectCpu deduces it from the function's
// type and passes that many registers, here r3 and r4. Adding or dropping a parameter changes
// which registers are read, with no error at the call.
void GX__SetVtxDesc_8016d3a4(uint32_t, uint32_t);
// With no parameters the register pack is empty, and no guest register is passed.
void GX__ClearVtxDesc_8016dc34();
void GX__SetVtxAttrFmt_8016dc68(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
void GX__SetTexCoordGen2_8016e37c(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
void GX__SetNumTexGens_8016e5a4(uint32_t);
void GX__DrawDone_8016eab0();
void GX__Begin_8016f0f0(uint32_t, uint32_t, uint32_t);
void GX__SetLineWidth_8016f314(uint32_t, uint32_t);
void GX__SetPointSize_8016f348(uint32_t, uint32_t);
void GX__SetCullMode_8016f3b8(uint32_t);
void GX__SetNumChans_8017054c(uint32_t);
void GX__SetChanCtrl_80170570(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
// Eight parameters use up r3 to r10, the most the stub's static_assert accepts.
void GX__InitTexObj_801707f8(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
// This entry and the six after it repeat the eight-parameter signature, so each receives r3 to r10
// as they stand at its own call.
void GX__InitTexObj_switch_80170938(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
void GX__InitTexObj_caseD_0_8017093c(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
void GX__InitTexObj_caseD_1_80170950(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
void GX__InitTexObj_caseD_3_80170964(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
void GX__InitTexObj_caseD_6_80170978(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
void GX__InitTexObj_caseD_e_8017098c(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
void GX__InitTexObj_caseD_7_801709a0(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
// A pointer argument, such as the texture object here, arrives as a guest address and has to be
// translated before the host can read through it.
void GX__LoadTexObj_80170f2c(uint32_t, uint32_t);
void GX__InvalidateTexAll_80171110();
void GX__SetNumIndStages_80171b38(uint32_t);
void GX__SetTevDirect_80171b58(uint32_t);
void GX__SetTevColorIn_80171ce0(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
void GX__SetTevAlphaIn_80171d20(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
void GX__SetTevColorOp_80171d60(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
void GX__SetTevAlphaOp_80171db8(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
void GX__SetTevColorS10_80171e70(uint32_t, uint32_t);
void GX__SetTevKColor_80171ed4(uint32_t, uint32_t);
void GX__SetTevKColorSel_80171f30(uint32_t, uint32_t);
void GX__SetTevKAlphaSel_80171f80(uint32_t, uint32_t);
void GX__SetTevSwapMode_80171fd0(uint32_t, uint32_t, uint32_t);
void GX__SetTevSwapModeTable_8017200c(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
void GX__SetTevOrder_8017214c(uint32_t, uint32_t, uint32_t, uint32_t);
void GX__SetNumTevStages_801722a8(uint32_t);
void GX__SetBlendMode_8017277c(uint32_t, uint32_t, uint32_t, uint32_t);
void GX__LoadPosMtxImm_8017310c(uint32_t, uint32_t);
// The void return matters as well: the stub writes no result, so r3 keeps its value unless the
// replacement changes the context itself.
void GX__SetCurrentMtx_80173214(uint32_t);
