// GXCallDisplayList: a list is run directly when it draws nothing, bound when
// the arrays it indexes can be handed to the host as pointers (after inlining
// nested calls and dropping array writes the host refuses), and otherwise
// interpreted vertex by vertex. Scan results are cached per list and vertex
// state, and stay valid while the list's pages report no write.
#include "runtime/video/gx_display_list_calls.h"

#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <unordered_map>

#include "halden/command_processor.h"
#include "halden/gx_api.h"
#include "halden/host_memory.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/video/frame_presentation.h"
#include "runtime/video/gx_replacements.h"
#include "runtime/video/texture_shadows.h"

// Executes guest display lists on the host GX. A call enters at the bottom of the file, which
// resolves the guest pointer and contains exceptions, then CallDisplayList chooses a route. One
// packet walker drives four visitors that test for draws, collect index ranges, flatten and
// interpret. The scan, flatten and interpret walks apply CP writes to the mirror g_hleGxState as
// they go, so callers take a snapshot first and restore it before walking the same list again. A
// second set of statics records what the host was last given, and must be invalidated whenever the
// host's vertex state may differ from it.
thread_local constinit DlCallStats g_dlCallStats;

namespace {

constexpr uint32_t kMaxCachedList = 65536;
constexpr uint64_t kMaxRecords = 65535;
constexpr uint64_t kMaxCacheBytes = 0x2000000;
// Stands for "no usable write counter". The cache lookup then has to compare content hashes before
// it reuses a record.
constexpr uint64_t kNoVersion = ~uint64_t(0);
constexpr uint8_t kStubMarker[8] = {0, 0, 0, 'Q', 'X', 'M', 'D', 'L'};

inline uint32_t Be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
inline uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
inline bool IsColor(uint32_t a) { return a == 11 || a == 12; }
inline bool IsArrayReg(uint8_t reg) { return reg >= 0xA0 && reg <= 0xBF; }
// Descriptor value 2 means a one-byte index and 3 a two-byte index; 0 means the attribute is
// absent, and other values are read as direct data.
inline bool Indexed(int32_t d) { return d == 2 || d == 3; }

void OpenFrame() {
  if (!g_haldenFrameActive) BeginNextHaldenFrameWithRetry(100);
}

// The host bytes of a nested list; null (after logging a fault) outside guest memory.
const uint8_t* NestedList(uint32_t address, uint32_t size) {
  try {
    return Memory::GetPointer(address, size);
  } catch (const Memory::AccessViolation& e) {
    LogMemoryError("gx", "GX guest pointer", e);
    return nullptr;
  }
}

// ---- packet walk ---------------------------------------------------------------------------------

// Nested calls can repeat a list many times over (a list that calls itself, a
// chain of lists each calling the next several times, a call of a huge range):
// every walk visits at most a budget of packet bytes, summed over its nested
// lists, proportional to the called list's size.
constexpr uint64_t kWalkBudgetPerByte = 16;
// The floor governs lists up to 65536 bytes, since 16 * 65536 is exactly 1 << 20. A 100000-byte
// list gets 1600000 bytes.
constexpr uint64_t kWalkBudgetFloor = 1u << 20;

thread_local uint64_t t_walkLeft = ~uint64_t(0);  // bytes the current walk may still visit
thread_local bool t_walkOver = false;             // the current walk ran out
thread_local bool t_callOverBudget = false;       // some walk of the current call ran out

uint32_t WalkBudgetFor(uint32_t size) {
  return uint32_t(std::min<uint64_t>(std::max(kWalkBudgetPerByte * size, kWalkBudgetFloor), 0xFFFFFFFFu));
}

// One top-level walk and its budget; the walk it interrupts (if any) resumes with its own.
class WalkBudgetScope {
 public:
  explicit WalkBudgetScope(uint32_t size) : left_(t_walkLeft), over_(t_walkOver) {
    t_walkLeft = WalkBudgetFor(size);
    t_walkOver = false;
  }
  ~WalkBudgetScope() {
    t_walkLeft = left_;
    t_walkOver = over_;
  }
  WalkBudgetScope(const WalkBudgetScope&) = delete;
  WalkBudgetScope& operator=(const WalkBudgetScope&) = delete;

