// The gather-pipe decoder: packets are cut from the staging buffer; CP writes
// update the mirror only, XF loads and BP writes go to the host at once, and a
// draw goes to the host whole when it can, otherwise vertex by vertex.
#include "runtime/video/gx_stream.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "halden/command_processor.h"
#include "halden/gx_api.h"
#include "runtime/core/memory.h"
#include "runtime/video/frame_presentation.h"
#include "runtime/video/gx_fifo_bridge.h"
#include "runtime/video/gx_immediate_mode.h"
#include "runtime/video/gx_replacements.h"

namespace {

constexpr HleGxState MakeInitialState() {
  HleGxState s{};
  for (auto& format : s.vat)
    for (VtxAttrFmt& f : format) f = {1, 4, 0};
  s.vtxStateHashDirty = 1;
  s.nextAttrGeneration = ~0u;
  s.directSizeGeneration = ~0u;
  s.arrayBaseLayout = ~0u;
  s.curPrimitive = 0x90;
  s.curAttr = kGxNoAttr;
  return s;
}

inline uint32_t Be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
inline uint32_t Be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

inline bool IsColor(uint32_t attr) { return attr == 11 || attr == 12; }
inline bool IsPosNrmTex(uint32_t attr) { return attr == 9 || attr == 10 || (attr >= 13 && attr <= 20); }

void OpenFrameForWork() {
  if (!g_haldenFrameActive) BeginNextHaldenFrameWithRetry(100);
}

void DefaultAlphaCompare() {
  if (g_alphaCompareValid) return;
  g_alphaCompareValid = true;
  GXSetAlphaCompare(7, 0, 0, 7, 0);
}

uint32_t ReadRaw(uint32_t address, uint32_t type) {
  switch (GxStream::CompBytes(type)) {
    case 2: return Memory::Read16(address);
    case 4: return Memory::Read32(address);
    default: return GuestRead8(address);
  }
}

void Consume(HleGxState& s, uint64_t n) {
  s.pendingNeed = 0;
  // Field by field: the stores just made them, and one load of both would not
  // be served from those stores.
  const uint64_t left = s.fifoLen - n;
  s.fifoLen = left;
  s.fifoRead = left == 0 ? 0 : s.fifoRead + n;
}

void AssembleVertices();

// The staged whole vertices of the open primitive, to the host as they stand,
// when their attribute calls would pass every stored value on unchanged and the
// bounding box needs no positions; false when they go attribute by attribute.
bool CopyWholeVertices(HleGxState& s, uint32_t bytes) {
  if (!GxStream::g_copyWholeVertices || !s.copyVertices || g_bboxActive == 1 || !s.DirectVertexVerbatim())
    return false;
  uint64_t n = s.fifoLen / bytes;
  if (s.vertsRemaining != 0 && n > s.vertsRemaining) n = s.vertsRemaining;
  const uint8_t* p = s.fifo + s.fifoRead;
  if (!GXWriteVertexBytes(p, uint32_t(n * bytes))) return false;
  // The last vertex's matrix index, as its attribute call leaves it.
  if (s.vcd[0] == 1) g_vertexPnMtx = p[(n - 1) * bytes] / 3u;
  Consume(s, n * bytes);
  if (s.vertsRemaining != 0 && (s.vertsRemaining -= uint32_t(n)) == 0) {
    s.inPrimitive = 0;
    s.primitiveBegun = 0;
    GXEnd();
  }
  return true;
}

// Remembers how long the head packet is, so that the writes before it is
// complete need not decode it again.
bool Incomplete(HleGxState& s, uint64_t need) {
  s.pendingNeed = need;
  return false;
}

// The bytes a packet's opcode needs before anything of it can be decoded: the
// whole packet, or the header that gives its length.
constexpr uint8_t PacketHeadBytes(uint8_t op) {
  if (op >= 0x08 && op <= 0x0F) return 6;
  if (op >= 0x10 && op <= 0x17) return 3;
  if (op >= 0x20 && op <= 0x3F) return 5;
  if (op >= 0x40 && op <= 0x47) return 9;
  if (op == 0x61) return 5;
  if (op >= 0x80 && op <= 0xBF) return 3;
  return 1;
}
constexpr auto kPacketHeadBytes = [] {
  std::array<uint8_t, 256> t{};
  for (uint32_t op = 0; op < 256; ++op) t[op] = PacketHeadBytes(uint8_t(op));
  return t;
}();

// A descriptor or format register's slot in cpSeen (each format word has one
// per format); kNotSeen for the registers whose last value is not kept.
enum : uint8_t { kSeenVcdLo = 0, kSeenVcdHi = 1, kSeenVatA = 2, kSeenVatB = 10, kSeenVatC = 18, kNotSeen = 31 };
constexpr auto kCpSeenSlot = [] {
  std::array<uint8_t, 256> t{};
  for (uint32_t reg = 0; reg < 256; ++reg) {
    const uint32_t format = reg & 15, first = reg >> 4 == 7 ? kSeenVatA : reg >> 4 == 8 ? kSeenVatB : kSeenVatC;
    if (reg == 0x50) t[reg] = kSeenVcdLo;
    else if (reg == 0x60) t[reg] = kSeenVcdHi;
    else if (reg >> 4 >= 7 && reg >> 4 <= 9 && format <= 7) t[reg] = uint8_t(first + format);
    else t[reg] = kNotSeen;
  }
  return t;
}();

// The register's last value again: the mirror already holds what it decodes to.
inline bool RepeatsCpRegister(const HleGxState& s, uint8_t reg, uint32_t value) {
  const uint32_t slot = kCpSeenSlot[reg];
  return (s.cpSeenValid >> slot & 1) && s.cpSeen[slot] == value && (slot != kSeenVcdLo || s.vcd[25] == 0);
}

// A CP write that is not a repeat.
void ApplyNewCpRegWrite(uint8_t reg, uint32_t value);

// Register packets, whole at p.
inline void ApplyCpPacket(const uint8_t* p) { GxCpDecode::ApplyCpRegWrite(p[1], Be32(p + 2)); }
inline void ApplyBpPacket(const uint8_t* p) { GXApplyBPReg(p[1], Be32(p + 1) & 0xFFFFFF); }

// One packet at the head of the staging buffer; false when it is not complete yet.
bool DecodePacket(HleGxState& s) {
  const uint8_t* p = s.fifo + s.fifoRead;
  const uint64_t left = s.fifoLen;
  const uint8_t op = p[0];
  if (const uint8_t head = PacketHeadBytes(op); left < head) return Incomplete(s, head);
  if (op >= 0x08 && op <= 0x0F) {
    ApplyCpPacket(p);
    Consume(s, 6);
  } else if (op >= 0x10 && op <= 0x17) {
    const uint32_t length = p[1] * 1024u + p[2] * 4u + 9u;
    if (length > kGxStagingBytes) {
      // It can never be staged whole: its words are passed over as they arrive.
      static uint32_t logged = 0;
      if (logged < 16) {
        ++logged;
        std::fprintf(stderr, "[gx] XF load of %u bytes is longer than the staging buffer, skipping it\n", length);
      }
      s.skipRemaining = length;
      s.pendingNeed = 0;  // every write is passed over from here
      return true;
    }
    if (left < length) return Incomplete(s, length);
    GXCallDisplayList(p, length);
    g_haldenFrameHadWork = true;
    Consume(s, length);
  } else if (op >= 0x20 && op <= 0x3F) {
    GxStream::ApplyIndexedXfArrayForPacket(op, Be32(p + 1));
    GXCallDisplayList(p, 5);
    g_haldenFrameHadWork = true;
    Consume(s, 5);
  } else if (op >= 0x40 && op <= 0x47) {
    const uint32_t address = Be32(p + 1), size = Be32(p + 5);
    Consume(s, 9);
    if (address && size) GX__CallDisplayList_80172f64(address, size);
  } else if (op == 0x61) {
    ApplyBpPacket(p);
    Consume(s, 5);
  } else if (op >= 0x80 && op <= 0xBF) {
    const uint32_t format = op & 7, primitive = GxDrawPrimitive(op);
    const uint32_t count = Be16(p + 1);
    const uint32_t v = GxStream::DirectVertexSize(format);
    const uint64_t total = 3 + uint64_t{v} * count;
    // A draw longer than the staging buffer is never complete: its vertices are streamed.
    const bool whole = v != 0 && count != 0 && total <= kGxStagingBytes;
    if (whole) {
      if (left < total) return Incomplete(s, total);
      if (TrySubmitRawDirectFifoDraw(p, uint32_t(total), primitive, format, uint16_t(count))) {
        Consume(s, total);
        return true;
      }
    }
    Consume(s, 3);
    if (count == 0) return true;
    s.StartPrimitive(primitive, format, count, true);
    s.copyVertices = !whole;  // the host declined them whole
  } else {
    Consume(s, 1);  // no-ops, vertex-cache invalidations and unknown bytes
  }
  return true;
}

// Out of line: the writes that only stage a byte then stay a short leaf call.
[[gnu::noinline]] void Decode() {
  HleGxState& s = g_hleGxState;
  for (;;) {
    if (s.skipRemaining) {
      const uint64_t n = s.skipRemaining < s.fifoLen ? s.skipRemaining : s.fifoLen;
      Consume(s, n);
      s.skipRemaining -= n;
      if (s.skipRemaining) return;
    }
    if (s.inPrimitive) {
      AssembleVertices();
      if (s.inPrimitive) return;
    }
    if (s.fifoLen == 0 || !DecodePacket(s)) return;
  }
}

// Steps through the staged vertex bytes of the open primitive.
[[gnu::noinline]] void AssembleVertices() {
  HleGxState& s = g_hleGxState;
  if (!s.primitiveBegun) {
    OpenFrameForWork();
    ApplyHaldenVtxStateForRawBegin(s.curVtxFmt);
    DefaultAlphaCompare();
    GXBegin(s.curPrimitive, s.curVtxFmt, uint16_t(s.vertsRemaining));
    s.primitiveBegun = 1;
    g_haldenFrameHadWork = true;
  }
  while (s.inPrimitive) {
    const uint32_t attr = s.curAttr;
    // A vertex of direct attributes is assembled once all its bytes are
    // staged: the writes before that only stage.
    if (s.compIndex == 0 && attr == uint32_t(s.NextEnabledAttr(-1))) {
      const uint32_t bytes = s.DirectVertexBytes();
      if (bytes != 0 && s.fifoLen < bytes) {
        Incomplete(s, bytes);
        return;
      }
      if (bytes != 0 && CopyWholeVertices(s, bytes)) continue;
    }
    if (attr == kGxNoAttr) {
      s.fifoRead = s.fifoLen = 0;
      s.pendingNeed = 0;
      return;
    }
    const uint8_t* p = s.fifo + s.fifoRead;
    if (attr <= 8) {
      if (s.fifoLen < 1) return;
      const uint8_t index = p[0];
      Consume(s, 1);
      if (attr == 0) g_vertexPnMtx = index / 3u;
      GXMatrixIndex1u8(attr, index);
    } else {
      const VtxAttrFmt& f = s.vat[s.curVtxFmt][attr];
      const int32_t desc = s.vcd[attr];
      if (desc == 1 && IsColor(attr)) {
        const uint32_t n = GxStream::DirectColorBytes(uint32_t(f.type), f.cnt);
        if (s.fifoLen < n) return;
        uint8_t c[4];
        GxStream::ExpandColor(p, uint32_t(f.type), f.cnt, c);
        Consume(s, n);
        if (f.cnt) GXColor4u8(c[0], c[1], c[2], c[3]);
        else GXColor3u8(c[0], c[1], c[2]);
      } else if (desc == 1) {
        const uint32_t n = GxStream::CompBytes(uint32_t(f.type));
        if (s.fifoLen < n) return;
        const uint32_t raw = n == 1 ? p[0] : n == 2 ? Be16(p) : Be32(p);
        Consume(s, n);
        if (s.compIndex <= 8) {
          s.rawComps[s.compIndex] = raw;
          if (!(IsPosNrmTex(attr) && f.type >= 0 && f.type <= 3))
            s.comps[s.compIndex] = GxStream::ConvertCompToFloat(raw, uint32_t(f.type), f.frac);
        }
        ++s.compIndex;
        if (s.compIndex < HleGxState::GetExpectedCompCount(attr, f)) continue;
        SubmitAttribute(attr, s.comps, f, s.rawComps);
      } else if (desc == 2 || desc == 3) {
        const uint32_t width = desc == 2 ? 1 : 2;
        const uint32_t count = attr == 10 && f.cnt == 2 ? 3 : 1;
        if (s.fifoLen < width * count) return;
        uint32_t indices[3];
        for (uint32_t i = 0; i < count; ++i) indices[i] = width == 1 ? p[i] : Be16(p + 2 * i);
        Consume(s, width * count);
        if (count == 3) GxStream::SubmitIndexedNormalNBT3(indices, f);
        else SubmitIndexedAttribute(attr, indices[0]);
      } else {
        // The descriptor was cleared under the open primitive.
        const int next = s.NextEnabledAttr(int(attr));
        s.compIndex = 0;
        if (next == int(kGxNoAttr)) {
          s.curAttr = kGxNoAttr;
          s.ResetVertex();
        } else {
          s.curAttr = uint32_t(next);
        }
        return;
      }
    }
    const int next = s.NextEnabledAttr(int(s.curAttr));
    s.compIndex = 0;
    if (next != int(kGxNoAttr)) {
      s.curAttr = uint32_t(next);
      continue;
    }
    s.ResetVertex();
    if (s.vertsRemaining != 0 && --s.vertsRemaining == 0) {
      s.inPrimitive = 0;
      s.primitiveBegun = 0;
      GXEnd();
    }
  }
}

// Writes a position of up to 3 components in the host form its format names.
void SubmitPosition(const float* comps, const VtxAttrFmt& f, const uint32_t* raw) {
  const bool xyz = f.cnt != 0;
  float box[3] = {comps[0], comps[1], xyz ? comps[2] : 0.0f};
  const bool integer = raw && f.type >= 0 && f.type <= 3;
  if (raw && f.type != 4)
    for (int i = 0; i < (xyz ? 3 : 2); ++i) box[i] = GxStream::ConvertCompToFloat(raw[i], uint32_t(f.type), f.frac);
  QxmBBoxPosition(box, xyz ? 3 : 2);
  if (integer) {
    switch (f.type) {
      case 0:
        if (xyz) GXPosition3u8(uint8_t(raw[0]), uint8_t(raw[1]), uint8_t(raw[2]));
        else GXPosition2u8(uint8_t(raw[0]), uint8_t(raw[1]));
        break;
      case 1:
        if (xyz) GXPosition3s8(int8_t(raw[0]), int8_t(raw[1]), int8_t(raw[2]));
        else GXPosition2s8(int8_t(raw[0]), int8_t(raw[1]));
        break;
      case 2:
        if (xyz) GXPosition3u16(uint16_t(raw[0]), uint16_t(raw[1]), uint16_t(raw[2]));
        else GXPosition2u16(uint16_t(raw[0]), uint16_t(raw[1]));
        break;
      default:
        if (xyz) GXPosition3s16(int16_t(raw[0]), int16_t(raw[1]), int16_t(raw[2]));
        else GXPosition2s16(int16_t(raw[0]), int16_t(raw[1]));
        break;
    }
  } else if (xyz) {
    GXPosition3f32(comps[0], comps[1], comps[2]);
  } else {
    GXPosition2f32(comps[0], comps[1]);
  }
}

void SubmitNormal(const float* comps, const VtxAttrFmt& f, const uint32_t* raw) {
  const int triples = f.cnt == 1 || f.cnt == 2 ? 3 : 1;
  for (int t = 0; t < triples; ++t) {
    const float* c = comps + 3 * t;
    if (raw && f.type >= 0 && f.type <= 3) {
      const uint32_t* r = raw + 3 * t;
      switch (f.type) {
        case 0: GXNormal3u8(uint8_t(r[0]), uint8_t(r[1]), uint8_t(r[2])); break;
        case 1: GXNormal3s8(int8_t(r[0]), int8_t(r[1]), int8_t(r[2])); break;
        case 2: GXNormal3u16(uint16_t(r[0]), uint16_t(r[1]), uint16_t(r[2])); break;
        default: GXNormal3s16(int16_t(r[0]), int16_t(r[1]), int16_t(r[2])); break;
      }
    } else {
      GXNormal3f32(c[0], c[1], c[2]);
    }
  }
}

void SubmitTexCoord(const float* comps, const VtxAttrFmt& f, const uint32_t* raw) {
  const bool st = f.cnt != 0;
  if (raw && f.type >= 0 && f.type <= 3) {
    switch (f.type) {
      case 0:
        if (st) GXTexCoord2u8(uint8_t(raw[0]), uint8_t(raw[1]));
        else GXTexCoord1u8(uint8_t(raw[0]));
        break;
      case 1:
        if (st) GXTexCoord2s8(int8_t(raw[0]), int8_t(raw[1]));
        else GXTexCoord1s8(int8_t(raw[0]));
        break;
      case 2:
        if (st) GXTexCoord2u16(uint16_t(raw[0]), uint16_t(raw[1]));
        else GXTexCoord1u16(uint16_t(raw[0]));
        break;
      default:
        if (st) GXTexCoord2s16(int16_t(raw[0]), int16_t(raw[1]));
        else GXTexCoord1s16(int16_t(raw[0]));
        break;
    }
  } else if (st) {
    GXTexCoord2f32(comps[0], comps[1]);
  } else {
    GXTexCoord1f32(comps[0]);
  }
}

}  // namespace

