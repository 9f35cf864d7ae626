// The GX render-state replacements: each checks its arguments, keeps what the
// gather-pipe decoder needs in the vertex mirror, and forwards to the host GX
// with guest records read out of guest memory.
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "halden/gx_api.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/video/frame_presentation.h"
#include "runtime/video/gx_replacements.h"
#include "runtime/video/gx_stream.h"

// Turns guest render-state calls into host GX calls, checking some indices, narrowing integers and
// treating nonzero words as true. Pointer arguments are guest addresses, so colours, matrices and
// lists are decoded from guest memory before the host sees them. Vertex descriptor, format and
// array setters also fill g_hleGxState, from which the gather-pipe decoder assembles vertices and
// the vertex getters answer. This flag is shared with the decoder as well: once it is set,
// DefaultAlphaCompare no longer installs its own compare ahead of a draw.
bool g_alphaCompareValid = false;

namespace {

// Writes the common rejection line; true when the value is within the bound.
bool InRange(const char* label, uint32_t value, uint32_t max) {
  // The bound is inclusive: a max of 15 admits sixteen stages.
  if (value <= max) return true;
  // One counter serves all labels, so after 256 rejections of whatever kind the lines stop while
  // values are still rejected.
  static uint32_t logged = 0;
  if (logged < 256) {
    ++logged;
    std::fprintf(stderr, "[gx] %s out of range: %u (max %u), ignoring\n", label, value, max);
  }
  return false;
}
// For stage indices only. A stage count may be 16 and is checked on its own in
// GX__SetNumTevStages.
bool StageOk(uint32_t stage) { return InRange("TEV stage", stage, 15); }

// Shows in the logs which guest code called a setter; 0 when no CPU context is current.
uint32_t GuestLr() {
  const CpuContext* ctx = CurrentCpuContext();
  return ctx ? ctx->lr : 0;
}

// Takes r, g, b, a from ascending addresses one byte at a time, so host byte order plays no part:
// bytes 11 22 33 44 give r = 0x11 and a = 0x44.
GXColor ReadColor(uint32_t address) {
  return GXColor{GuestRead8(address), GuestRead8(address + 1), GuestRead8(address + 2),
                 GuestRead8(address + 3)};
}

// Reinterprets the word's bits instead of converting its value: 0x3F800000 becomes 1.0, not
// 1065353216.
float ReadFloat(uint32_t address) { return std::bit_cast<float>(Memory::Read32(address)); }

// True on the first call for a flag and false from then on. The flag belongs to the caller and
// must outlive the call, hence the statics at the call sites.
bool Once(bool& flag) {
  if (flag) return false;
  flag = true;
  return true;
}

// Bounded log: true while the counter, taken before it is incremented, is below the limit.
bool Within(uint32_t& counter, uint32_t limit) { return counter++ < limit; }

void OnceLine(bool& flag, const char* text) {
  if (Once(flag)) std::fprintf(stderr, "[gx] %s\n", text);
}

void PokeNotEmulated(bool& flag, const char* name) {
  if (!Once(flag)) return;
  std::fprintf(stderr, "[gx] %s: CPU-to-EFB poke modes are not emulated (no-op)\n", name);
}

// NBT (25) has no storage of its own in the mirror: it shares slot 10 with the normal, so setting
// either replaces the other. Other values pass unchanged, so callers must still bound the result
// before indexing with it.
uint32_t FoldNbt(uint32_t attr) { return attr == 25 ? 10 : attr; }

}  // namespace

bool QxmDumpFrame() {
  // The file is read once, on the first call; later edits to it have no effect until a restart.
  static const long target = [] {
    std::ifstream file("drawdump.txt");
    long value = -1;
    // A failed parse can leave 0 in value, which would select the first frames; putting -1 back
    // keeps dumping off.
    if (!(file >> value)) value = -1;
    return value;
  }();
  if (target < 0) return false;
  const long frames = long(QxmPresentedFrames());
  // Two frames match: a target of 100 is true for 100 and 101.
  return frames >= target && frames <= target + 1;
}

// ---- indirect texturing ----------------------------------------------------------------------

void GX__SetNumIndStages_80171b38(uint32_t count) { GXSetNumIndStages(uint8_t(count)); }
void GX__SetIndTexCoordScale_80171968(uint32_t stage, uint32_t scaleS, uint32_t scaleT) {
  GXSetIndTexCoordScale(stage, scaleS, scaleT);
}
void GX__SetTevDirect_80171b58(uint32_t stage) { GXSetTevDirect(stage); }