 private:
  uint64_t left_;
  bool over_;
};

// Takes n bytes from the budget, or leaves it untouched and raises both flags. WalkBudgetScope
// puts t_walkOver back when the walk ends, while t_callOverBudget stays set so that the entry
// point can count and log the call.
bool ChargeWalk(uint64_t n) {
  if (n > t_walkLeft) {
    t_walkOver = t_callOverBudget = true;
    return false;
  }
  t_walkLeft -= n;
  return true;
}

// Visitors answer each packet; false fails the walk. Draw reports the bytes it used.
// A packet is visited only when the budget covers it, so a flatten walk never
// appends more than the budget.
template <class V>
bool Walk(const uint8_t* list, uint32_t size, V& v, int depth) {
  // Decodes one packet per turn and advances by its length. A false result means that a visitor
  // refused a packet, that a packet ran past the end of the list, or that the budget ended.
  // Packets visited before that point have already taken effect, which matters for visitors that
  // change the mirror or draw.
  uint32_t at = 0;
  while (at < size) {
    const uint8_t* p = list + at;
    const uint32_t left = size - at;
    const uint8_t op = p[0];
    uint32_t n;
    bool ok;
    if (op == 0x00 || (op >= 0x48 && op <= 0x4F)) {
      n = 1;
      if (!ChargeWalk(n)) return false;
      ok = v.Skip(p);
    } else if (op >= 0x08 && op <= 0x0F) {
      n = 6;
      if (left < n) return v.Truncated();
      if (!ChargeWalk(n)) return false;
      ok = v.Cp(p, p[1], Be32(p + 2));
    } else if (op >= 0x10 && op <= 0x17) {
      if (left < 3) return v.Truncated();
      // The count field holds words minus one, after a five-byte header. With p[1] = 0 and p[2] =
      // 11 the packet is 9 + 44 = 53 bytes: the header plus twelve 4-byte words.
      n = 9 + p[1] * 1024u + p[2] * 4u;
      if (left < n) return v.Truncated();
      if (!ChargeWalk(n)) return false;
      ok = v.Xf(p, n);
    } else if (op >= 0x20 && op <= 0x3F) {
      n = 5;
      if (left < n) return v.Truncated();
      if (!ChargeWalk(n)) return false;
      ok = v.IndexedXf(p, op, Be32(p + 1));
    } else if (op >= 0x40 && op <= 0x47) {
      n = 9;
      if (left < n) return v.Truncated();
      if (!ChargeWalk(n)) return false;
      ok = v.Call(p, Be32(p + 1), Be32(p + 5), depth);
    } else if (op == 0x61) {
      n = 5;
      if (left < n) return v.Truncated();
      if (!ChargeWalk(n)) return false;
      ok = v.Bp(p);
    } else if (op >= 0x80 && op <= 0xBF) {
      if (left < 3) return v.Truncated();
      if (left > t_walkLeft) {
        // Only where the budget may end first is the draw measured before its visit.
        const uint64_t need = 3 + uint64_t{Be16(p + 1)} * CalcDLVertexSize(op & 7);
        // This charge is bound to fail; it is made to raise the over-budget flags before the
        // visitor can submit or append anything. A draw longer than the bytes left goes on to the
        // visitor instead, which refuses it without marking the budget as spent.
        if (need <= left && need > t_walkLeft) return ChargeWalk(need);
      }
      n = 0;
      ok = v.Draw(p, left, &n);
      if (ok && !ChargeWalk(n)) return false;
    } else {
      // An unrecognised byte counts as a packet of one byte. The interpreter accepts it and tries
      // again at the next byte, while the other visitors end the walk.
      n = 1;
      if (!ChargeWalk(n)) return false;
      ok = v.Unknown(p);
    }
    if (!ok) return false;
    at += n;
  }
  return true;
}

// Bytes per vertex and the indexed attributes of a format, from the mirror.
struct IndexedAttr {
  uint8_t attr;
  // Byte position of the first index inside the vertex.
  uint8_t offset;
  uint8_t bytes;
  bool wide;
};
struct VertexLayout {
  IndexedAttr indexed[26];
  uint32_t indexedCount = 0;
  uint32_t size = 0;
  // Together these say which list walk, and which vertex state within it, the layout was built
  // for. The index scan rebuilds the layout when either differs.
  uint64_t generation = 0, scanId = 0;
  bool valid = false;
};

// Reads the mirror as it stands, so CP writes that precede a draw must be applied before this is
// called. Example: a two-byte position index, one-byte normal indices with cnt 2 and a two-byte
// index for attribute 13 get offsets 0, 2 and 5, for a vertex of 7 bytes. OnDraw must consume the
// same widths in the same order.
void BuildLayout(uint32_t format, VertexLayout& out) {
  const HleGxState& s = g_hleGxState;
  out.indexedCount = 0;
  uint32_t size = 0;
  for (uint32_t a = 0; a < 26; ++a) {
    const int32_t d = s.vcd[a];
    if (d == 0) continue;
    const VtxAttrFmt& f = s.vat[format & 7][a];
    if (Indexed(d)) {
      const uint32_t width = d == 2 ? 1 : 2;
      // A normal with cnt 2 carries three separate indices, for normal, binormal and tangent, so
      // its field is three times as wide.
      const uint32_t bytes = a == 10 && f.cnt == 2 ? 3 * width : width;
      out.indexed[out.indexedCount++] = {uint8_t(a), uint8_t(size), uint8_t(bytes), d == 3};
      size += bytes;
    } else if (a <= 8) {
      size += 1;
    } else if (IsColor(a)) {
      size += GxStream::DirectColorBytes(uint32_t(f.type), f.cnt);
    } else if (a <= 20) {
      size += uint32_t(HleGxState::GetExpectedCompCount(a, f)) * GxStream::CompBytes(uint32_t(f.type));
    }
  }
  out.size = size;
}

// ---- may-contain-draw --------------------------------------------------------------------------

struct MayContainDrawVisitor {
  static constexpr int kDepth = 8;
  bool cpWrite = false;
  bool Truncated() { return false; }
  bool Skip(const uint8_t*) { return true; }
  bool Cp(const uint8_t*, uint8_t reg, uint32_t) {
    cpWrite = true;
    // A write to an array register ends the walk as a draw would. The list then takes the scan
    // route, where flattening can remove the write before the host sees it.
    return !IsArrayReg(reg);
  }
  bool Xf(const uint8_t*, uint32_t) { return true; }
  bool IndexedXf(const uint8_t*, uint8_t, uint32_t) { return true; }
  bool Bp(const uint8_t*) { return true; }
  bool Draw(const uint8_t*, uint32_t, uint32_t*) { return false; }
  bool Unknown(const uint8_t*) { return false; }
  bool Call(const uint8_t*, uint32_t address, uint32_t size, int depth) {
    if (!address || !size) return true;
    // Nesting deeper than the limit is answered as "may draw", the cautious result: the list goes
    // on to be scanned instead of being run directly.
    if (depth + 1 > kDepth) return false;
    const uint8_t* nested = NestedList(address, size);
    return nested && Walk(nested, size, *this, depth + 1);
  }
};

// ---- index scan --------------------------------------------------------------------------------

thread_local VertexLayout t_layouts[8];
thread_local uint64_t t_scanIdCounter = 0;

struct IndexScanVisitor {
  // A fifth level of nesting fails the scan, and the list is then interpreted, where up to eight
  // levels are followed.
  static constexpr int kDepth = 4;
  uint32_t (&maxIndex)[26];
  bool (&indexUsed)[26];
  uint32_t (&xfMaxIndex)[26];
  uint32_t (&xfLoadBytes)[26];
  bool (&xfUsed)[26];
  uint32_t* format;
  bool* mixed;
  bool* nested;
  bool* arrayWrite;
  bool* cpWrite;
  std::vector<DlCpWrite>* writes;
  // Each nested list gets an id of its own, and generation rises with every CP write that can
  // change a vertex layout. Draws that follow one another with no such write share the layout in
  // t_layouts instead of rebuilding it.
  uint64_t scanId = ++t_scanIdCounter;
  uint64_t generation = 1;

  bool Truncated() { return false; }
  bool Skip(const uint8_t*) { return true; }
  bool Xf(const uint8_t*, uint32_t) { return true; }
  bool Bp(const uint8_t*) { return true; }
  bool Unknown(const uint8_t*) { return false; }
  bool Cp(const uint8_t*, uint8_t reg, uint32_t value) {
    *cpWrite = true;
    if (IsArrayReg(reg)) *arrayWrite = true;
    if (writes) writes->push_back({reg, value});
    // Later draws are measured against the mirror, so the write must land there during the scan.
    // The recorded copy in writes lets a cached call reach the same state without walking the
    // list.
    GxCpDecode::ApplyCpRegWrite(reg, value);
    // Registers 0x50 and 0x60 hold the descriptors and 0x70 to 0x97 the attribute formats. Array
    // base and stride writes leave the vertex size alone, so they do not force a rebuild.
    if (reg == 0x50 || reg == 0x60 || (reg >= 0x70 && reg <= 0x97)) ++generation;
    return true;
  }
  bool IndexedXf(const uint8_t*, uint8_t op, uint32_t value) {
    // Each group of eight opcodes selects one array: 0x20 gives 21, 0x28 gives 22, 0x30 gives 23
    // and 0x38 gives 24.
    const uint32_t array = 21 + ((op - 0x20u) >> 3);
    xfMaxIndex[array] = std::max(xfMaxIndex[array], value >> 16);
    // The length field holds words minus one. For value 0x0005B000 the index is 5 and the load is
    // 11 * 4 + 4 = 48 bytes. Index and load size are maximised separately, so the resulting range
    // covers every load even when the two maxima come from different packets.
    xfLoadBytes[array] = std::max(xfLoadBytes[array], ((value >> 12) & 15) * 4 + 4);
    xfUsed[array] = true;
    return true;
  }
  bool Call(const uint8_t*, uint32_t address, uint32_t size, int depth) {
    if (!address || !size) return true;
    *nested = true;
    if (depth + 1 > kDepth) return false;
    const uint8_t* list = NestedList(address, size);
    if (!list) return false;
    const uint64_t savedId = scanId, savedGeneration = generation;
    scanId = ++t_scanIdCounter;
    generation = 1;
    const bool ok = Walk(list, size, *this, depth + 1);
    scanId = savedId;
    // The nested list may have changed descriptors or formats, so the outer list must not reuse a
    // layout built before the call.
    generation = savedGeneration + 1;
    return ok;
  }
  bool Draw(const uint8_t* p, uint32_t left, uint32_t* used) {
    const uint32_t f = p[0] & 7;
    // The value 8 stands for "no draw seen yet", so the caller has to start it at 8. A second,
    // different format sets mixed, and the bound run then sends all eight formats.
    if (*format == 8) *format = f;
    else if (*format != f) *mixed = true;
    VertexLayout& layout = t_layouts[f];
    if (!layout.valid || layout.generation != generation || layout.scanId != scanId) {
      BuildLayout(f, layout);
      layout.generation = generation;
      layout.scanId = scanId;
      layout.valid = true;
    }
    const uint32_t count = Be16(p + 1);
    const uint64_t bytes = 3 + uint64_t{count} * layout.size;
    // A vertex block that runs past the list fails the scan before any of its bytes are read. The
    // product is taken in 64 bits, so a large count cannot wrap round and pass.
    if (bytes > left) return false;
    const uint8_t* v = p + 3;
    for (uint32_t i = 0; i < count; ++i, v += layout.size) {
      for (uint32_t k = 0; k < layout.indexedCount; ++k) {
        const IndexedAttr& a = layout.indexed[k];
        const uint8_t* q = v + a.offset;
        // The three indices of a split normal all feed the same maximum, because they address one
        // array.
        for (uint32_t j = 0; j < a.bytes; j += a.wide ? 2 : 1) {
          const uint32_t index = a.wide ? Be16(q + j) : q[j];
          if (index > maxIndex[a.attr]) maxIndex[a.attr] = index;
          indexUsed[a.attr] = true;
        }
      }
    }
    *used = uint32_t(bytes);
    return true;
  }
};

// ---- flatten -----------------------------------------------------------------------------------

struct FlattenVisitor {
  static constexpr int kDepth = 8;
  std::vector<uint8_t>& out;
  bool dropArrayWrites;
  // Stays true while the output matches the input byte for byte. The caller can then run the
  // original list and need not store a copy.
  bool identity = true;

