// The swap chain's and the presenter's rules on their own: format and present
// mode choice, render-target clamps, present viewports, slot targets and the
// group anchor, the queue bound and the drop rule, surface statuses, the stall
// rule, the present statistics, and the staging arithmetic.
#include <gtest/gtest.h>

#include <vector>

#include "halden/gfx/frame.h"
#include "halden/gfx/frame_worker.h"
#include "halden/webgpu/surface.h"

namespace hw = halden::webgpu;
namespace fr = halden::frames;
namespace gfx = halden::gfx;

TEST(SwapchainRules, SurfaceFormatChoice) {
  struct Case {
    std::vector<WGPUTextureFormat> offered;
    WGPUTextureFormat chosen;
  };
  const Case cases[] = {
      {{WGPUTextureFormat_BGRA8UnormSrgb, WGPUTextureFormat_RGBA8Unorm}, WGPUTextureFormat_BGRA8Unorm},
      {{WGPUTextureFormat_RGBA8UnormSrgb}, WGPUTextureFormat_RGBA8Unorm},
      {{WGPUTextureFormat_RGBA16Float, WGPUTextureFormat_RGB10A2Unorm}, WGPUTextureFormat_RGBA16Float},
      {{WGPUTextureFormat_RGBA16Float, WGPUTextureFormat_RGBA8Unorm}, WGPUTextureFormat_RGBA8Unorm},
      {{}, WGPUTextureFormat_Undefined},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hw::choose_surface_format(c.offered.data(), c.offered.size()), c.chosen) << c.offered.size();
}

TEST(SwapchainRules, PresentModeChoice) {
  struct Case {
    bool vsync;
    WGPUBackendType backend;
    std::vector<WGPUPresentMode> offered;
    WGPUPresentMode chosen;
    bool warned;
  };
  const auto F = WGPUPresentMode_Fifo, I = WGPUPresentMode_Immediate, M = WGPUPresentMode_Mailbox;
  const Case cases[] = {
      {false, WGPUBackendType_OpenGLES, {F, I}, I, false},
      {false, WGPUBackendType_OpenGLES, {F, I, M}, M, false},
      {true, WGPUBackendType_OpenGLES, {F, I, M}, F, false},
      {false, WGPUBackendType_Metal, {F, M}, F, true},
      {false, WGPUBackendType_Metal, {F, I, M}, I, false},
      {false, WGPUBackendType_Vulkan, {F}, F, true},
      {true, WGPUBackendType_Vulkan, {}, F, true},
  };
  for (const Case& c : cases) {
    bool warned = false;
    EXPECT_EQ(hw::choose_present_mode(c.vsync, c.backend, c.offered.data(), c.offered.size(), &warned), c.chosen);
    EXPECT_EQ(warned, c.warned);
  }
}

TEST(SwapchainRules, RenderTargetClamps) {
  struct Case {
    hw::Extent2D in;
    std::uint32_t max;
    hw::Extent2D adapter, out;
  };
  const Case cases[] = {
      {{16384, 9216}, 16384, {16384, 9216}, {7680, 4320}},
      {{8000, 2000}, 4096, {4096, 1024}, {4096, 1024}},
      {{1920, 1080}, 0, {1920, 1080}, {1920, 1080}},
      {{10000, 100}, 0xFFFFFFFFu, {10000, 100}, {8192, 81}},
      {{2000, 9000}, 4096, {910, 4096}, {910, 4096}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hw::clamp_to_adapter(c.in, c.max), c.adapter) << c.in.width << "x" << c.in.height;
    EXPECT_EQ(hw::clamp_render_target_size(c.in, c.max), c.out) << c.in.width << "x" << c.in.height;
  }
}

