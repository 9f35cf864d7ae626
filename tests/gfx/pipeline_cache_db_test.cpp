// The pipeline cache file, checked and crafted with the sqlite3 tool: schema,
// journal mode, rows written, seeds merged, stored rows validated, damaged
// files set aside, locked files, and the read-only seed file system.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "halden/gfx/pipeline_cache.h"
#include "halden/halden.h"
#include "halden/webgpu/device_globals.h"
#include "tests/gfx/pipeline_cache_support.h"
#include "tests/gx/gx_test_device.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

using namespace halden;
using namespace halden::gfx;
namespace pct = halden::gfx::pipeline_cache_testing;

namespace {

// Drives the pipeline cache through its own calls and checks what it leaves in the database file,
// the log and the queue of pipelines. The helpers build SQL rows whose hash matches their blob, so
// a test can plant a seed or cache file and spoil one property of it. A typical test plants files,
// initializes the cache, finds pipelines, flushes the writes and shuts down before it reads the
// file back. The last test needs none of this and calls the registered SQLite file system
// directly.
const char* kSchema =
    "CREATE TABLE halden_schema(value INTEGER);"
    "CREATE TABLE pipeline_cache (type INTEGER NOT NULL, hash INTEGER NOT NULL, config_version INTEGER NOT NULL,"
    " config_size INTEGER NOT NULL, config BLOB NOT NULL, first_frame_used INTEGER NOT NULL,"
    " PRIMARY KEY (type, hash));";

// Two lower-case digits a byte in memory order, as an X'..' literal wants them: the bytes 0x0A
// 0xFF give "0aff".
std::string hex(const void* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", static_cast<const std::uint8_t*>(p)[i]);
  return out;
}

// Hashes the raw bytes of the key, padding included, with the pipeline type as the seed. SQLite
// integers are signed, so the same 64 bits are stored as int64 and a hash with its top bit set
// shows as negative.
template <typename T>
std::int64_t id_of(const T& c, int seed) {
  return static_cast<std::int64_t>(XXH3_64bits_withSeed(&c, sizeof c, seed));
}

// Stands for "not given" in row(). Small negative numbers stay free for bad input: a version of -4
// reaches the row as -4.
constexpr std::int64_t kDefault = INT64_MIN;

// "(type, hash, version, size, X'blob', frame)"
template <typename T>
std::string row(int type, const T& c, std::int64_t frame, std::int64_t version = kDefault,
                std::int64_t size = kDefault) {
  // Without an explicit version the first four bytes of the key are used, so a key passed here
  // must begin with its 32-bit config version.
  std::uint32_t v;
  std::memcpy(&v, &c, 4);
  // The hash is taken from the key whatever version or size is passed, so a row with an overridden
  // column still carries a true hash and is judged on that column.
  return fmt::format("({}, {}, {}, {}, X'{}', {})", type, id_of(c, type), version == kDefault ? v : version,
                     size == kDefault ? static_cast<std::int64_t>(sizeof c) : size, hex(&c, sizeof c), frame);
}

// tests/support/damage_file.py with these arguments.
void Damage(const std::vector<std::string>& args) {
  // The ASSERT below needs a void function and returns from this one alone; the calling test
  // carries on with the failure recorded.
  std::vector<std::string> argv = {"python3", std::string(CORVATH_TEST_SOURCE_ROOT) + "/support/damage_file.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = corvath::testing::RunProcess(argv);
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

// Builds the whole expected line, so a match also checks SQLite's message and the name of the kept
// copy.
std::string DamageLine(const std::filesystem::path& db, const std::string& message) {
  return fmt::format("Pipeline cache database '{}' is damaged ({}); kept as '{}.damaged', starting a new one",
                     db.string(), message, db.string());
}

// A sqlite3 process holding the file's write lock until `seconds` have passed (forever when negative).
FILE* HoldLock(const std::filesystem::path& db, double seconds) {
  const auto marker = db.parent_path() / "locked";
  // A marker left by an earlier call would end the wait below before this lock is taken.
  std::filesystem::remove(marker);
  FILE* holder = popen(fmt::format("sqlite3 '{}' >/dev/null", db.string()).c_str(), "w");
  if (!holder) return nullptr;
  // The tool works through its input in order, so the marker is touched after the BEGIN and the
  // read, and its appearance tells the caller to go on.
  fmt::print(holder, "BEGIN EXCLUSIVE;\nSELECT count(*) FROM sqlite_schema;\n.shell touch '{}'\n", marker.string());
  // A negative `seconds` sends no COMMIT: the transaction stays open until the caller's pclose
  // ends the input and the tool exits. With 0.5 the tool sleeps half a second and then commits.
  if (seconds >= 0) fmt::print(holder, ".shell sleep {}\nCOMMIT;\n", seconds);
  // Unflushed commands could sit in the stdio buffer while the loop below waits for a marker that
  // nobody creates.
  fflush(holder);
  while (!std::filesystem::exists(marker)) std::this_thread::yield();
  // The caller owns the pipe and must pclose it.
  return holder;
}

// GoogleTest builds a new fixture for each test and destroys its members after TearDown, so the
// cache is shut down before the folder object goes.
class PipelineCacheDb : public ::testing::Test {
 protected:
  void SetUp() override {
    webgpu::g_backendType = WGPUBackendType_OpenGLES;  // no workers: everything on this thread
    set_cached_pipeline_factories(pctest::no_pipeline, pctest::no_clear_pipeline);
  }
  void TearDown() override {
    // Also runs after tests that have already shut the cache down, so a second shutdown must do no
    // harm.
    shutdown_pipeline_cache();
    set_cached_pipeline_factories(nullptr, nullptr);
    webgpu::g_backendType = WGPUBackendType_Undefined;
  }
  void make_seed(const std::string& rows, int schema = 1) {
    std::string sql = std::string(kSchema) + fmt::format("INSERT INTO halden_schema VALUES ({});", schema);
    // With no rows the INSERT is left out, since VALUES with nothing after it is a syntax error.
    if (!rows.empty()) sql += "INSERT INTO pipeline_cache VALUES " + rows + ";";
    pctest::sqlite(folder.seed(), sql);
  }
  // Compiles everything queued (at most 5 per frame without workers).
  void drain_frames() {
    // The loop relies on each begin and end pair compiling on this thread. At five a frame, 12
    // queued pipelines would need at least three passes.
    while (queued_pipeline_count() != 0) {
      begin_pipeline_frame();
      end_pipeline_frame();
    }
  }
  std::string rows() {
    // The rowid breaks ties between rows of the same frame, so they list in the order they were
    // inserted. The hash is left out to keep the expected text readable.
    return pctest::sqlite(folder.db(), "SELECT type, config_version, config_size, first_frame_used FROM "
                                       "pipeline_cache ORDER BY first_frame_used, rowid");
  }

  // Its `frame` is the number a newly found pipeline gets as its first use.
  gxtest::TestDevice dev;
  pctest::LogCapture log;
  pctest::CacheFolder folder;
};

TEST_F(PipelineCacheDb, FirstStartCreatesSchemaAndStoresFirstUse) {
  initialize_pipeline_cache();
  EXPECT_EQ(log.count(fmt::format("No bundled initial pipeline cache found at '{}'", folder.seed().string())), 1u)
      << log.all();
  dev.frame = 7;
  find_pipeline(ShaderType::GX, pctest::gx_key(1), PipelineCreate{});
  find_pipeline(ShaderType::GX, pctest::gx_key(1), PipelineCreate{});  // one row for both
  dev.frame = 9;
  find_pipeline(ShaderType::Clear, pctest::clear_key(2), PipelineCreate{});
  find_pipeline(ShaderType::GX, pctest::gx_key(2), PipelineCreate{});
  // The writes are queued, so they are flushed and the cache shut down before the tool reads the
  // file.
  pct::flush_cache_writes();
  shutdown_pipeline_cache();

  const std::string schema = pctest::sqlite(folder.db(), ".schema");
  EXPECT_NE(schema.find("CREATE TABLE halden_schema(value INTEGER);"), std::string::npos) << schema;
  EXPECT_NE(schema.find("CREATE TABLE pipeline_cache ("), std::string::npos) << schema;
  EXPECT_NE(schema.find("CREATE INDEX pipeline_cache_load_order_idx"), std::string::npos) << schema;
  EXPECT_EQ(pctest::sqlite(folder.db(), "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(pctest::sqlite(folder.db(), "SELECT value FROM halden_schema"), "1\n");
  // One row at frame 7 covers both lookups of the first key. The clear pipeline was found before
  // the second GX one, so it leads the two rows of frame 9.
  EXPECT_EQ(rows(), "1|20|2768|7\n0|3|12|9\n1|20|2768|9\n");
  const auto clear = pctest::clear_key(2);
  // The format prints the signed column as the unsigned hex of the same 64 bits. No seed goes to
  // xxh3_hex because the clear type is 0, and XXH3 with seed 0 equals the unseeded hash.
  EXPECT_EQ(pctest::sqlite(folder.db(), "SELECT printf('%016x', hash) FROM pipeline_cache WHERE type = 0"),
            pctest::xxh3_hex(&clear, sizeof clear) + "\n");

  // The next start loads them back.
  log.clear();
  // The log was cleared first, so the prewarm line counted below can only come from this second
  // start.
  initialize_pipeline_cache();
  EXPECT_EQ(queued_pipeline_count(), 3u);
  drain_frames();
  EXPECT_EQ(log.with("Pipeline prewarm finished: 3 pipelines in ").size(), 1u) << log.all();
}

TEST_F(PipelineCacheDb, OtherSchemaVersionLosesItsRows) {
  // The planted row is good apart from the schema version, so the version alone explains its loss.
  // The seed holds a different key at frame 8, which tells a merged row from a surviving one at
  // frame 4.
  pctest::sqlite(folder.db(), std::string(kSchema) + "INSERT INTO halden_schema VALUES (2);INSERT INTO pipeline_cache "
                                                     "VALUES " + row(1, pctest::gx_key(1), 4) + ";");
  make_seed(row(1, pctest::gx_key(2), 8));
  initialize_pipeline_cache();
  shutdown_pipeline_cache();
  EXPECT_EQ(pctest::sqlite(folder.db(), "SELECT value FROM halden_schema"), "1\n");
  EXPECT_EQ(rows(), "1|20|2768|8\n");
  // An older version is not damage: nothing is kept.
  EXPECT_FALSE(std::filesystem::exists(folder.db().string() + ".damaged"));
  EXPECT_EQ(log.count("is damaged"), 0u);
}

TEST_F(PipelineCacheDb, SeedsMergeGoodRowsAndSkipBadOnes) {
  const auto g1 = pctest::gx_key(1), g2 = pctest::gx_key(2);
  const auto c1 = pctest::clear_key(1);
  struct Case {
    const char* name;
    std::string rows;
    int schema;
    std::string expect;     // the seed's log line
    std::string stored;     // rows afterwards
    std::uint32_t loaded;   // queued at the start that merged them
  } cases[] = {
      {"good rows", row(1, g1, 5) + "," + row(0, c1, 3), 1, "(2 rows merged, 0 rows skipped)",
       "0|3|12|3\n1|20|2768|5\n", 2},
      {"size unlike the blob", row(1, g1, 5, -1, 100) + "," + row(1, g2, 6), 1, "(1 rows merged, 1 rows skipped)",
       "1|20|2768|6\n", 1},
      {"negative version", row(1, g1, 5, -4), 1, "(0 rows merged, 1 rows skipped)", "", 0},
      {"negative frame", row(1, g1, -5), 1, "(0 rows merged, 1 rows skipped)", "", 0},
      // An older layout merges, then the start prunes it before loading.
      {"stale layout", row(1, g1, 5, 19), 1, "(1 rows merged, 0 rows skipped)", "", 0},
      {"schema 2", row(1, g1, 5), 2, "does not use schema version 1", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must start without a cache, or rows from the case before would change the stored
    // and queued results. The old seed goes too, because make_seed creates its tables anew.
    std::filesystem::remove(folder.db());
    std::filesystem::remove(folder.seed());
    log.clear();
    make_seed(c.rows, c.schema);
    initialize_pipeline_cache();
    EXPECT_EQ(log.with(c.expect).size(), 1u) << log.all();
    // Checked before the shutdown, while the queue still holds what this start loaded.
    EXPECT_EQ(queued_pipeline_count(), c.loaded);
    shutdown_pipeline_cache();
    EXPECT_EQ(pctest::sqlite(folder.db(), "SELECT type, config_version, config_size, first_frame_used FROM "
                                          "pipeline_cache ORDER BY type, first_frame_used"),
              c.stored);
  }
}

TEST_F(PipelineCacheDb, TruncatedSeedIsReadShortAndIgnored) {
  std::string many;
  // Forty blobs of 2768 bytes come to 110,720 bytes, so cutting the file in half leaves its header
  // whole and takes away data pages.
  for (int i = 0; i < 40; ++i) many += (i ? "," : "") + row(1, pctest::gx_key(i), i);
  make_seed(many);
  const auto size = std::filesystem::file_size(folder.seed());
  std::filesystem::resize_file(folder.seed(), size / 2);
  initialize_pipeline_cache();
  EXPECT_EQ(log.count("Seeded pipeline cache"), 0u) << log.all();
  EXPECT_EQ(log.count("database disk image is malformed"), 1u) << log.all();
  // Damage in the seed does not count against the cache's own file, which goes on taking writes.
  EXPECT_FALSE(pct::cache_broken());
  find_pipeline(ShaderType::GX, pctest::gx_key(100), PipelineCreate{});
  pct::flush_cache_writes();
  shutdown_pipeline_cache();
  // Only the key found after the start is there, so no seed row was left behind by a half-done
  // merge.
  EXPECT_EQ(pctest::sqlite(folder.db(), "SELECT count(*) FROM pipeline_cache"), "1\n");
}

TEST_F(PipelineCacheDb, SeedKeepsTheEarlierFirstUse) {
  const auto g1 = pctest::gx_key(1);
  // The stored row says frame 10. A seed at frame 3 is earlier and lowers it to 3; a seed at frame
  // 50 is later and leaves 10.
  for (auto [seedFrame, expect] : {std::pair{3, "3"}, std::pair{50, "10"}}) {
    std::filesystem::remove(folder.db());
    pctest::sqlite(folder.db(), std::string(kSchema) + "INSERT INTO halden_schema VALUES (1);INSERT INTO "
                                                       "pipeline_cache VALUES " + row(1, g1, 10) + ";");
    make_seed(row(1, g1, seedFrame));
    initialize_pipeline_cache();
    shutdown_pipeline_cache();
    // The next round creates the seed's tables again, which would fail on a file that already has
    // them.
    std::filesystem::remove(folder.seed());
    EXPECT_EQ(pctest::sqlite(folder.db(), "SELECT first_frame_used FROM pipeline_cache"), std::string(expect) + "\n");
  }
}

TEST_F(PipelineCacheDb, DuplicateQueuedWriteKeepsTheEarlierFrame) {
  // Queued before the writer starts, both writes meet in its queue.
  const auto key = pctest::gx_key(1);
  auto write = [&](std::uint32_t frame) {
    PipelineCacheWrite w;
    w.type = 1;
    // Seeded with the type, as in id_of(), so the hash is the one the cache expects for this key.
    w.hash = XXH3_64bits_withSeed(&key, sizeof key, 1);
    w.configVersion = 20;
    w.config = ByteBuffer::uninitialized(sizeof key);
    // The write owns its copy of the key bytes, so it can wait in the queue without referring to
    // the local key. The buffer starts uninitialized and is filled whole here.
    std::memcpy(w.config.data, &key, sizeof key);
    w.firstFrameUsed = frame;
    enqueue_pipeline_cache_write(std::move(w));
  };
  // The smallest frame comes second on purpose: keeping the first write would give 40 and keeping
  // the last would give 35, and neither passes.
  write(40);
  write(30);
  write(35);
  initialize_pipeline_cache();
  pct::flush_cache_writes();
  shutdown_pipeline_cache();
  EXPECT_EQ(rows(), "1|20|2768|30\n");
}

TEST_F(PipelineCacheDb, StoredRowsAreValidatedWhole) {
  auto badGx = pctest::gx_key(1);
  badGx.shaderConfig.numTevStages = 40;  // past the generator's arrays, with a true hash
  auto badClear = pctest::clear_key(1);
  // Changed before row() hashes the key, so the hash is true and only a check of the contents can
  // turn the row down.
  badClear.msaaSamples = 3;
  auto wrongHash = pctest::gx_key(2);
  std::string wrong = row(1, wrongHash, 2);
  // Replaces the decimal hash in the row's text with 5. Version, size and blob stay right, which
  // leaves the hash comparison as the one ground for refusal.
  wrong.replace(wrong.find(std::to_string(id_of(wrongHash, 1))), std::to_string(id_of(wrongHash, 1)).size(), "5");
  pctest::sqlite(folder.db(), std::string(kSchema) + "INSERT INTO halden_schema VALUES (1);INSERT INTO pipeline_cache "
                                                     "VALUES " + row(1, badGx, 1) + "," + row(0, badClear, 1) + "," +
                                  wrong + "," + row(1, pctest::gx_key(3), 4) + ";");
  initialize_pipeline_cache();
  // The bad clear row is counted under this message as well, so two of the four rows appear here,
  // one under the hash message, and the last is queued.
  EXPECT_EQ(log.count("Skipping invalid cached GX pipeline configuration"), 2u) << log.all();
  EXPECT_EQ(log.count("Skipping cached pipeline configuration with mismatched content hash"), 1u);
  EXPECT_EQ(queued_pipeline_count(), 1u);
}

TEST_F(PipelineCacheDb, LockedFileDisablesTheCacheButNotCompiling) {
  initialize_pipeline_cache();
  // Taken after the cache has started, so opening succeeds and the first write is what meets the
  // lock.
  FILE* holder = HoldLock(folder.db(), -1);
  ASSERT_NE(holder, nullptr);
  find_pipeline(ShaderType::GX, pctest::gx_key(1), PipelineCreate{});
  pct::flush_cache_writes();
  EXPECT_TRUE(pct::cache_broken());
  EXPECT_EQ(log.count("Failed to begin pipeline cache write transaction"), 1u) << log.all();
  // Asked for after the cache has given up. The frame below compiles on this thread, so the wait
  // can succeed with no database behind it.
  const std::uint64_t id = find_pipeline(ShaderType::GX, pctest::gx_key(2), PipelineCreate{});
  begin_pipeline_frame();
  end_pipeline_frame();
  webgpu::RenderPipeline p;
  EXPECT_TRUE(wait_pipeline(id, p));
  pclose(holder);
}

TEST_F(PipelineCacheDb, AShortLockIsWaitedOut) {
  // This start creates the file, so that the lock is taken on a real cache database.
  initialize_pipeline_cache();
  shutdown_pipeline_cache();
  // The marker is touched before the sleep, so the lock is still held for about half a second when
  // this returns.
  FILE* holder = HoldLock(folder.db(), 0.5);
  ASSERT_NE(holder, nullptr);
  initialize_pipeline_cache();  // the schema transaction waits for the holder's commit
  EXPECT_FALSE(pct::cache_broken()) << log.all();
  find_pipeline(ShaderType::GX, pctest::gx_key(1), PipelineCreate{});
  pct::flush_cache_writes();
  EXPECT_FALSE(pct::cache_broken()) << log.all();
  shutdown_pipeline_cache();
  pclose(holder);
  EXPECT_EQ(pctest::sqlite(folder.db(), "SELECT count(*) FROM pipeline_cache"), "1\n");
}

TEST_F(PipelineCacheDb, DamagedFileIsKeptAndTheSameStartMakesANewOne) {
  // A real cache, one key a page or so, to cut short.
  initialize_pipeline_cache();
  // Twelve blobs of 2768 bytes make 33,216 bytes, well beyond the 12,288 that the truncated case
  // keeps.
  for (std::uint32_t i = 0; i < 12; ++i) find_pipeline(ShaderType::GX, pctest::gx_key(i), PipelineCreate{});
  pct::flush_cache_writes();
  shutdown_pipeline_cache();
  const std::string real = corvath::testing::ReadFile(folder.db());
  ASSERT_GT(real.size(), 12288u);
  const std::string db = folder.db().string();
  // The part of the schema before the second CREATE TABLE. With it a file can claim version 1
  // while its pipeline table is absent or has other columns.
  const std::string cli = std::string(kSchema).substr(0, std::string(kSchema).find("CREATE TABLE pipeline_cache"));

  struct Case {
    const char* name;
    // Run inside the loop, after the old files are removed. The lambdas capture by reference, so
    // the strings above must outlive the loop.
    std::function<void()> plant;
    std::string message;  // SQLite's; empty: the first finding of its quick check
  } cases[] = {
      {"8 KiB of garbage, with a -wal and an older copy's companions",
       [&] {
         Damage({"garbage", db, "8192", "5"});
         corvath::testing::WriteFile(db + "-wal", "a log that belongs to the garbage");
         corvath::testing::WriteFile(db + ".damaged-wal", "an older copy's log");
         corvath::testing::WriteFile(db + ".damaged-shm", "an older copy's index");
       },
       "file is not a database"},
      {"a real cache cut to 12 KiB",
       [&] {
         corvath::testing::WriteFile(folder.db(), real);
         Damage({"truncate", db, "12288"});
       },
       "database disk image is malformed"},
      {"a real cache whose header names a schema format SQLite cannot read",
       [&] {
         corvath::testing::WriteFile(folder.db(), real);
         // 0x63 is 99, while the highest schema format SQLite reads is 4.
         Damage({"poke", db, "44", "00000063"});
       },
       "unsupported file format"},
      // No read reports it; rewriting the schema in it loses rows.
      {"a real cache whose header says it keeps pointer-map pages",
       [&] {
         corvath::testing::WriteFile(folder.db(), real);
         Damage({"poke", db, "52", "40000059"});
       },
       ""},
      {"a real cache whose schema table lacks its value column (found by fuzzing)",
       [&] {
         corvath::testing::WriteFile(folder.db(), real);
         // The file stays a well-formed database, so it takes a query naming the column to show
         // what is wrong.
         pctest::sqlite(folder.db(), "ALTER TABLE halden_schema RENAME COLUMN value TO other;");
       },
       "no such column: value"},
      {"version 1 without its table", [&] { pctest::sqlite(folder.db(), cli + "INSERT INTO halden_schema VALUES (1);"); },
       "no such table: pipeline_cache"},
      {"version 1 over a foreign table",
       [&] {
         pctest::sqlite(folder.db(), cli + "INSERT INTO halden_schema VALUES (1);"
                                           "CREATE TABLE pipeline_cache(a, b); INSERT INTO pipeline_cache VALUES (1, 2);");
       },
       "no such column: hash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Companions and kept copies from the case before would be taken for this one's, so all six
    // names are cleared before planting.
    for (const char* suffix : {"", "-wal", "-shm", ".damaged", ".damaged-wal", ".damaged-shm"})
      std::filesystem::remove(db + suffix);
    c.plant();
    std::string message = c.message;
    if (message.empty()) {
      // The check prints a heading line and then its finding. Cutting through the first newline
      // and erasing from the next turns "heading\nfinding\n" into "finding", the text the log line
      // should quote.
      const std::string found = pctest::sqlite(folder.db(), "PRAGMA quick_check(1)");
      ASSERT_EQ(found.rfind("*** in database main ***\n", 0), 0u) << found;
      message = found.substr(found.find('\n') + 1);
      message.erase(message.find('\n'));
    }
    // Read after planting and before the start, so the kept copy can be compared byte for byte.
    // The -wal is looked for now too, since the start may move it.
    const std::string planted = corvath::testing::ReadFile(folder.db());
    const bool withWal = std::filesystem::exists(db + "-wal");
    log.clear();
    initialize_pipeline_cache();
    EXPECT_FALSE(pct::cache_broken()) << log.all();
    // Key 40 is not among keys 0 to 11 of the real cache, so a final count of one row shows that
    // the new file began empty.
    find_pipeline(ShaderType::GX, pctest::gx_key(40), PipelineCreate{});
    pct::flush_cache_writes();
    shutdown_pipeline_cache();
    // This counts damage lines of any wording and the next check the exact one, so together they
    // rule out a second, different report.
    EXPECT_EQ(log.count("is damaged"), 1u) << log.all();
    EXPECT_EQ(log.count(DamageLine(folder.db(), message)), 1u) << log.all();
    EXPECT_EQ(pctest::sqlite(folder.db(), "PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(pctest::sqlite(folder.db(), "SELECT count(*) FROM pipeline_cache"), "1\n");
    EXPECT_EQ(corvath::testing::ReadFile(db + ".damaged"), planted);
    // Its own companions go with it; an older copy's never stay beside it.
    if (withWal) EXPECT_EQ(corvath::testing::ReadFile(db + ".damaged-wal"), "a log that belongs to the garbage");
    EXPECT_NE(corvath::testing::ReadFile(db + ".damaged-wal"), "an older copy's log");
    EXPECT_NE(corvath::testing::ReadFile(db + ".damaged-shm"), "an older copy's index");
  }
}

TEST_F(PipelineCacheDb, DamageMetWhileLoadingTurnsTheCacheOffAndKeepsTheFile) {
  initialize_pipeline_cache();
  for (std::uint32_t i = 0; i < 12; ++i) find_pipeline(ShaderType::GX, pctest::gx_key(i), PipelineCreate{});
  pct::flush_cache_writes();
  shutdown_pipeline_cache();
  // The load-order index keeps entries for rows deleted while SQLite did not
  // know of it: every page stays well formed, so opening's check passes, and
  // the load through the index meets rows that are gone.
  const std::string index = "pipeline_cache_load_order_idx";
  // quote() turns each text column into an SQL literal, so the row can be put back later as the
  // VALUES of an INSERT.
  std::string entry = pctest::sqlite(
      folder.db(), "SELECT quote(type), quote(name), quote(tbl_name), rootpage, quote(sql) FROM sqlite_schema WHERE "
                   "name = '" + index + "'");
  ASSERT_FALSE(entry.empty());
  // Drops the final newline, then turns the tool's column separators into commas. This holds as
  // long as the index's own SQL contains no '|'.
  entry.pop_back();
  std::replace(entry.begin(), entry.end(), '|', ',');
  // The three steps are separate calls, so the DELETE in the second reads a schema without the
  // index and leaves the index entries alone.
  pctest::sqlite(folder.db(), "PRAGMA writable_schema = ON; DELETE FROM sqlite_schema WHERE name = '" + index + "';");
  // Of rowids 1 to 12 this removes the six even ones.
  pctest::sqlite(folder.db(), "DELETE FROM pipeline_cache WHERE rowid % 2 = 0;");
  pctest::sqlite(folder.db(), "PRAGMA writable_schema = ON; INSERT INTO sqlite_schema VALUES (" + entry + ");");
  // quick_check does not compare indexes with their tables and integrity_check does. The pair
  // proves that the damage is of the kind the load has to find.
  ASSERT_EQ(pctest::sqlite(folder.db(), "PRAGMA quick_check"), "ok\n");
  ASSERT_NE(pctest::sqlite(folder.db(), "PRAGMA integrity_check"), "ok\n");
  const std::string planted = corvath::testing::ReadFile(folder.db());
  log.clear();
  initialize_pipeline_cache();
  // Unlike damage found while opening, this leaves the cache off for the rest of the run instead
  // of starting a new file at once.
  EXPECT_TRUE(pct::cache_broken());
  EXPECT_EQ(log.count("is damaged"), 1u) << log.all();
  EXPECT_EQ(log.count(DamageLine(folder.db(), "database disk image is malformed")), 1u) << log.all();
  EXPECT_EQ(corvath::testing::ReadFile(folder.db().string() + ".damaged"), planted);
  // Compiling goes on without the cache; the next start makes a new file.
  const std::uint64_t id = find_pipeline(ShaderType::GX, pctest::gx_key(50), PipelineCreate{});
  begin_pipeline_frame();
  end_pipeline_frame();
  webgpu::RenderPipeline p;
  EXPECT_TRUE(wait_pipeline(id, p));
  shutdown_pipeline_cache();
  initialize_pipeline_cache();
  EXPECT_FALSE(pct::cache_broken());
  // The log was not cleared in between, so a count still at one means the second start reported no
  // damage.
  EXPECT_EQ(log.count("is damaged"), 1u) << log.all();
}

TEST_F(PipelineCacheDb, NoBaseFolderMeansTheExecutableFolder) {
  g_config.basePath = "";
  char cwd[4096];
  // The working directory belongs to the whole process, so it is saved here and put back at the
  // end for later tests.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(folder.path().c_str()), 0);
  make_seed(row(1, pctest::gx_key(1), 5));  // in the working directory: not read
  initialize_pipeline_cache();
  // The Linux link names the running binary wherever the process has moved to, so it gives the
  // folder to expect after the chdir.
  const auto exeDir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(log.count(fmt::format("No bundled initial pipeline cache found at '{}/initial_pipeline_cache.db'",
                                  exeDir.string())),
            1u)
      << log.all();
  // The planted seed has one good row, so an empty queue shows that it was not picked up.
  EXPECT_EQ(queued_pipeline_count(), 0u);
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(SeedVfs, ReadOnlyFileSystem) {
  ASSERT_EQ(register_sdl_vfs(), SQLITE_OK);
  sqlite3_vfs* vfs = sqlite3_vfs_find("halden_pipeline_cache_sdl_vfs");
  ASSERT_NE(vfs, nullptr);
  EXPECT_NE(sqlite3_vfs_find(nullptr), vfs);  // never the default
  pctest::CacheFolder folder;
  const std::string path = (folder.path() / "seed.bin").string();
  {
    std::ofstream f(path, std::ios::binary);
    // Gives each offset a value that can be worked out: byte i is i * 7 + 1 modulo 256, so byte 1
    // is 8.
    for (int i = 0; i < 8192; ++i) f.put(static_cast<char>(i * 7 + 1));
  }
  // SQLite leaves the memory for a file object to the caller, who must provide szOsFile bytes that
  // xOpen then fills in.
  std::vector<char> fileRec(vfs->szOsFile);
  auto* file = reinterpret_cast<sqlite3_file*>(fileRec.data());
  int outFlags = 0;
  EXPECT_EQ(vfs->xOpen(vfs, path.c_str(), file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MAIN_DB, &outFlags),
            SQLITE_CANTOPEN);
  EXPECT_EQ(vfs->xOpen(vfs, (path + ".missing").c_str(), file, SQLITE_OPEN_READONLY, &outFlags), SQLITE_CANTOPEN);
  ASSERT_EQ(vfs->xOpen(vfs, path.c_str(), file, SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, &outFlags), SQLITE_OK);
  EXPECT_EQ(outFlags, SQLITE_OPEN_READONLY);
  sqlite3_int64 size = 0;
  EXPECT_EQ(file->pMethods->xFileSize(file, &size), SQLITE_OK);
  EXPECT_EQ(size, 8192);
  // Filled with 0xEE so that the zeros checked below must have been written by the read.
  std::vector<std::uint8_t> buf(4096, 0xEE);
  // Starts at 8092 with 100 bytes left in the file. SQLite requires a short read to zero the rest
  // of the buffer, here bytes 100 to 4095.
  EXPECT_EQ(file->pMethods->xRead(file, buf.data(), 4096, 8192 - 100), SQLITE_IOERR_SHORT_READ);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(buf[i], static_cast<std::uint8_t>((8092 + i) * 7 + 1));
  for (int i = 100; i < 4096; ++i) ASSERT_EQ(buf[i], 0) << i;
  EXPECT_EQ(file->pMethods->xRead(file, buf.data(), 16, 0), SQLITE_OK);
  EXPECT_EQ(buf[1], 8);
  EXPECT_EQ(file->pMethods->xRead(file, buf.data(), -1, 0), SQLITE_IOERR_READ);
  EXPECT_EQ(file->pMethods->xWrite(file, buf.data(), 16, 0), SQLITE_READONLY);
  EXPECT_EQ(file->pMethods->xTruncate(file, 0), SQLITE_READONLY);
  // Starts at 9 so that the 0 checked afterwards must come from the call.
  int arg = 9;
  EXPECT_EQ(file->pMethods->xFileControl(file, SQLITE_FCNTL_HAS_MOVED, &arg), SQLITE_OK);
  EXPECT_EQ(arg, 0);
  EXPECT_EQ(file->pMethods->xFileControl(file, SQLITE_FCNTL_PRAGMA, &arg), SQLITE_NOTFOUND);
  EXPECT_EQ(file->pMethods->xSectorSize(file), 4096);
  EXPECT_EQ(file->pMethods->xDeviceCharacteristics(file), 0x2800);
  EXPECT_EQ(file->pMethods->xClose(file), SQLITE_OK);

  // Neither 0 nor 1, so both answers below must have been written by xAccess. A refused write
  // access is an answer of 0 with SQLITE_OK, not an error.
  int res = 7;
  EXPECT_EQ(vfs->xAccess(vfs, path.c_str(), SQLITE_ACCESS_READWRITE, &res), SQLITE_OK);
  EXPECT_EQ(res, 0);
  EXPECT_EQ(vfs->xAccess(vfs, path.c_str(), SQLITE_ACCESS_EXISTS, &res), SQLITE_OK);
  EXPECT_EQ(res, 1);
  EXPECT_EQ(vfs->xAccess(vfs, path.c_str(), SQLITE_ACCESS_EXISTS, nullptr), SQLITE_IOERR_ACCESS);
  char full[64];
  // A relative path comes back as it was given, without the working directory in front.
  EXPECT_EQ(vfs->xFullPathname(vfs, "relative/seed.db", sizeof full, full), SQLITE_OK);
  EXPECT_STREQ(full, "relative/seed.db");
  EXPECT_EQ(vfs->xDelete(vfs, path.c_str(), 0), SQLITE_READONLY);
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