  void Append(const uint8_t* p, uint32_t n) { out.insert(out.end(), p, p + n); }
  bool Truncated() { return false; }
  bool Skip(const uint8_t* p) { return Append(p, 1), true; }
  bool Xf(const uint8_t* p, uint32_t n) { return Append(p, n), true; }
  bool IndexedXf(const uint8_t* p, uint8_t, uint32_t) { return Append(p, 5), true; }
  bool Bp(const uint8_t* p) { return Append(p, 5), true; }
  bool Unknown(const uint8_t*) { return false; }
  bool Cp(const uint8_t* p, uint8_t reg, uint32_t value) {
    // Applied even when the packet is dropped below: later draws need the right vertex size, and
    // the array binding step reads base and stride from the mirror.
    GxCpDecode::ApplyCpRegWrite(reg, value);
    if (dropArrayWrites && IsArrayReg(reg)) {
      identity = false;
      return true;
    }
    Append(p, 6);
    return true;
  }
  bool Call(const uint8_t*, uint32_t address, uint32_t size, int depth) {
    // The call packet itself is not copied; the nested list's packets take its place. A call with
    // a null address or zero size simply disappears, which still makes the output differ from the
    // input.
    identity = false;
    if (!address || !size) return true;
    if (depth + 1 > kDepth) return false;
    const uint8_t* list = NestedList(address, size);
    return list && Walk(list, size, *this, depth + 1);
  }
  bool Draw(const uint8_t* p, uint32_t left, uint32_t* used) {
    const uint64_t bytes = 3 + uint64_t{Be16(p + 1)} * CalcDLVertexSize(p[0] & 7);
    if (bytes > left) return false;
    Append(p, uint32_t(bytes));
    *used = uint32_t(bytes);
    return true;
  }
};

// ---- interpreter -------------------------------------------------------------------------------

float Comp(const uint8_t* p, uint32_t type, uint8_t frac) {
  // Gathers one big-endian component of one, two or four bytes, then lets the converter apply the
  // type and the fraction bits.
  const uint32_t n = GxStream::CompBytes(type);
  const uint32_t raw = n == 1 ? p[0] : n == 2 ? Be16(p) : Be32(p);
  return GxStream::ConvertCompToFloat(raw, type, frac);
}

struct InterpretVisitor {
  static constexpr int kDepth = 8;
  bool Truncated() { return false; }
  bool Skip(const uint8_t*) { return true; }
  bool Unknown(const uint8_t*) { return true; }
  bool Cp(const uint8_t*, uint8_t reg, uint32_t value) {
    GxCpDecode::ApplyCpRegWrite(reg, value);
    return true;
  }
  bool Xf(const uint8_t* p, uint32_t n) {
    GXCallDisplayList(p, n);
    g_haldenFrameHadWork = true;
    return true;
  }
  bool IndexedXf(const uint8_t* p, uint8_t op, uint32_t value) {
    // The array has to be set up before the packet reaches the host, because the packet carries an
    // index into it and not the data.
    GxStream::ApplyIndexedXfArrayForPacket(op, value);
    GXCallDisplayList(p, 5);
    g_haldenFrameHadWork = true;
    return true;
  }
  bool Bp(const uint8_t* p) {
    // The packet's second byte is the register and the three after it are the value: 61 45 00 00
    // 02 writes 2 to register 0x45.
    GXApplyBPReg(p[1], Be32(p + 1) & 0xFFFFFF);
    g_haldenFrameHadWork = true;
    return true;
  }
  bool Call(const uint8_t*, uint32_t address, uint32_t size, int depth) {
    // Here a call nested too deeply is skipped and the walk goes on, whereas the other visitors
    // fail. There is no further fallback after the interpreter, so it draws what it can.
    if (!address || !size || depth + 1 > kDepth) return true;
    if (const uint8_t* list = NestedList(address, size)) Walk(list, size, *this, depth + 1);
    return !t_walkOver;  // the budget ends the whole walk, not only the nested list
  }
  bool Draw(const uint8_t* p, uint32_t left, uint32_t* used) {
    const uint32_t format = p[0] & 7, count = Be16(p + 1);
    const uint64_t bytes = 3 + uint64_t{count} * CalcDLVertexSize(format);
    if (bytes > left) return false;
    OnDraw(GxDrawPrimitive(p[0]), format, uint16_t(count), p + 3, used);
    *used = uint32_t(bytes);
    return true;
  }

  void OnDraw(uint32_t primitive, uint32_t format, uint16_t count, const uint8_t* v, uint32_t* bytes);
};

void InterpretVisitor::OnDraw(uint32_t primitive, uint32_t format, uint16_t count, const uint8_t* v,
                              uint32_t* bytes) {
  OpenFrame();
  // Taken after the list's earlier CP writes were applied, so restoring it at the end undoes what
  // this draw did to the mirror and keeps those writes.
  const HleGxVertexStateSnapshot snapshot = CaptureGxVertexState();
  HleGxState& s = g_hleGxState;
  s.curVtxFmt = format;
  PushHleVtxStateToHost(format, 24);
  GXBegin(primitive, format, count);
  g_haldenFrameHadWork = true;
  const uint8_t* start = v;
  // The pointer v moves through the vertex by the widths BuildLayout counts. If the two ever
  // disagreed, every attribute after the difference would be read from the wrong bytes.
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t a = 0; a < 26; ++a) {
      const int32_t d = s.vcd[a];
      if (d == 0) continue;
      const VtxAttrFmt& f = s.vat[format][a];
      if (Indexed(d)) {
        const uint32_t width = d == 2 ? 1 : 2;
        const auto read = [&](uint32_t k) { return width == 1 ? uint32_t(v[k]) : Be16(v + 2 * k); };
        if (a == 10 && f.cnt == 2) {
          // All three indices are read before v moves, since read() is relative to v.
          const uint32_t indices[3] = {read(0), read(1), read(2)};
          v += 3 * width;
          GxStream::SubmitIndexedNormalNBT3(indices, f);
        } else {
          const uint32_t index = read(0);
          v += width;
          SubmitIndexedAttribute(a, index);
        }
        continue;
      }
      if (a <= 8) {
        // The index counts matrix rows, three to a position matrix, so a stored 30 selects matrix
        // 10.
        if (a == 0) g_vertexPnMtx = v[0] / 3u;
        GXMatrixIndex1u8(a, v[0]);
        v += 1;
        continue;
      }
      // Attributes above 20 take no bytes from the vertex, matching BuildLayout.
      if (a > 20) continue;
      if (IsColor(a)) {
        uint8_t c[4];
        GxStream::ExpandColor(v, uint32_t(f.type), f.cnt, c);
        v += GxStream::DirectColorBytes(uint32_t(f.type), f.cnt);
        if (f.cnt) GXColor4u8(c[0], c[1], c[2], c[3]);
        else GXColor3u8(c[0], c[1], c[2]);
        continue;
      }
      const uint32_t step = GxStream::CompBytes(uint32_t(f.type));
      const int n = HleGxState::GetExpectedCompCount(a, f);
      // Nine is the largest case: normal, binormal and tangent with three components each, sent
      // below as three GXNormal3f32 calls.
      float comps[9];
      for (int k = 0; k < n; ++k, v += step) comps[k] = Comp(v, uint32_t(f.type), f.frac);
      if (a == 9) {
        QxmBBoxPosition(comps, n);
        if (n == 3) GXPosition3f32(comps[0], comps[1], comps[2]);
        else GXPosition2f32(comps[0], comps[1]);
      } else if (a == 10) {
        for (int t = 0; t < n; t += 3) GXNormal3f32(comps[t], comps[t + 1], comps[t + 2]);
      } else {
        SubmitAttribute(a, comps, f, nullptr);
      }
    }
  }
  GXEnd();
  RestoreGxVertexState(snapshot);
  *bytes = uint32_t(v - start);
}

