// The GX shader generator against Dawn parsing the same text, and the
// per-draw costs around it: pipeline-state resolution and the uniform block.
#include <benchmark/benchmark.h>

#include <xxhash.h>

#include <optional>
#include <string>

#include "halden/gfx/shader_gen.h"
#include "halden/gfx/shader_info.h"
#include "halden/gfx/uniform.h"
#include "halden/gx/pipeline_state.h"
#include "halden/webgpu/gpu_context.h"
#include "tests/gfx/gx_corpus.h"

namespace {

using namespace halden;
using namespace halden::gx;

// The configuration is built on the first call and kept. Later calls do not run typical_config
// again, so they leave the global GX state alone.
const PipelineConfig& typical() {
  static const PipelineConfig config = gxcorpus::typical_config();
  return config;
}

void BM_GenerateWgsl(benchmark::State& state) {
  const ShaderTarget target{false, true, 0};
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The string is created and freed in each iteration, so its allocation is part of the measured
    // cost.
    std::string s = generate_wgsl(typical().shaderConfig, target);
    bytes = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_GenerateWgsl)->Name("BM_GenerateWgsl/typical");

// Dawn's own module cache would answer a repeated text; a trailing comment
// that changes every iteration makes it parse each time.
void BM_CreateShaderModuleNull(benchmark::State& state) {
  // The library may call this function several times to settle the iteration count; the static
  // context is created once and shared by those calls.
  static std::optional<webgpu::GpuContext> gpu;
  if (!gpu) {
    webgpu::ContextOptions opt;
    // The null backend keeps a GPU driver's own compile time out of the result.
    opt.backend = WGPUBackendType_Null;
    opt.label = "bench";
    gpu.emplace(webgpu::GpuContext::Create(opt));
  }
  const std::string source = generate_wgsl(typical().shaderConfig, ShaderTarget{false, true, 0});
  std::uint64_t n = 0;
  for (auto _ : state) {
    // The generated text stays the same and just the number grows, from 1 upward. Joining the
    // strings is timed along with the parse.
    const std::string text = source + "// " + std::to_string(++n) + "\n";
    webgpu::ShaderModule m = gpu->CreateWgslModule(text);
    benchmark::DoNotOptimize(m.get());
  }
}
BENCHMARK(BM_CreateShaderModuleNull)->Name("BM_CreateShaderModuleNull/typical")->Unit(benchmark::kMicrosecond);

void BM_ResolvePipelineStateMemoHit(benchmark::State& state) {
  // Called directly rather than through typical(), whose cached result would not set the state
  // again after another benchmark had changed it.
  gxcorpus::typical_config();  // leaves the typical GX state in place
  fifo::resolve_pipeline_state(GX_TRIANGLES, 0);
  for (auto _ : state) benchmark::DoNotOptimize(fifo::resolve_pipeline_state(GX_TRIANGLES, 0));
}
BENCHMARK(BM_ResolvePipelineStateMemoHit)->Name("BM_ResolvePipelineState/memo_hit");

void BM_ResolvePipelineStateSlotHit(benchmark::State& state) {
  const PipelineConfig config = typical();
  // Stores the entry before timing. The configuration is handed over ready-made, so gathering it
  // from GX state is not measured here.
  fifo::cached_pipeline_state(config);
  for (auto _ : state) benchmark::DoNotOptimize(fifo::cached_pipeline_state(config));
}
BENCHMARK(BM_ResolvePipelineStateSlotHit)->Name("BM_ResolvePipelineState/slot_hit");

// Baseline for the lookups above: the cost of hashing the whole configuration. The 2768 in the
// registered name is fixed text and has to follow any change in the size of PipelineConfig.
void BM_Xxh3(benchmark::State& state) {
  const PipelineConfig config = typical();
  for (auto _ : state) benchmark::DoNotOptimize(XXH3_64bits_withSeed(&config, sizeof(config), 1));
}
BENCHMARK(BM_Xxh3)->Name("BM_Xxh3/2768");

void BM_BuildUniform(benchmark::State& state) {
  gxcorpus::typical_config();
  const ShaderInfo info = build_shader_info(typical().shaderConfig);
  // Cleared so that the timed calls start with lights not marked as changed.
  g_gxState.lightsDirty = false;
  const BindGroupRanges ranges{};
  const FrameInterpolationDrawIdentity identity{};
  for (auto _ : state) benchmark::DoNotOptimize(build_uniform(info, 64, ranges, identity, false, 0));
  state.counters["bytes"] = double(info.uniformSize);
}
BENCHMARK(BM_BuildUniform)->Name("BM_BuildUniform/typical");

}  // namespace
