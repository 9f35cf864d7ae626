// Immediate-mode drawing outside the gather pipe's own packets: GXBegin, the
// software bounding box, and the replacements that draw whole primitives.
#pragma once

#include <cstdint>

struct CpuContext;

// The software bounding box: left, right, top, bottom; empty while left > right or top > bottom.
extern uint8_t g_bboxActive;
extern int32_t g_bbox[4];

void QxmBBoxVertexMatrix(uint32_t matrixId);
void QxmBBoxClear();
void QxmBBoxRead(uint16_t& left, uint16_t& top, uint16_t& right, uint16_t& bottom);

// Turns an empty host capture into raw recording of the same guest buffer.
void QxmRecordRawVertexDisplayList();
void GX__End_80044b30();
void GX__End_80048c30();
void GX__ReadBoundingBox_QXM(uint32_t left, uint32_t top, uint32_t right, uint32_t bottom);
void GX__DrawSphere_80172a30(uint32_t numMajor, uint32_t numMinor);

void nw4r__lyt__detail__DrawQuad_800847c0(CpuContext* ctx);
void nw4r__lyt__detail__DrawQuad_80084d20(CpuContext* ctx);
void EmitLytDrawQuad(uint32_t basePoint, uint32_t size, int texCoordCount, uint32_t texCoords, const uint32_t* colours);
void AppendLytQuadVertex(uint8_t* buffer, uint32_t& length, float x, float y, uint32_t texCoords, int texCoordCount,
                         uint32_t cornerOffset, const uint32_t* colours, int colourIndex);
uint32_t ReadModulatedLytColor(uint32_t colours, int index, uint32_t alpha);

void EGG__LightTexture__SetupTevFinish_HLE_8022e2bc(CpuContext* ctx);
void EGG__AsyncDisplay__endRender_HLE_8020ff9c(CpuContext* ctx);
