/*
 * Stores and finds binary blobs in one SQLite table, keyed by a 128-bit hash of the caller's key
 * and packed with zstd when that makes them smaller. Each load or store takes cache_mutex, opens
 * the database on first use through cache_init, and runs one prepared statement in its own
 * transaction. A file found damaged is closed and handed to report_damaged: during opening this
 * allows one fresh start, while during a later step it turns the cache off. Loads only queue the
 * rows whose date is old, and cache_shutdown writes those dates before it closes the file.
 */
#include "halden/webgpu/blob_cache.h"

#include <sqlite3.h>
#include <xxhash.h>
#include <zstd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "halden/halden.h"
#include "halden/log.h"
#include "halden/webgpu/sqlite_file.h"

namespace halden::webgpu {
namespace {
const Module Log{"halden::gpu::cache"};

// Raise this with any change to the cache table: open_steps deletes and rebuilds a file whose
// halden_schema lacks this value.
constexpr int kSchemaVersion = 4;
// In whole days. On day 20000 the prune deletes rows dated before 19970, so a row last used
// exactly 30 days ago stays.
constexpr std::int64_t PruneAfterDays = 30;
// VACUUM rewrites the whole file, so it runs only when a prune removed more rows than this: 256
// leave the file as it is, 257 compact it.
constexpr int kVacuumAbove = 256;
// fmt fills in the braces with the version, so a literal brace added to this text would have to be
// doubled.
constexpr const char* kSchemaText =
    "CREATE TABLE IF NOT EXISTS halden_schema(value INTEGER);\n"
    "DROP TABLE IF EXISTS cache;\n"
    "CREATE TABLE cache (\n"
    "  key BLOB PRIMARY KEY NOT NULL,\n"
    "  value BLOB NOT NULL,\n"
    "  size INTEGER NOT NULL,\n"
    "  compressed INTEGER NOT NULL,\n"
    "  last_used INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "DELETE FROM halden_schema;\n"
    "INSERT INTO halden_schema VALUES ({});";
// With WAL and NORMAL a power loss can drop the latest commits but does not corrupt the file,
// which is enough for data that can be rebuilt.
constexpr const char* kPragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";

using Key = std::array<std::uint8_t, 16>;

// The connection and its three statements live and die together, under cache_mutex. The statements
// are finalized first, because sqlite3_close refuses a connection that still has any.
sqlite3* db = nullptr;
sqlite3_stmt* load_stmt = nullptr;
sqlite3_stmt* store_stmt = nullptr;
sqlite3_stmt* touch_stmt = nullptr;
// Nothing clears this once it is set, so the cache stays off until the process ends.
bool cache_broken = false;
// SQLite's message when a step found the open file damaged: closing sets it aside.
std::string damaged_by;
std::string db_path;
// Grows to the largest bound a store has needed and is reused by later stores; cache_shutdown
// empties it.
std::vector<std::uint8_t> compress_buffer;
// A set: a row found by many loads is re-dated once.
std::set<Key> g_pendingTouches;
// Atomic because blob_cache_stats reads them without taking cache_mutex.
std::atomic<std::uint64_t> g_lookups{0}, g_hits{0}, g_stores{0}, g_hitBytes{0};
std::mutex cache_mutex;

const char* db_error() { return db ? sqlite3_errmsg(db) : "out of memory"; }

// Logs a failure and lets the caller go on; used where an error should be seen but does not change
// the path taken.
int check(int result) {
  if (result != SQLITE_OK) Log.report(HALDEN_LOG_ERROR, "SQLite operation failed: {}", db_error());
  return result;
}

// Days since 1970 in UTC, rounded down: 172800 seconds give 2. The last_used column holds this
// number.
std::int64_t today() { return static_cast<std::int64_t>(std::time(nullptr)) / 86400; }

// What opening met: a damaged file is set aside once and opening starts again.
struct Damage {
  // With the default false, damage is logged as an ordinary error, which keeps the second opening
  // from starting a third.
  bool heal = false;  // this opening may still set the file aside
  std::string message;
};

// Runs text; on failure logs "<what>: <error>" and returns false. A damaged
// file noted in `damage` is not logged: the caller reports it once.
bool exec(const std::string& text, const char* what, HaldenLogLevel level = HALDEN_LOG_ERROR,
          Damage* damage = nullptr) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    const std::string message = err ? err : db_error();
    // SQLite allocates the text, so it must be freed here, after the copy; freeing null does
    // nothing.
    sqlite3_free(err);
    if (damage && damage->heal && sqlite::is_damage(rc, message)) {
      damage->message = message;
      return false;
    }
    Log.report(level, "{}: {}", what, message);
    return false;
  }
  return true;
}

