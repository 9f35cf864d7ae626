// The host GX API: the console SDK's GX functions under their own names. Every
// setter updates the register mirror and writes console packets into the
// command buffer (or the display list being recorded); the command processor
// turns them into the decoded state.
#pragma once
#include <cstdint>

#include "halden/gx_enums.h"
#include "halden/gx_texture_object.h"
#include "halden/halden.h"

// Drawing takes a course across these calls: describe the vertex layout, fill light, texture and
// palette objects, load them into numbered slots, set the combiner stages, then send vertices
// between GXBegin and GXEnd. The Init calls fill an object the caller owns, and it takes a Load
// call to make it current. State carries over from one draw to the next in the single GXData
// mirror, so setters that own different bits of one register word can each change their part.
// Words built up by several calls wait behind the bits of dirtyState, and have to go out before
// the vertices that depend on them.
struct GXColor {
  std::uint8_t r, g, b, a;
};
// Signed because combiner registers hold 10-bit values plus a sign, -1024 to 1023, so a stage can
// start from a negative colour or one above 255, which GXColor cannot express.
struct GXColorS10 {
  std::int16_t r, g, b, a;
};

// The single FIFO object; opaque to callers.
struct GXFifoObj {
  std::uint8_t pad[128];
};

struct GXLightObj {
  // Bytes r, g, b, a of 0x11, 0x22, 0x33, 0x44 give the word 0x44332211, the reverse of the order
  // that GXColor1u32 takes.
  std::uint32_t color;  // red in the low byte, as the caller passes it
  // Coefficients, not angles: with c the cosine of the angle off the light's axis and d the
  // distance, the strength is (a0 + a1 c + a2 c²) / (k0 + k1 d + k2 d²). All k at zero would
  // divide by zero; k0 = 1 with k1 = k2 = 0 means no falloff.
  float a0, a1, a2;
  float k0, k1, k2;
  float pos[3];
  float dir[3];
};

struct GXTlutObj {
  std::uint32_t reg0;
  std::uint32_t reg1;
  std::uint16_t numEntries;
  const void* data;
  std::uint32_t format;
  std::uint32_t identity;
  std::uint32_t dataVersion;
  std::uint8_t reserved[12];
};

// One entry of an array passed without a length, so the list must end with an entry whose attr is
// GX_VA_NULL; without it the reader runs past the array.
struct GXVtxDescList {
  std::uint32_t attr;
  std::uint32_t type;
};
struct GXVtxAttrFmtList {
  std::uint32_t attr;
  std::uint32_t cnt;
  std::uint32_t type;
  // Fraction bits of an integer component: the value is divided by 2^frac, so a 16-bit 384 with
  // frac 8 reads as 1.5. It has no effect on float components.
  std::uint8_t frac;
};

using GXDrawDoneCallback = void (*)();

