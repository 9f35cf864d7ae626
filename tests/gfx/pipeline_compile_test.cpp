// Pipeline requests, the compile workers and their queues, waits, frame
// accounting and prewarm, with closures that block on gates (and a few real
// pipelines on Dawn's Null backend).
#include <gtest/gtest.h>

#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "halden/gfx/pipeline_cache.h"
#include "halden/webgpu/device_globals.h"
#include "tests/gfx/gx_corpus.h"
#include "tests/gfx/gx_gpu.h"
#include "tests/gfx/pipeline_cache_support.h"
#include "tests/gx/gx_test_device.h"
#include "tests/support/process.h"

using namespace halden;
using namespace halden::gfx;
namespace pct = halden::gfx::pipeline_cache_testing;

namespace {

class PipelineCompile : public ::testing::Test {
 protected:
  void SetUp() override {
    webgpu::g_backendType = WGPUBackendType_Null;
    // A single worker makes the order of compiles predictable, and one holding closure is enough
    // to freeze the queues for inspection.
    pct::set_hardware_threads(3);  // one worker
    set_skip_unready_pipelines(false);
    set_cached_pipeline_factories(nullptr, nullptr);
  }
  void TearDown() override {
    // A worker may still sit in a holding closure when a test ends early; without opening the gate
    // first, shutdown would wait for it forever.
    release.open();
    // Also runs after tests that have already shut the cache down or never started it, so it has
    // to bear both.
    shutdown_pipeline_cache();
    pct::set_hardware_threads(0);
    webgpu::g_backendType = WGPUBackendType_Undefined;
  }
  // The backend and thread count must be in place before the cache starts, because the start sizes
  // the worker pool from them.
  void start(WGPUBackendType backend, std::uint32_t threads) {
    webgpu::g_backendType = backend;
    pct::set_hardware_threads(threads);
    initialize_pipeline_cache();
  }
  // A closure that records its key's number and thread, and holds the worker
  // until `release` opens when `hold` is set.
  PipelineCreate closure(int n, bool hold = false) {
    // The closure keeps a pointer to the fixture and may run on a worker, so the cache has to be
    // shut down before the fixture is destroyed; TearDown sees to that.
    return [this, n, hold] {
      {
        std::lock_guard lock(orderMutex);
        order.push_back(n);
        threads.push_back(std::this_thread::get_id());
      }
      // Comes after the number is recorded and before the wait, so whoever sees the arrival knows
      // that the worker is inside and that compile_order() already lists it.
      started.arrive();
      if (hold) release.wait();
      return webgpu::RenderPipeline{};
    };
  }
  // Queues a holding request and waits until a worker is inside it.
  std::uint64_t occupy_worker() {
    // The count is read before the request, so the wait is for a new arrival even if other
    // closures ran earlier. It needs otherwise empty queues: another waiting closure could arrive
    // first.
    const int before = started.value();
    const std::uint64_t id = find_pipeline(ShaderType::GX, pctest::gx_key(9000), closure(9000, true));
    started.wait_for(before + 1);
    return id;
  }
  std::vector<int> compile_order() {
    std::lock_guard lock(orderMutex);
    return order;
  }

  gxtest::TestDevice dev;
  pctest::LogCapture log;
  pctest::CacheFolder folder;
  pctest::Gate release;
  pctest::Counter started;
  std::mutex orderMutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
};

TEST_F(PipelineCompile, WorkerPoolSizeFollowsThreadsAndBackend) {
  // The expected size is two fewer than the hardware threads, held between 1 and 22: 8 gives 6, 2
  // gives 1, 24 just reaches 22 and 32 stays there. WebGPU, OpenGL and OpenGLES get no workers
  // whatever the count.
  struct Case {
    WGPUBackendType backend;
    std::uint32_t threads;
    std::uint32_t workers;
  } cases[] = {
      {WGPUBackendType_Null, 8, 6},    {WGPUBackendType_Null, 2, 1},      {WGPUBackendType_Null, 1, 1},
      {WGPUBackendType_Null, 32, 22},  {WGPUBackendType_Vulkan, 24, 22},  {WGPUBackendType_WebGPU, 8, 0},
      {WGPUBackendType_OpenGL, 8, 0},  {WGPUBackendType_OpenGLES, 32, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "backend " << c.backend << " threads " << c.threads);
    // Each start logs its own line, so the lines of the previous case have to go before the count
    // of exactly one.
    log.clear();
    start(c.backend, c.threads);
    EXPECT_EQ(pct::worker_count(), c.workers);
    const auto lines = log.with("priority pipeline compilation workers");
    if (c.workers) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], fmt::format("Enabled {} priority pipeline compilation workers (22 background prewarm)",
                                      c.workers));
    } else {
      EXPECT_TRUE(lines.empty());
    }
    shutdown_pipeline_cache();
  }
  // std::thread::hardware_concurrency may report 0 when the number is unknown; that still has to
  // give one worker, not an unsigned wrap-around from the subtraction.
  EXPECT_EQ(pct::worker_count_for(0), 1u);
}

