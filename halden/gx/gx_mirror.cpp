// The register mirror, GXInit, the deferred-register flush, sync calls, FIFO
// objects and the getters that read the mirror.
#include <cstring>

#include "halden/gx/gx_api_internal.h"

using namespace halden::gx::api;

// Keeps a copy of the graphics registers in sGXData, sends it out as FIFO commands and answers
// queries from it. Setters change a mirrored word and either write it at once or raise a bit in
// dirtyState; GXFlush then sends the raised groups through __GXSetDirtyState. GXInit has to run
// first, because it stamps the register address into the top byte of the mirrored words and the
// setters only change the bits below. The getters decode the same words, undoing the bias or code
// swap a setter applied.
GXData sGXData;
GXData* __gx = &sGXData;

namespace {
GXFifoObj sFifoObj;
GXFifoObj* CPUFifo = nullptr;
GXFifoObj* GPFifo = nullptr;
GXDrawDoneCallback DrawDoneCB = nullptr;

// Derives a coordinate's scale pair from the texture bound to map: the two 10-bit size fields of
// texImage0 go to S and T, and bit 16 is set when that axis's wrap field is 1. Bits 17 and up,
// with the register address, are kept.
void __SetSURegs(u32 map, u32 coord) {
  // Maps and coordinates come from caller-chosen fields; only eight of each exist.
  if (map > 7 || coord > 7) return;
  const u32 image = __gx->texImage0[map], mode = __gx->texMode0[map];
  u32 ts0 = __gx->suTs0[coord] & 0xFFFE0000u;
  ts0 |= get_field(image, 0, 10) | u32{get_field(mode, 0, 2) == 1} << 16;
  u32 ts1 = __gx->suTs1[coord] & 0xFFFE0000u;
  ts1 |= get_field(image, 10, 10) | u32{get_field(mode, 2, 2) == 1} << 16;
  __gx->suTs0[coord] = ts0;
  __gx->suTs1[coord] = ts1;
  write_bp(ts0);
  write_bp(ts1);
}

bool coord_manual(u32 coord) { return (__gx->texCoordManual >> coord) & 1; }
}  // namespace

namespace halden::gx::api {
void write_xf_words(u16 addr, const u32* values, u32 count) {
  u8 b[5 + 4 * 16];
  // Loads are short (at most 16 values), so each is built locally and sent whole.
  b[0] = 0x10;
  // The count goes out as count - 1, so count must be at least 1. Twelve words at address 0 give a
  // header of 0x000B0000 and a packet of 5 + 48 = 53 bytes.
  put32(b + 1, (count - 1) << 16 | addr);
  for (u32 i = 0; i < count; ++i) put32(b + 5 + 4 * i, values[i]);
  fifo::write_bytes(b, 5 + 4 * count);
}
void write_xf_floats(u16 addr, const float* values, u32 count) {
  u32 w[16];
  for (u32 i = 0; i < count; ++i) w[i] = std::bit_cast<u32>(values[i]);
  write_xf_words(addr, w, count);
  __gx->bpSent = 0;
}
}  // namespace halden::gx::api

// Indirect stages are handled first and TEV stages second, so when both use one coordinate the TEV
// stage's texture sets the final scale. Once all eight coordinates are manual there is nothing to
// derive.
void __GXSetSUTexRegs() {
  if (__gx->texCoordManual == 0xFF) return;
  const u32 nInd = get_field(__gx->genMode, 16, 3);
  for (u32 i = 0; i < nInd; ++i) {
    const u32 s = i > 3 ? 3 : i;
    const u32 map = get_field(__gx->iref, 6 * s, 3), coord = get_field(__gx->iref, 6 * s + 3, 3);
    if (!coord_manual(coord)) __SetSURegs(map, coord);
  }
  const u32 nTev = get_field(__gx->genMode, 10, 4) + 1;
  for (u32 n = 0; n < nTev; ++n) {
    const u32 map = __gx->texMapOfStage[n] & ~0x100u;
    // Each tref word serves two stages, the odd one 12 bits higher: stage 5 reads its coordinate
    // from tref[2] at bit 15.
    const u32 coord = get_field(__gx->tref[n / 2], (n & 1) ? 15 : 3, 3);
    // GXSetTevOrder stores coordinate 0 for a stage that has none, so tevTcEnable is what keeps
    // such a stage from rescaling coordinate 0.
    if (map != 0xFF && !coord_manual(coord) && ((__gx->tevTcEnable >> n) & 1))
      __SetSURegs(map, coord);
  }
}

