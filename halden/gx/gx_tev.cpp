// TEV stages, the pixel engine and rasteriser controls, fog and indirect texturing.
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "halden/gx/gx_api_internal.h"
#include "halden/log.h"

using namespace halden::gx::api;

namespace {
// Packs TEV, blend, depth, fog, scissor and indirect texture settings into register words and
// writes them to the stream. Where a word is shared by several setters, its mirrored copy in __gx
// is changed and sent whole, so each setter must leave the other fields as they are. Settings with
// a register to themselves, such as the alpha compare, are built from the arguments and not kept.
// Changes to genMode other than GXSetCoPlanar's, and the scales that depend on texture order, are
// only marked in dirtyState for the next flush. GXInit has to have stamped the register addresses
// first.
const halden::Module Log{"halden::gx"};

u32& tevc(u32 stage) { return __gx->tevc[stage & 15]; }
u32& teva(u32 stage) { return __gx->teva[stage & 15]; }

// Ops 0 and 1 add or subtract with the given bias and scale. Higher ops are compares: bias code 3
// selects them and bits 1-2 of op take the scale field, so the bias and scale arguments are
// ignored. Op 11 gives bit 18 = 1 and a scale field of 1.
u32 tev_op_word(u32 w, u32 op, u32 bias, u32 scale, bool clamp, u32 outReg) {
  w = set_field(w, 18, 1, op & 1);
  if (op <= 1) {
    w = set_field(w, 16, 2, bias);
    w = set_field(w, 20, 2, scale);
  } else {
    w = set_field(w, 16, 2, 3);
    w = set_field(w, 20, 2, (op >> 1) & 3);
  }
  w = set_field(w, 19, 1, clamp);
  return set_field(w, 22, 2, outReg);
}

void send_color_pair(u32 reg, u32 ra, u32 bg) {
  write_bp((0xE0 + 2 * (reg & 3)) << 24 | (ra & 0xFFFFFF));
  write_bp((0xE1 + 2 * (reg & 3)) << 24 | (bg & 0xFFFFFF));
}

// Truncates toward zero, saturating where a float has no integer value.
std::int32_t trunc_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return std::int32_t(v);
}
}  // namespace

void GXSetTevColorIn(u32 stage, u32 a, u32 b, u32 c, u32 d) {
  u32& w = tevc(stage);
  w = (w & 0xFFFF0000u) | (a & 15) << 12 | (b & 15) << 8 | (c & 15) << 4 | (d & 15);
  write_bp(w);
}

void GXSetTevAlphaIn(u32 stage, u32 a, u32 b, u32 c, u32 d) {
  u32& w = teva(stage);
  // Alpha inputs are 3 bits wide and start at bit 4; the low four bits hold the swap selects of
  // GXSetTevSwapMode and must stay.
  w = (w & ~0xFFF0u) | (a & 7) << 13 | (b & 7) << 10 | (c & 7) << 7 | (d & 7) << 4;
  write_bp(w);
}

void GXSetTevColorOp(u32 stage, u32 op, u32 bias, u32 scale, bool clamp, u32 outReg) {
  u32& w = tevc(stage);
  w = tev_op_word(w, op, bias, scale, clamp, outReg);
  write_bp(w);
}

void GXSetTevAlphaOp(u32 stage, u32 op, u32 bias, u32 scale, bool clamp, u32 outReg) {
  u32& w = teva(stage);
  w = tev_op_word(w, op, bias, scale, clamp, outReg);
  write_bp(w);
}

void GXSetTevOp(u32 stage, u32 mode) {
  // A stage computes d + (1 - c) * a + c * b. Stage 0 has no earlier result, so it takes the
  // rasterised color (10) and alpha (5); later stages take the previous output (0).
  const u32 pc = stage == 0 ? 10 : 0, pa = stage == 0 ? 5 : 0;
  switch (mode) {
    case 0:
      GXSetTevColorIn(stage, 15, 8, pc, 15);
      GXSetTevAlphaIn(stage, 7, 4, pa, 7);
      break;
    case 1:
      GXSetTevColorIn(stage, pc, 8, 9, 15);
      GXSetTevAlphaIn(stage, 7, 7, 7, pa);
      break;
    case 2:
      GXSetTevColorIn(stage, pc, 12, 8, 15);
      GXSetTevAlphaIn(stage, 7, 4, pa, 7);
      break;
    case 3:
      GXSetTevColorIn(stage, 15, 15, 15, 8);
      GXSetTevAlphaIn(stage, 7, 7, 7, 4);
      break;
    case 4:
      GXSetTevColorIn(stage, 15, 15, 15, pc);
      GXSetTevAlphaIn(stage, 7, 7, 7, pa);
      break;
    default:
      break;
  }
  // An unknown mode leaves the inputs alone but still gets this plain add. Output register 0 is
  // the one a later stage reads as its incoming value.
  GXSetTevColorOp(stage, 0, 0, 0, true, 0);
  GXSetTevAlphaOp(stage, 0, 0, 0, true, 0);
}

