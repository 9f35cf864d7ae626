// What the two SQLite caches (pipelines, Dawn blobs) share about their files:
// opening with a busy wait, telling a damaged file from a busy one, and
// setting a damaged file aside so the next opening starts a new one.
#pragma once
#include <string>

#include "halden/log.h"

struct sqlite3;

namespace halden::sqlite {

// Opens (creating) the file read-write; another process's short lock is waited out.
int open_cache_file(const std::string& path, ::sqlite3** db);
// Closing will not checkpoint: a damaged file and its -wal stay as they were found.
void leave_as_found_on_close(::sqlite3* db);
// The file itself is damaged: not a database, or malformed. Busy and locked are not.
bool is_damage(int result);
// The same while opening, where SQLite's message also tells a header whose
// schema format it cannot read ("unsupported file format").
bool is_damage(int result, const std::string& message);
// Reading the schema table of a file that has one: a statement error there
// (no such column) means a foreign table of that name, as much damage as a
// malformed page. Busy and locked are not.
bool is_unreadable_schema(int result, const std::string& message);
// PRAGMA quick_check, for the damage SQLite's reads never report (a b-tree out
// of order, a page used twice), which later writes would spread into lost or
// wrong rows. SQLITE_OK when intact; SQLITE_CORRUPT with SQLite's first
// finding in `message` when not; else the error that stopped the check.
int quick_check(::sqlite3* db, std::string& message);
// Moves `path` and its -wal and -shm to `<path>.damaged`, `.damaged-wal` and
// `.damaged-shm`, replacing older ones, and logs it once as a warning: "<what>
// '<path>' is damaged (<SQLite's message>); kept as '<kept>', starting a new
// one". False (logged as an error) when the file cannot be moved.
bool keep_damaged_file(const Module& log, const char* what, const std::string& path, const std::string& message);

}  // namespace halden::sqlite
