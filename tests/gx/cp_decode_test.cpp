/*
 * Feeds single CP register loads through the command stream and compares the decoded fields of the
 * global GX state with values worked out by hand. Each test builds a Stream, runs it, then reads
 * g_gxState, where the decoder leaves its results. The dirty flag and the state epoch tell whether
 * a load counted as a change, so tests clear the flag or save the epoch just before the load they
 * examine. Other tests cover repeated loads, refused array bases and the link between CP and XF
 * matrix indices.
 */
#include <gtest/gtest.h>

#include <functional>

#include "tests/gx/gx_test_device.h"

using namespace halden::gx;
using gxtest::Stream;

namespace {

class CpDecode : public ::testing::Test {
 protected:
  // Runs before each test body, after dev has been constructed, so no test sees GX state left by
  // an earlier one.
  void SetUp() override { gxtest::reset_gx(); }
  gxtest::TestDevice dev;
};

// One load of value into reg, with check run on the state it leaves; name labels failures through
// SCOPED_TRACE.
struct CpCase {
  const char* name;
  std::uint8_t reg;
  std::uint32_t value;
  std::function<void(const GXState&)> check;
};

}  // namespace

TEST_F(CpDecode, RegisterTable) {
  const GXState& s = g_gxState;
  const CpCase cases[] = {
      {"matrix index A selects matrix 9 from 27", 0x30, 27 | 33u << 6 | 36u << 12 | 39u << 18 | 42u << 24,
       [](const GXState& s) {
         // The low six bits are divided by three with the remainder dropped: 27, 28 and 29 give 9.
         // The texture indices in the next six-bit fields are kept undivided, so 33 stays 33.
         EXPECT_EQ(s.currentPnMtx, 9u);
         EXPECT_EQ(s.texGens[0].mtx, 33u);
         EXPECT_EQ(s.texGens[1].mtx, 36u);
         EXPECT_EQ(s.texGens[2].mtx, 39u);
         EXPECT_EQ(s.texGens[3].mtx, 42u);
       }},
      {"28 also selects 9", 0x30, 28, [](const GXState& s) { EXPECT_EQ(s.currentPnMtx, 9u); }},
      {"29 also selects 9", 0x30, 29, [](const GXState& s) { EXPECT_EQ(s.currentPnMtx, 9u); }},
      {"matrix index B", 0x40, 30 | 33u << 6 | 57u << 12 | 60u << 18,
       [](const GXState& s) {
         EXPECT_EQ(s.texGens[4].mtx, 30u);
         EXPECT_EQ(s.texGens[5].mtx, 33u);
         EXPECT_EQ(s.texGens[6].mtx, 57u);
         EXPECT_EQ(s.texGens[7].mtx, 60u);
       }},
      {"descriptor low", 0x50, 1 | 1u << 3 | 3u << 9 | 2u << 11 | 1u << 13 | 3u << 15,
       [](const GXState& s) {
         // Bits 0 to 8 are one-bit matrix index flags, so bit 3 is TEX2MTXIDX and the clear bit 1
         // leaves TEX0MTXIDX at none. Two-bit fields follow from bit 9: position, normal, then the
         // two colours.
         EXPECT_EQ(s.vtxDesc[GX_VA_PNMTXIDX], GX_DIRECT);
         EXPECT_EQ(s.vtxDesc[GX_VA_TEX2MTXIDX], GX_DIRECT);
         EXPECT_EQ(s.vtxDesc[GX_VA_TEX0MTXIDX], GX_NONE);
         EXPECT_EQ(s.vtxDesc[GX_VA_POS], GX_INDEX16);
         EXPECT_EQ(s.vtxDesc[GX_VA_NRM], GX_INDEX8);
         EXPECT_EQ(s.vtxDesc[GX_VA_CLR0], GX_DIRECT);
         EXPECT_EQ(s.vtxDesc[GX_VA_CLR1], GX_INDEX16);
         EXPECT_EQ(s.sourceVtxDesc[GX_VA_POS], GX_INDEX16);
         // Formats run from 0 to 7, so 8 matches none of them after a descriptor change.
         EXPECT_EQ(s.lastVtxFmt, 8u);
       }},
      {"descriptor high", 0x60, 1 | 2u << 2 | 3u << 14,
       [](const GXState& s) {
         // Two bits per texture coordinate: TEX7 sits at bits 14 and 15, where 3 means INDEX16.
         EXPECT_EQ(s.vtxDesc[GX_VA_TEX0], GX_DIRECT);
         EXPECT_EQ(s.vtxDesc[GX_VA_TEX1], GX_INDEX8);
         EXPECT_EQ(s.vtxDesc[GX_VA_TEX7], GX_INDEX16);
         EXPECT_EQ(s.sourceVtxDesc[GX_VA_TEX7], GX_INDEX16);
       }},
      {"group 0: NBT3 from bit 31", 0x72, 1u << 31 | 1 | 4u << 1 | 12u << 4 | 3u << 10,
       [](const GXState& s) {
         // The register's low digit picks the format, here 0x72 for format 2. Bit 9 stays clear,
         // so bit 31 alone must yield NBT3.
         const auto& f = s.vtxFmts[2];
         EXPECT_EQ(f[GX_VA_POS].cnt, 1u);
         EXPECT_EQ(f[GX_VA_POS].type, GX_F32);
         EXPECT_EQ(f[GX_VA_POS].frac, 12);
         EXPECT_EQ(f[GX_VA_NRM].cnt, GX_NRM_NBT3);
         EXPECT_EQ(f[GX_VA_NRM].type, GX_S16);
         EXPECT_EQ(f[GX_VA_NRM].frac, 14);  // from the type, not the packet
       }},
      {"group 0: NBT from bit 9", 0x70, 1u << 9 | 4u << 10,
       [](const GXState& s) {
         EXPECT_EQ(s.vtxFmts[0][GX_VA_NRM].cnt, GX_NRM_NBT);
         EXPECT_EQ(s.vtxFmts[0][GX_VA_NRM].frac, 0);  // F32
       }},
      {"group 0: colours and tex0", 0x71, 1u << 13 | 5u << 14 | 2u << 18 | 1u << 21 | 3u << 22 | 7u << 25,
       [](const GXState& s) {
         const auto& f = s.vtxFmts[1];
         EXPECT_EQ(f[GX_VA_CLR0].cnt, 1u);
         EXPECT_EQ(f[GX_VA_CLR0].type, GX_RGBA8);
         EXPECT_EQ(f[GX_VA_CLR1].cnt, 0u);
         EXPECT_EQ(f[GX_VA_CLR1].type, GX_RGBX8);
         EXPECT_EQ(f[GX_VA_TEX0].cnt, 1u);
         EXPECT_EQ(f[GX_VA_TEX0].type, GX_S16);
         EXPECT_EQ(f[GX_VA_TEX0].frac, 7);
       }},
      {"group 1", 0x83, 1 | 2u << 1 | 3u << 4 | 1u << 9 | 3u << 10 | 5u << 13 | 1u << 18 | 4u << 19 | 9u << 22 | 1u << 27 | 1u << 28,
       [](const GXState& s) {
         const auto& f = s.vtxFmts[3];
         EXPECT_EQ(f[GX_VA_TEX1].cnt, 1u);
         EXPECT_EQ(f[GX_VA_TEX1].type, 2u);
         EXPECT_EQ(f[GX_VA_TEX1].frac, 3);
         EXPECT_EQ(f[GX_VA_TEX2].type, 3u);
         EXPECT_EQ(f[GX_VA_TEX2].frac, 5);
         EXPECT_EQ(f[GX_VA_TEX3].cnt, 1u);
         EXPECT_EQ(f[GX_VA_TEX3].type, 4u);
         EXPECT_EQ(f[GX_VA_TEX3].frac, 9);
         // TEX4 is split across registers: count and type are bits 27 and 28 to 30 here, while its
         // fraction is in group 2.
         EXPECT_EQ(f[GX_VA_TEX4].cnt, 1u);
         EXPECT_EQ(f[GX_VA_TEX4].type, 1u);
       }},
      {"group 2", 0x97, 11 | 1u << 5 | 2u << 6 | 4u << 9 | 3u << 15 | 6u << 18 | 1u << 23 | 1u << 24 | 31u << 27,
       [](const GXState& s) {
         const auto& f = s.vtxFmts[7];
         EXPECT_EQ(f[GX_VA_TEX4].frac, 11);
         EXPECT_EQ(f[GX_VA_TEX5].cnt, 1u);
         EXPECT_EQ(f[GX_VA_TEX5].type, 2u);
         EXPECT_EQ(f[GX_VA_TEX5].frac, 4);
         EXPECT_EQ(f[GX_VA_TEX6].type, 3u);
         EXPECT_EQ(f[GX_VA_TEX6].frac, 6);
         EXPECT_EQ(f[GX_VA_TEX7].cnt, 1u);
         EXPECT_EQ(f[GX_VA_TEX7].type, 1u);
         // The fraction fills bits 27 to 31, so 31 checks that the top bit survives the shift.
         EXPECT_EQ(f[GX_VA_TEX7].frac, 31);
       }},
      {"stride keeps the low byte", 0xB2, 0x1234,
       [](const GXState& s) { EXPECT_EQ(s.arrays[GX_VA_CLR0].stride, 0x34); }},
  };
  for (const CpCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases share register 0x30, so each starts from a reset rather than from the previous
    // case's state.
    gxtest::reset_gx();
    g_gxState.stateDirty = false;
    const u32 epoch = s.stateEpoch;
    gxtest::run(Stream().cp(c.reg, c.value));
    c.check(s);
    EXPECT_TRUE(s.stateDirty);
    EXPECT_NE(s.stateEpoch, epoch);
  }
}