void GXSetTevColor(u32 reg, GXColor c) {
  send_color_pair(reg, u32{c.r} | u32{c.a} << 12, u32{c.b} | u32{c.g} << 12);
}

void GXSetTevColorS10(u32 reg, GXColorS10 c) {
  auto f = [](std::int16_t v) { return u32(v) & 0x7FF; };
  send_color_pair(reg, f(c.r) | f(c.a) << 12, f(c.b) | f(c.g) << 12);
}

void GXSetTevKColor(u32 k, GXColor c) {
  send_color_pair(k, u32{c.r} | u32{c.a} << 12 | 1u << 23, u32{c.b} | u32{c.g} << 12 | 1u << 23);
}

void GXSetTevKColorSel(u32 stage, u32 sel) {
  // One word covers two stages and its low four bits belong to a swap table, so only this stage's
  // five bits change. Stage 5 uses tevKsel[2] at bit 14.
  u32& w = __gx->tevKsel[(stage & 15) / 2];
  w = set_field(w, (stage & 1) ? 14 : 4, 5, sel);
  write_bp(w);
}

void GXSetTevKAlphaSel(u32 stage, u32 sel) {
  u32& w = __gx->tevKsel[(stage & 15) / 2];
  w = set_field(w, (stage & 1) ? 19 : 9, 5, sel);
  write_bp(w);
}

void GXSetTevSwapMode(u32 stage, u32 rasSel, u32 texSel) {
  u32& w = teva(stage);
  w = set_field(set_field(w, 0, 2, rasSel), 2, 2, texSel);
  write_bp(w);
}

void GXSetTevSwapModeTable(u32 table, u32 r, u32 g, u32 b, u32 a) {
  u32& w0 = __gx->tevKsel[2 * (table & 3)];
  u32& w1 = __gx->tevKsel[2 * (table & 3) + 1];
  w0 = set_field(set_field(w0, 0, 2, r), 2, 2, g);
  w1 = set_field(set_field(w1, 0, 2, b), 2, 2, a);
  write_bp(w0);
  write_bp(w1);
}

void GXSetTevOrder(u32 stage, u32 coord, u32 map, u32 channel) {
  stage &= 15;
  static constexpr u8 kC2R[9] = {0, 1, 0, 1, 0, 1, 7, 5, 6};
  __gx->texMapOfStage[stage] = map;
  // A coordinate above 7 means none. The field then gets 0, and the cleared tevTcEnable bit is
  // what records that 0 was not asked for.
  if (coord <= 7) {
    __gx->tevTcEnable |= 1u << stage;
  } else {
    __gx->tevTcEnable &= ~(1u << stage);
    coord = 0;
  }
  const u32 bare = map & ~0x100u;
  const u32 half = (bare < 8 ? bare : 0) | coord << 3 | u32{map != 0xFF && !(map & 0x100)} << 6 |
                   u32{channel < 9 ? kC2R[channel] : 7u} << 7;
  u32& w = __gx->tref[stage / 2];
  w = set_field(w, (stage & 1) ? 12 : 0, 10, half);
  write_bp(w);
  __gx->dirtyState |= kGXDirtySUTex;
}

void GXSetNumTevStages(u8 n) {
  __gx->genMode = set_field(__gx->genMode, 10, 4, u32(n) - 1);
  __gx->dirtyState |= kGXDirtyGenMode;
}

void GXSetAlphaCompare(u32 comp0, u8 ref0, u32 op, u32 comp1, u8 ref1) {
  write_bp(0xF3000000u | ref0 | u32{ref1} << 8 | (comp0 & 7) << 16 | (comp1 & 7) << 19 |
           (op & 3) << 22);
}

void GXSetZTexture(u32 op, u32 format, u32 bias) {
  write_bp(0xF4000000u | (bias & 0xFFFFFF));
  const u32 code = format == 17 ? 0 : format == 19 ? 1 : 2;
  write_bp(0xF5000000u | (op & 3) << 2 | code);
}