// Builds one bit per texture map that an active indirect stage reads, and writes the register only
// when this set changes. Two stages on maps 0 and 3 give 1 | 8 = 9.
void __GXUpdateBPMask() {
  const u32 n = get_field(__gx->genMode, 16, 3);
  u32 mask = 0;
  // Stage k's map field sits at bit 6k; past the fourth stage only bits 24-26
  // and 30-31 of the register exist.
  for (u32 k = 0; k < n && k < 6; ++k) mask |= 1u << ((__gx->iref >> (6 * k)) & 7);
  mask &= 0xFF;
  if ((__gx->bpMask & 0xFF) == mask) return;
  __gx->bpMask = (__gx->bpMask & ~0xFFu) | mask;
  write_bp(__gx->bpMask);
}

void __GXFlushTextureState() { write_bp(__gx->bpMask); }

void __GXSetGenMode() { write_bp(__gx->genMode); }

// The counts sent to XF 0x1008 must describe the same vertex as the two CP words, so all three go
// out together. One color, a plain normal and two texture coordinates give 1 | 4 | 2 << 4 = 0x25.
void __GXSetVCD() {
  write_cp(0x50, __gx->vcdLo);
  write_cp(0x60, __gx->vcdHi);
  u32 colors = u32{get_field(__gx->vcdLo, 13, 2) != 0} + u32{get_field(__gx->vcdLo, 15, 2) != 0};
  const u32 normals = __gx->vtxNbt ? 8 : __gx->vtxNrm ? 4 : 0;
  u32 texs = 0;
  for (u32 t = 0; t < 8; ++t) texs += get_field(__gx->vcdHi, 2 * t, 2) != 0;
  write_xf(0x1008, colors | normals | texs << 4);
}

void __GXSetVAT() {
  for (u32 n = 0; n < 8; ++n) {
    if (!((__gx->dirtyVat >> n) & 1)) continue;
    write_cp(u8(0x70 + n), __gx->vatA[n]);
    write_cp(u8(0x80 + n), __gx->vatB[n]);
    write_cp(u8(0x90 + n), __gx->vatC[n]);
  }
  __gx->dirtyVat = 0;
}

// The handlers read the mirror, not what was last sent, so the texture scale and mask steps
// already see a new genMode even though that word goes out after them.
void __GXSetDirtyState() {
  const u32 d = __gx->dirtyState;
  if (d & kGXDirtySUTex) __GXSetSUTexRegs();
  if (d & kGXDirtyBPMask) __GXUpdateBPMask();
  if (d & kGXDirtyGenMode) __GXSetGenMode();
  if (d & kGXDirtyVCD) __GXSetVCD();
  if (d & kGXDirtyVAT) __GXSetVAT();
  __gx->dirtyState = 0;
}

void __GXSendFlushPrim() { __gx->bpSent = 0; }

void __GXSetMatrixIndex(u32 slot) {
  if (slot > 4) {
    write_cp(0x40, __gx->matIdxB);
    write_xf(0x1019, __gx->matIdxB);
  } else {
    write_cp(0x30, __gx->matIdxA);
    write_xf(0x1018, __gx->matIdxA);
  }
  __gx->bpSent = 0;
}

