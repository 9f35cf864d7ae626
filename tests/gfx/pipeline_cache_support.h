// Shared by the pipeline-cache tests: a thread-safe log capture, a temporary
// cache folder installed in the renderer configuration, gates for fake
// pipeline closures, and the sqlite3 command-line tool as an oracle.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "halden/gfx/pipeline_cache.h"

namespace pctest {

// Every log line from any thread while installed.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> with(const std::string& needle) const;
  std::size_t count(const std::string& needle) const { return with(needle).size(); }
  std::string all() const;
  void clear();
};

// A fresh folder used as pipeline-cache and base folder; removed at the end.
class CacheFolder {
 public:
  CacheFolder();
  ~CacheFolder();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path db() const { return path_ / "pipeline_cache.db"; }
  std::filesystem::path seed() const { return path_ / "initial_pipeline_cache.db"; }

 private:
  std::filesystem::path path_;
  std::string pathText_;
};

// Opens once; every wait returns after that.
class Gate {
 public:
  void open();
  void wait();
  bool is_open();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts arrivals; wait_for(n) returns once n have arrived.
class Counter {
 public:
  void arrive();
  void wait_for(int n);
  int value();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

// sqlite3 CLI: standard output of `sql` run on `db` (rows one a line, "|" between columns).
std::string sqlite(const std::filesystem::path& db, const std::string& sql);
// xxhsum -H3 of the bytes, as 16 hex digits.
std::string xxh3_hex(const void* data, std::size_t size);

// Distinct GX keys the validator accepts.
halden::gx::PipelineConfig gx_key(std::uint32_t n);
halden::gfx::clear::PipelineConfig clear_key(std::uint32_t n);

// Closures that stand in for pipeline creation: the empty pipeline.
halden::webgpu::RenderPipeline no_pipeline(const halden::gx::PipelineConfig&);
halden::webgpu::RenderPipeline no_clear_pipeline(const halden::gfx::clear::PipelineConfig&);

}  // namespace pctest