// ---- scan cache --------------------------------------------------------------------------------

struct DlScanCacheState {
  std::unordered_map<uint64_t, DlScanCacheRecord> records;
  // Counts recorded CP writes at eight bytes each plus flattened bytes, not the records
  // themselves. Code that adds, replaces or clears records must keep it in step, because the size
  // limit is checked against it.
  uint64_t totalBytes = 0;
  DlScanCacheState() { records.max_load_factor(1.0f); }
};

DlScanCacheState& Cache() {
  thread_local DlScanCacheState state;
  return state;
}

// Scratch space reused by later calls on this thread. Its contents last until the next flatten, so
// the cache takes a copy.
thread_local std::vector<uint8_t> t_flatten;

// ---- applied state -----------------------------------------------------------------------------

struct AppliedArray {
  const void* pointer;
  uint32_t size;
  uint8_t stride;
  uint8_t valid;
};

// What the host was last given, kept so that unchanged state is not sent again. A zero valid flag
// means the host's state is unknown, and the next apply sends everything it covers.
uint8_t s_appliedVtxStateMatchesHle = 0, s_appliedVtxDescValid = 0, s_appliedVtxAttrFmtValid = 0;
uint32_t s_appliedVtxStateGeneration = 0;
int32_t s_appliedVtxDesc[26], s_appliedSourceVtxDesc[26];
VtxAttrFmt s_appliedVtxAttrFmt[8][26];
AppliedArray s_appliedArrays[26];
struct PackedArrays {
  // Consecutive uses alternate between the two buffers, so packing an array for one draw does not
  // overwrite the data bound for the draw just before it.
  std::vector<uint8_t> buffers[2];
  uint32_t uses = 0;
};
PackedArrays s_packedArrays[26];

void BindArray(uint32_t attr, const void* pointer, uint32_t size, uint8_t stride) {
  AppliedArray& a = s_appliedArrays[attr];
  if (a.valid && a.pointer == pointer && a.size == size && a.stride == stride) return;
  GXSetArray(attr, pointer, size, stride, false);
  a = {pointer, size, stride, 1};
}

// Size of what one index addresses. A normal with cnt 1 holds all nine components in one element,
// but with cnt 2 each index picks a vector of three. A position with non-zero cnt and 4-byte
// components takes 3 * 4 = 12 bytes.
uint32_t ArrayElementBytes(uint32_t attr, const VtxAttrFmt& f) {
  const uint32_t comp = GxStream::CompBytes(uint32_t(f.type));
  if (attr == 10) return (f.cnt == 1 ? 9 : 3) * comp;
  if (IsColor(attr)) return GxStream::DirectColorBytes(uint32_t(f.type), f.cnt);
  if (attr >= 13 && attr <= 20) return (f.cnt ? 2 : 1) * comp;
  return (f.cnt ? 3 : 2) * comp;
}

const uint8_t* GuestRange(uint32_t base, uint64_t bytes) {
  // Callers compute the size in 64 bits from a stride and an index, so a range too long for 32
  // bits is refused here instead of being cut short.
  if (bytes == 0 || bytes > 0xFFFFFFFFull) return nullptr;
  try {
    if (!Memory::Contains(base, bytes)) return nullptr;
    return Memory::GetPointer(base, bytes);
  } catch (const Memory::AccessViolation& e) {
    LogMemoryError("gx", "GX guest pointer", e);
    return nullptr;
  }
}

template <class... Args>
void LogDrop(uint32_t& counter, const char* format, Args... args) {
  // Each kind of message has its own counter and falls silent after 30 lines.
  if (counter >= 30) return;
  ++counter;
  std::fprintf(stderr, format, args...);
}

int SkipId() {
  // The environment is read once. When the variable is unset the id is -1, which switches the
  // skipping off.
  static const int id = [] {
    const char* v = std::getenv("QXM_SKIP_MATDL");
    return v ? std::atoi(v) : -1;
  }();
  return id;
}
// Set by a host-list stub whose id matches SkipId and consumed by the next ordinary list. With the
// variable set to 7, the ordinary list that follows stub 7 is not drawn.
bool s_skipNext = false;

bool Printable(const uint8_t* p, char (&text)[32]) {
  // Accepts text of at least two printable ASCII characters, cut at 31. This is how the register
  // search tells a name from unrelated memory.
  int n = 0;
  for (; n < 31 && p[n]; ++n) {
    if (p[n] < 0x20 || p[n] > 0x7E) return false;
    text[n] = char(p[n]);
  }
  text[n] = 0;
  return n >= 2 && (n == 31 || p[n] == 0);
}

// The material a host-list call draws with, from the caller's saved registers.
void LogHostListCall(uint32_t id, uint32_t list) {
  static uint32_t logged = 0;
  if (!halden::gx::fifo::g_qxmSweepDump || logged >= 6000) return;
  ++logged;
  char suffix[160] = "";
  if (const CpuContext* ctx = CurrentCpuContext()) {
    // Tries r24 to r31 in turn and stops at the first that leads to a printable name: the object's
    // word at offset 12 points to a record whose first word points to the text. Each address is
    // checked before it is read, since a register may hold any value.
    for (int r = 24; r <= 31 && !suffix[0]; ++r) {
      const uint32_t object = ctx->r[r];
      if (!Memory::Contains(object, 324) || !Memory::Contains(object + 12, 4)) continue;
      const uint32_t named = Memory::Read32(object + 12);
      if (!Memory::Contains(named, 4)) continue;
      const uint32_t name = Memory::Read32(named);
      if (!Memory::Contains(name, 16)) continue;
      const uint8_t* host = Memory::GetPointer(name, 16);
      char text[32];
      uint8_t bytes[32] = {};
      std::memcpy(bytes, host, 16);
      // Beyond the first 16 bytes the name is read one byte at a time, because the text may end
      // close to the end of guest memory.
      for (uint32_t i = 16; i < 31 && Memory::Contains(name + i, 1); ++i) bytes[i] = GuestRead8(name + i);
      if (!Printable(bytes, text)) continue;
      std::snprintf(suffix, sizeof suffix, " r%d %s f0 %08X f4 %08X bm %u col %08X", r, text, Memory::Read32(object),
                    Memory::Read32(object + 4), unsigned(GuestRead8(object + 8)), Memory::Read32(object + 16));
    }
  }
  std::fprintf(stderr, "[gx] [qxmcall] draw %u id %u addr %08X%s\n", halden::gx::fifo::g_qxmAudit.draws, id, list,
               suffix);
}