bool report_damaged(const std::string& path, const std::string& message) {
  return sqlite::keep_damaged_file(Log, "Dawn cache", path, message);
}

// A step that found the file damaged turns the cache off; closing sets the file aside.
void note_step_failure(int rc) {
  if (!sqlite::is_damage(rc)) return;
  cache_broken = true;
  // Keeps the first message, since later failures tend to be consequences of it. The connection
  // stays open here because the caller still has a statement to reset and a transaction to end.
  if (damaged_by.empty()) damaged_by = db_error();
}

void rollback() {
  if (sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK)
    Log.report(HALDEN_LOG_ERROR, "Failed to roll back transaction (uh oh?): {}", db_error());
}

bool begin(const char* text) {
  if (sqlite3_exec(db, text, nullptr, nullptr, nullptr) != SQLITE_OK) {
    Log.report(HALDEN_LOG_ERROR, "Failed to start transaction: {}", db_error());
    return false;
  }
  return true;
}

bool commit() {
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Log.report(HALDEN_LOG_ERROR, "Failed to commit transaction: {}", db_error());
    // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail as
    // nested.
    rollback();
    return false;
  }
  return true;
}

// Works on a partly opened state too, since null statements and a null connection are skipped. The
// damaged file is reported only after the connection is closed, so it is not moved while in use,
// and clearing damaged_by makes a second call harmless.
void close_db() {
  if (!damaged_by.empty()) sqlite::leave_as_found_on_close(db);
  for (sqlite3_stmt** s : {&load_stmt, &store_stmt, &touch_stmt}) {
    if (*s && sqlite3_finalize(*s) != SQLITE_OK) check(SQLITE_ERROR);
    *s = nullptr;
  }
  if (db && sqlite3_close(db) != SQLITE_OK) check(SQLITE_ERROR);
  db = nullptr;
  if (!damaged_by.empty()) {
    report_damaged(db_path, damaged_by);
    damaged_by.clear();
  }
}

bool open_file(const std::string& path, const char* what) {
  if (sqlite::open_cache_file(path, &db) != SQLITE_OK) {
    Log.report(HALDEN_LOG_ERROR, "{}: {}", what, db_error());
    return false;
  }
  return true;
}

bool create_schema() {
  // IMMEDIATE takes the write lock at once, so a competing writer shows up here and not halfway
  // through. The single transaction keeps others from seeing a new table without its version row.
  if (!begin("BEGIN IMMEDIATE")) {
    Log.report(HALDEN_LOG_ERROR, "Failed to open schema transaction: {}", db_error());
    return false;
  }
  if (!exec(fmt::format(fmt::runtime(kSchemaText), kSchemaVersion), "Failed to create schema")) {
    rollback();
    return false;
  }
  return commit();
}