HleGxState g_hleGxState = MakeInitialState();
uint32_t g_vertexPnMtx = 0xFFFFFFFFu;

void HleGxState::StartPrimitive(uint32_t primitive, uint32_t format, uint32_t count, bool vertexMode) {
  curVtxFmt = format & 7;
  curPrimitive = primitive;
  vertsRemaining = count;
  inPrimitive = vertexMode;
  primitiveBegun = 0;
  copyVertices = 1;
  ResetVertex();
}

void HleGxState::ResetVertex() {
  curAttr = uint32_t(NextEnabledAttr(-1));
  compIndex = 0;
}

uint32_t HleGxState::DirectVertexBytes() {
  if (directSizeGeneration != vtxStateGeneration || directSizeFormat != curVtxFmt) {
    directSize = GxStream::DirectVertexSize(curVtxFmt);
    directVerbatim = directSize != 0 && GxStream::DirectVertexVerbatim(curVtxFmt);
    directSizeFormat = curVtxFmt;
    directSizeGeneration = vtxStateGeneration;
  }
  return directSize;
}

int HleGxState::NextEnabledAttr(int attr) {
  if (nextAttrGeneration != vtxStateGeneration) {
    firstEnabledFrom[26] = uint8_t(kGxNoAttr);
    for (int a = 25; a >= 0; --a) firstEnabledFrom[a] = vcd[a] != 0 ? uint8_t(a) : firstEnabledFrom[a + 1];
    nextAttrGeneration = vtxStateGeneration;
  }
  return attr >= 25 ? int(kGxNoAttr) : firstEnabledFrom[attr + 1];
}