// Packet walk for the host GX's own extension packet: it marks a list the host built.
bool IsHostBuiltList(const uint8_t* p, uint32_t size) {
  // Only packet lengths matter here, so nothing is applied or charged to a budget. A draw opcode
  // ends the search with false, which means a marker packet is found only when it comes before the
  // first draw.
  uint32_t at = 0;
  while (at < size) {
    const uint8_t op = p[at];
    if (op == 0x50) return true;
    uint32_t n;
    if (op == 0x00 || (op >= 0x48 && op <= 0x4F)) n = 1;
    else if (op >= 0x08 && op <= 0x0F) n = 6;
    else if (op >= 0x10 && op <= 0x17) {
      if (size - at < 3) return false;
      n = 9 + p[at + 1] * 1024u + p[at + 2] * 4u;
    } else if ((op >= 0x20 && op <= 0x3F) || op == 0x61) n = 5;
    else if (op >= 0x40 && op <= 0x47) n = 9;
    else return false;
    at += n;
  }
  return false;
}

// Afterwards the mirror is recorded as the host's state. A caller that knows the list left other
// vertex state behind must invalidate that record after this returns.
void RunOnHost(const uint8_t* list, uint32_t size) {
  OpenFrame();
  g_haldenFrameHadWork = true;
  GXCallDisplayList(list, size);
  SyncAppliedVtxStateFromHleReal();
}

void RunInterpreted(uint32_t address, const uint8_t* list, uint32_t size) {
  OpenFrame();
  g_haldenFrameHadWork = true;
  // Invalidated on both sides of the walk: the interpreter pushes vertex state by itself, so
  // neither what was recorded before nor what is recorded during the walk describes the host
  // afterwards.
  InvalidateAppliedVtxState();
  static uint32_t logged = 0;
  LogDrop(logged, "[gx] [dldrop] list 0x%08X (%u bytes): array setup failed, CPU fallback\n", address, size);
  InterpretDisplayList(list, size);
  InvalidateAppliedVtxState();
  g_dlCallStats.lastKind = DlRunKind::Interpreted;
}

// Descriptors, formats and arrays must be in place before the list runs. A false result means that
// no packet has been executed, so the caller can still interpret the list from its start.
bool RunBound(const DlScanCacheEntry& e, const uint8_t* list, uint32_t size) {
  ApplyHaldenVtxDesc();
  ApplyHaldenVtxAttrFmtForDisplayList(e.vtxFmt, e.mixedFormats);
  const bool arrays = ApplyHaldenArraysForDisplayList(e.maxIndex, e.indexUsed, e.vtxFmt);
  const bool xf = ApplyHaldenIndexedXFArraysForDisplayList(e.xfMaxIndex, e.xfLoadBytes, e.xfUsed);
  if (!arrays || !xf) return false;
  RunOnHost(list, size);
  g_dlCallStats.lastKind = DlRunKind::Bound;
  return true;
}

void CallDisplayList(uint32_t address, uint32_t size, const uint8_t* host) {
  // Host-list stub left by the recording replacements.
  if (size >= 12 && std::memcmp(host, kStubMarker, 8) == 0) {
    const uint8_t* data;
    uint32_t bytes;
    // When no recorded list is found for the stub, control falls through and the bytes are treated
    // as an ordinary list.
    if (QxmHostDisplayList(host, size, data, bytes)) {
      const uint32_t id = Be32(host + 8);
      s_skipNext = SkipId() >= 0 && id == uint32_t(SkipId());
      LogHostListCall(id, address);
      ClearBoundTexMaps();
      OpenFrame();
      g_haldenFrameHadWork = true;
      GXCallDisplayList(data, bytes);
      InvalidateAppliedVtxState();  // a recorded list sets the host's vertex state itself
      g_dlCallStats.lastKind = DlRunKind::Host;
      return;
    }
  }
  if (s_skipNext) {
    s_skipNext = false;
    g_dlCallStats.lastKind = DlRunKind::Skipped;
    return;
  }

  const uint32_t canonical = CanonicalizeGxMainRamAddress(address);
  const bool cacheable = size <= kMaxCachedList;
  uint64_t hash = 0, memVersion = kNoVersion, contentHash = 0;
  bool hashed = false;
  // Hashes the list at most once per call, and not at all when the write counter already vouches
  // for a cached record.
  const auto contentHashNow = [&] {
    if (!hashed) {
      contentHash = XXH3_64bits(host, size);
      hashed = true;
      ++g_dlCallStats.hashes;
    }
    return contentHash;
  };
  DlScanCacheRecord* record = nullptr;
  if (cacheable) {
    hash = CurrentVtxStateHash();
    memVersion = DisplayListMemoryVersion(canonical, size);
    auto& records = Cache().records;
    if (auto it = records.find(DlScanCacheKey(canonical, size, hash)); it != records.end()) {
      DlScanCacheRecord& r = it->second;
      // Keys are mixed hashes, so different lists can share one. The stored address and size
      // decide whether the record really belongs to this list.
      if (r.entry.addr != canonical || r.entry.size != size) {
        contentHashNow();
      } else if (r.entry.vtxStateHash == hash && memVersion != kNoVersion && r.memVersion == memVersion) {
        record = &r;
      } else if (contentHashNow() == r.contentHash && r.entry.vtxStateHash == hash) {
        // The pages were written but the list's bytes are unchanged, so the scan still holds.
        // Storing the new version lets the next call skip the hash.
        r.memVersion = memVersion;
        record = &r;
      }
    }
  }
  g_dlCallStats.lastFromCache = record != nullptr;

  const bool hostBuilt = IsHostBuiltList(host, size);
  if (hostBuilt) ClearBoundTexMaps();
  static uint32_t kindLogged = 0;
  if (kindLogged < 60) {
    ++kindLogged;
    std::fprintf(stderr, "[gx] [qxmdl] call 0x%08X %u bytes halden=%d\n", address, size, hostBuilt ? 1 : 0);
  }
  bool cpWrite = false;
  if (hostBuilt || (record && !record->containsDraw) || (!record && DisplayListDrawFree(host, size, &cpWrite))) {
    RunOnHost(host, size);
    // The host now holds vertex state the mirror does not: the next bound run pushes all of it.
    if (hostBuilt || cpWrite) InvalidateAppliedVtxState();
    g_dlCallStats.lastKind = DlRunKind::Direct;
    return;
  }

  if (!record) {
    ++g_dlCallStats.scans;
    // The scan applies the list's CP writes to the mirror. This snapshot is the only way back to
    // the state in which the list was called.
    const HleGxVertexStateSnapshot snapshot = CaptureGxVertexState();
    DlScanCacheEntry e;
    std::vector<DlCpWrite> writes;
    e.scanOk = ScanDisplayListMaxIndices(host, size, e.maxIndex, e.indexUsed, e.xfMaxIndex, e.xfLoadBytes, e.xfUsed,
                                         &e.vtxFmt, &e.mixedFormats, &e.hasNestedCall, &e.hasArrayCpWrite,
                                         &e.hasCpWrite, &writes);
    e.needsFlatten = e.hasNestedCall || e.hasArrayCpWrite || e.hasCpWrite;
    const uint8_t* run = host;
    uint32_t runSize = size;
    if (e.needsFlatten) {
      // The scan left the mirror in its end-of-list state. Flattening has to start from the same
      // state as the scan, or it would measure early draws with the wrong vertex size. It then
      // brings the mirror to the end state again, which the bound run reads.
      RestoreGxVertexState(snapshot);
      t_flatten.clear();
      bool identity = true;
      e.flattened = FlattenDisplayList(host, size, e.hasArrayCpWrite, t_flatten, &identity);
      e.flattenIdentity = identity;
      if (e.flattened && !identity) {
        run = t_flatten.data();
        runSize = uint32_t(t_flatten.size());
      }
    }
    const bool distinct = e.needsFlatten && e.flattened && !e.flattenIdentity;
    // Version and hash cover the called list's own bytes. A change inside a nested list would go
    // unnoticed, so lists with nested calls are scanned again on each call, as are those whose
    // scan failed.
    if (e.scanOk && cacheable && !e.hasNestedCall && (!e.needsFlatten || e.flattened))
      StoreDlScanCache(address, size, hash, contentHashNow(), memVersion, e, std::move(writes),
                       distinct ? t_flatten.data() : nullptr, distinct ? uint32_t(t_flatten.size()) : 0);
    // A list can flatten to nothing, for example one that holds a single array write. It is then
    // interpreted, which applies the write to the mirror.
    const bool canBind = e.scanOk && (!e.needsFlatten || (e.flattened && runSize != 0));
    if (canBind && RunBound(e, run, runSize)) return;
    // The interpreter applies the CP writes itself, so it must begin from the state before the
    // list. After a successful bound run the mirror keeps the writes instead.
    RestoreGxVertexState(snapshot);
    RunInterpreted(address, host, size);
    return;
  }

  const DlScanCacheEntry& e = record->entry;
  HleGxVertexStateSnapshot partial;
  const bool tookSnapshot = e.hasCpWrite;
  // Saves just the parts the recorded writes can touch, which is cheaper than a full copy on this
  // frequent path.
  if (tookSnapshot) partial = CaptureGxVertexStateForCpWrites(record->cpWrites);
  // Brings the mirror to the end-of-list state that a fresh scan would have left, without walking
  // the list.
  for (const DlCpWrite& w : record->cpWrites) GxCpDecode::ApplyCpRegWrite(w.reg, w.value);
  const uint8_t* run = nullptr;
  uint32_t runSize = 0;
  if (!e.needsFlatten || e.flattenIdentity) {
    run = host;
    runSize = size;
  } else if (e.flattened) {
    run = record->flat.data();
    runSize = uint32_t(record->flat.size());
  }
  // The record may go when a store clears the cache; copy what the bound run reads.
  const DlScanCacheEntry entry = e;
  const bool canBind = entry.scanOk && (!entry.needsFlatten || (run && runSize != 0));
  if (canBind && RunBound(entry, run, runSize)) return;
  if (tookSnapshot) RestoreGxVertexState(partial);
  RunInterpreted(address, host, size);
}

}  // namespace