void GX__SetTevIndirect_801717ac(uint32_t tevStage, uint32_t indStage, uint32_t format, uint32_t bias,
                                 uint32_t matrix, uint32_t wrapS, uint32_t wrapT, uint32_t addPrev, uint32_t utcLod,
                                 uint32_t alphaSel) {
  // Stages past the end are clamped, not rejected as StageOk does: TEV stage 20 lands on 15 and
  // indirect stage 7 on 3.
  GXSetTevIndirect(tevStage > 15 ? 15 : tevStage, indStage > 3 ? 3 : indStage, format, bias, matrix, wrapS, wrapT,
                   addPrev != 0, utcLod != 0, alphaSel);
}

void GX__SetIndTexOrder_80171a6c(uint32_t stage, uint32_t coord, uint32_t map) {
  // 255 is GX's null coordinate or map. It is sent as index 0; other values go through as they
  // are.
  GXSetIndTexOrder(stage, coord == 255 ? 0 : coord, map == 255 ? 0 : map);
}

void GX__SetIndTexMtx_80171814(uint32_t id, uint32_t matrix, uint32_t scaleExp) {
  float m[2][3];
  // Six consecutive guest floats in row order: i = 4 is read at matrix + 16 and becomes m[1][1].
  for (uint32_t i = 0; i < 6; ++i) m[i / 3][i % 3] = ReadFloat(matrix + 4 * i);
  // The exponent is signed, so the word 0xFFFFFFFF arrives as -1.
  GXSetIndTexMtx(id, m, int8_t(scaleExp));
}

void GX__SetTevIndWarp_80171ba0(uint32_t tevStage, uint32_t indStage, uint32_t signedOffsets, uint32_t replaceMode,
                                uint32_t matrix) {
  // Clamps both stages as GX__SetTevIndirect does.
  GXSetTevIndWarp(tevStage > 15 ? 15 : tevStage, indStage > 3 ? 3 : indStage, signedOffsets != 0, replaceMode != 0,
                  matrix);
}

// ---- lights and channels ---------------------------------------------------------------------

void GX__LoadLightObjImm_80170320(uint32_t light, uint32_t id) {
  // This one check covers the reads below: the last field starts at offset 60 and ends at byte 64.
  // A rejected object leaves the host's light as it was.
  if (light == 0 || !Memory::Contains(light, 64)) {
    std::fprintf(stderr, "[gx] %s: invalid GXLightObj @0x%08X\n", "GXLoadLightObjImm", light);
    std::fflush(stderr);
    return;
  }
  GXLightObj host;
  // Fields that the setters below do not write are then zero instead of leftover stack contents.
  std::memset(&host, 0, sizeof host);
  const auto f = [&](uint32_t offset) { return ReadFloat(light + offset); };
  // The guest record's layout as read here: colour at 12, six attenuation factors from 16 to 36,
  // position from 40 to 48 and direction from 52 to 60.
  GXInitLightColor(&host, ReadColor(light + 12));
  GXInitLightAttn(&host, f(16), f(20), f(24), f(28), f(32), f(36));
  GXInitLightPos(&host, f(40), f(44), f(48));
  // The host setter negates the direction as the guest's did, so it is handed back negated.
  GXInitLightDir(&host, -f(52), -f(56), -f(60));
  GXLoadLightObjImm(&host, id);
}

void GX__SetChanAmbColor_8017039c(uint32_t channel, uint32_t color) {
  EnsureHaldenFrameActive();
  // The argument is the guest address of four bytes, not a packed colour. The packing below serves
  // only the log, where r = 12, g = 34, b = 56, a = 78 in hex prints 12345678.
  const GXColor c = ReadColor(color);
  static uint32_t logged = 0;
  if (Within(logged, 60))
    std::fprintf(stderr, "[gx] [qxmchan] amb ch %u %08X\n", channel, uint32_t(c.r) << 24 | c.g << 16 | c.b << 8 | c.a);
  GXSetChanAmbColor(channel, c);
}

void GX__SetChanMatColor_80170474(uint32_t channel, uint32_t color) {
  EnsureHaldenFrameActive();
  const GXColor c = ReadColor(color);
  static uint32_t logged = 0;
  if (Within(logged, 60))
    std::fprintf(stderr, "[gx] [qxmchan] mat ch %u %08X\n", channel, uint32_t(c.r) << 24 | c.g << 16 | c.b << 8 | c.a);
  GXSetChanMatColor(channel, c);
}

