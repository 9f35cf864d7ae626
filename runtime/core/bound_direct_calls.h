// InvokeDirectCpu<T> for the targets whose native GX replacement the
// translator binds directly: the call takes r3, r4, ... of the context as the
// replacement's arguments, with r14-r31 guarded and nothing else.
#pragma once

#include "runtime/core/direct_call_stubs.h"
#include "runtime/core/gx_direct_replacements.h"

// The template argument is the guest entry address, so the compiler selects the replacement from
// the call's constant. A full specialization is not implicitly inline, so each needs the keyword
// to live in a header included by several units. It must also be declared before the first use
// with its address.
template <>
inline void InvokeDirectCpu<0x8016A5D4u>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__SetVtxDesc_8016d3a4>(ctx); }
// Vertex descriptors stay in force between draws, so guest code clears them before describing a
// different vertex layout.
template <>
inline void InvokeDirectCpu<0x8016AA20u>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__ClearVtxDesc_8016dc34>(ctx); }
template <>
inline void InvokeDirectCpu<0x8016AA58u>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__SetVtxAttrFmt_8016dc68>(ctx); }
template <>
inline void InvokeDirectCpu<0x8016B06Cu>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__SetTexCoordGen2_8016e37c>(ctx); }
template <>
inline void InvokeDirectCpu<0x8016B2ECu>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__SetNumTexGens_8016e5a4>(ctx); }
template <>
inline void InvokeDirectCpu<0x8016B6F4u>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__DrawDone_8016eab0>(ctx); }
// GX takes the vertices after this call as gather-pipe stores, not as arguments, so the call and
// those stores must keep their program order.
template <>
inline void InvokeDirectCpu<0x8016BB40u>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__Begin_8016f0f0>(ctx); }
template <>
inline void InvokeDirectCpu<0x8016BC98u>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__SetLineWidth_8016f314>(ctx); }
template <>
inline void InvokeDirectCpu<0x8016BCD8u>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__SetPointSize_8016f348>(ctx); }
template <>
inline void InvokeDirectCpu<0x8016BD60u>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__SetCullMode_8016f3b8>(ctx); }
template <>
inline void InvokeDirectCpu<0x8016CD8Cu>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__SetNumChans_8017054c>(ctx); }
template <>
inline void InvokeDirectCpu<0x8016CDC8u>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__SetChanCtrl_80170570>(ctx); }
// The eight GX parameters fill r3 to r10 exactly, the last integer argument registers, so none
// spills to the guest stack.
template <>
inline void InvokeDirectCpu<0x8016D0A4u>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__InitTexObj_801707f8>(ctx); }
// r3 is the guest address of a texture object, which must have been initialised before it is
// loaded.
template <>
inline void InvokeDirectCpu<0x8016D48Cu>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__LoadTexObj_80170f2c>(ctx); }
template <>
inline void InvokeDirectCpu<0x8016D60Cu>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__InvalidateTexAll_80171110>(ctx); }
template <>
inline void InvokeDirectCpu<0x8016DD9Cu>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__SetNumIndStages_80171b38>(ctx); }
template <>
inline void InvokeDirectCpu<0x8016DDC0u>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__SetTevDirect_80171b58>(ctx); }
template <>
inline void InvokeDirectCpu<0x8016DEECu>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__SetTevColorIn_80171ce0>(ctx); }
template <>
inline void InvokeDirectCpu<0x8016DF30u>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__SetTevAlphaIn_80171d20>(ctx); }
template <>
inline void InvokeDirectCpu<0x8016DF74u>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__SetTevColorOp_80171d60>(ctx); }
template <>
inline void InvokeDirectCpu<0x8016DFDCu>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__SetTevAlphaOp_80171db8>(ctx); }
// The PowerPC embedded ABI passes a structure by address, so r4 holds the guest address of the
// colour, not its components. The same goes for the constant colour below.
template <>
inline void InvokeDirectCpu<0x8016E0C0u>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__SetTevColorS10_80171e70>(ctx); }
template <>
inline void InvokeDirectCpu<0x8016E13Cu>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__SetTevKColor_80171ed4>(ctx); }
// Setting a constant colour does not make a stage use it; this selection does, separately for
// colour here and alpha below.
template <>
inline void InvokeDirectCpu<0x8016E1B0u>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__SetTevKColorSel_80171f30>(ctx); }
template <>
inline void InvokeDirectCpu<0x8016E20Cu>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__SetTevKAlphaSel_80171f80>(ctx); }
template <>
inline void InvokeDirectCpu<0x8016E268u>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__SetTevSwapMode_80171fd0>(ctx); }
// Defines a swap table, while the swap mode above only picks which tables a stage uses.
template <>
inline void InvokeDirectCpu<0x8016E2B0u>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__SetTevSwapModeTable_8017200c>(ctx); }
template <>
inline void InvokeDirectCpu<0x8016E400u>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__SetTevOrder_8017214c>(ctx); }
template <>
inline void InvokeDirectCpu<0x8016E59Cu>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__SetNumTevStages_801722a8>(ctx); }
template <>
inline void InvokeDirectCpu<0x8016E90Cu>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__SetBlendMode_8017277c>(ctx); }
// Loads a matrix into a slot without making it current; selecting the slot is the separate call
// below.
template <>
inline void InvokeDirectCpu<0x8016EDF4u>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__LoadPosMtxImm_8017310c>(ctx); }
template <>
inline void InvokeDirectCpu<0x8016EE94u>(CpuContext* ctx) { InvokeBoundDirectCpu<&GX__SetCurrentMtx_80173214>(ctx); }
