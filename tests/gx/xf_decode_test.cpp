/*
 * Builds XF loads as raw stream bytes, runs them through gxtest::run and compares the resulting
 * fields of g_gxState. Matrix and light memory, the registers from 0x1000 up and indexed loads
 * from a host array each have their own tests. The state is global, so the fixture resets it
 * before a test and the tables that loop over cases reset it again for each case. Dirty flags are
 * cleared by hand just before a load whose effect on them is checked.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>

#include "halden/host_memory.h"
#include "tests/gx/gx_test_device.h"

using namespace halden::gx;
using gxtest::Stream;

namespace {

// The device is a member, so it already exists when SetUp resets the state, and each test gets a
// new one.
class XfDecode : public ::testing::Test {
 protected:
  void SetUp() override { gxtest::reset_gx(); }
  gxtest::TestDevice dev;
};

// Word i holds first + i, so a value names its own position: after seq(12, 1) the last word,
// element [2][3] of a 3x4 matrix, is 12.
std::vector<float> seq(unsigned n, float first) {
  std::vector<float> v;
  for (unsigned i = 0; i < n; ++i) v.push_back(first + float(i));
  return v;
}

struct XfCase {
  const char* name;
  std::uint16_t addr;
  std::vector<std::uint32_t> words;
  std::function<void(const GXState&)> check;
};

// Keeps the bit pattern, as XF words carry raw floats: 1.0f becomes 0x3F800000, where a numeric
// conversion would send 1.
std::vector<std::uint32_t> bits_of(const std::vector<float>& f) {
  std::vector<std::uint32_t> w;
  for (float x : f) w.push_back(std::bit_cast<std::uint32_t>(x));
  return w;
}

}  // namespace

// The worked example: 10 00 00 10 18 00 00 00 1B sets matrix 9 and is 9 bytes.
TEST_F(XfDecode, WorkedExampleSelectsMatrixNine) {
  // Opcode 0x10, a 16-bit length minus one (0), the address 0x1018, then one data word. 0x1B is
  // 27, a row index, and at three rows per matrix that selects matrix 9.
  const std::vector<std::uint8_t> bytes = {0x10, 0x00, 0x00, 0x10, 0x18, 0x00, 0x00, 0x00, 0x1B};
  EXPECT_EQ(gxtest::run(bytes), 9u);
  EXPECT_EQ(g_gxState.currentPnMtx, 9u);
}

TEST_F(XfDecode, MemoryTransfers) {
  const XfCase cases[] = {
      {"position matrix 3", 0x024, bits_of(seq(12, 1)),
       [](const GXState& s) {
         // Twelve words per matrix: 0x024 is 36, so the load starts at matrix 3.
         EXPECT_EQ(s.pnMtx[3].pos[0][0], 1.0f);
         EXPECT_EQ(s.pnMtx[3].pos[2][3], 12.0f);
       }},
      {"texture matrix 1, two rows", 0x084, bits_of(seq(8, 1)),
       [](const GXState& s) {
         // Texture matrices start at 0x078, so 0x084 is 12 words in, matrix 1. Eight words fill
         // rows 0 and 1; row 2 keeps the zeros of the reset.
         EXPECT_EQ(s.texMtxs[1][1][3], 8.0f);
         EXPECT_EQ(s.texMtxs[1][2][0], 0.0f);
       }},
      {"normal matrix 2", 0x412, bits_of(seq(9, 1)),
       [](const GXState& s) {
         // Normal matrices have three words per row and nine per matrix: 0x412 is 18 past 0x400,
         // matrix 2. The fourth word therefore opens row 1, and column 3 is never sent.
         EXPECT_EQ(s.pnMtx[2].nrm[0][2], 3.0f);
         EXPECT_EQ(s.pnMtx[2].nrm[1][0], 4.0f);
         EXPECT_EQ(s.pnMtx[2].nrm[2][2], 9.0f);
         EXPECT_EQ(s.pnMtx[2].nrm[0][3], 0.0f);
       }},
      {"post-transform matrix 19", 0x5E4, bits_of(seq(12, 1)),
       [](const GXState& s) { EXPECT_EQ(s.postTexMtxs[19][2][3], 12.0f); }},
      {"light 0 position z and direction", 0x60C, bits_of({3, 4, 5, 6}),
       [](const GXState& s) {
         // A light takes 16 words. Offset 12 is the last position word, and the direction follows
         // at 13 to 15, so one load spans both fields.
         EXPECT_EQ(s.lights[0].pos[2], 3.0f);
         EXPECT_EQ(s.lights[0].dir[0], 4.0f);
         EXPECT_EQ(s.lights[0].dir[2], 6.0f);
         EXPECT_TRUE(s.lightsDirty);
       }},
      {"light colour", 0x613, {0xFF800000},
       [](const GXState& s) {
         // 0x613 is word 3 of light 1. The colour is packed with red in the top byte: 0xFF gives
         // 1.0 and 0x80 gives 128/255.
         EXPECT_EQ(s.lights[1].color[0], 1.0f);
         EXPECT_NEAR(s.lights[1].color[1], 0.50196f, 1e-5);
         EXPECT_EQ(s.lights[1].color[2], 0.0f);
         EXPECT_EQ(s.lights[1].color[1], 128.0f * (1.0f / 255.0f));
       }},
      {"light attenuation", 0x674, bits_of({1, 2, 3, 4, 5, 6}),
       [](const GXState& s) {
         // 0x674 is word 4 of light 7; three angle terms come first, then three distance terms.
         EXPECT_EQ(s.lights[7].cosAtt[0], 1.0f);
         EXPECT_EQ(s.lights[7].distAtt[2], 6.0f);
       }},
  };
  for (const XfCase& c : cases) {
    SCOPED_TRACE(c.name);
    gxtest::reset_gx();
    // Without clearing both flags, a value left by the reset could satisfy the checks below.
    g_gxState.stateDirty = false;
    g_gxState.lightsDirty = false;
    gxtest::run(Stream().xf(c.addr, c.words));
    c.check(g_gxState);
    EXPECT_TRUE(g_gxState.stateDirty);
  }
}

TEST_F(XfDecode, RefusedShapesChangeNothingAndSayWhy) {
  // Each shape breaks one rule: a start inside a matrix (0x025, 0x501), a length that is not a
  // whole accepted shape (4 or 8 words), or a light load whose offset 14 plus 4 words passes the
  // 16-word end.
  struct Refused {
    std::uint16_t addr;
    unsigned count;
    const char* message;
  } cases[] = {
      {0x025, 12, "XF: PosMtx sub-copy unsupported: offs=1, len=12"},
      {0x078, 4, "XF TexMtx sub-copy unsupported: offs=0, len=4"},
      {0x400, 8, "XF: NrmMtx sub-copy unsupported: offs=0, len=8"},
      {0x501, 12, "XF: PTTexMtx sub-copy unsupported: offs=1, len=12"},
      {0x60E, 4, "XF: Light copy that crosses across light boundaries unsupported: offs=14, len=4"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.message);
    gxtest::reset_gx();
    const GXState before = g_gxState;
    g_gxState.stateDirty = false;
    gxtest::run(Stream().xf(c.addr, bits_of(seq(c.count, 1))));
    // The messages differ from case to case, so one match means this load was reported exactly
    // once.
    EXPECT_EQ(gxtest::log_lines_with(c.message).size(), 1u);
    EXPECT_FALSE(g_gxState.stateDirty);
    EXPECT_EQ(g_gxState.pnMtx[2].pos, before.pnMtx[2].pos);
    EXPECT_EQ(g_gxState.lights[0].pos, before.lights[0].pos);
  }
}

TEST_F(XfDecode, RegisterTable) {
  const XfCase cases[] = {
      {"0x1000", 0x1000, {0xABCD}, [](const GXState& s) { EXPECT_EQ(s.xfReg1000, 0xABCDu); }},
      {"channels", 0x1009, {0x102}, [](const GXState& s) { EXPECT_EQ(s.numChans, 2); }},
      {"ambient 0 into both", 0x100A, {0xFF000080},
       [](const GXState& s) {
         // One register feeds two channel states, colour at index n and alpha at n + 2, so ambient
         // 0 shows up in both 0 and 2.
         EXPECT_EQ(s.colorChannelState[0].ambColor[0], 1.0f);
         EXPECT_EQ(s.colorChannelState[2].ambColor[3], 128.0f / 255.0f);
       }},
      {"material 1 into both", 0x100D, {0x00FF0000},
       [](const GXState& s) {
         EXPECT_EQ(s.colorChannelState[1].matColor[1], 1.0f);
         EXPECT_EQ(s.colorChannelState[3].matColor[1], 1.0f);
       }},
      {"channel control ALPHA1", 0x1011, {1 | 2 | 0x5u << 2 | 1u << 6 | 2u << 7 | 3u << 9 | 0x9u << 11},
       [](const GXState& s) {
         // The light mask is split: the low nibble 5 sits at bit 2 and the high nibble 9 at bit
         // 11, which join to 0x95.
         const auto& c = s.colorChannelConfig[3];
         EXPECT_EQ(c.matSrc, 1u);
         EXPECT_TRUE(c.lightingEnabled);
         EXPECT_EQ(c.ambSrc, 1u);
         EXPECT_EQ(c.diffFn, 2u);
         EXPECT_EQ(c.attnFn, 1u);  // 3 = spot
         EXPECT_EQ(s.colorChannelState[3].lightMask, 0x95u);
       }},
      {"attenuation 1 is specular", 0x100E, {1u << 9},
       [](const GXState& s) { EXPECT_EQ(s.colorChannelConfig[0].attnFn, 0u); }},
      {"attenuation 0 is none like 2", 0x100E, {0},
       [](const GXState& s) { EXPECT_EQ(s.colorChannelConfig[0].attnFn, 2u); }},
      {"dual texture transform", 0x1012, {1}, [](const GXState& s) { EXPECT_EQ(s.dualTexTran, 1u); }},
      {"matrix index B", 0x1019, {30 | 33u << 6 | 36u << 12 | 60u << 18},
       [](const GXState& s) {
         // Six bits per generator, starting with generator 4 in the lowest field; the field at bit
         // 18 belongs to generator 7.
         EXPECT_EQ(s.texGens[4].mtx, 30u);
         EXPECT_EQ(s.texGens[7].mtx, 60u);
       }},
      {"texgen count", 0x103F, {3}, [](const GXState& s) { EXPECT_EQ(s.numTexGens, 3); }},
      {"emboss generator with bump 3", 0x1041, {1u << 4 | 3u << 15 | 1u << 2},
       [](const GXState& s) {
         // Bump types start at 2, so light 3 gives 5. Bit 2 set selects the other input form,
         // hence false.
         EXPECT_EQ(s.texGens[1].type, 5u);
         EXPECT_FALSE(s.texGens[1].inputFormAB11);
       }},
      {"source row 2 is colour 0", 0x1042, {2u << 7 | 2},
       [](const GXState& s) {
         EXPECT_EQ(s.texGens[2].src, 19u);
         EXPECT_EQ(s.texGens[2].type, 0u);
         EXPECT_TRUE(s.texGens[2].inputFormAB11);
       }},
      {"colour strip, row 12 is tex 7", 0x1043, {2u << 4 | 12u << 7},
       [](const GXState& s) {
         // Texture coordinate rows start at 5 and their source numbers at 4, so row 12 becomes 11.
         EXPECT_EQ(s.texGens[3].type, 10u);
         EXPECT_EQ(s.texGens[3].src, 11u);
       }},
      {"row 13 leaves the source", 0x1044, {13u << 7 | 5u << 4},
       [](const GXState& s) {
         // Row 13 names no source, so the 8 is what the reset gave generator 4.
         EXPECT_EQ(s.texGens[4].src, 8u);
         EXPECT_EQ(s.texGens[4].type, 1u);
       }},
      {"post matrix", 0x1057, {7 | 1u << 8},
       [](const GXState& s) {
         // The low bits give 7, stored with 0x40 added; bit 8 is the normalize flag.
         EXPECT_EQ(s.texGens[7].postMtx, 0x47u);
         EXPECT_TRUE(s.texGens[7].normalize);
       }},
  };
  for (const XfCase& c : cases) {
    SCOPED_TRACE(c.name);
    gxtest::reset_gx();
    gxtest::run(Stream().xf(c.addr, c.words));
    c.check(g_gxState);
  }
}

TEST_F(XfDecode, ShadowSkipsRepeatsExceptViewportAndProjection) {
  gxtest::run(Stream().xf(0x1009, {2}));
  g_gxState.stateDirty = false;
  const u32 epoch = g_gxState.stateEpoch;
  gxtest::run(Stream().xf(0x1009, {2}).xf(0x1012, {0}).xf(0x1012, {0}));
  EXPECT_TRUE(g_gxState.stateDirty);  // 0x1012 was unknown, so its first load counts
  g_gxState.stateDirty = false;
  gxtest::run(Stream().xf(0x1012, {0}));
  EXPECT_FALSE(g_gxState.stateDirty);
  EXPECT_NE(g_gxState.stateEpoch, epoch);

  // The same viewport twice is mapped twice: each pushes a scissor command.
  dev.commands.clear();
  gxtest::run(Stream().xf(0x101A, {std::bit_cast<std::uint32_t>(320.0f)}));
  gxtest::run(Stream().xf(0x101A, {std::bit_cast<std::uint32_t>(320.0f)}));
  int scissors = 0;
  for (const auto& c : dev.commands) scissors += c.kind == gxtest::Command::Scissor;
  EXPECT_EQ(scissors, 2);
}

TEST_F(XfDecode, ViewportBecomesTheLogicalViewport) {
  // GXSetViewport(10, 20, 300, 200, 0, 1): scale and offset as the API encodes them.
  const float sx = 150, sy = -100, sz = 16777215, ox = 10 + 150 + 340, oy = 20 + 100 + 340,
              oz = 16777215;
  // Width is 2 * 150 and height -2 * -100. Left is 500 - 150 - 340 = 10 and top 460 - 100 - 340 =
  // 20. Depth is divided by 2^24, so zfar stays just below 1.
  gxtest::run(Stream().xff(0x101A, {sx, sy, sz, ox, oy, oz}));
  const auto& v = g_gxState.logicalViewport;
  EXPECT_EQ(v.left, 10.0f);
  EXPECT_EQ(v.top, 20.0f);
  EXPECT_EQ(v.width, 300.0f);
  EXPECT_EQ(v.height, 200.0f);
  EXPECT_EQ(v.znear, 0.0f);
  EXPECT_EQ(v.zfar, 16777215.0f / 16777216.0f);
}

TEST_F(XfDecode, ProjectionIsRebuiltOnceAfterTheLastWord) {
  gxtest::run(Stream().xff(0x1020, {1.5f, 0.25f, 2.0f, 0.5f, -1.0f, -2.0f}).xf(0x1026, {0}));
  // A reference into the global state, so the checks after the second load see the rebuilt matrix.
  const auto& m = g_gxState.proj;
  EXPECT_EQ(m[0][0], 1.5f);
  EXPECT_EQ(m[0][2], 0.25f);
  EXPECT_EQ(m[1][1], 2.0f);
  EXPECT_EQ(m[1][2], 0.5f);
  EXPECT_EQ(m[2][2], -1.0f);
  EXPECT_EQ(m[2][3], -2.0f);
  EXPECT_EQ(m[3][2], -1.0f);
  EXPECT_EQ(m[3][3], 0.0f);
  // Only the type word is sent again; the six parameters come from the earlier load. Orthographic
  // moves the two offsets from column 2 to column 3, and the old entries must become zero.
  gxtest::run(Stream().xf(0x1026, {1}));
  EXPECT_EQ(m[0][3], 0.25f);
  EXPECT_EQ(m[1][3], 0.5f);
  EXPECT_EQ(m[3][3], 1.0f);
  EXPECT_EQ(m[3][2], 0.0f);
  EXPECT_EQ(m[0][2], 0.0f);
}

TEST_F(XfDecode, WidePerspectiveWidening) {
  // Both orthographic cases have the ratio 1.78 and differ only in height, 2 / p2, so the height
  // alone decides between them.
  struct Case {
    float p0, p2;
    std::uint32_t type;
    bool widened;
  } cases[] = {
      {1.0f, 1.778f, 0, true},
      {1.0f, 1.333f, 0, false},   // ratio below 1.68
      {0.01f / 1.78f, 0.01f, 1, true},   // orthographic, h = 200
      {0.02f / 1.78f, 0.02f, 1, false},  // orthographic, h = 100
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p2);
    gxtest::reset_gx();
    // Has to be set after the reset and before the load, because the load computes the widening.
    fifo::g_widePerspectiveAspect = 2.37f;
    gxtest::run(Stream().xff(0x1020, {c.p0, 0, c.p2, 0, 0, 0}).xf(0x1026, {c.type}));
    const float w = c.widened ? (c.p2 / c.p0) / 2.37f : 1.0f;
    EXPECT_EQ(fifo::g_qxmProjWiden, w);
    EXPECT_EQ(g_gxState.proj[0][0], c.p0 * w);
  }
  EXPECT_NEAR((1.778f / 1.0f) / 2.37f, 0.7502f, 1e-4);
}

TEST_F(XfDecode, IndexedLoadsReadTheirArrayAndRefuseShortOnes) {
  // Stored byte-swapped because arrays are read as big-endian. Element i of matrix m is m * 100 +
  // i, so a loaded value tells which index it came from.
  static float matrices[6][12];
  for (unsigned m = 0; m < 6; ++m)
    for (unsigned i = 0; i < 12; ++i)
      matrices[m][i] = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<std::uint32_t>(float(m * 100 + i))));
  register_renderer_memory(matrices, sizeof matrices);
  // Array 21 (position matrices), index 5, 12 words into position matrix 1 (address 12).
  gxtest::run(Stream().array_base(GX_POS_MTX_ARRAY - GX_VA_POS, matrices, 280, false).cp(0xB0 + 12, 48)
                  .u8(0x20).u32(5u << 16 | 11u << 12 | 12));
  // Index 5 covers bytes 240 to 288 of an array declared as 280 long. The load is refused whole,
  // although its first 40 bytes would fit.
  EXPECT_EQ(gxtest::log_lines_with("Skipping indexed XF load with invalid source array: array=21 "
                                   "idx=5 stride=48 offset=240 bytes=48 size=280 dst=0x000C").size(),
            1u);
  EXPECT_EQ(fifo::g_qxmAudit.xfskip, 1u);
  EXPECT_EQ(g_gxState.pnMtx[1].pos[0][0], 0.0f);
  // Index 4 ends at byte 240, inside the declared size, so the same destination now receives 400
  // to 411.
  gxtest::run(Stream().u8(0x20).u32(4u << 16 | 11u << 12 | 12));
  EXPECT_EQ(g_gxState.pnMtx[1].pos[0][0], 400.0f);
  EXPECT_EQ(g_gxState.pnMtx[1].pos[2][3], 411.0f);
  unregister_renderer_memory(matrices);
}

// A load that starts in matrix memory never reaches the registers, even when it
// runs past 0x1000; an address between the ranges changes nothing at all.
TEST_F(XfDecode, LoadsBelowTheRegistersWriteNoRegister) {
  g_gxState.stateDirty = false;
  // The second word of the first load would fall on 0x1000, the first register.
  gxtest::run(Stream().xf(0x0FFF, {0, 2}).xf(0x0200, {1, 2, 3}));
  EXPECT_EQ(g_gxState.numChans, 0);
  EXPECT_FALSE(g_gxState.stateDirty);
  EXPECT_EQ(g_gxState.xfRegsKnown[0], 0u);
}