// The register mirror. Register words keep their register number in bits
// 24-31 so they are sent unchanged.
struct GXData {
  std::uint16_t vtxSizeWord;
  std::uint16_t bpSent;
  std::uint32_t vtxSize;
  // Two bits per attribute say absent, direct, 8-bit index or 16-bit index; matrix indices take
  // one bit each. Texture coordinates are in the high word and the other attributes in the low
  // one.
  std::uint32_t vcdLo, vcdHi;
  // Three words for each of the eight vertex formats, since the component counts, types and
  // fractions of all attributes do not fit in one.
  std::uint32_t vatA[8], vatB[8], vatC[8];
  std::uint32_t lpSize;
  // Six-bit matrix numbers packed together: A holds the position matrix and those of texture
  // coordinates 0 to 3, B those of 4 to 7. Changing one must keep its neighbours, hence the
  // mirror.
  std::uint32_t matIdxA, matIdxB;
  std::uint32_t ambColor[2], matColor[2];
  std::uint32_t suTs0[8], suTs1[8];
  std::uint8_t texCoordManual;
  // The hardware stores scissor corners with 342 added and the far corner inclusive: left 0 and
  // width 640 become 342 and 0 + 640 + 342 - 1 = 981. A getter has to undo both steps.
  std::uint32_t suScis0, suScis1;
  // Each word serves two combiner stages, the even one in the low half and the odd one in the high
  // half: stage 5 is the high half of tref[2].
  std::uint32_t tref[8];
  std::uint32_t iref;
  std::uint32_t bpMask;
  std::uint32_t indTexScale0, indTexScale1;
  // The alpha word also carries the stage's two swap-table selectors in its lowest bits, so the
  // alpha inputs, the alpha operation and GXSetTevSwapMode all edit teva and must leave each
  // other's bits alone.
  std::uint32_t tevc[16], teva[16];
  // Each word holds the constant selectors of two stages and also half of a swap table: table t
  // has red and green in word 2t, blue and alpha in word 2t + 1. Table 3 is thus in words 6 and 7.
  std::uint32_t tevKsel[8];
  std::uint32_t cmode0, cmode1, zmode, peCtrl;
  // Shared by the counts of texture coordinates, colour channels, combiner stages and indirect
  // stages and by the cull mode. The stage count is stored less one, and the hardware numbers
  // front and back culling the other way round from the API.
  std::uint32_t genMode;
  std::uint32_t texImage0[8];
  std::uint32_t texMode0[8];
  std::uint32_t texMapOfStage[16];
  std::uint32_t tevTcEnable;
  std::uint32_t nrmType;
  // Plain normals and normal/binormal/tangent triples share one field of the vertex descriptor, so
  // the word alone cannot tell which of the two was asked for.
  std::uint8_t vtxNrm, vtxNbt;
  std::uint32_t projType;
  // Six entries are enough because the rest of a projection matrix is fixed once projType says
  // perspective or orthographic. The seven-float form used by GXSetProjectionv and GXProject is
  // the type followed by these.
  float projParams[6];
  float viewport[6];
  std::uint8_t inDisplayList;
  std::uint8_t dlSaveContext;
  // Eight bits for the eight vertex formats, so that a change to one format need not resend the
  // words of all.
  std::uint8_t dirtyVat;
  std::uint32_t dirtyState;
};

extern GXData sGXData;
extern GXData* __gx;

// Deferred-register bits of dirtyState.
constexpr std::uint32_t kGXDirtySUTex = 0x01;
// The five bits pair up with the five functions from __GXSetSUTexRegs to __GXSetVAT, in that
// order. They combine freely: a pending mode word and vertex descriptor make 0x04 | 0x08 = 0x0C.
constexpr std::uint32_t kGXDirtyBPMask = 0x02;
constexpr std::uint32_t kGXDirtyGenMode = 0x04;
constexpr std::uint32_t kGXDirtyVCD = 0x08;
constexpr std::uint32_t kGXDirtyVAT = 0x10;

// Initialisation, flush, sync and FIFO objects.
GXFifoObj* GXInit(void* base, std::uint32_t size);
void GXFlush();
void GXDrawDone();
void GXSetDrawDone();
// Returns the callback that was set before, so a caller can put it back.
GXDrawDoneCallback GXSetDrawDoneCallback(GXDrawDoneCallback cb);
void GXPixModeSync();
void GXTexModeSync();
void GXGetGPStatus(bool* overhi, bool* underlow, bool* readIdle, bool* cmdIdle, bool* brkpt);
void GXGetFifoPtrs(GXFifoObj* fifo, void** readPtr, void** writePtr);
void GXInitFifoBase(GXFifoObj* fifo, void* base, std::uint32_t size);
void GXInitFifoPtrs(GXFifoObj* fifo, void* readPtr, void* writePtr);
void GXSaveCPUFifo(GXFifoObj* fifo);
void GXSetCPUFifo(GXFifoObj* fifo);
void GXSetGPFifo(GXFifoObj* fifo);
GXFifoObj* GXGetCPUFifo();
GXFifoObj* GXGetGPFifo();
void __GXSetDirtyState();
void __GXSendFlushPrim();
void __GXSetMatrixIndex(std::uint32_t slot);
void __GXSetSUTexRegs();
void __GXUpdateBPMask();
void __GXSetGenMode();
void __GXSetVCD();
void __GXSetVAT();
void __GXFlushTextureState();

