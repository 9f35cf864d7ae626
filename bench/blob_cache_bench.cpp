// A hit of Dawn's blob cache: lookup, zstd decompression and copy of a
// 64 KiB compressible blob (what a cached pipeline saves Dawn compiling).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "halden/halden.h"
#include "halden/log.h"
#include "halden/webgpu/blob_cache.h"

// Stores one 64 KiB value in a directory named after the process id, times loading it back under
// the same key, and after the loop compares the last load with the stored bytes. The cache path
// and log level are global settings, so both are saved first and put back at the end.
static void BM_BlobCacheLoad(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("blob_cache_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string folder = dir.string();
  const char* saved = halden::g_config.cachePath;
  // The config holds a bare pointer into folder, so folder must stay alive and unchanged until the
  // saved path is restored.
  halden::g_config.cachePath = folder.c_str();
  const HaldenLogLevel level = halden::log_level();
  halden::set_log_level(HALDEN_LOG_WARNING);

  std::vector<std::uint8_t> value(64 * 1024);
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 5));
  // sizeof counts the terminating zero, so store and load must both use it to name the same key.
  const char key[] = "bench pipeline key";
  halden::webgpu::store_to_cache(key, sizeof key, value.data(), value.size(), nullptr);
  std::vector<std::uint8_t> out(value.size());
  for (auto _ : state) {
    const auto n = halden::webgpu::load_from_cache(key, sizeof key, out.data(), out.size(), nullptr);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.size()));
  if (out != value) state.SkipWithError("loaded value differs");
  // Shut the cache down while its path is still set and its directory still exists.
  halden::webgpu::cache_shutdown();
  halden::set_log_level(level);
  halden::g_config.cachePath = saved;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BlobCacheLoad);
