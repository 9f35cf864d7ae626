/*
 * Maps pipeline configurations to compiled render pipelines through an id hashed from the
 * configuration. find_pipeline returns the id at once or after compiling on the caller; queued
 * requests are compiled by worker threads or, without workers, at the end of a frame, and the try
 * and wait functions exchange an id for a handle. At start-up an SQLite database is opened, merged
 * with a bundled seed and pruned, and its rows are queued for compiling. The connection then
 * passes to a writer thread that stores new configurations in batches. Shutdown joins the threads
 * before it closes the database.
 */
#include "halden/gfx/pipeline_cache.h"

#include <sqlite3.h>
#include <unistd.h>
#include <xxhash.h>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "halden/gfx/device.h"
#include "halden/halden.h"
#include "halden/webgpu/blob_cache.h"
#include "halden/webgpu/dawn_loader.h"
#include "halden/webgpu/device.h"
#include "halden/webgpu/device_globals.h"
#include "halden/webgpu/sqlite_file.h"

namespace halden::gfx {
namespace {

const Module Log{"halden::gfx::pipeline_cache"};

// Applies to draw requests. Rows from the database are queued beyond it, and so are requests made
// while unready pipelines are skipped.
constexpr std::size_t kMaxPendingPipelines = 256;
// The budget of end_pipeline_frame, which compiles on the calling thread when there are no
// workers.
constexpr std::uint32_t kMaxPipelinesPerFrame = 5;
constexpr std::uint32_t kClearConfigVersion = 3;
constexpr std::uint32_t kGxConfigVersion = halden::gx::kPipelineConfigVersion;

// A queued request; `prewarm` marks the cache loader's entries, the only ones
// the pending limit may drop (a recorded draw's pipeline must stay queued).
struct Pending : PendingPipeline {
  bool prewarm = false;
};

// The compile workers and the cache writer may still be waiting when a
// process ends without shutting the renderer down: what they use is never
// destroyed (a condition variable destroyed under a waiter hangs the exit, a
// joinable thread destroyed ends the process).
std::mutex& g_pipelineMutex = *new std::mutex;
// Workers and threads waiting for a pipeline share this variable, hence notify_all: notify_one
// could wake a thread that has no use for the change.
std::condition_variable& g_pipelineCv = *new std::condition_variable;
// An entry stays until shutdown. Its pipeline may be empty when creation gave nothing, which still
// counts as finished.
absl::flat_hash_map<std::uint64_t, CachedPipeline>& g_pipelines = *new absl::flat_hash_map<std::uint64_t, CachedPipeline>;
std::deque<Pending>& g_priorityPipelines = *new std::deque<Pending>;
std::deque<Pending>& g_backgroundPipelines = *new std::deque<Pending>;
// Holds the ids that are queued and also those a worker has taken but not yet stored. An id
// therefore passes from here to g_pipelines without a gap under the mutex, and waiters rely on
// that.
absl::flat_hash_set<std::uint64_t>& g_pendingPipelines = *new absl::flat_hash_set<std::uint64_t>;
std::vector<std::thread>& g_pipelineThreads = *new std::vector<std::thread>;
bool g_hasPipelineThread = false;
bool g_pipelineFrameActive = false;
bool g_pipelineThreadEnd = false;
// Background jobs being compiled right now. Workers take no further one at the limit, which leaves
// threads free for priority work when there are more workers than that.
std::uint64_t g_activeBackgroundPipelineWorkers = 0;
// Counts compiles in end_pipeline_frame and is reset by begin_pipeline_frame, both only without
// workers.
std::uint64_t g_pipelinesPerFrame = 0;
std::atomic<bool> g_skipUnreadyGxPipelines{false};

std::uint32_t g_prewarmCount = 0;
std::chrono::steady_clock::time_point g_prewarmStart;
std::atomic<bool> g_prewarmActive{false};
// Raised each time shutdown empties the cache; a changed value means that pipelines compiled
// earlier are no longer in it.
std::atomic<std::uint32_t> g_pipelineCacheGeneration{0};
// Zero means that the system's own count is used.
std::uint32_t g_hardwareThreadsOverride = 0;

GxPipelineFactory g_gxFactory = nullptr;
ClearPipelineFactory g_clearFactory = nullptr;

// The counters live in a plain shared array; the atomic view lets workers change them without
// holding the mutex.
std::atomic_ref<std::uint32_t> queued_pipelines() { return std::atomic_ref<std::uint32_t>(g_stats[0]); }
std::atomic_ref<std::uint32_t> created_pipelines() {
  return std::atomic_ref<std::uint32_t>(g_stats[1]);
}

// Database state: the connection belongs to the start-up thread until the
// writer starts, then to the writer alone.
sqlite3* g_pipelineCacheDb = nullptr;
sqlite3_stmt* g_pipelineCacheLoadStmt = nullptr;
sqlite3_stmt* g_pipelineCacheUpsertStmt = nullptr;
// Read by threads that enqueue writes while the writer may be setting it, so it has to be atomic.
std::atomic<bool> g_pipelineCacheBroken{false};
std::string g_pipelineCachePath;
// SQLite's message when a step found the open file damaged: closing sets it aside.
// Touched only by the connection's owner.
std::string g_pipelineCacheDamage;

std::thread& g_pipelineCacheWriterThread = *new std::thread;
std::mutex& g_pipelineCacheWriterMutex = *new std::mutex;
std::condition_variable& g_pipelineCacheWriterCv = *new std::condition_variable;
// Signalled after each batch and when the writer exits, for flush_cache_writes.
std::condition_variable& g_pipelineCacheWriterIdleCv = *new std::condition_variable;
bool g_pipelineCacheWriterStop = false;
// Covers the time when the queue has been emptied but its rows are not yet committed.
bool g_pipelineCacheWriterBusy = false;
std::deque<PipelineCacheWrite>& g_pipelineCacheWriteQueue = *new std::deque<PipelineCacheWrite>;
// Hash -> position in the write queue of its queued write.
absl::flat_hash_map<std::uint64_t, std::size_t>& g_pipelineCachePendingWrites =
    *new absl::flat_hash_map<std::uint64_t, std::size_t>;

template <typename T>
constexpr ShaderType shader_type_of() {
  return std::is_same_v<T, clear::PipelineConfig> ? ShaderType::Clear : ShaderType::GX;
}

// Hashes the raw bytes, padding included, so two equal configurations share an id only if their
// padding matches too. The type is the seed, which keeps equal bytes of different types apart.
template <typename T>
std::uint64_t pipeline_id(ShaderType type, const T& config) {
  return XXH3_64bits_withSeed(&config, sizeof(T), static_cast<std::uint64_t>(type));
}

template <typename T>
PipelineCacheWrite make_cache_write(ShaderType type, std::uint64_t id, const T& config, std::uint32_t frame) {
  PipelineCacheWrite w;
  w.type = static_cast<std::uint8_t>(type);
  w.hash = id;
  // Copies the first four bytes as the version, so the version has to stay the first member of
  // each configuration type.
  std::memcpy(&w.configVersion, &config, sizeof(std::uint32_t));
  w.config = ByteBuffer::uninitialized(sizeof(T));
  if (w.config.data) std::memcpy(w.config.data, &config, sizeof(T));
  w.firstFrameUsed = frame;
  return w;
}

// Edits the queue alone. The caller holds g_pipelineMutex and keeps the pending set and the queued
// count in step.
bool remove_queued(std::deque<Pending>& queue, std::uint64_t id) {
  auto it = std::find_if(queue.begin(), queue.end(), [id](const Pending& p) { return p.id == id; });
  if (it == queue.end()) return false;
  queue.erase(it);
  return true;
}

// Finds a queued request and, with promote, moves it from the background queue to the end of the
// priority queue. Returns null when a worker has already taken the request. The pointer leads into
// a deque, so it may be used only while the lock is held and the queues are unchanged.
Pending* touch_pending_pipeline(std::uint64_t id, bool promote) {
  for (auto& p : g_priorityPipelines)
    if (p.id == id) return &p;
  auto it = std::find_if(g_backgroundPipelines.begin(), g_backgroundPipelines.end(),
                         [id](const Pending& p) { return p.id == id; });
  if (it == g_backgroundPipelines.end()) return nullptr;
  if (!promote) return &*it;
  g_priorityPipelines.push_back(std::move(*it));
  g_backgroundPipelines.erase(it);
  g_pipelineCv.notify_all();
  return &g_priorityPipelines.back();
}

void finish_prewarm_if_done() {
  // The exchange runs only once the count is zero, and just one thread gets true from it, so the
  // summary is logged once per prewarm.
  if (queued_pipelines().load() != 0 || !g_prewarmActive.exchange(false)) return;
  webgpu::serialize_pipeline_caches();
  const webgpu::BlobCacheStats stats = webgpu::blob_cache_stats();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_prewarmStart);
  Log.report(HALDEN_LOG_INFO,
             "Pipeline prewarm finished: {} pipelines in {:.1f} s (Dawn blob cache: {}/{} hits, {} stores, {:.1f} MiB "
             "loaded)",
             g_prewarmCount, static_cast<double>(elapsed.count()) * 0.001, stats.hits, stats.lookups, stats.stores,
             static_cast<double>(stats.hitBytes) / 1048576.0);
}

// Runs the compile without the lock, so other threads can queue and look up pipelines meanwhile.
// The caller has already taken the item out of its queue.
void compile_pending_pipeline(Pending item) {
  webgpu::RenderPipeline pipeline = item.create ? item.create() : webgpu::RenderPipeline{};
  {
    std::lock_guard lock(g_pipelineMutex);
    // A synchronous compile in find_pipeline_impl may have stored the same id first; then that one
    // stays and this result is dropped.
    auto [it, isNew] = g_pipelines.try_emplace(item.id);
    if (isNew) {
      it->second.pipeline = std::move(pipeline);
      it->second.firstFrame = item.firstFrame;
      created_pipelines().fetch_add(1);
    }
    // Erased under the same lock that added the result. Otherwise a waiter could find the id in
    // neither container and report the pipeline as unavailable.
    g_pendingPipelines.erase(item.id);
  }
  g_pipelineCv.notify_all();
  // Lowered after the result is stored, so a count of zero means that no queued pipeline is still
  // being compiled.
  queued_pipelines().fetch_sub(1);
  finish_prewarm_if_done();
}

void pipeline_worker() {
  for (;;) {
    Pending item;
    bool background = false;
    {
      std::unique_lock lock(g_pipelineMutex);
      // Background work alone wakes a worker only below the limit, so the else branch further down
      // needs no second check.
      g_pipelineCv.wait(lock, [] {
        return !g_priorityPipelines.empty() ||
               (!g_backgroundPipelines.empty() && g_activeBackgroundPipelineWorkers < MaxBackgroundPipelineWorkers) ||
               g_pipelineThreadEnd;
      });
      // Tested before the queues: at shutdown the remaining requests are left uncompiled and
      // shutdown_pipeline_cache clears them.
      if (g_pipelineThreadEnd) return;
      if (!g_priorityPipelines.empty()) {
        item = std::move(g_priorityPipelines.front());
        g_priorityPipelines.pop_front();
      } else {
        item = std::move(g_backgroundPipelines.front());
        g_backgroundPipelines.pop_front();
        ++g_activeBackgroundPipelineWorkers;
        background = true;
      }
    }
    compile_pending_pipeline(std::move(item));
    if (background) {
      {
        std::lock_guard lock(g_pipelineMutex);
        --g_activeBackgroundPipelineWorkers;
      }
      // A worker held back by the background limit can now take the next item.
      g_pipelineCv.notify_all();
    }
  }
}

// Blocks until the pipeline is stored, and fails if the id is neither compiled nor pending.
// persistent moves a queued request to the front of the priority queue; fatalIfMissing decides
// whether a failure is fatal or only logged.
bool wait_pipeline_impl(std::uint64_t id, webgpu::RenderPipeline& out, bool fatalIfMissing, bool persistent) {
  std::unique_lock lock(g_pipelineMutex);
  if (!g_pipelines.contains(id) && g_pendingPipelines.contains(id)) {
    auto take = [id](std::deque<Pending>& q, Pending& into) {
      auto it = std::find_if(q.begin(), q.end(), [id](const Pending& p) { return p.id == id; });
      if (it == q.end()) return false;
      into = std::move(*it);
      q.erase(it);
      return true;
    };
    // Without workers nobody else drains the queues: a wait would never end,
    // so the waiting thread compiles the pipeline itself.
    if (!g_hasPipelineThread) {
      Pending item;
      if (take(g_priorityPipelines, item) || take(g_backgroundPipelines, item)) {
        lock.unlock();
        compile_pending_pipeline(std::move(item));
        lock.lock();
      }
    }
    // If a worker already has the item, neither queue holds it and there is nothing to move.
    if (persistent) {
      Pending item;
      if (take(g_priorityPipelines, item) || take(g_backgroundPipelines, item)) {
        g_priorityPipelines.push_front(std::move(item));
        g_pipelineCv.notify_all();
      }
    }
    // Also ends when the id stops being pending or the workers are told to stop, since no result
    // would follow then.
    g_pipelineCv.wait(lock, [id] {
      return g_pipelines.contains(id) || !g_pendingPipelines.contains(id) || g_pipelineThreadEnd;
    });
  }
  if (auto it = g_pipelines.find(id); it != g_pipelines.end()) {
    WGPURenderPipeline raw = it->second.pipeline.get();
    // The cache keeps its own reference; this one belongs to the handle stored in out.
    if (raw) webgpu::LoadedProcs().RenderPipelineAddRef(raw);
    out.reset(raw);
    return true;
  }
  // Logging can run an installed callback, so the mutex is released first.
  lock.unlock();
  if (fatalIfMissing) Log.fatal("Pipeline 0x{:x} is unavailable at its ordered draw boundary", id);
  Log.report(HALDEN_LOG_ERROR, "Pipeline 0x{:x} is unavailable for a persistent resolve pass; dropping its draw", id);
  return false;
}

std::string sqlite_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

void note_damage(int rc, const std::string& message) {
  // Keeps the first message. A non-empty string is also the flag that later steps test for damage.
  if (sqlite::is_damage(rc) && g_pipelineCacheDamage.empty()) g_pipelineCacheDamage = message;
}

bool set_aside_damaged_file(const std::string& path, const std::string& message) {
  return sqlite::keep_damaged_file(Log, "Pipeline cache database", path, message);
}

// Fields of a row outside what the statement's column reads allow.
std::filesystem::path executable_directory() {
  std::error_code ec;
  // The Linux link to the running program. If it cannot be read, the empty result makes seed_path
  // give up as well.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return exe.parent_path();
}

// Prefers the configured base path and falls back to the program's own folder. An empty result
// means that no seed is merged.
std::string seed_path() {
  const char* base = halden::g_config.basePath;
  std::string dir;
  if (base && *base) {
    dir = base;
  } else {
    // Never the working directory: a stray file there would be merged for good.
    dir = executable_directory().string();
    if (dir.empty()) return {};
  }
  if (dir.back() != '/' && dir.back() != '\\') dir += '/';
  return dir + "initial_pipeline_cache.db";
}

// Sole user of the connection while it runs. Each pass takes the whole queue and writes it in one
// transaction, so the database work happens without the queue's lock.
void pipeline_cache_writer() {
  for (;;) {
    std::deque<PipelineCacheWrite> batch;
    {
      std::unique_lock lock(g_pipelineCacheWriterMutex);
      g_pipelineCacheWriterCv.wait(lock,
                                   [] { return !g_pipelineCacheWriteQueue.empty() || g_pipelineCacheWriterStop; });
      // The stop request takes effect only once the queue is empty, so writes queued before it
      // still reach the database.
      if (g_pipelineCacheWriteQueue.empty()) {
        g_pipelineCacheWriterIdleCv.notify_all();
        return;
      }
      batch.swap(g_pipelineCacheWriteQueue);
      // The positions referred to the queue just taken. Keeping them would make a later write
      // index into the new, empty queue.
      g_pipelineCachePendingWrites.clear();
      g_pipelineCacheWriterBusy = true;
    }
    auto done = [] {
      std::lock_guard lock(g_pipelineCacheWriterMutex);
      g_pipelineCacheWriterBusy = false;
      g_pipelineCacheWriterIdleCv.notify_all();
    };
    bool begun = false, failed = false;
    {
      // The inner scope ends the transaction, with a rollback if needed, before
      // pipeline_cache_abort below closes the connection.
      sqlite::Transaction tx(g_pipelineCacheDb, Log);
      begun = tx.active();
      if (begun) {
        for (const auto& w : batch) {
          if (!write_pipeline_cache_record(w)) {
            failed = true;
            break;
          }
        }
        // A failed commit is rolled back by the guard; that batch is lost.
        if (!failed) tx.commit();
      }
    }
    if (!begun || failed) {
      if (!begun) Log.report(HALDEN_LOG_ERROR, "Failed to begin pipeline cache write transaction");
      // Sets the broken flag before done() signals, so a waiting flush_cache_writes finds its
      // condition met although later writes may still be queued.
      pipeline_cache_abort();
      done();
      return;
    }
    done();
  }
}

// Lets the writer finish its queue, waits for it and then drops whatever an aborted writer left
// behind.
void stop_pipeline_cache_writer() {
  {
    std::lock_guard lock(g_pipelineCacheWriterMutex);
    // Set under the mutex, so the writer cannot miss it between testing its condition and going to
    // sleep.
    g_pipelineCacheWriterStop = true;
  }
  g_pipelineCacheWriterCv.notify_all();
  if (g_pipelineCacheWriterThread.joinable()) g_pipelineCacheWriterThread.join();
  std::lock_guard lock(g_pipelineCacheWriterMutex);
  g_pipelineCacheWriteQueue.clear();
  g_pipelineCachePendingWrites.clear();
  g_pipelineCacheWriterBusy = false;
}

// Deletes rows older than version. Rows with a newer version stay in the file but are not loaded,
// since the load statement asks for an exact match. failure is a format string with one place for
// the message.
void prune_rows(int type, int version, const char* failure) {
  std::string error;
  const std::string sql = fmt::format("DELETE FROM pipeline_cache WHERE type = {} AND config_version < {}", type, version);
  if (const int rc = sqlite::exec(g_pipelineCacheDb, sql.c_str(), {}, &error); rc != SQLITE_OK) {
    Log.report(HALDEN_LOG_ERROR, fmt::runtime(failure), error);
    note_damage(rc, error);
  }
}

template <typename T>
bool row_config_valid(const T& config) {
  if constexpr (std::is_same_v<T, clear::PipelineConfig>) {
    return config.version == kClearConfigVersion && validate_pipeline_config(config);
  } else {
    return config.version == kGxConfigVersion && halden::gx::validate_pipeline_config(config);
  }
}

// Returns the number of rows handed to the queues.
template <typename T>
std::uint32_t load_rows(ShaderType type, std::uint32_t version) {
  std::uint32_t queued = 0;
  sqlite3_stmt* stmt = g_pipelineCacheLoadStmt;
  if (int rc = sqlite3_bind_int(stmt, 1, static_cast<int>(type)); rc != SQLITE_OK) {
    Log.report(HALDEN_LOG_ERROR, "Failed to bind pipeline cache load type: {}", sqlite_error(g_pipelineCacheDb));
  } else if (rc = sqlite3_bind_int(stmt, 2, static_cast<int>(version)); rc != SQLITE_OK) {
    Log.report(HALDEN_LOG_ERROR, "Failed to bind pipeline cache load config version: {}",
               sqlite_error(g_pipelineCacheDb));
  } else {
    int rc2;
    while ((rc2 = sqlite3_step(stmt)) == SQLITE_ROW) {
      const std::uint64_t hash = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0));
      // SQLite keeps this pointer valid only until the next step or reset, so the bytes are copied
      // into config before use.
      const void* blob = sqlite3_column_blob(stmt, 1);
      const int bytes = sqlite3_column_bytes(stmt, 1);
      const std::int64_t frame64 = sqlite3_column_int64(stmt, 2);
      if (!blob || bytes != static_cast<int>(sizeof(T))) continue;
      T config;
      std::memcpy(&config, blob, sizeof(T));
      // The same hash and seed as pipeline_id. A row that fails here would be queued under another
      // id than the one it is stored under.
      if (XXH3_64bits_withSeed(blob, sizeof(T), static_cast<std::uint64_t>(type)) != hash) {
        Log.report(HALDEN_LOG_WARNING, "Skipping cached pipeline configuration with mismatched content hash");
        continue;
      }
      if (config.version != version) continue;
      // Stored rows are outside input: the generator only ever sees keys it could have made.
      if (!row_config_valid(config)) {
        Log.report(HALDEN_LOG_WARNING, "Skipping invalid cached GX pipeline configuration");
        continue;
      }
      PipelineCreate create;
      if constexpr (std::is_same_v<T, clear::PipelineConfig>) {
        // The lambda owns a copy of the configuration and of the factory pointer, because it may
        // run on a worker long after this row is gone.
        create = [config, f = g_clearFactory] { return f(config); };
      } else {
        create = [config, f = g_gxFactory] { return f(config); };
      }
      // A stored frame outside 32 bits is pulled to the nearest end, so -5 becomes 0, instead of
      // wrapping around.
      const std::uint32_t frame =
          static_cast<std::uint32_t>(std::clamp<std::int64_t>(frame64, 0, std::int64_t{0xFFFFFFFF}));
      // record is false because the row came from the database. Passing a frame marks the request
      // as prewarm and exempts it from the pending limit.
      find_pipeline_impl(type, config, std::move(create), false, frame);
      ++queued;
    }
    if (rc2 != SQLITE_DONE) {
      Log.report(HALDEN_LOG_ERROR, "Failed to read pipeline cache rows: {}", sqlite_error(g_pipelineCacheDb));
      note_damage(rc2, sqlite_error(g_pipelineCacheDb));
    }
  }
  // The statement is shared by both shader types and has to be reset before the next call can bind
  // to it.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  return queued;
}

}  // namespace