namespace {

// Past the staging buffer's end: moves the staged bytes to its start, or drops
// them when even that leaves no room.
void MakeRoom(HleGxState& s, uint32_t size) {
  if (s.fifoLen + size > kGxStagingBytes) {
    s.fifoRead = s.fifoLen = 0;
    s.pendingNeed = 0;
  } else {
    std::memmove(s.fifo, s.fifo + s.fifoRead, s.fifoLen);
    s.fifoRead = 0;
  }
}

// Whole register packets at the head, applied straight from the staging
// buffer; the packet decoder takes what follows them.
[[gnu::noinline]] void DecodeRegisterPackets() {
  HleGxState& s = g_hleGxState;
  for (;;) {
    const uint8_t* p = s.fifo + s.fifoRead;
    // Its opcode tells whether there is enough to decode.
    if (const uint8_t head = kPacketHeadBytes[p[0]]; s.fifoLen < head) {
      Incomplete(s, head);
      return;
    }
    if ((p[0] & 0xF8) == 0x08) {
      ApplyCpPacket(p);
      Consume(s, 6);
    } else if (p[0] == 0x61) {
      ApplyBpPacket(p);
      Consume(s, 5);
    } else {
      break;
    }
    if (s.fifoLen == 0) return;
  }
  Decode();
}

// Decodes what a store completed. A lone CP packet, the most common, is
// applied with nothing but tail calls (the write reads nothing staged, so the
// packet is taken off first).
[[gnu::noinline]] void DecodeStaged() {
  HleGxState& s = g_hleGxState;
  if (s.inPrimitive || s.skipRemaining) return Decode();
  const uint8_t* p = s.fifo + s.fifoRead;
  if (s.fifoLen == 6 && (p[0] & 0xF8) == 0x08) {
    const uint8_t reg = p[1];
    const uint32_t value = Be32(p + 2);
    Consume(s, 6);
    return GxCpDecode::ApplyCpRegWrite(reg, value);
  }
  DecodeRegisterPackets();
}

template <uint32_t kSize>
void StageAfterMakingRoom(uint32_t value);

// The value's bytes after the staged ones; false when there is no room.
template <uint32_t kSize>
[[gnu::always_inline]] inline bool Put(HleGxState& s, uint64_t before, uint64_t staged, uint32_t value) {
  if (s.fifoRead + staged > kGxStagingBytes) [[unlikely]]
    return false;
  uint8_t* d = s.fifo + s.fifoRead + before;
  if constexpr (kSize == 1) {
    d[0] = uint8_t(value);
  } else if constexpr (kSize == 2) {
    const uint16_t be = __builtin_bswap16(uint16_t(value));
    std::memcpy(d, &be, 2);
  } else {
    const uint32_t be = __builtin_bswap32(value);
    std::memcpy(d, &be, 4);
  }
  s.fifoLen = staged;
  return true;
}

// One store of the value's width: the decoder reads a word back at once, and
// four byte stores would stall that load. Everything else is a tail call, so
// that the stores that only stage stay a short leaf.
template <uint32_t kSize>
[[gnu::always_inline]] inline void Stage(uint32_t value) {
  if (g_dlRecordState.recording) [[unlikely]]
    return WriteDisplayListData(value, kSize);
  HleGxState& s = g_hleGxState;
  const uint64_t before = s.fifoLen, staged = before + kSize;
  // Short of the head packet's length (never while bytes are passed over): only staged.
  if (staged < s.pendingNeed) {
    if (!Put<kSize>(s, before, staged, value)) [[unlikely]]
      return StageAfterMakingRoom<kSize>(value);
    return;
  }
  if constexpr (kSize == 4) {
    // The word that completes a lone CP packet, the most common store, is
    // applied as it stands (what DecodeStaged would do, without staging it
    // or needing room for it).
    if (before == 2 && !s.inPrimitive && !s.skipRemaining) {
      const uint8_t* p = s.fifo + s.fifoRead;
      if ((p[0] & 0xF8) == 0x08) {
        const uint8_t reg = p[1];
        s.fifoRead = 0;
        s.fifoLen = 0;
        s.pendingNeed = 0;
        if (RepeatsCpRegister(s, reg, value)) return;
        return ApplyNewCpRegWrite(reg, value);
      }
    }
  }
  if (!Put<kSize>(s, before, staged, value)) [[unlikely]]
    return StageAfterMakingRoom<kSize>(value);
  // The first bytes of a packet: its opcode, still in the value, tells whether there is enough.
  if (before == 0 && !s.inPrimitive && !s.skipRemaining) {
    if (const uint8_t head = kPacketHeadBytes[uint8_t(value >> (8 * (kSize - 1)))]; staged < head) {
      s.pendingNeed = head;
      return;
    }
  }
  DecodeStaged();
}

template <uint32_t kSize>
[[gnu::noinline]] void StageAfterMakingRoom(uint32_t value) {
  MakeRoom(g_hleGxState, kSize);
  Stage<kSize>(value);
}

}  // namespace