// Getters.
void GXGetVtxDesc(std::uint32_t attr, std::uint32_t* type);
// No length is passed: the array must have room for every attribute and the closing GX_VA_NULL
// entry.
void GXGetVtxDescv(GXVtxDescList* list);
void GXGetVtxAttrFmt(std::uint32_t fmt, std::uint32_t attr, std::uint32_t* cnt,
                     std::uint32_t* type, std::uint8_t* frac);
void GXGetVtxAttrFmtv(std::uint32_t fmt, GXVtxAttrFmtList* list);
void GXGetLineWidth(std::uint8_t* width, std::uint32_t* texOffset);
void GXGetPointSize(std::uint8_t* size, std::uint32_t* texOffset);
void GXGetViewportv(float* out);
// Writes seven floats, the type first, whereas GXGetViewportv writes six.
void GXGetProjectionv(float* out);
void GXGetScissor(std::uint32_t* left, std::uint32_t* top, std::uint32_t* width,
                  std::uint32_t* height);
void GXGetCullMode(std::uint32_t* mode);

// Vertex formats, arrays, immediate mode.
void GXSetVtxDesc(std::uint32_t attr, std::uint32_t type);
void GXSetVtxDescv(const GXVtxDescList* list);
// Descriptors outlast a draw. An attribute left on from the last one makes the decoder expect
// bytes that the next draw does not send, and every later vertex is then read from the wrong
// place.
void GXClearVtxDesc();
void GXSetSourceVtxDesc(std::uint32_t attr, std::uint32_t type);
void GXSetVtxAttrFmt(std::uint32_t fmt, std::uint32_t attr, std::uint32_t cnt, std::uint32_t type,
                     std::uint8_t frac);
void GXSetVtxAttrFmtv(std::uint32_t fmt, const GXVtxAttrFmtList* list);
// Element i starts at data + i * stride, so index 10 with stride 12 reads from byte 120. The
// stride is a byte and cannot exceed 255.
void GXSetArray(std::uint32_t attr, const void* data, std::uint32_t size, std::uint8_t stride,
                bool littleEndian);
