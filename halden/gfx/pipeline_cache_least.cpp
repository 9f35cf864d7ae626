// Least form of the pipeline cache: no workers, no database; a pipeline is
// created the first time its id is asked for.
#include <mutex>

#include <absl/container/flat_hash_map.h>
#include <xxhash.h>

#include "halden/gfx/pipeline_cache.h"
#include "halden/webgpu/handles.h"

namespace halden::gfx {
namespace {
// State of one id. tried turns true once a build has finished, even one that gave null, so a
// failure is remembered instead of built again.
struct Entry {
  PipelineCreate create;
  webgpu::RenderPipeline pipeline;
  bool tried = false;
};
std::mutex g_mutex;
absl::flat_hash_map<std::uint64_t, Entry>& entries() {
  static auto* m = new absl::flat_hash_map<std::uint64_t, Entry>;
  return *m;
}
}  // namespace

std::uint64_t find_pipeline(ShaderType type, const void* config, std::size_t size, PipelineCreate create) {
  // The type seeds the hash, so equal bytes under two types normally get different ids.
  const std::uint64_t id = XXH3_64bits_withSeed(config, size, static_cast<std::uint64_t>(type));
  std::lock_guard lock(g_mutex);
  Entry& e = entries()[id];
  if (!e.create) e.create = std::move(create);
  return id;
}

WGPURenderPipeline wait_pipeline(std::uint64_t id) {
  PipelineCreate create;
  {
    std::lock_guard lock(g_mutex);
    auto it = entries().find(id);
    if (it == entries().end()) return nullptr;
    if (it->second.tried) return it->second.pipeline.get();
    // Copied so the build can run without the lock; entries added meanwhile may move this one in
    // the table.
    create = it->second.create;
  }
  WGPURenderPipeline p = create ? create() : nullptr;
  std::lock_guard lock(g_mutex);
  Entry& e = entries()[id];
  // Two threads may build one id at once: the first back here keeps its pipeline, the later one
  // releases its own.
  if (!e.tried) {
    e.tried = true;
    e.pipeline = webgpu::RenderPipeline(p);
  } else if (p) {
    webgpu::LoadedProcs().RenderPipelineRelease(p);
  }
  return e.pipeline.get();
}

void clear_pipelines() {
  std::lock_guard lock(g_mutex);
  entries().clear();
}

}  // namespace halden::gfx
