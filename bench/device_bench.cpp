// Recording-thread costs of the gfx device: pushes into mapped staging
// memory, and a frame of GX-like draws recorded on the Null device; and the
// time from closing a frame to its present in a window (with a display).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "halden/gfx/frame.h"
#include "halden/gfx/frame_worker.h"
#include "halden/gx/command_processor.h"
#include "halden/gx/gx_api.h"
#include "halden/halden.h"
#include "halden/webgpu/device.h"
#include "halden/webgpu/surface.h"

namespace {

namespace hw = halden::webgpu;
namespace gfx = halden::gfx;

// 1 MiB as 4096 pushes of 256 bytes into a window over mapped memory (the
// same bytes as BM_Memcpy512x512 copies at once).
void BM_StagingPushVerts(benchmark::State& state) {
  std::vector<std::uint8_t> mapped(gfx::kStagingCapacity[gfx::kVertex]);
  std::vector<std::uint8_t> src(256, 0x5A);
  for (auto _ : state) {
    halden::ByteBuffer area = halden::ByteBuffer::view(mapped.data(), mapped.size());
    for (int i = 0; i < 4096; ++i) benchmark::DoNotOptimize(gfx::stage_bytes(area, src.data(), src.size(), 0));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_StagingPushVerts);

// The gfx module on a Null device, for as long as the benchmark runs.
struct NullDevice {
  std::optional<hw::GpuContext> ctx;
  NullDevice() {
    hw::ContextOptions opt;
    opt.backend = WGPUBackendType_Null;
    ctx.emplace(hw::GpuContext::Create(opt));
    ctx->wgpu().InstanceAddRef(ctx->instance());
    hw::g_instance.reset(ctx->instance());
    hw::g_device = ctx->device();
    hw::g_queue = ctx->queue();
    hw::g_graphicsConfig = {};
    hw::g_graphicsConfig.surface.format = WGPUTextureFormat_RGBA8Unorm;
    hw::g_frameBuffer = hw::create_render_texture(640, 480, false);
    gfx::initialize();
  }
  ~NullDevice() {
    gfx::shutdown();
    hw::g_frameBuffer = {};
    hw::g_device = nullptr;
    hw::g_queue = nullptr;
    hw::g_instance.reset();
  }
  void close_frame() {
    const hw::Procs& w = ctx->wgpu();
    hw::CommandEncoder encoder(w.DeviceCreateCommandEncoder(hw::g_device, nullptr));
    gfx::end_frame(encoder.get());
    gfx::SealedFrame sealed;
    gfx::seal_frame(sealed);
    gfx::render(sealed, encoder.get(), -1, true);
    ctx->Submit(hw::CommandBuffer(w.CommandEncoderFinish(encoder.get(), nullptr)));
  }
};

// 1000 GX-like draws: 512 vertex bytes, 64 index bytes, a 256-byte uniform
// block, the draw command, and a viewport change every tenth draw.
void BM_RecordDraws(benchmark::State& state) {
  NullDevice device;
  std::vector<std::uint8_t> verts(512, 1), indices(64, 2), uniform(256, 3);
  const int draws = int(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    if (!gfx::begin_frame()) {
      state.SkipWithError("the staging buffer did not map");
      break;
    }
    state.ResumeTiming();
    for (int i = 0; i < draws; ++i) {
      if (i % 10 == 0) gfx::set_viewport({0, 0, 640.0f - float(i % 20), 480, 0, 1});
      const gfx::Range v = gfx::push_verts(verts.data(), verts.size());
      benchmark::DoNotOptimize(gfx::push_indices(indices.data(), indices.size()));
      gfx::MappedUniform u = gfx::map_uniform(256);
      u.buffer.append(uniform.data(), uniform.size());
      halden::gx::DrawData d;
      d.vertexCount = 16;
      d.vertRange = v;
      gfx::push_draw_command(d);
    }
    state.PauseTiming();
    device.close_frame();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RecordDraws)->Arg(1000)->Unit(benchmark::kMicrosecond);

// From halden_end_frame to the present that counts the frame: a cleared
// 640x480 frame on OpenGL ES in a window, presented at once (schedule 0, 0)
// with vsync off. Needs an X display (run under Xvfb); skipped without one.
void BM_PresentLatency(benchmark::State& state) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    state.SkipWithError("no X display (run with DISPLAY set)");
    return;
  }
  HaldenConfig config{};
  config.appName = "Corvath present latency";
  config.desiredBackend = HALDEN_BACKEND_OPENGLES;
  config.windowWidth = 640;
  config.windowHeight = 480;
  config.logLevel = HALDEN_LOG_WARNING;
  const HaldenInfo info = halden_initialize(0, nullptr, &config);
  if (info.error || info.backend != HALDEN_BACKEND_OPENGLES) {
    state.SkipWithError("the OpenGL ES renderer did not start");
    if (!info.error) halden_shutdown();
    return;
  }
  halden_set_vsync(false);
  halden_set_present_schedule(0, 0);
  GXInit(nullptr, 0);
  GXSetCopyClear({30, 160, 250, 255}, 0xFFFFFF);
  const auto presents = [] {
    HaldenPresentTiming t{};
    halden_get_present_timing(&t);
    return t.totalPresents;
  };
  // Warm up: pipelines and surface textures exist before the first sample.
  for (int i = 0; i < 10; ++i) {
    halden_update();
    halden_begin_frame();
    halden_end_frame();
  }
  bool lost = false;
  for (auto _ : state) {
    halden_update();
    halden_begin_frame();
    const std::uint64_t before = presents();
    const auto start = std::chrono::steady_clock::now();
    halden_end_frame();
    while (presents() == before) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(2)) {
        lost = true;
        break;
      }
      std::this_thread::yield();
    }
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (lost) break;
  }
  halden_begin_frame();
  halden_wait_for_frame_worker();
  halden_shutdown();
  if (lost) state.SkipWithError("a frame was not presented within 2 s");
}
// A fixed count: the renderer starts once per run.
BENCHMARK(BM_PresentLatency)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
