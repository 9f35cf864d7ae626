/*
 * Checks how logical viewports and scissors become render-target coordinates, and when the results
 * are pushed to the device. The tests set sizes on a fake device, write or set logical state in
 * the global g_gxState, then read back the mapped rectangles, the dirty flag and the recorded
 * commands. Because that state is shared, it is reset before use. The last test covers a separate
 * lookup, from a guest texture address to the texel it falls on.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "halden/gfx/logical_render_state.h"
#include "halden/window/window.h"
#include "tests/gx/gx_test_device.h"
#include "tests/support/process.h"

using namespace halden::gx;
using halden::gfx::ClipRect;
using halden::webgpu::Viewport;

namespace {

class RenderState : public ::testing::Test {
 protected:
  void SetUp() override { gxtest::reset_gx(); }
  // Logical size first, then render size; their ratio is the scale the mapping applies.
  void sizes(std::uint32_t lw, std::uint32_t lh, std::uint32_t rw, std::uint32_t rh) {
    dev.fbWidth = lw;
    dev.fbHeight = lh;
    dev.renderWidth = rw;
    dev.renderHeight = rh;
  }
  gxtest::TestDevice dev;
};

}  // namespace

TEST_F(RenderState, Mapping) {
  // In the 1000x750 case the scale is 1.5625. The scissor's left edge 1 maps to 1.56 and rounds
  // down to 1, its right edge 11 maps to 17.19 and rounds up to 18, so the width is 17. An empty
  // scissor ends up with zero size at the target's far corner.
  struct Case {
    const char* name;
    std::uint32_t lw, lh, rw, rh, policy;
    int offX;
    Viewport vp;
    ClipRect scissor;
    Viewport wantVp;
    ClipRect wantScissor;
  } cases[] = {
      {"policy 2 is identity", 640, 480, 1280, 960, 2, 0, {10, 20, 300, 200, 0, 1}, {5, 5, 100, 100},
       {10, 20, 300, 200, 0, 1}, {5, 5, 100, 100}},
      {"double size", 640, 480, 1280, 960, 0, 0, {0, 0, 640, 480, 0, 1}, {0, 0, 640, 480},
       {0, 0, 1280, 960, 0, 1}, {0, 0, 1280, 960}},
      {"scissor covers every touched pixel", 640, 480, 1000, 750, 0, 0, {0, 0, 640, 480, 0, 1},
       {1, 1, 10, 10}, {0, 0, 1000, 750, 0, 1}, {1, 1, 17, 17}},
      {"scissor box offset", 640, 480, 640, 480, 0, 100, {100, 0, 640, 480, 0, 1}, {100, 0, 640, 480},
       {0, 0, 640, 480, 0, 1}, {0, 0, 640, 480}},
      {"empty scissor", 640, 480, 1280, 960, 0, 0, {0, 0, 640, 480, 0, 1}, {0, 0, 0, 480},
       {0, 0, 1280, 960, 0, 1}, {1280, 960, 0, 0}},
      {"zero render size leaves coordinates", 640, 480, 0, 0, 0, 0, {1, 2, 3, 4, 0, 1}, {0, 0, 10, 10},
       {1, 2, 3, 4, 0, 1}, {0, 0, 0, 0}},
      {"offset by a multiple of 1024 is found", 640, 480, 640, 480, 0, 0, {1024, 0, 640, 480, 0, 1},
       {1024, 0, 640, 480}, {0, 0, 640, 480, 0, 1}, {0, 0, 640, 480}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one global state, so it is reset to keep one case's values out of the next.
    gxtest::reset_gx();
    sizes(c.lw, c.lh, c.rw, c.rh);
    g_gxState.viewportPolicy = c.policy;
    g_gxState.scissorBoxOffsetX = c.offX;
    g_gxState.logicalViewport = c.vp;
    g_gxState.logicalScissor = c.scissor;
    const MappedRenderState m = map_logical_render_state();
    EXPECT_EQ(m.viewport, c.wantVp);
    EXPECT_EQ(m.scissor, c.wantScissor);
  }
}

TEST_F(RenderState, ScissorCandidates) {
  std::uint32_t n = 0;
  // The scissor bounds are inclusive: 739 + 1 - 100 gives the exclusive end 640.
  auto r = detail::compute_scissor_ranges(100, 739, 100, 640, n);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(r[0].shift, 100);
  EXPECT_EQ(r[0].start, 0);
  EXPECT_EQ(r[0].end, 640);
  // Shifts step by 1024 and a window spans 640 pixels. The one at -2048 reaches -1409 and so sees
  // -2000, while one at 3072 would start past 3000.
  r = detail::compute_scissor_ranges(-2000, 3000, 0, 640, n);
  EXPECT_EQ(n, 5u);  // windows at -2048 .. 2048 each see part of it
  EXPECT_EQ(r[0].shift, -2048);
}

TEST_F(RenderState, RenderViewportAndScissorPush) {
  set_render_viewport(g_gxState.renderViewport);
  // Cleared so that the repeated call below is the only thing that could set it.
  g_gxState.stateDirty = false;
  set_render_viewport(g_gxState.renderViewport);
  EXPECT_FALSE(g_gxState.stateDirty);
  EXPECT_TRUE(dev.commands.empty());
  set_render_viewport({0, 0, 100, 100, 0, 1});
  EXPECT_TRUE(g_gxState.stateDirty);
  set_render_scissor(g_gxState.renderScissor);  // pushed without comparing
  ASSERT_EQ(dev.commands.size(), 2u);
  EXPECT_EQ(dev.commands[1].kind, gxtest::Command::Scissor);

  // The same logical viewport keeps the state clean but is mapped and pushed again.
  set_render_viewport({0, 0, 640, 480, 0, 1});
  // Emptied so that a command found below can only come from the logical call.
  dev.commands.clear();
  g_gxState.stateDirty = false;
  set_logical_viewport(g_gxState.logicalViewport);
  EXPECT_FALSE(g_gxState.stateDirty);
  ASSERT_FALSE(dev.commands.empty());
  EXPECT_EQ(g_gxState.renderViewport, (Viewport{0, 0, 640, 480, 0, 1}));
}

TEST_F(RenderState, ResizeHookReappliesTheMapping) {
  set_logical_scissor({0, 0, 640, 480});
  ASSERT_NE(halden::window::g_onRenderTargetResized, nullptr);
  sizes(640, 480, 1280, 960);
  // The hook takes no arguments: it maps the logical state already stored, using the sizes just
  // changed on the device.
  halden::window::g_onRenderTargetResized();
  EXPECT_EQ(g_gxState.renderViewport, (Viewport{0, 0, 1280, 960, 0, 1}));
  EXPECT_EQ(g_gxState.renderScissor, (ClipRect{0, 0, 1280, 960}));
}

// Offscreen, the 256x128 render size replaces the 640x480 framebuffer size.
TEST_F(RenderState, OffscreenUsesTheTargetAsLogicalSize) {
  dev.offscreen = true;
  sizes(640, 480, 256, 128);
  EXPECT_EQ(logical_fb_size().width, 256u);
  EXPECT_EQ(logical_fb_size().height, 128u);
}

TEST(RenderStateFresh, MappingLogStopsAfterSixteenLines) {
  // The log limit counts over the life of the process, so the test runs itself again in a new one.
  // The variable marks the child, which skips this branch and does the real check.
  if (!std::getenv("GX_FRESH_PROCESS")) {
    auto r = corvath::testing::RunProcess(
        {"/proc/self/exe", "--gtest_filter=RenderStateFresh.MappingLogStopsAfterSixteenLines"}, {},
        {"GX_FRESH_PROCESS=1"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // A filter that matches no test can also exit with 0, so the output must show that one test
  // passed.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out;
    return;
  }
  gxtest::TestDevice dev;
  gxtest::reset_gx();
  // The height changes on each call, from 100 to 119, so no call repeats the viewport before it.
  for (int i = 0; i < 20; ++i) set_logical_viewport({0, 0, 640, float(100 + i), 0, 1});
  const auto lines = gxtest::log_lines_with("[vpmap] ");
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[0], "[vpmap] logical 640x100 -> 640x100 at 0,0 | scissor 640x480 | target 640x480 | fb 640x480");
}

TEST(RenderStatePatch, FindsTheTexelOfAnAddress) {
  // Address 8 is no real object, only a non-null value; the empty deleter keeps the shared pointer
  // from freeing it.
  auto tex = std::shared_ptr<halden::gfx::TextureRef>(reinterpret_cast<halden::gfx::TextureRef*>(8), [](auto*) {});
  static std::uint8_t block[64 * 64 * 4];
  const std::vector<StaticTextureSource> src = {{tex, block, 64, 64, 6, 1, sizeof block},
                                                {tex, block, 64, 64, 6, 2, sizeof block}};
  // Format 6 stores 4x4 tiles of 64 bytes, 16 to a row of this texture. Offset 0x220 is 544, which
  // is tile 8 plus 32 bytes, so x is 32; 0x420 is 1056, tile 16, which starts the second tile row
  // at y 4.
  auto t = find_patch_targets(block + 0x220, src);
  ASSERT_EQ(t.size(), 1u);  // the two-level texture is never a target
  EXPECT_EQ(t[0].x, 32u);
  EXPECT_EQ(t[0].y, 0u);
  t = find_patch_targets(block + 0x420, src);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].x, 0u);
  EXPECT_EQ(t[0].y, 4u);
  // The end of the block is exclusive, so the address just past it matches nothing.
  EXPECT_TRUE(find_patch_targets(block + sizeof block, src).empty());
  EXPECT_TRUE(find_patch_targets(block, {}).empty());
}