// ---- vertex-state hash, keys and memory versions -------------------------------------------------

uint64_t CurrentVtxStateHash() {
  HleGxState& s = g_hleGxState;
  // Whoever changes vcd or vat must set the dirty flag, or this returns the hash of the former
  // state. Array bases and strides are left out of the hash: scan results hold indices, not
  // pointers, so moving an array does not invalidate them.
  if (!s.vtxStateHashDirty) return s.vtxStateHash;
  constexpr uint64_t kPrime = 0x100000001B3ull;
  uint64_t h = 0x14650FB0739D0383ull;
  const auto mix = [&](uint64_t v) { h = (h ^ v) * kPrime; };
  for (int32_t d : s.vcd) mix(uint32_t(d));
  for (const auto& format : s.vat)
    for (const VtxAttrFmt& f : format) {
      mix(uint32_t(f.cnt));
      mix(uint32_t(f.type));
      mix(f.frac);
    }
  s.vtxStateHash = h;
  s.vtxStateHashDirty = 0;
  return h;
}

uint64_t DlScanCacheKey(uint32_t a, uint32_t s, uint64_t vtxStateHash) {
  return (uint64_t{a} * 0x9E3779B97F4A7C15ull) ^ ((((uint64_t{a} << 32) + s) ^ vtxStateHash) * 0x100000001B3ull);
}

uint64_t DisplayListMemoryVersion(uint32_t a, uint32_t s) {
  // The sum is taken in 64 bits so that it cannot wrap. A list of 0x100 bytes at 0x17FFFF00 ends
  // exactly at 0x18000000 and is accepted; one byte more gives no version.
  if (s > kMaxCachedList || s == 0 || uint64_t{a} + s > 0x18000000u) return kNoVersion;
  return GxGuestWrite::PhysicalRangeGeneration(a, s);
}

// Code that writes guest memory behind the cache's back reports it here. The bumped generation
// makes the next lookup compare content instead of trusting the stored version.
void GxNotifyDisplayListMemoryWrite(uint32_t address, uint32_t length) {
  if (length == 0) return;
  const uint32_t physical = CanonicalizeGxMainRamAddress(address);
  if (physical > 0x17FFFFFFu) return;
  GxGuestWrite::BumpPhysical(physical, length);
}

// ---- walks -------------------------------------------------------------------------------------

uint32_t CalcDLVertexSize(uint32_t format) {
  VertexLayout layout;
  BuildLayout(format, layout);
  return layout.size;
}

// Raises maxima and sets flags but does not clear them, so the caller passes initialised outputs.
// The mirror is left with the list's CP writes applied, and on failure with those up to the point
// where the walk stopped.
bool ScanDisplayListMaxIndices(const uint8_t* list, uint32_t size, uint32_t (&maxIndex)[26], bool (&indexUsed)[26],
                               uint32_t (&xfMaxIndex)[26], uint32_t (&xfLoadBytes)[26], bool (&xfUsed)[26],
                               uint32_t* format, bool* mixedFormats, bool* hasNestedCall, bool* hasArrayCpWrite,
                               bool* hasCpWrite, std::vector<DlCpWrite>* writes) {
  IndexScanVisitor v{maxIndex, indexUsed,    xfMaxIndex,      xfLoadBytes, xfUsed, format,
                     mixedFormats, hasNestedCall, hasArrayCpWrite, hasCpWrite,  writes};
  WalkBudgetScope budget(size);
  return Walk(list, size, v, 0);
}

// False means that the list may draw, not that it does: unknown opcodes, unreadable nested lists
// and a spent budget also give false. In that case hasCpWrite covers only the packets seen before
// the walk stopped.
bool DisplayListDrawFree(const uint8_t* list, uint32_t size, bool* hasCpWrite) {
  MayContainDrawVisitor v;
  WalkBudgetScope budget(size);
  const bool ok = Walk(list, size, v, 0);
  if (hasCpWrite) *hasCpWrite = v.cpWrite;
  return ok;
}

// Appends to out without clearing it, and leaves a partial result there on failure. Like the scan,
// it changes the mirror.
bool FlattenDisplayList(const uint8_t* list, uint32_t size, bool dropArrayWrites, std::vector<uint8_t>& out,
                        bool* identity) {
  FlattenVisitor v{out, dropArrayWrites};
  WalkBudgetScope budget(size);
  const bool ok = Walk(list, size, v, 0);
  *identity = v.identity;
  return ok;
}

void InterpretDisplayList(const uint8_t* list, uint32_t size) {
  InterpretVisitor v;
  WalkBudgetScope budget(size);
  // The result is ignored because there is nothing left to fall back on; whatever was drawn before
  // a failure stays drawn.
  Walk(list, size, v, 0);
}

// ---- snapshots ---------------------------------------------------------------------------------

HleGxVertexStateSnapshot CaptureGxVertexState() {
  const HleGxState& s = g_hleGxState;
  HleGxVertexStateSnapshot snap;
  std::memcpy(snap.vcd, s.vcd, sizeof s.vcd);
  std::memcpy(snap.vat, s.vat, sizeof s.vat);
  std::memcpy(snap.arrays, s.arrays, sizeof s.arrays);
  snap.curVtxFmt = s.curVtxFmt;
  snap.vtxStateHash = s.vtxStateHash;
  snap.vtxStateHashDirty = s.vtxStateHashDirty;
  snap.formatMask = 255;
  snap.restoreDesc = snap.restoreArrays = snap.restoreVtxFmt = 1;
  return snap;
}

