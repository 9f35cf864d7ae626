// The gather-pipe command stream: the bridge's mirror of the guest vertex
// state, the packet decoder and the immediate-mode vertex assembler that turn
// the bytes the game stores at 0xCC008000 into host GX calls.
#pragma once

#include <bit>
#include <cstdint>

#include "runtime/core/memory.h"

struct VtxAttrFmt {
  int32_t cnt;
  int32_t type;
  uint8_t frac;
};

struct GxArray {
  uint32_t base;
  uint32_t stride;
};

constexpr uint32_t kGxStagingBytes = 4096;
constexpr uint32_t kGxNoAttr = 255;

// Main thread only; no lock.
struct HleGxState {
  int32_t vcd[26];
  VtxAttrFmt vat[8][26];
  uint64_t vtxStateHash;
  uint8_t vtxStateHashDirty;
  uint32_t vtxStateGeneration;
  GxArray arrays[26];
  uint32_t curVtxFmt;
  uint32_t curPrimitive;
  uint32_t vertsRemaining;
  uint8_t inPrimitive;
  uint8_t primitiveBegun;
  // The open primitive's whole staged vertices may reach the host as they stand
  // (not once the host has declined them as a raw draw).
  uint8_t copyVertices;
  uint32_t curAttr;
  int32_t compIndex;
  float comps[9];
  uint32_t rawComps[9];
  uint8_t fifo[kGxStagingBytes];
  uint64_t fifoRead;
  uint64_t fifoLen;
  // Bytes of an XF load longer than the staging buffer still to be passed over.
  uint64_t skipRemaining;
  // firstEnabledFrom[k]: the lowest attribute at or above k whose descriptor is set
  // (255 when none), valid while nextAttrGeneration equals vtxStateGeneration.
  uint32_t nextAttrGeneration;
  uint8_t firstEnabledFrom[27];
  // Bytes the packet at the head of the staging buffer needs before it can be
  // decoded (0: unknown; a changed vertex state forgets it): writes that leave
  // it short skip the decoder.
  uint64_t pendingNeed;
  // DirectVertexSize of directSizeFormat, valid while directSizeGeneration
  // equals vtxStateGeneration; directVerbatim: the host gets those bytes unchanged.
  uint32_t directSize, directSizeFormat, directSizeGeneration;
  uint8_t directVerbatim;
  // The last value of each descriptor and format register (VCD low, high, then
  // the three format words of each format), for the registers in cpSeenValid,
  // which every change of the vertex state but a register's own empties: that
  // value again leaves the state as it is.
  uint32_t cpSeen[32];
  uint32_t cpSeenValid;
  // The last array-base value and the guest address it stands for, valid while
  // arrayBaseLayout is Memory::g_layoutGeneration.
  uint32_t arrayBaseValue, arrayBaseAddress, arrayBaseLayout;

  // Sets the current draw; vertexMode opens the assembler for its vertices.
  void StartPrimitive(uint32_t primitive, uint32_t format, uint32_t count, bool vertexMode);
  void ResetVertex();
  int NextEnabledAttr(int attr);
  // Bytes of one vertex of the current format when every attribute is direct, else 0.
  uint32_t DirectVertexBytes();
  // Whether the attribute calls of such a vertex pass its stored values on unchanged.
  bool DirectVertexVerbatim() { return DirectVertexBytes() != 0 && directVerbatim; }
  static int GetExpectedCompCount(uint32_t attr, const VtxAttrFmt& f) {
    if (attr == 9) return f.cnt ? 3 : 2;
    if (attr == 10) return f.cnt == 1 || f.cnt == 2 ? 9 : 3;
    if (attr == 11 || attr == 12) return f.cnt ? 4 : 3;
    if (attr >= 13 && attr <= 20) return f.cnt ? 2 : 1;
    return 1;
  }
  void MarkVertexStateChanged() {
    vtxStateHashDirty = 1;
    VertexStateReplaced();
  }
  // A new vertex state whose hash is known (restored with it).
  void VertexStateReplaced() {
    ++vtxStateGeneration;
    pendingNeed = 0;
    cpSeenValid = 0;
  }
};