void GXInvalidateVtxCache();
// The count goes out in the draw command ahead of the vertices, so exactly nverts vertices must
// follow, each with its attributes in descriptor order. The stream has no marks between vertices;
// one too few makes the decoder take the next command's bytes as vertex data.
void GXBegin(std::uint32_t prim, std::uint32_t fmt, std::uint16_t nverts);
void GXEnd();
void GXCmd1u8(std::uint8_t v);
void GXCmd1u16(std::uint16_t v);
void GXCmd1u32(std::uint32_t v);
void GXCmd1u64(std::uint64_t v);
void GXParam1u8(std::uint8_t v);
void GXParam1u16(std::uint16_t v);
void GXParam1u32(std::uint32_t v);
void GXParam1s8(std::int8_t v);
void GXParam1s16(std::int16_t v);
void GXParam1s32(std::int32_t v);
void GXParam1f32(float v);
void GXParam3f32(float x, float y, float z);
void GXParam4f32(float x, float y, float z, float w);
void GXPosition3f32(float x, float y, float z);
void GXPosition3u16(std::uint16_t x, std::uint16_t y, std::uint16_t z);
void GXPosition3s16(std::int16_t x, std::int16_t y, std::int16_t z);
// The suffix must match the vertex format in use: this sends 3 bytes where GXPosition3f32 sends
// 12, and nothing in the stream tells them apart.
void GXPosition3u8(std::uint8_t x, std::uint8_t y, std::uint8_t z);
void GXPosition3s8(std::int8_t x, std::int8_t y, std::int8_t z);
void GXPosition2f32(float x, float y);
void GXPosition2u16(std::uint16_t x, std::uint16_t y);
void GXPosition2s16(std::int16_t x, std::int16_t y);
void GXPosition2u8(std::uint8_t x, std::uint8_t y);
void GXPosition2s8(std::int8_t x, std::int8_t y);
void GXPosition1x16(std::uint16_t index);
void GXPosition1x8(std::uint8_t index);
void GXNormal3f32(float x, float y, float z);
void GXNormal3u16(std::uint16_t x, std::uint16_t y, std::uint16_t z);
// Integer normals have a fixed scale whatever frac says: 1.0 is 16384 for 16-bit components and 64
// for 8-bit ones.
void GXNormal3s16(std::int16_t x, std::int16_t y, std::int16_t z);
void GXNormal3u8(std::uint8_t x, std::uint8_t y, std::uint8_t z);
void GXNormal3s8(std::int8_t x, std::int8_t y, std::int8_t z);
void GXNormal1x16(std::uint16_t index);
void GXNormal1x8(std::uint8_t index);
void GXColor4u8(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);
void GXColor3u8(std::uint8_t r, std::uint8_t g, std::uint8_t b);
void GXColor1u32(std::uint32_t rgba);
void GXColor1u16(std::uint16_t rgb565);
void GXColor4f32(float r, float g, float b, float a);
void GXColor1x16(std::uint16_t index);
void GXColor1x8(std::uint8_t index);
void GXTexCoord2f32(float s, float t);
void GXTexCoord2u16(std::uint16_t s, std::uint16_t t);
void GXTexCoord2s16(std::int16_t s, std::int16_t t);
void GXTexCoord2u8(std::uint8_t s, std::uint8_t t);
void GXTexCoord2s8(std::int8_t s, std::int8_t t);
void GXTexCoord1f32(float s);
void GXTexCoord1u16(std::uint16_t s);
void GXTexCoord1s16(std::int16_t s);
void GXTexCoord1u8(std::uint8_t s);
void GXTexCoord1s8(std::int8_t s);
void GXTexCoord1x16(std::uint16_t index);
void GXTexCoord1x8(std::uint8_t index);
// Matrix indices come before the position in a vertex. They count rows of matrix memory, three per
// position matrix, so the second matrix is index 3, not 1.
void GXMatrixIndex1u8(std::uint32_t attr, std::uint8_t index);
// Whole vertices of the open primitive already in its layout, written as they
// stand; false, writing nothing, unless every attribute is direct and its
// vertex calls would write the same bytes.
bool GXWriteVertexBytes(const std::uint8_t* bytes, std::uint32_t size);

// Display lists.
void GXBeginDisplayList(void* buffer, std::uint32_t size);
// Gives the size to pass on to GXCallDisplayList. By the SDK's contract it is a multiple of 32,
// filled up with zero bytes that decode as no-operations (70 bytes become 96), and 0 when the list
// did not fit.
std::uint32_t GXEndDisplayList();
bool GXDisplayListIsEmpty();
void GXCallDisplayList(const void* list, std::uint32_t size);
// For lists whose multi-byte values are little-endian. The byte order must match the list: a
// vertex count of 3 read the wrong way round is 768.
void GXCallDisplayListLE(const void* list, std::uint32_t size);

// Transform, lighting, texture coordinates.
void GXLoadPosMtxImm(const float m[3][4], std::uint32_t id);
void GXLoadNrmMtxImm(const float m[3][4], std::uint32_t id);
// The type decides how many rows are read from m: two (8 floats) for a 2x4 matrix, three (12
// floats) for a 3x4 one.
void GXLoadTexMtxImm(const float m[][4], std::uint32_t id, std::uint32_t type);
void GXSetCurrentMtx(std::uint32_t id);
void GXSetProjection(const float m[4][4], std::uint32_t type);
void GXSetProjectionv(const float v[7]);
void GXSetViewportJitter(float left, float top, float width, float height, float nearz, float farz,
                         std::uint32_t field);
