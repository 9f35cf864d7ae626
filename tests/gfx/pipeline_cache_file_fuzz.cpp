// Arbitrary bytes as the user's read-write pipeline_cache.db: opening it never
// crashes, and the cache heals: a new key stored is loaded by the next start.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "halden/gfx/pipeline_cache.h"
#include "halden/halden.h"
#include "halden/log.h"
#include "halden/webgpu/device_globals.h"
#include "tests/support/temp_folder.h"

using namespace halden;
using namespace halden::gfx;

namespace {

clear::PipelineConfig Key() {
  clear::PipelineConfig c;
  c.msaaSamples = 4;
  c.clearColor = 1;
  c.clearDepth = 1;
  return c;
}

int g_keyLoads = 0;
webgpu::RenderPipeline NoGx(const gx::PipelineConfig&) { return {}; }
webgpu::RenderPipeline CountClear(const clear::PipelineConfig& c) {
  const clear::PipelineConfig key = Key();
  if (std::memcmp(&c, &key, sizeof key) == 0) ++g_keyLoads;
  return {};
}

void Drain() {
  while (queued_pipeline_count() != 0) {
    begin_pipeline_frame();
    end_pipeline_frame();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = MakeTempFolder("pipeline_cache_file_fuzz");
  halden::set_log_level(HALDEN_LOG_FATAL);
  webgpu::g_backendType = WGPUBackendType_OpenGLES;  // no workers: all on this thread
  g_config.pipelineCachePath = dir.c_str();
  g_config.cachePath = dir.c_str();
  g_config.basePath = dir.c_str();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove(e.path(), ec);
  if (FILE* f = std::fopen((dir + "/pipeline_cache.db").c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  set_cached_pipeline_factories(NoGx, CountClear);

  // Damage found on opening is healed on the same start, damage met later
  // turns the cache off for that run and is set aside when it closes: by the
  // second start at the latest, a stored key loads on the next.
  bool loaded = false;
  for (int start = 0; start < 3 && !loaded; ++start) {
    g_keyLoads = 0;
    initialize_pipeline_cache();
    Drain();
    loaded = start > 0 && g_keyLoads == 1;
    find_pipeline(ShaderType::Clear, Key(), PipelineCreate{});
    pipeline_cache_testing::flush_cache_writes();
    shutdown_pipeline_cache();
  }
  if (!loaded) std::abort();
  set_cached_pipeline_factories(nullptr, nullptr);
  return 0;
}
