// The host GX API against the command processor: calls produce packets, the
// decoder turns them back into the state the calls meant.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "halden/gx_api.h"
#include "halden/gx/gx_api_internal.h"
#include "halden/gx/gx_fifo.h"
#include "halden/host_memory.h"
#include "halden/log.h"
#include "tests/gx/gx_test_device.h"
#include "tests/support/process.h"

using namespace halden::gx;
using Bytes = std::vector<std::uint8_t>;

namespace {

// GXFlush goes first because deferred registers reach the command buffer only there; GXDrawDone
// then has the buffer decoded. After both, g_gxState reflects the calls made so far.
void drain_all() {
  GXFlush();
  GXDrawDone();
}

// Starts each test from reset state with GXInit's own packets already decoded, so bytes captured
// and fields read later come from the test's calls or from known defaults.
class GxApi : public ::testing::Test {
 protected:
  void SetUp() override {
    gxtest::reset_gx();
    GXInit(nullptr, 0);
    drain_all();
  }
  // As a member it exists before SetUp runs GXInit. Tests read its draws, vertices, waits and
  // splits, and lower vertexCapacity to provoke staging failures.
  gxtest::TestDevice dev;
};

// The bytes fn appends to the command buffer.
Bytes capture(const std::function<void()>& fn) {
  // Remembering an offset instead of a pointer keeps the range valid even if the buffer moves
  // while fn appends. fn must not drain: GXEnd outside a list leaves the size at 0, which would
  // put the end of the range before its start.
  const std::uint32_t before = fifo::get_buffer_size();
  fn();
  const auto* p = static_cast<const std::uint8_t*>(fifo::get_buffer_data());
  return Bytes(p + before, p + fifo::get_buffer_size());
}

Bytes from_hex(const std::string& s) {
  Bytes b;
  // Comparing i + 1 with the size avoids size() - 1, which would wrap on an empty string. An odd
  // last digit is dropped: "1a2" gives {0x1A}.
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(std::uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
  return b;
}

// Position-only vertices of format 0 with the given position layout.
void position_format(std::uint32_t cnt, std::uint32_t type, std::uint8_t frac) {
  // Clearing leaves position as the one attribute present, sent direct, so a primitive of format 0
  // then needs nothing but positions.
  GXClearVtxDesc();
  GXSetVtxAttrFmt(0, GX_VA_POS, cnt, type, frac);
}

// Reads a big-endian word, the byte order of the packets. Callers usually pass 1 to step over the
// opcode: {0x61, 0x40, 0, 0, 0x0B} gives 0x4000000B. There is no bounds check, so b must reach at
// least i + 4 bytes.
std::uint32_t word_at(const Bytes& b, std::size_t i) {
  return std::uint32_t(b[i]) << 24 | std::uint32_t(b[i + 1]) << 16 | std::uint32_t(b[i + 2]) << 8 | b[i + 3];
}

// Static storage keeps the address valid while decoded state still points at it. The tests compare
// addresses and sizes, so the contents don't matter.
alignas(64) std::uint8_t g_texels[4096];

}  // namespace

// A table of calls with the decoded fields they must produce.
TEST_F(GxApi, CallsRoundTripThroughTheDecoder) {
  // The array, texture and palette cases point into g_texels, so it stays registered for the whole
  // table and is released after the loop.
  register_renderer_memory(g_texels, sizeof g_texels);
  // call runs on freshly initialised state and check sees the decoded state after a drain. An
  // error made alike by encoder and decoder would cancel out here; WorkedEncodings pins the bytes
  // of some packets instead.
  struct Case {
    const char* name;
    std::function<void()> call;
    std::function<void(const GXState&)> check;
  };
  // Twelve different values, so a swapped row and column or a wrong offset shows up: element
  // [r][c] is 4r + c + 1.
  const float m34[3][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
  const Case cases[] = {
      {"pos matrix 1 and current", [&] { GXLoadPosMtxImm(m34, 3); GXSetCurrentMtx(3); },
       [](const GXState& s) {
         // A matrix id counts rows, three to a matrix, so id 3 is slot 3 / 3 = 1, for loading and
         // for selecting.
         EXPECT_EQ(s.pnMtx[1].pos[2][3], 12.0f);
         EXPECT_EQ(s.pnMtx[1].pos[0][1], 2.0f);
         EXPECT_EQ(s.currentPnMtx, 1u);
       }},
      {"normal matrix", [&] { GXLoadNrmMtxImm(m34, 6); },
       [](const GXState& s) {
         // Id 6 is slot 2. Elements keep the row and column they had in m34, so the input's fourth
         // column must not shift the rows after it.
         EXPECT_EQ(s.pnMtx[2].nrm[1][2], 7.0f);
         EXPECT_EQ(s.pnMtx[2].nrm[2][0], 9.0f);
       }},
      {"texture and post matrices", [&] { GXLoadTexMtxImm(m34, 33, 1); GXLoadTexMtxImm(m34, 67, 0); },
       [](const GXState& s) {
         // Texture matrix ids start at 30 and post-transform ids at 64, again in steps of three:
         // (33 - 30) / 3 = 1 and (67 - 64) / 3 = 1. Type 1 loads two rows only, so the check stays
         // within row 1.
         EXPECT_EQ(s.texMtxs[1][1][3], 8.0f);
         EXPECT_EQ(s.postTexMtxs[1][2][0], 9.0f);
       }},
      {"perspective projection",
       [] {
         const float p[4][4] = {{2, 0, 0.5f, 0}, {0, 3, 0.25f, 0}, {0, 0, -1, -2}, {0, 0, -1, 0}};
         GXSetProjection(p, 0);
       },
       [](const GXState& s) {
         EXPECT_EQ(s.projType, 0u);
         EXPECT_EQ(s.proj[0][0], 2.0f);
         // A perspective matrix has its x and y offsets in column 2; the orthographic case below
         // has them in column 3. The decoder must pick the column from the type.
         EXPECT_EQ(s.proj[0][2], 0.5f);
         EXPECT_EQ(s.proj[1][2], 0.25f);
         EXPECT_EQ(s.proj[2][3], -2.0f);
         EXPECT_EQ(s.proj[3][2], -1.0f);
       }},
      {"orthographic projection from a vector",
       [] {
         // After the type come [0][0], [0][3], [1][1], [1][3], [2][2] and [2][3]. The bottom row
         // is not in the vector, so the 1 expected at [3][3] has to be rebuilt from the type.
         const float v[7] = {1, 0.5f, -1, 0.25f, 1, -0.1f, -1};
         GXSetProjectionv(v);
       },
       [](const GXState& s) {
         EXPECT_EQ(s.projType, 1u);
         EXPECT_EQ(s.proj[0][3], -1.0f);
         EXPECT_EQ(s.proj[1][3], 1.0f);
         EXPECT_EQ(s.proj[3][3], 1.0f);
       }},
      {"viewport", [] { GXSetViewport(10, 20, 300, 200, 0.25f, 0.75f); },
       [](const GXState& s) {
         // The packet holds half sizes and a centre shifted by 340, so the decoder works
         // backwards: x centre 10 + 150 + 340 = 500, and 500 - 340 - 150 gives left 10 again.
         EXPECT_EQ(s.logicalViewport.left, 10.0f);
         EXPECT_EQ(s.logicalViewport.top, 20.0f);
         EXPECT_EQ(s.logicalViewport.width, 300.0f);
         EXPECT_EQ(s.logicalViewport.height, 200.0f);
         // Depth travels multiplied by 16777215. For 0.75 that is 12582911.25, which a float
         // cannot hold, hence a tolerance in place of equality.
         EXPECT_NEAR(s.logicalViewport.znear, 0.25f, 1e-6);
         EXPECT_NEAR(s.logicalViewport.zfar, 0.75f, 1e-6);
       }},
      {"light object",
       [] {
         GXLightObj l{};
         GXInitLightColor(&l, {0x11, 0x22, 0x33, 0x44});
         GXInitLightAttn(&l, 1, 2, 3, 4, 5, 6);
         GXInitLightPos(&l, 7, 8, 9);
         GXInitLightDir(&l, 1, -2, 3);
         GXLoadLightObjImm(&l, 0x20);
       },
       [](const GXState& s) {
         // A light id is a mask with one bit set: 0x20 is bit 5, so the object lands in light 5.
         const Light& l = s.lights[5];
         EXPECT_FLOAT_EQ(l.color[0], 0x11 / 255.0f);
         EXPECT_FLOAT_EQ(l.color[3], 0x44 / 255.0f);
         EXPECT_EQ(l.cosAtt[2], 3.0f);
         EXPECT_EQ(l.distAtt[0], 4.0f);
         EXPECT_EQ(l.pos[1], 8.0f);
         // The direction is stored negated, so (1, -2, 3) arrives as -1 and 2 in the first two
         // components. GXGetLightDir turns the sign back.
         EXPECT_EQ(l.dir[0], -1.0f);
         EXPECT_EQ(l.dir[1], 2.0f);
       }},
      {"channel colours and control",
       [] {
         GXSetChanAmbColor(4, {10, 20, 30, 40});
         GXSetChanMatColor(1, {255, 0, 255, 0});
         GXSetChanCtrl(4, true, 1, 0, 0x81, 1, 1);
         GXSetNumChans(2);
       },
       [](const GXState& s) {
         EXPECT_FLOAT_EQ(s.colorChannelState[0].ambColor[1], 20 / 255.0f);
         EXPECT_FLOAT_EQ(s.colorChannelState[1].matColor[0], 1.0f);
         // Channel 4 names the pair of colour 0 and alpha 0, which are configurations 0 and 2.
         // Channel 1 must keep the unlit setting GXInit gave it.
         for (int c : {0, 2}) {
           EXPECT_TRUE(s.colorChannelConfig[c].lightingEnabled);
           EXPECT_EQ(s.colorChannelConfig[c].ambSrc, 1u);
           EXPECT_EQ(s.colorChannelConfig[c].diffFn, 1u);
           EXPECT_EQ(s.colorChannelConfig[c].attnFn, 1u);
           EXPECT_EQ(s.colorChannelState[c].lightMask, 0x81u);
         }
         EXPECT_FALSE(s.colorChannelConfig[1].lightingEnabled);
         EXPECT_EQ(s.numChans, 2);
       }},
      {"texture coordinate generation",
       [] {
         GXSetTexCoordGen2(2, 0, 1, 36, true, 67);
         GXSetTexCoordGen2(5, 10, 20, 60, false, 125);
         GXSetNumTexGens(6);
       },
       [](const GXState& s) {
         // Matrix indices of coordinates 0 to 3 and 4 to 7 sit in two different registers;
         // coordinates 2 and 5 exercise one of each.
         EXPECT_EQ(s.texGens[2].type, 0u);
         EXPECT_EQ(s.texGens[2].src, 1u);
         EXPECT_EQ(s.texGens[2].mtx, 36u);
         EXPECT_EQ(s.texGens[2].postMtx, 67u);
         EXPECT_TRUE(s.texGens[2].normalize);
         EXPECT_EQ(s.texGens[5].type, 10u);
         EXPECT_EQ(s.texGens[5].mtx, 60u);
         EXPECT_EQ(s.numTexGens, 6);
       }},
      {"line, point and texture offsets",
       [] {
         // Line and point settings share one register, so the second call must preserve the bits
         // written by the first.
         GXSetLineWidth(12, 3);
         GXSetPointSize(9, 5);
         GXEnableTexOffsets(3, true, false);
       },
       [](const GXState& s) {
         EXPECT_EQ(s.lineWidth, 12);
         EXPECT_EQ(s.lineTexOffset, 3u);
         EXPECT_EQ(s.pointSize, 9);
         EXPECT_EQ(s.pointTexOffset, 5u);
         EXPECT_TRUE(s.texCoordScales[3].lineOffset);
         EXPECT_FALSE(s.texCoordScales[3].pointOffset);
       }},
      {"manual texture-coordinate scale",
       [] {
         GXSetTexCoordScaleManually(1, true, 64, 32);
         GXSetTexCoordBias(1, true, false);
         GXSetTexCoordCylWrap(1, false, true);
       },
       [](const GXState& s) {
         // The registers hold size minus one: 64 becomes 63 and 32 becomes 31. Manual mode also
         // keeps the automatic scaling at flush time from replacing them.
         EXPECT_EQ(s.texCoordScales[1].scaleS, 63);
         EXPECT_EQ(s.texCoordScales[1].scaleT, 31);
         EXPECT_TRUE(s.texCoordScales[1].biasS);
         EXPECT_TRUE(s.texCoordScales[1].cylWrapT);
       }},
      {"tev stage",
       [] {
         GXSetNumTevStages(3);
         GXSetTevColorIn(2, 8, 9, 10, 15);
         GXSetTevAlphaIn(2, 1, 2, 3, 4);
         GXSetTevColorOp(2, 1, 1, 2, false, 3);
         GXSetTevAlphaOp(2, 9, 1, 1, true, 2);
         GXSetTevOrder(2, 1, 3, 5);
         // 0xFF stands for none. Stages 2 and 3 share an order register, so this call must leave
         // stage 2's half alone. Stage 3 is decoded even though only three stages are active.
         GXSetTevOrder(3, 0xFF, 0xFF, 0xFF);
         GXSetTevKColorSel(2, 12);
         GXSetTevKAlphaSel(3, 28);
         GXSetTevSwapMode(2, 1, 2);
       },
       [](const GXState& s) {
         const TevStage& t = s.tevStages[2];
         EXPECT_EQ(s.numTevStages, 3);
         EXPECT_EQ(t.colorPass.a, 8u);
         EXPECT_EQ(t.colorPass.d, 15u);
         EXPECT_EQ(t.alphaPass.b, 2u);
         EXPECT_EQ(t.colorOp.op, 1u);
         EXPECT_EQ(t.colorOp.bias, 1u);
         EXPECT_EQ(t.colorOp.scale, 2u);
         EXPECT_FALSE(t.colorOp.clamp);
         EXPECT_EQ(t.colorOp.outReg, 3u);
         // Op 9 is a compare, for which bias and scale have no meaning, so those two arguments are
         // left unchecked.
         EXPECT_EQ(t.alphaOp.op, 9u);
         EXPECT_EQ(t.alphaOp.outReg, 2u);
         EXPECT_EQ(t.texCoordId, 1u);
         EXPECT_EQ(t.texMapId, 3u);
         EXPECT_EQ(t.channelId, 5u);
         EXPECT_EQ(s.tevStages[3].texMapId, 0xFFu);
         // No channel rasterises zero colour.
         EXPECT_EQ(s.tevStages[3].channelId, 6u);
         EXPECT_EQ(t.kcSel, 12u);
         EXPECT_EQ(s.tevStages[3].kaSel, 28u);
         EXPECT_EQ(t.tevSwapRas, 1u);
         EXPECT_EQ(t.tevSwapTex, 2u);
       }},
      {"tev colours", [] {
         GXSetTevColor(1, {1, 2, 3, 4});
         // S10 colours go beyond the 0 to 1 range: -256 / 255 is about -1.004 and 1023 / 255 about
         // 4.01. Both need the full signed 11-bit field and a decoder that does not clamp.
         GXSetTevColorS10(2, {-256, 512, 1023, -1});
         // Constant colours use the same register addresses as the TEV colours and are told apart
         // by a bit in the word, so the check reads kcolors.
         GXSetTevKColor(3, {255, 128, 0, 64});
         GXSetTevSwapModeTable(1, 3, 2, 1, 0);
       },
       [](const GXState& s) {
         EXPECT_FLOAT_EQ(s.colorRegs[1][0], 1 / 255.0f);
         EXPECT_FLOAT_EQ(s.colorRegs[1][3], 4 / 255.0f);
         EXPECT_FLOAT_EQ(s.colorRegs[2][0], -256 / 255.0f);
         EXPECT_FLOAT_EQ(s.colorRegs[2][2], 1023 / 255.0f);
         EXPECT_FLOAT_EQ(s.kcolors[3][1], 128 / 255.0f);
         EXPECT_EQ(s.tevSwapTable[1].red, 3u);
         EXPECT_EQ(s.tevSwapTable[1].alpha, 0u);
       }},
      {"alpha compare and z texture",
       [] {
         GXSetAlphaCompare(4, 100, 2, 6, 200);
         GXSetZTexture(2, 19, 0x123456);
       },
       [](const GXState& s) {
         EXPECT_EQ(s.alphaCompare.comp0, 4u);
         EXPECT_EQ(s.alphaCompare.ref0, 100u);
         EXPECT_EQ(s.alphaCompare.op, 2u);
         EXPECT_EQ(s.alphaCompare.comp1, 6u);
         EXPECT_EQ(s.alphaCompare.ref1, 200u);
         EXPECT_EQ(s.zTexOp, 2u);
         EXPECT_EQ(s.zTexBias, 0x123456u);
       }},
      {"blend, z and pixel engine",
       [] {
         GXSetBlendMode(3, 2, 3, 7);
         GXSetColorUpdate(false);
         GXSetZMode(false, 5, false);
         GXSetZCompLoc(false);
         GXSetDstAlpha(true, 77);
       },
       [](const GXState& s) {
         EXPECT_EQ(s.blendMode, 3u);
         EXPECT_EQ(s.blendFacSrc, 2u);
         EXPECT_EQ(s.blendFacDst, 3u);
         EXPECT_EQ(s.blendOp, 7u);
         // Colour and alpha writes are separate bits of the register that also holds the blend
         // mode. Turning off colour must leave alpha as GXInit set it.
         EXPECT_FALSE(s.colorUpdate);
         EXPECT_TRUE(s.alphaUpdate);
         EXPECT_FALSE(s.depthTest);
         EXPECT_FALSE(s.depthUpdate);
         EXPECT_EQ(s.depthFunc, 5u);
         EXPECT_FALSE(s.zCompLoc);
         EXPECT_EQ(s.dstAlpha, 77u);
       }},
      {"scissor, cull and pixel format",
       [] {
         GXSetScissor(16, 8, 320, 240);
         GXSetCullMode(1);
         GXSetPixelFmt(1, 3);
       },
       [](const GXState& s) {
         EXPECT_EQ(s.logicalScissor.x, 16);
         EXPECT_EQ(s.logicalScissor.y, 8);
         EXPECT_EQ(s.logicalScissor.width, 320);
         EXPECT_EQ(s.logicalScissor.height, 240);
         EXPECT_EQ(s.cullMode, 1u);
         EXPECT_EQ(s.pixelFormat, 1u);
         EXPECT_EQ(s.zFormat, 3u);
       }},
      {"fog", [] { GXSetFog(2, 10, 500, 0.1f, 1000, {255, 128, 64, 0}); },
       [](const GXState& s) {
         // With start 10, end 500, near 0.1 and far 1000, A is 100 / (999.9 * 490), about 2.04e-4,
         // B is about 1.0001 and C is 10 / 490, about 0.0204.
         EXPECT_EQ(s.fog.type, 2u);
         // Registers keep 11 mantissa bits of A and C.
         EXPECT_NEAR(s.fog.a, 1000 * 0.1 / ((1000 - 0.1) * 490), 2e-6);
         EXPECT_NEAR(s.fog.b, 1000 / (1000 - 0.1), 1e-5);
         EXPECT_NEAR(s.fog.c, 10.0 / 490, 2e-5);
         EXPECT_FLOAT_EQ(s.fog.color[0], 1.0f);
         EXPECT_FLOAT_EQ(s.fog.color[2], 64 / 255.0f);
       }},
      {"indirect stages",
       [] {
         GXSetNumIndStages(2);
         GXSetIndTexOrder(1, 3, 5);
         GXSetIndTexCoordScale(1, 2, 3);
         // Stages 0 and 1 share one scale register and stages 2 and 3 the next, so this call
         // reaches the second register.
         GXSetIndTexCoordScale(2, 4, 5);
         const float m[2][3] = {{0.5f, -0.25f, 0}, {1.0f / 1024, 0, -1}};
         // Matrix ids count from 1, since 0 selects no matrix; id 2 is therefore indTexMtxs[1].
         GXSetIndTexMtx(2, m, 3);
         GXSetTevIndirect(4, 1, 2, 5, 2, 3, 4, true, true, 1);
       },
       [](const GXState& s) {
         EXPECT_EQ(s.numIndStages, 2);
         EXPECT_EQ(s.indStages[1].texCoordId, 3u);
         EXPECT_EQ(s.indStages[1].texMapId, 5u);
         EXPECT_EQ(s.indStages[1].scaleS, 2u);
         EXPECT_EQ(s.indStages[1].scaleT, 3u);
         EXPECT_EQ(s.indStages[2].scaleS, 4u);
         EXPECT_EQ(s.indStages[2].scaleT, 5u);
         EXPECT_EQ(s.indTexMask, 1u << 5 | 1u);  // stage 0 keeps map 0
         const IndTexMtx& m = s.indTexMtxs[1];
         // The decoded matrix is transposed: input [row][column] is found at [column][row]. 1/1024
         // is the smallest step of the field and -1 its lowest value, so both ends of the range
         // are covered.
         EXPECT_EQ(m.mtx[0][0], 0.5f);
         EXPECT_EQ(m.mtx[0][1], 1.0f / 1024);
         EXPECT_EQ(m.mtx[1][0], -0.25f);
         EXPECT_EQ(m.mtx[2][1], -1.0f);
         EXPECT_EQ(m.scaleExp, 3);
         const TevStage& t = s.tevStages[4];
         EXPECT_EQ(t.indTexStage, 1u);
         EXPECT_EQ(t.indFormat, 2u);
         EXPECT_EQ(t.indBiasSel, 5u);
         EXPECT_EQ(t.indMtxId, 2u);
         EXPECT_EQ(t.indWrapS, 3u);
         EXPECT_EQ(t.indWrapT, 4u);
         EXPECT_TRUE(t.indAddPrev);
         EXPECT_TRUE(t.indUtcLod);
         EXPECT_EQ(t.indAlphaSel, 1u);
       }},
      {"bump ST", [] { GXSetTevIndBumpST(1, 2, 3); },
       [](const GXState& s) {
         // One call programs three stages in a row. Matrix selection 3 becomes 7 for the S pass
         // and 11 for the T pass; the third stage, without bias, adds the previous result.
         EXPECT_EQ(s.tevStages[1].indMtxId, 7u);
         EXPECT_EQ(s.tevStages[2].indMtxId, 11u);
         EXPECT_TRUE(s.tevStages[2].indAddPrev);
         EXPECT_EQ(s.tevStages[3].indBiasSel, 0u);
         EXPECT_TRUE(s.tevStages[3].indAddPrev);
       }},
      {"indirect tiles, warps and repeats",
       [] {
         GXSetTevIndTile(5, 1, 16, 32, 5, 6, 1, 3, 3, 2);
         GXSetTevIndWarp(6, 2, true, true, 1);
         GXSetTevIndRepeat(7);
       },
       [](const GXState& s) {
         const IndTexMtx& m = s.indTexMtxs[2];
         EXPECT_EQ(m.mtx[0][1], 0.0f);
         EXPECT_EQ(m.scaleExp, 6);  // bias 3 takes the t spacing
         const TevStage& t = s.tevStages[5];
         // Tile sizes turn into wrap codes that fall as the tile grows: 16 gives code 4 and 32
         // gives code 3.
         EXPECT_EQ(t.indWrapS, 4u);
         EXPECT_EQ(t.indWrapT, 3u);
         EXPECT_EQ(t.indMtxId, 3u);
         EXPECT_EQ(t.indBiasSel, 3u);
         EXPECT_EQ(t.indAlphaSel, 2u);
         // Signed offsets select bias 7, which covers all three components. Replace mode selects
         // wrap 6, which zeroes the regular coordinate so that only the indirect offset remains.
         EXPECT_EQ(s.tevStages[6].indBiasSel, 7u);
         EXPECT_EQ(s.tevStages[6].indWrapS, 6u);
         // A repeat combines wrap 6 with adding the previous stage, so the stage reuses the
         // coordinates computed just before it.
         EXPECT_EQ(s.tevStages[7].indWrapT, 6u);
         EXPECT_TRUE(s.tevStages[7].indAddPrev);
       }},
      {"field, co-planar and fog range",
       [] {
         GXSetFieldMask(true, false);
         GXSetFieldMode(true, true);
         GXSetCoPlanar(true);
         const std::uint16_t table[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFFF};
         GXSetFogRangeAdj(true, 320, table);
       },
       [](const GXState& s) {
         // The first argument is bit 1 and the second bit 0, so true and false give 2.
         EXPECT_EQ(s.fieldMask, 2u);
         EXPECT_EQ(s.fieldMode, 1u);
         EXPECT_TRUE(s.lineHalfAspect);
         EXPECT_TRUE(s.zFreeze);
         // The centre is biased by 342, giving 320 + 342 = 662, and bit 10 is the enable flag.
         EXPECT_EQ(s.fogRangeRegs[0], (320u + 342) | 1u << 10);
         // Table entries are packed two to a register, 12 bits each, behind the centre register.
         // Register 5 holds entries 8 and 9, with the later one in the upper bits.
         EXPECT_EQ(s.fogRangeRegs[5], 9u | 0xFFFu << 12);
       }},
      {"vertex descriptor and format",
       [] {
         const GXVtxDescList desc[] = {{GX_VA_PNMTXIDX, 1}, {GX_VA_NBT, GX_INDEX16},
                                       {GX_VA_CLR1, GX_INDEX8}, {GX_VA_TEX3, GX_DIRECT},
                                       {GX_VA_NULL, 0}};
         GXSetVtxDescv(desc);
         GXSetVtxAttrFmt(5, GX_VA_NBT, GX_NRM_NBT3, GX_S16, 0);
         GXSetVtxAttrFmt(5, GX_VA_TEX3, GX_TEX_ST, GX_U16, 9);
         GXSetVtxAttrFmt(5, GX_VA_TEX7, GX_TEX_S, GX_F32, 31);
       },
       [](const GXState& s) {
         EXPECT_EQ(s.vtxDesc[GX_VA_PNMTXIDX], 1u);
         // Position is not in the list, so it keeps the direct setting from GXInit. GX_VA_NBT has
         // no slot of its own and appears under GX_VA_NRM.
         EXPECT_EQ(s.vtxDesc[GX_VA_POS], 1u);
         EXPECT_EQ(s.vtxDesc[GX_VA_NRM], 3u);
         EXPECT_EQ(s.vtxDesc[GX_VA_CLR1], 2u);
         EXPECT_EQ(s.vtxDesc[GX_VA_TEX3], 1u);
         const auto& f = s.vtxFmts[5];
         EXPECT_EQ(f[GX_VA_NRM].cnt, 2u);
         EXPECT_EQ(f[GX_VA_NRM].type, 3u);
         // Normals have a fixed fraction: 16-bit ones use 14 bits, and the 0 passed in is ignored.
         EXPECT_EQ(f[GX_VA_NRM].frac, 14);
         EXPECT_EQ(f[GX_VA_TEX3].cnt, 1u);
         EXPECT_EQ(f[GX_VA_TEX3].type, 2u);
         EXPECT_EQ(f[GX_VA_TEX3].frac, 9);
         EXPECT_EQ(f[GX_VA_TEX7].type, 4u);
         // 31 is the largest value of the five-bit fraction field. It must come back even though
         // floats do not use it.
         EXPECT_EQ(f[GX_VA_TEX7].frac, 31);
       }},
      {"array", [] { GXSetArray(GX_VA_TEX1, g_texels, 256, 12, true); },
       [](const GXState& s) {
         EXPECT_EQ(s.arrays[GX_VA_TEX1].data, g_texels);
         EXPECT_EQ(s.arrays[GX_VA_TEX1].size, 256u);
         EXPECT_EQ(s.arrays[GX_VA_TEX1].stride, 12);
         EXPECT_TRUE(s.arrays[GX_VA_TEX1].littleEndian);
       }},
      {"texture object",
       [] {
         static GXTexObj_ t;
         GXInitTexObj(&t, g_texels, 64, 32, 6, 1, 2, true);
         GXInitTexObjLOD(&t, 5, 0, 0.5f, 6, -1.5f, true, false, 2);
         GXLoadTexObj(&t, 6);
       },
       [](const GXState& s) {
         const GXTexObj_& t = s.loadedTextures[6];
         EXPECT_EQ(t.data, g_texels);
         EXPECT_EQ(t.width, 64u);
         EXPECT_EQ(t.height, 32u);
         EXPECT_EQ(t.format, 6u);
         EXPECT_EQ(t.flags & 1, 1);
         // Identity 0 is what GXDestroyTexObj leaves behind, so a live object must have another
         // value. Data versions of new texture objects start at 1.
         EXPECT_NE(t.id, 0u);
         EXPECT_EQ(t.dataVersion, 1u);
       }},
      {"palette", [] {
         static GXTlutObj t;
         GXInitTlutObj(&t, g_texels, 2, 16);
         GXLoadTlut(&t, 3);
       },
       [](const GXState& s) {
         EXPECT_EQ(s.tluts[3].data, g_texels);
         EXPECT_EQ(s.tluts[3].format, 2u);
         EXPECT_EQ(s.tluts[3].numEntries, 16);
         EXPECT_NE(s.tluts[3].identity, 0u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own reset, so no case depends on the one before. The first drain removes
    // GXInit's packets and the second decodes those of the case.
    gxtest::reset_gx();
    GXInit(nullptr, 0);
    drain_all();
    c.call();
    drain_all();
    c.check(g_gxState);
  }
  unregister_renderer_memory(g_texels);
}

// GXInit's programming reaches the decoded state even where it starts elsewhere;
// the deferred registers go out at the first flush.
TEST_F(GxApi, InitGivesTheDocumentedDefaults) {
  gxtest::reset_gx();
  // A reference to the global state, not a copy: the wrong values planted below are what GXInit's
  // packets must overwrite. Without them, defaults left by the reset could satisfy the checks on
  // their own.
  GXState& s = g_gxState;
  s.xfViewport.fill(0);
  s.numTexGens = s.numTevStages = s.numChans = 9;
  s.cullMode = 0;
  s.lineWidth = s.pointSize = 0;
  s.blendFacSrc = s.blendFacDst = 0;
  s.depthFunc = 0;
  s.zCompLoc = false;
  s.clearColor = {};
  s.clearDepth = 0;
  for (auto& t : s.tevStages) {
    t.kcSel = 0;
    t.texMapId = t.texCoordId = t.channelId = 77;
    t.colorPass = {1, 1, 1, 1};
  }
  for (auto& g : s.texGens) g.type = g.src = g.mtx = g.postMtx = 0;
  for (auto& c : s.colorChannelState) c.matColor = {};
  s.pnMtx[0].pos = {};
  s.alphaCompare = {0, 0, 0, 0, 0};
  s.dispCopySrc = {};
  s.dispCopyWidth = s.dispCopyHeight = 0;
  s.dispCopyYScale = 0;
  s.copyVertFilterEnabled = false;
  s.copyAntialias = true;
  s.copyVertFilter = {};

  GXInit(nullptr, 0);
  GXFlush();
  GXDrawDone();
  // For 640 by 480: half width 320, negated half height -240, the depth range times 16777215, the
  // centre at 320 + 340 and 240 + 340, and the far depth.
  EXPECT_EQ(s.xfViewport, (std::array<float, 6>{320, -240, 16777215, 660, 580, 16777215}));
  EXPECT_EQ(s.logicalScissor.width, 640);
  EXPECT_EQ(s.logicalScissor.height, 480);
  EXPECT_EQ(s.numTexGens, 1);
  EXPECT_EQ(s.numTevStages, 1);
  EXPECT_EQ(s.numChans, 0);
  EXPECT_EQ(s.numIndStages, 0);
  EXPECT_EQ(s.cullMode, 2u);
  EXPECT_EQ(s.lineWidth, 6);
  EXPECT_EQ(s.pointSize, 6);
  EXPECT_EQ(s.blendMode, 0u);
  EXPECT_EQ(s.blendFacSrc, 4u);
  EXPECT_EQ(s.blendFacDst, 5u);
  EXPECT_TRUE(s.depthTest);
  EXPECT_EQ(s.depthFunc, 3u);
  EXPECT_TRUE(s.depthUpdate);
  EXPECT_TRUE(s.colorUpdate);
  EXPECT_TRUE(s.alphaUpdate);
  EXPECT_TRUE(s.zCompLoc);
  EXPECT_EQ(s.pixelFormat, 0u);
  EXPECT_FLOAT_EQ(s.clearColor[0], 64 / 255.0f);
  EXPECT_FLOAT_EQ(s.clearColor[3], 1.0f);
  EXPECT_EQ(s.clearDepth, 0xFFFFFFu);
  EXPECT_EQ(s.alphaCompare.comp0, 7u);
  EXPECT_EQ(s.alphaCompare.comp1, 7u);
  for (std::uint32_t n = 0; n < 16; ++n) {
    SCOPED_TRACE(n);
    const TevStage& t = s.tevStages[n];
    EXPECT_EQ(t.kcSel, 6u);
    // There are eight maps and eight coordinates for sixteen stages. Stages 0 to 7 each take their
    // own pair; from 8 on the map is none, the coordinate 0 and the channel 6.
    EXPECT_EQ(t.texMapId, n < 8 ? n : 0xFFu);
    EXPECT_EQ(t.texCoordId, n < 8 ? n : 0u);
    EXPECT_EQ(t.channelId, n < 8 ? 4u : 6u);
    EXPECT_EQ(t.indMtxId, 0u);
  }
  const TevStage& t0 = s.tevStages[0];
  // Inputs a = 15 (zero) and d = 8 (texture colour) make stage 0 pass the texture through; d = 4
  // does the same for alpha.
  EXPECT_EQ(t0.colorPass.a, 15u);
  EXPECT_EQ(t0.colorPass.d, 8u);
  EXPECT_EQ(t0.alphaPass.d, 4u);
  EXPECT_TRUE(t0.colorOp.clamp);
  for (std::uint32_t n = 0; n < 8; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(s.texGens[n].type, 1u);
    // Source 4 is texture coordinate 0, so every generator copies the coordinate with its own
    // number. Matrix ids 60 and 125 are the identities.
    EXPECT_EQ(s.texGens[n].src, 4 + n);
    EXPECT_EQ(s.texGens[n].mtx, 60u);
    EXPECT_EQ(s.texGens[n].postMtx, 125u);
  }
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(s.colorChannelState[c].matColor, (Vec4{1, 1, 1, 1}));
    EXPECT_EQ(s.colorChannelState[c].ambColor, (Vec4{0, 0, 0, 0}));
    EXPECT_FALSE(s.colorChannelConfig[c].lightingEnabled);
    EXPECT_EQ(s.colorChannelConfig[c].matSrc, 1u);
    EXPECT_EQ(s.colorChannelConfig[c].attnFn, 2u);
  }
  EXPECT_EQ(s.pnMtx[0].pos[0][0], 1.0f);
  EXPECT_EQ(s.pnMtx[0].pos[1][1], 1.0f);
  EXPECT_EQ(s.pnMtx[0].pos[0][3], 0.0f);
  EXPECT_EQ(s.vtxDesc[GX_VA_POS], 1u);
  EXPECT_EQ(s.vtxDesc[GX_VA_NRM], 0u);
  EXPECT_EQ(s.dualTexTran, 1u);
  EXPECT_EQ(s.xfReg1000, 0x3Fu);
  EXPECT_EQ(s.bpRegs[0x58], 0x5800000Fu);
  EXPECT_EQ(s.fog.type, 0u);
  // B is far / (far - near); the default near 0.1 and far 1 give 1 / 0.9.
  EXPECT_NEAR(s.fog.b, 1 / 0.9, 1e-5);
  EXPECT_EQ(s.dispCopySrc, (halden::gfx::ClipRect{0, 0, 640, 480}));
  EXPECT_EQ(s.dispCopyWidth, 640);
  EXPECT_EQ(s.dispCopyHeight, 480);
  EXPECT_EQ(s.dispCopyYScale, 1.0f);
  EXPECT_FALSE(s.copyAntialias);
  EXPECT_TRUE(s.copyVertFilterEnabled);
  // The seven weights add up to 64, the filter's unit gain, so a copy keeps its brightness.
  EXPECT_EQ(s.copyVertFilter, (std::array<std::uint8_t, 7>{8, 8, 10, 12, 10, 8, 8}));
  // The second coordinate of the twelfth and last sample point, so the whole pattern must have
  // arrived.
  EXPECT_EQ(s.copySamplePattern[11][1], 6);
}

// Packets the Parts spell out byte for byte.
TEST_F(GxApi, WorkedEncodings) {
  using gxtest::Stream;
  EXPECT_EQ(capture([] { GXSetViewport(0, 0, 640, 480, 0, 1); }),
            Stream().xff(0x101A, {320, -240, 16777215, 660, 580, 16777215}).bytes);
  // Near and far are both 5, so the formulas for A and B would divide by zero. The packet must
  // carry 0 for A and a fixed mantissa and shift for B.
  EXPECT_EQ(capture([] { GXSetFog(2, 0, 1, 5, 5, {1, 2, 3, 4}); }),
            Stream().bp(0xEE, 0).bp(0xEF, 4194319).bp(0xF0, 1).bp(0xF1, 2u << 21).bp(0xF2, 0x010203).bytes);
  const float m[3][4] = {};
  // The upper half of the header is the word count minus one, the lower half the address. A 3x4
  // matrix is 12 words, giving 11, and post ids start at 0x500. Type 1 sends 2x4, giving 7, at 60
  // * 4 = 0xF0.
  EXPECT_EQ(word_at(capture([&] { GXLoadTexMtxImm(m, 64, 0); }), 1), 11u << 16 | 0x500);
  EXPECT_EQ(word_at(capture([&] { GXLoadTexMtxImm(m, 60, 1); }), 1), 7u << 16 | 0x0F0);
  // A pair channel writes both registers with one word.
  const std::uint32_t ctrl = 1 | 1u << 1 | 3u << 2 | 1u << 7 | 1u << 9 | 1u << 10;
  // Material source is bit 0, enable bit 1, the light mask 3 starts at bit 2 and the diffuse
  // function at bit 7. Attenuation function 1 sets bits 9 and 10, and ambient source 0 leaves bit
  // 6 clear. Together that is 0x68F.
  EXPECT_EQ(capture([] { GXSetChanCtrl(4, true, 0, 1, 3, 1, 1); }),
            Stream().xf(0x100E, {ctrl}).xf(0x1010, {ctrl}).bytes);
  // Colour register n uses the pair 0xE0 + 2n. The first word holds red and, from bit 12, alpha;
  // the second holds blue and green.
  EXPECT_EQ(capture([] { GXSetTevColor(1, {1, 2, 3, 4}); }),
            Stream().bp(0xE2, 1 | 4 << 12).bp(0xE3, 3 | 2 << 12).bytes);
  // A compare op ignores bias and scale: bias field 3, op bits 1-2 in the scale field.
  const Bytes cmp = capture([] { GXSetTevColorOp(0, 13, 1, 2, true, 1); });
  // The mask drops the low half, which holds the stage's colour inputs. Op 13 is binary 1101: its
  // lowest bit goes to bit 18, and bits 1 and 2, value 2, go to bit 20. Clamp is bit 19 and output
  // register 1 starts at bit 22.
  EXPECT_EQ(word_at(cmp, 1) & 0xFFFF0000u, 0xC0000000u | 3u << 16 | 1u << 18 | 1u << 19 | 2u << 20 | 1u << 22);
  // Deferred registers wait for a flush.
  EXPECT_TRUE(capture([] { GXSetCullMode(1); }).empty());
  // One register packet, an opcode and a word, carries the cull mode. Sending it clears the dirty
  // mark, which is why the next flush adds nothing.
  EXPECT_EQ(capture([] { GXFlush(); }).size(), 5u);
  EXPECT_TRUE(capture([] { GXFlush(); }).empty());
  EXPECT_TRUE(capture([] { GXSetPixelFmt(0, 0); }).empty());
  // Settings the decoder already holds need no resend.
  GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
  GXSetVtxAttrFmt(3, GX_VA_TEX0, 0, 0, 0);
  EXPECT_TRUE(capture([] { GXFlush(); }).empty());
  GXSetVtxAttrFmt(3, GX_VA_TEX0, 1, 0, 0);
  // A change to one attribute resends all three words of the format, at 0x70, 0x80 and 0x90 plus
  // the format number 3. The new TEX0 count is bit 21 of the first.
  EXPECT_EQ(capture([] { GXFlush(); }), Stream().cp(0x73, 1u << 30 | 1u << 21).cp(0x83, 1u << 31).cp(0x93, 0).bytes);
  EXPECT_TRUE(capture([] { GXSetTexCoordCylWrap(2, true, true); }).empty());
  EXPECT_TRUE(capture([] { GXSetTexCoordBias(2, true, true); }).empty());
  // Offsets are biased by 342 and halved: (-2 + 342) / 2 = 170 and (10 + 342) / 2 = 176.
  EXPECT_EQ(capture([] { GXSetScissorBoxOffset(-2, 10); }),
            Stream().bp(0x59, 170 | 176 << 10).bytes);
  // No drain has run since the call, so this field must be set by the call itself and not only by
  // the decoder.
  EXPECT_EQ(g_gxState.scissorBoxOffsetX, -2);
  EXPECT_TRUE(capture([] { __GXUpdateBPMask(); }).empty());
  EXPECT_EQ(capture([] { GXInvalidateVtxCache(); }), Bytes{0x48});
  EXPECT_EQ(capture([] { GXTexModeSync(); }), Stream().bp(0x63, 0).bytes);
  std::uint32_t lines = 0;
  // The register takes 256 / scale. The line count is (height - 1) * 256 / register + 1: 480 here
  // for scale 1, and 479 * 2 + 1 = 959 for scale 2 below.
  EXPECT_EQ(capture([&] { lines = GXSetDispCopyYScale(1.0f); }), Stream().bp(0x4E, 256).bytes);
  EXPECT_EQ(lines, 480u);
  EXPECT_EQ(GXGetNumXfbLines(480, 2.0f), 959u);
}

// GXFlush only appends pending registers, while GXDrawDone waits for the device even when nothing
// is pending. Waits are compared with a starting count because SetUp has already drained once.
TEST_F(GxApi, FlushWithNothingDirtyDoesNotDrain) {
  const int waits = dev.waits;
  GXFlush();
  EXPECT_EQ(dev.waits, waits);
  // Static, because the callback is a lambda without captures and can reach only variables of
  // static duration.
  static int calls = 0;
  GXDrawDone();
  EXPECT_GT(dev.waits, waits);
  GXSetDrawDoneCallback([] { ++calls; });
  GXDrawDone();
  EXPECT_EQ(calls, 1);
  // Setting a callback returns the previous one. Passing null also removes this test's lambda, so
  // later tests don't run it.
  EXPECT_NE(GXSetDrawDoneCallback(nullptr), nullptr);
}

// Immediate-mode values converted into the format's component type.
TEST_F(GxApi, ImmediateModeEncodings) {
  // Eight fraction bits multiply by 256: 1.5 becomes 384 or 0x0180, -2 becomes -512 or 0xFE00, and
  // 0.25 becomes 64 or 0x0040. GXBegin stays outside the capture, so only vertex bytes are
  // compared.
  position_format(GX_POS_XYZ, GX_S16, 8);
  GXBegin(GX_POINTS, 0, 1);
  EXPECT_EQ(capture([] { GXPosition3f32(1.5f, -2, 0.25f); }), (Bytes{0x01, 0x80, 0xFE, 0x00, 0x00, 0x40}));
  GXEnd();

  // Without fraction bits 1.5 rounds to 2, and values outside the byte range saturate: -2 goes to
  // 0 and 300 to 255 instead of wrapping.
  position_format(GX_POS_XYZ, GX_U8, 0);
  GXBegin(GX_POINTS, 0, 1);
  EXPECT_EQ(capture([] { GXPosition3f32(1.5f, -2, 300); }), (Bytes{2, 0, 255}));
  GXEnd();

  // Colour types, and a call in any variant whatever the format says.
  struct ColorCase {
    std::uint32_t type;
    std::function<void()> call;
    Bytes want;
  };
  // Each component is cut to its field: in RGB565, 255 and 128 become 31 << 11 and 32 << 5,
  // together 0xFC00. RGBA6 packs 63, 0, 63, 0 into three bytes, FC 0F C0. A call without alpha
  // supplies 255. The 16-bit variant reads its argument as RGB565 and widens it, so 31 becomes
  // 255. Floats are clamped before scaling, and 0.5 gives 128.
  const ColorCase colors[] = {
      {GX_RGB565, [] { GXColor4u8(255, 128, 0, 255); }, {0xFC, 0x00}},
      {GX_RGB8, [] { GXColor1u32(0x11223344); }, {0x11, 0x22, 0x33}},
      {GX_RGBX8, [] { GXColor3u8(1, 2, 3); }, {1, 2, 3, 255}},
      {GX_RGBA4, [] { GXColor4u8(255, 0, 136, 17); }, {0xF0, 0x81}},
      {GX_RGBA6, [] { GXColor4u8(255, 0, 255, 0); }, {0xFC, 0x0F, 0xC0}},
      {GX_RGBA8, [] { GXColor1u16(0xF81F); }, {255, 0, 255, 255}},
      {GX_RGBA8, [] { GXColor4f32(1.0f, 0.5f, -3, 2); }, {255, 128, 0, 255}},
  };
  for (const ColorCase& c : colors) {
    SCOPED_TRACE(c.type);
    GXClearVtxDesc();
    GXSetVtxDesc(GX_VA_CLR0, GX_DIRECT);
    GXSetVtxAttrFmt(0, GX_VA_POS, GX_POS_XY, GX_U8, 0);
    GXSetVtxAttrFmt(0, GX_VA_CLR0, GX_CLR_RGBA, c.type, 0);
    GXBegin(GX_POINTS, 0, 1);
    // Position is still present after the descriptor is cleared, so it has to be sent first; its
    // two bytes stay out of the capture.
    GXPosition2u8(1, 2);
    EXPECT_EQ(capture(c.call), c.want);
    GXEnd();
  }
}

// Which attribute a value lands in follows the descriptor.
TEST_F(GxApi, ImmediateModeAttributeChoice) {
  // Only TEX2 present: a texture coordinate goes there.
  GXClearVtxDesc();
  GXSetVtxDesc(GX_VA_TEX2, GX_DIRECT);
  GXSetVtxAttrFmt(1, GX_VA_POS, GX_POS_XY, GX_S8, 0);
  GXSetVtxAttrFmt(1, GX_VA_TEX2, GX_TEX_ST, GX_U8, 1);
  GXBegin(GX_POINTS, 1, 1);
  // One fraction bit doubles the texture coordinate: 2 becomes 4 and 0.5 becomes 1. Position comes
  // first, as signed bytes 0xFF and 0x01.
  EXPECT_EQ(capture([] {
              GXPosition2s8(-1, 1);
              GXTexCoord2f32(2, 0.5f);
            }),
            (Bytes{0xFF, 0x01, 4, 1}));
  GXEnd();
  EXPECT_EQ(g_gxState.vtxDesc[GX_VA_TEX2], 1u);
  EXPECT_EQ(dev.draws().size(), 1u);

  // Normals with three 8-bit indices per vertex; the data stay whole.
  GXClearVtxDesc();
  GXSetVtxDesc(GX_VA_NBT, GX_INDEX8);
  GXSetVtxAttrFmt(2, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
  GXSetVtxAttrFmt(2, GX_VA_NBT, GX_NRM_NBT3, GX_S8, 0);
  GXBegin(GX_POINTS, 2, 2);
  const Bytes v = capture([] {
    for (int i = 0; i < 2; ++i) {
      GXPosition3f32(1, 2, 3);
      GXNormal1x8(7);
      GXNormal1x8(8);
      GXNormal1x8(9);
    }
  });
  // A vertex is three floats, 12 bytes, plus one index byte each for normal, binormal and tangent.
  // With any other stride the decoder would split the 30 bytes wrongly.
  EXPECT_EQ(v.size(), 2u * 15);
  EXPECT_EQ(Bytes(v.begin() + 12, v.begin() + 15), (Bytes{7, 8, 9}));
  // Cleared right before GXEnd, so that only messages about this primitive are counted.
  gxtest::captured_log().clear();
  GXEnd();
  EXPECT_TRUE(gxtest::log_lines_with("not evenly divisible").empty());
  EXPECT_EQ(dev.draws().size(), 2u);
  EXPECT_EQ(dev.draws().back().vertRange.size, 2u * 15);

  // Values for an attribute sent by index are dropped; indices always go out.
  GXClearVtxDesc();
  GXSetVtxDesc(GX_VA_POS, GX_INDEX16);
  GXBegin(GX_POINTS, 0, 3);
  EXPECT_TRUE(capture([] { GXPosition3f32(1, 2, 3); }).empty());
  EXPECT_EQ(capture([] { GXPosition1x8(5); }), (Bytes{0, 5}));
  gxtest::captured_log().clear();
  GXEnd();
  // Three vertices were announced but a single two-byte index was sent, and 2 is not a multiple of
  // 3.
  EXPECT_EQ(gxtest::log_lines_with("GXEnd: vertex data not evenly divisible: 2 bytes for 3 vertices").size(), 1u);

  std::uint32_t t;
  GXClearVtxDesc();
  // The walk starts at 0, so the matrix index attributes are covered too. After a clear, position
  // alone reads as direct.
  for (std::uint32_t a = 0; a <= GX_VA_TEX7; ++a) {
    GXGetVtxDesc(a, &t);
    EXPECT_EQ(t, a == GX_VA_POS ? 1u : 0u) << a;
  }
}

// GXEnd draws at once, except while a display list records the primitive.
TEST_F(GxApi, EndDrainsOutsideDisplayLists) {
  position_format(GX_POS_XY, GX_U8, 0);
  GXBegin(GX_POINTS, 0, 1);
  GXPosition2u8(1, 2);
  GXEnd();
  EXPECT_EQ(fifo::get_buffer_size(), 0u);
  EXPECT_EQ(dev.draws().size(), 1u);

  alignas(32) static std::uint8_t list[256];
  // From here to GXEndDisplayList the calls write into list. The draw count therefore stays at 1
  // until the list is called.
  GXBeginDisplayList(list, sizeof list);
  GXBegin(GX_POINTS, 0, 1);
  GXPosition2u8(3, 4);
  GXEnd();
  const std::uint32_t size = GXEndDisplayList();
  EXPECT_EQ(dev.draws().size(), 1u);
  // The primitive takes only a few bytes; list sizes are rounded up to a multiple of 32.
  EXPECT_EQ(size, 32u);
  GXCallDisplayList(list, size);
  ASSERT_EQ(dev.draws().size(), 2u);
  // The last two vertex bytes are those recorded in the list, so the second draw comes from the
  // replay and does not repeat the first.
  EXPECT_EQ(Bytes(dev.vertices.end() - 2, dev.vertices.end()), (Bytes{3, 4}));
}

// Bytes from real PowerPC stores of the same values.
TEST_F(GxApi, EncodingsMatchPowerPcStores) {
  // The program prints one case a line: a kind, its inputs, then the stored bytes in hex. "vp" is
  // a viewport, "fog" a fog setup, and other kinds name a component type.
  auto r = corvath::testing::RunPpc(PPC_PPC_GX_API_ENCODINGS_PATH);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  int checked = 0;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    SCOPED_TRACE(line);
    auto f = [&] {
      std::string w;
      in >> w;
      // Going through a string lets strtof accept hexadecimal floats, which stream extraction does
      // not handle reliably.
      return std::strtof(w.c_str(), nullptr);
    };
    if (kind == "vp") {
      // Initialisers in one declaration run from left to right, so the words are taken in line
      // order. As function arguments their order would be unspecified.
      const float l = f(), t = f(), w = f(), h = f(), n = f(), fa = f();
      int field;
      std::string hex;
      in >> field >> hex;
      const Bytes got = capture([&] { GXSetViewportJitter(l, t, w, h, n, fa, field); });
      // The first five bytes are the opcode and header word; the reference holds only the six
      // floats.
      EXPECT_EQ(Bytes(got.begin() + 5, got.end()), from_hex(hex));
    } else if (kind == "fog") {
      int type;
      in >> type;
      const float s = f(), e = f(), n = f(), fa = f();
      std::string hex;
      in >> hex;
      const Bytes got = capture([&] { GXSetFog(type, s, e, n, fa, {0, 0, 0, 0}); });
      const Bytes want = from_hex(hex);
      // Five register packets of five bytes. The loop compares four of them, skipping each opcode;
      // the fifth is the colour, which the loop leaves out.
      ASSERT_EQ(got.size(), 25u);
      for (int i = 0; i < 4; ++i)
        EXPECT_EQ(word_at(got, 5 * i + 1), word_at(want, 4 * i)) << i;
    } else {
      // A kind that is not listed makes at() throw, so an unexpected line fails the test and is
      // not skipped.
      static const std::map<std::string, std::uint32_t> kTypes = {
          {"u8", GX_U8}, {"s8", GX_S8}, {"u16", GX_U16}, {"s16", GX_S16}, {"f32", GX_F32}};
      const float v = f();
      int frac;
      std::string hex;
      in >> frac >> hex;
      position_format(GX_POS_XY, kTypes.at(kind), std::uint8_t(frac));
      GXBegin(GX_POINTS, 0, 1);
      const Bytes got = capture([&] { GXPosition2f32(v, v); });
      GXEnd();
      const Bytes one = from_hex(hex);
      // The same value goes to x and y, so the expected vertex is the reference bytes twice.
      Bytes want = one;
      want.insert(want.end(), one.begin(), one.end());
      EXPECT_EQ(got, want);
    }
    ++checked;
  }
  // An empty or shortened output would otherwise pass without comparing anything.
  EXPECT_GT(checked, 400);
}

// Spot and distance attenuation against the formulas recomputed by a script.
TEST_F(GxApi, LightAttenuationMatchesScript) {
  // The script is found through the source directory in the environment; without the variable the
  // test fails instead of being skipped.
  const char* src = std::getenv("CORVATH_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  auto r = corvath::testing::RunProcess({"python3", std::string(src) + "/tests/gx/gx_light_attn.py"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  int checked = 0;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    GXLightObj l{};
    float got[3];
    double want[3];
    if (kind == "spot") {
      double cutoff;
      std::uint32_t fn;
      in >> cutoff >> fn >> want[0] >> want[1] >> want[2];
      // Both branches set coefficients through one call and read them back through a getter, so
      // the comparison covers the pair.
      GXInitLightSpot(&l, float(cutoff), fn);
      GXGetLightAttnA(&l, &got[0], &got[1], &got[2]);
    } else {
      double rr, b;
      std::uint32_t fn;
      in >> rr >> b >> fn >> want[0] >> want[1] >> want[2];
      GXInitLightDistAttn(&l, float(rr), float(b), fn);
      GXGetLightAttnK(&l, &got[0], &got[1], &got[2]);
    }
    // The tolerance is absolute up to a magnitude of 1 and relative above: 1e-4 for 0.5, but 0.1
    // for 1000.
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(got[i], want[i], 1e-4 * std::max(1.0, std::fabs(want[i]))) << line << " #" << i;
    ++checked;
  }
  // Exactly 64 + 30 = 94 lines, so a script that stops early or prints extra cases is noticed.
  EXPECT_EQ(checked, 8 * 8 + 6 * 5);
  GXLightObj l{};
  // A cutoff of 0 turns the spot effect off: coefficients 1, 0, 0 give a factor of 1 at any angle.
  GXInitLightSpot(&l, 0, 3);
  EXPECT_EQ(l.a0, 1.0f);
  EXPECT_EQ(l.a1, 0.0f);
  EXPECT_EQ(l.a2, 0.0f);
}

// GXProject is checked by hand arithmetic in both projection types, then the light getters against
// what the setters stored. No command buffer is involved.
TEST_F(GxApi, ProjectAndLightGetters) {
  const float mtx[3][4] = {{1, 0, 0, 1}, {0, 1, 0, 2}, {0, 0, 1, -10}};
  const float persp[7] = {0, 1.5f, 0, 2, 0, -1.0f, -2.0f};
  const float vp[6] = {0, 0, 640, 480, 0, 1};
  float sx, sy, sz;
  GXProject(1, 2, 0, mtx, persp, vp, &sx, &sy, &sz);
  // eye (2, 4, -10), w 0.1: clip x 0.3, y 0.8, z 8 * 0.1.
  EXPECT_FLOAT_EQ(sx, 320 * 1.3f);
  // Screen y grows downwards, so clip y is subtracted: 240 - 240 * 0.8.
  EXPECT_FLOAT_EQ(sy, 240 * 0.2f);
  EXPECT_FLOAT_EQ(sz, 1 + 0.8f);
  const float ortho[7] = {1, 0.5f, 0.25f, 0.5f, 0, 0.1f, 0.5f};
  // Orthographic offsets are not multiplied by z, and w is 1: x = 2 * 0.5 + 0.25 = 1.25, y = 4 *
  // 0.5 = 2, z = -10 * 0.1 + 0.5 = -0.5.
  GXProject(1, 2, 0, mtx, ortho, vp, &sx, &sy, &sz);
  EXPECT_FLOAT_EQ(sx, 320 * (1 + 1.25f));
  EXPECT_FLOAT_EQ(sy, 240 * (1 - 2.0f));
  EXPECT_FLOAT_EQ(sz, 1 + (-1 + 0.5f));

  GXLightObj l{};
  GXInitLightDir(&l, 1, 2, 3);
  float x, y, z;
  GXGetLightDir(&l, &x, &y, &z);
  EXPECT_EQ(y, 2.0f);
  // A specular light is placed far away against its direction, at -1048576 times the vector. Its
  // stored direction is the half vector between the negated input and the viewing axis (0, 0, 1).
  GXInitSpecularDir(&l, 0, 0, 1);
  GXGetLightPos(&l, &x, &y, &z);
  EXPECT_EQ(z, -1048576.0f);
  // For input (0, 0, 1) the two cancel, and normalising must yield zero, not NaN.
  EXPECT_EQ(l.dir[0], 0.0f);  // zero half vector
  // The opposite input adds up to (0, 0, 2), which normalises to 1 in z.
  GXInitSpecularDir(&l, 0, 0, -1);
  EXPECT_EQ(l.dir[2], 1.0f);
  GXColor c;
  GXInitLightColor(&l, {1, 2, 3, 4});
  GXGetLightColor(&l, &c);
  EXPECT_EQ(c.b, 3);
}

// The getters answer from the API's own copy of the state, so the values must be right with no
// flush or drain in between.
TEST_F(GxApi, MirrorGetters) {
  GXSetScissor(10, 20, 300, 200);
  std::uint32_t l, t, w, h;
  GXGetScissor(&l, &t, &w, &h);
  EXPECT_EQ((std::array<std::uint32_t, 4>{l, t, w, h}), (std::array<std::uint32_t, 4>{10, 20, 300, 200}));
  std::uint32_t cull;
  GXSetCullMode(1);
  GXGetCullMode(&cull);
  EXPECT_EQ(cull, 1u);
  float vpv[6];
  // Field 0 moves the viewport up by half a line, so top 2 reads back as 1.5.
  GXSetViewportJitter(1, 2, 3, 4, 0, 1, 0);
  GXGetViewportv(vpv);
  EXPECT_EQ(vpv[1], 1.5f);
  float pv[7];
  const float ortho[4][4] = {{1, 0, 0, 2}, {0, 3, 0, 4}, {0, 0, 5, 6}, {0, 0, 0, 1}};
  // The getter returns the type followed by the diagonal and offset of each row. The matrix holds
  // 1 to 6 in just those places, so the order is visible in the result.
  GXSetProjection(ortho, 1);
  GXGetProjectionv(pv);
  EXPECT_EQ((std::array<float, 7>{pv[0], pv[1], pv[2], pv[3], pv[4], pv[5], pv[6]}),
            (std::array<float, 7>{1, 1, 2, 3, 4, 5, 6}));
  std::uint8_t lw;
  std::uint32_t off;
  GXSetLineWidth(42, 5);
  GXGetLineWidth(&lw, &off);
  EXPECT_EQ(lw, 42);
  EXPECT_EQ(off, 5u);

  // Binormals without plain normals: NRM reads as absent, NBT as the normal field.
  GXClearVtxDesc();
  GXSetVtxDesc(GX_VA_NBT, GX_INDEX8);
  std::uint32_t type;
  GXGetVtxDesc(GX_VA_NRM, &type);
  EXPECT_EQ(type, 0u);
  GXGetVtxDesc(GX_VA_NBT, &type);
  EXPECT_EQ(type, 2u);
  // Attributes 0 to 20, then GX_VA_NBT at 21 and the terminator at 22.
  GXVtxDescList desc[23];
  GXGetVtxDescv(desc);
  EXPECT_EQ(desc[21].attr, GX_VA_NBT);
  EXPECT_EQ(desc[21].type, 2u);
  EXPECT_EQ(desc[22].attr, GX_VA_NULL);

  // Every attribute's fields come back as written.
  for (std::uint32_t a = GX_VA_POS; a <= GX_VA_TEX7; ++a) {
    SCOPED_TRACE(a);
    const bool nrm = a == GX_VA_NRM, clr = a == GX_VA_CLR0 || a == GX_VA_CLR1;
    const std::uint32_t cnt = nrm ? 2 : 1, ty = nrm ? 3 : clr ? 5 : 4;
    // Each fraction differs by attribute, from 19 for position to 30 for TEX7, and fits five bits,
    // so fields mixed up between attributes show. Normals and colours have no free fraction.
    const std::uint8_t frac = nrm || clr ? 0 : std::uint8_t(a + 10);
    GXSetVtxAttrFmt(7, a, cnt, ty, frac);
    std::uint32_t c2, t2;
    std::uint8_t f2;
    GXGetVtxAttrFmt(7, a, &c2, &t2, &f2);
    EXPECT_EQ(c2, cnt);
    EXPECT_EQ(t2, ty);
    EXPECT_EQ(f2, nrm ? 14 : frac);
  }
  // Twelve attributes from position to TEX7, plus the terminator.
  GXVtxAttrFmtList fl[13];
  GXGetVtxAttrFmtv(7, fl);
  EXPECT_EQ(fl[12].attr, GX_VA_NULL);
  EXPECT_EQ(fl[11].frac, GX_VA_TEX7 + 10);
}

// The SU scale registers follow the textures the TEV stages sample.
TEST_F(GxApi, TextureScaleRegistersFollowTevOrders) {
  register_renderer_memory(g_texels, sizeof g_texels);
  GXTexObj_ t;
  GXInitTexObj(&t, g_texels, 128, 64, 1, 1, 0, false);
  GXLoadTexObj(&t, 2);
  // Stage 0 samples map 2 with coordinate 3, so coordinate 3 takes that texture's size minus one:
  // 127 and 63. The bias follows the wrap mode, which is 1 in s and 0 in t.
  GXSetTevOrder(0, 3, 2, 4);
  drain_all();
  EXPECT_EQ(g_gxState.texCoordScales[3].scaleS, 127);
  EXPECT_EQ(g_gxState.texCoordScales[3].scaleT, 63);
  EXPECT_TRUE(g_gxState.texCoordScales[3].biasS);
  EXPECT_FALSE(g_gxState.texCoordScales[3].biasT);

  // Indirect stages do the same for their coordinate.
  GXSetNumIndStages(1);
  GXSetIndTexOrder(0, 5, 2);
  drain_all();
  EXPECT_EQ(g_gxState.texCoordScales[5].scaleS, 127);

  // Stopped automatic scaling never rewrites them.
  __gx->texCoordManual = 0xFF;
  GXSetTevOrder(0, 6, 2, 4);
  GXLoadTexObj(&t, 2);
  GXFlush();
  // The flush before this one sends whatever else was dirty. A second one must be empty, or the
  // suspended scales would stay pending at every flush.
  const Bytes b = capture([] { GXFlush(); });
  EXPECT_TRUE(b.empty());
  GXDrawDone();
  // Automatic scaling would have written 127 here.
  EXPECT_EQ(g_gxState.texCoordScales[6].scaleS, 0);
  unregister_renderer_memory(g_texels);
}

// Covers the object's fields, identity and version first, then the packets for loading and
// destroying it, and last the size calculation.
TEST_F(GxApi, TextureObjects) {
  using gxtest::Stream;
  GXTexObj_ t;
  GXInitTexObj(&t, g_texels, 0, 0, 4, 0, 0, true);
  t.width = 0;
  t.height = 0;
  EXPECT_EQ(GXGetTexObjWidth(&t), 0);
  EXPECT_EQ(GXGetTexObjHeight(&t), 0);
  // The maximum level of detail is stored in sixteenths. A zero size still yields a definite
  // value, 15 * 16 = 0xF0.
  EXPECT_EQ(t.mode1 >> 8 & 0xFF, 0xF0u);
  GXInitTexObj(&t, g_texels, 1024, 512, 14, 2, 1, true);
  // The larger side decides: 1024 is 2 to the 10th, so 10 * 16 = 160.
  EXPECT_EQ(t.mode1 >> 8 & 0xFF, 160u);
  EXPECT_EQ(GXGetTexObjWrapS(&t), 2u);
  EXPECT_EQ(GXGetTexObjWrapT(&t), 1u);
  EXPECT_TRUE(GXGetTexObjMipMap(&t));
  // With the field overwritten, the getter must find format 14 elsewhere in the object.
  t.format = 0xFFFFFFFF;
  EXPECT_EQ(GXGetTexObjFmt(&t), 14u);
  const std::uint32_t id = t.id, version = t.dataVersion;
  // New data under the same object raises the version but keeps the identity, so the two kinds of
  // change can be told apart.
  GXInitTexObjData(&t, g_texels + 32);
  EXPECT_EQ(t.dataVersion, version + 1);
  EXPECT_EQ(t.id, id);
  GXTexObj_ u;
  GXInitTexObj(&u, g_texels, 8, 8, 0, 0, 0, false);
  EXPECT_EQ(u.id, id + 1);

  // A direct-colour texture sends no TLUT register; a colour-indexed one does.
  GXInitTexObj(&t, g_texels, 16, 16, 1, 0, 0, false);
  const Bytes direct = capture([&] { GXLoadTexObj(&t, 5); });
  // Six registers of five bytes plus 37 further bytes. Map 5 is the second map of the bank
  // starting at 0xA0, so its registers step by four from 0xA1 to 0xB5; the palette register would
  // be next, at 0xB9.
  EXPECT_EQ(direct.size(), 6u * 5 + 37);
  EXPECT_EQ(direct[0 * 5 + 1], 0xA1);
  EXPECT_EQ(direct[5 * 5 + 1], 0xB5);
  GXInitTexObjCI(&t, g_texels, 16, 16, 9, 0, 0, false, 0x123);
  const Bytes ci = capture([&] { GXLoadTexObj(&t, 5); });
  ASSERT_EQ(ci.size(), 7u * 5 + 37);
  EXPECT_EQ(Bytes(ci.begin() + 30, ci.begin() + 35), Stream().bp(0xB9, 0x123).bytes);

  EXPECT_TRUE(capture([] { GXDestroyCopyTex(nullptr); }).empty());
  EXPECT_EQ(capture([] { GXDestroyCopyTex(g_texels); }), Stream().ext(0x34).u64(std::uint64_t(g_texels)).bytes);
  EXPECT_EQ(capture([] { GXInvalidateTexAll(); }), Stream().ext(0x35).bytes);
  GXDestroyTexObj(&t);
  EXPECT_EQ(t.id, 0u);

  struct SizeCase {
    std::uint16_t w, h;
    std::uint32_t fmt;
    bool mip;
    std::uint8_t maxLod;
    std::uint32_t want;
  };
  // Tiled formats round each level up to whole 32-byte tiles: 9 by 5 texels in 8 by 4 tiles take 2
  // * 2 tiles. The chain ends at 1 by 1 even if maxLod is 10, so 8 by 8 in format 14 has four
  // levels of one tile. maxLod 2 means three levels. Format 65 is not tiled and shrinks to 4 and
  // then 1 byte. Unknown format 99 counts 32 bytes for every texel.
  const SizeCase sizes[] = {
      {640, 480, 6, false, 0, 640 * 480 * 4},
      {16, 16, 0, false, 0, 128},
      {9, 5, 1, false, 0, 2 * 2 * 32},
      {8, 8, 14, true, 10, 32 + 32 + 32 + 32},
      {64, 64, 6, true, 2, (64 * 64 + 32 * 32 + 16 * 16) * 4},
      {4, 4, 65, true, 10, 16 + 4 + 1},
      {4, 2, 70, false, 0, 32},
      {3, 3, 99, false, 0, 9 * 32},
  };
  for (const SizeCase& c : sizes)
    EXPECT_EQ(GXGetTexBufferSize(c.w, c.h, c.fmt, c.mip, c.maxLod), c.want) << c.w << "x" << c.h << " fmt " << c.fmt;
}

// A palette's identity follows its address, format and entry count, and its version follows the
// contents. Two objects set up alike therefore share both.
TEST_F(GxApi, PaletteIdentities) {
  using gxtest::Stream;
  alignas(32) static std::uint8_t pal[64];
  GXTlutObj a, b, c;
  GXInitTlutObj(&a, pal, 1, 32);
  GXInitTlutObj(&b, pal, 1, 32);
  EXPECT_EQ(a.identity, b.identity);
  EXPECT_EQ(a.dataVersion, b.dataVersion);
  // Byte 17 lies within the 32 two-byte entries. Changing it must raise the version when the
  // object is set up again, without a new identity.
  pal[17] ^= 0x5A;
  GXInitTlutObj(&b, pal, 1, 32);
  EXPECT_EQ(b.identity, a.identity);
  EXPECT_EQ(b.dataVersion, a.dataVersion + 1);
  GXInitTlutObj(&c, pal, 2, 32);
  EXPECT_NE(c.identity, a.identity);
  GXInitTlutObj(&c, pal, 1, 16);
  EXPECT_NE(c.identity, a.identity);
  // Null data is accepted and gets a first version, with no contents to compare.
  GXInitTlutObj(&c, nullptr, 1, 16);
  EXPECT_EQ(c.dataVersion, 1u);
  EXPECT_EQ(a.reg0, 1u << 10);

  GXInitTlutObjData(&b, pal + 2);
  // Versions from replaced data have the top bit set, which keeps them apart from the low numbers
  // given out by content comparison.
  EXPECT_TRUE(b.dataVersion & 0x80000000u);
  const std::uint32_t rv = b.dataVersion;
  GXInitTlutObjData(&b, pal);
  EXPECT_EQ(b.dataVersion, rv + 1);

  const Bytes load = capture([&] { GXLoadTlut(&a, 0x10002); });
  const Bytes want = Stream()
                         .bp(0x0F, 0)  // no indirect stage uses a map
                         .bp(0x64, 0)
                         .bp(0x65, 31u << 10 | 2)  // slot bit 16 lies outside the field
                         .bp(0x0F, 0)
                         .ext(0x31).u8(2).u64(std::uint64_t(pal)).u32(1).u16(32).u32(a.identity).u32(a.dataVersion)
                         .bytes;
  EXPECT_EQ(load, want);

  const Bytes d1 = capture([&] { GXDestroyTlutObj(&a); });
  // The packet is compared with b's identity, which a shared; destroying a clears its own copy, so
  // the second call sends nothing.
  EXPECT_EQ(d1, Stream().ext(0x33).u32(b.identity).bytes);
  EXPECT_TRUE(capture([&] { GXDestroyTlutObj(&a); }).empty());
}

// The last identity is handed out; the next object of that kind stops the process.
TEST_F(GxApi, ObjectIdentitiesRunOutFatally) {
  struct Case {
    const char* what;
    std::function<std::uint32_t()> init;  // the identity it got
    // A reference, so the child sets the library's real counter and not a copy held in the table.
    std::uint32_t& counter;
    const char* message;
  };
  const Case cases[] = {
      {"texture", [] { GXTexObj_ t; GXInitTexObj(&t, g_texels, 8, 8, 0, 0, 0, false); return t.id; },
       halden::gx::api::g_nextTexObjId, "texObj ID overflow"},
      {"palette", [] { GXTlutObj t; GXInitTlutObj(&t, nullptr, 1, 16); return t.identity; },
       halden::gx::api::g_nextTlutObjId, "tlutObj ID overflow"},
  };
  for (const Case& c : cases) {
    // A child process takes the abort, and its changed counter never reaches the other tests.
    const auto r = corvath::testing::RunInChild([&] {
      halden::set_log_callback(nullptr);  // the fatal line goes to standard error
      c.counter = 0xFFFFFFFFu;
      // Result 2 means the last identity was not handed out, 3 that the next object was created
      // after all. Only an abort passes.
      if (c.init() != 0xFFFFFFFFu) return 2;
      c.init();
      return 3;
    });
    EXPECT_EQ(r.signal, SIGABRT) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
  }
}

// Recording keeps the mirror, replay decodes, nested calls copy bytes.
TEST_F(GxApi, DisplayListsRecordAndReplay) {
  alignas(32) static std::uint8_t inner[128], outer[256];
  EXPECT_FALSE(GXDisplayListIsEmpty());
  // Recording must not leak into the mirror, so both registers changed below are saved and
  // compared afterwards.
  const std::uint32_t cmode0 = __gx->cmode0, genMode = __gx->genMode;
  GXBeginDisplayList(inner, sizeof inner);
  EXPECT_TRUE(GXDisplayListIsEmpty());
  GXSetBlendMode(1, 2, 3, 0);
  GXSetCullMode(3);
  // The blend packet is written at once, while the cull mode is deferred. GXEndDisplayList has to
  // flush it into the list, or the replay further down would not set cull mode 3.
  EXPECT_FALSE(GXDisplayListIsEmpty());
  const std::uint32_t innerSize = GXEndDisplayList();
  EXPECT_EQ(innerSize, 32u);
  // The mirror and the decoded state are as before recording.
  EXPECT_EQ(__gx->cmode0, cmode0);
  EXPECT_EQ(__gx->genMode, genMode);
  EXPECT_EQ(__gx->inDisplayList, 0);
  EXPECT_EQ(g_gxState.blendMode, 0u);

  GXBeginDisplayList(outer, sizeof outer);
  GXSetZMode(true, 1, false);
  GXCallDisplayList(inner, innerSize);
  const std::uint32_t outerSize = GXEndDisplayList();
  // The nested list must appear in the outer one as an unbroken run, padding included.
  EXPECT_TRUE(std::search(outer, outer + outerSize, inner, inner + innerSize) != outer + outerSize);

  GXCallDisplayList(outer, outerSize);
  EXPECT_EQ(g_gxState.blendMode, 1u);
  EXPECT_EQ(g_gxState.blendFacSrc, 2u);
  EXPECT_EQ(g_gxState.cullMode, 3u);
  EXPECT_EQ(g_gxState.depthFunc, 1u);
  // The flag is set only during replay; left on, it would outlive the call.
  EXPECT_FALSE(fifo::g_replayingDisplayList);

  // While recording, even a descriptor the decoder already holds goes into the list.
  alignas(32) static std::uint8_t desc[64];
  GXBeginDisplayList(desc, sizeof desc);
  GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
  const std::uint32_t descSize = GXEndDisplayList();
  // Direct position is value 1 in the field starting at bit 9 of the descriptor, which is 0x200.
  const Bytes cp50 = gxtest::Stream().cp(0x50, 0x200).bytes;
  EXPECT_TRUE(std::search(desc, desc + descSize, cp50.begin(), cp50.end()) != desc + descSize);

  // Little-endian lists from the host side.
  const std::uint8_t le[] = {0x61, 0x0B, 0x00, 0x00, 0x40};  // BP 0x40 = 0x0B
  // Only the word after the opcode is reversed. 0x0B has the enable bit set and 5 in the three
  // bits above it, the depth function.
  GXCallDisplayListLE(le, sizeof le);
  EXPECT_EQ(g_gxState.depthFunc, 5u);
  const int waits = dev.waits;
  GXCallDisplayList(nullptr, 0);
  // Even an empty list drains the commands queued before it.
  EXPECT_GT(dev.waits, waits);
}

// A list larger than its buffer keeps what fitted; a called list that does not
// fit is dropped whole.
TEST_F(GxApi, DisplayListLargerThanItsBuffer) {
  alignas(32) static std::uint8_t small[64], big[96];
  GXBeginDisplayList(small, sizeof small);
  // Each call is two packets of five bytes. After six calls 60 bytes are used, so not even one
  // more packet fits into 64, and none is cut in half.
  for (int i = 0; i < 20; ++i) GXSetTevColor(0, {std::uint8_t(i), 0, 0, 0});  // 200 bytes
  gxtest::captured_log().clear();
  const std::uint32_t size = GXEndDisplayList();
  EXPECT_EQ(size, 64u);
  EXPECT_EQ(gxtest::log_lines_with("overflowed").size(), 1u);
  GXCallDisplayList(small, size);
  // Six whole packet pairs fitted (60 bytes); the padding decodes as no-ops.
  EXPECT_FLOAT_EQ(g_gxState.colorRegs[0][0], 5 / 255.0f);

  GXBeginDisplayList(big, sizeof big);
  GXSetZMode(true, 2, true);
  GXCallDisplayList(small, size);  // fits after the 5-byte packet
  // The first packet and copied list take 5 + 64 = 69 of 96 bytes. Copying part of the second
  // would leave a broken packet at the end.
  GXCallDisplayList(small, size);  // does not fit in the 27 bytes left
  const std::uint32_t bigSize = GXEndDisplayList();
  EXPECT_EQ(bigSize, 96u);
  // A different depth function is decoded first, so the 2 checked below can only come from the
  // replayed list.
  GXSetZMode(true, 6, true);
  GXDrawDone();
  GXCallDisplayList(big, bigSize);
  EXPECT_EQ(g_gxState.depthFunc, 2u);
}

// A list whose draws exceed the staging batch is split and retried.
TEST_F(GxApi, DisplayListReplaySplitsTheStagingBatch) {
  alignas(32) static std::uint8_t list[512];
  // The vertex format is decoded before recording starts, so the draws in the list have a layout
  // to refer to.
  position_format(GX_POS_XY, GX_U8, 0);
  GXFlush();
  GXDrawDone();
  GXBeginDisplayList(list, sizeof list);
  for (int d = 0; d < 4; ++d) {
    GXBegin(GX_POINTS, 0, 10);
    for (int i = 0; i < 10; ++i) GXPosition2u8(std::uint8_t(d), std::uint8_t(i));
    GXEnd();
  }
  const std::uint32_t size = GXEndDisplayList();
  dev.vertexCapacity = 45;  // two draws of 20 bytes per batch
  GXCallDisplayList(list, size);
  // Every draw arrives once: the retry after a split must neither lose one nor repeat those
  // already handed over.
  EXPECT_EQ(dev.draws().size(), 4u);
  EXPECT_GE(dev.splits, 1);

  dev.vertexCapacity = 10;  // not even one draw
  // Cleared beforehand, so the check after the exception shows that unwinding resets the flag too.
  fifo::g_replayingDisplayList = false;
  EXPECT_THROW(GXCallDisplayList(list, size), halden::gfx::StagingCapacityError);
  EXPECT_FALSE(fifo::g_replayingDisplayList);
}

// Pixel formats end at 7: a larger one sends what 7 sends, with a warning.
TEST_F(GxApi, UnsupportedPixelFormatIsTheLast) {
  const Bytes last = capture([] { GXSetPixelFmt(7, 0); });
  // Back to format 0 and drained, because an unchanged format sends nothing; format 8 would
  // otherwise look the same as the 7 just set.
  GXSetPixelFmt(0, 0);
  drain_all();
  const Bytes reserved = capture([] { GXSetPixelFmt(8, 0); });
  EXPECT_FALSE(reserved.empty());
  EXPECT_EQ(reserved, last);
  EXPECT_EQ(gxtest::log_lines_with("GXSetPixelFmt: unsupported pixel format 8").size(), 1u);
}