extern HleGxState g_hleGxState;
// Position-matrix slot of the current vertex (index byte / 3).
extern uint32_t g_vertexPnMtx;

// Stages one store of 1, 2 or 4 bytes and decodes what is complete.
void HleFifoWrite(uint32_t value, uint32_t size);
// Decodes the packets at the start of a burst while nothing is staged; returns the bytes used.
uint32_t HleFifoFastDecode(const uint8_t* bytes, uint32_t length);

namespace GxCpDecode {
void ApplyCpRegWrite(uint8_t reg, uint32_t value);
void VcdLo(uint32_t value);
void VcdHi(uint32_t value);
void VatA(uint8_t format, uint32_t value);
void VatB(uint8_t format, uint32_t value);
void VatC(uint8_t format, uint32_t value);
// The guest address a CP array-base write stands for.
uint32_t TranslateArrayBase(uint32_t value);
}  // namespace GxCpDecode

namespace GxStream {
bool ApplyIndexedXfArrayForPacket(uint8_t opcode, uint32_t value);
void SubmitIndexedNormalNBT3(const uint32_t* indices, const VtxAttrFmt& fmt);
float ReadArrayComp(uint32_t address, uint32_t type, uint8_t frac);
// Red, green, blue, alpha of a colour's bytes in stream order.
void ExpandColor(const uint8_t* b, uint32_t type, int32_t cnt, uint8_t out[4]);
// Bytes of one direct colour and of one component by type.
inline uint32_t CompBytes(uint32_t type) { return type == 2 || type == 3 ? 2 : type == 4 ? 4 : 1; }
inline uint32_t DirectColorBytes(uint32_t type, int32_t cnt) {
  constexpr uint8_t kBytes[6] = {2, 3, 4, 2, 3, 4};
  return type <= 5 ? kBytes[type] : (cnt ? 4 : 3);
}
inline float ConvertCompToFloat(uint32_t bits, uint32_t type, uint8_t frac) {
  float v;
  switch (type) {
    case 0: v = float(bits & 0xFF); break;
    case 1: v = float(int8_t(bits)); break;
    case 2: v = float(bits & 0xFFFF); break;
    case 3: v = float(int16_t(bits)); break;
    case 4: return std::bit_cast<float>(bits);
    default: v = float(bits); break;
  }
  // 2^-frac, exactly.
  return v * std::bit_cast<float>(uint32_t(127 - (frac & 31)) << 23);
}
// Bytes of one vertex of the format, 0 when an attribute is indexed or there is none.
uint32_t DirectVertexSize(uint32_t format);
// Whether every attribute of such a vertex reaches the host as the values it stores.
bool DirectVertexVerbatim(uint32_t format);
// Whole vertices are copied to the host when they can be (off: attribute by attribute).
extern bool g_copyWholeVertices;
}  // namespace GxStream

void SubmitIndexedAttribute(uint32_t attr, uint32_t index);
void SubmitAttribute(uint32_t attr, float* comps, const VtxAttrFmt& fmt, const uint32_t* raw);
bool TrySubmitRawDirectFifoDraw(const uint8_t* packet, uint32_t size, uint32_t primitive, uint32_t format,
                                uint16_t count);
void ApplyHaldenVtxStateForRawBegin(uint32_t format);
// The mirror's descriptors (indexed ones as direct) and the format's entries up to lastFormatAttr, to the host.
void PushHleVtxStateToHost(uint32_t format, uint32_t lastFormatAttr);
// The host primitive of a draw opcode (0x88 draws quads).
uint32_t GxDrawPrimitive(uint8_t opcode);

// One guest byte (raises Memory::AccessViolation outside guest memory).
inline uint8_t GuestRead8(uint32_t address) { return MemoryInline::ReadResolvedFallback<uint8_t>(address); }

// Folds cached and uncached MEM1/MEM2 addresses onto physical ones.
uint32_t CanonicalizeGxMainRamAddress(uint32_t address);

void GX__ResetWriteGatherPipe_8016e6b0();
