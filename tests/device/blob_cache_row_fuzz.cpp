// Arbitrary value, size and compressed columns of a dawn_cache.db row
// through the load path: the file lies in a user-writable folder.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "halden/halden.h"
#include "halden/webgpu/blob_cache.h"

namespace {
// Seeding, replacing and loading share this key, so they all meet the same row.
const char kKey[] = "fuzzed row";

// The string is static because cachePath keeps a bare pointer into it.
const std::string& Folder() {
  static const std::string folder = [] {
    auto dir = std::filesystem::temp_directory_path() / ("blob_cache_fuzz_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return dir.string();
  }();
  return folder;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Eight bytes become the size column and one the compressed column; the rest, possibly nothing,
  // is the blob.
  if (size < 9) return 0;
  halden::g_config.cachePath = Folder().c_str();
  halden::set_log_level(HALDEN_LOG_FATAL);
  // Opens the file with the current schema.
  halden::webgpu::store_to_cache(kKey, sizeof kKey, "seed", 4, nullptr);
  halden::webgpu::cache_shutdown();

  std::int64_t rowSize;
  std::memcpy(&rowSize, data, 8);
  // Yields 0 to 3, so values other than 0 and 1 reach the loader too.
  const int compressed = data[8] % 4;
  std::uint8_t key[16];
  halden::webgpu::blob_cache_key(kKey, sizeof kKey, key);
  sqlite3* db = nullptr;
  const std::string path = Folder() + "/dawn_cache.db";
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "REPLACE INTO cache (key, value, size, compressed, last_used) VALUES (?, ?, ?, ?, 0)", -1,
                       &st, nullptr);
    // SQLITE_STATIC makes SQLite use the buffers in place, so key and data must stay valid until
    // the statement is finalized.
    sqlite3_bind_blob(st, 1, key, 16, SQLITE_STATIC);
    sqlite3_bind_blob(st, 2, data + 9, static_cast<int>(size - 9), SQLITE_STATIC);
    sqlite3_bind_int64(st, 3, rowSize);
    sqlite3_bind_int(st, 4, compressed);
    sqlite3_step(st);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);

  // A null buffer asks for the size alone. That size may come from the fuzzed column, so the
  // allocation below is capped at 16 MiB.
  const std::uint64_t n = halden::webgpu::load_from_cache(kKey, sizeof kKey, nullptr, 0, nullptr);
  if (n > 0 && n <= (1u << 24)) {
    std::vector<std::uint8_t> out(n);
    halden::webgpu::load_from_cache(kKey, sizeof kKey, out.data(), out.size(), nullptr);
  }
  halden::webgpu::cache_shutdown();
  return 0;
}