// Repeats of cached registers neither dirty the state nor draw an epoch; the
// first load after init is decoded even when it carries 0.
TEST_F(CpDecode, CacheSkipsRepeatsButNotTheFirstLoad) {
  for (std::uint8_t reg : {0x30, 0x40, 0x50, 0x60, 0x70, 0x85, 0x97}) {
    SCOPED_TRACE(reg);
    g_gxState.stateDirty = false;
    u32 epoch = g_gxState.stateEpoch;
    gxtest::run(Stream().cp(reg, 0));
    EXPECT_TRUE(g_gxState.stateDirty);
    EXPECT_NE(g_gxState.stateEpoch, epoch);
    // The first load set the flag; clearing it lets the next check see the repeat alone.
    g_gxState.stateDirty = false;
    epoch = g_gxState.stateEpoch;
    gxtest::run(Stream().cp(reg, 0));
    EXPECT_FALSE(g_gxState.stateDirty);
    EXPECT_EQ(g_gxState.stateEpoch, epoch);
  }
  // Strides compare against the stored stride instead of the cache.
  gxtest::run(Stream().cp(0xB0, 12));
  // The first stride load may dirty the state, so the flag is cleared before the repeat of 12.
  g_gxState.stateDirty = false;
  gxtest::run(Stream().cp(0xB0, 12));
  EXPECT_FALSE(g_gxState.stateDirty);
}

