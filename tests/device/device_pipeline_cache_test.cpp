// The pipeline cache as the renderer runs it: a first start draws GX quads in
// three blend modes on OpenGL ES and leaves pipeline_cache.db, read back with
// the sqlite3 tool; a second start on the Null back end (with compile workers)
// compiles every stored row ahead of the first frame.
#include <gtest/gtest.h>

#include <SDL.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "halden/gx_api.h"
#include "halden/gfx/pipeline_cache.h"
#include "halden/halden.h"
#include "tests/support/gx_pixel_space.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using corvath::testing::ProcessResult;
using corvath::testing::RunInChild;
using corvath::testing::RunProcess;

namespace {

bool Start(std::uint32_t backend, const std::string& cache) {
  HaldenConfig cfg{};
  cfg.appName = "Corvath pipeline cache";
  cfg.cachePath = cache.c_str();
  cfg.configPath = cache.c_str();
  cfg.desiredBackend = backend;
  cfg.windowWidth = 640;
  cfg.windowHeight = 480;
  cfg.logLevel = HALDEN_LOG_INFO;
  const HaldenInfo info = halden_initialize(0, nullptr, &cfg);
  if (info.error || info.backend != backend) return false;
  halden_set_vsync(false);
  GXInit(nullptr, 0);
  return true;
}

// A vertex-coloured quad in pixel space; the blend factors select the pipeline.
void Quad(int blendSrc, int blendDst = 5) {
  corvath::testing::GxPixelSpace(1, blendSrc, blendDst);
  corvath::testing::GxPassVertexColour();
  corvath::testing::GxDirectColourVertices();
  corvath::testing::GxColourQuad(40, 40, 300, 320, 20, 210, 60);
}

// Frame f draws the blend modes 0..min(f, 2): mode j is first asked for in frame j.
void DrawFrames(int frames) {
  for (int f = 0; f < frames; ++f) {
    halden_update();
    halden_begin_frame();
    for (int j = 0; j <= std::min(f, 2); ++j) Quad(4 + j);
    GXFlush();
    halden_end_frame();
  }
  halden_begin_frame();
  halden_wait_for_frame_worker();
}

std::string Sql(const fs::path& db, const std::string& sql) {
  const ProcessResult r = RunProcess({"sqlite3", db.string(), sql});
  return r.exitCode == 0 ? r.out : "sqlite3 failed: " + r.err;
}

// The stored rows after a next start on Null: the prewarm line counts them all.
void ExpectNextStartLoadsEveryRow(const std::string& cache, const std::string& rows) {
  const ProcessResult next = RunInChild([&] {
    if (!Start(HALDEN_BACKEND_NULL, cache)) return 2;
    DrawFrames(3);
    for (int i = 0; i < 500 && halden_get_queued_pipeline_count() != 0; ++i) SDL_Delay(10);
    halden_shutdown();
    return 0;
  });
  ASSERT_EQ(next.exitCode, 0) << next.err;
  EXPECT_NE(next.err.find("priority pipeline compilation workers"), std::string::npos) << next.err;
  EXPECT_NE(next.err.find("Pipeline prewarm finished: " + std::to_string(std::atoi(rows.c_str())) + " pipelines in "),
            std::string::npos)
      << next.err;
  EXPECT_EQ(next.err.find("Skipping invalid cached GX pipeline configuration"), std::string::npos);
}

// A child process with its output silenced running `body` (which ends it).
pid_t ForkQuiet(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    body();
    _exit(3);
  }
  return pid;
}

std::string Dir(const char* name) {
  return (fs::path(::testing::TempDir()) / (std::string(name) + "_" + std::to_string(getpid()))).string();
}

}  // namespace

