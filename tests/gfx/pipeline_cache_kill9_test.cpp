// A process killed with SIGKILL in the middle of cache writes leaves a sound
// file whose every row the next start loads.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "halden/gfx/pipeline_cache.h"
#include "halden/webgpu/device_globals.h"
#include "tests/gfx/pipeline_cache_support.h"
#include "tests/gx/gx_test_device.h"

using namespace halden;
using namespace halden::gfx;

namespace {

// Takes two digits per byte, so "0c00" gives 0x0c, 0x00; an odd last digit is left out, and
// std::stoi throws on a pair that is not hex.
std::vector<std::uint8_t> unhex(const std::string& h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

TEST(PipelineCacheKill9, KilledWriterLeavesASoundFile) {
  pctest::CacheFolder folder;
  // Set before the fork so that parent and helper both run without compile workers.
  webgpu::g_backendType = WGPUBackendType_OpenGLES;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The helper: distinct pipelines, each a cache write, until killed.
    gxtest::TestDevice dev;
    initialize_pipeline_cache();
    for (std::uint32_t n = 0;; ++n) {
      dev.frame = n;
      find_pipeline(ShaderType::GX, pctest::gx_key(n % 16384), PipelineCreate{});
      if (n % 64 == 0) find_pipeline(ShaderType::Clear, pctest::clear_key(n / 64 % 16), PipelineCreate{});
      // With no workers, queued requests are compiled at the end of a frame, so the helper has to
      // run frames too.
      if (n % 16 == 0) {
        begin_pipeline_frame();
        end_pipeline_frame();
      }
    }
  }
  // Until the file holds enough rows that the writer is busy with more.
  for (;;) {
    // Early on the table may not exist yet: empty output or text that is no number just means
    // another try.
    const std::string n = pctest::sqlite(folder.db(), "SELECT count(*) FROM pipeline_cache");
    if (!n.empty() && std::atoi(n.c_str()) >= 500) break;
    std::this_thread::yield();
  }
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  // Reaping the helper first means that no writer is left when the checks below open the file.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(pctest::sqlite(folder.db(), "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(pctest::sqlite(folder.db(), "SELECT count(*) FROM pipeline_cache WHERE config_size != length(config) "
                                        "OR config_size NOT IN (12, 2768)"),
            "0\n");
  // Only clear rows can be checked with xxhsum, because GX ids are hashed with seed 1. The %016x
  // keeps leading zeros, so the text compares digit for digit with the 16 digits of the tool.
  std::istringstream clearRows(
      pctest::sqlite(folder.db(), "SELECT printf('%016x', hash), hex(config) FROM pipeline_cache WHERE type = 0"));
  int clearCount = 0;
  for (std::string line; std::getline(clearRows, line); ++clearCount) {
    const auto bar = line.find('|');
    const auto bytes = unhex(line.substr(bar + 1));
    EXPECT_EQ(line.substr(0, bar), pctest::xxh3_hex(bytes.data(), bytes.size()));
  }
  EXPECT_GT(clearCount, 0);
  const int rowCount = std::atoi(pctest::sqlite(folder.db(), "SELECT count(*) FROM pipeline_cache").c_str());

  // The next start loads every row.
  pctest::LogCapture log;
  set_cached_pipeline_factories(pctest::no_pipeline, pctest::no_clear_pipeline);
  initialize_pipeline_cache();
  // Without workers nothing leaves the queue before a frame ends, so its length right after
  // opening is exactly the number of rows loaded.
  EXPECT_EQ(queued_pipeline_count(), static_cast<std::uint32_t>(rowCount));
  EXPECT_EQ(log.count("Skipping"), 0u) << log.all();
  shutdown_pipeline_cache();
  set_cached_pipeline_factories(nullptr, nullptr);
}

}  // namespace