void GXSetBlendMode(u32 mode, u32 src, u32 dst, u32 logicOp) {
  u32 w = __gx->cmode0;
  // Subtract (3) needs the blend enable bit as well as bit 11. Bits 2 to 4 belong to the dither,
  // color and alpha update setters and stay as they were.
  w = set_field(w, 0, 1, mode == 1 || mode == 3);
  w = set_field(w, 1, 1, mode == 2);
  w = set_field(w, 11, 1, mode == 3);
  w = set_field(w, 5, 3, dst);
  w = set_field(w, 8, 3, src);
  w = set_field(w, 12, 4, logicOp);
  __gx->cmode0 = w;
  write_bp(w);
}

void GXSetColorUpdate(bool on) {
  __gx->cmode0 = set_field(__gx->cmode0, 3, 1, on);
  write_bp(__gx->cmode0);
}
void GXSetAlphaUpdate(bool on) {
  __gx->cmode0 = set_field(__gx->cmode0, 4, 1, on);
  write_bp(__gx->cmode0);
}
void GXSetDither(bool on) {
  __gx->cmode0 = set_field(__gx->cmode0, 2, 1, on);
  write_bp(__gx->cmode0);
}

void GXSetDstAlpha(bool enable, u8 alpha) {
  __gx->cmode1 = set_field(set_field(__gx->cmode1, 0, 8, alpha), 8, 1, enable);
  write_bp(__gx->cmode1);
}

void GXSetZMode(bool enable, u32 func, bool update) {
  u32 w = set_field(__gx->zmode, 0, 1, enable);
  w = set_field(set_field(w, 1, 3, func), 4, 1, update);
  __gx->zmode = w;
  write_bp(w);
}

void GXSetZCompLoc(bool before) {
  __gx->peCtrl = set_field(__gx->peCtrl, 6, 1, before);
  write_bp(__gx->peCtrl);
}

void GXSetPixelFmt(u32 pixFmt, u32 zFmt) {
  // The formats end at 7 (YUV420): a larger one is read as the nearest.
  if (pixFmt > 7) {
    static std::atomic<u32> warned{0};
    Log.warn_capped(warned, "GXSetPixelFmt: unsupported pixel format {}", pixFmt);
    pixFmt = 7;
  }
  // Formats 4 to 6 share hardware code 4 and are told apart by bits 9-10 of cmode1, set below to
  // pixFmt & 3. Going from 4 to 5 thus leaves peCtrl unchanged, but cmode1 is still written.
  const u32 hw = pixFmt <= 3 ? pixFmt : pixFmt <= 6 ? 4 : 5;
  const u32 w = set_field(set_field(__gx->peCtrl, 0, 3, hw), 3, 3, zFmt);
  if (w != __gx->peCtrl) {
    __gx->peCtrl = w;
    write_bp(w);
    __gx->genMode = set_field(__gx->genMode, 9, 1, pixFmt == 2);
    __gx->dirtyState |= kGXDirtyGenMode;
  }
  if (pixFmt >= 4 && pixFmt <= 6) {
    __gx->cmode1 = set_field(__gx->cmode1, 9, 2, pixFmt & 3);
    write_bp(__gx->cmode1);
  }
}

void GXSetFieldMask(bool odd, bool even) { write_bp(0x44000000u | u32{even} | u32{odd} << 1); }

void GXSetFieldMode(bool field, bool halfAspect) {
  __gx->lpSize = set_field(__gx->lpSize, 22, 1, halfAspect);
  write_bp(__gx->lpSize);
  __GXFlushTextureState();
  write_bp(0x68000000u | u32{field});
  __GXFlushTextureState();
}

void GXSetScissor(u32 left, u32 top, u32 width, u32 height) {
  // Edges are stored with 342 added, the right and bottom ones inclusive: height 480 at top 0
  // gives a bottom of 821.
  __gx->suScis0 = set_field(set_field(__gx->suScis0, 0, 11, top + 342), 12, 11, left + 342);
  __gx->suScis1 = set_field(set_field(__gx->suScis1, 0, 11, top + height + 341), 12, 11,
                            left + width + 341);
  write_bp(__gx->suScis0);
  write_bp(__gx->suScis1);
}

void GXSetCullMode(u32 mode) {
  const u32 hw = mode == 1 ? 2 : mode == 2 ? 1 : mode;
  __gx->genMode = set_field(__gx->genMode, 14, 2, hw);
  __gx->dirtyState |= kGXDirtyGenMode;
}

void GXSetClipMode(u32 mode) { write_xf(0x1005, mode); }

