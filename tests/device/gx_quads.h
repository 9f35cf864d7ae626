// Vertex-coloured quads through the GX API in 640x480 pixel space: an
// orthographic projection, identity model view, the vertex colour passed
// through the texture environment.
#pragma once
#include <cstdint>

#include "halden/gx/gx_api.h"

namespace corvath::testing {

// `zWrite` writes depth unconditionally (compare always); the viewport's
// depth range is nearZ..farZ.
inline void SetUpColouredQuads(bool zWrite = false, float nearZ = 0.0f, float farZ = 1.0f) {
  const float proj[4][4] = {{2.0f / 640, 0, 0, -1}, {0, -2.0f / 480, 0, 1}, {0, 0, -1, -1}, {0, 0, 0, 1}};
  GXSetProjection(proj, 1);
  const float id[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  GXLoadPosMtxImm(id, 0);
  GXSetCurrentMtx(0);
  GXSetViewport(0, 0, 640, 480, nearZ, farZ);
  GXSetScissor(0, 0, 640, 480);
  GXSetCullMode(0);
  GXSetZMode(zWrite, 7, zWrite);
  GXSetBlendMode(0, 4, 5, 0);
  GXSetNumChans(1);
  GXSetChanCtrl(4, false, 0, 1, 0, 0, 2);
  GXSetNumTexGens(0);
  GXSetNumTevStages(1);
  GXSetTevOrder(0, 0xFF, 0xFF, 4);
  GXSetTevOp(0, 4);
  GXClearVtxDesc();
  GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
  GXSetVtxDesc(GX_VA_CLR0, GX_DIRECT);
  GXSetVtxAttrFmt(0, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
  GXSetVtxAttrFmt(0, GX_VA_CLR0, GX_CLR_RGBA, GX_RGBA8, 0);
}

// One quad at depth z, flushed to the command processor.
inline void ColouredQuad(float x0, float y0, float x1, float y1, float z, std::uint8_t r, std::uint8_t g,
                         std::uint8_t b) {
  GXBegin(GX_QUADS, 0, 4);
  const float corners[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
  for (const auto& c : corners) {
    GXPosition3f32(c[0], c[1], z);
    GXColor4u8(r, g, b, 255);
  }
  GXEnd();
  GXFlush();
}

}  // namespace corvath::testing
