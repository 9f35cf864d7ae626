/*
 * Supplies the pipeline-cache tests with log capture, a throwaway cache folder, thread signals,
 * outside checkers and numbered keys. Log lines from any thread pass through one process-wide
 * callback into a locked global list, so captures can't be nested. The folder lends its path to
 * the global configuration and must outlive the cache that uses it. Gate and Counter change state
 * under their lock and then notify, so a waiter that comes late returns at once.
 */
#include "tests/gfx/pipeline_cache_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "halden/halden.h"
#include "halden/log.h"
#include "tests/gfx/gx_corpus.h"
#include "tests/support/process.h"

namespace pctest {
namespace {
// Globals, because the log callback is a lambda without captures and has no object to reach.
std::mutex g_logMutex;
std::vector<std::string> g_lines;
}

LogCapture::LogCapture() {
  clear();
  halden::set_log_level(HALDEN_LOG_DEBUG);
  halden::set_log_callback([](HaldenLogLevel, const char*, const char* text, std::size_t n) {
    std::lock_guard lock(g_logMutex);
    g_lines.emplace_back(text, n);
  });
}
LogCapture::~LogCapture() { halden::set_log_callback(nullptr); }

std::vector<std::string> LogCapture::with(const std::string& needle) const {
  std::lock_guard lock(g_logMutex);
  std::vector<std::string> out;
  for (const auto& l : g_lines)
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}
std::string LogCapture::all() const {
  std::lock_guard lock(g_logMutex);
  std::string out;
  for (const auto& l : g_lines) out += l + "\n";
  return out;
}
void LogCapture::clear() {
  std::lock_guard lock(g_logMutex);
  g_lines.clear();
}

CacheFolder::CacheFolder() {
  char tmpl[] = "/tmp/pipeline_cache_XXXXXX";
  path_ = mkdtemp(tmpl);
  pathText_ = path_.string();
  // The configuration holds bare pointers into pathText_, which is why the destructor clears them
  // before the string goes away.
  halden::g_config.pipelineCachePath = pathText_.c_str();
  halden::g_config.cachePath = pathText_.c_str();
  halden::g_config.basePath = pathText_.c_str();
}
CacheFolder::~CacheFolder() {
  halden::g_config.pipelineCachePath = nullptr;
  halden::g_config.cachePath = nullptr;
  halden::g_config.basePath = nullptr;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void Gate::open() {
  {
    std::lock_guard lock(m_);
    open_ = true;
  }
  cv_.notify_all();
}
void Gate::wait() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [this] { return open_; });
}
bool Gate::is_open() {
  std::lock_guard lock(m_);
  return open_;
}

void Counter::arrive() {
  {
    std::lock_guard lock(m_);
    ++n_;
  }
  cv_.notify_all();
}
void Counter::wait_for(int n) {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return n_ >= n; });
}
int Counter::value() {
  std::lock_guard lock(m_);
  return n_;
}

std::string sqlite(const std::filesystem::path& db, const std::string& sql) {
  // The statement goes in on standard input and only standard output comes back, so an SQL error
  // shows up as missing text, not as a failure here.
  auto r = corvath::testing::RunProcess({"sqlite3", db.string()}, sql + "\n");
  return r.out;
}

std::string xxh3_hex(const void* data, std::size_t size) {
  char tmpl[] = "/tmp/xxh3_XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) return {};
  if (write(fd, data, size) != static_cast<ssize_t>(size)) size = 0;
  close(fd);
  auto r = corvath::testing::RunProcess({"xxhsum", "-H3", tmpl});
  std::remove(tmpl);
  // "XXH3 (file) = hex" or "hex  file"
  std::string out = r.out;
  if (auto eq = out.find(" = "); eq != std::string::npos) return out.substr(eq + 3, 16);
  return out.substr(0, 16);
}

halden::gx::PipelineConfig gx_key(std::uint32_t n) {
  static std::vector<halden::gx::PipelineConfig> keys;
  static std::mutex m;
  std::lock_guard lock(m);
  // The base record is built once, on the first call, and then only copied.
  if (keys.empty()) keys.push_back(gxcorpus::typical_config());
  // Vary fields every valid key may take: depth function and cull mode, blend factors.
  halden::gx::PipelineConfig c = keys[0];
  // Each divisor is the product of the ranges before it (8, 32, 256, 2048), so numbers below 8192
  // give distinct keys and then repeat: 9000 gives the same key as 808.
  c.depthFunc = n % 8;
  c.cullMode = (n / 8) % 4;
  c.blendFacSrc = (n / 32) % 8;
  c.blendFacDst = (n / 256) % 8;
  c.blendOp = (n / 2048) % 4;
  c.blendMode = 1;
  return c;
}

// One bit per field, so 16 distinct keys: 5 (binary 0101) gives 4 samples, no colour, alpha, no
// depth.
halden::gfx::clear::PipelineConfig clear_key(std::uint32_t n) {
  halden::gfx::clear::PipelineConfig c;
  c.msaaSamples = (n & 1) ? 4 : 1;
  c.clearColor = (n >> 1) & 1;
  c.clearAlpha = (n >> 2) & 1;
  c.clearDepth = (n >> 3) & 1;
  return c;
}

halden::webgpu::RenderPipeline no_pipeline(const halden::gx::PipelineConfig&) { return {}; }
halden::webgpu::RenderPipeline no_clear_pipeline(const halden::gfx::clear::PipelineConfig&) { return {}; }

}  // namespace pctest