void GXSetCoPlanar(bool enable) {
  __gx->genMode = set_field(__gx->genMode, 19, 1, enable);
  // Register 0xFE limits the next write to the bits given, here bit 19 alone. Other genMode
  // changes still waiting in the mirror therefore do not reach the hardware until their own flush.
  write_bp(0xFE080000u);
  write_bp(__gx->genMode);
}

void GXSetFog(u32 type, float startz, float endz, float nearz, float farz, GXColor color) {
  float a = 0.0f, bMant = 0.0f, c = 0.0f;
  u32 shift = 0;
  const bool ortho = (type & 8) != 0;
  const bool flat = farz == nearz || endz == startz;
  if (!ortho) {
    bMant = 0.5f;
    shift = 1;
    if (!flat) {
      const float fa = farz * nearz / ((farz - nearz) * (endz - startz));
      float b = farz / (farz - nearz);
      const float fc = startz / (endz - startz);
      // A non-finite B would never normalise; it is sent as the flat fog.
      if (std::isfinite(b) && std::isfinite(fa)) {
        // Brings b into 0.5 to 1 and moves the power of two into shift, with a scaled to match.
        // Near 1, far 3 and a fog range of 1 to 3 give b = 1.5, fa = 0.75 and fc = 0.5; one
        // halving leaves b = 0.75, shift = 2 and a = 0.75 / 4 = 0.1875.
        int s = 0;
        while (b > 1.0f) {
          b *= 0.5f;
          ++s;
        }
        // Testing b > 0 keeps a zero b, which doubling never changes, from looping forever.
        while (b > 0.0f && b < 0.5f) {
          b *= 2.0f;
          --s;
        }
        a = fa * std::ldexp(1.0f, -(s + 1));
        bMant = b;
        c = fc;
        shift = u32(s + 1);
      }
    }
  } else if (!flat) {
    a = (farz - nearz) / (endz - startz);
    c = (startz - nearz) / (endz - startz);
  }
  write_bp(0xEE000000u | std::bit_cast<u32>(a) >> 12);
  write_bp(0xEF000000u | (ortho ? 0u : u32(trunc_i32(bMant * 8388638.0f)) & 0xFFFFFF));
  write_bp(0xF0000000u | (shift & 0x1F));
  write_bp(0xF1000000u | (std::bit_cast<u32>(c) >> 12 & 0xFFFFF) | u32{ortho} << 20 |
           (type & 7) << 21);
  GXSetFogColor(color);
}

void GXSetFogColor(GXColor c) {
  write_bp(0xF2000000u | u32{c.r} << 16 | u32{c.g} << 8 | c.b);
}

void GXSetFogRangeAdj(bool enable, u16 center, const u16* table) {
  // Ten 12-bit entries go out two to a register before the enable bit is written. A null table
  // sends only the last word.
  if (enable && table) {
    for (u32 k = 0; k < 5; ++k)
      write_bp((0xE9 + k) << 24 | (table[2 * k] & 0xFFFu) | (table[2 * k + 1] & 0xFFFu) << 12);
  }
  write_bp(0xE8000000u | ((center + 342u) & 0x3FF) | u32{enable} << 10);
}

void GXSetNumIndStages(u8 n) {
  __gx->genMode = set_field(__gx->genMode, 16, 3, n);
  __gx->dirtyState |= kGXDirtyBPMask | kGXDirtyGenMode;
}

void GXSetIndTexOrder(u32 indStage, u32 coord, u32 map) {
  if (indStage <= 3) {
    __gx->iref = set_field(__gx->iref, 6 * indStage, 3, map);
    __gx->iref = set_field(__gx->iref, 6 * indStage + 3, 3, coord);
  }
  write_bp(__gx->iref);
  __gx->dirtyState |= kGXDirtySUTex | kGXDirtyBPMask;
}

void GXSetIndTexCoordScale(u32 indStage, u32 scaleS, u32 scaleT) {
  if (indStage > 3) return;
  u32& w = indStage < 2 ? __gx->indTexScale0 : __gx->indTexScale1;
  const u32 base = (indStage & 1) ? 8 : 0;
  w = set_field(set_field(w, base, 4, scaleS), base + 4, 4, scaleT);
  write_bp(w);
}

