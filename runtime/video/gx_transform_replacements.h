// The transform state the bridge keeps beside the host GX: viewport,
// projection vector, position matrices and the last scissor.
#pragma once

#include <cstdint>

extern float g_viewportState[6];      // x, y, width, height, near, far
extern float g_projectionVector[7];   // type (0 perspective, 1 orthographic), p1-p6
extern float g_pnMtx[10][3][4];       // slot = matrix id / 3
extern uint32_t g_currentPnMtx;
extern uint32_t g_scissorLeft, g_scissorTop, g_scissorWidth, g_scissorHeight;

void GX__SetViewportJitter_80173378(float x, float y, float width, float height, float nearZ, float farZ,
                                    uint32_t field);
void GX__GetViewportv_801733e0(uint32_t address);
void GX__SetZScaleOffset_80173400(float scale, float offset);
void GX__LoadPosMtxIndx_8017315c(uint32_t index, uint32_t id);
void GX__LoadNrmMtxIndx3x3_801731e0(uint32_t index, uint32_t id);
// Skips address 0; a fault is logged and the caller goes on.
void WriteGuestFloat(uint32_t address, float value);