void HleFifoWrite(uint32_t value, uint32_t size) {
  switch (size) {
    case 1: Stage<1>(value); break;
    case 2: Stage<2>(value); break;
    default: Stage<4>(value); break;
  }
}

// The gather pipe's single stores: each inlines the staging of its own width
// (translated code makes one call per stored value).
extern "C" {

void GX_HLE_FIFO_Write8(uint8_t value) { Stage<1>(value); }
void GX_HLE_FIFO_Write16(uint16_t value) { Stage<2>(value); }
void GX_HLE_FIFO_Write32(uint32_t value) { Stage<4>(value); }

void GX_HLE_FIFO_WriteFloat(float value) {
  try {
    Stage<4>(std::bit_cast<uint32_t>(value));
  } catch (...) {
    std::fputs("[gx] FIFO write float failed\n", stderr);
  }
}

}  // extern "C"

uint32_t HleFifoFastDecode(const uint8_t* bytes, uint32_t length) {
  const HleGxState& s = g_hleGxState;
  uint32_t at = 0;
  while (at < length && !g_dlRecordState.recording && !s.inPrimitive && s.fifoLen == 0 && !s.skipRemaining) {
    const uint8_t* p = bytes + at;
    const uint32_t left = length - at;
    const uint8_t op = p[0];
    if (op == 0x61 && left >= 5) {
      ApplyBpPacket(p);
      at += 5;
    } else if (op == 0x00) {
      at += 1;
    } else if (op >= 0x10 && op <= 0x17 && left >= 3 && p[1] * 1024u + p[2] * 4u + 9u <= left) {
      const uint32_t n = p[1] * 1024u + p[2] * 4u + 9u;
      GXCallDisplayList(p, n);
      g_haldenFrameHadWork = true;
      at += n;
    } else if (op >= 0x08 && op <= 0x0F && left >= 6) {
      ApplyCpPacket(p);
      at += 6;
    } else {
      break;
    }
  }
  return at;
}