void GX__SetNumChans_8017054c(uint32_t count) { GXSetNumChans(uint8_t(count)); }

void GX__SetChanCtrl_80170570(uint32_t channel, uint32_t enable, uint32_t ambient, uint32_t material,
                              uint32_t lightMask, uint32_t diffuse, uint32_t attenuation) {
  // The variable's presence is what counts, whatever its value; it is looked up once and then
  // turns lighting off on each channel. The other arguments still reach the host unchanged.
  static const bool noLight = std::getenv("QXM_NOLIGHT") != nullptr;
  const bool on = enable != 0 && !noLight;
  // Calls that leave everything off are not logged, so they do not use up the 3000 lines.
  if (ambient || material || lightMask || on) {
    static uint32_t logged = 0;
    if (Within(logged, 3000))
      std::fprintf(stderr, "[gx] [qxmchan] ctrl ch %u en %u amb %u mat %u lights %02x diff %u attn %u lr %08X\n",
                   channel, on ? 1u : 0u, ambient, material, lightMask, diffuse, attenuation, GuestLr());
  }
  GXSetChanCtrl(channel, on, ambient, material, lightMask, diffuse, attenuation);
}

// Reverses the byte order: 0x11223344 becomes 0x44332211, which puts the top byte first in a
// little-endian host's memory.
uint32_t DecodeGxColor(uint32_t value) { return __builtin_bswap32(value); }

// ---- pixel engine ----------------------------------------------------------------------------

void GX__SetBlendMode_8017277c(uint32_t type, uint32_t src, uint32_t dst, uint32_t logicOp) {
  if (QxmDumpFrame()) std::fprintf(stderr, "[gx] [drawdump] blend %u %u %u %u\n", type, src, dst, logicOp);
  GXSetBlendMode(type, src, dst, logicOp);
}
void GX__SetColorUpdate_801727cc(uint32_t enable) { GXSetColorUpdate(enable != 0); }
void GX__SetAlphaUpdate_801727f8(uint32_t enable) { GXSetAlphaUpdate(enable != 0); }
void GX__SetDither_80172930(uint32_t enable) { GXSetDither(enable != 0); }
void GX__SetCoPlanar_8016f3e0(uint32_t enable) { GXSetCoPlanar(enable != 0); }
void GX__SetZCompLoc_80172858(uint32_t before) { GXSetZCompLoc(before != 0); }

void GX__SetZMode_80172824(uint32_t compare, uint32_t function, uint32_t update) {
  if (QxmDumpFrame()) std::fprintf(stderr, "[gx] [drawdump] zmode %u %u %u\n", compare, function, update);
  GXSetZMode(compare != 0, function, update != 0);
}
void GX__SetPixelFmt_80172888(uint32_t pixel, uint32_t z) { GXSetPixelFmt(pixel, z); }
void GX__SetDstAlpha_8017295c(uint32_t enable, uint32_t alpha) { GXSetDstAlpha(enable != 0, uint8_t(alpha)); }

void GX__SetFog_801722cc(uint32_t type, float startZ, float endZ, float nearZ, float farZ, uint32_t color) {
  // The distances arrive by value, but the colour is a guest address.
  GXSetFog(type, startZ, endZ, nearZ, farZ, ReadColor(color));
}

void GX__SetAlphaCompare_80172088(uint32_t comp0, uint32_t ref0, uint32_t op, uint32_t comp1, uint32_t ref1) {
  if (QxmDumpFrame()) std::fprintf(stderr, "[gx] [drawdump] alphacmp %u %u %u %u %u\n", comp0, ref0, op, comp1, ref1);
  // Set on the marker path too, so that the decoder's default cannot replace the compare sent
  // here.
  g_alphaCompareValid = true;
  // Only the file's existence matters, and it is tested once, on the first call.
  static const bool alphaTestOff = [] { return std::ifstream("alphatest_off.txt").good(); }();
  // The marker turns the game's "at least half" test into one every pixel passes.
  if (alphaTestOff && comp0 == 6 && ref0 == 128) {
    // Compare 7 always passes and op 1 is OR, so the result is true whatever ref1 holds. Only a
    // first compare of exactly 6 against 128 comes here; other tests stay as the game set them.
    GXSetAlphaCompare(7, 128, 1, 7, uint8_t(ref1));
    return;
  }
  GXSetAlphaCompare(comp0, uint8_t(ref0), op, comp1, uint8_t(ref1));
}