TEST(DevicePipelineCache, FirstStartWritesTheCacheAndTheNextCompilesItAhead) {
  const std::string cache = Dir("pipeline_cache_run");
  fs::remove_all(cache);
  fs::create_directories(cache);
  const fs::path db = fs::path(cache) / "pipeline_cache.db";

  const ProcessResult first = RunInChild([&] {
    if (!Start(HALDEN_BACKEND_OPENGLES, cache)) return 2;
    DrawFrames(5);
    halden_shutdown();
    return 0;
  });
  ASSERT_EQ(first.exitCode, 0) << first.err;
  std::error_code ec;
  const std::string exeDir = fs::read_symlink("/proc/self/exe", ec).parent_path().string();
  EXPECT_NE(first.err.find("No bundled initial pipeline cache found at '" + exeDir + "/initial_pipeline_cache.db'"),
            std::string::npos)
      << first.err;
  ASSERT_TRUE(fs::exists(db));

  const std::string schema = Sql(db, ".schema");
  for (const char* part : {"CREATE TABLE halden_schema", "CREATE TABLE pipeline_cache",
                           "CREATE INDEX pipeline_cache_load_order_idx"})
    EXPECT_NE(schema.find(part), std::string::npos) << part << " in\n" << schema;
  EXPECT_EQ(Sql(db, "PRAGMA journal_mode;"), "wal\n");
  EXPECT_EQ(Sql(db, "SELECT value FROM halden_schema;"), "1\n");
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM pipeline_cache WHERE config_size NOT IN (12, 2768) OR "
                    "config_size != length(config);"),
            "0\n");
  // One row per distinct GX pipeline, each stamped with the frame that first asked for it.
  EXPECT_EQ(Sql(db, "SELECT first_frame_used FROM pipeline_cache WHERE type = 1 ORDER BY first_frame_used;"),
            "0\n1\n2\n");
  const std::string rows = Sql(db, "SELECT count(*) FROM pipeline_cache;");
  const int n = std::atoi(rows.c_str());
  EXPECT_GE(n, 3) << rows;

  ExpectNextStartLoadsEveryRow(cache, rows);
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM pipeline_cache;"), rows);
  fs::remove_all(cache);
}

// A renderer killed while it keeps asking for new pipelines leaves a sound
// file whose every row the next start compiles.
TEST(DevicePipelineCache, KilledRendererLeavesALoadableFile) {
  const std::string cache = Dir("pipeline_cache_kill");
  fs::remove_all(cache);
  fs::create_directories(cache);
  const fs::path db = fs::path(cache) / "pipeline_cache.db";
  const pid_t pid = ForkQuiet([&] {
    if (!Start(HALDEN_BACKEND_OPENGLES, cache)) _exit(2);
    for (int f = 0;; ++f) {
      halden_update();
      halden_begin_frame();
      Quad(f % 8, (f / 8) % 8);
      GXFlush();
      halden_end_frame();
    }
  });
  ASSERT_GE(pid, 0);
  // Until the writer has committed rows (the file is polled, not timed).
  std::string rows = "0\n";
  for (int i = 0; i < 3000 && std::atoi(rows.c_str()) < 6; ++i) {
    usleep(10000);
    if (fs::exists(db)) rows = Sql(db, "SELECT count(*) FROM pipeline_cache;");
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the renderer ended by itself: " << status;
  ASSERT_GE(std::atoi(rows.c_str()), 6) << rows;

  EXPECT_EQ(Sql(db, "PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM pipeline_cache WHERE config_size NOT IN (12, 2768) OR "
                    "config_size != length(config);"),
            "0\n");
  ExpectNextStartLoadsEveryRow(cache, Sql(db, "SELECT count(*) FROM pipeline_cache;"));
  fs::remove_all(cache);
}

// A program may end with exit() while the compile workers and the cache
// writer still wait: the exit must not hang on them.
TEST(DevicePipelineCache, ExitWithoutShutdownEnds) {
  const std::string cache = Dir("pipeline_cache_exit");
  fs::remove_all(cache);
  fs::create_directories(cache);
  const pid_t pid = ForkQuiet([&] {
    if (!Start(HALDEN_BACKEND_NULL, cache)) _exit(2);
    DrawFrames(2);
    std::exit(0);
  });
  ASSERT_GE(pid, 0);
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 3000 && done == 0; ++i) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) usleep(10000);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the process did not end within 30 s of exit()";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  fs::remove_all(cache);
}
