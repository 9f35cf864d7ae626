// Draws whose pipeline is still compiling, on GL ES (llvmpipe). GL has no
// compile workers, so a pipeline first asked for while no frame is recorded
// stays pending until something waits for it: the test holds one that way.
// With skip-unready on the frame completes without it (the clear colour where
// it would be, the other draws in place) and shows it once it is compiled;
// with skip-unready off the frame waits for it; a persistent pass waits even
// with skip-unready on.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <vector>

#include "halden/gfx/pipeline_cache.h"
#include "halden/guest_memory.h"
#include "halden/gx_api.h"
#include "tests/gx/gx_gpu_device.h"
#include "tests/support/gx_pixel_space.h"

using namespace halden;
using namespace halden::gx;

namespace {

constexpr int kW = 640, kH = 480;
constexpr std::uint8_t kRed[3] = {220, 20, 20}, kGreen[3] = {20, 220, 20}, kBlue[3] = {20, 20, 220};

struct Frame {
  std::vector<std::uint8_t> px;
  bool is(int x, int y, const std::uint8_t c[3]) const {
    const std::uint8_t* p = &px[(std::size_t(y) * kW + x) * 4];
    return p[0] == c[0] && p[1] == c[1] && p[2] == c[2];
  }
  bool clear(int x, int y) const {
    const std::uint8_t* p = &px[(std::size_t(y) * kW + x) * 4];
    return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0;
  }
};

// Red on the left and green on the right in one pipeline; the middle quad in
// the state `middle` sets, which makes its own pipeline.
template <typename Middle>
void draw_three(Middle middle) {
  corvath::testing::SetUpColouredQuads();
  corvath::testing::ColouredQuad(20, 200, 120, 280, -0.5f, kRed[0], kRed[1], kRed[2]);
  middle();
  corvath::testing::ColouredQuad(270, 200, 370, 280, -0.5f, kBlue[0], kBlue[1], kBlue[2]);
  corvath::testing::SetUpColouredQuads();
  corvath::testing::ColouredQuad(520, 200, 620, 280, -0.5f, kGreen[0], kGreen[1], kGreen[2]);
  GXDrawDone();
}

}  // namespace

TEST(RenderSkipUnready, HeldPipelinesAreSkippedOnlyWhenAllowed) {
  const HostRange g = guest_memory_reservation();
  void* ram = mmap(reinterpret_cast<void*>(g.base), 1 << 20, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_NE(ram, MAP_FAILED) << "guest memory reservation is taken";
  auto dev = gxtest::GpuDevice::Open(WGPUBackendType_OpenGLES, kW, kH);
  gxtest::reset_gx();
  GXInit(nullptr, 0);
  const auto run = [&](auto middle, std::uint64_t* middlePipeline) {
    dev->begin_frame();
    draw_three(middle);
    if (middlePipeline) {
      const auto draws = dev->draws();
      EXPECT_EQ(draws.size(), 3u);
      if (draws.size() == 3) *middlePipeline = draws[1].pipeline;
    }
    Frame f{dev->end_frame()};
    const auto errors = dev->take_errors();
    EXPECT_TRUE(errors.empty()) << errors.front();
    return f;
  };
  webgpu::RenderPipeline p;

  // The outer pipeline compiled first, with skip-unready off.
  gfx::set_skip_unready_pipelines(false);
  Frame f = run([] {}, nullptr);
  EXPECT_TRUE(f.is(70, 240, kRed));
  EXPECT_TRUE(f.is(320, 240, kBlue));

  // Skip on: the middle quad's new pipeline is held, its draw left out.
  gfx::set_skip_unready_pipelines(true);
  std::uint64_t held = 0;
  const auto compareAlways = [] { GXSetZMode(true, 7, false); };
  f = run(compareAlways, &held);
  ASSERT_NE(held, 0u);
  EXPECT_FALSE(gfx::try_pipeline(held, p)) << "the pipeline was compiled during the frame";
  EXPECT_TRUE(f.is(70, 240, kRed));
  EXPECT_TRUE(f.clear(320, 240));
  EXPECT_TRUE(f.is(570, 240, kGreen));
  // Released: the next frame shows it.
  ASSERT_TRUE(gfx::wait_pipeline(held, p));
  f = run(compareAlways, nullptr);
  EXPECT_TRUE(f.is(320, 240, kBlue));
  EXPECT_TRUE(f.is(570, 240, kGreen));

  // Skip off: a pending pipeline is waited for.
  gfx::set_skip_unready_pipelines(false);
  std::uint64_t waited = 0;
  f = run([] { GXSetZMode(true, 7, true); }, &waited);
  EXPECT_NE(waited, held);
  EXPECT_TRUE(f.is(320, 240, kBlue));

  // Skip on, in a persistent pass (one ending in a first copy): waited for.
  gfx::set_skip_unready_pipelines(true);
  dev->begin_frame();
  corvath::testing::SetUpColouredQuads();
  GXSetBlendMode(1, 1, 0, 0);  // ONE, ZERO: the colour as it is, in a pipeline of its own
  corvath::testing::ColouredQuad(270, 200, 370, 280, -0.5f, kBlue[0], kBlue[1], kBlue[2]);
  const std::uint64_t persistent = dev->draws().at(0).pipeline;
  EXPECT_FALSE(gfx::try_pipeline(persistent, p));
  GXSetTexCopySrc(0, 0, 64, 64);
  GXSetTexCopyDst(64, 64, 6, false);
  GXCopyTex(static_cast<std::uint8_t*>(ram) + 0x10000, false);
  GXDrawDone();
  f.px = dev->end_frame();
  EXPECT_TRUE(f.is(320, 240, kBlue));
  gfx::set_skip_unready_pipelines(false);
  munmap(ram, 1 << 20);
}