void GX__SetZTexture_801720c0(uint32_t op, uint32_t format, uint32_t bias) { GXSetZTexture(op, format, bias); }

void GX__SetCullMode_8016f3b8(uint32_t mode) {
  if (QxmDumpFrame()) std::fprintf(stderr, "[gx] [drawdump] cull %u\n", mode);
  // Logs the caller only when its return address lies in this 48 KiB span of guest code; both ends
  // are inclusive.
  if (const CpuContext* ctx = CurrentCpuContext(); ctx && ctx->lr >= 0x80080000u && ctx->lr <= 0x8008BFFFu) {
    static uint32_t logged = 0;
    if (Within(logged, 4000)) std::fprintf(stderr, "[gx] [qxmcull] mode %u lr %08X\n", mode, ctx->lr);
  }
  // Has its own counter, so one call can print both lines and neither log uses up the other's
  // limit.
  if (g_qxmHaldenDlActive == 1) {
    static uint32_t logged = 0;
    if (Within(logged, 6000)) std::fprintf(stderr, "[gx] [qxmrec] cull %u\n", mode);
  }
  GXSetCullMode(mode);
}

void GX__SetClipMode_8017351c(uint32_t mode) { GXSetClipMode(mode); }

// The cull mode is not in the vertex mirror, so the host is asked for it. A null out address skips
// the store.
void GX__GetCullMode_801c5890(uint32_t out) {
  uint32_t mode = 0;
  GXGetCullMode(&mode);
  if (out) Memory::Write32(out, mode);
}

void GX__AbortFrame_801c4ce0() {
  static bool once = false;
  OnceLine(once, "GXAbortFrame: no partial GPU frame to abandon (no-op)");
}

// Each poke function has its own flag, so each one used is reported once and then does nothing
// silently.
void GX__PokeAlphaMode_8028ce58(uint32_t, uint32_t) {
  static bool once = false;
  PokeNotEmulated(once, "GXPokeAlphaMode");
}
void GX__PokeAlphaRead_8028ce68(uint32_t) {
  static bool once = false;
  PokeNotEmulated(once, "GXPokeAlphaRead");
}
void GX__PokeAlphaUpdate_8028ce80(uint32_t) {
  static bool once = false;
  PokeNotEmulated(once, "GXPokeAlphaUpdate");
}
void GX__PokeBlendMode_8028ce94(uint32_t, uint32_t, uint32_t, uint32_t) {
  static bool once = false;
  PokeNotEmulated(once, "GXPokeBlendMode");
}
void GX__PokeColorUpdate_8028cef0(uint32_t) {
  static bool once = false;
  PokeNotEmulated(once, "GXPokeColorUpdate");
}
void GX__PokeDstAlpha_8028cf04(uint32_t, uint32_t) {
  static bool once = false;
  PokeNotEmulated(once, "GXPokeDstAlpha");
}
void GX__PokeDither_8028cf1c(uint32_t) {
  static bool once = false;
  PokeNotEmulated(once, "GXPokeDither");
}
void GX__PokeZMode_8028cf30(uint32_t, uint32_t, uint32_t) {
  static bool once = false;
  PokeNotEmulated(once, "GXPokeZMode");
}

// ---- TEV -------------------------------------------------------------------------------------

void GX__SetNumTevStages_801722a8(uint32_t count) {
  // This is a count, so 16 is valid. The test must come before the narrowing below, or 257 would
  // pass as 1. A rejected count leaves the previous one in force.
  if (count > 16) {
    static uint32_t logged = 0;
    if (Within(logged, 256)) std::fprintf(stderr, "[gx] GXSetNumTevStages: invalid count %u, ignoring\n", count);
    return;
  }
  GXSetNumTevStages(uint8_t(count));
}

void GX__SetTevOp_80171c4c(uint32_t stage, uint32_t mode) {
  if (StageOk(stage)) GXSetTevOp(stage, mode);
}

