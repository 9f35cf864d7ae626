// EFB copies on the CPU: landing a mapped full-frame readback in guest RAM
// (against BM_Memcpy640x528x4 of the same source bytes), and the bookkeeping
// of one GXCopyTex that reuses its pooled texture on a recording device.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/guest_memory_fixture.h"
#include "halden/gfx/device.h"
#include "halden/gfx/efb_ram.h"
#include "halden/gfx/texture.h"
#include "halden/guest_memory.h"
#include "halden/gfx/copy_textures.h"
#include "halden/gx_api.h"
#include "halden/gx/gx_fifo.h"
#include "halden/gfx/gx_state.h"
#include "halden/webgpu/device_globals.h"
#include "halden/webgpu/gpu_context.h"

namespace {

using namespace halden;

// Stands in for the guest write hook. The clobber makes the compiler treat the landed bytes as
// read, so the stores count.
void count_write(const void*, std::uint64_t) { benchmark::ClobberMemory(); }

void EfbRamLand(benchmark::State& state, std::uint32_t format) {
  EnsureGuestMemory();
  // The pitch is 640 * 4, so rows follow each other without padding and the source is 1,351,680
  // bytes.
  constexpr std::uint32_t kW = 640, kH = 528, kPitch = 2560;
  std::vector<std::uint8_t> mapped(std::size_t(kPitch) * kH);
  // The product alone repeats every 256 bytes; the shifted term adds one more every 512, so byte 0
  // is 0 and byte 512 is 1.
  for (std::size_t i = 0; i < mapped.size(); ++i) mapped[i] = std::uint8_t(i * 13 + (i >> 9));
  // Lands 4 MiB into the guest reservation, which EnsureGuestMemory has to have mapped first.
  auto* dest = reinterpret_cast<std::uint8_t*>(guest_memory_reservation().base) + 0x00400000;
  halden_set_guest_write_hooks(nullptr, count_write);
  for (auto _ : state) {
    const bool ok = gfx::efb_ram::land(dest, format, kW, kH, 0, mapped.data(), kW, kH, kPitch, gfx::efb_ram::RGBA);
    benchmark::DoNotOptimize(ok);
  }
  // The hooks are global, so they are cleared to keep later benchmarks in the process from calling
  // count_write.
  halden_set_guest_write_hooks(nullptr, nullptr);
  // Counts source bytes, four a pixel, for both formats. I8 lands one byte a pixel, yet its rate
  // stays comparable with RGBA8 and with a plain copy of the source.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kW * kH * 4);
}
void BM_EfbRamLand_RGBA8(benchmark::State& state) { EfbRamLand(state, 6); }
void BM_EfbRamLand_I8(benchmark::State& state) { EfbRamLand(state, 1); }
BENCHMARK(BM_EfbRamLand_RGBA8)->Name("BM_EfbRamLand/RGBA8");
BENCHMARK(BM_EfbRamLand_I8)->Name("BM_EfbRamLand/I8");

// Records resolves without a GPU pass behind them.
class RecordingDevice : public gfx::DeviceServices {
 public:
  std::uint64_t resolves = 0;
  std::uint64_t wait_for_frame_worker_sealed() override { return 0; }
  bool staging_has_space(const gfx::StagingNeed&) override { return true; }
  gfx::Range push_verts(const std::uint8_t*, std::uint64_t) override { return {}; }
  void split_staging_batch() override {}
  void push_draw_command(const gx::DrawData&) override {}
  void set_viewport(const webgpu::Viewport&) override {}
  void set_scissor(const gfx::ClipRect&) override {}
  // Twice the configured 640 by 480 in each direction, with the height again in the upper half.
  std::uint64_t get_render_target_size() override { return 960ull << 32 | 1280; }
  bool is_offscreen() override { return false; }
  std::uint64_t configured_fb_size() override { return 480ull << 32 | 640; }
  std::uint32_t current_frame() override { return 7; }
  // Takes the place of the GPU resolve: it counts the call and lets its reference to the texture
  // go on return.
  void resolve_pass(std::shared_ptr<gfx::TextureRef> texture, gfx::ClipRect&, bool, bool, bool, std::array<float, 4>,
                    float, std::uint32_t, const float*, bool, const std::uint32_t*, bool, float, bool, bool,
                    bool) override {
    benchmark::DoNotOptimize(texture.get());
    ++resolves;
  }
};

void BM_GXCopyTexCpu(benchmark::State& state) {
  EnsureGuestMemory();
  // Null textures, so the pool holds real texture objects.
  webgpu::ContextOptions opt;
  opt.backend = WGPUBackendType_Null;
  webgpu::GpuContext ctx = webgpu::GpuContext::Create(opt);
  // The context owns the device while these globals refer to it, so both are cleared before ctx is
  // destroyed at the end of the function.
  webgpu::g_device = ctx.device();
  gfx::set_texture_device({ctx.device(), ctx.queue(), WGPUTextureFormat_RGBA8Unorm});
  RecordingDevice dev;
  gfx::DeviceServices* previous = gfx::set_device_services(&dev);
  // Starts from default GX state, so nothing an earlier benchmark set can affect the copy.
  gx::g_gxState = gx::GXState{};
  gx::fifo::init();
  void* dest = reinterpret_cast<std::uint8_t*>(guest_memory_reservation().base) + 0x00500000;
  GXSetTexCopySrc(0, 0, 128, 128);
  GXSetTexCopyDst(128, 128, 0x28, false);
  // The first copy is untimed because it has to create the texture; the loop repeats the same
  // address, size and format and so finds it in the pool.
  GXCopyTex(dest, false);
  for (auto _ : state) GXCopyTex(dest, false);
  // Tear-down runs while the device is still alive: the RAM copies stop, the state drops what it
  // holds, and then the pool is pruned.
  gfx::efb_ram::shutdown();
  gx::g_gxState = gx::GXState{};
  gx::prune_copy_texture_pool(nullptr);
  gfx::set_device_services(previous);
  gfx::set_texture_device({});
  webgpu::g_device = nullptr;
  benchmark::DoNotOptimize(dev.resolves);
}
BENCHMARK(BM_GXCopyTexCpu);

}  // namespace
