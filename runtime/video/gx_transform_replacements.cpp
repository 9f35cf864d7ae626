// Viewport, scissor, depth, projection and matrix replacements. Matrices pass
// unchanged: widescreen belongs to the renderer's aspect and the camera hooks.
// The few values the game's own SDK code reads back are mirrored into its GX
// record.
#include "runtime/video/gx_transform_replacements.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "halden/gx_api.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/video/gx_replacements.h"
#include "runtime/video/gx_stream.h"

// Takes over the game's GX transform calls: each setter passes its values to the host GX call, and
// some also keep a copy in these globals or patch the guest's GX record. The two getters answer
// from the copies alone, without asking the host. The projection setters and matrix loaders read
// their floats through ReadGuestFloats, and a failed read returns before a copy or the host is
// touched. The indexed loaders work out the address from g_hleGxState, so the array's base and
// stride must be set first.
float g_viewportState[6] = {0, 0, 1, 1, 0, 1};
float g_projectionVector[7] = {1, 1, 0, 1, 0, -1, 0};
float g_pnMtx[10][3][4] = {};
uint32_t g_currentPnMtx = 0;
uint32_t g_scissorLeft = 0, g_scissorTop = 0, g_scissorWidth = 0, g_scissorHeight = 0;

namespace {

// Reads n big-endian floats; false (with the fault logged) when the range is not guest memory.
bool ReadGuestFloats(uint32_t address, float* out, uint32_t n) {
  const uint8_t* p = nullptr;
  try {
    // The whole range is checked once here, which lets the loop below read through a raw pointer.
    p = Memory::GetPointer(address, 4ull * n);
  } catch (const Memory::AccessViolation& e) {
    LogMemoryError("gx", "GX guest pointer", e);
    return false;
  }
  if (!p) return false;
  for (uint32_t i = 0; i < n; ++i) {
    // The swap is done on integer bits and memcpy moves them into the float, which respects
    // aliasing rules and keeps NaN patterns intact.
    const uint32_t bits = MemoryInline::LoadBigEndian<uint32_t>(p + 4 * i);
    std::memcpy(&out[i], &bits, 4);
  }
  return true;
}

// NaN compares unequal even to itself, so a plain != would report a change on each call and use up
// the log's budget.
bool Differs(float a, float b) { return !std::isnan(a) && !std::isnan(b) && a != b; }

// The u16 at +2 of the GX record: the SDK's "state changed" half-word.
void ClearRecordDirtyHalf() {
  try {
    if (const uint32_t record = GuestGxDataRecord()) Memory::Write16(record + 2, 0);
  } catch (...) {
  }
}

uint32_t GuestLr() {
  const CpuContext* ctx = g_currentCpuContext;
  return ctx ? ctx->lr : 0;
}

// Up to n return addresses saved along the guest stack's back chain. A wild
// stack pointer must never fault, so every word is read checked and the walk
// stops at a zero or unreadable frame.
std::vector<uint32_t> SavedReturnAddresses(uint32_t n) {
  std::vector<uint32_t> out;
  const CpuContext* ctx = g_currentCpuContext;
  if (!ctx) return out;
  const auto read = [](uint32_t address, uint32_t& v) {
    return Memory::Contains(address, 4) && Memory::TryRead32(address, v);
  };
  uint32_t frame = 0;
  // By PowerPC convention r1 points at the current frame, whose first word links to the caller's
  // frame, and a function saves its return address at +4 of the caller's frame. The walk therefore
  // starts one link up.
  if (!read(ctx->r[1], frame)) return out;
  // The count is also what ends the walk when a damaged chain loops back on itself.
  while (out.size() < n && frame != 0) {
    uint32_t saved = 0, next = 0;
    if (!read(frame + 4, saved)) break;
    out.push_back(saved);
    if (!read(frame, next)) break;
    frame = next;
  }
  return out;
}

std::string ReturnAddressText(uint32_t n) {
  char word[16];
  std::snprintf(word, sizeof word, "lr %08X", GuestLr());
  std::string text = word;
  for (uint32_t a : SavedReturnAddresses(n)) {
    std::snprintf(word, sizeof word, " %08X", a);
    text += word;
  }
  return text;
}

// The projections a setter has seen, each logged once while PIRROW_LOG_ORTHO
// is set: up to 32 perspective aspects and 64 orthographic sizes.
struct ProjectionLog {
  bool on = std::getenv("PIRROW_LOG_ORTHO") != nullptr;
  std::vector<int> seenAspects;
  std::vector<std::pair<int, int>> seen;