TEST(SwapchainRules, PresentViewports) {
  struct Case {
    std::uint32_t w, h;
    float aspect;
    hw::Viewport vp;
  };
  const Case cases[] = {
      {1920, 1080, 4.0f / 3.0f, {240, 0, 1440, 1080, 0, 1}},
      {1280, 1024, 16.0f / 9.0f, {0, 152, 1280, 720, 0, 1}},
      {1280, 720, 4.0f / 3.0f, {160, 0, 960, 720, 0, 1}},
      {101, 100, 1.0f, {0, 0, 100, 100, 0, 1}},
      {0, 100, 1.0f, {}},
      {100, 100, 0.0f, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(hw::calculate_present_viewport_for_aspect(c.w, c.h, c.aspect), c.vp) << c.w;
  EXPECT_EQ(hw::calculate_present_viewport(640, 480, 640, 0), hw::Viewport{});
  EXPECT_EQ(hw::calculate_present_viewport(1920, 1080, 640, 480), (hw::Viewport{240, 0, 1440, 1080, 0, 1}));
}

TEST(SwapchainRules, HdrBodyWritesBoostAndScale) {
  const std::string body = hw::hdr_fragment_body(200.0f, 1000.0f);
  EXPECT_NE(body.find("4.000000"), std::string::npos) << body;
  EXPECT_NE(body.find("2.500000"), std::string::npos) << body;
  // Paper white below 80 nits and a peak below it: only the linearisation stays.
  const std::string flat = hw::hdr_fragment_body(50.0f, 40.0f);
  EXPECT_NE(flat.find("0.000000"), std::string::npos) << flat;
  EXPECT_NE(flat.find("1.000000"), std::string::npos) << flat;
}

TEST(PresenterRules, SlotTargets) {
  const std::uint64_t B = 1'000'000'000'000ull, I = 16'666'000;
  EXPECT_EQ(fr::slot_targets(B, I, 2, true), (std::vector<std::uint64_t>{B, B + 5'555'333, B + 11'110'666}));
  EXPECT_EQ(fr::slot_targets(B, I, 0, false), (std::vector<std::uint64_t>{B - 10'166'000}));
  EXPECT_EQ(fr::slot_targets(0, I, 1, true), (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(fr::slot_targets(B, 0, 0, false), (std::vector<std::uint64_t>{0}));
}

TEST(PresenterRules, GroupAnchor) {
  const std::uint64_t I = 16'000'000;
  // A group in the past moves to the first future multiple of I after it.
  std::vector<std::uint64_t> t{100'000'000, 108'000'000};
  EXPECT_EQ(fr::anchor_group(t, I, 150'000'000, 0), 164'000'000u);
  EXPECT_EQ(t, (std::vector<std::uint64_t>{164'000'000, 172'000'000}));
  // One that would start no later than the last anchor starts an interval after it.
  std::vector<std::uint64_t> u{200'000'000, 208'000'000};
  EXPECT_EQ(fr::anchor_group(u, I, 150'000'000, 200'000'000), 216'000'000u);
  EXPECT_EQ(u[0], 216'000'000u);
  // A later group keeps its times.
  std::vector<std::uint64_t> v{300'000'000};
  EXPECT_EQ(fr::anchor_group(v, I, 150'000'000, 200'000'000), 300'000'000u);
  EXPECT_EQ(v[0], 300'000'000u);
}

// Shown on the game's thread, the real frame takes the base and the extra
// frames keep their spacing before it.
TEST(PresenterRules, GroupLedToItsBase) {
  const std::uint64_t B = 1'000'000'000'000ull, I = 16'666'000;
  std::vector<std::uint64_t> t = fr::slot_targets(B, I, 2, true);
  fr::lead_group_to_base(t, I);
  EXPECT_EQ(t, (std::vector<std::uint64_t>{B - 11'110'666, B - 5'555'333, B}));
  std::vector<std::uint64_t> one = fr::slot_targets(B, I, 1, true);
  fr::lead_group_to_base(one, I);
  EXPECT_EQ(one, (std::vector<std::uint64_t>{B - 8'333'000, B}));
  // Unscheduled groups and lone real frames stay as they are.
  std::vector<std::uint64_t> none{0, 0}, alone{B};
  fr::lead_group_to_base(none, I);
  fr::lead_group_to_base(alone, I);
  EXPECT_EQ(none, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(alone, (std::vector<std::uint64_t>{B}));
}

TEST(PresenterRules, QueueBoundAndDropRule) {
  EXPECT_FALSE(fr::queue_overflows(6, 3));  // 9 > max(9, 8) is false
  EXPECT_TRUE(fr::queue_overflows(7, 3));
  EXPECT_FALSE(fr::queue_overflows(7, 1));  // 8 > 8 is false
  EXPECT_TRUE(fr::queue_overflows(8, 1));
  struct Case {
    bool vsync, interpolated;
    std::uint64_t target;
    std::int64_t acquire;
    bool more;
    std::uint64_t now;
    bool drop;
  };
  const std::uint64_t T = 1'000'000'000;
  const Case cases[] = {
      {true, false, T, 8'000'001, false, T, true},      // slow acquisition
      {true, false, T, 8'000'000, false, T, false},
      {true, false, T, 0, true, T + 8'000'001, true},   // late with another queued
      {true, false, T, 0, true, T + 8'000'000, false},
      {true, false, T, 0, false, T + 50'000'000, false},
      {false, false, T, 9'000'000, true, T + 50'000'000, false},  // vsync off
      {true, true, T, 9'000'000, true, T + 50'000'000, false},    // interpolated
      {true, false, 0, 9'000'000, true, T + 50'000'000, false},   // no target
  };
  for (const Case& c : cases)
    EXPECT_EQ(fr::drop_front_job(c.vsync, c.interpolated, c.target, c.acquire, c.more, c.now), c.drop)
        << c.acquire << " " << c.now - c.target;
}

TEST(PresenterRules, SurfaceStatuses) {
  const fr::AcquireAction outdated = fr::acquire_action(WGPUSurfaceGetCurrentTextureStatus_Outdated);
  EXPECT_FALSE(outdated.use);
  EXPECT_TRUE(outdated.reconfigure);
  EXPECT_FALSE(outdated.recreate);
  const fr::AcquireAction lost = fr::acquire_action(WGPUSurfaceGetCurrentTextureStatus_Lost);
  EXPECT_FALSE(lost.use);
  EXPECT_TRUE(lost.reconfigure);
  EXPECT_TRUE(lost.recreate);
  const fr::AcquireAction sub = fr::acquire_action(WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal);
  EXPECT_TRUE(sub.use);
  EXPECT_TRUE(sub.reconfigure);
  EXPECT_TRUE(fr::acquire_action(WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal).use);
  const fr::AcquireAction timeout = fr::acquire_action(WGPUSurfaceGetCurrentTextureStatus_Timeout);
  EXPECT_FALSE(timeout.use || timeout.reconfigure || timeout.recreate);
}

TEST(PresenterRules, ThreeStallsAskForOneRebuild) {
  fr::StallTracker t;
  const std::uint64_t ms = 1'000'000, start = 10'000 * ms;
  EXPECT_FALSE(t.on_present(300 * ms, 300 * ms, start));
  EXPECT_FALSE(t.on_present(300 * ms, 300 * ms, start + 300 * ms));
  EXPECT_TRUE(t.on_present(300 * ms, 300 * ms, start + 600 * ms));
  // Three more within 5 s of the rebuild ask for none.
  EXPECT_FALSE(t.on_present(300 * ms, 300 * ms, start + 900 * ms));
  EXPECT_FALSE(t.on_present(300 * ms, 300 * ms, start + 1200 * ms));
  EXPECT_FALSE(t.on_present(300 * ms, 300 * ms, start + 1500 * ms));
  // Time spent waiting (not busy) resets the count.
  fr::StallTracker u;
  u.on_present(300 * ms, 300 * ms, start);
  u.on_present(300 * ms, 300 * ms, start);
  EXPECT_FALSE(u.on_present(300 * ms, 10 * ms, start));
  EXPECT_FALSE(u.on_present(300 * ms, 300 * ms, start));
}

TEST(PresenterRules, Statistics) {
  const std::int64_t now = 5'000'000'000, ms = 1'000'000;
  // Four intervals of 16 ms in the last second, one a duplicate; the first
  // present's interval of 0 and an old sample are ignored.
  const fr::PresentSample samples[] = {
      {now - 3000 * ms, 16 * ms, false}, {now - 64 * ms, 0, false},     {now - 48 * ms, 16 * ms, false},
      {now - 32 * ms, 16 * ms, true},    {now - 16 * ms, 16 * ms, false}, {now, 16 * ms, false},
  };
  const HaldenPresentTiming t = fr::present_statistics(samples, std::size(samples), 42, now);
  EXPECT_EQ(t.totalPresents, 42u);
  EXPECT_EQ(t.sampleCount, 4u);
  EXPECT_DOUBLE_EQ(t.displayedFps, 62.5);
  EXPECT_DOUBLE_EQ(t.motionFps, 46.875);
  EXPECT_DOUBLE_EQ(t.meanIntervalMs, 16.0);
  EXPECT_DOUBLE_EQ(t.p95IntervalMs, 16.0);
  EXPECT_DOUBLE_EQ(t.intervalStdDevMs, 0.0);
  const HaldenPresentTiming none = fr::present_statistics(samples, 1, 7, now);
  EXPECT_EQ(none.totalPresents, 7u);
  EXPECT_EQ(none.sampleCount, 0u);
  EXPECT_EQ(none.displayedFps, 0.0);
}

TEST(StagingRules, PushPaddingAndZeroLength) {
  halden::ByteBuffer b;
  const std::uint8_t data[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(gfx::stage_bytes(b, data, 5, 0).size, 5u);
  const gfx::Range r = gfx::stage_bytes(b, data, 5, 256);
  EXPECT_EQ(r.offset, 5u);
  EXPECT_EQ(r.size, 256u);  // padding follows the data
  const gfx::Range z = gfx::stage_bytes(b, nullptr, 0, 256);
  EXPECT_EQ(z.offset, 261u);
  EXPECT_EQ(z.size, 256u);
  const gfx::Range e = gfx::stage_bytes(b, nullptr, 0, 0);
  EXPECT_EQ(e.offset, 517u);
  EXPECT_EQ(e.size, 0u);
  EXPECT_EQ(b.size, 517u);
  EXPECT_EQ(b.data[5], 1);
  EXPECT_EQ(b.data[10], 0);
  halden::ByteBuffer window;
  const gfx::Range m = gfx::reserve_bytes(b, 10, 4, window);
  EXPECT_EQ(m.offset, 517u);
  EXPECT_EQ(m.size, 12u);
  EXPECT_EQ(window.capacity, 12u);
  EXPECT_FALSE(window.owned);
  EXPECT_EQ(gfx::round_up_staging(0, 256), 256u);
  EXPECT_EQ(gfx::round_up_staging(0, 0), 0u);
  EXPECT_EQ(gfx::round_up_staging(257, 256), 512u);
  EXPECT_THROW(gfx::round_up_staging(~0ull - 3, 256), gfx::StagingCapacityError);
}

TEST(StagingRules, CapacityFitsExactlyAndReservesUniformTail) {
  const auto cap = gfx::kStagingCapacity;
  const std::array<std::uint64_t, 4> none{};
  // Exact fit of the vertex area; one byte more does not fit.
  EXPECT_TRUE(gfx::staging_fits({100, 0, 0, 0}, {cap[0] - 100, 0, 0, 0}, cap, none, 256));
  EXPECT_FALSE(gfx::staging_fits({101, 0, 0, 0}, {cap[0] - 100, 0, 0, 0}, cap, none, 256));
  // The uniform area keeps 32 copy transforms and the zeroed tail back.
  const std::uint64_t reserve = 32 * 256 + 3840;
  EXPECT_TRUE(gfx::staging_fits(none, {0, cap[1] - reserve, 0, 0}, cap, none, 256));
  EXPECT_THROW(gfx::staging_fits(none, {0, cap[1] - reserve + 1, 0, 0}, cap, none, 256), gfx::StagingCapacityError);
  // Retained bytes of a suspended pass shrink what can ever fit.
  EXPECT_THROW(gfx::staging_fits(none, {cap[0] - 10, 0, 0, 0}, cap, {11, 0, 0, 0}, 256), gfx::StagingCapacityError);
  EXPECT_TRUE(gfx::staging_fits(none, {cap[0] - 11, 0, 0, 0}, cap, {11, 0, 0, 0}, 256));
  EXPECT_THROW(gfx::set_staging_capacity_limits_for_testing({cap[0] + 1, cap[1], cap[2], cap[3]}),
               gfx::StagingCapacityError);
}

// Command storage comes back to a pool of at most 32 lists; a pass that
// never had storage adds nothing.
TEST(PassPool, KeepsAtMostThirtyTwoCommandLists) {
  const std::size_t start = gfx::command_list_pool_size();
  ASSERT_EQ(start, 0u);
  gfx::RenderPass bare;
  gfx::release_render_pass(bare);
  EXPECT_EQ(gfx::command_list_pool_size(), 0u);
  for (int i = 1; i <= 33; ++i) {
    gfx::RenderPass pass;
    pass.commands.resize(3);
    gfx::release_render_pass(pass);
    EXPECT_EQ(gfx::command_list_pool_size(), std::size_t(std::min(i, 32))) << i;
    if (i <= 32)
      EXPECT_EQ(pass.commands.capacity(), 0u) << i;
    else
      EXPECT_EQ(pass.commands.size(), 3u);  // the 33rd keeps its list
  }
}