// The flags must be 0 or 1 and the padding zero, because the raw bytes form the id: another value
// with the same meaning would give a second id for the same pipeline.
bool validate_pipeline_config(const clear::PipelineConfig& config) {
  const std::uint32_t s = config.msaaSamples;
  return (s == 1 || s == 2 || s == 4 || s == 8) && config.clearColor <= 1 && config.clearAlpha <= 1 &&
         config.clearDepth <= 1 && config.pad == 0;
}

// Has to run before initialize_pipeline_cache: with either factory unset, no stored rows are
// loaded.
void set_cached_pipeline_factories(GxPipelineFactory gx, ClearPipelineFactory clear) {
  g_gxFactory = gx;
  g_clearFactory = clear;
}

template <typename T>
std::uint64_t find_pipeline(ShaderType type, const T& config, PipelineCreate&& create) {
  return find_pipeline_impl(type, config, std::move(create), true, std::nullopt);
}

// Returns the id whether or not the pipeline is ready. A compiled id returns at once and a pending
// one is promoted during a frame. A new one is queued outside a frame, or if it is a GX pipeline
// and workers exist. Anything else needed during a frame is compiled on the caller. firstFrame is
// set only for stored rows, and record asks for a database write.
template <typename T>
std::uint64_t find_pipeline_impl(ShaderType type, const T& config, PipelineCreate&& create, bool record,
                                 std::optional<std::uint32_t> firstFrame) {
  const std::uint64_t id = pipeline_id(type, config);
  const std::uint32_t frame = firstFrame ? *firstFrame : current_frame();
  std::unique_lock lock(g_pipelineMutex);
  const bool deferrable = type == ShaderType::GX && g_pipelineFrameActive && g_hasPipelineThread;
  const bool skip = deferrable && g_skipUnreadyGxPipelines.load(std::memory_order_relaxed);

  // Releases g_pipelineMutex before the writer's mutex is taken, so this function does not hold
  // both. After it, the caller must lock again before touching shared state.
  auto enqueue_write_unlocked = [&] {
    lock.unlock();
    enqueue_pipeline_cache_write(make_cache_write(type, id, config, frame));
  };

  if (auto it = g_pipelines.find(id); it != g_pipelines.end()) {
    // A row stored with first frame 500 and now drawn at frame 20 gets 20 and is written again,
    // which moves it forward in the next start's load order.
    if (record && frame < it->second.firstFrame) {
      it->second.firstFrame = frame;
      enqueue_write_unlocked();
    }
    return id;
  }

  if (g_pendingPipelines.contains(id)) {
    Pending* p = touch_pending_pipeline(id, g_pipelineFrameActive);
    if (p && p->firstFrame > frame) {
      p->firstFrame = frame;
      if (record) {
        // Copied while the lock is held, since the flag belongs to g_pipelineMutex and the next
        // line releases it.
        const bool frameActive = g_pipelineFrameActive;
        enqueue_write_unlocked();
        if (!(frameActive && !deferrable)) return id;
        // The test below and the compile path both expect the lock to be held.
        lock.lock();
      }
    }
    if (!(g_pipelineFrameActive && !deferrable)) return id;
  } else if (g_pipelineFrameActive && !deferrable) {
    // compiled below
  } else {
    // At the limit, a draw's request may replace a prewarm one. The dropped row stays in the
    // database, and its pipeline is compiled when something asks for it.
    if (deferrable && !firstFrame && g_pendingPipelines.size() >= kMaxPendingPipelines) {
      // Drop the newest prewarm entry; requests of recorded draws are never dropped.
      for (auto it = g_backgroundPipelines.rbegin(); it != g_backgroundPipelines.rend(); ++it) {
        if (!it->prewarm) continue;
        g_pendingPipelines.erase(it->id);
        // A reverse iterator's base() is the element after it, so the step forward is needed to
        // erase the entry that was just tested.
        g_backgroundPipelines.erase(std::next(it).base());
        queued_pipelines().fetch_sub(1);
        break;
      }
    }
    // A request that finds no room here falls through and is compiled on the caller.
    if (firstFrame || g_pendingPipelines.size() < kMaxPendingPipelines || skip) {
      Pending p;
      p.id = id;
      p.firstFrame = frame;
      p.create = std::move(create);
      p.prewarm = firstFrame.has_value();
      (deferrable ? g_priorityPipelines : g_backgroundPipelines).push_back(std::move(p));
      // Queue, pending set and queued count change together under the lock; wait_pipeline_impl and
      // the prewarm summary depend on their agreement.
      g_pendingPipelines.insert(id);
      queued_pipelines().fetch_add(1);
      g_pipelineCv.notify_all();
      if (record) enqueue_write_unlocked();
      return id;
    }
  }

  // Synchronous compile on the caller.
  lock.unlock();
  // Runs without the lock, so a worker may be compiling the same id at this moment. Whichever
  // result is stored first is kept.
  webgpu::RenderPipeline pipeline = create ? create() : webgpu::RenderPipeline{};
  lock.lock();
  // Takes the request out of the queues, so no worker compiles it again.
  bool wasQueued = remove_queued(g_priorityPipelines, id);
  wasQueued = remove_queued(g_backgroundPipelines, id) || wasQueued;
  // If a worker already holds the request, the pending entry and the count are left for
  // compile_pending_pipeline to settle.
  if (wasQueued) g_pendingPipelines.erase(id);
  auto [it, isNew] = g_pipelines.try_emplace(id);
  if (isNew) {
    it->second.pipeline = std::move(pipeline);
    it->second.firstFrame = frame;
    created_pipelines().fetch_add(1);
  } else if (record && frame < it->second.firstFrame) {
    it->second.firstFrame = frame;
  }
  lock.unlock();
  if (wasQueued) queued_pipelines().fetch_sub(1);
  if (record) enqueue_pipeline_cache_write(make_cache_write(type, id, config, frame));
  g_pipelineCv.notify_all();
  if (wasQueued) finish_prewarm_if_done();
  return id;
}