  bool new_aspect(int key) {
    if (std::find(seenAspects.begin(), seenAspects.end(), key) != seenAspects.end() || seenAspects.size() >= 32)
      return false;
    seenAspects.push_back(key);
    return true;
  }
  bool new_size(std::pair<int, int> size) {
    if (std::find(seen.begin(), seen.end(), size) != seen.end() || seen.size() >= 64) return false;
    seen.push_back(size);
    return true;
  }
  // Perspective x and y scales, with `saved` return addresses after lr.
  void perspective(float sx, float sy, uint32_t saved) {
    // The x scale is the y scale divided by the aspect, so sy / sx gives the aspect back. Scales
    // 1.5 and 2.0 make key 1333; aspects that share their whole thousandths are logged once.
    if (!on || sx == 0 || !new_aspect(int(sy * 1000 / sx))) return;
    std::fprintf(stderr, "[gx] perspective aspect %.3f %s\n", sy / sx, ReturnAddressText(saved).c_str());
  }
  // Orthographic scales and offsets.
  void ortho(const char* name, float sx, float sy, float ox, float oy) {
    if (!on || sx == 0 || sy == 0) return;
    // An orthographic scale is 2 over the extent, so 1/128 stands for 256 units. Offset over
    // scale, negated below, is the centre of the view.
    const std::pair<int, int> size{int(2 / sx), int(2 / sy)};
    if (!new_size(size)) return;
    std::fprintf(stderr, "[gx] %s %d x %d (offset %.1f, %.1f) %s\n", name, size.first, size.second, -ox / sx,
                 -oy / sy, ReturnAddressText(5).c_str());
  }
};

}  // namespace

void WriteGuestFloat(uint32_t address, float value) {
  if (!address) return;
  try {
    Memory::WriteFloat32(address, value);
  } catch (const Memory::AccessViolation& e) {
    LogMemoryError("gx", "GX write", e);
  }
}

void GX__SetViewport_801733b4(float x, float y, float w, float h, float nearZ, float farZ) {
  static float last[4] = {-1, -1, -1, -1};
  static uint32_t n = 0;
  // Only the rectangle is compared: a change of nearZ or farZ alone prints nothing, yet is stored
  // and forwarded like the rest.
  if (Differs(x, last[0]) || Differs(y, last[1]) || Differs(w, last[2]) || Differs(h, last[3])) {
    if (n < 12) {
      ++n;
      std::fprintf(stderr, "[gx] [mode] GXSetViewport %.1f %.1f %.1f %.1f\n", x, y, w, h);
    }
  }
  last[0] = x, last[1] = y, last[2] = w, last[3] = h;
  const float v[6] = {x, y, w, h, nearZ, farZ};
  std::memcpy(g_viewportState, v, sizeof v);
  GXSetViewport(x, y, w, h, nearZ, farZ);
}

void GX__SetViewportJitter_80173378(float x, float y, float w, float h, float nearZ, float farZ, uint32_t field) {
  const float v[6] = {x, y, w, h, nearZ, farZ};
  // The rectangle is kept as passed in. field reaches only the host call, so the getter shows no
  // adjustment made for it.
  std::memcpy(g_viewportState, v, sizeof v);
  GXSetViewportJitter(x, y, w, h, nearZ, farZ, field);
}

void GX__GetViewportv_801733e0(uint32_t address) {
  if (!address) return;
  for (uint32_t i = 0; i < 6; ++i) WriteGuestFloat(address + 4 * i, g_viewportState[i]);
}