TEST_F(PipelineCompile, IdIsSeededXxh3AndClearIdMatchesXxhsum) {
  start(WGPUBackendType_Null, 3);
  const auto gx = pctest::gx_key(1);
  const auto clear = pctest::clear_key(5);
  // The id is a hash over all bytes of the key, with seed 1 for GX and seed 0 for clear. The zero
  // seed is what lets the command-line tool confirm the clear id independently.
  EXPECT_EQ(find_pipeline(ShaderType::GX, gx, closure(1)), XXH3_64bits_withSeed(&gx, sizeof gx, 1));
  const std::uint64_t clearId = find_pipeline(ShaderType::Clear, clear, closure(2));
  EXPECT_EQ(fmt::format("{:016x}", clearId), pctest::xxh3_hex(&clear, sizeof clear));
}

TEST_F(PipelineCompile, SameKeyTwiceGivesOneIdAndOneEntry) {
  start(WGPUBackendType_Null, 3);
  occupy_worker();
  const std::uint64_t a = find_pipeline(ShaderType::GX, pctest::gx_key(1), closure(1));
  const std::uint64_t b = find_pipeline(ShaderType::GX, pctest::gx_key(1), closure(2));
  EXPECT_EQ(a, b);
  // The second request joined the first entry. The pending set also counts the pipeline the worker
  // is inside, hence 1 here and 2 below.
  EXPECT_EQ(pct::background_count(), 1u);
  EXPECT_EQ(pct::pending_count(), 2u);  // with the one being compiled
  EXPECT_EQ(queued_pipeline_count(), 2u);
  EXPECT_EQ(halden_get_queued_pipeline_count(), 2u);
  release.open();
  webgpu::RenderPipeline p;
  EXPECT_TRUE(wait_pipeline(a, p));
  // Closure 2 never ran: the entry keeps the closure of the first request.
  EXPECT_EQ(compile_order(), (std::vector<int>{9000, 1}));
  // Two compiles, 9000 and 1; the repeated request adds nothing to the statistic.
  EXPECT_EQ(g_stats[1], 2u);
  while (queued_pipeline_count() != 0) std::this_thread::yield();  // dropped just after the wake
}

TEST_F(PipelineCompile, RecordingFramePromotesBackgroundEntries) {
  start(WGPUBackendType_Null, 3);
  // With the only worker held, nothing leaves the queues while the test looks at them.
  occupy_worker();
  const std::uint64_t a = find_pipeline(ShaderType::GX, pctest::gx_key(1), closure(1));
  const std::uint64_t b = find_pipeline(ShaderType::GX, pctest::gx_key(2), closure(2));
  EXPECT_EQ(pct::background_ids(), (std::vector<std::uint64_t>{a, b}));
  begin_pipeline_frame();
  // Asked for by a recorded draw: to the priority queue; a new key goes there too.
  EXPECT_EQ(find_pipeline(ShaderType::GX, pctest::gx_key(2), closure(20)), b);
  const std::uint64_t c = find_pipeline(ShaderType::GX, pctest::gx_key(3), closure(3));
  EXPECT_EQ(pct::priority_ids(), (std::vector<std::uint64_t>{b, c}));
  EXPECT_EQ(pct::background_ids(), (std::vector<std::uint64_t>{a}));
  // A clear key is never deferred: it compiles here, now.
  const std::uint64_t clearId = find_pipeline(ShaderType::Clear, pctest::clear_key(1), closure(4));
  webgpu::RenderPipeline p;
  EXPECT_TRUE(try_pipeline(clearId, p));
  // The worker is still stuck in 9000, so the last recorded thread can only be that of the clear
  // compile.
  EXPECT_EQ(threads.back(), std::this_thread::get_id());
  end_pipeline_frame();
  release.open();
  // The one background entry left is compiled last, so waiting for it covers the others as well.
  EXPECT_TRUE(wait_pipeline(a, p));
  // 9000 was already running, 4 is the clear key compiled by the caller, 2 and 3 come from the
  // priority queue and 1 from the background. The 2 also shows that promotion kept the first
  // closure and not closure(20).
  EXPECT_EQ(compile_order(), (std::vector<int>{9000, 4, 2, 3, 1}));
}