// The template bodies are in this source file, so these instantiations let other files link
// against both configuration types.
template std::uint64_t find_pipeline(ShaderType, const halden::gx::PipelineConfig&, PipelineCreate&&);
template std::uint64_t find_pipeline(ShaderType, const clear::PipelineConfig&, PipelineCreate&&);
template std::uint64_t find_pipeline_impl(ShaderType, const halden::gx::PipelineConfig&, PipelineCreate&&, bool,
                                          std::optional<std::uint32_t>);
template std::uint64_t find_pipeline_impl(ShaderType, const clear::PipelineConfig&, PipelineCreate&&, bool,
                                          std::optional<std::uint32_t>);

// Never waits for a compile. True means that the compile finished, though the handle is null if
// creation produced nothing.
bool try_pipeline(std::uint64_t id, webgpu::RenderPipeline& out) {
  std::lock_guard lock(g_pipelineMutex);
  auto it = g_pipelines.find(id);
  if (it == g_pipelines.end()) return false;
  WGPURenderPipeline raw = it->second.pipeline.get();
  if (raw) webgpu::LoadedProcs().RenderPipelineAddRef(raw);
  out.reset(raw);
  return true;
}

bool wait_pipeline(std::uint64_t id, webgpu::RenderPipeline& out) { return wait_pipeline_impl(id, out, true, false); }

