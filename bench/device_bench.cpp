// Recording-thread costs of the gfx device: pushes into mapped staging
// memory, and a frame of GX-like draws recorded on the Null device.
#include <benchmark/benchmark.h>

#include <cstring>
#include <optional>
#include <vector>

#include "halden/gfx/frame.h"
#include "halden/gfx/frame_worker.h"
#include "halden/gx/command_processor.h"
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
      // Index data is staged beside the vertices until the index push exists.
      benchmark::DoNotOptimize(gfx::push_verts(indices.data(), indices.size()));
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

}  // namespace
