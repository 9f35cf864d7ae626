// Render pipelines by id: every request gets its id at once, compile workers
// build the pipelines (frame-time requests first, the cache's prewarm list
// behind them), and every new key is written to pipeline_cache.db so the next
// run can compile it ahead of time in first-use order.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "halden/gfx/byte_buffer.h"
#include "halden/gfx/pipeline_config.h"
#include "halden/halden.h"
#include "halden/log.h"
#include "halden/webgpu/handles.h"

struct sqlite3;

namespace halden::gfx {

// Builds the pipeline from the closure's own copy of the key.
using PipelineCreate = std::function<webgpu::RenderPipeline()>;

struct PendingPipeline {
  std::uint64_t id = 0;
  std::uint32_t firstFrame = 0;
  PipelineCreate create;
};

struct CachedPipeline {
  webgpu::RenderPipeline pipeline;
  std::uint32_t firstFrame = 0;
};

// One row for the cache writer.
struct PipelineCacheWrite {
  std::uint8_t type = 0;  // ShaderType
  std::uint64_t hash = 0;
  std::uint32_t configVersion = 0;
  ByteBuffer config;
  std::uint32_t firstFrameUsed = 0;
};

inline constexpr std::uint32_t MaxBackgroundPipelineWorkers = 22;
inline constexpr std::uint32_t PipelineCacheSchema = 1;

template <typename T>
std::uint64_t find_pipeline(ShaderType type, const T& config, PipelineCreate&& create);
// `record` asks for a cache write; `firstFrame` replaces the current frame
// (the cache loader passes the stored first use and no record).
template <typename T>
std::uint64_t find_pipeline_impl(ShaderType type, const T& config, PipelineCreate&& create, bool record,
                                 std::optional<std::uint32_t> firstFrame);

// The compiled pipeline, never waiting; `out` gets its own reference.
bool try_pipeline(std::uint64_t id, webgpu::RenderPipeline& out);
// Waits for a queued id; an id neither compiled nor queued ends the process.
bool wait_pipeline(std::uint64_t id, webgpu::RenderPipeline& out);
// Moves the id to the front of the queue and waits; a missing id drops the draw.
bool wait_pipeline_for_persistent_pass(std::uint64_t id, webgpu::RenderPipeline& out);

// The pipeline an encoded draw binds: waited for, or with skip-unready on only
// when compiled (a persistent pass still waits); false leaves the draw out.
bool obtain_draw_pipeline(std::uint64_t id, bool persistent, webgpu::RenderPipeline& out);

void set_skip_unready_pipelines(bool skip);
bool skip_unready_pipelines();
std::uint32_t queued_pipeline_count();

void begin_pipeline_frame();
void end_pipeline_frame();
void initialize_pipeline_cache();
void shutdown_pipeline_cache();
// Changes at every shutdown: pipeline ids handed out before it name nothing after.
std::uint32_t pipeline_cache_generation();

// The database side.
bool prepare_pipeline_cache_db();
void seed_pipeline_cache();
bool write_pipeline_cache_record(const PipelineCacheWrite& w);
void enqueue_pipeline_cache_write(PipelineCacheWrite w);
void pipeline_cache_abort();
// The read-only SQLite file system the seed is read through; the SQLite result.
int register_sdl_vfs();

// How the cache loader builds pipelines for stored keys (the renderer installs
// its create functions; without them stored keys are not queued).
using GxPipelineFactory = webgpu::RenderPipeline (*)(const halden::gx::PipelineConfig&);
using ClearPipelineFactory = webgpu::RenderPipeline (*)(const clear::PipelineConfig&);
void set_cached_pipeline_factories(GxPipelineFactory gx, ClearPipelineFactory clear);

// Clear keys the clear pipeline supports (stored ones are checked with it).
bool validate_pipeline_config(const clear::PipelineConfig& config);

namespace pipeline_cache_testing {
// Overrides the hardware thread count the worker pool is sized from (0: none).
void set_hardware_threads(std::uint32_t count);
std::uint32_t worker_count_for(std::uint32_t hardwareThreads);
std::uint32_t worker_count();
std::size_t pending_count();
std::size_t background_count();
std::size_t priority_count();
// Ids in the priority queue, front first.
std::vector<std::uint64_t> priority_ids();
std::vector<std::uint64_t> background_ids();
std::optional<std::uint32_t> compiled_first_frame(std::uint64_t id);
// Blocks until the writer queue is empty and its last batch is committed.
void flush_cache_writes();
bool cache_broken();
}  // namespace pipeline_cache_testing

}  // namespace halden::gfx

namespace halden::sqlite {

// BEGIN IMMEDIATE on construction, ROLLBACK on destruction unless committed.
class Transaction {
 public:
  Transaction(::sqlite3* db, const Module& log);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  bool active() const { return active_; }
  bool commit();

 private:
  ::sqlite3* db_;
  const Module& log_;
  bool active_ = false;
};

// sqlite3_exec with a row callback; returns the SQLite result, `error` gets its message.
int exec(::sqlite3* db, const char* sql, const std::function<void()>& onRow, std::string* error);

}  // namespace halden::sqlite