// ---- CP registers -----------------------------------------------------------------------

namespace GxCpDecode {
namespace {
inline uint32_t Bits(uint32_t v, int first, int count) { return (v >> first) & ((1u << count) - 1); }

bool SetFmt(VtxAttrFmt& f, int32_t cnt, int32_t type, uint8_t frac) {
  if (f.cnt == cnt && f.type == type && f.frac == frac) return false;
  f = {cnt, type, frac};
  return true;
}

// A register's value: a change counts once, and the other registers' last
// values still stand, as no two registers decode to the same fields.
inline void Remember(HleGxState& s, uint32_t slot, uint32_t value, bool changed) {
  const uint32_t valid = s.cpSeenValid;
  if (changed) s.MarkVertexStateChanged();
  s.cpSeen[slot] = value;
  s.cpSeenValid = valid | 1u << slot;
}

uint8_t NormalFrac(uint32_t type) {
  switch (type) {
    case 0: return 7;
    case 1: return 6;
    case 2: return 15;
    case 3: return 14;
    default: return 0;
  }
}

// Eight descriptors a register: one vector shift and mask decodes them, one
// comparison finds a change.
using U32x8 = uint32_t __attribute__((vector_size(32)));
using U64x4 = uint64_t __attribute__((vector_size(32)));

inline U32x8 Load8(const int32_t* p) {
  U32x8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void Store8(int32_t* p, U32x8 v) { std::memcpy(p, &v, sizeof v); }
inline bool Same(U32x8 a, U32x8 b) {
  const U64x4 x = U64x4(a ^ b);
  return (x[0] | x[1] | x[2] | x[3]) == 0;
}
}  // namespace

// Both out of line: their vector code would make every register write realign its stack.
[[gnu::noinline]] void VcdLo(uint32_t value) {
  HleGxState& s = g_hleGxState;
  const U32x8 v = U32x8{} + value;
  // Matrix indices 0-7; then matrix index 8, position, normal and the two
  // colours, with the three descriptors after them kept.
  const U32x8 lo = v >> U32x8{0, 1, 2, 3, 4, 5, 6, 7} & 1;
  const U32x8 oldHi = Load8(s.vcd + 8);
  const U32x8 hi = (v >> U32x8{8, 9, 11, 13, 15, 0, 0, 0} & U32x8{1, 3, 3, 3, 3, 0, 0, 0}) |
                   (oldHi & U32x8{0, 0, 0, 0, 0, ~0u, ~0u, ~0u});
  // Clearing a set NBT descriptor counts too.
  const bool changed = !Same(lo, Load8(s.vcd)) || !Same(hi, oldHi) || s.vcd[25] != 0;
  if (changed) {
    Store8(s.vcd, lo);
    Store8(s.vcd + 8, hi);
    s.vcd[25] = 0;
  }
  Remember(s, kSeenVcdLo, value, changed);
}

[[gnu::noinline]] void VcdHi(uint32_t value) {
  HleGxState& s = g_hleGxState;
  const U32x8 d = (U32x8{} + value) >> U32x8{0, 2, 4, 6, 8, 10, 12, 14} & 3;
  const bool changed = !Same(d, Load8(s.vcd + 13));
  if (changed) Store8(s.vcd + 13, d);
  Remember(s, kSeenVcdHi, value, changed);
}

void VatA(uint8_t format, uint32_t v) {
  HleGxState& s = g_hleGxState;
  VtxAttrFmt* f = s.vat[format & 7];
  bool changed = SetFmt(f[9], int32_t(Bits(v, 0, 1)), int32_t(Bits(v, 1, 3)), uint8_t(Bits(v, 4, 5)));
  const uint32_t nrmType = Bits(v, 10, 3);
  const int32_t nrmCnt = Bits(v, 31, 1) ? 2 : int32_t(Bits(v, 9, 1));
  changed |= SetFmt(f[10], nrmCnt, int32_t(nrmType), NormalFrac(nrmType));
  changed |= SetFmt(f[11], int32_t(Bits(v, 13, 1)), int32_t(Bits(v, 14, 3)), 0);
  changed |= SetFmt(f[12], int32_t(Bits(v, 17, 1)), int32_t(Bits(v, 18, 3)), 0);
  changed |= SetFmt(f[13], int32_t(Bits(v, 21, 1)), int32_t(Bits(v, 22, 3)), uint8_t(Bits(v, 25, 5)));
  Remember(s, kSeenVatA + (format & 7), v, changed);
}

void VatB(uint8_t format, uint32_t v) {
  HleGxState& s = g_hleGxState;
  VtxAttrFmt* f = s.vat[format & 7];
  bool changed = SetFmt(f[14], int32_t(Bits(v, 0, 1)), int32_t(Bits(v, 1, 3)), uint8_t(Bits(v, 4, 5)));
  changed |= SetFmt(f[15], int32_t(Bits(v, 9, 1)), int32_t(Bits(v, 10, 3)), uint8_t(Bits(v, 13, 5)));
  changed |= SetFmt(f[16], int32_t(Bits(v, 18, 1)), int32_t(Bits(v, 19, 3)), uint8_t(Bits(v, 22, 5)));
  // Texture 4's fraction arrives with the third word.
  changed |= SetFmt(f[17], int32_t(Bits(v, 27, 1)), int32_t(Bits(v, 28, 3)), f[17].frac);
  Remember(s, kSeenVatB + (format & 7), v, changed);
}

void VatC(uint8_t format, uint32_t v) {
  HleGxState& s = g_hleGxState;
  VtxAttrFmt* f = s.vat[format & 7];
  bool changed = SetFmt(f[17], f[17].cnt, f[17].type, uint8_t(Bits(v, 0, 5)));
  changed |= SetFmt(f[18], int32_t(Bits(v, 5, 1)), int32_t(Bits(v, 6, 3)), uint8_t(Bits(v, 9, 5)));
  changed |= SetFmt(f[19], int32_t(Bits(v, 14, 1)), int32_t(Bits(v, 15, 3)), uint8_t(Bits(v, 18, 5)));
  changed |= SetFmt(f[20], int32_t(Bits(v, 23, 1)), int32_t(Bits(v, 24, 3)), uint8_t(Bits(v, 27, 5)));
  Remember(s, kSeenVatC + (format & 7), v, changed);
}

uint32_t TranslateArrayBase(uint32_t value) {
  const uint32_t physical = value & 0x1FFFFFFF;
  if (physical == 0) return 0;
  if (Memory::Contains(physical, 1)) return physical;
  if (Memory::Contains(physical | 0x80000000u, 1)) return physical | 0x80000000u;
  if (Memory::Contains(physical | 0xC0000000u, 1)) return physical | 0xC0000000u;
  return physical | 0x80000000u;
}

namespace {
// Out of line, so that every other register is a tail call.
[[gnu::noinline]] void SetArrayBase(uint8_t reg, uint32_t value) {
  HleGxState& s = g_hleGxState;
  s.arrayBaseAddress = TranslateArrayBase(value);
  s.arrayBaseValue = value;
  s.arrayBaseLayout = Memory::g_layoutGeneration;
  s.arrays[9 + (reg & 15)].base = s.arrayBaseAddress;
}
}  // namespace

void ApplyCpRegWrite(uint8_t reg, uint32_t value) {
  if (!RepeatsCpRegister(g_hleGxState, reg, value)) ApplyNewCpRegWrite(reg, value);
}

}  // namespace GxCpDecode

namespace {

void ApplyNewCpRegWrite(uint8_t reg, uint32_t value) {
  using namespace GxCpDecode;
  HleGxState& s = g_hleGxState;
  switch (reg >> 4) {
    case 0x5: if (reg == 0x50) VcdLo(value); break;
    case 0x6: if (reg == 0x60) VcdHi(value); break;
    case 0x7: if (reg <= 0x77) VatA(reg & 7, value); break;
    case 0x8: if (reg <= 0x87) VatB(reg & 7, value); break;
    case 0x9: if (reg <= 0x97) VatC(reg & 7, value); break;
    case 0xA:
      // The last value again while the memory layout stands: the address it stood for.
      if (value != s.arrayBaseValue || s.arrayBaseLayout != Memory::g_layoutGeneration) return SetArrayBase(reg, value);
      s.arrays[9 + (reg & 15)].base = s.arrayBaseAddress;
      break;
    case 0xB: s.arrays[9 + (reg & 15)].stride = value; break;
    default: break;
  }
}

}  // namespace

// ---- components, colours and attributes ---------------------------------------------------

namespace GxStream {



void ExpandColor(const uint8_t* b, uint32_t type, int32_t cnt, uint8_t out[4]) {
  out[3] = 255;
  switch (type) {
    case 0: {
      const uint32_t v = uint32_t(b[0]) << 8 | b[1];
      out[0] = uint8_t((v >> 11) * 255 / 31);
      out[1] = uint8_t(((v >> 5) & 63) * 255 / 63);
      out[2] = uint8_t((v & 31) * 255 / 31);
      break;
    }
    case 3:
      out[0] = uint8_t((b[0] >> 4) * 17);
      out[1] = uint8_t((b[0] & 15) * 17);
      out[2] = uint8_t((b[1] >> 4) * 17);
      out[3] = uint8_t((b[1] & 15) * 17);
      break;
    case 4: {
      const uint32_t v = uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2];
      out[0] = uint8_t(((v >> 18) & 63) * 255 / 63);
      out[1] = uint8_t(((v >> 12) & 63) * 255 / 63);
      out[2] = uint8_t(((v >> 6) & 63) * 255 / 63);
      out[3] = uint8_t((v & 63) * 255 / 63);
      break;
    }
    case 5:
      out[0] = b[0], out[1] = b[1], out[2] = b[2], out[3] = b[3];
      break;
    default:  // RGB8, RGBX8 and types above 5
      out[0] = b[0], out[1] = b[1], out[2] = b[2];
      if (type > 5 && cnt == 1) out[3] = b[3];
      break;
  }
}


float ReadArrayComp(uint32_t address, uint32_t type, uint8_t frac) {
  return ConvertCompToFloat(ReadRaw(address, type), type, frac);
}

uint32_t DirectVertexSize(uint32_t format) {
  const HleGxState& s = g_hleGxState;
  uint32_t size = 0;
  for (uint32_t a = 0; a < 26; ++a) {
    const int32_t d = s.vcd[a];
    if (d == 0) continue;
    if (d != 1) return 0;
    const VtxAttrFmt& f = s.vat[format][a];
    if (a <= 8) size += 1;
    else if (IsColor(a)) size += DirectColorBytes(uint32_t(f.type), f.cnt);
    else size += uint32_t(HleGxState::GetExpectedCompCount(a, f)) * CompBytes(uint32_t(f.type));
  }
  return size;
}

bool g_copyWholeVertices = true;

bool DirectVertexVerbatim(uint32_t format) {
  const HleGxState& s = g_hleGxState;
  for (uint32_t a = 0; a < 26; ++a) {
    const int32_t d = s.vcd[a];
    if (d == 0) continue;
    if (d != 1 || a > 20) return false;
    if (a <= 8) continue;
    const VtxAttrFmt& f = s.vat[format & 7][a];
    if (f.cnt < 0 || f.cnt > 1 || f.type < 0 || f.type > (IsColor(a) ? 5 : 4)) return false;
    // RGBX8's fourth byte, and the alpha of a colour sent as three components, become 255.
    if (IsColor(a) && (f.type == 2 || (f.cnt == 0 && f.type >= 3))) return false;
  }
  return true;
}

bool ApplyIndexedXfArrayForPacket(uint8_t opcode, uint32_t value) {
  if (opcode < 0x20 || opcode > 0x3F) return false;
  const uint32_t attr = 21 + ((opcode - 0x20u) >> 3);
  const GxArray& a = g_hleGxState.arrays[attr];
  if (a.base == 0 || a.stride < 1 || a.stride > 255) return false;
  const uint64_t length = uint64_t{a.stride} * (value >> 16) + ((value >> 12) & 15) * 4u + 4u;
  try {
    if (!Memory::Contains(a.base, length)) return false;
    const uint8_t* host = Memory::GetPointer(a.base, length);
    if (!host) return false;
    GXSetArray(attr, host, uint32_t(length), uint8_t(a.stride), false);
    return true;
  } catch (const Memory::AccessViolation& e) {
    LogMemoryError("gx", "GX guest pointer", e);
    return false;
  }
}

void SubmitIndexedNormalNBT3(const uint32_t* indices, const VtxAttrFmt& f) {
  const GxArray& a = g_hleGxState.arrays[10];
  if (a.base == 0 || a.stride == 0) return SubmitIndexedAttribute(10, indices[0]);
  HleGxState& s = g_hleGxState;
  const uint32_t step = CompBytes(uint32_t(f.type));
  for (uint32_t j = 0; j < 3; ++j) {
    const uint32_t element = a.base + indices[j] * a.stride;
    for (uint32_t i = 0; i < 3; ++i) {
      const uint32_t raw = ReadRaw(element + i * step, uint32_t(f.type));
      s.rawComps[3 * j + i] = raw;
      s.comps[3 * j + i] = ConvertCompToFloat(raw, uint32_t(f.type), f.frac);
    }
  }
  SubmitAttribute(10, s.comps, f, s.rawComps);
}

}  // namespace GxStream

