/*
 * Helpers around one SQLite database file. Result codes and messages are sorted into damage and
 * other errors, quick_check looks for damage that ordinary reads miss, and keep_damaged_file
 * renames a bad file together with its journal companions. No state is kept between calls; each
 * function works on the handle or path it is given.
 */
#include "halden/webgpu/sqlite_file.h"

#include <sqlite3.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace halden::sqlite {

namespace {

constexpr int kBusyWaitMs = 2000;

// The kept path, or empty with `error`.
std::string set_aside_damaged(const std::string& path, std::string& error) {
  namespace fs = std::filesystem;
  // The suffix goes before "-wal" and "-shm", so "a.db-wal" becomes "a.db.damaged-wal", the name
  // SQLite looks for when it opens "a.db.damaged".
  const std::string kept = path + ".damaged";
  std::error_code ec;
  // A companion left from an older copy must not pair with this one.
  for (const char* suffix : {"-wal", "-shm"}) {
    // Removing a file that does not exist sets no error, so `ec` means an old companion is really
    // still there.
    fs::remove(kept + suffix, ec);
    if (ec) {
      error = ec.message();
      return {};
    }
  }
  fs::rename(path, kept, ec);
  if (ec) {
    error = ec.message();
    return {};
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    if (!fs::exists(path + suffix, ec)) continue;
    fs::rename(path + suffix, kept + suffix, ec);
    if (ec) {
      error = ec.message();
      return {};
    }
  }
  return kept;
}

}  // namespace

int open_cache_file(const std::string& path, ::sqlite3** db) {
  // SQLite usually hands back a handle even when opening fails, so the caller still has to close
  // `*db`.
  const int rc = sqlite3_open_v2(path.c_str(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc == SQLITE_OK) sqlite3_busy_timeout(*db, kBusyWaitMs);
  return rc;
}

void leave_as_found_on_close(::sqlite3* db) {
  if (db) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

bool is_damage(int result) {
  // Extended result codes keep the primary code in the low byte: SQLITE_CORRUPT_VTAB is 267, and
  // 267 & 0xFF gives 11, SQLITE_CORRUPT.
  const int primary = result & 0xFF;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

bool is_damage(int result, const std::string& message) {
  return is_damage(result) || ((result & 0xFF) == SQLITE_ERROR && message == "unsupported file format");
}

bool is_unreadable_schema(int result, const std::string& message) {
  return is_damage(result, message) || (result & 0xFF) == SQLITE_ERROR;
}

int quick_check(::sqlite3* db, std::string& message) {
  std::string result;
  char* err = nullptr;
  const int rc = sqlite3_exec(
      db, "PRAGMA quick_check(1);",
      [](void* out, int columns, char** values, char**) {
        if (columns > 0 && values[0]) *static_cast<std::string*>(out) += values[0];
        return 0;
      },
      &result, &err);
  if (rc != SQLITE_OK) {
    message = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return rc;
  }
  if (result == "ok") return SQLITE_OK;
  // "*** in database main ***" heads the findings, one a line.
  constexpr std::string_view kHeading = "*** in database main ***\n";
  if (result.starts_with(kHeading)) result.erase(0, kHeading.size());
  message = result.substr(0, result.find('\n'));
  return SQLITE_CORRUPT;
}

bool keep_damaged_file(const Module& log, const char* what, const std::string& path, const std::string& message) {
  std::string error;
  const std::string kept = set_aside_damaged(path, error);
  if (kept.empty()) {
    log.report(HALDEN_LOG_ERROR, "Could not keep damaged file '{}' aside: {}", path, error);
    return false;
  }
  log.report(HALDEN_LOG_WARNING, "{} '{}' is damaged ({}); kept as '{}', starting a new one", what, path, message,
             kept);
  return true;
}

}  // namespace halden::sqlite
