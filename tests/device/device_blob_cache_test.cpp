// Dawn's blob cache in dawn_cache.db, checked with the sqlite3, xxhsum and
// zstd command-line tools, and with Dawn on headless OpenGL ES; damaged files
// planted with python3 are set aside and replaced on the same start.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../gfx/log_capture.h"
#include "../support/process.h"
#include "halden/halden.h"
#include "halden/webgpu/blob_cache.h"
#include "halden/webgpu/gpu_context.h"

namespace fs = std::filesystem;
namespace hw = halden::webgpu;
using corvath::testing::LogCapture;
using corvath::testing::RunProcess;

namespace {

// Runs the sqlite3 tool as a separate process, so results come from the file and not from the
// cache's own connection. Trailing newlines are cut so that a single value compares directly;
// columns stay separated by '|'. A failing tool marks the test failed but still returns its
// output.
std::string Sqlite(const fs::path& db, const std::string& sql) {
  auto r = RunProcess({"sqlite3", db.string(), sql});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Upper case, to match what SQLite's hex() prints.
std::string Hex(const std::vector<std::uint8_t>& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (auto c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Repeats a 14-byte phrase, which zstd shrinks well, so such values are stored compressed.
std::vector<std::uint8_t> Compressible(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>("pipeline blob "[i % 14]);
  return v;
}

// The same seed gives the same bytes, so a test can rebuild an expected value, such as Noise(1500,
// 7) for "row 7", instead of keeping it.
std::vector<std::uint8_t> Noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// A missing file reads as an empty vector.
std::vector<std::uint8_t> ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// tests/support/damage_file.py with these arguments.
void Damage(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"python3", std::string(CORVATH_TEST_SOURCE_ROOT) + "/support/damage_file.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunProcess(argv);
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

// The sqlite3 tool's first finding of PRAGMA quick_check, under its heading.
std::string QuickCheckFinding(const fs::path& db) {
  std::istringstream lines(Sqlite(db, "PRAGMA quick_check(1);"));
  std::string heading, finding;
  std::getline(lines, heading);
  std::getline(lines, finding);
  EXPECT_EQ(heading, "*** in database main ***");
  return finding;
}

// The complete log text, so that a match proves both paths and SQLite's message at once.
std::string DamageLine(const fs::path& db, const std::string& message) {
  return "Dawn cache '" + db.string() + "' is damaged (" + message + "); kept as '" + db.string() +
         ".damaged', starting a new one";
}

// Whole days since the Unix epoch, the unit of the last_used column.
std::int64_t Today() { return static_cast<std::int64_t>(std::time(nullptr)) / 86400; }

// Counts log lines that contain the text, not occurrences within a line.
int Count(const LogCapture& log, std::string_view text) {
  return static_cast<int>(std::count_if(log.lines.begin(), log.lines.end(),
                                        [&](const auto& l) { return l.text.find(text) != std::string::npos; }));
}

// Each test gets a cache folder of its own and closes the cache at the end.
class BlobCache : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("blob_cache_" + std::to_string(getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    folder_ = dir_.string();
    saved_ = halden::g_config.cachePath;
    halden::g_config.cachePath = folder_.c_str();
  }
  void TearDown() override {
    // Closes the database before its folder is removed and before the path goes back to the saved
    // one.
    hw::cache_shutdown();
    halden::g_config.cachePath = saved_;
    fs::remove_all(dir_);
  }
  fs::path db() const { return dir_ / "dawn_cache.db"; }
  void Store(const std::vector<std::uint8_t>& key, const std::vector<std::uint8_t>& value) {
    hw::store_to_cache(key.data(), key.size(), value.data(), value.size(), nullptr);
  }
  // A null buffer asks for the size alone; 0 means a miss.
  std::uint64_t Size(const std::vector<std::uint8_t>& key) {
    return hw::load_from_cache(key.data(), key.size(), nullptr, 0, nullptr);
  }
  // The stored value, empty on a miss.
  std::vector<std::uint8_t> Load(const std::vector<std::uint8_t>& key) {
    // Takes two calls, one for the size and one for the bytes. If the second reports another size,
    // the result is emptied and counts as a miss.
    std::vector<std::uint8_t> v(Size(key));
    if (v.empty()) return v;
    if (hw::load_from_cache(key.data(), key.size(), v.data(), v.size(), nullptr) != v.size()) v.clear();
    return v;
  }
  // The hex key column of the one row stored for `key`.
  std::string KeyHex(const std::vector<std::uint8_t>& key) {
    std::uint8_t k[16];
    hw::blob_cache_key(key.data(), key.size(), k);
    return Hex({k, k + 16});
  }
  // Opens the cache (fresh schema) with one throwaway row.
  void Open() { Store(Bytes("warm-up"), Bytes("x")); }
  // A closed cache of `rows` rows of 1500 incompressible bytes.
  void Fill(int rows) {
    // The warm-up row comes on top, so Fill(200) leaves 201 rows. Shutting down at the end lets
    // the caller alter the file while no connection holds it.
    Open();
    for (int i = 0; i < rows; ++i) Store(Bytes("row " + std::to_string(i)), Noise(1500, i));
    hw::cache_shutdown();
  }

  fs::path dir_;
  // Owns the characters that g_config.cachePath points to, so it must not change while the cache
  // may read that path.
  std::string folder_;
  const char* saved_ = nullptr;
};

}  // namespace

TEST_F(BlobCache, FreshFolderCreatesSchemaFourAndKeysAreTheReversedXxhsum) {
  LogCapture log;
  const auto key = Bytes("dawn shader module key \x01\x02\x03");
  const auto value = Compressible(4096);
  Store(key, value);
  // A folder without a file logs the same message as a file with an old schema.
  EXPECT_EQ(Count(log, "Dawn cache schema changed; recreating '" + db().string() + "'"), 1);
  EXPECT_EQ(Count(log, "Pruned"), 0);
  hw::cache_shutdown();
  EXPECT_EQ(Sqlite(db(), "SELECT value FROM halden_schema;"), "4");
  EXPECT_EQ(Sqlite(db(), "PRAGMA journal_mode;"), "wal");

  // xxhsum -H2 prints XXH128 in canonical (big-endian, high half first) form.
  const fs::path keyFile = dir_ / "key.bin";
  std::ofstream(keyFile, std::ios::binary).write(reinterpret_cast<const char*>(key.data()), key.size());
  auto x = RunProcess({"xxhsum", "-H2", keyFile.string()});
  ASSERT_EQ(x.exitCode, 0) << x.err;
  std::string canonical = x.out.substr(0, 32);
  std::string reversed;
  // Takes the 32 hex digits two at a time from the end, which reverses the bytes and keeps the
  // digits within each: "0A1B2C" would become "2C1B0A".
  for (int i = 30; i >= 0; i -= 2) reversed += canonical.substr(i, 2);
  // xxhsum prints lower case and SQLite's hex() upper case.
  for (auto& c : reversed) c = static_cast<char>(std::toupper(c));
  // The size column holds the 4096 bytes of the original value, not the length of the compressed
  // blob.
  EXPECT_EQ(Sqlite(db(), "SELECT hex(key), length(key), size, compressed, last_used FROM cache;"),
            reversed + "|16|4096|1|" + std::to_string(Today()));

  // The stored blob is one zstd frame that zstd -d turns back into the value.
  const fs::path blob = dir_ / "blob.zst";
  // writefile is a function of the sqlite3 command-line tool. The table has one row, so the query
  // needs no WHERE.
  Sqlite(db(), "SELECT writefile('" + blob.string() + "', value) FROM cache;");
  auto z = RunProcess({"zstd", "-d", "-q", "-f", blob.string(), "-o", (dir_ / "blob.out").string()});
  ASSERT_EQ(z.exitCode, 0) << z.err;
  EXPECT_EQ(ReadFile(dir_ / "blob.out"), value);
  // The cache was shut down above, so this load opens the file again and reads the value from
  // disk.
  EXPECT_EQ(Load(key), value);
}

TEST_F(BlobCache, IncompressibleValueIsStoredRawAndCopiedBack) {
  const auto key = Bytes("noise");
  const auto value = Noise(3000, 7);
  Store(key, value);
  // The cache is still open here; write-ahead logging lets the tool read committed rows beside it.
  // With compressed 0, the size and the blob's length must agree.
  EXPECT_EQ(Sqlite(db(), "SELECT compressed, size, length(value) FROM cache WHERE hex(key)='" + KeyHex(key) + "';"),
            "0|3000|3000");
  EXPECT_EQ(Load(key), value);
}

TEST_F(BlobCache, CountersAndBufferSizes) {
  const auto key = Bytes("counted");
  const auto value = Compressible(1000);
  Store(key, value);
  // Later checks use differences from this snapshot, so counts made earlier in the process do not
  // matter.
  const hw::BlobCacheStats before = hw::blob_cache_stats();
  EXPECT_EQ(Size(key), 1000u);
  hw::BlobCacheStats s = hw::blob_cache_stats();
  EXPECT_EQ(s.lookups - before.lookups, 1u);
  EXPECT_EQ(s.hits - before.hits, 1u);
  EXPECT_EQ(s.stores - before.stores, 0u);

  std::vector<std::uint8_t> exact(1000, 0);
  // Fetching the bytes after the size query is not a second lookup: lookups stays at 1, and
  // hitBytes comes to 1000 over both calls.
  EXPECT_EQ(hw::load_from_cache(key.data(), key.size(), exact.data(), exact.size(), nullptr), 1000u);
  EXPECT_EQ(exact, value);
  s = hw::blob_cache_stats();
  EXPECT_EQ(s.lookups - before.lookups, 1u);
  EXPECT_EQ(s.hitBytes - before.hitBytes, 1000u);

  // One byte short: the size comes back, nothing is written.
  std::vector<std::uint8_t> small(999, 0xEE);
  EXPECT_EQ(hw::load_from_cache(key.data(), key.size(), small.data(), small.size(), nullptr), 1000u);
  EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](auto b) { return b == 0xEE; }));

  const auto missing = Bytes("never stored");
  // A miss returns 0 and leaves the hit count where it was.
  EXPECT_EQ(Size(missing), 0u);
  EXPECT_EQ(hw::blob_cache_stats().hits - before.hits, 1u);
}

TEST_F(BlobCache, InconsistentRowsAreMisses) {
  const auto key = Bytes("tampered");
  const auto value = Compressible(500);
  // Each update breaks one agreement between the columns of a 500-byte value. Size 501 contradicts
  // the size in the zstd frame, and compressed 0 makes the loader compare the frame's shorter
  // length with 500. The updates need no WHERE because the table holds a single row.
  struct Case {
    const char* name;
    std::string update;
  } cases[] = {
      {"compressed 2", "UPDATE cache SET compressed = 2"},
      {"size 0", "UPDATE cache SET size = 0"},
      {"frame size differs", "UPDATE cache SET size = 501"},
      {"raw length differs", "UPDATE cache SET compressed = 0"},
      {"empty blob", "UPDATE cache SET value = x''"},
      {"not a zstd frame", "UPDATE cache SET value = x'00112233445566778899'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store(key, value);
    // The row is altered while the cache is closed, and the size query below opens it again.
    hw::cache_shutdown();
    Sqlite(db(), c.update + ";");
    LogCapture log;
    EXPECT_EQ(Size(key), 0u);
    EXPECT_EQ(Count(log, "Ignoring cache entry with inconsistent size or compression metadata"), 1);
    // A later store of the same key mends the row.
    Store(key, value);
    EXPECT_EQ(Load(key), value);
  }
}

TEST_F(BlobCache, OlderSchemaFileIsRecreatedWithItsLogFiles) {
  // A version 3 file whose cache table lacks the later columns. Its row x'01' must not survive.
  Sqlite(db(), "CREATE TABLE halden_schema(value INTEGER); INSERT INTO halden_schema VALUES (3);"
               "CREATE TABLE cache(key BLOB PRIMARY KEY, value BLOB); INSERT INTO cache VALUES (x'01', x'02');");
  // Planted after the sqlite3 tool has exited, since opening the database with it could change or
  // remove these files.
  std::ofstream(db().string() + "-wal") << "stale write-ahead log";
  std::ofstream(db().string() + "-shm") << "stale shared memory";
  LogCapture log;
  Open();
  EXPECT_EQ(Count(log, "Dawn cache schema changed; recreating"), 1);
  hw::cache_shutdown();
  EXPECT_EQ(Sqlite(db(), "SELECT value FROM halden_schema;"), "4");
  EXPECT_EQ(Sqlite(db(), "SELECT count(*) FROM cache WHERE hex(key) = '01';"), "0");
  // The one row is the warm-up that Open stored.
  EXPECT_EQ(Sqlite(db(), "SELECT count(*) FROM cache;"), "1");
}

TEST_F(BlobCache, PruningVacuumsOnlyAbove256Rows) {
  // The two counts sit on either side of the limit: both are pruned, but 256 deleted rows leave
  // free pages behind and 257 bring a VACUUM.
  for (int stale : {256, 257}) {
    SCOPED_TRACE(stale);
    hw::cache_shutdown();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Open();
    for (int i = 0; i < stale; ++i) Store(Bytes("row " + std::to_string(i)), Noise(1500, i));
    Store(Bytes("fresh"), Bytes("kept"));
    hw::cache_shutdown();
    // The noise rows are stored raw, so a blob length of 1500 picks out exactly them. They are
    // dated 31 days back and go; "fresh" is dated 30 days back and must stay.
    Sqlite(db(), "UPDATE cache SET last_used = " + std::to_string(Today() - 31) +
                     " WHERE length(value) = 1500; UPDATE cache SET last_used = " + std::to_string(Today() - 30) +
                     " WHERE hex(key) = '" + KeyHex(Bytes("fresh")) + "';");
    LogCapture log;
    // The first use after a shutdown opens the file, and that is when pruning happens.
    EXPECT_EQ(Load(Bytes("fresh")), Bytes("kept"));
    EXPECT_EQ(Count(log, "Pruned " + std::to_string(stale) + " stale Dawn cache blobs (unused for 30+ days)"), 1);
    hw::cache_shutdown();
    // The warm-up row and "fresh" remain.
    EXPECT_EQ(Sqlite(db(), "SELECT count(*) FROM cache;"), "2");
    // Deleted pages stay on the free list until a VACUUM.
    const std::string freePages = Sqlite(db(), "PRAGMA freelist_count;");
    if (stale > 256)
      EXPECT_EQ(freePages, "0");
    else
      EXPECT_NE(freePages, "0");
  }
}

TEST_F(BlobCache, UseDatesAreWrittenOnlyAtShutdown) {
  const auto old = Bytes("yesterday"), cur = Bytes("today");
  Store(old, Bytes("a"));
  Store(cur, Bytes("b"));
  hw::cache_shutdown();
  const std::string yesterday = std::to_string(Today() - 1);
  // Backdates one row while the cache is closed, so that a date written by a load would show as a
  // change.
  Sqlite(db(), "UPDATE cache SET last_used = " + yesterday + " WHERE hex(key) = '" + KeyHex(old) + "';");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Load(old), Bytes("a"));
    EXPECT_EQ(Load(cur), Bytes("b"));
  }
  const std::string q = "SELECT last_used FROM cache WHERE hex(key) = '" + KeyHex(old) + "';";
  // Read while the cache is still open: three loads have not touched the stored date.
  EXPECT_EQ(Sqlite(db(), q), yesterday);
  // Shutting down writes the dates of the rows used in this run, so yesterday's becomes today's.
  hw::cache_shutdown();
  EXPECT_EQ(Sqlite(db(), q), std::to_string(Today()));
}