// The partial counterpart of CaptureGxVertexState, valid as long as only the listed registers
// change before the restore. A write to 0x73, for instance, sets bit 3 of formatMask, so format 3
// alone is saved. curVtxFmt is not saved, since these writes are not expected to touch it.
HleGxVertexStateSnapshot CaptureGxVertexStateForCpWrites(const std::vector<DlCpWrite>& writes) {
  const HleGxState& s = g_hleGxState;
  HleGxVertexStateSnapshot snap{};
  for (const DlCpWrite& w : writes) {
    if (w.reg == 0x50 || w.reg == 0x60) snap.restoreDesc = 1;
    else if ((w.reg >= 0x70 && w.reg <= 0x77) || (w.reg >= 0x80 && w.reg <= 0x87) || (w.reg >= 0x90 && w.reg <= 0x97))
      snap.formatMask |= 1u << (w.reg & 7);
    else if (IsArrayReg(w.reg)) snap.restoreArrays = 1;
  }
  if (snap.restoreDesc) std::memcpy(snap.vcd, s.vcd, sizeof s.vcd);
  for (uint32_t f = 0; f < 8; ++f)
    if (snap.formatMask & (1u << f)) std::memcpy(snap.vat[f], s.vat[f], sizeof s.vat[f]);
  if (snap.restoreArrays) std::memcpy(snap.arrays, s.arrays, sizeof s.arrays);
  snap.vtxStateHash = s.vtxStateHash;
  snap.vtxStateHashDirty = s.vtxStateHashDirty;
  return snap;
}

void RestoreGxVertexState(const HleGxVertexStateSnapshot& snap) {
  HleGxState& s = g_hleGxState;
  if (snap.restoreDesc) std::memcpy(s.vcd, snap.vcd, sizeof s.vcd);
  for (uint32_t f = 0; f < 8; ++f)
    if (snap.formatMask & (1u << f)) std::memcpy(s.vat[f], snap.vat[f], sizeof s.vat[f]);
  if (snap.restoreArrays) std::memcpy(s.arrays, snap.arrays, sizeof s.arrays);
  if (snap.restoreVtxFmt) s.curVtxFmt = snap.curVtxFmt;
  // The hash goes back together with the state it describes, so returning to a former state costs
  // no new hashing.
  s.vtxStateHash = snap.vtxStateHash;
  s.vtxStateHashDirty = snap.vtxStateHashDirty;
  s.VertexStateReplaced();
}

// ---- scan cache --------------------------------------------------------------------------------

void StoreDlScanCache(uint32_t list, uint32_t size, uint64_t vtxStateHash, uint64_t contentHash, uint64_t memVersion,
                      const DlScanCacheEntry& entry, std::vector<DlCpWrite>&& writes, const uint8_t* flat,
                      uint32_t flatSize) {
  DlScanCacheState& c = Cache();
  const uint32_t canonical = CanonicalizeGxMainRamAddress(list);
  const uint64_t key = DlScanCacheKey(canonical, size, vtxStateHash);
  auto it = c.records.find(key);
  // The limit applies when a new key would be added; replacing a record does not make the table
  // larger. Reaching it empties the whole cache instead of picking records to drop.
  if (it == c.records.end() && c.records.size() > kMaxRecords) {
    c.records.clear();
    c.totalBytes = 0;
  }
  const auto bytesOf = [](const DlScanCacheRecord& r) { return uint64_t(r.cpWrites.size()) * 8 + r.flat.size(); };
  const uint64_t newBytes = uint64_t(writes.size()) * 8 + flatSize;
  // Looked up again because the clear above may have invalidated the earlier iterator.
  it = c.records.find(key);
  const uint64_t replaced = it == c.records.end() ? 0 : bytesOf(it->second);
  // Checks the total as it would be after the replacement: with 1000 bytes held, 200 replaced and
  // 300 new, it is 1100.
  if (c.totalBytes - replaced + newBytes > kMaxCacheBytes) {
    c.records.clear();
    c.totalBytes = 0;
    it = c.records.end();
  }
  DlScanCacheRecord r;
  r.entry = entry;
  r.entry.addr = canonical;
  r.entry.size = size;
  r.entry.vtxStateHash = vtxStateHash;
  r.containsDraw = 1;
  r.contentHash = contentHash;
  r.memVersion = memVersion;
  r.cpWrites = std::move(writes);
  if (flat && flatSize) r.flat.assign(flat, flat + flatSize);
  if (it == c.records.end()) {
    c.records.emplace(key, std::move(r));
    c.totalBytes += newBytes;
  } else {
    it->second = std::move(r);
    c.totalBytes = c.totalBytes - replaced + newBytes;
  }
}

// Matches on the key alone, so a caller must still check the entry's address, size and state hash.
// The pointer dies when the cache is cleared, and its contents change when a store replaces the
// record.
const DlScanCacheRecord* FindDlScanCache(uint64_t key) {
  const auto& records = Cache().records;
  const auto it = records.find(key);
  return it == records.end() ? nullptr : &it->second;
}

uint64_t DlScanCacheRecords() { return Cache().records.size(); }
uint64_t DlScanCacheBytes() { return Cache().totalBytes; }

// ---- applied state -----------------------------------------------------------------------------

void ApplyHaldenVtxDesc() {
  const HleGxState& s = g_hleGxState;
  if (!s_appliedVtxDescValid) {
    s_appliedVtxStateMatchesHle = 0;
    for (uint32_t a = 0; a <= 24; ++a) {
      GXSetVtxDesc(a, uint32_t(s.vcd[a]));
      GXSetSourceVtxDesc(a, uint32_t(s.vcd[a]));
      s_appliedVtxDesc[a] = s_appliedSourceVtxDesc[a] = s.vcd[a];
    }
  } else {
    for (uint32_t a = 0; a <= 24; ++a) {
      const int32_t d = s.vcd[a];
      bool push = d != s_appliedVtxDesc[a];
      // For indexed position, normal, colour and texture attributes the recorded value is not
      // enough: the host is asked which descriptor it holds, and is corrected if that differs.
      if (!push && a >= 9 && a <= 20 && Indexed(d)) {
        uint32_t host = 0;
        GXGetVtxDesc(a, &host);
        push = host != uint32_t(d);
      }
      if (push) {
        GXSetVtxDesc(a, uint32_t(d));
        s_appliedVtxDesc[a] = d;
      }
      if (d != s_appliedSourceVtxDesc[a]) {
        GXSetSourceVtxDesc(a, uint32_t(d));
        s_appliedSourceVtxDesc[a] = d;
      }
    }
  }
  s_appliedVtxDescValid = 1;
}

// Once the record is valid, sends just the attributes whose cnt, type or frac differs from what
// this format was last given.
void ApplyHaldenVtxAttrFmt(uint32_t format) {
  format &= 7;
  const HleGxState& s = g_hleGxState;
  const bool all = !s_appliedVtxAttrFmtValid;
  if (all) s_appliedVtxStateMatchesHle = 0;
  for (uint32_t a = 9; a <= 24; ++a) {
    const VtxAttrFmt& f = s.vat[format][a];
    VtxAttrFmt& applied = s_appliedVtxAttrFmt[format][a];
    if (all || f.cnt != applied.cnt || f.type != applied.type || f.frac != applied.frac) {
      GXSetVtxAttrFmt(format, a, uint32_t(f.cnt), uint32_t(f.type), f.frac);
      applied = f;
    }
  }
  s_appliedVtxAttrFmtValid = 1;
}

