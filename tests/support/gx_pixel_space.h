// GX set-up shared by the tests that draw vertex-coloured primitives on a
// 640 x 480 picture in pixel coordinates.
#pragma once

#include <cstdint>

#include "halden/gx_api.h"
#include "halden/halden.h"

namespace corvath::testing {

// GX started and the video interface in the 640 x 480 progressive mode.
inline void GxStart640x480() {
  GXInit(nullptr, 0);
  GXRenderModeObj mode{};
  mode.fbWidth = 640;
  mode.efbHeight = mode.xfbHeight = 480;
  mode.viWidth = 640;
  mode.viHeight = 480;
  mode.xFBmode = 1;
  VIConfigure(&mode);
}

// Orthographic pixel-space projection, identity model view, full viewport and
// scissor, no culling, no depth, the given blend and the vertex colour as
// colour channel 0.
inline void GxPixelSpace(int blendType = 0, int blendSrc = 4, int blendDst = 5) {
  const float proj[4][4] = {{2.0f / 640, 0, 0, -1}, {0, -2.0f / 480, 0, 1}, {0, 0, -1, -1}, {0, 0, 0, 1}};
  GXSetProjection(proj, 1);
  const float id[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  GXLoadPosMtxImm(id, 0);
  GXSetCurrentMtx(0);
  GXSetViewport(0, 0, 640, 480, 0, 1);
  GXSetScissor(0, 0, 640, 480);
  GXSetCullMode(0);
  GXSetZMode(false, 7, false);
  GXSetBlendMode(blendType, blendSrc, blendDst, 0);
  GXSetNumChans(1);
  GXSetChanCtrl(4, false, 0, 1, 0, 0, 2);  // COLOR0A0 from the vertex colour
}

// One TEV stage passing the rasterised colour, no texture coordinates.
inline void GxPassVertexColour() {
  GXSetNumTexGens(0);
  GXSetNumTevStages(1);
  GXSetTevOrder(0, 0xFF, 0xFF, 4);
  GXSetTevOp(0, 4);
}

// Vertex format 0: direct XYZ float positions and RGBA8 colours.
inline void GxDirectColourVertices() {
  GXClearVtxDesc();
  GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
  GXSetVtxDesc(GX_VA_CLR0, GX_DIRECT);
  GXSetVtxAttrFmt(0, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
  GXSetVtxAttrFmt(0, GX_VA_CLR0, GX_CLR_RGBA, GX_RGBA8, 0);
}

// A quad from (x0, y0) to (x1, y1) at depth z in one colour, in format 0.
inline void GxColourQuadAt(float x0, float y0, float x1, float y1, float z, std::uint8_t r, std::uint8_t g,
                           std::uint8_t b) {
  GXBegin(GX_QUADS, 0, 4);
  const float corners[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
  for (const auto& c : corners) {
    GXPosition3f32(c[0], c[1], z);
    GXColor4u8(r, g, b, 255);
  }
  GXEnd();
}

inline void GxColourQuad(float x0, float y0, float x1, float y1, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  GxColourQuadAt(x0, y0, x1, y1, -0.5f, r, g, b);
}

// All of the above for vertex-coloured quads; `zWrite` writes depth
// unconditionally (compare always) over the viewport depth range nearZ..farZ.
inline void SetUpColouredQuads(bool zWrite = false, float nearZ = 0.0f, float farZ = 1.0f) {
  GxPixelSpace();
  GxPassVertexColour();
  GxDirectColourVertices();
  GXSetViewport(0, 0, 640, 480, nearZ, farZ);
  GXSetZMode(zWrite, 7, zWrite);
}

// One quad at depth z, flushed to the command processor.
inline void ColouredQuad(float x0, float y0, float x1, float y1, float z, std::uint8_t r, std::uint8_t g,
                         std::uint8_t b) {
  GxColourQuadAt(x0, y0, x1, y1, z, r, g, b);
  GXFlush();
}

// One TEV stage replacing the colour with texture map 0 through texture
// coordinate 0; vertex format 1: direct XYZ float positions and ST floats.
inline void GxReplaceWithTexture0() {
  GXSetNumTexGens(1);
  GXSetTexCoordGen2(0, 1, 4, 60, false, 125);
  GXSetNumChans(0);
  GXSetNumTevStages(1);
  GXSetTevOrder(0, 0, 0, 0xFF);
  GXSetTevOp(0, 3);  // REPLACE
  GXClearVtxDesc();
  GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
  GXSetVtxDesc(GX_VA_TEX0, GX_DIRECT);
  GXSetVtxAttrFmt(1, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
  GXSetVtxAttrFmt(1, GX_VA_TEX0, 1, GX_F32, 0);
}

// A quad from (x0, y0) to (x1, y1) at depth z with the whole texture over it, in format 1.
inline void GxTexturedQuadAt(float x0, float y0, float x1, float y1, float z) {
  const float v[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
  const float st[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  GXBegin(GX_QUADS, 1, 4);
  for (int i = 0; i < 4; ++i) {
    GXPosition3f32(v[i][0], v[i][1], z);
    GXTexCoord2f32(st[i][0], st[i][1]);
  }
  GXEnd();
}

}  // namespace corvath::testing