TEST_F(BlobCache, DamagedFileIsKeptAndTheSameStartMakesANewOne) {
  const std::string path = db().string();
  // Each case damages a closed cache of 201 rows in its own way. An empty message means that the
  // expected text is taken from SQLite's own check once the damage is done.
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string message;  // SQLite's; empty: what its integrity check finds
  } cases[] = {
      {"truncated", [&] { Damage({"truncate", path, std::to_string(fs::file_size(db()) / 3)}); },
       "database disk image is malformed"},
      {"garbage", [&] { Damage({"garbage", path, "8192", "11"}); }, "file is not a database"},
      {"a header naming a schema format SQLite cannot read", [&] { Damage({"poke", path, "44", "00000063"}); },
       "unsupported file format"},
      {"a schema table without its value column",
       [&] { Sqlite(db(), "ALTER TABLE halden_schema RENAME COLUMN value TO other;"); }, "no such column: value"},
      {"zeroed pages",
       [&] {
         // Overwrites pages 20 to 59, forty in all, and leaves the first pages with the header and
         // schema intact.
         std::vector<std::string> args = {"zero", path, "4096"};
         for (int page = 20; page < 60; ++page) args.push_back(std::to_string(page));
         Damage(args);
       },
       ""},
      // No read reports it; the next row would take an existing row's place.
      {"the table's root naming its first leaf as its last child too",
       [&] {
         // Finds the table's root page and its leftmost child; dbstat gives the path '/000/' to
         // the first child of the root.
         const int root = std::stoi(Sqlite(db(), "SELECT rootpage FROM sqlite_master WHERE name = 'cache';"));
         const int first = std::stoi(Sqlite(db(), "SELECT pageno FROM dbstat WHERE name = 'cache' AND path = '/000/';"));
         const int pageSize = std::stoi(Sqlite(db(), "PRAGMA page_size;"));
         char hex[9];
         std::snprintf(hex, sizeof hex, "%08X", first);
         // Pages count from 1, and bytes 8 to 11 of an interior page hold its last child's number
         // in big-endian order, hence the %08X. Root 5 with 4096-byte pages gives offset 4 * 4096
         // + 8 = 16392.
         Damage({"poke", path, std::to_string((root - 1) * pageSize + 8), hex});
         // The schema version still reads normally, so a plain read at opening would not reveal
         // this damage.
         EXPECT_EQ(Sqlite(db(), "SELECT value FROM halden_schema;"), "4");
       },
       ""},
  };
  const auto key = Bytes("after the damage");
  const auto value = Compressible(3000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hw::cache_shutdown();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Fill(200);
    c.damage();
    std::string message = c.message;
    if (message.empty()) {
      // Proves that the damage took. RunProcess is called directly because the tool may exit with
      // an error here, which Sqlite would count as a failure.
      const auto check = RunProcess({"sqlite3", db().string(), "PRAGMA integrity_check;"});
      EXPECT_TRUE(check.exitCode != 0 || check.out != "ok\n") << check.out;
      message = QuickCheckFinding(db());
    }
    // Taken before the cache opens the file, so that the copy set aside can be compared byte for
    // byte.
    const auto planted = ReadFile(db());
    LogCapture log;
    // This store opens the cache, finds the damage and must still succeed in the new file.
    Store(key, value);
    EXPECT_EQ(Load(key), value);
    hw::cache_shutdown();
    EXPECT_EQ(Count(log, "is damaged"), 1);
    EXPECT_EQ(Count(log, DamageLine(db(), message)), 1);
    EXPECT_EQ(Count(log, "SQLite DB init failed"), 0);
    EXPECT_EQ(ReadFile(path + ".damaged"), planted);
    EXPECT_EQ(Sqlite(db(), "PRAGMA integrity_check;"), "ok");
    // The new file holds just the row stored above; the 201 old ones went with the damaged file.
    EXPECT_EQ(Sqlite(db(), "SELECT count(*) FROM cache;"), "1");
  }
}

