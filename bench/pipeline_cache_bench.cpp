// Pipeline requests that hit, and rows through the cache writer against plain
// SQLite writing the same rows in one prepared transaction.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "halden/gfx/pipeline_cache.h"
#include "halden/halden.h"
#include "halden/log.h"
#include "halden/webgpu/device_globals.h"
#include "tests/gfx/gx_corpus.h"
#include "tests/support/temp_folder.h"

using namespace halden;
using namespace halden::gfx;

namespace {

// Gives each benchmark a temporary folder and points the global configuration at it, so the cache
// under test and the plain SQLite database both live there. The configuration holds raw pointers
// into path, which must therefore not change while the folder is in use; the destructor clears
// them before the string dies. clear_db removes the write-ahead log and shared-memory files along
// with the database, so that no iteration starts from the rows of the one before.
struct BenchFolder {
  BenchFolder() {
    path = MakeTempFolder("pipeline_cache_bench");
    g_config.pipelineCachePath = path.c_str();
    g_config.cachePath = path.c_str();
    g_config.basePath = path.c_str();
  }
  ~BenchFolder() {
    g_config.pipelineCachePath = g_config.cachePath = g_config.basePath = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  void clear_db() {
    std::error_code ec;
    for (const char* f : {"/pipeline_cache.db", "/pipeline_cache.db-wal", "/pipeline_cache.db-shm"})
      std::filesystem::remove(path + f, ec);
  }
  std::string path;
};

// 1000 distinct GX keys: the typical one with its tail varied.
std::vector<gx::PipelineConfig> distinct_keys(std::size_t n) {
  std::vector<gx::PipelineConfig> keys(n, gxcorpus::typical_config());
  for (std::size_t i = 0; i < n; ++i) {
    // The index is split into digits of base 8, 4, 8 and 8, which gives 2048 combinations before
    // keys repeat. Key 999 gets 7, 0, 7 and 3.
    keys[i].depthFunc = i % 8;
    keys[i].cullMode = (i / 8) % 4;
    keys[i].blendFacSrc = (i / 32) % 8;
    keys[i].blendFacDst = (i / 256) % 8;
  }
  return keys;
}

void BM_FindPipelineHit(benchmark::State& state) {
  set_log_level(HALDEN_LOG_ERROR);
  BenchFolder folder;
  webgpu::g_backendType = WGPUBackendType_OpenGLES;
  initialize_pipeline_cache();
  const gx::PipelineConfig config = gxcorpus::typical_config();
  begin_pipeline_frame();
  // Asked for once before the timing starts, so the loop requests a key the cache has already
  // seen.
  find_pipeline(ShaderType::GX, config, [] { return webgpu::RenderPipeline{}; });
  for (auto _ : state) {
    // As a draw asks: a closure with its own copy of the key.
    benchmark::DoNotOptimize(
        find_pipeline(ShaderType::GX, config, [config] { return webgpu::RenderPipeline{}; }));
  }
  end_pipeline_frame();
  shutdown_pipeline_cache();
  webgpu::g_backendType = WGPUBackendType_Undefined;
}
BENCHMARK(BM_FindPipelineHit);

void BM_PipelineCacheWriteRows(benchmark::State& state) {
  set_log_level(HALDEN_LOG_ERROR);
  BenchFolder folder;
  const auto keys = distinct_keys(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    folder.clear_db();
    initialize_pipeline_cache();
    state.ResumeTiming();
    std::uint32_t frame = 0;
    for (const auto& k : keys) {
      PipelineCacheWrite w;
      w.type = 1;
      // Seeded with the same 1 that serves as the type; the SQLite version hashes alike, so both
      // write the same keys.
      w.hash = XXH3_64bits_withSeed(&k, sizeof k, 1);
      w.configVersion = k.version;
      // Can start uninitialised because the copy below fills all of it.
      w.config = ByteBuffer::uninitialized(sizeof k);
      std::memcpy(w.config.data, &k, sizeof k);
      w.firstFrameUsed = frame++;
      enqueue_pipeline_cache_write(std::move(w));
    }
    // Enqueueing alone would time only the hand-over; the flush stays inside the measured part so
    // the writes count too.
    pipeline_cache_testing::flush_cache_writes();
    state.PauseTiming();
    shutdown_pipeline_cache();
    // The timer must run again before the iteration ends, since the next one begins by pausing it.
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PipelineCacheWriteRows)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_SqliteInsertRows(benchmark::State& state) {
  BenchFolder folder;
  const auto keys = distinct_keys(static_cast<std::size_t>(state.range(0)));
  const std::string path = folder.path + "/pipeline_cache.db";
  for (auto _ : state) {
    state.PauseTiming();
    folder.clear_db();
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // The schema is set up off the clock, but its primary key and index still cost time on every
    // insert. In WAL mode, synchronous=NORMAL spares the commit a disk sync.
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                 "CREATE TABLE pipeline_cache (type INTEGER NOT NULL, hash INTEGER NOT NULL, config_version INTEGER "
                 "NOT NULL, config_size INTEGER NOT NULL, config BLOB NOT NULL, first_frame_used INTEGER NOT NULL, "
                 "PRIMARY KEY (type, hash));"
                 "CREATE INDEX pipeline_cache_load_order_idx ON pipeline_cache(type, config_version, first_frame_used);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO pipeline_cache (type, hash, config_version, config_size, config, "
                       "first_frame_used) VALUES (?, ?, ?, ?, ?, ?)",
                       -1, &stmt, nullptr);
    state.ResumeTiming();
    // One transaction around all rows; otherwise each insert would commit by itself.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    std::int64_t frame = 0;
    for (const auto& k : keys) {
      sqlite3_bind_int(stmt, 1, 1);
      // SQLite integers are signed, so a hash with its top bit set is stored as a negative number
      // with the same 64 bits.
      sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(XXH3_64bits_withSeed(&k, sizeof k, 1)));
      sqlite3_bind_int(stmt, 3, static_cast<int>(k.version));
      sqlite3_bind_int(stmt, 4, sizeof k);
      sqlite3_bind_blob(stmt, 5, &k, sizeof k, SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 6, frame++);
      sqlite3_step(stmt);
      // A stepped statement must be reset before it can be bound again for the next row.
      sqlite3_reset(stmt);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    // Finalised first, because sqlite3_close refuses to close a connection with live statements.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SqliteInsertRows)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
