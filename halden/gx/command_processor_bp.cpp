// BP register loads: rasteriser, texture units, TEV, pixel engine and copies.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "halden/gfx/logical_render_state.h"
#include "halden/gx/command_processor_internal.h"
#include "halden/gx/draw_diagnostics.h"
#include "halden/gx/gx_api_internal.h"

namespace halden::gx::fifo {
using namespace detail;

namespace {

// Turns BP register words into fields of the global GX state. A word enters through handle_bp,
// which applies the pending write mask, drops a write that changes nothing, stores the merged word
// in bpRegs and then hands it to decode. That order matters, because several branches read their
// own or a partner register back from bpRegs. GXApplyBPReg is the direct entry: it lets earlier
// API calls and buffered stream data land before its own write. The remaining functions derive
// values that depend on more than one register.
float s11(u32 v) { return float(static_cast<std::int32_t>(v << 21) >> 21); }

// TEV op fields of a colour or alpha stage (bits 16-23 of the word).
void tev_op(TevOp& op, u32 v) {
  // Bias 3 is not a bias but the marker of a compare stage, where the scale and sub bits pick the
  // comparison instead. For example scale 1 with sub 1 gives op 8 + 3 = 11, and bias and scale are
  // cleared so that they are not applied as arithmetic.
  const u32 bias = bits(v, 16, 2), sub = bits(v, 18, 1), scale = bits(v, 20, 2);
  op.clamp = bits(v, 19, 1);
  op.outReg = bits(v, 22, 2);
  if (bias == 3) {  // compare stage
    op.op = 8 + ((scale << 1) | sub);
    op.bias = 0;
    op.scale = 0;
  } else {
    op.op = sub;
    op.bias = bias;
    op.scale = scale;
  }
}

// Fog b depends on both 0xEF and 0xF0, and 0xF0 also scales a, so either write recomputes the pair
// from the stored parts. The 0x1F mask keeps the shift count below 32, since the register word
// carries higher bits.
void recompute_fog_ab() {
  FogState& f = g_gxState.fog;
  f.a = f.aUnscaled * float(1u << (f.regBShift & 0x1F));
  f.b = float(f.bMagnitude) * as_float(0x33FFFFC4u) * std::ldexp(1.0f, int(f.bShift) - 1);
}

// Reads both corners from bpRegs, so it works whichever of the two registers was written last.
// Coordinates are stored with a bias of 342 and the right and bottom edges are inclusive: left 342
// and right 981 give x 0 and width 640. Reversed corners give a size of 0, not a negative one.
void scissor() {
  const GXState& s = g_gxState;
  const u32 tl = s.bpRegs[0x20], br = s.bpRegs[0x21];
  const int left = int(bits(tl, 12, 11)), top = int(bits(tl, 0, 11));
  const int right = int(bits(br, 12, 11)), bottom = int(bits(br, 0, 11));
  gfx::ClipRect r{left - 342, top - 342, std::max(right - left + 1, 0), std::max(bottom - top + 1, 0)};
  set_logical_scissor(r);
}

// Swaps only the ordered comparisons; never, equal, not equal and always read the same in either
// depth direction.
u32 reverse_depth_func(u32 f) {
  switch (f) {
    case 1: return 4;  // less <-> greater
    case 4: return 1;
    case 3: return 6;  // lequal <-> gequal
    case 6: return 3;
    default: return f;
  }
}

void decode(u32 r, u32 v) {
  GXState& s = g_gxState;
  if (r == 0x00) {
    s.numTexGens = u8(bits(v, 0, 4));
    s.numChans = u8(bits(v, 4, 3));
    s.numTevStages = u8(bits(v, 10, 4) + 1);
    s.numIndStages = u8(bits(v, 16, 3));
    // The register numbers cull modes 1 and 2 the other way round from cullMode, so the table
    // swaps them.
    static constexpr u32 kCull[4] = {0, 2, 1, 3};
    s.cullMode = kCull[bits(v, 14, 2)];
    // A display list cannot change zFreeze. Bit 19 of the stored word is put back to the value in
    // force, so bpRegs matches the state and a later direct write that does change the bit is not
    // dropped by handle_bp as a duplicate.
    if (g_replayingDisplayList) {
      s.bpRegs[0] = (s.bpRegs[0] & ~(1u << 19)) | (u32(s.zFreeze) << 19);
    } else {
      s.zFreeze = bits(v, 19, 1);
    }
    forget_xf_reg(0x1009);
    forget_xf_reg(0x103F);
    // Debug override, applied on top of the decoded value: 1 turns culling off and 3 swaps the two
    // culled faces. Values 2 and 4 act on the depth test in register 0x40.
    if (g_qxmCullOff == 1) s.cullMode = 0;
    else if (g_qxmCullOff == 3 && (s.cullMode == 1 || s.cullMode == 2)) s.cullMode = 3 - s.cullMode;
    mark_dirty_epoch();
  } else if (r >= 0x01 && r <= 0x04) {
    for (u32 i = 0; i < 6; ++i) {
      // Four registers of six nibbles fill twelve coordinate pairs. Register 0x02 with i = 3 gives
      // b = 9, which is the second coordinate of pair 4.
      const u32 b = 6 * (r - 1) + i;
      s.copySamplePattern[b / 2][b % 2] = u8(bits(v, 4 * i, 4));
    }
    refresh_copy_filter_flags();
  } else if (r >= 0x06 && r <= 0x0E) {
    // Three consecutive registers make one matrix, one column each: 0x0A is column 1 of matrix 1.
    IndTexMtx& m = s.indTexMtxs[(r - 6) / 3];
    const u32 col = (r - 6) % 3;
    m.mtx[col][0] = s11(bits(v, 0, 11)) / 1024.0f;
    m.mtx[col][1] = s11(bits(v, 11, 11)) / 1024.0f;
    // The scale exponent is spread over the three column registers, two bits, two bits and one
    // bit. Each load replaces only its own bits, so the exponent is complete only once all three
    // columns are loaded. It is biased by 17: combined bits of 17 mean an exponent of 0.
    u32 sc = m.scaleBits;
    if (col == 0) sc = (sc & ~3u) | bits(v, 22, 2);
    else if (col == 1) sc = (sc & ~0xCu) | (bits(v, 22, 2) << 2);
    else sc = (sc & ~0x10u) | (bits(v, 22, 1) << 4);
    m.scaleBits = u8(sc);
    m.scaleExp = std::int8_t(int(sc) - 17);
    mark_dirty();
  } else if (r == 0x0F) {
    s.indTexMask = u8(v);
    mark_dirty();
  } else if (r >= 0x10 && r <= 0x1F) {
    TevStage& t = s.tevStages[r - 0x10];
    t.indTexStage = bits(v, 0, 2);
    t.indFormat = bits(v, 2, 2);
    t.indBiasSel = bits(v, 4, 3);
    t.indAlphaSel = bits(v, 7, 2);
    t.indMtxId = bits(v, 9, 4);
    t.indWrapS = bits(v, 13, 3);
    t.indWrapT = bits(v, 16, 3);
    t.indUtcLod = bits(v, 19, 1);
    t.indAddPrev = bits(v, 20, 1);
    mark_dirty_epoch();
  } else if (r == 0x20 || r == 0x21) {
    scissor();
  } else if (r == 0x22) {
    s.lineWidth = u8(bits(v, 0, 8));
    s.pointSize = u8(bits(v, 8, 8));
    s.lineTexOffset = bits(v, 16, 3);
    s.pointTexOffset = bits(v, 19, 3);
    s.lineHalfAspect = bits(v, 22, 1);
    mark_dirty();
  } else if (r == 0x25 || r == 0x26) {
    const u32 k = (r - 0x25) * 2;
    s.indStages[k].scaleS = bits(v, 0, 4);
    s.indStages[k].scaleT = bits(v, 4, 4);
    s.indStages[k + 1].scaleS = bits(v, 8, 4);
    s.indStages[k + 1].scaleT = bits(v, 12, 4);
    mark_dirty_epoch();
  } else if (r == 0x27) {
    for (u32 i = 0; i < 4; ++i) {
      s.indStages[i].texMapId = bits(v, 6 * i, 3);
      s.indStages[i].texCoordId = bits(v, 6 * i + 3, 3);
    }
    mark_dirty_epoch();
  } else if (r >= 0x28 && r <= 0x2F) {
    static constexpr u32 kChannel[8] = {4, 5, 4, 5, 4, 7, 8, 6};
    for (u32 h = 0; h < 2; ++h) {
      // Each register describes two stages in 12-bit halves, so the upper half of 0x29 is stage 3.
      TevStage& t = s.tevStages[2 * (r - 0x28) + h];
      const u32 b = 12 * h;
      // A disabled texture is stored as map 0xFF, since map 0 is a valid choice.
      t.texMapId = bits(v, b + 6, 1) ? bits(v, b, 3) : 0xFF;
      t.texCoordId = bits(v, b + 3, 3);
      t.channelId = kChannel[bits(v, b + 7, 3)];
    }
    mark_dirty_epoch();
  } else if (r >= 0x30 && r <= 0x3F) {
    TexCoordScale& t = s.texCoordScales[(r - 0x30) / 2];
    if ((r & 1) == 0) {
      t.scaleS = u16(bits(v, 0, 16));
      t.biasS = bits(v, 16, 1);
      t.cylWrapS = bits(v, 17, 1);
      t.lineOffset = bits(v, 18, 1);
      t.pointOffset = bits(v, 19, 1);
    } else {
      t.scaleT = u16(bits(v, 0, 16));
      t.biasT = bits(v, 16, 1);
      t.cylWrapT = bits(v, 17, 1);
    }
    mark_dirty();
  } else if (r == 0x40) {
    s.depthTest = bits(v, 0, 1);
    s.depthFunc = bits(v, 1, 3);
    s.depthUpdate = bits(v, 4, 1);
    if (g_qxmCullOff == 2) s.depthTest = false;
    else if (g_qxmCullOff == 4) s.depthFunc = reverse_depth_func(s.depthFunc);
    mark_dirty_epoch();
  } else if (r == 0x41) {
    // The bits can be set together, so the order of the tests decides: subtract wins over blend,
    // and blend wins over logic. A word with bits 0 and 1 set gives mode 1.
    s.blendMode = bits(v, 11, 1) ? 3 : bits(v, 0, 1) ? 1 : bits(v, 1, 1) ? 2 : 0;
    s.colorUpdate = bits(v, 3, 1);
    s.alphaUpdate = bits(v, 4, 1);
    s.blendFacDst = bits(v, 5, 3);
    s.blendFacSrc = bits(v, 8, 3);
    s.blendOp = bits(v, 12, 4);
    mark_dirty_epoch();
  } else if (r == 0x42) {
    // All ones means that constant alpha is off, which keeps it distinct from an enabled alpha of
    // 0.
    s.dstAlpha = bits(v, 8, 1) ? bits(v, 0, 8) : 0xFFFFFFFFu;
    // The pixel format needs fields of both 0x42 and 0x43, so each of the two branches takes the
    // other word from bpRegs.
    s.pixelFormat = decode_pixel_fmt(s.bpRegs[0x43], v);
    mark_dirty_epoch();
  } else if (r == 0x43) {
    s.pixelFormat = decode_pixel_fmt(v, s.bpRegs[0x42]);
    s.zFormat = bits(v, 3, 3);
    s.zCompLoc = bits(v, 6, 1);
    mark_dirty_epoch();
  } else if (r == 0x44) {
    s.fieldMask = bits(v, 0, 2);
  } else if (r == 0x49) {
    s.dispCopySrc.x = int(bits(v, 0, 10));
    s.dispCopySrc.y = int(bits(v, 10, 10));
  } else if (r == 0x4A) {
    // Sizes are stored minus one: a field of 639 is a width of 640.
    s.dispCopySrc.width = int(bits(v, 0, 10)) + 1;
    s.dispCopySrc.height = int(bits(v, 10, 10)) + 1;
  } else if (r == 0x4E) {
    const u32 n = bits(v, 0, 9);
    // A zero step would divide by zero, so the previous scale stays. A step of 128 gives a scale
    // of 2.
    if (n != 0) s.dispCopyYScale = 256.0f / float(n);
  } else if (r == 0x4F) {
    s.clearColor[0] = float(bits(v, 0, 8)) * kInv255;
    s.clearColor[3] = float(bits(v, 8, 8)) * kInv255;
    // Packed as red, green, blue from the high byte down. This register replaces red only and 0x50
    // replaces the other two.
    g_qxmGameClear = (g_qxmGameClear & 0x00FFFF) | (bits(v, 0, 8) << 16);
    mark_dirty();
  } else if (r == 0x50) {
    s.clearColor[1] = float(bits(v, 8, 8)) * kInv255;
    s.clearColor[2] = float(bits(v, 0, 8)) * kInv255;
    g_qxmGameClear = (g_qxmGameClear & 0xFF0000) | (bits(v, 8, 8) << 8) | bits(v, 0, 8);
    mark_dirty();
  } else if (r == 0x51) {
    s.clearDepth = bits(v, 0, 24);
    mark_dirty();
  } else if (r == 0x52) {
    s.copyClamp = bits(v, 0, 2);
    s.texCopyFmt = bits(v, 3, 4);
    s.dispCopyGamma = bits(v, 7, 2);
    s.texCopyMipmap = bits(v, 9, 1);
    s.dispCopyFrame2Field = bits(v, 12, 2);
  } else if (r == 0x53) {
    for (u32 i = 0; i < 4; ++i) s.copyVertFilter[i] = u8(bits(v, 6 * i, 6));
    refresh_copy_filter_flags();
  } else if (r == 0x54) {
    for (u32 i = 0; i < 3; ++i) s.copyVertFilter[4 + i] = u8(bits(v, 6 * i, 6));
    refresh_copy_filter_flags();
  } else if (r == 0x55) {
    s.boundingBox.left = u16(bits(v, 0, 10));
    s.boundingBox.right = u16(bits(v, 10, 10));
  } else if (r == 0x56) {
    s.boundingBox.top = u16(bits(v, 0, 10));
    s.boundingBox.bottom = u16(bits(v, 10, 10));
  } else if (r == 0x58) {
    s.bpReg58 = bits(v, 0, 24);
  } else if (r == 0x59) {
    s.scissorBoxOffsetX = int(bits(v, 0, 10)) * 2 - 342;
    s.scissorBoxOffsetY = int(bits(v, 10, 10)) * 2 - 342;
    // The rectangle itself is unchanged, but it is set again so that it is evaluated with the new
    // offset.
    set_logical_scissor(s.logicalScissor);
  } else if (r == 0x65) {
    const u32 i = bits(v, 0, 10);
    if (i <= 19) {
      // Register 0x64 has no branch of its own; its word is picked up here, so it must be written
      // before 0x65.
      s.tluts[i].loadReg = s.bpRegs[0x64];
      s.tluts[i].numEntries = u16(bits(v, 10, 10) + 1);
    }
  } else if (r == 0x68) {
    s.fieldMode = bits(v, 0, 1);
  } else if (r >= 0x80 && r <= 0xBB) {
    const TexBpReg t = decode_tex_bp_reg(r);
    if (!t.valid) return;
    GXTexObj_& o = s.loadedTextures[t.map];
    const u32 word = (r << 24) | v;
    // Kinds without a field here leave the texture object and the dirty state alone.
    u32* field = t.kind == 0 ? &o.mode0 : t.kind == 1 ? &o.mode1 : t.kind == 2 ? &o.image0
               : t.kind == 5 ? &o.image3 : nullptr;
    if (!field || *field == word) return;
    *field = word;
    // A new image0 word describes a different image, so the id and format kept for the old one are
    // reset.
    if (t.kind == 2) {
      o.id = 0;
      o.format = 0xFFFFFFFFu;
    }
    mark_dirty();
  } else if (r >= 0xC0 && r <= 0xDF) {
    TevStage& t = s.tevStages[(r - 0xC0) / 2];
    if ((r & 1) == 0) {
      t.colorPass = {bits(v, 12, 4), bits(v, 8, 4), bits(v, 4, 4), bits(v, 0, 4)};
      tev_op(t.colorOp, v);
    } else {
      t.tevSwapRas = bits(v, 0, 2);
      t.tevSwapTex = bits(v, 2, 2);
      t.alphaPass = {bits(v, 13, 3), bits(v, 10, 3), bits(v, 7, 3), bits(v, 4, 3)};
      tev_op(t.alphaOp, v);
    }
    mark_dirty_epoch();
  } else if (r >= 0xE0 && r <= 0xE7) {
    const u32 i = (r - 0xE0) / 2;
    // Bit 23 chooses the target and the number format together. Konst colours are unsigned bytes,
    // 0 to 1. Colour registers are signed 11-bit values that may leave that range: raw 0x7FF is
    // -1/255 and raw 0x3FF is about 4.01.
    Vec4& c = bits(v, 23, 1) ? s.kcolors[i] : s.colorRegs[i];
    float lo, hi;
    if (bits(v, 23, 1)) {
      lo = float(bits(v, 0, 8)) * kInv255;
      hi = float(bits(v, 12, 8)) * kInv255;
    } else {
      lo = s11(bits(v, 0, 11)) * kInv255;
      hi = s11(bits(v, 12, 11)) * kInv255;
    }
    if ((r & 1) == 0) {
      c[0] = lo;  // red
      c[3] = hi;  // alpha
    } else {
      c[2] = lo;  // blue
      c[1] = hi;  // green
    }
    mark_dirty();
  } else if (r >= 0xE8 && r <= 0xED) {
    s.fogRangeRegs[r - 0xE8] = bits(v, 0, 24);
    mark_dirty_epoch();
  } else if (r == 0xEE) {
    s.fog.regA = v;
    // The 20 bits are the top of an IEEE float with the low mantissa bits cut off: 0x3F800 shifted
    // by 12 is 0x3F800000, or 1.0.
    s.fog.aUnscaled = as_float(bits(v, 0, 20) << 12);
    s.fog.a = s.fog.aUnscaled * float(1u << (s.fog.regBShift & 0x1F));
    mark_dirty();
  } else if (r == 0xEF) {
    s.fog.regB = v;
    s.fog.bMagnitude = bits(v, 0, 24);
    recompute_fog_ab();
    mark_dirty();
  } else if (r == 0xF0) {
    s.fog.regBShift = v;
    s.fog.bShift = bits(v, 0, 5);
    recompute_fog_ab();
    mark_dirty();
  } else if (r == 0xF1) {
    // The projection bit becomes bit 3 of the type, so type 2 with bit 20 set is stored as 10.
    s.fog.type = bits(v, 21, 3) | (bits(v, 20, 1) << 3);
    s.fog.c = as_float(bits(v, 0, 20) << 12);
    mark_dirty_epoch();
  } else if (r == 0xF2) {
    s.fog.color = {float(bits(v, 16, 8)) * kInv255, float(bits(v, 8, 8)) * kInv255,
                   float(bits(v, 0, 8)) * kInv255, 1.0f};
    mark_dirty();
  } else if (r == 0xF3) {
    AlphaCompare& a = s.alphaCompare;
    a.ref0 = bits(v, 0, 8);
    a.ref1 = bits(v, 8, 8);
    a.comp0 = bits(v, 16, 3);
    a.comp1 = bits(v, 19, 3);
    a.op = bits(v, 22, 2);
    mark_dirty_epoch();
  } else if (r == 0xF4) {
    s.zTexBias = bits(v, 0, 24);
    mark_dirty_epoch();
  } else if (r == 0xF5) {
    s.zTexFmt = u8(bits(v, 0, 2));
    s.zTexOp = bits(v, 2, 2);
    mark_dirty_epoch();
  } else if (r >= 0xF6 && r <= 0xFD) {
    TevSwap& sw = s.tevSwapTable[(r - 0xF6) / 2];
    if ((r & 1) == 0) {
      sw.red = bits(v, 0, 2);
      sw.green = bits(v, 2, 2);
    } else {
      sw.blue = bits(v, 0, 2);
      sw.alpha = bits(v, 2, 2);
    }
    // Besides half a swap table, each register carries the konst selectors of two stages: 0xF9
    // holds blue and alpha of table 1 and the selectors of stages 6 and 7.
    TevStage& a = s.tevStages[2 * (r - 0xF6)];
    TevStage& b = s.tevStages[2 * (r - 0xF6) + 1];
    a.kcSel = bits(v, 4, 5);
    a.kaSel = bits(v, 9, 5);
    b.kcSel = bits(v, 14, 5);
    b.kaSel = bits(v, 19, 5);
    mark_dirty_epoch();
  }
}

}  // namespace

void handle_bp(u32 word, bool) {
  GXState& s = g_gxState;
  const u32 r = word >> 24;
  u32 v = word & 0xFFFFFF;
  if (r == 0xFE) {
    s.bpRegs[0xFE] = v;
    return;
  }
  // The mask in 0xFE serves one write and then returns to all ones, even if that write changes
  // nothing. With mask 0x0000FF, an old value of 0x123456 and a new one of 0xABCDEF, the result is
  // 0x1234EF.
  const u32 m = s.bpRegs[0xFE];
  if (m != 0xFFFFFF) {
    v = (v & m) | (s.bpRegs[r] & ~m & 0xFFFFFF);
    s.bpRegs[0xFE] = 0xFFFFFF;
  }
  // With the register number in the top byte, a slot that still holds plain 0 does not match a
  // first write of 0 to a register above 0x00.
  const u32 merged = (r << 24) | v;
  if (merged == s.bpRegs[r]) return;
  s.bpRegs[r] = merged;
  if (g_qxmDrawDump) qxm_trace_bp(r, v);
  decode(r, v);
}

TexBpReg decode_tex_bp_reg(u32 reg) {
  // The gap at 0x9C to 0x9F is refused because its kind would be 7, past the end of the table.
  // Maps 4 to 7 sit 0x20 higher: 0xA5 is map 5, kind 1.
  if (reg < 0x80 || reg > 0xBB || (reg >= 0x9C && reg <= 0x9F)) return {0, 0, false};
  const u32 hi = reg >= 0xA0;
  const u32 rel = reg - (hi ? 0xA0 : 0x80);
  static constexpr u8 kKind[7] = {0, 1, 2, 3, 4, 5, 6};
  return {u8((rel & 3) + 4 * hi), kKind[rel / 4], true};
}

// Format 4 is split into three by bits 9 and 10 of the constant alpha word, giving 4 to 6, which
// is why format 5 moves up to 7. Unsupported values log a warning and fall back to 4 or 0.
u32 decode_pixel_fmt(u32 peControl, u32 constantAlpha) {
  const u32 f = peControl & 7;
  if (f < 4) return f;
  if (f == 5) return 7;
  if (f == 4) {
    const u32 sub = bits(constantAlpha, 9, 2);
    if (sub <= 2) return 4 + sub;
    Log.report(HALDEN_LOG_WARNING, "command_processor: unsupported cmode1 pixel subtype {}", sub);
    return 4;
  }
  Log.report(HALDEN_LOG_WARNING, "command_processor: unsupported PE pixel format {}", f);
  return 0;
}

void refresh_copy_filter_flags() {
  GXState& s = g_gxState;
  bool aa = false;
  // Sample positions all at 6, 6 count as no antialiasing, and the vertical filter counts as off
  // only with exactly the default weights.
  for (const auto& p : s.copySamplePattern) aa |= p[0] != 6 || p[1] != 6;
  s.copyAntialias = aa;
  static constexpr u8 kDefault[7] = {0, 0, 21, 22, 21, 0, 0};
  bool vf = false;
  for (u32 i = 0; i < 7; ++i) vf |= s.copyVertFilter[i] != kDefault[i];
  s.copyVertFilterEnabled = vf;
}

}  // namespace halden::gx::fifo

void GXApplyBPReg(std::uint8_t reg, std::uint32_t value) {
  using namespace halden::gx;
  // The API calls made before it land first, as a later draw would apply them
  // over it: the last write of a register wins.
  api::flush_if_dirty();
  if (fifo::detail::sBufferSize != 0) fifo::drain();
  // Sampled after the flush and the drain, so that their changes are not credited to this write.
  const bool before = g_gxState.stateDirty;
  fifo::handle_bp((u32{reg} << 24) | (value & 0xFFFFFF));
  if (fifo::MergeSuspectsOn()) fifo::note_write(u32{reg} + 0x100, value & 0xFFFFFF, before);
}