TEST_F(BlobCache, IntactFileAndAGarbageLogKeepTheirRows) {
  // SQLite ignores a write-ahead log whose checksums do not match. The rows already reached the
  // main file when Fill closed the cache, so garbage in the log must cost nothing.
  for (bool garbageWal : {false, true}) {
    SCOPED_TRACE(garbageWal);
    hw::cache_shutdown();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Fill(200);
    if (garbageWal) Damage({"garbage", db().string() + "-wal", "8192", "3"});
    LogCapture log;
    EXPECT_EQ(Load(Bytes("row 7")), Noise(1500, 7));
    EXPECT_EQ(Load(Bytes("row 199")), Noise(1500, 199));
    hw::cache_shutdown();
    EXPECT_EQ(Count(log, "is damaged"), 0);
    EXPECT_FALSE(fs::exists(db().string() + ".damaged"));
    EXPECT_EQ(Sqlite(db(), "SELECT count(*) FROM cache;"), "201");
  }
}

TEST_F(BlobCache, DamageMetByALoadTurnsTheCacheOffAndKeepsTheFile) {
  // Damage met by a load turns the cache off for the rest of the process, so this runs in a child.
  // The distinct return codes tell which step failed.
  auto r = corvath::testing::RunInChild([&] {
    Fill(200);
    // The key index's entry for one row names a row id the table lacks: every
    // page stays well formed, so opening's check passes, and the load meets it.
    std::uint8_t key[16];
    const auto name = Bytes("row 3");
    hw::blob_cache_key(name.data(), name.size(), key);
    const auto bytes = ReadFile(db());
    const long pageSize = std::stol(Sqlite(db(), "PRAGMA page_size;"));
    // Searches the pages of the primary key's automatic index alone, since the same 16 bytes also
    // stand in the table itself.
    std::istringstream pages(Sqlite(db(), "SELECT pageno FROM dbstat WHERE name = 'sqlite_autoindex_cache_1';"));
    long rowId = -1;  // the one-byte integer after the key
    for (std::string page; rowId < 0 && std::getline(pages, page);) {
      const auto begin = bytes.begin() + (std::stol(page) - 1) * pageSize;
      const auto found = std::search(begin, begin + pageSize, key, key + 16);
      // An index entry holds the key followed by the row id, so the id starts 16 bytes after the
      // match. "row 3" is the fifth row stored, after the warm-up and rows 0 to 2, so its id fits
      // in one byte.
      if (found != begin + pageSize) rowId = (found - bytes.begin()) + 16;
    }
    if (rowId < 0) return 2;
    Damage({"poke", db().string(), std::to_string(rowId), "FF"});  // -1
    // quick_check does not compare indexes with their tables but integrity_check does. The pair
    // confirms damage that opening overlooks and a lookup runs into.
    if (Sqlite(db(), "PRAGMA quick_check;") != "ok" || Sqlite(db(), "PRAGMA integrity_check;") == "ok") return 8;
    const auto planted = ReadFile(db());
    LogCapture log;
    // The load that meets the damage reports a miss.
    if (Size(Bytes("row 3")) != 0) return 3;
    Store(Bytes("row 3"), Bytes("v"));  // off for the run
    if (Size(Bytes("row 3")) != 0) return 4;
    hw::cache_shutdown();
    if (Count(log, "is damaged") != 1 || Count(log, DamageLine(db(), "database disk image is malformed")) != 1)
      return 5;
    // Closing sets the file aside unchanged, and no new one may appear during this run; code 7
    // means that one did.
    if (ReadFile(db().string() + ".damaged") != planted) return 6;
    return fs::exists(db()) ? 7 : 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(BlobCache, FailedStoreLogsItsOwnMessage) {
  Open();
  hw::cache_shutdown();
  // The trigger makes inserts fail with a known text while the file stays valid, so the cache
  // opens normally and the store alone fails.
  Sqlite(db(), "CREATE TRIGGER refuse BEFORE INSERT ON cache BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  LogCapture log;
  Store(Bytes("refused"), Bytes("value"));
  EXPECT_EQ(Count(log, "Failed to insert row: refused by test"), 1);
  // "not an error" is SQLite's text for success; it would appear if the message were read after
  // the error had been cleared.
  EXPECT_EQ(Count(log, "not an error"), 0);
  EXPECT_EQ(Size(Bytes("refused")), 0u);
}

TEST_F(BlobCache, AShortLockIsWaitedOut) {
  Open();
  hw::cache_shutdown();
  const fs::path marker = dir_ / "locked";
  // A second process takes the lock, creates the marker while holding it, and commits half a
  // second later. Waiting for the marker ensures that the store below starts after the lock was
  // taken.
  FILE* holder = popen(("sqlite3 '" + db().string() + "' >/dev/null").c_str(), "w");
  ASSERT_NE(holder, nullptr);
  std::fputs(("BEGIN EXCLUSIVE;\nSELECT count(*) FROM cache;\n.shell touch '" + marker.string() +
              "'\n.shell sleep 0.5\nCOMMIT;\n").c_str(),
             holder);
  // Without the flush the script could stay in the pipe's buffer, and the wait for the marker
  // would not end.
  std::fflush(holder);
  while (!fs::exists(marker)) std::this_thread::yield();
  LogCapture log;
  Store(Bytes("waited"), Bytes("for the lock"));
  EXPECT_EQ(Load(Bytes("waited")), Bytes("for the lock"));
  // Closes the tool's input and waits for it to exit before the folder is removed.
  pclose(holder);
  EXPECT_EQ(Count(log, "database is locked"), 0);
  EXPECT_EQ(Count(log, "SQLite DB init failed"), 0);
}

TEST_F(BlobCache, UnopenableFolderTurnsTheCacheOffOnce) {
  // A failed open turns the cache off for the whole process, so the test runs in a child to keep
  // the others unaffected.
  auto r = corvath::testing::RunInChild([&] {
    LogCapture log;
    const std::string missing = (dir_ / "no" / "such" / "folder").string();
    halden::g_config.cachePath = missing.c_str();
    const auto key = Bytes("k");
    // Three attempts must leave one pair of log lines, which shows that opening is not retried.
    for (int i = 0; i < 3; ++i) {
      Store(key, Bytes("v"));
      if (Size(key) != 0) return 2;
    }
    halden::g_config.cachePath = folder_.c_str();  // even a good folder stays off
    Store(key, Bytes("v"));
    if (Size(key) != 0) return 3;
    if (fs::exists(db())) return 4;
    return Count(log, "SQLite DB init failed") == 1 && Count(log, "Failed to open database") == 1 ? 0 : 5;
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(BlobCache, DawnPipelinesAreLoadedFromTheCacheByASecondDevice) {
  // The variable must be set before the test program starts; it makes EGL work without a display.
  ASSERT_STREQ(std::getenv("EGL_PLATFORM"), "surfaceless");
  constexpr const char* kShader = R"(
@vertex fn vs(@builtin(vertex_index) i : u32) -> @builtin(position) vec4f {
  var p = array<vec2f, 3>(vec2f(-1.0, -1.0), vec2f(3.0, -1.0), vec2f(-1.0, 3.0));
  return vec4f(p[i], 0.0, 1.0);
}
@fragment fn fs() -> @location(0) vec4f { return vec4f(0.25, 0.5, 0.75, 1.0); }
)";
  // Builds a device and one pipeline whose objects end with the lambda, so the second call cannot
  // reuse the first device and has to go through the cache callbacks.
  auto makePipeline = [&] {
    WGPUDawnCacheDeviceDescriptor cache{};
    cache.chain.sType = WGPUSType_DawnCacheDeviceDescriptor;
    // The lambdas capture nothing, which lets them convert to the plain function pointers that
    // Dawn takes.
    cache.loadDataFunction = [](const void* k, size_t ks, void* v, size_t vs, void* u) {
      return static_cast<size_t>(hw::load_from_cache(k, ks, v, vs, u));
    };
    cache.storeDataFunction = [](const void* k, size_t ks, const void* v, size_t vs, void* u) {
      hw::store_to_cache(k, ks, v, vs, u);
    };
    hw::ContextOptions opt;
    opt.backend = WGPUBackendType_OpenGLES;
    opt.featureLevel = WGPUFeatureLevel_Compatibility;
    opt.deviceChain = &cache.chain;
    hw::GpuContext gpu = hw::GpuContext::Create(opt);
    const hw::Procs& w = gpu.wgpu();
    hw::ShaderModule module = gpu.CreateWgslModule(kShader, "cached");
    WGPUColorTargetState target{};
    target.format = WGPUTextureFormat_RGBA8Unorm;
    target.writeMask = WGPUColorWriteMask_All;
    WGPUFragmentState fragment{};
    fragment.module = module.get();
    fragment.entryPoint = hw::ToWgpu("fs");
    fragment.targetCount = 1;
    fragment.targets = &target;
    WGPURenderPipelineDescriptor desc{};
    desc.vertex.module = module.get();
    desc.vertex.entryPoint = hw::ToWgpu("vs");
    desc.primitive.topology = WGPUPrimitiveTopology_TriangleList;
    desc.multisample.count = 1;
    desc.multisample.mask = ~0u;
    desc.fragment = &fragment;
    // Dawn reports a faulty pipeline through the error scope rather than the returned handle, so
    // the scope must surround the creation.
    gpu.PushErrorScope();
    hw::RenderPipeline pipeline(w.DeviceCreateRenderPipeline(gpu.device(), &desc));
    auto err = gpu.PopErrorScope();
    EXPECT_FALSE(err) << err->message;
  };

  LogCapture log;
  makePipeline();
  EXPECT_EQ(Count(log, "Dawn cache schema changed; recreating"), 1);
  const hw::BlobCacheStats first = hw::blob_cache_stats();
  EXPECT_GT(first.stores, 0u);
  // Closing the database here makes the second device read from a reopened file.
  hw::cache_shutdown();
  EXPECT_EQ(Sqlite(db(), "SELECT value FROM halden_schema;"), "4");
  EXPECT_NE(Sqlite(db(), "SELECT count(*) FROM cache;"), "0");
  EXPECT_EQ(Sqlite(db(), "SELECT count(*) FROM cache WHERE length(key) <> 16;"), "0");

  makePipeline();
  const hw::BlobCacheStats second = hw::blob_cache_stats();
  // The counters carry on across the shutdown, so growth here comes from the second device's
  // loads.
  EXPECT_GT(second.hits, first.hits);
  EXPECT_GT(second.hitBytes, first.hitBytes);
}