bool wait_pipeline_for_persistent_pass(std::uint64_t id, webgpu::RenderPipeline& out) {
  return wait_pipeline_impl(id, out, false, true);
}

// Without skipping, each draw waits for its pipeline and a failure is fatal. With skipping, an
// ordinary draw is given up until its pipeline is ready, while one in a persistent pass still
// waits.
bool obtain_draw_pipeline(std::uint64_t id, bool persistent, webgpu::RenderPipeline& out) {
  if (!skip_unready_pipelines()) return wait_pipeline(id, out);
  return persistent ? wait_pipeline_for_persistent_pass(id, out) : try_pipeline(id, out);
}

void set_skip_unready_pipelines(bool skip) { g_skipUnreadyGxPipelines.store(skip); }
bool skip_unready_pipelines() { return g_skipUnreadyGxPipelines.load(); }
std::uint32_t queued_pipeline_count() { return queued_pipelines().load(); }

void begin_pipeline_frame() {
  std::lock_guard lock(g_pipelineMutex);
  g_pipelineFrameActive = true;
  if (!g_hasPipelineThread) g_pipelinesPerFrame = 0;
}

// With workers this only clears the flag. Without them it compiles up to five queued requests
// here, priority ones first.
void end_pipeline_frame() {
  {
    std::lock_guard lock(g_pipelineMutex);
    g_pipelineFrameActive = false;
    if (g_hasPipelineThread) return;
  }
  while (g_pipelinesPerFrame < kMaxPipelinesPerFrame) {
    Pending item;
    {
      std::lock_guard lock(g_pipelineMutex);
      auto& q = !g_priorityPipelines.empty() ? g_priorityPipelines : g_backgroundPipelines;
      if (q.empty()) break;
      item = std::move(q.front());
      q.pop_front();
    }
    compile_pending_pipeline(std::move(item));
    ++g_pipelinesPerFrame;
  }
}

