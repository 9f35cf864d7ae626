/*
 * Checks the two card backends, a raw card image and a folder of GCI files, by what they leave on
 * disk as well as by what they return. A separate Python reader parses the files, so a mistake
 * shared by a backend's own writer and reader still shows. The usual path is InitCard for the
 * codes, open, format if the card is new, then a handle from createFile or openFile for transfers,
 * and commit. Cards often live in an inner scope, so that they are gone before the file is
 * inspected, damaged or opened again. Other tests patch bytes by hand or kill a writing process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/disc/card/card_gci_folder.h"
#include "runtime/disc/card/card_raw_file.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using corvath::testing::ReadFile;
using corvath::testing::TempDir;
using corvath::testing::WriteFile;
using namespace halden::card;

namespace {


// Fields as the independent reader sees them.
std::map<std::string, std::string> Read(const std::string& kind, const fs::path& file) {
  // The script prints one key=value pair a line, such as "bats.0.free=2040". A failed run is
  // reported but does not stop the test; the keys it did not print then read as empty strings.
  auto r = corvath::testing::RunProcess(
      {"python3", std::string(CORVATH_TEST_SOURCE_ROOT) + "/disc/card_reader.py", kind, file.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::map<std::string, std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // Split at the first '=' only, so a value may itself contain one; lines without any are
    // skipped.
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // The unsigned type matters: a negative char would give a negative index. 0xA5 becomes "a5".
  for (unsigned char c : bytes) { s += d[c >> 4]; s += d[c & 15]; }
  return s;
}

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // i * 131 alone repeats every 256 bytes, so i >> 8 is added to tell one stretch from the next.
  // With seed 1, byte 0 is 7, byte 1 is 138 and byte 256 is 8. Swapped or misplaced blocks thus do
  // not compare equal.
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return s;
}

CardRawFile FormattedRaw(const fs::path& image) {
  CardRawFile card;
  card.InitCard("GZ9E", "4W");
  card.open(image);  // missing: nothing read
  // format takes no path: it writes to the one that the unsuccessful open left in the card, so
  // open has to come first.
  card.format(SlotA, Card2043Blocks, ASCII);
  return card;
}

}  // namespace

TEST(CardChecksum, KnownValues) {
  std::vector<uint16_t> words(254, 0xFFFF);
  uint16_t c, i;
  calculateChecksumBE(words.data(), words.size(), &c, &i);
  // 254 * 0xFFFF is -254 modulo 65536, which is 0xFF02, and the complement of each word is 0. Both
  // sums come back in big-endian order, hence the swap.
  EXPECT_EQ(__builtin_bswap16(c), 0xFF02);
  EXPECT_EQ(i, 0);
  // One big-endian halfword 0x0102 and its complement sum.
  uint16_t one = __builtin_bswap16(0x0102);
  calculateChecksumBE(&one, 1, &c, &i);
  EXPECT_EQ(__builtin_bswap16(c), 0x0102);
  EXPECT_EQ(__builtin_bswap16(i), 0xFEFD);
}

TEST(CardClock, LocalMidnightOf2000IsZeroAndSummerIsNotCountedTwice) {
  const char* old = getenv("TZ");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // 2000-01-01 00:00 in Berlin (UTC+1) and 2000-07-01 00:00 (UTC+2, summer time).
  EXPECT_EQ(GCTimeFromUnix(946684800 - 3600), 0u);
  // January to June 2000 has 182 days, 29 February included. The result counts local clock time;
  // the seconds really elapsed are 3600 fewer because summer time began in between.
  EXPECT_EQ(GCTimeFromUnix(962409600 - 7200), 182u * 86400u);
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  // Makes the C library take up the restored zone, so later tests do not run on Berlin time.
  tzset();
}

TEST(CardRaw, FormatProducesAValidFullSizeImage) {
  TempDir dir;
  fs::path image = dir.path / "card.raw";
  { CardRawFile card = FormattedRaw(image); EXPECT_EQ(card.getError(), kCardReady); }
  auto f = Read("raw", image);
  EXPECT_EQ(f["size"], "16777216");
  // Counted in megabits: 16 MiB times 8.
  EXPECT_EQ(f["size_mb"], "128");
  EXPECT_EQ(f["header_ok"], "True");
  for (int n = 0; n < 2; ++n) {
    std::string d = "dirs." + std::to_string(n) + ".", b = "bats." + std::to_string(n) + ".";
    EXPECT_EQ(f[d + "ok"], "True");
    EXPECT_EQ(f[d + "counter"], "0");
    EXPECT_EQ(f[b + "ok"], "True");
    // The image has 2048 blocks, of which 0 to 4 belong to the system: 2048 - 5 = 2043. The last
    // block handed out therefore starts at 4, just before the first one a file can use.
    EXPECT_EQ(f[b + "free"], "2043");
    EXPECT_EQ(f[b + "last"], "4");
  }
}

TEST(CardRaw, CreatedFilesSurviveReopeningAndReadBackIndependently) {
  TempDir dir;
  fs::path image = dir.path / "card.raw";
  // 24476 bytes, so the save fills two blocks and ends 100 bytes short of the third.
  const std::string save = Pattern(3 * kBlockSize - 100, 1);
  {
    CardRawFile card = FormattedRaw(image);
    FileHandle h;
    ASSERT_EQ(card.createFile("tarvik_save_00", save.size(), h), kCardReady);
    ASSERT_EQ(card.fileWrite(h, save.data(), save.size()), kCardReady);
    // A raw image transfer advances the handle; the GCI folder's does not.
    EXPECT_EQ(h.offset, int32_t(save.size()));
    card.commit();
  }
  auto f = Read("raw", image);
  // The change went to copy 0, which is now the newer one.
  EXPECT_EQ(f["dirs.0.counter"], "1");
  EXPECT_EQ(f["bats.0.counter"], "1");
  EXPECT_EQ(f["current_dir"], "0");
  EXPECT_EQ(f["dirs.0.files.0.name"], "tarvik_save_00");
  EXPECT_EQ(f["dirs.0.files.0.game"], "GZ9E");
  EXPECT_EQ(f["dirs.0.files.0.maker"], "4W");
  EXPECT_EQ(f["dirs.0.files.0.blocks"], "3");
  EXPECT_EQ(f["bats.0.free"], "2040");
  // The reader returns whole blocks, so only the save's own bytes are compared, at two hex digits
  // each, without the 100 left over.
  EXPECT_EQ(f["contents.tarvik_save_00"].substr(0, save.size() * 2), Hex(save));

  // A new object knows nothing of the earlier one, so all it finds must come from the image.
  CardRawFile again;
  again.InitCard("GZ9E", "4W");
  ASSERT_TRUE(again.open(image));
  EXPECT_EQ(again.getError(), kCardReady);
  FileHandle h;
  ASSERT_EQ(again.openFile("tarvik_save_00", h), kCardReady);
  std::string back(save.size(), '\0');
  ASSERT_EQ(again.fileRead(h, back.data(), back.size()), kCardReady);
  EXPECT_EQ(back, save);
  // Reading across a block boundary from an offset.
  again.seek(h, kBlockSize - 10, SeekOrigin::Begin);
  std::string mid(20, '\0');
  ASSERT_EQ(again.fileRead(h, mid.data(), mid.size()), kCardReady);
  EXPECT_EQ(mid, save.substr(kBlockSize - 10, 20));
  // At the end of the three-block chain: an empty transfer succeeds and keeps the offset, a byte more does not.
  again.seek(h, 3 * kBlockSize, SeekOrigin::Begin);
  EXPECT_EQ(again.fileRead(h, mid.data(), 0), kCardReady);
  EXPECT_EQ(h.offset, int32_t(3 * kBlockSize));
  EXPECT_EQ(again.fileRead(h, mid.data(), 1), kCardNoFile);
}

// A handle that names no file is reported on every operation taking one, and
// the card is left as it was.
TEST(CardRaw, ANullHandleIsReportedAndTouchesNothing) {
  TempDir dir;
  const fs::path image = dir.path / "card.raw";
  CardRawFile card = FormattedRaw(image);
  FileHandle saved;
  ASSERT_EQ(card.createFile("tarvik_save_00", kBlockSize, saved), kCardReady);
  struct Case {
    const char* what;
    std::function<bool(FileHandle&)> call;  // the answer a null handle should get
  };
  const Case cases[] = {
      {"delete", [&](FileHandle& h) { card.deleteFile(h); return true; }},
      {"seek", [&](FileHandle& h) { card.seek(h, 64, SeekOrigin::Begin); return h.offset == 0; }},
      {"next file", [&](FileHandle& h) { return card.nextFile(h) == kNoFile; }},
      {"tell", [&](FileHandle& h) { return card.tell(h) == 0; }},
      {"file name", [&](FileHandle& h) { return card.getFilename(h) == nullptr; }},
  };
  for (const Case& c : cases) {
    // A new handle for each case, so that one operation cannot change what the next one is given.
    FileHandle null;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(c.call(null)) << c.what;
    // The exact text shows that the operation reported the null handle once and printed nothing
    // else.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Attempted to access null file\n") << c.what;
  }
  FileHandle h;
  EXPECT_EQ(card.openFile("tarvik_save_00", h), kCardReady);  // the save is still there
}

TEST(CardRaw, DamagedDirectoryCopyFallsBackToItsTwin) {
  TempDir dir;
  fs::path image = dir.path / "card.raw";
  {
    CardRawFile card = FormattedRaw(image);
    FileHandle h;
    // This commit reaches copy 0 only. Damaging copy 1 now would prove little, and copy 0 must
    // still hold the file once copy 1 is the newer one.
    ASSERT_EQ(card.createFile("keep", 10, h), kCardReady);
    card.commit();
    // Second change: both copies now hold the file (copy 1 is newer).
    CardStat st{};
    ASSERT_EQ(card.getStatus(h.index, st), kCardReady);
    // Storing the status unchanged is enough to count as a change, so the next commit writes the
    // other copy.
    ASSERT_EQ(card.setStatus(h.index, st), kCardReady);
    card.commit();
  }
  {
    std::fstream io(image, std::ios::in | std::ios::out | std::ios::binary);
    // Opened for reading and writing together, which does not truncate the image; one byte is
    // replaced in place.
    io.seekp(0x4000 + 0x100);  // inside directory copy 1
    io.put('\x5A');
  }
  auto damaged = Read("raw", image);
  // Makes sure the byte really broke the copy, since otherwise the fallback would pass without
  // being used.
  EXPECT_EQ(damaged["dirs.1.ok"], "False");
  CardRawFile card;
  card.InitCard("GZ9E", "4W");
  ASSERT_TRUE(card.open(image));
  EXPECT_EQ(card.getError(), kCardReady);
  FileHandle h;
  EXPECT_EQ(card.openFile("keep", h), kCardReady);
}

TEST(CardRaw, CreateResults) {
  TempDir dir;
  CardRawFile card = FormattedRaw(dir.path / "card.raw");
  FileHandle h;
  const std::string name32(32, 'n'), name33(33, 'n');
  struct Case { std::string name; uint64_t size; int32_t result; };
  const Case cases[] = {
      {"zero", 0, kCardFatal},
      {name33, 1, kCardNameTooLong},
      {name32, 1, kCardReady},
      {name32, 1, kCardExists},
      {"one", 1, kCardReady},
      {"two", kBlockSize + 1, kCardReady},
      {"huge", uint64_t(2100) * kBlockSize, kCardInsufficientSpace},
  };
  // The rows run in order on one card: the second name32 row meets the file that the row before it
  // created.
  for (const Case& c : cases) EXPECT_EQ(card.createFile(c.name.c_str(), c.size, h), c.result) << c.name;
  // A 32-character name is found again by the same name.
  EXPECT_EQ(card.openFile(name32.c_str(), h), kCardReady);
  CardStat st{};
  ASSERT_EQ(card.getStatus(h.index, st), kCardReady);
  // A name of 32 characters fills the field and leaves no terminator, so the length has to be
  // given.
  EXPECT_EQ(std::string(st.fileName, 32), name32);
  ASSERT_EQ(card.openFile("two", h), kCardReady);
  ASSERT_EQ(card.getStatus(h.index, st), kCardReady);
  // kBlockSize + 1 bytes need a second block, and the status reports whole blocks: 16384.
  EXPECT_EQ(st.length, 2 * kBlockSize);
}

TEST(CardRaw, FreeSpaceIsWhatTheAllocatorCanReachAndDeletesReturnBlocks) {
  TempDir dir;
  CardRawFile card = FormattedRaw(dir.path / "card.raw");
  int32_t bytes, entries;
  card.getFreeBlocks(bytes, entries);
  // Measured rather than taken as 2043, because the count reported must be what createFile can
  // really hand out.
  const int32_t reachable = bytes / int32_t(kBlockSize);
  EXPECT_EQ(entries, 127);
  FileHandle h;
  // Everything reported free can really be allocated.
  ASSERT_EQ(card.createFile("all", uint64_t(reachable) * kBlockSize, h), kCardReady);
  card.getFreeBlocks(bytes, entries);
  EXPECT_EQ(bytes, 0);
  // Even one byte needs a whole block, and none is left.
  EXPECT_EQ(card.createFile("more", 1, h), kCardInsufficientSpace);
  ASSERT_EQ(card.deleteFile("all"), kCardReady);
  card.getFreeBlocks(bytes, entries);
  EXPECT_EQ(bytes / int32_t(kBlockSize), reachable);
  ASSERT_EQ(card.createFile("three", 3 * kBlockSize, h), kCardReady);
  ASSERT_EQ(card.deleteFile("three"), kCardReady);
  card.getFreeBlocks(bytes, entries);
  // Deleting has to release the whole three-block chain; freeing just its first block would leave
  // the count two short.
  EXPECT_EQ(bytes / int32_t(kBlockSize), reachable);
  EXPECT_EQ(card.openFile("three", h), kCardNoFile);
}

TEST(CardStatus, IconAndBannerOffsets) {
  File e("status");
  e.m_iconAddress = 0;
  e.m_bannerFlags = 1;
  e.m_iconFmt = 0x0001;
  CardStat s;
  FillCardStat(e, s);
  // The offsets run on from the banner at 0: its palette at 3584, 512 bytes on the first icon at
  // 4096, and 1024 bytes on 5120. Icons 1 to 7 have no image and take up no room, so they share
  // 5120 with the icon palette, whose 512 bytes lead to the data at 5632.
  EXPECT_EQ(s.offsetBanner, 0u);
  EXPECT_EQ(s.offsetBannerTlut, 3584u);
  EXPECT_EQ(s.offsetIcon[0], 4096u);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(s.offsetIcon[i], 5120u);
  EXPECT_EQ(s.offsetIconTlut, 5120u);
  EXPECT_EQ(s.offsetData, 5632u);
  // All ones means there are no images, so the data starts right after the 64-byte comment: 100 +
  // 64 = 164.
  e.m_iconAddress = 0xFFFFFFFF;
  e.m_commentAddr = 100;
  FillCardStat(e, s);
  EXPECT_EQ(s.offsetBanner, 0xFFFFFFFFu);
  EXPECT_EQ(s.offsetData, 164u);
}

TEST(CardGci, FileNamesAreEscapedToStayInTheFolder) {
  const struct { const char* name; const char* file; } cases[] = {
      {"save01", "4W-GZ9E-save01.gci"},
      {"../../etc/x", "4W-GZ9E-..%2F..%2Fetc%2Fx.gci"},
      {"a\\b%c", "4W-GZ9E-a%5Cb%25c.gci"},
      {"line\nbreak", "4W-GZ9E-line%0Abreak.gci"},
  };
  // Separators and control characters become %XX. '%' is escaped as well, so that a name already
  // containing "%2F" cannot end up on the same file as one containing '/'.
  for (const auto& c : cases) EXPECT_EQ(GciFileName("4W", "GZ9E", c.name), c.file);
  // A dot is escaped only at the start of the file name, where it would hide the file; the ".."
  // above comes after the codes and stays.
  EXPECT_EQ(GciFileName(".x", "GZ9E", "n"), "%2Ex-GZ9E-n.gci");
}

TEST(CardGci, CreateWriteReopenRead) {
  TempDir dir;
  const std::string save = Pattern(8192, 3);
  {
    CardGciFolder card;
    // The folder does not exist yet, so open reports failure, and format then sets the card up
    // there.
    EXPECT_FALSE(card.open(dir.path / "Card A"));
    card.format(SlotA, Card2043Blocks, ASCII);
    // The codes have to be set before createFile, which builds the file name from them.
    card.InitCard("GZ9E", "4W");
    FileHandle h;
    int32_t before, bytes, entries;
    card.getFreeBlocks(before, entries);
    ASSERT_EQ(card.createFile("tarvik01", save.size(), h), kCardReady);
    card.getFreeBlocks(bytes, entries);
    EXPECT_EQ(bytes, before - int32_t(kBlockSize));
    ASSERT_EQ(card.fileWrite(h, save.data(), save.size()), kCardReady);
    EXPECT_EQ(h.offset, 0);  // not advanced
    ASSERT_EQ(card.renameFile("tarvik01", "tarvik02"), kCardReady);
    card.commit();
    card.close();
    card.getFreeBlocks(bytes, entries);
    // A closed card lists no files and so counts everything as free, though the save is still on
    // disk.
    EXPECT_EQ(bytes, before);
    EXPECT_EQ(entries, 127);
  }
  fs::path file = dir.path / "Card A" / "4W-GZ9E-tarvik01.gci";
  ASSERT_TRUE(fs::exists(file));  // a rename keeps the file name
  auto f = Read("gci", file);
  // A 64-byte header and one block of 8192 bytes.
  EXPECT_EQ(f["size"], "8256");
  EXPECT_EQ(f["blocks"], "1");
  EXPECT_EQ(f["name"], "tarvik02");
  EXPECT_EQ(f["game"], "GZ9E");
  EXPECT_EQ(f["maker"], "4W");
  EXPECT_EQ(f["data"], Hex(save));

  CardGciFolder card;
  ASSERT_TRUE(card.open(dir.path / "Card A"));
  card.InitCard("GZ9E", "4W");
  FileHandle h;
  CardStat st{};
  EXPECT_EQ(card.getStatus(0, st), kCardNoFile);  // loaded but not open
  ASSERT_EQ(card.openFile("tarvik02", h), kCardReady);
  ASSERT_EQ(card.getStatus(h.index, st), kCardReady);
  std::string a(16, '\0'), b(16, '\0');
  ASSERT_EQ(card.fileRead(h, a.data(), a.size()), kCardReady);
  ASSERT_EQ(card.fileRead(h, b.data(), b.size()), kCardReady);
  EXPECT_EQ(a, save.substr(0, 16));
  // The folder's reads do not move the handle, so both calls return the first 16 bytes.
  EXPECT_EQ(a, b);
}

TEST(CardGci, LoadsOnlyLowerCaseGciFilesAndFormatKeepsThem) {
  TempDir dir;
  {
    CardGciFolder card;
    card.open(dir.path);
    card.InitCard("GZ9E", "4W");
    FileHandle h;
    ASSERT_EQ(card.createFile("real", 10, h), kCardReady);
  }
  // A valid save under another extension, so that only the upper-case ending can be the reason it
  // is not loaded.
  fs::copy_file(dir.path / "4W-GZ9E-real.gci", dir.path / "4W-GZ9E-upper.GCI");
  std::ofstream(dir.path / "notes.txt") << "text";
  CardGciFolder card;
  ASSERT_TRUE(card.open(dir.path));
  EXPECT_EQ(card.files().size(), 1u);
  // Formatting a folder must not delete the player's files, unlike a raw image, whose contents it
  // replaces.
  card.format(SlotA, Card2043Blocks, ASCII);
  EXPECT_TRUE(fs::exists(dir.path / "4W-GZ9E-real.gci"));
}

TEST(CardGci, CreatingAnExistingSaveFailsAndKeepsIt) {
  TempDir dir;
  CardGciFolder card;
  card.open(dir.path);
  card.InitCard("GZ9E", "4W");
  FileHandle h;
  ASSERT_EQ(card.createFile("slot", 16, h), kCardReady);
  const std::string data = "precious-player-data";
  ASSERT_EQ(card.fileWrite(h, data.data(), data.size()), kCardReady);
  EXPECT_EQ(card.createFile("slot", 16, h), kCardExists);
  // A card whose list does not hold the save (renamed in memory) still finds the file on disk.
  ASSERT_EQ(card.renameFile("slot", "elsewhere"), kCardReady);
  EXPECT_EQ(card.createFile("slot", 16, h), kCardExists);
  // The refused creates must not have touched the file either: its first 20 bytes are still the
  // ones written.
  EXPECT_EQ(Read("gci", dir.path / "4W-GZ9E-slot.gci")["data"].substr(0, data.size() * 2), Hex(data));
  EXPECT_EQ(card.createFile(std::string(33, 'x').c_str(), 1, h), kCardNameTooLong);
}

TEST(CardGci, KilledDuringSavesLeavesAWholeSave) {
  TempDir dir;
  {
    CardGciFolder card;
    card.open(dir.path);
    card.InitCard("GZ9E", "4W");
    FileHandle h;
    ASSERT_EQ(card.createFile("atomic", 4 * kBlockSize, h), kCardReady);
  }
  for (int round = 0; round < 5; ++round) {
    pid_t pid = fork();
    if (pid == 0) {
      CardGciFolder card;
      card.open(dir.path);
      card.InitCard("GZ9E", "4W");
      FileHandle h;
      // _exit ends the child at once, without running GoogleTest or the parent's exit handlers a
      // second time.
      if (card.openFile("atomic", h) != kCardReady) _exit(3);
      for (unsigned v = 1;; ++v) {
        // Each version is a single repeated byte, so a mixture of two versions shows as two
        // different values in the file.
        std::string block(4 * kBlockSize, char(v & 0xFF));
        card.fileWrite(h, block.data(), block.size());
      }
    }
    // The wait grows from 20 to 48 ms over the rounds, so that the kill lands at different points
    // of a save.
    usleep(20000 + round * 7000);
    kill(pid, SIGKILL);
    int status;
    // The child must be gone before the file is read; waiting also reaps it.
    waitpid(pid, &status, 0);
    std::ifstream in(dir.path / "4W-GZ9E-atomic.gci", std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(content.size(), 64 + 4 * kBlockSize);
    const char first = content[64];
    // The check starts behind the 64-byte header and does not ask which version survived: a kill
    // before the first write leaves the previous save, which is whole too.
    EXPECT_EQ(content.find_first_not_of(first, 64), std::string::npos) << "torn save in round " << round;
  }
}

TEST(CardRaw, DamagedEntriesNeverReachTheSystemBlocks) {
  TempDir dir;
  fs::path image = dir.path / "card.raw";
  {
    CardRawFile card = FormattedRaw(image);
    FileHandle h;
    ASSERT_EQ(card.createFile("victim", 100, h), kCardReady);
    card.commit();
  }
  // Point the entry's first block at block 1 (directory copy 0) in both copies.
  for (uint32_t dirOffset : {0x2000u, 0x4000u}) {
    std::fstream io(image, std::ios::in | std::ios::out | std::ios::binary);
    // The entry is the first in its copy, and its first block is a big-endian halfword at 0x36, so
    // the two bytes 00 01 make it block 1.
    io.seekp(dirOffset + 0x36);
    io.put('\0');
    io.put('\x01');
  }
  const std::string before = ReadFile(image).substr(0, 0xA000);
  CardRawFile card;
  card.InitCard("GZ9E", "4W");
  ASSERT_TRUE(card.open(image));
  FileHandle h;
  ASSERT_EQ(card.openFile("victim", h), kCardReady);
  const std::string junk(64, 'J');
  // Opening by name still works; the transfer is what checks the block number and refuses one
  // among the five system blocks. Without that check the junk would land in directory copy 0.
  EXPECT_EQ(card.fileWrite(h, junk.data(), junk.size()), kCardNoFile);
  std::string back(64, '\0');
  EXPECT_EQ(card.fileRead(h, back.data(), back.size()), kCardNoFile);
  card.close();
  // The checksums of the copies changed when the entry was patched by hand; the
  // system blocks themselves were not written by the transfer.
  EXPECT_EQ(ReadFile(image).substr(0x2000, 0x8000).find(junk), std::string::npos);
  EXPECT_EQ(before.substr(0x2000, 0x2000).find(junk), std::string::npos);
}

// Game and maker codes over both backends: a whole code is taken, a short or
// long one is ignored, and a null one clears the raw image's code but leaves
// the folder's.
TEST(CardCodes, WholeCodesAreTakenAndNullFollowsEachBackendsRule) {
  struct Row {
    const char* what;
    const char* game;
    const char* maker;
    const char* rawGame;  // null: no current code
    const char* rawMaker;
    const char* folderGame;
    const char* folderMaker;
  };
  const Row rows[] = {
      {"full", "ABCD", "XY", "ABCD", "XY", "ABCD", "XY"},
      {"short", "ABC", "X", "GZ9E", "4W", "GZ9E", "4W"},
      {"long", "ABCDE", "XYZ", "GZ9E", "4W", "GZ9E", "4W"},
      {"empty", "", "", "GZ9E", "4W", "GZ9E", "4W"},
      {"null", nullptr, nullptr, nullptr, nullptr, "GZ9E", "4W"},
  };
  const auto same = [](const char* got, const char* want) {
    // A null expectation matches only a null code, and a null result is caught before strcmp could
    // read it.
    return want ? got && std::strcmp(got, want) == 0 : got == nullptr;
  };
  for (const Row& r : rows) {
    CardRawFile raw;
    CardGciFolder folder;
    ICard* cards[] = {&raw, &folder};
    for (ICard* card : cards) {
      // Whole codes are set first, so that an ignored call shows as GZ9E and 4W and differs from a
      // cleared code.
      card->InitCard("GZ9E", "4W");
      card->setCurrentGame(r.game);
      card->setCurrentMaker(r.maker);
    }
    EXPECT_TRUE(same(raw.getCurrentGame(), r.rawGame)) << r.what;
    EXPECT_TRUE(same(raw.getCurrentMaker(), r.rawMaker)) << r.what;
    EXPECT_TRUE(same(folder.getCurrentGame(), r.folderGame)) << r.what;
    EXPECT_TRUE(same(folder.getCurrentMaker(), r.folderMaker)) << r.what;

    // InitCard takes whole codes only and never clears.
    CardRawFile rawInit;
    CardGciFolder folderInit;
    ICard* fresh[] = {&rawInit, &folderInit};
    for (ICard* card : fresh) {
      card->InitCard("GZ9E", "4W");
      card->InitCard(r.game, r.maker);
      // Only the game code's length is looked at, for both expectations. That holds because no row
      // mixes a whole code with a partial one; such a row would need a flag for each.
      const bool full = r.game && std::strlen(r.game) == 4;
      EXPECT_TRUE(same(card->getCurrentGame(), full ? r.game : "GZ9E")) << r.what;
      EXPECT_TRUE(same(card->getCurrentMaker(), full ? r.maker : "4W")) << r.what;
    }
  }
}