// False only when the file is damaged.
bool prune(Damage& damage) {
  const std::string sql = fmt::format("DELETE FROM cache WHERE last_used < {}", today() - PruneAfterDays);
  // A failure that is not noted as damage, such as a locked file, has been logged by exec and does
  // not stop the opening; the stale rows wait for the next prune.
  if (!exec(sql, "Failed to prune stale cache rows", HALDEN_LOG_ERROR, &damage)) return damage.message.empty();
  const int removed = sqlite3_changes(db);
  if (removed <= 0) return true;
  Log.report(HALDEN_LOG_INFO, "Pruned {} stale Dawn cache blobs (unused for {}+ days)", removed, PruneAfterDays);
  if (removed > kVacuumAbove) exec("VACUUM;", "Failed to vacuum Dawn cache after pruning", HALDEN_LOG_WARNING);
  return true;
}

// After the schema check passed, a statement that does not prepare means a foreign or damaged file.
bool prepare(const char* text, sqlite3_stmt** out, Damage* damage) {
  // The persistent flag tells SQLite that the statement will be kept and reused for a long time.
  const int rc = sqlite3_prepare_v3(db, text, -1, SQLITE_PREPARE_PERSISTENT, out, nullptr);
  if (rc == SQLITE_OK) return true;
  if (damage && damage->heal) {
    damage->message = db_error();
    return false;
  }
  Log.report(HALDEN_LOG_ERROR, "Failed to prepare statement: {}", db_error());
  return false;
}

// Stops at the first failure, leaving earlier statements set for close_db to finalize. The order
// of columns and placeholders here must match the column reads and bind numbers in the load, store
// and touch code.
bool prepare_all(Damage* damage) {
  return prepare("SELECT value, size, compressed, last_used FROM cache WHERE key = ?", &load_stmt, damage) &&
         prepare("REPLACE INTO cache (key, value, size, compressed, last_used) VALUES (?, ?, ?, ?, ?)", &store_stmt,
                 damage) &&
         prepare("UPDATE cache SET last_used = ? WHERE key = ?", &touch_stmt, damage);
}

// Whether the schema table holds the current version; false with `ok` false on an error.
bool schema_current(bool& ok, std::string& message, int& rc) {
  bool current = false;
  char* err = nullptr;
  const std::string probe = fmt::format("SELECT * FROM halden_schema WHERE value = {}", kSchemaVersion);
  // The callback runs once per matching row, so an empty table or another version leaves `current`
  // false without an error. A missing table is an error and comes back through `ok`.
  rc = sqlite3_exec(
      db, probe.c_str(),
      [](void* found, int, char**, char**) {
        *static_cast<bool*>(found) = true;
        return 0;
      },
      &current, &err);
  ok = rc == SQLITE_OK;
  if (!ok) message = err ? err : db_error();
  sqlite3_free(err);
  return current;
}

// Probes the file twice. The first probe runs before any write and passes over failures that are
// not damage, because a new file has no halden_schema yet. The table is then created if absent,
// and the second probe decides: a new file has an empty table, so it takes the same rebuild path
// as an outdated one.
bool open_steps(const std::string& path, Damage& damage) {
  if (!open_file(path, "Failed to open database")) return false;
  {
    // Read before anything writes, so a damaged file is kept as it was found.
    bool ok = false;
    std::string message;
    int rc = SQLITE_OK;
    const bool current = schema_current(ok, message, rc);
    if (!ok && damage.heal && sqlite::is_damage(rc, message)) {
      damage.message = message;
      return false;
    }
    if (current) {
      // Damage no read reports would have the prune and the stores lose rows.
      rc = sqlite::quick_check(db, message);
      if (rc != SQLITE_OK && damage.heal && sqlite::is_damage(rc)) {
        damage.message = message;
        return false;
      }
      if (!prepare_all(&damage)) return false;
    }
  }
  // Switching to WAL changes the file itself, so it has to wait until the read-only checks above
  // are done.
  if (!exec(kPragmas, "Failed to set pragmas", HALDEN_LOG_ERROR, &damage)) return false;
  if (!exec("CREATE TABLE IF NOT EXISTS halden_schema(value INTEGER);", "Failed to create schema table",
            HALDEN_LOG_ERROR, &damage))
    return false;
  bool ok = false;
  std::string message;
  int rc = SQLITE_OK;
  const bool current = schema_current(ok, message, rc);
  if (!ok) {
    if (damage.heal && sqlite::is_unreadable_schema(rc, message)) {
      damage.message = message;
    } else {
      Log.report(HALDEN_LOG_ERROR, "Failed to check schema table: {}", message);
    }
    return false;
  }
  if (!current) {
    Log.report(HALDEN_LOG_INFO, "Dawn cache schema changed; recreating '{}'", path);
    // The connection must be closed before its files are deleted.
    close_db();
    std::error_code ec;
    // The side files go too, or SQLite could pair an old log with the new database. The error code
    // overload keeps a missing file from throwing.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ec);
    if (!open_file(path, "Failed to recreate database")) return false;
    if (!exec(kPragmas, "Failed to set pragmas")) return false;
    if (!create_schema()) return false;
    // A failure on a file built a moment ago is logged and not treated as damage.
    return prepare_all(nullptr);
  }
  if (!prune(damage)) return false;
  // The statements exist already if the first probe found the current version; otherwise they are
  // prepared now.
  return load_stmt || prepare_all(&damage);
}