// The order matters: the workers start first, so stored rows are compiled while later ones are
// still being read, and the writer starts last, because until then this thread uses the connection
// itself.
void initialize_pipeline_cache() {
  g_pipelineCacheBroken = false;
  {
    std::lock_guard lock(g_pipelineCacheWriterMutex);
    g_pipelineCacheWriterStop = false;
  }
  {
    std::lock_guard lock(g_pipelineMutex);
    g_pipelineFrameActive = false;
    g_pipelineThreadEnd = false;
    g_activeBackgroundPipelineWorkers = 0;
  }
  const auto backend = static_cast<std::uint32_t>(webgpu::g_backendType);
  if (backend == WGPUBackendType_WebGPU || backend == WGPUBackendType_OpenGL || backend == WGPUBackendType_OpenGLES) {
    // Compiling stays on the calling threads for these backends; end_pipeline_frame and
    // wait_pipeline_impl then drain the queues.
    g_hasPipelineThread = false;
  } else {
    const std::uint32_t hw =
        g_hardwareThreadsOverride ? g_hardwareThreadsOverride : std::thread::hardware_concurrency();
    const std::uint32_t n = pipeline_cache_testing::worker_count_for(hw);
    {
      std::lock_guard lock(g_pipelineMutex);
      g_hasPipelineThread = true;
    }
    for (std::uint32_t i = 0; i < n; ++i) g_pipelineThreads.emplace_back(pipeline_worker);
    Log.report(HALDEN_LOG_INFO, "Enabled {} priority pipeline compilation workers ({} background prewarm)", n,
               MaxBackgroundPipelineWorkers);
  }

  if (prepare_pipeline_cache_db()) {
    std::string error;
    const std::string clearSql =
        fmt::format("DELETE FROM pipeline_cache WHERE type = {} AND config_version < {}", 0, kClearConfigVersion);
    if (const int rc = sqlite::exec(g_pipelineCacheDb, clearSql.c_str(), {}, &error); rc != SQLITE_OK) {
      Log.report(HALDEN_LOG_ERROR, "Failed to prune clear pipeline cache rows: {}", error);
      note_damage(rc, error);
    } else {
      prune_rows(1, static_cast<int>(kGxConfigVersion), "Failed to prune GX pipeline cache rows: {}");
    }
  }
  std::uint32_t loaded = 0;
  // After a failed prune or open, loading is skipped, and the renderer runs with an empty pipeline
  // cache.
  if (g_pipelineCacheDamage.empty() && !g_pipelineCacheBroken && g_pipelineCacheLoadStmt && g_gxFactory &&
      g_clearFactory) {
    loaded += load_rows<clear::PipelineConfig>(ShaderType::Clear, kClearConfigVersion);
    if (g_pipelineCacheDamage.empty()) loaded += load_rows<halden::gx::PipelineConfig>(ShaderType::GX, kGxConfigVersion);
  }
  // Damage met after opening: off for this run, the file set aside for the next.
  if (!g_pipelineCacheDamage.empty()) pipeline_cache_abort();
  // Counted by the loader: workers may have compiled some of the rows already.
  if (loaded != 0) {
    // Count and start time are set before the flag, because the thread that clears the flag reads
    // both for its summary.
    g_prewarmCount = loaded;
    g_prewarmStart = std::chrono::steady_clock::now();
    g_prewarmActive = true;
    // Workers may have emptied the queue already.
    finish_prewarm_if_done();
  }
  if (!g_pipelineCacheBroken && g_pipelineCacheDb) {
    g_pipelineCacheWriterThread = std::thread(pipeline_cache_writer);
  }
}

// Stops the compile workers, then the writer, and only then closes the connection and clears the
// shared containers, so no thread is left that could use them.
void shutdown_pipeline_cache() {
  if (!g_pipelineThreads.empty()) {
    {
      std::lock_guard lock(g_pipelineMutex);
      g_pipelineThreadEnd = true;
    }
    g_pipelineCv.notify_all();
    for (auto& t : g_pipelineThreads) t.join();
    g_pipelineThreads.clear();
  }
  {
    std::lock_guard lock(g_pipelineMutex);
    g_hasPipelineThread = false;
    g_activeBackgroundPipelineWorkers = 0;
  }
  stop_pipeline_cache_writer();
  pipeline_cache_abort();
  // pipeline_cache_abort has set the flag; clearing it lets a later initialize_pipeline_cache open
  // the database again.
  g_pipelineCacheBroken = false;
  {
    std::lock_guard lock(g_pipelineMutex);
    g_pipelineFrameActive = false;
    g_pipelinesPerFrame = 0;
    g_pipelines.clear();
    g_priorityPipelines.clear();
    g_backgroundPipelines.clear();
    g_pendingPipelines.clear();
  }
  g_prewarmActive = false;
  // Requests that were never compiled are still counted, so the counter is reset rather than
  // counted down.
  queued_pipelines().store(0);
  created_pipelines().store(0);
  g_pipelineCacheGeneration.fetch_add(1);
}

std::uint32_t pipeline_cache_generation() { return g_pipelineCacheGeneration.load(std::memory_order_relaxed); }

// ---- database ----

namespace {

// The order by first use becomes the queue's order, so pipelines needed earliest are compiled
// first; rowid settles ties.
constexpr const char* kLoadSql =
    "SELECT hash, config, first_frame_used FROM pipeline_cache WHERE type = ? AND config_version "
    "= ? ORDER BY first_frame_used ASC, rowid ASC";
// A row is identified by type and hash. Writing it again replaces its content but keeps the lower
// first frame: 20 stored and 90 written leaves 20.
constexpr const char* kUpsertSql =
    "INSERT INTO pipeline_cache (type, hash, config_version, config_size, config, first_frame_used) VALUES (?, "
    "?, ?, ?, ?, ?) ON CONFLICT(type, hash) DO UPDATE SET config_version = excluded.config_version, "
    "config_size = excluded.config_size, config = excluded.config, first_frame_used = "
    "MIN(pipeline_cache.first_frame_used, excluded.first_frame_used)";

// Damaged is returned only by an opening that heals.
enum class Opened { Ok, Damaged, Failed };

// One opening of the file. With `heal`, a damaged file is not logged: the
// caller gets SQLite's message in `damage`, sets the file aside and opens again.
class CacheOpening {
 public:
  CacheOpening(bool heal, std::string& damage) : heal_(heal), damage_(damage) {}