void SubmitIndexedAttribute(uint32_t attr, uint32_t index) {
  HleGxState& s = g_hleGxState;
  if (attr > 25) return;
  const VtxAttrFmt& f = s.vat[s.curVtxFmt & 7][attr];
  const GxArray& a = s.arrays[attr];
  if (a.base == 0 || a.stride == 0) {
    if (IsPosNrmTex(attr)) {
      float zeros[9] = {};
      SubmitAttribute(attr, zeros, f, nullptr);
    } else if (IsColor(attr)) {
      if (f.cnt) GXColor4u8(0, 0, 0, 255);
      else GXColor3u8(0, 0, 0);
    }
    return;
  }
  if (attr < 9 || attr > 20) return;
  const uint32_t element = a.base + index * a.stride;
  if (IsColor(attr)) {
    static constexpr uint8_t kBytes[6] = {2, 3, 3, 2, 3, 4};
    const uint32_t n = f.type >= 0 && f.type <= 5 ? kBytes[f.type] : (f.cnt ? 4 : 3);
    uint8_t bytes[4] = {};
    for (uint32_t i = 0; i < n; ++i) bytes[i] = GuestRead8(element + i);
    uint8_t c[4];
    GxStream::ExpandColor(bytes, uint32_t(f.type), f.cnt, c);
    if (f.cnt) GXColor4u8(c[0], c[1], c[2], c[3]);
    else GXColor3u8(c[0], c[1], c[2]);
    return;
  }
  const int n = HleGxState::GetExpectedCompCount(attr, f);
  const uint32_t step = GxStream::CompBytes(uint32_t(f.type));
  for (int i = 0; i < n; ++i) {
    const uint32_t raw = ReadRaw(element + uint32_t(i) * step, uint32_t(f.type));
    s.rawComps[i] = raw;
    s.comps[i] = GxStream::ConvertCompToFloat(raw, uint32_t(f.type), f.frac);
  }
  SubmitAttribute(attr, s.comps, f, s.rawComps);
}

