/*
 * Checks the defaults of a newly built GX state, the epoch counter, how a register write marks the
 * state changed, and the names the log formatter prints. The defaults and epoch tests build their
 * own GXState, while the register test goes through the global state and needs a device installed
 * and a reset first.
 */
#include <gtest/gtest.h>

#include "halden/gfx/gx_state.h"
#include "tests/gx/gx_test_device.h"

using namespace halden::gx;

// What a draw sees before GXInit programs anything.
TEST(GXState, StartsInTheConsolesPowerOnState) {
  const GXState s;
  EXPECT_EQ(s.logicalViewport, (halden::webgpu::Viewport{0, 0, 640, 480, 0, 1}));
  EXPECT_EQ(s.renderViewport, (halden::webgpu::Viewport{0, 0, 640, 480, 0, 1}));
  EXPECT_EQ(s.logicalScissor, (halden::gfx::ClipRect{0, 0, 640, 480}));
  EXPECT_EQ(s.renderScissor, (halden::gfx::ClipRect{0, 0, 640, 480}));
  EXPECT_EQ(s.cullMode, 2u);
  EXPECT_EQ(s.depthFunc, 3u);
  EXPECT_TRUE(s.depthTest);
  EXPECT_TRUE(s.depthUpdate);
  EXPECT_EQ(s.blendMode, 0u);
  EXPECT_EQ(s.blendFacSrc, 4u);
  EXPECT_EQ(s.blendFacDst, 5u);
  for (const TevStage& t : s.tevStages) {
    EXPECT_EQ(t.colorPass.a, 15u);
    EXPECT_EQ(t.colorPass.d, 15u);
    EXPECT_EQ(t.alphaPass.a, 7u);
    EXPECT_EQ(t.alphaPass.d, 7u);
    EXPECT_EQ(t.texCoordId, 0xFFu);
    EXPECT_EQ(t.texMapId, 0xFFu);
    EXPECT_EQ(t.channelId, 0xFFu);
    EXPECT_TRUE(t.colorOp.clamp);
  }
  for (unsigned i = 0; i < 8; ++i) {
    EXPECT_EQ(s.texGens[i].type, 1u);
    EXPECT_EQ(s.texGens[i].src, 4 + i);
    EXPECT_EQ(s.texGens[i].mtx, 60u);
    EXPECT_EQ(s.texGens[i].postMtx, 125u);
  }
  // The top byte is set although a register write carries 24 bits of value, so a first write of
  // zero still differs from this.
  EXPECT_EQ(s.bpRegs[0], 0xFF000000u);
  EXPECT_EQ(s.bpRegs[0xFE], 0xFFFFFFu);
  // An opcode names its format in three bits, 0 to 7, so 8 matches none of them.
  EXPECT_EQ(s.lastVtxFmt, 8u);
  EXPECT_EQ(s.clearDepth, 0xFFFFFFu);
  EXPECT_EQ(s.clearColor[3], 1.0f);
  EXPECT_EQ(s.fog.b, 0.5f);
  EXPECT_EQ(s.fog.bMagnitude, 1u);
  EXPECT_EQ(s.alphaCompare.comp0, 7u);
  EXPECT_EQ(s.colorChannelConfig[0].attnFn, 2u);
  EXPECT_TRUE(s.arrays[GX_VA_POS].littleEndian);
  EXPECT_EQ(s.boundingBox.left, 1023);
  EXPECT_EQ(s.tevSwapTable[2].red, 1u);
  EXPECT_EQ(s.tevSwapTable[2].alpha, 3u);
  EXPECT_TRUE(s.stateDirty);
}

// Building a GXState draws one epoch, so the calls around it get a and a + 2. Another state built
// in between would break the exact numbers.
TEST(GXState, EpochsIncreaseAndEveryRecordDrawsItsOwn) {
  const u32 a = next_gx_state_epoch();
  const GXState s;
  EXPECT_GT(a, 0u);
  EXPECT_EQ(s.stateEpoch, a + 1);
  EXPECT_EQ(next_gx_state_epoch(), a + 2);
}

TEST(GXState, FirstGenModeWriteOfZeroCountsAsAChange) {
  gxtest::TestDevice dev;
  gxtest::reset_gx();
  // A new state starts dirty, so the flag is cleared to show that the write sets it.
  g_gxState.stateDirty = false;
  const u32 epoch = g_gxState.stateEpoch;
  gxtest::run(gxtest::Stream().bp(0x00, 0));
  EXPECT_TRUE(g_gxState.stateDirty);
  EXPECT_NE(g_gxState.stateEpoch, epoch);
  // The register holds the stage count less one, so zero means one stage.
  EXPECT_EQ(g_gxState.numTevStages, 1);
}

// Values that several GX names share print those names joined by a bar, and a value without a name
// prints as its type and number.
TEST(GXState, EnumNamesForLogs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {fmt::format("{}", GX_VA_PNMTXIDX), "GX_VA_PNMTXIDX"},
      {fmt::format("{}", GX_VA_TEX7), "GX_VA_TEX7"},
      {fmt::format("{}", GX_VA_NBT), "GX_VA_NBT"},
      {fmt::format("{}", GXAttr(26)), "GXAttr(26)"},
      {fmt::format("{}", GX_VA_NULL), "GX_VA_NULL"},
      {fmt::format("{}", GXCompType(3)), "GX_S16|GX_RGBA4"},
      {fmt::format("{}", GXCompType(5)), "GX_RGBA8"},
      {fmt::format("{}", GXCompType(6)), "GXCompType(6)"},
      {fmt::format("{}", GXCompCnt(1)), "GX_POS_XYZ|GX_NRM_NBT|GX_CLR_RGBA|GX_TEX_ST"},
      {fmt::format("{}", GXCompCnt(2)), "GX_NRM_NBT3"},
      {fmt::format("{}", GXCompCnt(3)), "GXCompCnt(3)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}
