// Every GX configuration the corpus makes validates, generates a module that
// Dawn accepts and a render pipeline on the three-group GX layout: on the Null
// device (Dawn's validator) for all of them, and on OpenGL ES, where the GL
// driver compiles the translated shaders too, for the one-at-a-time set.
#include <gtest/gtest.h>

#include <cstdio>

#include "halden/gfx/shader_gen.h"
#include "halden/gfx/shader_info.h"
#include "halden/webgpu/device_globals.h"
#include "tests/gfx/gx_corpus.h"
#include "tests/gfx/gx_gpu.h"
#include "tests/gx/gx_test_device.h"

using namespace halden;

namespace {

struct Target {
  bool safeFetch;
  std::uint32_t debug;
};

void use_target(const gxcorpus::Variant& v) {
  webgpu::g_safeVertexFetch = v.safeFetch;
  webgpu::g_shaderDebug = v.debug;
}

void check_all(WGPUBackendType backend, const std::vector<gx::PipelineConfig>& configs,
               const std::vector<gxcorpus::Variant>* variants, bool probe = true) {
  auto gpu = gxgpu::Gpu::Open(backend);
  const bool probed = gx::current_shader_target().pointerParameters;
  if (!probe) gx::set_wgsl_pointer_parameters(false);
  std::printf("%s: %s pointer parameters\n", webgpu::BackendName(backend),
              gx::current_shader_target().pointerParameters ? "with" : "without");
  int bad = 0;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const std::string name = variants ? (*variants)[i].name : "random " + std::to_string(i);
    if (variants) use_target((*variants)[i]);
    ASSERT_TRUE(gx::validate_pipeline_config(configs[i])) << name;
    gxgpu::Compiled c = gpu->Compile(configs[i]);
    if (!c.errors.empty() && ++bad <= 5) {
      ADD_FAILURE() << name << ":\n" << c.errors << "\n"
                    << gx::generate_wgsl(configs[i].shaderConfig, gx::current_shader_target());
    }
  }
  webgpu::g_safeVertexFetch = false;
  webgpu::g_shaderDebug = 0;
  gx::set_wgsl_pointer_parameters(probed);
  EXPECT_EQ(bad, 0);
  for (const std::string& e : gpu->TakeErrors()) ADD_FAILURE() << e;
}

class ShaderCorpus : public ::testing::Test {
 protected:
  gxtest::TestDevice dev;
};

std::vector<gx::PipelineConfig> one_at_a_time_configs(std::vector<gxcorpus::Variant>& variants) {
  variants = gxcorpus::one_at_a_time();
  std::vector<gx::PipelineConfig> out;
  for (const auto& v : variants) out.push_back(gxcorpus::make_config(v));
  return out;
}

}  // namespace

TEST_F(ShaderCorpus, OneOptionAtATimeOnNull) {
  std::vector<gxcorpus::Variant> variants;
  const auto configs = one_at_a_time_configs(variants);
  check_all(WGPUBackendType_Null, configs, &variants);
}

// The same text without pointer parameters: one reader set per buffer.
TEST_F(ShaderCorpus, OneOptionAtATimeWithoutPointerParametersOnNull) {
  std::vector<gxcorpus::Variant> variants;
  const auto configs = one_at_a_time_configs(variants);
  check_all(WGPUBackendType_Null, configs, &variants, false);
}

TEST_F(ShaderCorpus, OneOptionAtATimeOnGles) {
  ASSERT_STREQ(std::getenv("EGL_PLATFORM"), "surfaceless");
  std::vector<gxcorpus::Variant> variants;
  const auto configs = one_at_a_time_configs(variants);
  check_all(WGPUBackendType_OpenGLES, configs, &variants);
}

TEST_F(ShaderCorpus, RandomStatesThatValidateOnNull) {
  std::vector<gx::PipelineConfig> configs;
  int rejected = 0;
  for (std::uint32_t seed = 1; configs.size() < 150; ++seed) {
    gx::PipelineConfig c = gxcorpus::random_config(seed);
    if (gx::validate_pipeline_config(c)) configs.push_back(c);
    else ++rejected;
  }
  // The random states stay inside what the generator supports, so populate
  // must give records that validate.
  EXPECT_EQ(rejected, 0);
  check_all(WGPUBackendType_Null, configs, nullptr);
}