TEST_F(PipelineCompile, SkipUnreadyAndPersistentWait) {
  start(WGPUBackendType_Null, 3);
  set_skip_unready_pipelines(true);
  EXPECT_TRUE(halden_get_skip_unready_pipelines());
  // Holding the worker keeps all three pipelines unready for as long as the test needs.
  const std::uint64_t held = occupy_worker();
  const std::uint64_t a = find_pipeline(ShaderType::GX, pctest::gx_key(1), closure(1));
  const std::uint64_t b = find_pipeline(ShaderType::GX, pctest::gx_key(2), closure(2));
  webgpu::RenderPipeline p;
  EXPECT_FALSE(try_pipeline(held, p));  // still compiling: the draw is left out
  EXPECT_FALSE(try_pipeline(a, p));
  // A persistent pass moves its pipeline to the front and waits for it.
  std::atomic<bool> done{false};
  // The persistent wait blocks until the gate opens, and this thread is the one that opens it, so
  // the wait needs a thread of its own.
  std::thread waiter([&] {
    webgpu::RenderPipeline q;
    EXPECT_TRUE(wait_pipeline_for_persistent_pass(b, q));
    done = true;
  });
  while (pct::priority_ids() != std::vector<std::uint64_t>{b}) std::this_thread::yield();
  // b has reached the priority queue, but the worker is still held, so the waiter can't have
  // returned.
  EXPECT_FALSE(done);
  release.open();
  waiter.join();
  EXPECT_TRUE(wait_pipeline(a, p));
  // a was asked for first, yet b overtakes it because the persistent wait moved it to the priority
  // queue.
  EXPECT_EQ(compile_order(), (std::vector<int>{9000, 2, 1}));
  // A persistent wait for an id nobody asked for drops the draw.
  EXPECT_FALSE(wait_pipeline_for_persistent_pass(0x1234, p));
  EXPECT_EQ(log.count("Pipeline 0x1234 is unavailable for a persistent resolve pass; dropping its draw"), 1u);
  halden_set_skip_unready_pipelines(false);
  EXPECT_FALSE(skip_unready_pipelines());
}

// What an encoded draw binds, by the skip setting, the pass kind and whether
// its pipeline is compiled; without workers (GL) a pending pipeline stays
// pending until something waits for it.
TEST_F(PipelineCompile, DrawPipelineBySkipPassAndReadiness) {
  start(WGPUBackendType_OpenGLES, 8);
  ASSERT_EQ(pct::worker_count(), 0u);
  // Of the eight combinations just one leaves the draw out: skipping is on, the pass is not
  // persistent and the pipeline is still pending.
  struct Case {
    bool skip, persistent, ready;
    bool bound;
  } cases[] = {
      {false, false, false, true}, {false, true, false, true}, {false, false, true, true}, {false, true, true, true},
      {true, false, false, false}, {true, true, false, true},  {true, false, true, true},  {true, true, true, true},
  };
  // A new key for each case; a repeated one would find the pipeline compiled by an earlier case
  // and no longer be pending.
  int key = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "skip " << c.skip << " persistent " << c.persistent << " ready " << c.ready);
    set_skip_unready_pipelines(c.skip);
    const std::uint64_t id = find_pipeline(ShaderType::GX, pctest::gx_key(key), closure(key));
    ++key;
    webgpu::RenderPipeline p;
    if (c.ready) {
      // Without workers the wait itself gets the pipeline compiled, which makes the case a ready
      // one.
      ASSERT_TRUE(wait_pipeline(id, p));
    }
    // Trying only looks and never compiles, so it can be used before and after
    // obtain_draw_pipeline without changing the result.
    EXPECT_EQ(try_pipeline(id, p), c.ready);
    EXPECT_EQ(obtain_draw_pipeline(id, c.persistent, p), c.bound);
    // A draw left out leaves its pipeline pending; a bound one is compiled.
    EXPECT_EQ(try_pipeline(id, p), c.bound);
  }
  set_skip_unready_pipelines(false);
}

TEST_F(PipelineCompile, OrderedWaitForUnknownIdIsFatal) {
  // The fatal error ends the process, so it has to happen in a child.
  auto r = corvath::testing::RunInChild([] {
    setenv("RUNTIME_NO_POPUP", "1", 1);
    // The fixture's log capture would swallow the message; without a callback it reaches standard
    // error, where the parent looks for it.
    set_log_callback(nullptr);
    webgpu::RenderPipeline p;
    wait_pipeline(0xabc, p);
    return 0;
  });
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("Pipeline 0xabc is unavailable at its ordered draw boundary"), std::string::npos) << r.err;
}