void GXSetViewport(float left, float top, float width, float height, float nearz, float farz);
void GXSetZScaleOffset(float scale, float offset);
void GXSetScissorBoxOffset(std::int32_t x, std::int32_t y);
void GXProject(float x, float y, float z, const float mtx[3][4], const float proj[7],
               const float viewport[6], float* sx, float* sy, float* sz);
void GXInitLightAttn(GXLightObj* light, float a0, float a1, float a2, float k0, float k1, float k2);
void GXInitLightAttnA(GXLightObj* light, float a0, float a1, float a2);
void GXInitLightAttnK(GXLightObj* light, float k0, float k1, float k2);
void GXInitLightSpot(GXLightObj* light, float cutoff, std::uint32_t fn);
// Solves for the k coefficients so that the light has refBrightness at refDistance. With the
// gentle curve, 0.5 at 100 gives k0 = 1 and k1 = 0.5 / (0.5 * 100) = 0.01, hence 1 / (1 + 1) at
// that distance.
void GXInitLightDistAttn(GXLightObj* light, float refDistance, float refBrightness,
                         std::uint32_t fn);
void GXInitLightPos(GXLightObj* light, float x, float y, float z);
void GXInitLightColor(GXLightObj* light, GXColor color);
void GXInitLightDir(GXLightObj* light, float x, float y, float z);
// Sets the position as well as the direction, placing the light very far away, so a later
// GXInitLightPos would undo it.
void GXInitSpecularDir(GXLightObj* light, float x, float y, float z);
void GXInitSpecularDirHA(GXLightObj* light, float x, float y, float z, float hx, float hy,
                         float hz);
void GXGetLightAttnA(const GXLightObj* light, float* a0, float* a1, float* a2);
void GXGetLightAttnK(const GXLightObj* light, float* k0, float* k1, float* k2);
void GXGetLightPos(const GXLightObj* light, float* x, float* y, float* z);
void GXGetLightDir(const GXLightObj* light, float* x, float* y, float* z);
void GXGetLightColor(const GXLightObj* light, GXColor* color);
// The mask names one slot by its bit, 0x04 for light 2. In GXSetChanCtrl the same bits may be
// combined, 0x05 lighting a channel with lights 0 and 2.
void GXLoadLightObjImm(const GXLightObj* light, std::uint32_t lightMask);
void GXSetChanAmbColor(std::uint32_t chan, GXColor color);
void GXSetChanMatColor(std::uint32_t chan, GXColor color);
void GXSetChanCtrl(std::uint32_t chan, bool enable, std::uint32_t ambSrc, std::uint32_t matSrc,
                   std::uint32_t lightMask, std::uint32_t diffFn, std::uint32_t attnFn);
void GXSetNumChans(std::uint8_t n);
void GXSetTexCoordGen2(std::uint32_t coord, std::uint32_t type, std::uint32_t src,
                       std::uint32_t mtx, bool normalize, std::uint32_t postMtx);
void GXSetNumTexGens(std::uint8_t n);
// The unit is a sixth of a pixel: 12 draws lines two pixels wide.
void GXSetLineWidth(std::uint8_t width, std::uint32_t texOffset);
void GXSetPointSize(std::uint8_t size, std::uint32_t texOffset);
void GXEnableTexOffsets(std::uint32_t coord, bool line, bool point);
void GXSetTexCoordCylWrap(std::uint32_t coord, bool s, bool t);
void GXSetTexCoordBias(std::uint32_t coord, bool s, bool t);
void GXSetTexCoordScaleManually(std::uint32_t coord, bool enable, std::uint16_t scaleS,
                                std::uint16_t scaleT);