void GXSetIndTexMtx(u32 mtxId, const float m[2][3], std::int8_t scaleExp) {
  u32 slot = 0;
  // The plain, S and T forms of a matrix id share three slots, so 2, 6 and 10 all load slot 1; an
  // id outside the three groups loads slot 0.
  if (mtxId >= 1 && mtxId <= 3) slot = mtxId - 1;
  else if (mtxId >= 5 && mtxId <= 7) slot = mtxId - 5;
  else if (mtxId >= 9 && mtxId <= 11) slot = mtxId - 9;
  // The biased exponent is sent two bits per column. An exponent of 1 gives 18, binary 010010,
  // split into 2, 0 and 1.
  const u32 scale = u32(scaleExp + 17);
  for (u32 j = 0; j < 3; ++j) {
    // Entries are 11-bit signed fixed point with 10 fraction bits: 0.5 becomes 512 and -0.5
    // becomes 0x600. The range is -1 up to just below 1.
    const u32 lo = u32(trunc_i32(m[0][j] * 1024.0f)) & 0x7FF;
    const u32 hi = u32(trunc_i32(m[1][j] * 1024.0f)) & 0x7FF;
    write_bp((0x06 + 3 * slot + j) << 24 | lo | hi << 11 | ((scale >> (2 * j)) & 3) << 22);
  }
}

void GXSetTevIndirect(u32 stage, u32 indStage, u32 format, u32 bias, u32 matrix, u32 wrapS,
                      u32 wrapT, bool addPrev, bool utcLod, u32 alphaSel) {
  const u32 w = (indStage & 3) | (format & 3) << 2 | (bias & 7) << 4 | (alphaSel & 3) << 7 |
                (matrix & 15) << 9 | (wrapS & 7) << 13 | (wrapT & 7) << 16 | u32{utcLod} << 19 |
                u32{addPrev} << 20;
  write_bp((0x10 + (stage & 15)) << 24 | w);
}

void GXSetTevDirect(u32 stage) { write_bp((0x10 + (stage & 15)) << 24); }

void GXSetTevIndWarp(u32 stage, u32 indStage, bool signedOffset, bool replaceMode, u32 matrix) {
  // Wrap code 6 zeroes the regular coordinate, so only the indirect offset is left.
  const u32 wrap = replaceMode ? 6 : 0;
  GXSetTevIndirect(stage, indStage, 0, signedOffset ? 7 : 0, matrix, wrap, wrap, false, false, 0);
}

void GXSetTevIndRepeat(u32 stage) { GXSetTevIndirect(stage, 0, 0, 0, 0, 6, 6, true, false, 0); }

void GXSetTevIndBumpXYZ(u32 stage, u32 indStage, u32 matrix) {
  GXSetTevIndirect(stage, indStage, 0, 7, matrix, 0, 0, false, false, 0);
}

void GXSetTevIndBumpST(u32 stage, u32 indStage, u32 matrix) {
  // Takes three stages in a row. The first two apply the S and T forms of the matrix (1 becomes 5,
  // then 9) with the regular coordinate zeroed; the third adds their sum to its own coordinate.
  const bool m = matrix >= 1 && matrix <= 3;
  GXSetTevIndirect(stage, indStage, 0, 7, m ? matrix + 4 : 0, 6, 6, false, false, 0);
  GXSetTevIndirect(stage + 1, indStage, 0, 7, m ? matrix + 8 : 0, 6, 6, true, false, 0);
  GXSetTevIndirect(stage + 2, indStage, 0, 0, 0, 0, 0, true, false, 0);
}

void GXSetTevIndTile(u32 stage, u32 indStage, u16 tileSizeS, u16 tileSizeT, u16 tileSpacingS,
                     u16 tileSpacingT, u32 format, u32 matrix, u32 bias, u32 alpha) {
  float m[2][3] = {};
  std::int8_t scale = 0;
  if (bias == 1 || bias == 3 || bias == 5 || bias == 7) {
    m[0][0] = float(tileSizeS);
    scale = std::int8_t(tileSpacingS);
  }
  if (bias == 2 || bias == 3 || bias == 6 || bias == 7) {
    m[1][1] = float(tileSizeT);
    scale = std::int8_t(tileSpacingT);
  }
  GXSetIndTexMtx(matrix, m, scale);
  // Spacings 4 to 8 map to wrap codes 5 down to 1; anything else gets code 6, which zeroes the
  // coordinate.
  const u32 wrapS = tileSpacingS >= 4 && tileSpacingS <= 8 ? 9 - tileSpacingS : 6;
  const u32 wrapT = tileSpacingT >= 4 && tileSpacingT <= 8 ? 9 - tileSpacingT : 6;
  GXSetTevIndirect(stage, indStage, format, bias, matrix, wrapS, wrapT, false, false, alpha);
}