// Under cache_mutex.
bool cache_init() {
  // Checked before `db`, so a failed opening is not tried again by every load and store.
  if (cache_broken) return false;
  if (db) return true;
  const char* folder = g_config.cachePath ? g_config.cachePath : "";
  // The configured folder is read as UTF-8; without one the file lands in the working directory.
  const std::string path = (std::filesystem::path(reinterpret_cast<const char8_t*>(folder)) / "dawn_cache.db").string();
  Log.report(HALDEN_LOG_DEBUG, "SQLite version {}", sqlite3_libversion());
  Log.report(HALDEN_LOG_DEBUG, "Using dawn cache at {}", path);
  db_path = path;
  Damage damage{true, {}};
  bool opened = open_steps(path, damage);
  if (!opened && !damage.message.empty()) {
    // damaged_by is still empty during opening, so close_db would not ask for this itself, nor
    // will it report the file a second time.
    sqlite::leave_as_found_on_close(db);
    close_db();
    if (report_damaged(path, damage.message)) {
      // The fresh Damage has `heal` off, so this second opening is the last.
      damage = Damage{};
      opened = open_steps(path, damage);
    }
  }
  if (!opened) {
    Log.report(HALDEN_LOG_ERROR, "SQLite DB init failed");
    cache_broken = true;
    close_db();
    return false;
  }
  Log.report(HALDEN_LOG_DEBUG, "SQLite cache init succeeded");
  return true;
}

// Guards the copy and the decompression in load_from_cache. With size 1000, a packed row passes
// only if its zstd frame declares 1000 bytes, and a plain row only if its blob is 1000 bytes long;
// a `compressed` value other than 0 or 1 fails.
bool row_consistent(const void* blob, std::int64_t blobBytes, std::int64_t size, std::int64_t compressed) {
  if (size < 1 || !blob || blobBytes < 1) return false;
  if (compressed == 1) {
    const unsigned long long content = ZSTD_getFrameContentSize(blob, static_cast<std::size_t>(blobBytes));
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR) return false;
    return content == static_cast<unsigned long long>(size);
  }
  return compressed == 0 && blobBytes == size;
}
}  // namespace

void blob_cache_key(const void* key, std::uint64_t keySize, std::uint8_t out[16]) {
  const XXH128_hash_t h = XXH3_128bits_withSeed(key, keySize, 0);
  // Shifting fixes the byte order on every machine: a low half of 0x0102030405060708 gives out[0]
  // = 0x08 and out[7] = 0x01. Another order would make the stored rows unfindable.
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<std::uint8_t>(h.low64 >> (8 * i));
    out[8 + i] = static_cast<std::uint8_t>(h.high64 >> (8 * i));
  }
}