void ApplyHaldenVtxAttrFmtForDisplayList(uint32_t format, bool mixedFormats) {
  if (format >= 8 || mixedFormats) {
    // Every format goes out before the flag is set, so none is skipped as already applied.
    const bool valid = s_appliedVtxAttrFmtValid;
    for (uint32_t f = 0; f < 8; ++f) {
      s_appliedVtxAttrFmtValid = valid;
      ApplyHaldenVtxAttrFmt(f);
    }
  } else {
    ApplyHaldenVtxAttrFmt(format);
  }
}

bool ApplyHaldenArraysForDisplayList(const uint32_t (&maxIndex)[26], const bool (&indexUsed)[26], uint32_t format) {
  const HleGxState& s = g_hleGxState;
  // A format of 8 or more means the scan met no draw, so the mirror's current format is used.
  const uint32_t f = (format >= 8 ? s.curVtxFmt : format) & 7;
  for (uint32_t a = 0; a < 26; ++a) {
    // Arrays that no vertex refers to are passed over, so a stale or null base in them does not
    // make the binding fail.
    if (!Indexed(s.vcd[a]) || !indexUsed[a]) continue;
    const GxArray& array = s.arrays[a];
    if (!array.base || !array.stride || a <= 8 || a >= 21) return false;
    const uint32_t element = ArrayElementBytes(a, s.vat[f][a]);
    // The last element needs no padding after it: 12-byte elements at stride 16 with a highest
    // index of 9 need 12 + 144 = 156 bytes.
    const uint64_t bytes = element + uint64_t{array.stride} * maxIndex[a];
    const uint8_t* host = GuestRange(array.base, bytes);
    if (!host) return false;
    if (array.stride < 256) {
      BindArray(a, host, uint32_t(bytes), uint8_t(array.stride));
      continue;
    }
    // The host's stride is 8 bits: the elements are packed into a buffer of their own.
    PackedArrays& packed = s_packedArrays[a];
    std::vector<uint8_t>& buffer = packed.buffers[packed.uses++ & 1];
    // Packed elements lie edge to edge, so indices 0 to 9 of 12-byte elements need 120 bytes
    // whatever the guest stride was. The list's indices stay valid because element order is kept.
    const uint64_t packedBytes = uint64_t{element} * (uint64_t{maxIndex[a]} + 1);
    if (buffer.size() < packedBytes) {
      // The renderer takes only pointers it knows: the grown buffer is registered in the old one's place.
      if (!buffer.empty()) halden::gx::unregister_renderer_memory(buffer.data());
      buffer.resize(packedBytes, 0);
      halden::gx::register_renderer_memory(buffer.data(), buffer.size());
    }
    for (uint64_t i = 0; i <= maxIndex[a]; ++i)
      std::memcpy(buffer.data() + i * element, host + i * array.stride, element);
    BindArray(a, buffer.data(), uint32_t(packedBytes), uint8_t(element));
  }
  return true;
}

bool ApplyHaldenIndexedXFArraysForDisplayList(const uint32_t (&xfMaxIndex)[26], const uint32_t (&xfLoadBytes)[26],
                                              const bool (&xfUsed)[26]) {
  const HleGxState& s = g_hleGxState;
  for (uint32_t a = 21; a <= 24; ++a) {
    if (!xfUsed[a]) continue;
    const GxArray& array = s.arrays[a];
    if (!array.base || !array.stride || !xfLoadBytes[a]) return false;
    // Same reckoning as for vertex arrays, with the largest load as the element: 48 bytes per
    // load, stride 48 and index 5 give 48 + 240 = 288 bytes.
    const uint64_t bytes = xfLoadBytes[a] + uint64_t{array.stride} * xfMaxIndex[a];
    const uint8_t* host = GuestRange(array.base, bytes);
    if (!host) return false;
    BindArray(a, host, uint32_t(bytes), uint8_t(array.stride));
  }
  return true;
}

// Sends nothing to the host; it records that the host now agrees with the mirror. The copies are
// skipped when the record was already complete and the mirror's generation has not moved since.
void SyncAppliedVtxStateFromHleReal() {
  const HleGxState& s = g_hleGxState;
  if (s_appliedVtxStateMatchesHle && s_appliedVtxDescValid && s_appliedVtxAttrFmtValid &&
      s_appliedVtxStateGeneration == s.vtxStateGeneration)
    return;
  std::memcpy(s_appliedVtxDesc, s.vcd, sizeof s.vcd);
  std::memcpy(s_appliedSourceVtxDesc, s.vcd, sizeof s.vcd);
  std::memcpy(s_appliedVtxAttrFmt, s.vat, sizeof s.vat);
  s_appliedVtxStateMatchesHle = s_appliedVtxDescValid = s_appliedVtxAttrFmtValid = 1;
  s_appliedVtxStateGeneration = s.vtxStateGeneration;
}

// Forgets the record without touching the host. The next applies then send descriptors, formats
// and arrays even if the values are the same as before.
void InvalidateAppliedVtxState() {
  s_appliedVtxStateMatchesHle = s_appliedVtxDescValid = s_appliedVtxAttrFmtValid = 0;
  for (AppliedArray& a : s_appliedArrays) a.valid = 0;
}

// Empties the calling thread's scan cache and statistics along with the shared applied-state
// record. The packed array buffers stay allocated and registered.
void ResetDisplayListCalls() {
  DlScanCacheState& c = Cache();
  c.records.clear();
  c.totalBytes = 0;
  InvalidateAppliedVtxState();
  s_skipNext = false;
  g_dlCallStats = {};
}

bool QxmHostDisplayList(const uint8_t* list, uint32_t size, const uint8_t*& data, uint32_t& bytes) {
  if (!list || size < 12 || std::memcmp(list, kStubMarker, 8) != 0) return false;
  // The four bytes after the eight-byte marker are a big-endian id: 00 00 01 02 asks for recorded
  // list 258.
  data = HaldenDisplayListBytes(Be32(list + 8), &bytes);
  return data != nullptr;
}

// ---- the replacement ---------------------------------------------------------------------------

void GX__CallDisplayList_80172f64(uint32_t list, uint32_t size) {
  if (!list || !size) return;
  SkipId();
  ++g_dlCallStats.calls;
  // Set first, so that every early way out reports the list as dropped unless a route records
  // otherwise.
  g_dlCallStats.lastKind = DlRunKind::Dropped;
  const uint8_t* host = nullptr;
  try {
    host = Memory::GetPointer(list, size);
  } catch (const Memory::AccessViolation& e) {
    LogMemoryError("gx", "GX guest pointer", e);
  }
  static uint32_t missing = 0, failed = 0, unknown = 0, overBudget = 0;
  if (!host) {
    LogDrop(missing, "[gx] [dldrop] list 0x%08X (%u bytes) not in guest memory\n", list, size);
    return;
  }
  // Cleared once per call, not per walk, so that one walk running out is still known after later
  // walks have finished.
  t_callOverBudget = false;
  // An exception ends this list only: it is logged and the game's code carries on after the call.
  try {
    CallDisplayList(list, size, host);
  } catch (const std::exception& e) {
    g_dlCallStats.lastKind = DlRunKind::Dropped;
    LogDrop(failed, "[gx] [dldrop] list 0x%08X (%u bytes) DROPPED: %s\n", list, size, e.what());
  } catch (...) {
    g_dlCallStats.lastKind = DlRunKind::Dropped;
    LogDrop(unknown, "[gx] [dldrop] list 0x%08X (%u bytes) DROPPED (non-std exception)\n", list, size);
  }
  if (t_callOverBudget) {
    ++g_dlCallStats.overBudget;
    LogDrop(overBudget,
            "[gx] [dldrop] list 0x%08X (%u bytes): nested lists over the walk budget of %u bytes, rest dropped\n",
            list, size, WalkBudgetFor(size));
  }
}