  // A failure with its message; damage when healing, else logged and final.
  Opened fail(int rc, const char* what, const std::string& message) {
    if (heal_ && sqlite::is_damage(rc, message)) return damaged(message);
    Log.report(HALDEN_LOG_ERROR, fmt::runtime(what), message);
    return Opened::Failed;
  }
  Opened damaged(const std::string& message) {
    damage_ = message;
    return Opened::Damaged;
  }
  bool heal() const { return heal_; }

 private:
  bool heal_;
  std::string& damage_;
};

// False with rc equal to SQLITE_OK means another or no version is stored. A new file has no such
// table yet, so there rc is an error.
bool schema_seen(int& rc, std::string& error) {
  bool seen = false;
  const std::string check = fmt::format("SELECT 1 FROM halden_schema WHERE value = {}", PipelineCacheSchema);
  rc = sqlite::exec(g_pipelineCacheDb, check.c_str(), [&] { seen = true; }, &error);
  return seen;
}

// After the schema check passed, a statement that does not prepare means a foreign or damaged file.
Opened prepare_statements(CacheOpening& opening, bool schemaPassed) {
  struct Statement {
    sqlite3_stmt** out;
    const char* sql;
    const char* what;
  } statements[] = {
      {&g_pipelineCacheLoadStmt, kLoadSql, "Failed to prepare pipeline cache load statement: {}"},
      {&g_pipelineCacheUpsertStmt, kUpsertSql, "Failed to prepare pipeline cache upsert statement: {}"},
  };
  for (const Statement& s : statements) {
    // On a file with the current schema this function runs twice, and the second run must not
    // overwrite and leak the statements of the first.
    if (*s.out) continue;
    const int rc = sqlite3_prepare_v3(g_pipelineCacheDb, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.out, nullptr);
    if (rc == SQLITE_OK) continue;
    const std::string message = sqlite_error(g_pipelineCacheDb);
    if (opening.heal() && schemaPassed) return opening.damaged(message);
    return opening.fail(rc, s.what, message);
  }
  return Opened::Ok;
}

Opened open_pipeline_cache_file(const std::string& path, CacheOpening opening) {
  if (const int rc = sqlite::open_cache_file(path, &g_pipelineCacheDb); rc != SQLITE_OK)
    return opening.fail(rc, "Failed to open pipeline cache database: {}", sqlite_error(g_pipelineCacheDb));
  std::string error;
  int rc = SQLITE_OK;
  // Read before anything writes, so a damaged file is kept as it was found.
  if (schema_seen(rc, error)) {
    if (const Opened r = prepare_statements(opening, true); r != Opened::Ok) return r;
  } else if (rc != SQLITE_OK && opening.heal() && sqlite::is_damage(rc, error)) {
    return opening.damaged(error);
  }
  // Damage no read reports would have the schema's rewrite and the stores lose rows.
  if (opening.heal() && sqlite::is_damage(sqlite::quick_check(g_pipelineCacheDb, error))) return opening.damaged(error);
  rc = sqlite::exec(g_pipelineCacheDb, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", {}, &error);
  if (rc != SQLITE_OK) return opening.fail(rc, "Failed to set pipeline cache pragmas: {}", error);
  bool seen = false;
  Opened result = Opened::Ok;
  {
    sqlite::Transaction tx(g_pipelineCacheDb, Log);
    if (!tx.active()) {
      Log.report(HALDEN_LOG_ERROR, "Failed to begin pipeline cache schema transaction");
      return Opened::Failed;
    }
    rc = sqlite::exec(g_pipelineCacheDb, "CREATE TABLE IF NOT EXISTS halden_schema(value INTEGER);", {}, &error);
    if (rc != SQLITE_OK) return opening.fail(rc, "Failed to create pipeline cache schema table: {}", error);
    // Asked again although it was read above: the transaction now holds the write lock, so another
    // process cannot change the schema between this answer and the rewrite.
    seen = schema_seen(rc, error);
    if (rc != SQLITE_OK) {
      if (opening.heal() && sqlite::is_unreadable_schema(rc, error)) return opening.damaged(error);
      return opening.fail(rc, "Failed to read pipeline cache schema version: {}", error);
    }
    // Another schema version costs the whole table: its rows are dropped, not converted.
    if (!seen) {
      const std::string script = fmt::format(
          "DROP TABLE IF EXISTS pipeline_cache;\n"
          "CREATE TABLE pipeline_cache (\n"
          "  type INTEGER NOT NULL,\n"
          "  hash INTEGER NOT NULL,\n"
          "  config_version INTEGER NOT NULL,\n"
          "  config_size INTEGER NOT NULL,\n"
          "  config BLOB NOT NULL,\n"
          "  first_frame_used INTEGER NOT NULL,\n"
          "  PRIMARY KEY (type, hash)\n"
          ");\n"
          "CREATE INDEX pipeline_cache_load_order_idx\n"
          "  ON pipeline_cache(type, config_version, first_frame_used);\n"
          "DELETE FROM halden_schema;\n"
          "INSERT INTO halden_schema VALUES ({});",
          PipelineCacheSchema);
      rc = sqlite::exec(g_pipelineCacheDb, script.c_str(), {}, &error);
      if (rc != SQLITE_OK) return opening.fail(rc, "Failed to initialize pipeline cache schema: {}", error);
    }
    tx.commit();  // a failed commit is logged and rolled back; opening goes on
  }
  return prepare_statements(opening, seen);
}

// Finalizes and closes without turning the cache off.
void close_pipeline_cache_db() {
  // The statements go first, because sqlite3_close refuses to close a connection that still has
  // some.
  if (g_pipelineCacheLoadStmt) sqlite3_finalize(g_pipelineCacheLoadStmt);
  if (g_pipelineCacheUpsertStmt) sqlite3_finalize(g_pipelineCacheUpsertStmt);
  g_pipelineCacheLoadStmt = nullptr;
  g_pipelineCacheUpsertStmt = nullptr;
  if (g_pipelineCacheDb) sqlite3_close(g_pipelineCacheDb);
  g_pipelineCacheDb = nullptr;
}

}  // namespace

// Opens the database once, at most with one retry, and merges the seed. On failure the cache is
// turned off for this run, and pipelines are still compiled without it.
bool prepare_pipeline_cache_db() {
  if (g_pipelineCacheBroken) return false;
  if (g_pipelineCacheDb) return true;
  const char* dir = halden::g_config.pipelineCachePath;
  if (!dir || !*dir) dir = halden::g_config.cachePath;
  if (!dir || !*dir) {
    // Never a relative file in whatever the working directory is.
    Log.report(HALDEN_LOG_ERROR, "Failed to open pipeline cache database: {}", "no pipeline cache folder");
    pipeline_cache_abort();
    return false;
  }
  const std::string path = (fs_path_from_string(dir) / "pipeline_cache.db").string();
  g_pipelineCachePath = path;
  std::string damage;
  Opened opened = open_pipeline_cache_file(path, CacheOpening(true, damage));
  if (opened == Opened::Damaged) {
    sqlite::leave_as_found_on_close(g_pipelineCacheDb);
    close_pipeline_cache_db();
    // The second opening does not heal, so damage met again ends as a plain failure instead of
    // another round.
    opened = set_aside_damaged_file(path, damage) ? open_pipeline_cache_file(path, CacheOpening(false, damage))
                                                  : Opened::Failed;
  }
  if (opened != Opened::Ok) {
    pipeline_cache_abort();
    return false;
  }
  seed_pipeline_cache();
  return !g_pipelineCacheBroken;
}

// Copies the bundled database's rows into the open one. The seed is optional: if it is absent or
// unreadable, the cache goes on without it. A row that exists already keeps its lower first frame.
void seed_pipeline_cache() {
  if (g_pipelineCacheBroken || !g_pipelineCacheDb || !g_pipelineCacheUpsertStmt) return;
  const std::string path = seed_path();
  if (path.empty()) return;
  if (register_sdl_vfs() != SQLITE_OK) {
    Log.report(HALDEN_LOG_WARNING, "Failed to register SDL pipeline cache seed VFS");
    return;
  }
  sqlite3* seed = nullptr;
  if (sqlite3_open_v2(path.c_str(), &seed, SQLITE_OPEN_READONLY | SQLITE_OPEN_PRIVATECACHE,
                      "halden_pipeline_cache_sdl_vfs") != SQLITE_OK) {
    // A failed open can still hand out a handle, which has to be closed.
    sqlite3_close(seed);
    Log.report(HALDEN_LOG_INFO, "No bundled initial pipeline cache found at '{}'", path);
    return;
  }
  std::string error;
  bool seen = false;
  const std::string check = fmt::format("SELECT 1 FROM halden_schema WHERE value = {}", PipelineCacheSchema);
  if (sqlite::exec(seed, check.c_str(), [&] { seen = true; }, &error) != SQLITE_OK) {
    Log.report(HALDEN_LOG_WARNING, "Failed to read bundled pipeline cache schema from '{}': {}", path, error);
    sqlite3_close(seed);
    return;
  }
  if (!seen) {
    Log.report(HALDEN_LOG_WARNING, "Bundled pipeline cache '{}' does not use schema version {}", path,
               PipelineCacheSchema);
    sqlite3_close(seed);
    return;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(seed,
                         "SELECT type, hash, config_version, config_size, config, first_frame_used FROM pipeline_cache",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    Log.report(HALDEN_LOG_WARNING, "Failed to read bundled pipeline cache rows from '{}': {}", path,
               sqlite_error(seed));
    sqlite3_close(seed);
    return;
  }
  bool writeFailed = false;
  bool readFailed = false;
  bool commitFailed = false;
  std::uint64_t merged = 0, skipped = 0;
  bool begun = false;
  {
    // One transaction for all rows: the seed is merged completely or not at all.
    sqlite::Transaction tx(g_pipelineCacheDb, Log);
    begun = tx.active();
    int rc = SQLITE_DONE;
    while (begun && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const std::int64_t type = sqlite3_column_int64(stmt, 0);
      const std::int64_t hash = sqlite3_column_int64(stmt, 1);
      const std::int64_t version = sqlite3_column_int64(stmt, 2);
      const std::int64_t size = sqlite3_column_int64(stmt, 3);
      const void* blob = sqlite3_column_blob(stmt, 4);
      const int bytes = sqlite3_column_bytes(stmt, 4);
      const std::int64_t frame = sqlite3_column_int64(stmt, 5);
      // Makes the narrowing casts below lossless. The hash is not checked for range, since a
      // negative value is just one with the top bit set; the content is checked against it later,
      // in load_rows.
      if (type < 0 || type > 255 || version < 0 || version > 0xFFFFFFFF || size < 0 || size != bytes ||
          (size != 0 && !blob) || frame < 0 || frame > 0xFFFFFFFF) {
        ++skipped;
        continue;
      }
      PipelineCacheWrite w;
      w.type = static_cast<std::uint8_t>(type);
      w.hash = static_cast<std::uint64_t>(hash);
      w.configVersion = static_cast<std::uint32_t>(version);
      if (bytes > 0) {
        w.config = ByteBuffer::uninitialized(static_cast<std::uint64_t>(bytes));
        if (w.config.data) std::memcpy(w.config.data, blob, static_cast<std::size_t>(bytes));
      }
      w.firstFrameUsed = static_cast<std::uint32_t>(frame);
      if (!write_pipeline_cache_record(w)) {
        writeFailed = true;
        break;
      }
      ++merged;
    }
    if (begun && !writeFailed && rc != SQLITE_DONE) {
      readFailed = true;
      Log.report(HALDEN_LOG_WARNING, "Failed while reading bundled pipeline cache rows from '{}': {}", path,
                 sqlite_error(seed));
    }
    // Skipped after a failed read or write, and the rows merged so far are then rolled back.
    if (begun && !writeFailed && !readFailed) commitFailed = !tx.commit();
    // Otherwise the guard rolls back.
  }
  sqlite3_finalize(stmt);
  sqlite3_close(seed);
  // A failed begin or write turns the cache off. A failed read or commit leaves it on with the
  // rows it had before.
  if (!begun) {
    Log.report(HALDEN_LOG_ERROR, "Failed to begin pipeline cache seed transaction");
    pipeline_cache_abort();
  } else if (writeFailed) {
    pipeline_cache_abort();
  } else if (commitFailed) {
    Log.report(HALDEN_LOG_ERROR, "Failed to commit pipeline cache seed from '{}'", path);
  } else if (!readFailed) {
    Log.report(HALDEN_LOG_INFO, "Seeded pipeline cache from '{}' ({} rows merged, {} rows skipped)", path, merged,
               skipped);
  }
}

// Inserts or updates one row inside the caller's transaction. Both the seeding at start-up and the
// writer thread use it, at different times, as each owns the connection in turn.
bool write_pipeline_cache_record(const PipelineCacheWrite& w) {
  sqlite3_stmt* s = g_pipelineCacheUpsertStmt;
  if (!s) return false;
  // Leaves the statement reset and unbound, as on success, so the next record can use it.
  auto fail = [&](const char* what) {
    Log.report(HALDEN_LOG_ERROR, fmt::runtime(what), sqlite_error(g_pipelineCacheDb));
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return false;
  };
  if (sqlite3_bind_int(s, 1, w.type) != SQLITE_OK) return fail("Failed to bind pipeline cache type: {}");
  // SQLite integers are signed. The cast keeps all 64 bits, and load_rows casts them back.
  if (sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(w.hash)) != SQLITE_OK)
    return fail("Failed to bind pipeline cache hash: {}");
  if (sqlite3_bind_int64(s, 3, w.configVersion) != SQLITE_OK)
    return fail("Failed to bind pipeline cache config version: {}");
  if (sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(w.config.size)) != SQLITE_OK)
    return fail("Failed to bind pipeline cache config size: {}");
  // An empty blob still binds as a blob: the column is NOT NULL.
  static const std::uint8_t kEmpty = 0;
  const void* data = w.config.data ? static_cast<const void*>(w.config.data) : &kEmpty;
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the statement does not depend on the record's
  // lifetime.
  if (sqlite3_bind_blob64(s, 5, data, w.config.size, SQLITE_TRANSIENT) != SQLITE_OK)
    return fail("Failed to bind pipeline cache config blob: {}");
  if (sqlite3_bind_int64(s, 6, w.firstFrameUsed) != SQLITE_OK)
    return fail("Failed to bind pipeline cache first-frame-used: {}");
  if (const int rc = sqlite3_step(s); rc != SQLITE_DONE) {
    note_damage(rc, sqlite_error(g_pipelineCacheDb));
    return fail("Failed to upsert pipeline cache row: {}");
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return true;
}

// Merges repeated writes for one id while they wait, so a batch holds at most one row per hash.
void enqueue_pipeline_cache_write(PipelineCacheWrite w) {
  // Only the flag: the connection belongs to the writer, which may be closing it.
  if (g_pipelineCacheBroken) return;
  {
    std::lock_guard lock(g_pipelineCacheWriterMutex);
    // The size before the push is the new entry's position. It stays right because the queue only
    // grows at its end or is emptied together with this map.
    auto [it, isNew] = g_pipelineCachePendingWrites.try_emplace(w.hash, g_pipelineCacheWriteQueue.size());
    if (!isNew) {
      // The queued write keeps the earliest first use.
      auto& queued = g_pipelineCacheWriteQueue[it->second];
      queued.firstFrameUsed = std::min(queued.firstFrameUsed, w.firstFrameUsed);
      return;
    }
    g_pipelineCacheWriteQueue.push_back(std::move(w));
  }
  // One writer waits on this variable, so waking one thread is enough.
  g_pipelineCacheWriterCv.notify_one();
}

// Turns the cache off and closes the connection; only the thread that owns the connection may call
// it. The flag comes first, so new writes are refused while closing. A damaged file is moved only
// after it is closed.
void pipeline_cache_abort() {
  g_pipelineCacheBroken = true;
  if (!g_pipelineCacheDamage.empty()) sqlite::leave_as_found_on_close(g_pipelineCacheDb);
  close_pipeline_cache_db();
  if (!g_pipelineCacheDamage.empty()) {
    set_aside_damaged_file(g_pipelineCachePath, g_pipelineCacheDamage);
    // Shutdown calls this function again, and the cleared message keeps it from setting a second
    // file aside.
    g_pipelineCacheDamage.clear();
  }
}

namespace pipeline_cache_testing {
// Read when initialize_pipeline_cache starts the workers, so it has to be set before that.
void set_hardware_threads(std::uint32_t count) { g_hardwareThreadsOverride = count; }
// Leaves two hardware threads free, but gives at least one worker and at most the background
// limit. For 0, which means unknown, the result is 1; for 3 it is also 1.
std::uint32_t worker_count_for(std::uint32_t hw) {
  const std::uint32_t n = hw <= 2 ? 1 : hw - 2;
  return std::min(n, MaxBackgroundPipelineWorkers);
}
std::uint32_t worker_count() { return static_cast<std::uint32_t>(g_pipelineThreads.size()); }
// Includes requests that a worker is compiling, so it can exceed the two queue lengths together.
std::size_t pending_count() {
  std::lock_guard lock(g_pipelineMutex);
  return g_pendingPipelines.size();
}
std::size_t background_count() {
  std::lock_guard lock(g_pipelineMutex);
  return g_backgroundPipelines.size();
}
std::size_t priority_count() {
  std::lock_guard lock(g_pipelineMutex);
  return g_priorityPipelines.size();
}
std::vector<std::uint64_t> priority_ids() {
  std::lock_guard lock(g_pipelineMutex);
  std::vector<std::uint64_t> ids;
  for (auto& p : g_priorityPipelines) ids.push_back(p.id);
  return ids;
}
std::vector<std::uint64_t> background_ids() {
  std::lock_guard lock(g_pipelineMutex);
  std::vector<std::uint64_t> ids;
  for (auto& p : g_backgroundPipelines) ids.push_back(p.id);
  return ids;
}
std::optional<std::uint32_t> compiled_first_frame(std::uint64_t id) {
  std::lock_guard lock(g_pipelineMutex);
  auto it = g_pipelines.find(id);
  if (it == g_pipelines.end()) return std::nullopt;
  return it->second.firstFrame;
}
// Waits until queued rows are written. It also returns when the cache is off or no writer runs, as
// nothing would empty the queue then.
void flush_cache_writes() {
  std::unique_lock lock(g_pipelineCacheWriterMutex);
  g_pipelineCacheWriterIdleCv.wait(lock, [] {
    return (g_pipelineCacheWriteQueue.empty() && !g_pipelineCacheWriterBusy) || g_pipelineCacheBroken ||
           !g_pipelineCacheWriterThread.joinable();
  });
}
bool cache_broken() { return g_pipelineCacheBroken; }
}  // namespace pipeline_cache_testing

}  // namespace halden::gfx