TEST_F(PipelineCompile, PendingLimitDropsOnlyPrewarmEntries) {
  start(WGPUBackendType_Null, 3);
  occupy_worker();
  // 255 prewarm entries (the loader's: a first-frame hint, no record) fill the pending set to 256.
  std::vector<std::uint64_t> prewarm;
  for (int i = 0; i < 255; ++i)
    prewarm.push_back(find_pipeline_impl(ShaderType::GX, pctest::gx_key(i), closure(i), false, 7u));
  ASSERT_EQ(pct::pending_count(), 256u);
  begin_pipeline_frame();
  const std::uint64_t fresh = find_pipeline(ShaderType::GX, pctest::gx_key(1000), closure(1000));
  // Still 256: the one being compiled, 254 prewarm entries and the fresh one, which took the place
  // of a dropped entry.
  EXPECT_EQ(pct::pending_count(), 256u);
  EXPECT_EQ(pct::priority_ids(), (std::vector<std::uint64_t>{fresh}));
  auto bg = pct::background_ids();
  EXPECT_EQ(bg.size(), 254u);
  // The entry given up is the one queued last.
  EXPECT_EQ(std::find(bg.begin(), bg.end(), prewarm.back()), bg.end());
  EXPECT_EQ(queued_pipeline_count(), 256u);
  end_pipeline_frame();
  release.open();
  webgpu::RenderPipeline p;
  EXPECT_TRUE(wait_pipeline(fresh, p));
}

TEST_F(PipelineCompile, PendingLimitNeverDropsRecordedRequests) {
  start(WGPUBackendType_Null, 3);
  // As in the test above, the held pipeline and 255 more fill the limit of 256, but here through
  // ordinary requests.
  occupy_worker();
  // Requests made outside a frame carry no hint: they are not the loader's.
  for (int i = 0; i < 255; ++i) find_pipeline(ShaderType::GX, pctest::gx_key(i), closure(i));
  begin_pipeline_frame();
  const std::uint64_t fresh = find_pipeline(ShaderType::GX, pctest::gx_key(1000), closure(1000));
  // Nothing could be dropped, so the caller compiled it.
  webgpu::RenderPipeline p;
  EXPECT_TRUE(try_pipeline(fresh, p));
  EXPECT_EQ(threads.back(), std::this_thread::get_id());
  // All 255 are still queued: a full set costs the caller a compile and never a request that was
  // made earlier.
  EXPECT_EQ(pct::background_count(), 255u);
  end_pipeline_frame();
}

TEST_F(PipelineCompile, EarlierUseLowersFirstFrame) {
  start(WGPUBackendType_Null, 3);
  // A request takes its first-use frame from the device's current frame.
  dev.frame = 40;
  const std::uint64_t id = find_pipeline(ShaderType::GX, pctest::gx_key(1), closure(1));
  webgpu::RenderPipeline p;
  // The compiled entry is what compiled_first_frame reads, so the compile has to be over before
  // the checks.
  ASSERT_TRUE(wait_pipeline(id, p));
  EXPECT_EQ(pct::compiled_first_frame(id), 40u);
  dev.frame = 50;
  find_pipeline(ShaderType::GX, pctest::gx_key(1), closure(1));
  // The stored frame only goes down: 50 leaves 40 alone, and the hint of 12 below replaces it.
  EXPECT_EQ(pct::compiled_first_frame(id), 40u);
  find_pipeline_impl(ShaderType::GX, pctest::gx_key(1), closure(1), true, 12u);
  EXPECT_EQ(pct::compiled_first_frame(id), 12u);
}

TEST_F(PipelineCompile, WithoutWorkersFrameEndCompilesFive) {
  start(WGPUBackendType_OpenGLES, 8);
  for (int i = 0; i < 12; ++i) find_pipeline(ShaderType::GX, pctest::gx_key(i), closure(i));
  EXPECT_EQ(queued_pipeline_count(), 12u);
  // A frame end compiles at most five entries: 12 leaves 7, then 2, and the third frame takes just
  // those two.
  for (std::uint32_t left : {7u, 2u, 0u}) {
    begin_pipeline_frame();
    end_pipeline_frame();
    EXPECT_EQ(queued_pipeline_count(), left);
  }
  EXPECT_EQ(g_stats[1], 12u);
  // With no workers the frame ends did the compiling, on the thread that called them.
  for (auto t : threads) EXPECT_EQ(t, std::this_thread::get_id());
  // During a frame without workers a GX request compiles on the caller.
  begin_pipeline_frame();
  const std::uint64_t id = find_pipeline(ShaderType::GX, pctest::gx_key(77), closure(77));
  webgpu::RenderPipeline p;
  EXPECT_TRUE(try_pipeline(id, p));
  end_pipeline_frame();
}