void GX__SetTevOrder_8017214c(uint32_t stage, uint32_t coord, uint32_t map, uint32_t channel) {
  // Logged ahead of the stage check, so the capture log also shows orders that are then rejected.
  if (g_qxmHaldenDlActive == 1) {
    static uint32_t logged = 0;
    if (Within(logged, 6000))
      std::fprintf(stderr, "[gx] [qxmrec] tevorder st %u coord %u map %u chan %u\n", stage, coord, map, channel);
  }
  if (StageOk(stage)) GXSetTevOrder(stage, coord, map, channel);
}

void GX__SetTevColorIn_80171ce0(uint32_t stage, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  if (StageOk(stage)) GXSetTevColorIn(stage, a, b, c, d);
}
void GX__SetTevAlphaIn_80171d20(uint32_t stage, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  if (StageOk(stage)) GXSetTevAlphaIn(stage, a, b, c, d);
}
void GX__SetTevColorOp_80171d60(uint32_t stage, uint32_t op, uint32_t bias, uint32_t scale, uint32_t clamp,
                                uint32_t out) {
  // The checks short-circuit: a bad stage is reported alone, and the host is called only when both
  // indices pass.
  if (StageOk(stage) && InRange("TEV register", out, 3)) GXSetTevColorOp(stage, op, bias, scale, clamp != 0, out);
}
void GX__SetTevAlphaOp_80171db8(uint32_t stage, uint32_t op, uint32_t bias, uint32_t scale, uint32_t clamp,
                                uint32_t out) {
  if (StageOk(stage) && InRange("TEV register", out, 3)) GXSetTevAlphaOp(stage, op, bias, scale, clamp != 0, out);
}

void GX__SetTevColor_80171e10(uint32_t reg, uint32_t color) {
  // Checked first, so a rejected register causes no guest read.
  if (!InRange("TEV register", reg, 3)) return;
  const uint8_t* p = Memory::GetPointer(color, 4);
  const GXColor c{p[0], p[1], p[2], p[3]};
  if (QxmDumpFrame())
    std::fprintf(stderr, "[gx] [drawdump] tevcolor %u %02X%02X%02X%02X lr %08X\n", reg, c.r, c.g, c.b, c.a, GuestLr());
  GXSetTevColor(reg, c);
}

void GX__SetTevColorS10_80171e70(uint32_t reg, uint32_t color) {
  if (!InRange("TEV register", reg, 3)) return;
  // Four halfwords, two bytes apart. The int16_t casts keep the sign: 0xFFFF becomes -1, not
  // 65535.
  const GXColorS10 c{int16_t(Memory::Read16(color)), int16_t(Memory::Read16(color + 2)),
                     int16_t(Memory::Read16(color + 4)), int16_t(Memory::Read16(color + 6))};
  if (QxmDumpFrame())
    std::fprintf(stderr, "[gx] [drawdump] tevcolorS10 %u %d %d %d %d lr %08X\n", reg, c.r, c.g, c.b, c.a, GuestLr());
  GXSetTevColorS10(reg, c);
}

void GX__SetTevKColor_80171ed4(uint32_t reg, uint32_t color) {
  if (!InRange("TEV konstant color", reg, 3)) return;
  const GXColor c = ReadColor(color);
  static uint32_t logged = 0;
  if (Within(logged, 150))
    std::fprintf(stderr, "[gx] [qxmkcol] kcolor %u %02X%02X%02X%02X lr %08X\n", reg, c.r, c.g, c.b, c.a, GuestLr());
  GXSetTevKColor(reg, c);
}

void GX__SetTevKColorSel_80171f30(uint32_t stage, uint32_t sel) {
  if (StageOk(stage)) GXSetTevKColorSel(stage, sel);
}
void GX__SetTevKAlphaSel_80171f80(uint32_t stage, uint32_t sel) {
  if (StageOk(stage)) GXSetTevKAlphaSel(stage, sel);
}
void GX__SetTevSwapModeTable_8017200c(uint32_t table, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  if (InRange("TEV swap selector", table, 3)) GXSetTevSwapModeTable(table, r, g, b, a);
}
void GX__SetTevSwapMode_80171fd0(uint32_t stage, uint32_t rasSel, uint32_t texSel) {
  // Both selectors name one of the four tables that GX__SetTevSwapModeTable fills, hence the bound
  // of 3.
  if (StageOk(stage) && InRange("TEV swap selector", rasSel, 3) && InRange("TEV swap selector", texSel, 3))
    GXSetTevSwapMode(stage, rasSel, texSel);
}

// ---- vertex descriptors, formats and arrays --------------------------------------------------