extern "C" {
void halden_set_skip_unready_pipelines(bool skip) { halden::gfx::set_skip_unready_pipelines(skip); }
bool halden_get_skip_unready_pipelines() { return halden::gfx::skip_unready_pipelines(); }
std::uint32_t halden_get_queued_pipeline_count() { return halden::gfx::queued_pipeline_count(); }
}

namespace halden::sqlite {

// IMMEDIATE takes the write lock at once, so a conflict with another writer shows up here and not
// halfway through the batch. Callers test active() before they write.
Transaction::Transaction(::sqlite3* db, const Module& log) : db_(db), log_(log) {
  if (!db_) return;
  char* err = nullptr;
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, &err) != SQLITE_OK) {
    log_.report(HALDEN_LOG_ERROR, "Failed to start transaction: {}", err ? err : sqlite3_errmsg(db_));
  } else {
    active_ = true;
  }
  sqlite3_free(err);
}

// On failure the transaction stays marked active, so the destructor rolls it back.
bool Transaction::commit() {
  if (!active_) return false;
  char* err = nullptr;
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, &err) != SQLITE_OK) {
    log_.report(HALDEN_LOG_ERROR, "Failed to commit transaction: {}", err ? err : sqlite3_errmsg(db_));
    sqlite3_free(err);
    return false;
  }
  active_ = false;
  return true;
}

