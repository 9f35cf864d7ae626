/*
 * Builds short command streams of BP register writes, decodes them and compares the fields that
 * come out in g_gxState. Most rows live in one table of register, raw value, expected marks and
 * check function, whose loop also compares the mirror word, the dirty flag and the state epoch.
 * The other tests cover what a single write cannot show: a mask that lasts for one write, repeated
 * words, display-list replay, cached texture objects and debug overrides. State and switches are
 * globals, so a test starts from a reset and puts back a switch it has changed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "tests/gx/gx_test_device.h"

using namespace halden::gx;
using gxtest::Stream;

namespace {

// The device is a member and so exists before SetUp resets the shared GX state.
class BpDecode : public ::testing::Test {
 protected:
  void SetUp() override { gxtest::reset_gx(); }
  gxtest::TestDevice dev;
};

// What a write should leave behind: None keeps stateDirty false and the epoch as it was, S sets
// stateDirty but keeps the epoch, SE sets the flag and changes the epoch too.
enum Marks { None, S, SE };

// One table row. value is the 24-bit payload without the register number; a wider value would
// spill into the mirror's top byte, where that number is kept.
struct BpCase {
  const char* name;
  std::uint32_t reg, value;
  Marks marks;
  std::function<void(const GXState&)> check;
};

// The colour checks compare floats exactly, so expected values are written as byte * k255; a
// division by 255 could differ in the last bit.
const float k255 = 1.0f / 255.0f;

}  // namespace

TEST_F(BpDecode, RegisterTable) {
  // Some rows come in pairs to show both sides of a choice. In register 0x42, bit 8 is the enable:
  // 0x1A0 gives alpha 0xA0, while 0x0A0 lacks it and gives the off value 0xFFFFFFFF.
  const BpCase cases[] = {
      {"gen mode", 0x00, 3 | 2u << 4 | 5u << 10 | 1u << 14 | 2u << 16 | 1u << 19, SE,
       [](const GXState& s) {
         // The texgen, channel and indirect counts are taken as they are, but the TEV field holds
         // the count minus one, so 5 gives 6 stages. The cull field swaps 1 and 2 and keeps 3, as
         // the next two rows show.
         EXPECT_EQ(s.numTexGens, 3);
         EXPECT_EQ(s.numChans, 2);
         EXPECT_EQ(s.numTevStages, 6);
         EXPECT_EQ(s.numIndStages, 2);
         EXPECT_EQ(s.cullMode, 2u);  // hardware 1 is GX back
         EXPECT_TRUE(s.zFreeze);
       }},
      {"gen mode cull 2 is front", 0x00, 2u << 14, SE, [](const GXState& s) { EXPECT_EQ(s.cullMode, 1u); }},
      {"gen mode cull 3 is all", 0x00, 3u << 14, SE, [](const GXState& s) { EXPECT_EQ(s.cullMode, 3u); }},
      {"copy sample pattern 2", 0x02, 0x654321, None,
       [](const GXState& s) {
         // Each pattern register holds three samples of two 4-bit numbers, and 0x02 starts at
         // sample 3. The lowest nibble of 0x654321 is 1 and lands in [3][0]; the highest is 6 and
         // lands in [5][1].
         EXPECT_EQ(s.copySamplePattern[3][0], 1);
         EXPECT_EQ(s.copySamplePattern[5][1], 6);
         EXPECT_TRUE(s.copyAntialias);
       }},
      {"indirect matrix 1 column 2", 0x0B, 0x400u | 0x7FFu << 11 | 1u << 22, S,
       [](const GXState& s) {
         // Matrix registers start at 0x06 with three columns each, so 0x0B is 6 + 3 * 1 + 2.
         // Entries are 11-bit signed with 10 fraction bits: 0x400 is -1024, giving -1.0, and 0x7FF
         // is -1.
         EXPECT_EQ(s.indTexMtxs[1].mtx[2][0], -1.0f);
         EXPECT_EQ(s.indTexMtxs[1].mtx[2][1], -1.0f / 1024.0f);
         // Each column carries two bits of the scale. Column 2 supplies bits 4 and 5, so its 1
         // becomes 16, and a bias of 17 turns that into the exponent -1.
         EXPECT_EQ(s.indTexMtxs[1].scaleBits, 16);
         EXPECT_EQ(s.indTexMtxs[1].scaleExp, -1);
       }},
      {"indirect mask", 0x0F, 0x1A5, S, [](const GXState& s) { EXPECT_EQ(s.indTexMask, 0xA5); }},
      {"indirect stage 3", 0x13, 2 | 1u << 2 | 5u << 4 | 3u << 7 | 9u << 9 | 6u << 13 | 4u << 16 | 1u << 19 | 1u << 20, SE,
       [](const GXState& s) {
         const TevStage& t = s.tevStages[3];
         EXPECT_EQ(t.indTexStage, 2u);
         EXPECT_EQ(t.indFormat, 1u);
         EXPECT_EQ(t.indBiasSel, 5u);
         EXPECT_EQ(t.indAlphaSel, 3u);
         EXPECT_EQ(t.indMtxId, 9u);
         EXPECT_EQ(t.indWrapS, 6u);
         EXPECT_EQ(t.indWrapT, 4u);
         EXPECT_TRUE(t.indUtcLod);
         EXPECT_TRUE(t.indAddPrev);
       }},
      {"line and point size", 0x22, 6 | 9u << 8 | 3u << 16 | 5u << 19 | 1u << 22, S,
       [](const GXState& s) {
         EXPECT_EQ(s.lineWidth, 6);
         EXPECT_EQ(s.pointSize, 9);
         EXPECT_EQ(s.lineTexOffset, 3u);
         EXPECT_EQ(s.pointTexOffset, 5u);
         EXPECT_TRUE(s.lineHalfAspect);
       }},
      {"indirect scales 2-3", 0x26, 1 | 2u << 4 | 3u << 8 | 8u << 12, SE,
       [](const GXState& s) {
         // One register serves two stages with four bits per scale; 0x26 holds stages 2 and 3.
         EXPECT_EQ(s.indStages[2].scaleS, 1u);
         EXPECT_EQ(s.indStages[2].scaleT, 2u);
         EXPECT_EQ(s.indStages[3].scaleS, 3u);
         EXPECT_EQ(s.indStages[3].scaleT, 8u);
       }},
      {"indirect references", 0x27, 1 | 2u << 3 | 7u << 18 | 5u << 21, SE,
       [](const GXState& s) {
         // All four stages share this register at six bits each, map below coordinate, so stage 3
         // starts at bit 18.
         EXPECT_EQ(s.indStages[0].texMapId, 1u);
         EXPECT_EQ(s.indStages[0].texCoordId, 2u);
         EXPECT_EQ(s.indStages[3].texMapId, 7u);
         EXPECT_EQ(s.indStages[3].texCoordId, 5u);
       }},
      {"TEV order stages 2 and 3", 0x29, 3 | 4u << 3 | 1u << 6 | 5u << 7 | 7u << 12 | 1u << 15 | 7u << 19, SE,
       [](const GXState& s) {
         // Register 0x28 + n covers stages 2n and 2n + 1, the odd one 12 bits higher. The channel
         // is translated, not copied: raw 5 becomes 7 and raw 7 becomes 6.
         EXPECT_EQ(s.tevStages[2].texMapId, 3u);
         EXPECT_EQ(s.tevStages[2].texCoordId, 4u);
         EXPECT_EQ(s.tevStages[2].channelId, 7u);
         EXPECT_EQ(s.tevStages[3].texMapId, 0xFFu);  // enable bit clear
         EXPECT_EQ(s.tevStages[3].texCoordId, 1u);
         EXPECT_EQ(s.tevStages[3].channelId, 6u);
       }},
      {"texcoord scale S", 0x32, 0x1234 | 1u << 16 | 1u << 17 | 1u << 19, S,
       [](const GXState& s) {
         // S and T registers alternate from 0x30, so 0x32 is S of coordinate 1 and 0x3F is T of
         // coordinate 7. Bit 18 stays clear between set bits to show that the line and point flags
         // are separate.
         EXPECT_EQ(s.texCoordScales[1].scaleS, 0x1234);
         EXPECT_TRUE(s.texCoordScales[1].biasS);
         EXPECT_TRUE(s.texCoordScales[1].cylWrapS);
         EXPECT_FALSE(s.texCoordScales[1].lineOffset);
         EXPECT_TRUE(s.texCoordScales[1].pointOffset);
       }},
      {"texcoord scale T", 0x3F, 0x00FF | 1u << 17, S,
       [](const GXState& s) {
         EXPECT_EQ(s.texCoordScales[7].scaleT, 0xFF);
         EXPECT_TRUE(s.texCoordScales[7].cylWrapT);
       }},
      {"z mode", 0x40, 0 | 6u << 1 | 1u << 4, SE,
       [](const GXState& s) {
         EXPECT_FALSE(s.depthTest);
         EXPECT_EQ(s.depthFunc, 6u);
         EXPECT_TRUE(s.depthUpdate);
       }},
      {"blend: subtract wins", 0x41, 1u << 11 | 1 | 2 | 1u << 3 | 2u << 5 | 3u << 8 | 7u << 12, SE,
       [](const GXState& s) {
         // Bit 11 selects subtract and wins over blend (bit 0) and logic (bit 1), which are set as
         // well. The next row sets bit 1 alone and gets mode 2.
         EXPECT_EQ(s.blendMode, 3u);
         EXPECT_TRUE(s.colorUpdate);
         EXPECT_FALSE(s.alphaUpdate);
         EXPECT_EQ(s.blendFacDst, 2u);
         EXPECT_EQ(s.blendFacSrc, 3u);
         EXPECT_EQ(s.blendOp, 7u);
       }},
      {"blend: logic", 0x41, 2, SE, [](const GXState& s) { EXPECT_EQ(s.blendMode, 2u); }},
      {"constant alpha on", 0x42, 0x1A0, SE, [](const GXState& s) { EXPECT_EQ(s.dstAlpha, 0xA0u); }},
      {"constant alpha off", 0x42, 0x0A0, SE, [](const GXState& s) { EXPECT_EQ(s.dstAlpha, 0xFFFFFFFFu); }},
      {"pe control", 0x43, 2 | 5u << 3 | 1u << 6, SE,
       [](const GXState& s) {
         // Raw format 2 passes through, but raw 5 in the next row becomes 7, because 5 and 6 stand
         // for subtypes of raw 4.
         EXPECT_EQ(s.pixelFormat, 2u);
         EXPECT_EQ(s.zFormat, 5u);
         EXPECT_TRUE(s.zCompLoc);
       }},
      {"pe control YUV420", 0x43, 5, SE, [](const GXState& s) { EXPECT_EQ(s.pixelFormat, 7u); }},
      {"field mask", 0x44, 3, None, [](const GXState& s) { EXPECT_EQ(s.fieldMask, 3u); }},
      {"copy source", 0x49, 16 | 32u << 10, None,
       [](const GXState& s) {
         EXPECT_EQ(s.dispCopySrc.x, 16);
         EXPECT_EQ(s.dispCopySrc.y, 32);
       }},
      {"copy size", 0x4A, 639 | 479u << 10, None,
       [](const GXState& s) {
         // The register holds each size minus one. In the rows that follow, the y scale is 256
         // divided by the field: 128 gives 2.0, and 0x200 leaves the field zero, so the scale
         // stays 1.0.
         EXPECT_EQ(s.dispCopySrc.width, 640);
         EXPECT_EQ(s.dispCopySrc.height, 480);
       }},
      {"copy y scale", 0x4E, 128, None, [](const GXState& s) { EXPECT_EQ(s.dispCopyYScale, 2.0f); }},
      {"copy y scale 0 is ignored", 0x4E, 0x200, None, [](const GXState& s) { EXPECT_EQ(s.dispCopyYScale, 1.0f); }},
      {"clear red and alpha", 0x4F, 0x80FF, S,
       [](const GXState& s) {
         // Red is the low byte and alpha the one above it.
         EXPECT_EQ(s.clearColor[0], 1.0f);
         EXPECT_EQ(s.clearColor[3], 128 * k255);
       }},
      {"clear green and blue", 0x50, 0x3366, S,
       [](const GXState& s) {
         EXPECT_EQ(s.clearColor[1], 0x33 * k255);
         EXPECT_EQ(s.clearColor[2], 0x66 * k255);
         // The raw green and blue bytes are also kept, unconverted, in the low half of
         // g_qxmGameClear.
         EXPECT_EQ(fifo::g_qxmGameClear & 0xFFFF, 0x3366u);
       }},
      {"clear depth", 0x51, 0x123456, S, [](const GXState& s) { EXPECT_EQ(s.clearDepth, 0x123456u); }},
      {"copy control", 0x52, 2 | 6u << 3 | 2u << 7 | 1u << 9 | 3u << 12, None,
       [](const GXState& s) {
         EXPECT_EQ(s.copyClamp, 2u);
         EXPECT_EQ(s.texCopyFmt, 6u);
         EXPECT_EQ(s.dispCopyGamma, 2u);
         EXPECT_TRUE(s.texCopyMipmap);
         EXPECT_EQ(s.dispCopyFrame2Field, 3u);
       }},
      {"vertical filter 0-3", 0x53, 0 | 0u << 6 | 21u << 12 | 22u << 18, None,
       [](const GXState& s) {
         EXPECT_EQ(s.copyVertFilter[2], 21);
         EXPECT_EQ(s.copyVertFilter[3], 22);
         EXPECT_TRUE(s.copyVertFilterEnabled);  // 4-6 are still zero
       }},
      {"bounding box x", 0x55, 10 | 600u << 10, None,
       [](const GXState& s) {
         EXPECT_EQ(s.boundingBox.left, 10);
         EXPECT_EQ(s.boundingBox.right, 600);
       }},
      {"bp 0x58", 0x58, 0xABCDEF, None, [](const GXState& s) { EXPECT_EQ(s.bpReg58, 0xABCDEFu); }},
      // (Any other offset moves the mapped viewport, which dirties the state.)
      {"scissor offset of zero", 0x59, 171 | 171u << 10, None,
       [](const GXState& s) {
         // The offset is stored halved with a bias of 171, so 171 means zero.
         EXPECT_EQ(s.scissorBoxOffsetX, 0);
         EXPECT_EQ(s.scissorBoxOffsetY, 0);
       }},
      {"scissor offset", 0x59, 221 | 211u << 10, S,
       [](const GXState& s) {
         // (221 - 171) * 2 is 100 and (211 - 171) * 2 is 80. The offset is subtracted from the
         // viewport, whose left edge moves from 0 to -100.
         EXPECT_EQ(s.scissorBoxOffsetX, 100);
         EXPECT_EQ(s.scissorBoxOffsetY, 80);
         EXPECT_EQ(s.renderViewport.left, -100.0f);
       }},
      {"field mode", 0x68, 1, None, [](const GXState& s) { EXPECT_EQ(s.fieldMode, 1u); }},
      {"TEV colour stage 5", 0xCA, 1 | 2u << 4 | 3u << 8 | 4u << 12 | 2u << 16 | 1u << 18 | 1u << 19 | 3u << 20 | 2u << 22, SE,
       [](const GXState& s) {
         // Colour registers take the even addresses from 0xC0, so 0xCA is stage 5. The inputs run
         // d, c, b, a from the low nibble up.
         const TevStage& t = s.tevStages[5];
         EXPECT_EQ(t.colorPass.d, 1u);
         EXPECT_EQ(t.colorPass.c, 2u);
         EXPECT_EQ(t.colorPass.b, 3u);
         EXPECT_EQ(t.colorPass.a, 4u);
         EXPECT_EQ(t.colorOp.bias, 2u);
         EXPECT_EQ(t.colorOp.op, 1u);
         EXPECT_TRUE(t.colorOp.clamp);
         EXPECT_EQ(t.colorOp.scale, 3u);
         EXPECT_EQ(t.colorOp.outReg, 2u);
       }},
      {"TEV colour compare 13", 0xC0, 3u << 16 | 1u << 18 | 2u << 20, SE,
       [](const GXState& s) {
         // Bias 3 selects a compare. The operation is then 8 + 2 * scale + the subtract bit, here
         // 8 + 4 + 1 = 13, and bias and scale read 0 because their bits went into it.
         EXPECT_EQ(s.tevStages[0].colorOp.op, 13u);
         EXPECT_EQ(s.tevStages[0].colorOp.bias, 0u);
         EXPECT_EQ(s.tevStages[0].colorOp.scale, 0u);
         EXPECT_FALSE(s.tevStages[0].colorOp.clamp);
       }},
      {"TEV alpha stage 15", 0xDF, 2 | 3u << 2 | 1u << 4 | 2u << 7 | 3u << 10 | 4u << 13 | 3u << 16 | 3u << 22, SE,
       [](const GXState& s) {
         // Alpha registers take the odd addresses: 0xC1 + 2 * 15 is 0xDF. The inputs are three
         // bits wide and start at bit 4, above the two swap table choices. Bias 3 with scale 0
         // gives compare 8.
         const TevStage& t = s.tevStages[15];
         EXPECT_EQ(t.tevSwapRas, 2u);
         EXPECT_EQ(t.tevSwapTex, 3u);
         EXPECT_EQ(t.alphaPass.d, 1u);
         EXPECT_EQ(t.alphaPass.c, 2u);
         EXPECT_EQ(t.alphaPass.b, 3u);
         EXPECT_EQ(t.alphaPass.a, 4u);
         EXPECT_EQ(t.alphaOp.op, 8u);
         EXPECT_EQ(t.alphaOp.outReg, 3u);
       }},
      {"TEV register 1 red/alpha, signed", 0xE2, 0x7FF | 0x0FFu << 12, S,
       [](const GXState& s) {
         // With bit 23 clear the write goes to a TEV register, whose 11-bit values are signed, so
         // 0x7FF is -1.
         EXPECT_EQ(s.colorRegs[1][0], -1 * k255);
         EXPECT_EQ(s.colorRegs[1][3], 255 * k255);
       }},
      {"konst 3 blue/green", 0xE7, 1u << 23 | 0x40 | 0x80u << 12, S,
       [](const GXState& s) {
         // Bit 23 sends the same address to the konst colours instead. 0xE7 is 0xE0 + 2 * 3 + 1,
         // and the odd address holds blue in the low bits and green from bit 12.
         EXPECT_EQ(s.kcolors[3][2], 0x40 * k255);
         EXPECT_EQ(s.kcolors[3][1], 0x80 * k255);
       }},
      {"fog range", 0xEA, 0x123456, SE, [](const GXState& s) { EXPECT_EQ(s.fogRangeRegs[2], 0x123456u); }},
      {"fog C and type", 0xF1, 0x3F800 | 1u << 20 | 2u << 21, SE,
       [](const GXState& s) {
         // Bit 20 becomes bit 3 of the type: 2 + 8 = 10.
         EXPECT_EQ(s.fog.type, 10u);
         EXPECT_EQ(s.fog.c, 1.0f);  // 0x3F800 << 12 = 0x3F800000
       }},
      {"fog colour alpha 1", 0xF2, 0xFF8000, S,
       [](const GXState& s) {
         // The three bytes are red, green and blue from the top, which leaves no bits for alpha.
         EXPECT_EQ(s.fog.color[0], 1.0f);
         EXPECT_EQ(s.fog.color[1], 128 * k255);
         EXPECT_EQ(s.fog.color[3], 1.0f);
       }},
      {"alpha compare", 0xF3, 0x10 | 0x20u << 8 | 3u << 16 | 5u << 19 | 2u << 22, SE,
       [](const GXState& s) {
         EXPECT_EQ(s.alphaCompare.ref0, 0x10u);
         EXPECT_EQ(s.alphaCompare.ref1, 0x20u);
         EXPECT_EQ(s.alphaCompare.comp0, 3u);
         EXPECT_EQ(s.alphaCompare.comp1, 5u);
         EXPECT_EQ(s.alphaCompare.op, 2u);
       }},
      {"z texture", 0xF5, 2 | 1u << 2, SE,
       [](const GXState& s) {
         EXPECT_EQ(s.zTexFmt, 2);
         EXPECT_EQ(s.zTexOp, 1u);
       }},
      {"swap table 1 and konst selections", 0xF9, 2 | 1u << 2 | 0x1Cu << 4 | 0x1Fu << 9 | 12u << 14 | 3u << 19, SE,
       [](const GXState& s) {
         // 0xF9 is 0xF6 + 3. Two registers make one swap table, the odd one with blue and alpha,
         // and each also holds the konst selections of two stages: offset 3 means table 1 and
         // stages 6 and 7.
         EXPECT_EQ(s.tevSwapTable[1].blue, 2u);
         EXPECT_EQ(s.tevSwapTable[1].alpha, 1u);
         EXPECT_EQ(s.tevSwapTable[1].red, 0u);  // untouched
         EXPECT_EQ(s.tevStages[6].kcSel, 0x1Cu);
         EXPECT_EQ(s.tevStages[6].kaSel, 0x1Fu);
         EXPECT_EQ(s.tevStages[7].kcSel, 12u);
         EXPECT_EQ(s.tevStages[7].kaSel, 3u);
       }},
      {"mirror-only register", 0x23, 0x123, None, [](const GXState& s) { EXPECT_EQ(s.bpRegs[0x23], 0x23000123u); }},
  };
  for (const BpCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A write equal to the mirror is skipped, so without a reset a row could depend on an earlier
    // row for the same register.
    gxtest::reset_gx();
    // Cleared here so that the marks checked below come from this write alone.
    g_gxState.stateDirty = false;
    const u32 epoch = g_gxState.stateEpoch;
    gxtest::run(Stream().bp(c.reg, c.value));
    c.check(g_gxState);
    EXPECT_EQ(g_gxState.bpRegs[c.reg], c.reg << 24 | c.value);
    EXPECT_EQ(g_gxState.stateDirty, c.marks != None);
    EXPECT_EQ(g_gxState.stateEpoch != epoch, c.marks == SE);
  }
}

TEST_F(BpDecode, WriteMaskMergesOneWrite) {
  gxtest::run(Stream().bp(0x41, 0x0004F3));
  // The mask lets bits 8 to 11 of the next write through: 0x0004F3 keeps 0x0000F3 and takes
  // 0x000A00 from 0xFFFAFF, which makes 0x000AF3. Bits 8 to 10 of that are 2, the source factor.
  gxtest::run(Stream().bp(0xFE, 0x000F00).bp(0x41, 0xFFFAFF));
  EXPECT_EQ(g_gxState.bpRegs[0x41], 0x41000AF3u);
  EXPECT_EQ(g_gxState.blendFacSrc, 2u);
  // One write uses the mask up and it returns to all ones, so the next write replaces the whole
  // word.
  EXPECT_EQ(g_gxState.bpRegs[0xFE], 0xFFFFFFu);
  gxtest::run(Stream().bp(0x41, 0x000001));
  EXPECT_EQ(g_gxState.bpRegs[0x41], 0x41000001u);
}

TEST_F(BpDecode, RepeatedWritesAreFree) {
  gxtest::run(Stream().bp(0x41, 0x1));
  g_gxState.stateDirty = false;
  const u32 epoch = g_gxState.stateEpoch;
  gxtest::run(Stream().bp(0x41, 0x1));
  EXPECT_FALSE(g_gxState.stateDirty);
  EXPECT_EQ(g_gxState.stateEpoch, epoch);

  // A gen-mode write equal to the mirror keeps the XF shadow, so a repeated XF
  // load of 0x1009 stays skipped; a changed one forgets it.
  gxtest::run(Stream().bp(0x00, 0x10).xf(0x1009, {1}));
  g_gxState.stateDirty = false;
  gxtest::run(Stream().bp(0x00, 0x10).xf(0x1009, {1}));
  EXPECT_FALSE(g_gxState.stateDirty);
  gxtest::run(Stream().bp(0x00, 0x20));
  g_gxState.stateDirty = false;
  // A planted wrong count. The XF load repeats an earlier value, so if it were still skipped the 7
  // would remain.
  g_gxState.numChans = 7;
  gxtest::run(Stream().xf(0x1009, {1}));
  EXPECT_EQ(g_gxState.numChans, 1);
}

TEST_F(BpDecode, GenModeInsideADisplayListKeepsZFreeze) {
  // During a replay bit 19 is left out of both the state and the mirror, so 0x80001 is stored as
  // 0x00001.
  fifo::g_replayingDisplayList = true;
  gxtest::run(Stream().bp(0x00, 1u << 19 | 1));
  fifo::g_replayingDisplayList = false;
  EXPECT_FALSE(g_gxState.zFreeze);
  EXPECT_EQ(g_gxState.bpRegs[0], 0x00000001u);
}

TEST_F(BpDecode, ScissorRegisters) {
  // Both registers hold x from bit 12 and y in the low bits, biased by 342, and the second corner
  // is inclusive: 109 - 10 + 1 is 100 wide. Crossed corners give size 0, not a negative one, and
  // keep the first corner as origin.
  struct Case {
    std::uint32_t tl, br;
    halden::gfx::ClipRect want;
  } cases[] = {
      {(342u + 10) << 12 | (342 + 20), (342u + 109) << 12 | (342 + 219), {10, 20, 100, 200}},
      {(342u + 50) << 12 | (342 + 50), (342u + 10) << 12 | (342 + 10), {50, 50, 0, 0}},
  };
  for (const Case& c : cases) {
    gxtest::reset_gx();
    gxtest::run(Stream().bp(0x20, c.tl).bp(0x21, c.br));
    EXPECT_EQ(g_gxState.logicalScissor, c.want);
  }
}

TEST_F(BpDecode, TextureRegistersUpdateTheLoadedObject) {
  GXTexObj_& t = g_gxState.loadedTextures[5];
  // A pretend cached texture: a new image word must drop this id and format.
  t.id = 77;
  t.format = 6;
  gxtest::run(Stream().bp(0xA9, 0x0FF0FF));  // image 0 of map 5
  EXPECT_EQ(t.image0, 0xA90FF0FFu);
  EXPECT_EQ(t.id, 0u);
  EXPECT_EQ(t.format, 0xFFFFFFFFu);
  // The same word again keeps the object's cached texture.
  t.id = 78;
  t.format = 6;
  g_gxState.bpRegs[0xA9] = 0;  // a different mirror, the same object word
  // With the mirror zeroed, the write gets past the repeated-word check and reaches the comparison
  // with the object.
  gxtest::run(Stream().bp(0xA9, 0x0FF0FF));
  EXPECT_EQ(t.id, 78u);
  gxtest::run(Stream().bp(0x80, 0x13).bp(0x84, 0x0A00).bp(0x94, 0x55).bp(0x8C, 0x66));
  EXPECT_EQ(g_gxState.loadedTextures[0].mode0, 0x80000013u);
  EXPECT_EQ(g_gxState.loadedTextures[0].mode1, 0x84000A00u);
  EXPECT_EQ(g_gxState.loadedTextures[0].image3, 0x94000055u);
  EXPECT_EQ(g_gxState.loadedTextures[0].image0, 0xFF000000u);  // image 1 changes nothing

  // Maps 0 to 3 start at 0x80 and maps 4 to 7 at 0xA0. The low two bits pick the map and the next
  // three the kind: 0xB7 is 0xA0 + 5 * 4 + 3, so map 7, kind 5. Kind 7, at 0x9C and 0xBC, is not
  // valid.
  struct TexReg {
    std::uint32_t reg;
    unsigned map, kind;
    bool valid;
  } regs[] = {{0x80, 0, 0, true}, {0x87, 3, 1, true}, {0x8B, 3, 2, true}, {0xA4, 4, 1, true},
              {0xB7, 7, 5, true}, {0xB8, 4, 6, true}, {0x9C, 0, 0, false}, {0xBC, 0, 0, false}};
  for (const TexReg& r : regs) {
    const auto d = fifo::decode_tex_bp_reg(r.reg);
    EXPECT_EQ(d.valid, r.valid) << r.reg;
    if (r.valid) {
      EXPECT_EQ(d.map, r.map) << r.reg;
      EXPECT_EQ(d.kind, r.kind) << r.reg;
    }
  }
}

TEST_F(BpDecode, TlutLoadAndPixelFormats) {
  // The 0x64 word is remembered until 0x65 names a slot in its low bits and the entry count minus
  // one from bit 10. The last write names slot 20, and slot 19 must keep its 256 entries.
  gxtest::run(Stream().bp(0x64, 0x000123).bp(0x65, 19 | 255u << 10).bp(0x65, 20 | 3u << 10));
  EXPECT_EQ(g_gxState.tluts[19].loadReg, 0x64000123u);
  EXPECT_EQ(g_gxState.tluts[19].numEntries, 256);
  // Subtypes of format 4 come from bits 9 and 10 of the alpha word. Subtype 3 falls back to 4 and
  // format 6 to 0, each with one log line.
  struct Case {
    std::uint32_t pe, alpha, want;
    const char* log;
  } cases[] = {
      {3, 0, 3, nullptr},
      {4, 0, 4, nullptr},
      {4, 1u << 9, 5, nullptr},
      {4, 2u << 9, 6, nullptr},
      {4, 3u << 9, 4, "command_processor: unsupported cmode1 pixel subtype 3"},
      {6, 0, 0, "command_processor: unsupported PE pixel format 6"},
  };
  for (const Case& c : cases) {
    gxtest::captured_log().clear();
    EXPECT_EQ(fifo::decode_pixel_fmt(c.pe, c.alpha), c.want);
    EXPECT_EQ(gxtest::log_lines_with(c.log ? c.log : "unsupported").size(), c.log ? 1u : 0u);
  }
}

TEST_F(BpDecode, FogParameters) {
  // A: mantissa bits, shifted by the B shift; B: magnitude times 2^(shift-1) times ~2^-23.
  gxtest::run(Stream().bp(0xF0, 3).bp(0xEE, 0x3F800).bp(0xEF, 0x800000));
  const FogState& f = g_gxState.fog;
  EXPECT_EQ(f.aUnscaled, 1.0f);
  // 1.0 times 2 to the power of the shift, 3.
  EXPECT_EQ(f.a, 8.0f);
  EXPECT_EQ(f.bShift, 3u);
  // 0x33FFFFC4 is a float just below 2^-23, so b is just under 4.0.
  EXPECT_EQ(f.b, float(0x800000) * std::bit_cast<float>(0x33FFFFC4u) * 4.0f);
}

TEST_F(BpDecode, DebugOverrides) {
  // Mode 1 turns culling off, 3 swaps the culled side and 2 turns the depth test off. Mode 4
  // reverses the depth comparison: 3 becomes 6, 1 becomes 4, and 2 (equal) stays.
  struct Case {
    std::uint32_t mode, reg, value;
    std::function<void(const GXState&)> check;
  } cases[] = {
      {1, 0x00, 1u << 14, [](const GXState& s) { EXPECT_EQ(s.cullMode, 0u); }},
      {3, 0x00, 1u << 14, [](const GXState& s) { EXPECT_EQ(s.cullMode, 1u); }},
      {2, 0x40, 1 | 3u << 1, [](const GXState& s) { EXPECT_FALSE(s.depthTest); }},
      {4, 0x40, 1 | 3u << 1, [](const GXState& s) { EXPECT_EQ(s.depthFunc, 6u); }},
      {4, 0x40, 1 | 1u << 1, [](const GXState& s) { EXPECT_EQ(s.depthFunc, 4u); }},
      {4, 0x40, 1 | 2u << 1, [](const GXState& s) { EXPECT_EQ(s.depthFunc, 2u); }},
  };
  for (const Case& c : cases) {
    gxtest::reset_gx();
    fifo::g_qxmCullOff = c.mode;
    gxtest::run(Stream().bp(c.reg, c.value));
    c.check(g_gxState);
  }
  // The switch is a global, so leaving it on would change the decode in later tests.
  fifo::g_qxmCullOff = 0;
}