void GX__ClearVtxDesc_8016dc34() {
  HleGxState& s = g_hleGxState;
  // Tracks whether a descriptor was set at all. Clearing an empty list must not mark a change, as
  // the decoder would then recompute its cached vertex size and attribute order for nothing.
  bool any = false;
  for (int32_t& d : s.vcd) {
    any |= d != 0;
    d = 0;
  }
  if (any) s.MarkVertexStateChanged();
  GXClearVtxDesc();
}

// Updates the mirror, then the host for slots above 8. Matrix indices 0 to 8 stop at the mirror
// here; PushHleVtxStateToHost passes them on before a raw draw.
void GX__SetVtxDesc_8016d3a4(uint32_t attr, uint32_t type) {
  const uint32_t slot = FoldNbt(attr);
  if (slot > 25) return;
  HleGxState& s = g_hleGxState;
  const int32_t old = s.vcd[slot];
  s.vcd[slot] = int32_t(type);
  // The NBT descriptor was stored in slot 10. A nonzero slot 25 would make the decoder's walk over
  // 0 to 25 expect one more attribute in each vertex.
  if (attr == 25) s.vcd[25] = 0;
  // Repeating the current type is not a change, so the decoder's cached layout stays valid.
  if (int32_t(type) != old) s.MarkVertexStateChanged();
  // Indexed attributes reach the host resolved, as direct data.
  if (slot > 8) GXSetVtxDesc(attr, type == 2 || type == 3 ? 1u : type);
}

void GX__SetVtxDescv_8016d608(uint32_t list) {
  if (!list) return;
  // Entries are 8 bytes, attribute then type. The list must end with attribute 255, as nothing
  // else stops the walk.
  for (uint32_t at = list;; at += 8) {
    const uint32_t attr = Memory::Read32(at);
    if (attr == 255) break;
    GX__SetVtxDesc_8016d3a4(attr, Memory::Read32(at + 4));
  }
}

void GX__GetVtxDesc_8016d9f0(uint32_t attr, uint32_t out) {
  const uint32_t slot = FoldNbt(attr);
  // Asking for 25 returns the normal's slot; an attribute above 25 reads as 0, meaning absent.
  const uint32_t value = slot <= 25 ? uint32_t(g_hleGxState.vcd[slot]) : 0;
  if (out) Memory::Write32(out, value);
}

void GX__GetVtxDescv_8016dba4(uint32_t out) {
  if (!out) return;
  const HleGxState& s = g_hleGxState;
  uint32_t at = out;
  // The caller's buffer must hold 180 bytes: 21 pairs of 8, the NBT pair at 168 and the terminator
  // word at 176.
  for (uint32_t i = 0; i <= 20; ++i, at += 8) {
    Memory::Write32(at, i);
    Memory::Write32(at + 4, uint32_t(s.vcd[i]));
  }
  Memory::Write32(at, 25);
  // NBT repeats the value of slot 10, so feeding the list back to GX__SetVtxDescv leaves that slot
  // as it was.
  Memory::Write32(at + 4, uint32_t(s.vcd[10]));
  Memory::Write32(at + 8, 255);
}

void GX__SetVtxAttrFmt_8016dc68(uint32_t format, uint32_t attr, uint32_t cnt, uint32_t type, uint32_t frac) {
  const uint32_t slot = FoldNbt(attr);
  // The mirror has eight formats; a higher number changes neither it nor the host.
  if (format > 7) return;
  if (slot <= 25) {
    HleGxState& s = g_hleGxState;
    VtxAttrFmt& f = s.vat[format][slot];
    const VtxAttrFmt old = f;
    f = {int32_t(cnt), int32_t(type), uint8_t(frac)};
    // Slot 25 goes back to the values MakeInitialState gives it, as the NBT format is held in slot
    // 10.
    if (attr == 25) s.vat[format][25] = {1, 4, 0};
    if (old.cnt != f.cnt || old.type != f.type || old.frac != f.frac) s.MarkVertexStateChanged();
  }
  // The host gets the attribute unfolded, so it sees 25 for NBT, and gets it even when the mirror
  // already held the same format.
  if (attr >= 9 && attr <= 25) GXSetVtxAttrFmt(format, attr, cnt, type, uint8_t(frac));
}