TEST_F(CpDecode, ArrayBaseRegistersAreRefusedEveryTime) {
  const auto before = g_gxState.arrays;
  gxtest::run(Stream().cp(0xA3, 0x01234560).cp(0xA3, 0x01234560));
  // Two identical loads must log two lines, so the refusal is not swallowed as a repeat.
  EXPECT_EQ(gxtest::log_lines_with("CP_REG_ARRAYBASE_ID is not supported on Halden. Use "
                                   "GX_LOAD_HALDEN_ARRAYBASE instead.").size(), 2u);
  for (unsigned a = 0; a < GX_VA_MAX_ATTR; ++a) EXPECT_EQ(g_gxState.arrays[a].data, before[a].data);
}

// A CP matrix-index load forgets the XF shadow of 0x1018, so the same value sent
// through XF afterwards is applied again.
TEST_F(CpDecode, MatrixIndexInvalidatesTheXfShadow) {
  gxtest::run(Stream().xf(0x1018, {6}));
  gxtest::run(Stream().cp(0x30, 27));
  EXPECT_EQ(g_gxState.currentPnMtx, 9u);
  g_gxState.stateDirty = false;
  gxtest::run(Stream().xf(0x1018, {6}));
  // 6 / 3 = 2. Had the shadow still held 6, this load would pass for a repeat and the matrix would
  // stay at 9.
  EXPECT_EQ(g_gxState.currentPnMtx, 2u);
  EXPECT_TRUE(g_gxState.stateDirty);
}
