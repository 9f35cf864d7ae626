// The draw path per draw (pipeline memo, texture memo and bind-group slot hit,
// uniform block written; or merged into the previous draw, with and without
// co-planar mode), texture
// resolution of an unchanged map, and the content check of a cached texture
// against plain XXH3 over the same bytes.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstring>
#include <vector>

#include <xxhash.h>

#include "halden/gfx/device.h"
#include "halden/gfx/gx.h"
#include "halden/gx/command_processor.h"
#include "halden/gx/gx_fifo.h"
#include "halden/host_memory.h"

namespace {

using namespace halden;
using namespace halden::gx;

// Staging that copies every push and keeps the last draw for merging.
class DrawDevice : public gfx::DeviceServices {
 public:
  std::vector<std::uint8_t> verts = std::vector<std::uint8_t>(64 << 20), idx = std::vector<std::uint8_t>(64 << 20);
  std::uint64_t vused = 0, iused = 0;
  DrawData last;
  bool hasLast = false;
  std::uint64_t draws = 0;
  void reset() {
    vused = iused = 0;
    hasLast = false;
  }
  std::uint64_t wait_for_frame_worker_sealed() override { return 0; }
  bool staging_has_space(const gfx::StagingNeed& n) override {
    return vused + n.vertex <= verts.size() && iused + n.index <= idx.size();
  }
  gfx::Range push_verts(const std::uint8_t* d, std::uint64_t n) override {
    std::memcpy(verts.data() + vused, d, n);
    gfx::Range r{std::uint32_t(vused), std::uint32_t(n)};
    vused += n;
    return r;
  }
  gfx::Range push_indices(const std::uint8_t* d, std::uint64_t n) override {
    std::memcpy(idx.data() + iused, d, n);
    gfx::Range r{std::uint32_t(iused), std::uint32_t(n)};
    iused += n;
    return r;
  }
  void split_staging_batch() override { reset(); }
  void push_draw_command(const DrawData& d) override {
    last = d;
    hasLast = true;
    ++draws;
  }
  DrawData* get_last_draw_command() override { return hasLast ? &last : nullptr; }
  void set_viewport(const webgpu::Viewport&) override {}
  void set_scissor(const gfx::ClipRect&) override {}
  std::uint64_t get_render_target_size() override { return 480ull << 32 | 640; }
  bool is_offscreen() override { return false; }
  std::uint64_t configured_fb_size() override { return 480ull << 32 | 640; }
  std::uint32_t current_frame() override { return 1; }
};

alignas(64) std::uint8_t g_texels[8 * 8 * 2];

// One TEV stage modulating texture map 0 by the vertex colour.
void textured_state() {
  GXState& s = g_gxState;
  s = GXState{};
  s.numTevStages = 1;
  s.numTexGens = 1;
  s.numChans = 1;
  s.vtxDesc[GX_VA_POS] = GX_DIRECT;
  s.vtxFmts[0][GX_VA_POS] = {GX_POS_XYZ, GX_F32, 0};
  s.tevStages[0].texCoordId = 0;
  s.tevStages[0].texMapId = 0;
  s.tevStages[0].channelId = 4;
  s.tevStages[0].colorPass = {15, 8, 10, 15};
  register_renderer_memory(g_texels, sizeof(g_texels));
  GXTexObj_& t = s.loadedTextures[0];
  t.data = g_texels;
  t.width = t.height = 8;
  t.format = 5;
}

struct Writer {
  std::vector<std::uint8_t> b;
  void u8(std::uint8_t v) { b.push_back(v); }
  void u16(std::uint16_t v) { u8(v >> 8); u8(v & 0xFF); }
  void u32(std::uint32_t v) { u16(v >> 16); u16(v & 0xFFFF); }
  void xf(std::uint16_t addr, const std::vector<float>& w) {
    u8(0x10);
    u32(std::uint32_t(w.size() - 1) << 16 | addr);
    for (float x : w) u32(std::bit_cast<std::uint32_t>(x));
  }
  void quad() {
    u8(0x80);
    u16(4);
    // Corners 0, 2 and 3 span a plane: (0, 2, 4), (2, 4, 1), (3, 0, 2).
    for (int i = 0; i < 12; ++i) u32(std::bit_cast<std::uint32_t>(float(i * 7 % 5)));
  }
};

constexpr int kDraws = 256;

// With a matrix write before every draw (state changed, pipeline kept) or
// with nothing between the draws.
std::vector<std::uint8_t> draw_stream(bool stateChanges) {
  Writer w;
  for (int i = 0; i < kDraws; ++i) {
    if (stateChanges) w.xf(0, {1, 0, 0, float(i & 1), 0, 1, 0, 0, 0, 0, 1, 0});
    w.quad();
  }
  return w.b;
}

// Merged draws keep the co-planar plane current at every draw unless
// co-planar mode is on (then the plane is only read).
void BM_GxDrawSubmit(benchmark::State& state, bool merged, bool coplanar) {
  DrawDevice dev;
  gfx::DeviceServices* previous = gfx::set_device_services(&dev);
  fifo::init();
  textured_state();
  // Vertices that project to a real plane: identity position matrix, orthographic.
  GXState& s = g_gxState;
  s.pnMtx[0].pos = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
  s.projType = 1;
  s.xfProjection = {0.5f, 0.0f, 0.5f, 0.0f, -0.25f, -0.5f};
  s.zFreeze = coplanar;
  s.zFreezeRef = {0.1f, 0.2f, -0.5f, 1.0f};
  const std::vector<std::uint8_t> stream = draw_stream(!merged);
  fifo::process(stream.data(), std::uint32_t(stream.size()), true);  // warm the memos
  dev.draws = 0;
  dev.reset();
  fifo::process(stream.data(), std::uint32_t(stream.size()), true);
  if (dev.draws != (merged ? 1u : u64{kDraws})) state.SkipWithError("the stream did not draw as intended");
  for (auto _ : state) {
    dev.reset();
    fifo::process(stream.data(), std::uint32_t(stream.size()), true);
  }
  state.SetItemsProcessed(state.iterations() * kDraws);
  gfx::set_device_services(previous);
  unregister_renderer_memory(g_texels);
}
BENCHMARK_CAPTURE(BM_GxDrawSubmit, unmerged, false, false);
BENCHMARK_CAPTURE(BM_GxDrawSubmit, merged, true, false);
BENCHMARK_CAPTURE(BM_GxDrawSubmit, merged_coplanar, true, true);

void BM_TextureResolve(benchmark::State& state) {
  DrawDevice dev;
  gfx::DeviceServices* previous = gfx::set_device_services(&dev);
  textured_state();
  ShaderInfo info{};
  for (u32 m = 0; m < 8; ++m) {
    info.sampledTextures.set(m);
    g_gxState.loadedTextures[m] = g_gxState.loadedTextures[0];
    g_gxState.loadedTextures[m].id = m + 1;
  }
  resolve_sampled_textures(info);
  for (auto _ : state) {
    resolve_sampled_textures(info);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 8);
  gfx::set_device_services(previous);
  unregister_renderer_memory(g_texels);
}
BENCHMARK(BM_TextureResolve)->Name("BM_TextureResolve/memo_hit");

std::vector<std::uint8_t> bytes_of(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t(i * 31 + 7);
  return v;
}

void BM_TextureContentCheck(benchmark::State& state) {
  const std::vector<std::uint8_t> v = bytes_of(std::size_t(state.range(0)));
  const u64 hash = XXH3_64bits_withSeed(v.data(), v.size(), 0);
  g_guestWriteGenerationHook = nullptr;
  for (auto _ : state) {
    u64 generation = ~u64{0};
    benchmark::DoNotOptimize(texture_bytes_unchanged(v.data(), v.size(), v.size(), hash, generation));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TextureContentCheck)->Arg(262144);

void BM_Xxh3(benchmark::State& state) {
  const std::vector<std::uint8_t> v = bytes_of(std::size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(XXH3_64bits_withSeed(v.data(), v.size(), 0));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Xxh3)->Arg(262144);

}  // namespace