// Covers each path that leaves without a commit. The connection must still be open here, so a
// guard has to end before its database is closed.
Transaction::~Transaction() {
  if (!active_ || !db_) return;
  char* err = nullptr;
  if (sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, &err) != SQLITE_OK) {
    log_.report(HALDEN_LOG_ERROR, "Failed to roll back transaction (uh oh?): {}", err ? err : sqlite3_errmsg(db_));
  }
  sqlite3_free(err);
  active_ = false;
}

// Runs one or more statements and calls onRow per result row without passing its values, which
// suits checks for existence. An empty onRow is allowed. error is written only on failure.
int exec(::sqlite3* db, const char* sql, const std::function<void()>& onRow, std::string* error) {
  if (!db) {
    if (error) *error = "no database";
    return SQLITE_MISUSE;
  }
  char* err = nullptr;
  auto cb = [](void* ctx, int, char**, char**) -> int {
    auto* f = static_cast<const std::function<void()>*>(ctx);
    if (*f) (*f)();
    // Any other value would make SQLite stop the query with an error.
    return 0;
  };
  // sqlite3_exec finishes before it returns, so passing the address of the caller's function
  // object is enough.
  const int rc = sqlite3_exec(db, sql, cb, const_cast<std::function<void()>*>(&onRow), &err);
  if (rc != SQLITE_OK && error) *error = err ? err : sqlite3_errmsg(db);
  sqlite3_free(err);
  return rc;
}

}  // namespace halden::sqlite