void GX__SetScissor_80173430(uint32_t left, uint32_t top, uint32_t width, uint32_t height) {
  static uint64_t last = ~uint64_t(0);
  static uint32_t n = 0;
  const uint64_t key = uint64_t(left) << 48 | uint64_t(top) << 32 | uint64_t(width) << 16 | height;
  if (key != last && n < 12) {
    ++n;
    std::fprintf(stderr, "[gx] [mode] GXSetScissor %u %u %u %u\n", left, top, width, height);
  }
  last = key;
  g_scissorLeft = left, g_scissorTop = top, g_scissorWidth = width, g_scissorHeight = height;
  try {
    if (const uint32_t record = GuestGxDataRecord()) {
      constexpr uint32_t kKeep = 0xFF800800;
      // Each word holds two 11-bit edges, vertical in bits 0-10 and horizontal in bits 12-22;
      // kKeep preserves the other bits. Edges are biased by 342, and br names the last pixel
      // inside, hence 341. For 0, 0, 640, 480 the fields are 0x156156 in tl and 0x3D5335 in br.
      const uint32_t tl = (Memory::Read32(record + 328) & kKeep) | ((top + 342) & 0x7FF) | ((left + 342) & 0x7FF) << 12;
      const uint32_t br = (Memory::Read32(record + 332) & kKeep) | ((top + height + 341) & 0x7FF) |
                          ((left + width + 341) & 0x7FF) << 12;
      Memory::Write32(record + 328, tl);
      Memory::Write32(record + 332, br);
      Memory::Write16(record + 2, 0);
    }
  } catch (...) {
  }
  GXSetScissor(left, top, width, height);
}

void GX__SetScissorBoxOffset_801734e0(int32_t x, int32_t y) {
  GXSetScissorBoxOffset(x, y);
  ClearRecordDirtyHalf();
}

void GX__SetZScaleOffset_80173400(float scale, float offset) {
  // The host call stands outside the try, so a fault in the guest record cannot lose it.
  GXSetZScaleOffset(scale, offset);
  try {
    if (const uint32_t record = GuestGxDataRecord()) {
      Memory::WriteFloat32(record + 1372, offset * 16777215.0f);
      // Depth is scaled to the 24-bit maximum. The fused form rounds once, after the add, so scale
      // 1 gives exactly 16777216.
      Memory::WriteFloat32(record + 1376, std::fmaf(scale, 16777215.0f, 1.0f));
      Memory::Write32(record + 1532, Memory::Read32(record + 1532) | 0x10000000u);
    }
  } catch (...) {
  }
}

void GX__SetProjection_8017301c(uint32_t address, uint32_t type) {
  float m[16];
  if (!ReadGuestFloats(address, m, 16)) return;
  static float last[8] = {};
  static uint32_t n = 0;
  if ((m[0] != last[0] || m[2] != last[2] || m[5] != last[5] || m[6] != last[6] || m[7] != last[7]) && n < 10) {
    ++n;
    std::fprintf(stderr, "[gx] [band] GXSetProjection type %u x[%.4f %.4f %.4f %.4f] y[%.4f %.4f %.4f %.4f]\n", type,
                 m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7]);
    std::memcpy(last, m, sizeof last);
  }
  // Separate from the vector setter's log, so a projection that arrives both ways is reported by
  // each.
  static ProjectionLog logOrtho;
  if (type == 0)
    logOrtho.perspective(m[0], m[5], 1);
  else if (type == 1)
    logOrtho.ortho("ortho", m[0], m[5], m[3], m[7]);
  if (QxmDumpFrame())
    std::fprintf(stderr,
                 "[gx] [drawdump] setproj type %u m0 %.4f m5 %.4f m2 %.4f m6 %.4f m10 %.4f m11 %.4f m14 %.4f lr %08X\n",
                 type, m[0], m[5], m[2], m[6], m[10], m[11], m[14], GuestLr());
  float matrix[4][4];
  std::memcpy(matrix, m, sizeof matrix);
  GXSetProjection(matrix, type);
  // A perspective matrix has its x and y offsets in the third column, an orthographic one in the
  // fourth, so p2 and p4 depend on the type; p5 and p6 do not.
  const float v[7] = {type != 0 ? 1.0f : 0.0f, m[0], type == 0 ? m[2] : m[3], m[5], type == 0 ? m[6] : m[7],
                      m[10], m[11]};
  std::memcpy(g_projectionVector, v, sizeof v);
}