void SubmitAttribute(uint32_t attr, float* comps, const VtxAttrFmt& f, const uint32_t* raw) {
  if (attr == 9) SubmitPosition(comps, f, raw);
  else if (attr == 10) SubmitNormal(comps, f, raw);
  else if (IsColor(attr)) {
    const auto c = [&](int i) { return uint8_t(int32_t(comps[i])); };
    if (f.cnt) GXColor4u8(c(0), c(1), c(2), c(3));
    else GXColor3u8(c(0), c(1), c(2));
  } else if (attr >= 13 && attr <= 20) {
    SubmitTexCoord(comps, f, raw);
  }
}

void ApplyHaldenVtxStateForRawBegin(uint32_t format) { PushHleVtxStateToHost(format, 24); }

void PushHleVtxStateToHost(uint32_t format, uint32_t lastFormatAttr) {
  const HleGxState& s = g_hleGxState;
  for (uint32_t a = 0; a <= 24; ++a) {
    const int32_t d = s.vcd[a];
    GXSetVtxDesc(a, d == 2 || d == 3 ? 1u : uint32_t(d));
  }
  for (uint32_t a = 9; a <= lastFormatAttr; ++a) {
    const VtxAttrFmt& f = s.vat[format & 7][a];
    GXSetVtxAttrFmt(format & 7, a, uint32_t(f.cnt), uint32_t(f.type), f.frac);
  }
}

bool TrySubmitRawDirectFifoDraw(const uint8_t* packet, uint32_t size, uint32_t primitive, uint32_t format,
                                uint16_t count) {
  if (!packet || size == 0 || count == 0) return false;
  OpenFrameForWork();
  g_hleGxState.StartPrimitive(primitive, format, count, false);
  ApplyHaldenVtxStateForRawBegin(format);
  DefaultAlphaCompare();
  const bool accepted = halden::gx::fifo::submit_raw_draw(primitive, format, packet + 3, count, size - 3);
  if (accepted) g_haldenFrameHadWork = true;
  return accepted;
}

uint32_t GxDrawPrimitive(uint8_t opcode) {
  static constexpr uint8_t kPrimitives[8] = {0x80, 0x80, 0x90, 0x98, 0xA0, 0xA8, 0xB0, 0xB8};
  return kPrimitives[((opcode - 0x80u) >> 3) & 7];
}

void GX__ResetWriteGatherPipe_8016e6b0() {}