// TEV, pixel engine, indirect texturing.
void GXSetTevColorIn(std::uint32_t stage, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                     std::uint32_t d);
void GXSetTevAlphaIn(std::uint32_t stage, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                     std::uint32_t d);
// A stage computes (d ± (a(1 - c) + bc) + bias) * scale. With a = 0, b = 1, c = 0.5, d = 0.25 and
// scale 2 that is 1.5, which clamp cuts to 1; unclamped, a later stage can still use the excess.
void GXSetTevColorOp(std::uint32_t stage, std::uint32_t op, std::uint32_t bias,
                     std::uint32_t scale, bool clamp, std::uint32_t outReg);
void GXSetTevAlphaOp(std::uint32_t stage, std::uint32_t op, std::uint32_t bias,
                     std::uint32_t scale, bool clamp, std::uint32_t outReg);
void GXSetTevOp(std::uint32_t stage, std::uint32_t mode);
void GXSetTevColor(std::uint32_t reg, GXColor color);
void GXSetTevColorS10(std::uint32_t reg, GXColorS10 color);
void GXSetTevKColor(std::uint32_t k, GXColor color);
void GXSetTevKColorSel(std::uint32_t stage, std::uint32_t sel);
void GXSetTevKAlphaSel(std::uint32_t stage, std::uint32_t sel);
void GXSetTevSwapMode(std::uint32_t stage, std::uint32_t rasSel, std::uint32_t texSel);
void GXSetTevSwapModeTable(std::uint32_t table, std::uint32_t r, std::uint32_t g, std::uint32_t b,
                           std::uint32_t a);
void GXSetTevOrder(std::uint32_t stage, std::uint32_t coord, std::uint32_t map,
                   std::uint32_t channel);
void GXSetNumTevStages(std::uint8_t n);
void GXSetAlphaCompare(std::uint32_t comp0, std::uint8_t ref0, std::uint32_t op,
                       std::uint32_t comp1, std::uint8_t ref1);
void GXSetZTexture(std::uint32_t op, std::uint32_t format, std::uint32_t bias);
void GXSetBlendMode(std::uint32_t mode, std::uint32_t src, std::uint32_t dst,
                    std::uint32_t logicOp);
void GXSetColorUpdate(bool on);
void GXSetAlphaUpdate(bool on);
void GXSetDither(bool on);
void GXSetDstAlpha(bool enable, std::uint8_t alpha);
void GXSetZMode(bool enable, std::uint32_t func, bool update);
// Testing depth before texturing is cheaper but also writes depth for pixels that the alpha
// compare then discards, so cut-out textures need it after.
void GXSetZCompLoc(bool before);
void GXSetPixelFmt(std::uint32_t pixFmt, std::uint32_t zFmt);
void GXSetFieldMask(bool odd, bool even);
void GXSetFieldMode(bool field, bool halfAspect);
void GXSetScissor(std::uint32_t left, std::uint32_t top, std::uint32_t width,
                  std::uint32_t height);
void GXSetCullMode(std::uint32_t mode);
void GXSetClipMode(std::uint32_t mode);
void GXSetCoPlanar(bool enable);
void GXSetFog(std::uint32_t type, float startz, float endz, float nearz, float farz,
              GXColor color);
void GXSetFogColor(GXColor color);
void GXSetFogRangeAdj(bool enable, std::uint16_t center, const std::uint16_t* table);
void GXSetNumIndStages(std::uint8_t n);
void GXSetIndTexOrder(std::uint32_t indStage, std::uint32_t coord, std::uint32_t map);
void GXSetIndTexCoordScale(std::uint32_t indStage, std::uint32_t scaleS, std::uint32_t scaleT);
// Entries are stored with 10 fraction bits and a sign, so they must lie within -1 and 1, and
// larger factors come from scaleExp: 0.5 with exponent 3 multiplies by 4.
void GXSetIndTexMtx(std::uint32_t mtxId, const float m[2][3], std::int8_t scaleExp);
void GXSetTevIndirect(std::uint32_t stage, std::uint32_t indStage, std::uint32_t format,
                      std::uint32_t bias, std::uint32_t matrix, std::uint32_t wrapS,
                      std::uint32_t wrapT, bool addPrev, bool utcLod, std::uint32_t alphaSel);