// Serves both halves of Dawn's protocol: a null `value` asks for the size, and a second call with
// a buffer of that size gets the bytes. Returns the unpacked size, or 0 for a miss or an error. A
// buffer of another size is left untouched, though the stored size is still returned.
std::uint64_t load_from_cache(const void* key, std::uint64_t keySize, void* value, std::uint64_t valueSize,
                              void*) {
  std::lock_guard lock(cache_mutex);
  if (!cache_init()) return 0;
  if (!begin("BEGIN")) {
    Log.report(HALDEN_LOG_ERROR, "Failed to open load transaction");
    return 0;
  }
  if (!value) g_lookups.fetch_add(1, std::memory_order_relaxed);
  Key hash;
  blob_cache_key(key, keySize, hash.data());
  check(sqlite3_bind_blob(load_stmt, 1, hash.data(), 16, SQLITE_STATIC));
  std::uint64_t result = 0;
  const int rc = sqlite3_step(load_stmt);
  if (rc == SQLITE_ROW) {
    // The pointer belongs to the statement and is valid only until the reset below, so unpacking
    // happens before it.
    const void* blob = sqlite3_column_blob(load_stmt, 0);
    const std::int64_t blobBytes = sqlite3_column_bytes(load_stmt, 0);
    const std::int64_t size = sqlite3_column_int64(load_stmt, 1);
    const std::int64_t compressed = sqlite3_column_int64(load_stmt, 2);
    const std::int64_t lastUsed = sqlite3_column_int64(load_stmt, 3);
    if (!row_consistent(blob, blobBytes, size, compressed)) {
      Log.report(HALDEN_LOG_ERROR, "Ignoring cache entry with inconsistent size or compression metadata");
    } else {
      result = static_cast<std::uint64_t>(size);
      if (value)
        g_hitBytes.fetch_add(result, std::memory_order_relaxed);
      else
        g_hits.fetch_add(1, std::memory_order_relaxed);
      // Queued and not written, so a load needs no write lock. A row already dated today has
      // nothing to gain.
      if (lastUsed != today()) g_pendingTouches.insert(hash);
      if (value && valueSize == result) {
        if (compressed == 1) {
          const std::size_t n = ZSTD_decompress(value, valueSize, blob, static_cast<std::size_t>(blobBytes));
          if (ZSTD_isError(n)) {
            Log.report(HALDEN_LOG_ERROR, "zstd decompression error: {}", ZSTD_getErrorName(n));
            result = 0;
          } else if (n != result) {
            Log.report(HALDEN_LOG_ERROR, "zstd decompression size mismatch: expected {}, got {}", result, n);
            result = 0;
          }
        } else {
          std::memcpy(value, blob, result);
        }
      }
    }
  } else if (rc != SQLITE_DONE) {
    Log.report(HALDEN_LOG_ERROR, "Looking up cache key failed: {}", db_error());
    note_step_failure(rc);
  }
  check(sqlite3_reset(load_stmt));
  // The hash is a local that was bound without a copy, so the statement has to let go of it before
  // the function returns.
  check(sqlite3_bind_null(load_stmt, 1));
  // Nothing was written; this only ends the read transaction.
  rollback();
  if (cache_broken) close_db();
  return result;
}