void GX__SetVtxAttrFmtv_8016de08(uint32_t format, uint32_t list) {
  if (!list) return;
  // Entries are 16 bytes: words for attribute, count and type, then a single fraction byte at 12.
  // Attribute 255 ends the list and must be present.
  for (uint32_t at = list;; at += 16) {
    const uint32_t attr = Memory::Read32(at);
    if (attr == 255) break;
    GX__SetVtxAttrFmt_8016dc68(format, attr, Memory::Read32(at + 4), Memory::Read32(at + 8), GuestRead8(at + 12));
  }
}

void GX__GetVtxAttrFmt_8016e04c(uint32_t format, uint32_t attr, uint32_t cnt, uint32_t type, uint32_t frac) {
  const uint32_t slot = FoldNbt(attr);
  // The answer for a bad format or attribute, equal to the mirror's starting state: count 1, type
  // 4 (float), no fraction bits. Each out address may be null on its own.
  VtxAttrFmt f{1, 4, 0};
  if (format <= 7 && slot <= 25) f = g_hleGxState.vat[format][slot];
  if (cnt) Memory::Write32(cnt, uint32_t(f.cnt));
  if (type) Memory::Write32(type, uint32_t(f.type));
  if (frac) Memory::Write8(frac, f.frac);
}

void GX__GetVtxAttrFmtv_8016e2b8(uint32_t format, uint32_t out) {
  if (!out) return;
  uint32_t at = out;
  // Writes twelve 16-byte entries and a terminator at offset 192, so the buffer needs 196 bytes.
  // The three bytes after each fraction are left untouched.
  for (uint32_t a = 9; a <= 20; ++a, at += 16) {
    const VtxAttrFmt f = format <= 7 ? g_hleGxState.vat[format][a] : VtxAttrFmt{1, 4, 0};
    Memory::Write32(at, a);
    Memory::Write32(at + 4, uint32_t(f.cnt));
    Memory::Write32(at + 8, uint32_t(f.type));
    Memory::Write8(at + 12, f.frac);
  }
  Memory::Write32(at, 255);
}

void GX__SetArray_8016e32c(uint32_t attr, uint32_t base, uint32_t stride) {
  const uint32_t slot = FoldNbt(attr);
  // Only the mirror learns of the array; SubmitIndexedAttribute reads elements through it as
  // vertices arrive. The base is kept as given, without the translation that a CP register write
  // applies. No change is marked, since the cached vertex layout does not depend on arrays.
  if (slot <= 25) g_hleGxState.arrays[slot] = {base, stride};
}
void GX__SetArray_8016e1c4(uint32_t attr, uint32_t base, uint32_t stride) { GX__SetArray_8016e32c(attr, base, stride); }

// ---- texture coordinates, lines and points ---------------------------------------------------

void GX__SetNumTexGens_8016e5a4(uint32_t count) {
  if (g_qxmHaldenDlActive == 1) {
    static uint32_t logged = 0;
    if (Within(logged, 6000)) std::fprintf(stderr, "[gx] [qxmrec] texgens %u\n", count);
  }
  GXSetNumTexGens(uint8_t(count));
}

void GX__SetTexCoordGen2_8016e37c(uint32_t dst, uint32_t type, uint32_t src, uint32_t matrix, uint32_t normalize,
                                  uint32_t post) {
  // Unlike the InRange checks, this only reports: the call below still goes out with the source as
  // given.
  if (src > 20) {
    const CpuContext* ctx = CurrentCpuContext();
    std::fprintf(stderr, "[gx] GXSetTexCoordGen2 invalid src=%u dst=%u type=%u mtx=%u norm=%u post=%u PC=0x%08X LR=0x%08X\n",
                 src, dst, type, matrix, normalize, post, ctx ? ctx->pc : 0u, ctx ? ctx->lr : 0u);
  }
  GXSetTexCoordGen2(dst, type, src, matrix, normalize != 0, post);
}

void GX__EnableTexOffsets_8016f37c(uint32_t coord, uint32_t line, uint32_t point) {
  GXEnableTexOffsets(coord, line != 0, point != 0);
}
// Width is in sixths of a pixel, as is the point size below: 6 is one pixel. Only the low 8 bits
// are passed on.
void GX__SetLineWidth_8016f314(uint32_t width, uint32_t offset) { GXSetLineWidth(uint8_t(width), offset); }
void GX__SetPointSize_8016f348(uint32_t size, uint32_t offset) { GXSetPointSize(uint8_t(size), offset); }