void GXSetTevDirect(std::uint32_t stage);
void GXSetTevIndWarp(std::uint32_t stage, std::uint32_t indStage, bool signedOffset,
                     bool replaceMode, std::uint32_t matrix);
void GXSetTevIndRepeat(std::uint32_t stage);
void GXSetTevIndBumpXYZ(std::uint32_t stage, std::uint32_t indStage, std::uint32_t matrix);
void GXSetTevIndBumpST(std::uint32_t stage, std::uint32_t indStage, std::uint32_t matrix);
void GXSetTevIndTile(std::uint32_t stage, std::uint32_t indStage, std::uint16_t tileSizeS,
                     std::uint16_t tileSizeT, std::uint16_t tileSpacingS,
                     std::uint16_t tileSpacingT, std::uint32_t format, std::uint32_t matrix,
                     std::uint32_t bias, std::uint32_t alpha);

// Frame-buffer copy setters that GXInit programs.
void GXSetCopyClear(GXColor color, std::uint32_t depth);
void GXSetDispCopySrc(std::uint16_t left, std::uint16_t top, std::uint16_t width,
                      std::uint16_t height);
void GXSetDispCopyDst(std::uint16_t width, std::uint16_t height);
std::uint32_t GXSetDispCopyYScale(float vscale);
std::uint32_t GXGetNumXfbLines(std::uint16_t efbHeight, float yScale);
void GXSetCopyFilter(bool aa, const std::uint8_t pattern[12][2], bool vf,
                     const std::uint8_t vfilter[7]);
void GXSetDispCopyGamma(std::uint32_t gamma);

// Frame-buffer copies and the bounding box.
void GXSetTexCopySrc(std::uint16_t left, std::uint16_t top, std::uint16_t width, std::uint16_t height);
void GXSetTexCopyDst(std::uint16_t width, std::uint16_t height, std::uint32_t format, bool mipmap);
void GXSetDispCopyFrame2Field(std::uint32_t mode);
void GXSetCopyClamp(std::uint32_t clamp);
// The scale that turns efbHeight EFB lines into xfbHeight frame-buffer lines.
float GXGetYScaleFactor(std::uint16_t efbHeight, std::uint16_t xfbHeight);
// With clear set, the source area is filled after the copy with the values of GXSetCopyClear, so
// those must be set beforehand.
void GXCopyDisp(void* destination, bool clear);
void GXCopyTex(void* destination, bool clear);
void GXClearBoundingBox();
// Each pointer may be null.
void GXReadBoundingBox(std::uint16_t* left, std::uint16_t* right, std::uint16_t* top, std::uint16_t* bottom);
// Copies the render mode with the frame-buffer sizes of the render target.
void GXAdjustForOverscan(const GXRenderModeObj* in, GXRenderModeObj* out, std::uint16_t hor, std::uint16_t ver);

// Render-space extensions: viewport and scissor in render-target pixels, a
// texture-copy source in render-target pixels, offscreen frame buffers and
// GPU debug labels.
void GXSetViewportRender(float left, float top, float width, float height, float nearZ, float farZ);
void GXSetScissorRender(std::uint32_t left, std::uint32_t top, std::uint32_t width, std::uint32_t height);
// Fits the mapped viewport and scissor into a centred area of that aspect.
void GXSetViewportScissorRenderSafeArea(float aspect);
void GXRestoreViewportScissorRender();
void GXSetTexCopySrcRender(std::uint16_t left, std::uint16_t top, std::uint16_t width, std::uint16_t height);
void GXCreateFrameBuffer(std::uint32_t width, std::uint32_t height);
void GXRestoreFrameBuffer();
void GXPushDebugGroup(const char* label);
void GXPopDebugGroup();
void GXInsertDebugMarker(const char* label);