void GX__SetProjectionv_80173080(uint32_t address) {
  float p[7];
  if (!ReadGuestFloats(address, p, 7)) return;
  uint32_t bits;
  std::memcpy(&bits, &p[0], 4);
  // The sign bit is masked off, so 0.0 and -0.0 both mean perspective and any other pattern, NaN
  // included, means orthographic.
  const bool ortho = (bits & 0x7FFFFFFF) != 0;
  float m[4][4] = {};
  m[0][0] = p[1], m[1][1] = p[3], m[2][2] = p[5], m[2][3] = p[6];
  // The vector omits the constant bottom row, which is rebuilt here: w becomes 1 for orthographic
  // and -z for perspective.
  if (ortho) {
    m[0][3] = p[2], m[1][3] = p[4], m[3][3] = 1.0f;
  } else {
    m[0][2] = p[2], m[1][2] = p[4], m[3][2] = -1.0f;
  }
  static ProjectionLog logOrthoV;
  if (ortho)
    logOrthoV.ortho("orthov", p[1], p[3], p[2], p[4]);
  else
    logOrthoV.perspective(p[1], p[3], 4);
  if (QxmDumpFrame())
    std::fprintf(stderr, "[gx] [drawdump] setprojv type %d %.4f %.4f %.4f %.4f %.4f %.4f\n", ortho ? 1 : 0, p[1], p[2],
                 p[3], p[4], p[5], p[6]);
  GXSetProjection(m, ortho ? 1 : 0);
  // Kept bit for bit, type word included, so the getter returns exactly what was given.
  std::memcpy(g_projectionVector, p, sizeof p);
}

void GX__GetProjectionv_801730cc(uint32_t address) {
  uint8_t* p = nullptr;
  try {
    // All 28 bytes are checked before the first store, so a bad range gets nothing written; the
    // viewport getter instead checks float by float.
    p = Memory::GetPointer(address, 28);
  } catch (const Memory::AccessViolation& e) {
    LogMemoryError("gx", "GX guest pointer", e);
    return;
  }
  if (!p) return;
  for (uint32_t i = 0; i < 7; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &g_projectionVector[i], 4);
    MemoryInline::StoreBigEndian<uint32_t>(p + 4 * i, bits);
  }
}

void GX__LoadPosMtxImm_8017310c(uint32_t address, uint32_t id) {
  float m[3][4];
  if (!ReadGuestFloats(address, &m[0][0], 12)) return;
  // Ids count rows, three to a matrix, so 0, 3 and 27 land in slots 0, 1 and 9. A larger id would
  // index past the array; it skips the copy but still goes to the host.
  if (id <= 29) std::memcpy(g_pnMtx[id / 3], m, sizeof m);
  GXLoadPosMtxImm(m, id);
}

void GX__LoadNrmMtxImm_80173188(uint32_t address, uint32_t id) {
  float m[3][4];
  if (!ReadGuestFloats(address, &m[0][0], 12)) return;
  GXLoadNrmMtxImm(m, id);
}

void GX__LoadTexMtxImm_80173234(uint32_t address, uint32_t id, uint32_t type) {
  if (!address) return;
  // Type 0 has three rows, the others two. Only eight floats are read for those, and the third row
  // stays zero.
  float m[3][4] = {};
  if (!ReadGuestFloats(address, &m[0][0], type == 0 ? 12 : 8)) return;
  GXLoadTexMtxImm(m, id, type);
}

void GX__SetCurrentMtx_80173214(uint32_t id) {
  g_currentPnMtx = id / 3;
  GXSetCurrentMtx(id);
}

void GX__LoadPosMtxIndx_8017315c(uint32_t index, uint32_t id) {
  const auto& a = g_hleGxState.arrays[GX_POS_MTX_ARRAY];
  if (!a.base || !a.stride) return;
  const uint32_t address = a.base + index * a.stride;
  float m[3][4];
  if (!address || !ReadGuestFloats(address, &m[0][0], 12)) return;
  GXLoadPosMtxImm(m, id);
}

void GX__LoadNrmMtxIndx3x3_801731e0(uint32_t index, uint32_t id) {
  const auto& a = g_hleGxState.arrays[GX_NRM_MTX_ARRAY];
  if (!a.base || !a.stride) return;
  const uint32_t address = a.base + index * a.stride;
  float r[9];
  if (!address || !ReadGuestFloats(address, r, 9)) return;
  // The guest array packs nine floats without padding; the host takes rows of four, so the fourth
  // column is filled with zeros.
  float m[3][4] = {};
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 3; ++col) m[row][col] = r[row * 3 + col];
  GXLoadNrmMtxImm(m, id);
}