TEST_F(PipelineCompile, PrewarmLoadsStoredRowsAndLogsOnce) {
  // First run: three pipelines recorded in frames 5, 2 and 9.
  start(WGPUBackendType_Null, 3);
  // Out of order on purpose, so that loading by first use can be told apart from loading in the
  // order of storing.
  const std::uint32_t frames[] = {5, 2, 9};
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    dev.frame = frames[i];
    ids.push_back(find_pipeline(ShaderType::GX, pctest::gx_key(i), closure(i)));
  }
  ids.push_back(find_pipeline(ShaderType::Clear, pctest::clear_key(3), closure(3)));
  // The second run reads the file, so the queued writes have to be in it first.
  pct::flush_cache_writes();
  shutdown_pipeline_cache();
  EXPECT_EQ(log.count("Pipeline prewarm finished"), 0u);

  // Second run: the stored keys are queued, clear first, then GX by first use.
  log.clear();
  std::vector<std::uint64_t> loaded;
  // The factories below capture nothing, so they reach this run's list through statics. The lock
  // is needed because they run on the worker.
  static std::mutex m;
  static std::vector<std::uint64_t>* sink;
  sink = &loaded;
  set_cached_pipeline_factories(
      [](const gx::PipelineConfig& c) {
        std::lock_guard lock(m);
        // Hashes with the same seeds as find_pipeline, 1 for GX and 0 for clear, so the entries
        // compare directly with the ids of the first run.
        sink->push_back(XXH3_64bits_withSeed(&c, sizeof c, 1));
        return webgpu::RenderPipeline{};
      },
      [](const clear::PipelineConfig& c) {
        std::lock_guard lock(m);
        sink->push_back(XXH3_64bits_withSeed(&c, sizeof c, 0));
        return webgpu::RenderPipeline{};
      });
  pct::set_hardware_threads(3);
  initialize_pipeline_cache();
  webgpu::RenderPipeline p;
  for (auto id : ids) ASSERT_TRUE(wait_pipeline(id, p));
  while (queued_pipeline_count() != 0) std::this_thread::yield();
  shutdown_pipeline_cache();  // joins the worker, so its last line is in
  // The clear key comes first although it was stored last, then frames 2, 5 and 9, which are ids
  // 1, 0 and 2.
  EXPECT_EQ((std::vector<std::uint64_t>{ids[3], ids[1], ids[0], ids[2]}), loaded);
  const auto lines = log.with("Pipeline prewarm finished");
  ASSERT_EQ(lines.size(), 1u) << log.all();
  // Three GX keys and one clear key. Only the start of the line is compared because the elapsed
  // time differs from run to run.
  EXPECT_EQ(lines[0].rfind("Pipeline prewarm finished: 4 pipelines in ", 0), 0u);
  EXPECT_NE(lines[0].find("(Dawn blob cache: 0/0 hits, 0 stores, 0.0 MiB loaded)"), std::string::npos);
}

TEST_F(PipelineCompile, RealPipelinesOnNull) {
  auto gpu = gxgpu::Gpu::Open(WGPUBackendType_Null);
  ASSERT_TRUE(gpu);
  // Six threads give four workers, so the four compiles may run at the same time on one Gpu.
  start(WGPUBackendType_Null, 6);
  std::vector<std::uint64_t> ids;
  // The closures keep this bare pointer, so the Gpu has to outlive each compile.
  gxgpu::Gpu* g = gpu.get();
  for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    const gx::PipelineConfig config = gxcorpus::random_config(seed);
    ids.push_back(find_pipeline(ShaderType::GX, config, [g, config] { return g->Compile(config).pipeline; }));
  }
  for (auto id : ids) {
    webgpu::RenderPipeline p;
    ASSERT_TRUE(wait_pipeline(id, p));
    EXPECT_NE(p.get(), nullptr);
  }
  EXPECT_EQ(g_stats[1], 4u);
  // gpu is a local and is gone before TearDown runs, so the workers have to be stopped here, while
  // it still exists.
  shutdown_pipeline_cache();
}

}  // namespace