GXFifoObj* GXInit(void* base, u32 size) {
  std::memset(&sGXData, 0, sizeof sGXData);
  __gx = &sGXData;
  __gx->dlSaveContext = 1;
  halden::gx::fifo::init();
  GXInitFifoBase(&sFifoObj, base, size);
  GXSetCPUFifo(&sFifoObj);
  GXSetGPFifo(&sFifoObj);

  GXData& g = *__gx;
  g.genMode = 0;
  g.bpMask = 0x0F0000FF;
  g.lpSize = 0x22000000;
  for (u32 n = 0; n < 16; ++n) {
    // Stage 3 becomes 0xC6000000 for color and 0xC7000000 for alpha. Without these addresses a
    // setter's write would go to register 0.
    g.tevc[n] = (0xC0 + 2 * n) << 24;
    g.teva[n] = (0xC1 + 2 * n) << 24;
    g.texMapOfStage[n] = 0xFF;
  }
  for (u32 k = 0; k < 8; ++k) {
    g.tref[k] = (0x28 + k) << 24;
    g.tevKsel[k] = (0xF6 + k) << 24;
    g.suTs0[k] = (0x30 + 2 * k) << 24;
    g.suTs1[k] = (0x31 + 2 * k) << 24;
  }
  g.iref = 0x27000000;
  g.suScis0 = 0x20u << 24;
  g.suScis1 = 0x21u << 24;
  g.cmode0 = 0x41u << 24;
  g.cmode1 = 0x42u << 24;
  g.zmode = 0x40u << 24;
  g.peCtrl = 0x43u << 24;
  g.indTexScale0 = 0x25u << 24;
  g.indTexScale1 = 0x26u << 24;
  g.dirtyState = 0;
  g.dirtyVat = 0;

  for (u32 n = 0; n < 8; ++n) {
    // These two bits lie outside every field that SETVAT edits, so they survive format changes.
    // Only the B words are sent here; A follows when its format is marked in dirtyVat.
    g.vatA[n] |= 1u << 30;
    g.vatB[n] |= 1u << 31;
    write_cp(u8(0x80 + n), g.vatB[n]);
  }
  write_xf(0x1000, 0x3F);
  write_xf(0x1012, 1);
  write_bp(0x5800000F);

  GXSetCopyClear({64, 64, 64, 255}, 0xFFFFFF);

  for (u32 n = 0; n < 8; ++n) GXSetTexCoordGen2(n, 1, 4 + n, 60, false, 125);
  GXSetNumTexGens(1);
  GXClearVtxDesc();
  GXInvalidateVtxCache();
  GXSetLineWidth(6, 0);
  GXSetPointSize(6, 0);
  for (u32 n = 0; n < 8; ++n) GXEnableTexOffsets(n, false, false);

  static const float identity[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  GXLoadPosMtxImm(identity, 0);
  GXLoadNrmMtxImm(identity, 0);
  GXSetCurrentMtx(0);
  GXLoadTexMtxImm(identity, 60, 0);
  GXLoadTexMtxImm(identity, 125, 0);

  // The 480-line NTSC interlaced render mode.
  constexpr u32 kFbWidth = 640, kEfbHeight = 480, kXfbHeight = 480, kViHeight = 480;
  GXSetViewport(0, 0, float(kFbWidth), float(kXfbHeight), 0, 1);
  GXSetCoPlanar(false);
  GXSetCullMode(2);
  GXSetClipMode(0);
  GXSetScissor(0, 0, kFbWidth, kEfbHeight);

  GXSetNumChans(0);
  for (u32 chan : {4u, 5u}) {
    GXSetChanCtrl(chan, false, 0, 1, 0, 0, 2);
    GXSetChanAmbColor(chan, {0, 0, 0, 0});
    GXSetChanMatColor(chan, {255, 255, 255, 255});
  }

  GXInvalidateTexAll();
  for (u32 n = 0; n < 8; ++n) GXSetTevOrder(n, n, n, 4);
  for (u32 n = 8; n < 16; ++n) GXSetTevOrder(n, 0xFF, 0xFF, 0xFF);
  GXSetNumTevStages(1);
  GXSetTevOp(0, 3);
  GXSetAlphaCompare(7, 0, 0, 7, 0);
  GXSetZTexture(0, 17, 0);
  for (u32 n = 0; n < 16; ++n) {
    GXSetTevKColorSel(n, 6);
    GXSetTevKAlphaSel(n, 0);
    GXSetTevSwapMode(n, 0, 0);
  }
  GXSetTevSwapModeTable(0, 0, 1, 2, 3);
  GXSetTevSwapModeTable(1, 0, 0, 0, 3);
  GXSetTevSwapModeTable(2, 1, 1, 1, 3);
  GXSetTevSwapModeTable(3, 2, 2, 2, 3);
  for (u32 n = 0; n < 16; ++n) GXSetTevDirect(n);
  GXSetNumIndStages(0);
  for (u32 n = 0; n < 4; ++n) GXSetIndTexCoordScale(n, 0, 0);  // GX_ITS_1

  GXSetFog(0, 0.0f, 1.0f, 0.1f, 1.0f, {0, 0, 0, 0});
  GXSetFogRangeAdj(false, 0, nullptr);
  GXSetBlendMode(0, 4, 5, 0);
  GXSetColorUpdate(true);
  GXSetAlphaUpdate(true);
  GXSetZMode(true, 3, true);
  GXSetZCompLoc(true);
  GXSetDither(true);
  GXSetDstAlpha(false, 0);
  // Both fields are already 0 in peCtrl, so this sends nothing; the word itself went out with
  // GXSetZCompLoc above.
  GXSetPixelFmt(0, 0);
  GXSetFieldMask(true, true);
  GXSetFieldMode(false, kViHeight == 2 * kXfbHeight);

  GXSetDispCopySrc(0, 0, kFbWidth, kEfbHeight);
  GXSetDispCopyDst(kFbWidth, kXfbHeight);
  GXSetDispCopyYScale(float(kXfbHeight) / float(kEfbHeight));
  static const u8 kSamples[12][2] = {{6, 6}, {6, 6}, {6, 6}, {6, 6}, {6, 6}, {6, 6},
                                     {6, 6}, {6, 6}, {6, 6}, {6, 6}, {6, 6}, {6, 6}};
  static const u8 kVerticalFilter[7] = {8, 8, 10, 12, 10, 8, 8};
  GXSetCopyFilter(false, kSamples, true, kVerticalFilter);
  GXSetDispCopyGamma(0);
  return &sFifoObj;
}

void GXFlush() {
  if (__gx->dirtyState != 0) __GXSetDirtyState();
}

// Drains the FIFO first and then runs the callback, before returning to the caller. Registers
// still marked in dirtyState are not sent by this; that takes GXFlush.
void GXDrawDone() {
  halden::gx::fifo::drain();
  if (DrawDoneCB) DrawDoneCB();
}
void GXSetDrawDone() { GXDrawDone(); }

GXDrawDoneCallback GXSetDrawDoneCallback(GXDrawDoneCallback cb) {
  GXDrawDoneCallback old = DrawDoneCB;
  DrawDoneCB = cb;
  return old;
}

void GXPixModeSync() { write_bp(__gx->peCtrl); }
void GXTexModeSync() { write_bp(0x63000000); }

void GXGetGPStatus(bool* overhi, bool* underlow, bool* readIdle, bool* cmdIdle, bool* brkpt) {
  *overhi = false;
  *underlow = false;
  *readIdle = true;
  *cmdIdle = false;
  *brkpt = false;
}

void GXGetFifoPtrs(GXFifoObj*, void** readPtr, void** writePtr) {
  *readPtr = nullptr;
  *writePtr = nullptr;
}
void GXInitFifoBase(GXFifoObj*, void*, u32) {}
void GXInitFifoPtrs(GXFifoObj*, void*, void*) {}
void GXSaveCPUFifo(GXFifoObj*) {}
void GXSetCPUFifo(GXFifoObj* fifo) { CPUFifo = fifo; }
void GXSetGPFifo(GXFifoObj* fifo) { GPFifo = fifo; }
GXFifoObj* GXGetCPUFifo() { return CPUFifo; }
GXFifoObj* GXGetGPFifo() { return GPFifo; }

// Matrix index attributes are single bits at their own number, the others 2-bit fields. Normals
// and NBT share bits 11-12, and vtxNrm and vtxNbt decide which of them reports the value. An
// unknown attribute gives 0.
void GXGetVtxDesc(u32 attr, u32* type) {
  const u32 lo = __gx->vcdLo, hi = __gx->vcdHi;
  u32 t = 0;
  if (attr <= GX_VA_TEX7MTXIDX) t = (lo >> attr) & 1;
  else if (attr == GX_VA_POS) t = get_field(lo, 9, 2);
  else if (attr == GX_VA_NRM) t = __gx->vtxNrm ? get_field(lo, 11, 2) : 0;
  else if (attr == GX_VA_NBT) t = __gx->vtxNbt ? get_field(lo, 11, 2) : 0;
  else if (attr == GX_VA_CLR0) t = get_field(lo, 13, 2);
  else if (attr == GX_VA_CLR1) t = get_field(lo, 15, 2);
  else if (attr >= GX_VA_TEX0 && attr <= GX_VA_TEX7) t = get_field(hi, 2 * (attr - GX_VA_TEX0), 2);
  *type = t;
}

// The list needs GX_VA_TEX7 + 3 entries: the attributes in order, then NBT, then the GX_VA_NULL
// end mark, whose type is left unset.
void GXGetVtxDescv(GXVtxDescList* list) {
  u32 i = 0;
  for (; i <= GX_VA_TEX7; ++i) {
    list[i].attr = i;
    GXGetVtxDesc(i, &list[i].type);
  }
  list[i].attr = GX_VA_NBT;
  GXGetVtxDesc(GX_VA_NBT, &list[i].type);
  list[i + 1].attr = GX_VA_NULL;
}

namespace {
// Where an attribute's count, type and fraction sit in the format's three words.
struct VatField {
  // One word holds both cnt and type, but the fraction can fall in the next: for TEX4 the type is
  // at bit 28 of word 1 and the fraction at bit 0 of word 2.
  u8 word, cnt, type, fracWord, frac;  // frac 0xFF: none
};
constexpr VatField kVat[] = {
    {0, 0, 1, 0, 4},     {0, 9, 10, 0, 0xFF},  {0, 13, 14, 0, 0xFF}, {0, 17, 18, 0, 0xFF},
    {0, 21, 22, 0, 25},  {1, 0, 1, 1, 4},      {1, 9, 10, 1, 13},    {1, 18, 19, 1, 22},
    {1, 27, 28, 2, 0},   {2, 5, 6, 2, 9},      {2, 14, 15, 2, 18},   {2, 23, 24, 2, 27},
};
int vat_index(u32 attr) {
  if (attr == GX_VA_NBT) return 1;
  if (attr >= GX_VA_POS && attr <= GX_VA_TEX7) return int(attr - GX_VA_POS);
  return -1;
}
}  // namespace

namespace halden::gx::api {
// Writes one attribute's fields into the three words of a format.
void SETVAT(u32& a, u32& b, u32& c, u32 attr, u32 cnt, u32 type, u8 frac) {
  const int i = vat_index(attr);
  if (i < 0) return;
  u32* w[3] = {&a, &b, &c};
  const VatField& f = kVat[i];
  // A normal's count has three values split over two bits: 0 sets neither, 1 sets bit 9, and 2
  // sets bits 9 and 31.
  if (i == 1) {
    *w[0] = set_field(*w[0], 9, 1, cnt != 0);
    *w[0] = set_field(*w[0], 31, 1, cnt == 2);
  } else {
    *w[f.word] = set_field(*w[f.word], f.cnt, 1, cnt);
  }
  *w[f.word] = set_field(*w[f.word], f.type, 3, type);
  if (f.frac != 0xFF) *w[f.fracWord] = set_field(*w[f.fracWord], f.frac, 5, frac);
}
}  // namespace halden::gx::api

void GXGetVtxAttrFmt(u32 fmt, u32 attr, u32* cnt, u32* type, u8* frac) {
  const int i = vat_index(attr);
  if (i < 0 || fmt > 7) {
    *cnt = 1;
    *type = 0;
    *frac = 0;
    return;
  }
  const u32 w[3] = {__gx->vatA[fmt], __gx->vatB[fmt], __gx->vatC[fmt]};
  const VatField& f = kVat[i];
  *type = get_field(w[f.word], f.type, 3);
  // Normals store no fraction; it follows from the type, 6 for type 1 and 14 for type 3.
  if (i == 1) {
    *cnt = !get_field(w[0], 9, 1) ? 0 : get_field(w[0], 31, 1) ? 2 : 1;
    *frac = *type == 1 ? 6 : *type == 3 ? 14 : 0;
  } else {
    *cnt = get_field(w[f.word], f.cnt, 1);
    *frac = f.frac == 0xFF ? 0 : u8(get_field(w[f.fracWord], f.frac, 5));
  }
}

void GXGetVtxAttrFmtv(u32 fmt, GXVtxAttrFmtList* list) {
  u32 i = 0;
  for (u32 a = GX_VA_POS; a <= GX_VA_TEX7; ++a, ++i) {
    list[i].attr = a;
    GXGetVtxAttrFmt(fmt, a, &list[i].cnt, &list[i].type, &list[i].frac);
  }
  list[i].attr = GX_VA_NULL;
}

void GXGetLineWidth(u8* width, u32* texOffset) {
  *width = u8(get_field(__gx->lpSize, 0, 8));
  *texOffset = get_field(__gx->lpSize, 16, 3);
}
void GXGetPointSize(u8* size, u32* texOffset) {
  *size = u8(get_field(__gx->lpSize, 8, 8));
  *texOffset = get_field(__gx->lpSize, 19, 3);
}
void GXGetViewportv(float* out) { std::memcpy(out, __gx->viewport, sizeof __gx->viewport); }
void GXGetProjectionv(float* out) {
  out[0] = __gx->projType == 1 ? 1.0f : 0.0f;
  std::memcpy(out + 1, __gx->projParams, sizeof __gx->projParams);
}
void GXGetScissor(u32* left, u32* top, u32* width, u32* height) {
  // GXSetScissor stores edges with 342 added and an inclusive right and bottom. For a 640-wide box
  // at 0, the stored 342 and 981 become 0 and 639, hence the + 1 in the width.
  const u32 l = get_field(__gx->suScis0, 12, 11) - 342, t = get_field(__gx->suScis0, 0, 11) - 342;
  const u32 r = get_field(__gx->suScis1, 12, 11) - 342, b = get_field(__gx->suScis1, 0, 11) - 342;
  *left = l;
  *top = t;
  *width = r - l + 1;
  *height = b - t + 1;
}
void GXGetCullMode(u32* mode) {
  // The register has codes 1 and 2 swapped against the API, and swapping again restores the
  // caller's mode.
  const u32 m = get_field(__gx->genMode, 14, 2);
  *mode = m == 1 ? 2 : m == 2 ? 1 : m;
}
