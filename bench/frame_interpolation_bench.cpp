// Blending one rigid transform for an extra frame; finalising a frame of
// paired draws at 240 Hz.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <vector>

#include "halden/gfx/device.h"
#include "halden/gfx/frame_interpolation_internal.h"
#include "halden/gfx/interpolation_blend.h"
#include "halden/gx/command_processor.h"

namespace {

// Builds a turn about z in row-major 3x4 form, with the first column doubled so the linear part
// also carries a scale. Turned(60, 30) gives about (1, -0.87, 0, 30), (1.73, 0.5, 0, 0), (0, 0, 1,
// -5).
halden::gx::Mat3x4 Turned(float degrees, float tx) {
  const float r = degrees * 3.14159265f / 180, c = std::cos(r), s = std::sin(r);
  return {{{c * 2, -s, 0, tx}, {s * 2, c, 0, 0}, {0, 0, 1, -5}}};
}

void BM_EvaluateAffinePair(benchmark::State &state) {
  // The pair is prepared once, outside the loop, so the timing covers the evaluation alone.
  const auto pair =
      halden::gx::prepare_affine_pair(Turned(0, 0), Turned(60, 30));
  halden::gx::Mat3x4 out{};
  float t = 0.25f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(halden::gx::evaluate_affine_pair(pair, t, out));
    benchmark::DoNotOptimize(out);
    // With out exposed by the line above, this makes the compiler finish its stores instead of
    // dropping them as unread.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EvaluateAffinePair);

namespace gx = halden::gx;
namespace gfx = halden::gfx;

// Uniform copies handed out from one block; nothing else is staged.
class CopyDevice : public gfx::DeviceServices {
public:
  std::vector<std::uint8_t> staging = std::vector<std::uint8_t>(16 << 20);
  // Bytes handed out so far. The benchmark sets it back to 0 before each frame, otherwise the
  // block would run out after some iterations.
  std::uint32_t used = 0;
  std::uint64_t wait_for_frame_worker_sealed() override { return 0; }
  bool staging_has_space(const gfx::StagingNeed &) override { return true; }
  gfx::Range push_verts(const std::uint8_t *, std::uint64_t) override {
    return {};
  }
  void split_staging_batch() override {}
  void push_draw_command(const gx::DrawData &) override {}
  void set_viewport(const halden::webgpu::Viewport &) override {}
  void set_scissor(const gfx::ClipRect &) override {}
  std::uint64_t get_render_target_size() override { return 0; }
  bool is_offscreen() override { return false; }
  std::uint64_t configured_fb_size() override { return 0; }
  std::uint32_t current_frame() override { return 0; }
  gfx::MappedUniform map_uniform(std::uint32_t size) override {
    // Rounds the start up to a multiple of 256: 1000 becomes 1024, while 1024 stays as it is.
    const std::uint32_t at = (used + 255) & ~255u;
    // A request that does not fit gets an empty result and leaves used unchanged.
    if (at + size > staging.size())
      return {};
    used = at + size;
    return {halden::ByteBuffer::view(staging.data() + at, size),
            gfx::Range{at, size}};
  }
};

// The renderer's block: projection, then ten position and ten normal matrices.
constexpr std::uint64_t kProj = 0, kPos = 64, kNrm = 64 + 480,
                        kBlock = 64 + 960;

// One frame of `plain` rigid draws and `indexed` draws of four slots, each
// moved and turned a little from the frame before.
void RecordFrame(int frame, int plain, int indexed,
                 std::vector<std::uint8_t> &blocks) {
  // The projection's z offset switches between 0 and 1, so it too differs from the frame before.
  const float proj[4][4] = {
      {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, float(frame % 2)}, {0, 0, 0, 1}};
  gx::g_gxState.currentPnMtx = 0;
  for (int i = 0; i < plain + indexed; ++i) {
    const bool isIndexed = i >= plain;
    const int slots = isIndexed ? 4 : 1;
    // Fills the slots that the mask passed below names. In frame 3, slot 1 of draw 2 is turned by
    // 6 degrees and moved by 9.
    for (int s = 0; s < slots; ++s)
      gx::g_gxState.pnMtx[s].pos = gx::g_gxState.pnMtx[s].nrm =
          Turned(float(frame % 2) * 5 + s, float(i * 3 + frame));
    std::uint8_t *block = blocks.data() + kBlock * i;
    std::memcpy(block + kProj, proj, sizeof proj);
    // Just slot 0's position matrix is copied in; the other matrices of the block keep the zeros
    // the vector was created with.
    std::memcpy(block + kPos, &gx::g_gxState.pnMtx[0].pos, sizeof(gx::Mat3x4));
    gx::InterpolatedUniformLayout layout;
    layout.data = block;
    layout.size = kBlock;
    layout.projOffset = kProj;
    layout.postexOffset = kPos;
    layout.nrmOffset = kNrm;
    layout.pnMtxIndexed = isIndexed;
    gx::FrameInterpolationDrawIdentity identity;
    // Depends on the draw's place alone, so the same draw has the same identity in successive
    // frames and can be paired. Adding 1 keeps it from being zero.
    identity.combined = 1 + std::uint64_t(i);
    identity.pipelineHash = 7;
    gx::record_interpolation_draw(identity, proj, isIndexed ? 0xF : 1, layout);
  }
}

void BM_FrameInterpolationFinalize(benchmark::State &state) {
  const int plain = int(state.range(0)), indexed = plain / 10;
  CopyDevice device;
  gfx::DeviceServices *previous = gfx::set_device_services(&device);
  std::vector<std::uint8_t> blocks(kBlock * std::size_t(plain + indexed));
  gx::set_frame_interpolation_fps(240);
  int frame = 0;
  for (; frame < 3; ++frame) { // warms the tables and the pool
    device.used = 0;
    gx::begin_frame_interpolation();
    RecordFrame(frame, plain, indexed, blocks);
    gx::finalize_frame_interpolation();
  }
  // SkipWithError does not return: the timed loop then runs no iterations, but the clean-up at the
  // end still happens.
  if (gx::interpolated_frame_count() != 3 || !gx::interp::pool_created())
    state.SkipWithError("the frame did not get three extra frames on the pool");
  for (auto _ : state) {
    // Recording is set-up work and stays outside the timing; finalising is what gets measured.
    state.PauseTiming();
    device.used = 0;
    gx::begin_frame_interpolation();
    // The count carries on from the warm-up, so the parity that drives the motion keeps
    // alternating.
    RecordFrame(frame++, plain, indexed, blocks);
    state.ResumeTiming();
    gx::finalize_frame_interpolation();
  }
  HaldenFrameInterpolationDiagnostics d{};
  gx::get_frame_interpolation_diagnostics(d);
  if (d.matches != std::uint32_t(plain + indexed))
    state.SkipWithError("not every draw was paired");
  // Turns interpolation off and passes one empty frame through while the bench device is still
  // installed. The device is a local, so the previous one has to be back before returning.
  gx::set_frame_interpolation_fps(0);
  gx::begin_frame_interpolation();
  gx::finalize_frame_interpolation();
  gfx::set_device_services(previous);
}
// 1000 plain draws bring 100 indexed ones, so 1100 matches are expected.
BENCHMARK(BM_FrameInterpolationFinalize)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);

} // namespace