void store_to_cache(const void* key, std::uint64_t keySize, const void* value, std::uint64_t valueSize, void*) {
  std::lock_guard lock(cache_mutex);
  if (!cache_init()) return;
  if (!begin("BEGIN IMMEDIATE")) {
    Log.report(HALDEN_LOG_ERROR, "Failed to open store transaction");
    return;
  }
  const std::size_t bound = ZSTD_compressBound(valueSize);
  if (ZSTD_isError(bound)) {
    Log.report(HALDEN_LOG_ERROR, "Failed to calculate ZSTD_compressBound: {}", ZSTD_getErrorName(bound));
    rollback();
    return;
  }
  // Must be done before the bind below, which keeps a pointer into this buffer until the step has
  // run.
  if (compress_buffer.size() < bound) compress_buffer.resize(bound, 0);
  // Level 0 selects zstd's default level.
  const std::size_t packed =
      ZSTD_compress(compress_buffer.data(), compress_buffer.size(), value, valueSize, 0);
  if (ZSTD_isError(packed)) {
    Log.report(HALDEN_LOG_ERROR, "ZSTD compression error: {}", ZSTD_getErrorName(packed));
    rollback();
    return;
  }
  // Packs only when it saves space: 1000 bytes that shrink to 400 are stored as 400 with flag 1,
  // while 50 bytes that grow to 60 are stored as they are with flag 0. The size column holds the
  // unpacked length in both cases.
  const bool compressed = packed < valueSize;
  const void* blob = compressed ? compress_buffer.data() : value;
  const std::size_t blobBytes = compressed ? packed : valueSize;
  Key hash;
  blob_cache_key(key, keySize, hash.data());
  check(sqlite3_bind_blob(store_stmt, 1, hash.data(), 16, SQLITE_STATIC));
  // A zero-length blob binds as an empty blob, never NULL, so the row keeps NOT NULL.
  check(sqlite3_bind_blob64(store_stmt, 2, blob ? blob : "", blobBytes, SQLITE_STATIC));
  check(sqlite3_bind_int64(store_stmt, 3, static_cast<sqlite3_int64>(valueSize)));
  check(sqlite3_bind_int(store_stmt, 4, compressed ? 1 : 0));
  check(sqlite3_bind_int64(store_stmt, 5, today()));
  g_stores.fetch_add(1, std::memory_order_relaxed);
  const int rc = sqlite3_step(store_stmt);
  // The step's own message: a reset or bind that succeeds replaces it.
  const std::string failure = rc == SQLITE_DONE ? std::string() : db_error();
  if (rc != SQLITE_DONE) note_step_failure(rc);
  check(sqlite3_reset(store_stmt));
  // The value is the caller's memory, so the statement must not keep pointing at it after the
  // return.
  check(sqlite3_bind_null(store_stmt, 2));
  check(sqlite3_bind_null(store_stmt, 4));
  if (rc == SQLITE_DONE) {
    commit();
  } else {
    Log.report(HALDEN_LOG_ERROR, "Failed to insert row: {}", failure);
    rollback();
  }
  if (cache_broken) close_db();
}

// Dates all queued rows in one transaction, so many touches cost one commit. If the transaction
// cannot start, the queue is dropped and the rows merely look older to the next prune. A row that
// fails does not stop the rest.
void cache_shutdown() {
  std::lock_guard lock(cache_mutex);
  compress_buffer.clear();
  if (!g_pendingTouches.empty() && db && touch_stmt) {
    if (!begin("BEGIN IMMEDIATE")) {
      Log.report(HALDEN_LOG_ERROR, "Failed to open touch transaction");
      g_pendingTouches.clear();
    } else {
      const std::int64_t day = today();
      for (const Key& k : g_pendingTouches) {
        check(sqlite3_bind_int64(touch_stmt, 1, day));
        check(sqlite3_bind_blob(touch_stmt, 2, k.data(), 16, SQLITE_STATIC));
        if (const int rc = sqlite3_step(touch_stmt); rc != SQLITE_DONE) {
          Log.report(HALDEN_LOG_ERROR, "Failed to refresh cache row age: {}", db_error());
          note_step_failure(rc);
        }
        check(sqlite3_reset(touch_stmt));
      }
      g_pendingTouches.clear();
      commit();
    }
  }
  close_db();
}

BlobCacheStats blob_cache_stats() {
  // Four separate reads: while other threads work, the numbers need not belong to the same moment.
  return {g_lookups.load(std::memory_order_relaxed), g_hits.load(std::memory_order_relaxed),
          g_stores.load(std::memory_order_relaxed), g_hitBytes.load(std::memory_order_relaxed)};
}

}  // namespace halden::webgpu
