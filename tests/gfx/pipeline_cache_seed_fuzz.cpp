// Arbitrary bytes as the bundled seed cache: merged into a fresh cache and
// loaded, never a crash or a fatal error.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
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
webgpu::RenderPipeline no_gx(const gx::PipelineConfig&) { return {}; }
webgpu::RenderPipeline no_clear(const clear::PipelineConfig&) { return {}; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static because g_config keeps bare pointers into this string, and so that all inputs of the
  // process share one folder.
  static const std::string dir = MakeTempFolder("pipeline_cache_seed_fuzz");
  halden::set_log_level(HALDEN_LOG_FATAL);
  webgpu::g_backendType = WGPUBackendType_OpenGLES;
  g_config.pipelineCachePath = dir.c_str();
  g_config.cachePath = dir.c_str();
  g_config.basePath = dir.c_str();
  std::error_code ec;
  // The write-ahead log and its index go together with the database; left behind, they could carry
  // the previous input's rows into a cache that has to start empty.
  for (const char* f : {"/pipeline_cache.db", "/pipeline_cache.db-wal", "/pipeline_cache.db-shm"})
    std::filesystem::remove(dir + f, ec);
  if (FILE* f = std::fopen((dir + "/initial_pipeline_cache.db").c_str(), "wb")) {
    // An empty input still leaves an empty seed file, without handing fwrite a data pointer that
    // may be null.
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  set_cached_pipeline_factories(no_gx, no_clear);
  initialize_pipeline_cache();
  // No workers run on this backend, so ending frames is what empties the queue.
  while (queued_pipeline_count() != 0) {
    begin_pipeline_frame();
    end_pipeline_frame();
  }
  shutdown_pipeline_cache();
  return 0;
}