// Texture and palette objects.
void GXInitTexObj(GXTexObj_* obj, const void* data, std::uint16_t width, std::uint16_t height,
                  std::uint32_t format, std::uint32_t wrapS, std::uint32_t wrapT, bool mipmap);
// tlutName is a palette slot, not a palette: GXLoadTlut must have filled that slot by the time the
// texture is drawn.
void GXInitTexObjCI(GXTexObj_* obj, const void* data, std::uint16_t width, std::uint16_t height,
                    std::uint32_t format, std::uint32_t wrapS, std::uint32_t wrapT, bool mipmap,
                    std::uint32_t tlutName);
void GXInitTexObjLOD(GXTexObj_* obj, std::uint32_t minFilter, std::uint32_t magFilter,
                     float minLod, float maxLod, float lodBias, bool biasClamp, bool edgeLod,
                     std::uint32_t maxAniso);
void GXInitTexObjData(GXTexObj_* obj, const void* data);
void GXInitTexObjWrapMode(GXTexObj_* obj, std::uint32_t wrapS, std::uint32_t wrapT);
void GXInitTexObjFilter(GXTexObj_* obj, std::uint32_t minFilter, std::uint32_t magFilter);
void GXInitTexObjMinLOD(GXTexObj_* obj, float minLod);
void GXInitTexObjMaxLOD(GXTexObj_* obj, float maxLod);
void GXInitTexObjLODBias(GXTexObj_* obj, float bias);
void GXInitTexObjBiasClamp(GXTexObj_* obj, bool clamp);
void GXInitTexObjEdgeLOD(GXTexObj_* obj, bool edgeLod);
void GXInitTexObjMaxAniso(GXTexObj_* obj, std::uint32_t maxAniso);
void GXInitTexObjTlut(GXTexObj_* obj, std::uint32_t tlutName);
void GXInitTexObjUserData(GXTexObj_* obj, void* userData);
const void* GXGetTexObjData(const GXTexObj_* obj);
std::uint16_t GXGetTexObjWidth(const GXTexObj_* obj);
std::uint16_t GXGetTexObjHeight(const GXTexObj_* obj);
std::uint32_t GXGetTexObjFmt(const GXTexObj_* obj);
std::uint32_t GXGetTexObjWrapS(const GXTexObj_* obj);
std::uint32_t GXGetTexObjWrapT(const GXTexObj_* obj);
bool GXGetTexObjMipMap(const GXTexObj_* obj);
std::uint32_t GXGetTexObjTlut(const GXTexObj_* obj);
void* GXGetTexObjUserData(const GXTexObj_* obj);
void GXLoadTexObj(GXTexObj_* obj, std::uint32_t map);
void GXInitTlutObj(GXTlutObj* tlut, const void* data, std::uint32_t format,
                   std::uint16_t entries);
void GXInitTlutObjData(GXTlutObj* tlut, const void* data);
void GXLoadTlut(const GXTlutObj* tlut, std::uint32_t slot);
void GXInvalidateTexAll();
void GXDestroyTexObj(GXTexObj_* obj);
void GXDestroyTlutObj(GXTlutObj* tlut);
void GXDestroyCopyTex(const void* ptr);
// Sizes count whole tiles, so dimensions round up first: a 10x10 RGB565 image takes 3x3 tiles of
// 4x4 texels at 32 bytes, 288 bytes in all. With mipmap, each further level is rounded up the same
// way and added.
std::uint32_t GXGetTexBufferSize(std::uint16_t width, std::uint16_t height, std::uint32_t format,
                                 bool mipmap, std::uint8_t maxLod);

namespace halden::gx {
// Runs the command processor over a display list, splitting the staging batch
// where a draw does not fit; throws StagingCapacityError when no split helps.
void process_display_list(const void* data, std::uint32_t size, bool bigEndian);
}  // namespace halden::gx
