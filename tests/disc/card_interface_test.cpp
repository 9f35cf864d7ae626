/*
 * Drives the card layer's C-style calls against a real temporary folder, from resolving slot paths
 * through creating, writing and reading a save to callbacks and finding Dolphin's own cards. The
 * layer keeps its load type, base path and open cards between calls, so the fixture shuts it down
 * before and after each test that uses it. Load type and base path are set before CARDInit, which
 * opens or creates the cards they describe. Callback records into two globals, which a test resets
 * before it counts.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/disc/card/card_interface.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using namespace halden::card;

namespace {

struct CardLayer : ::testing::Test {
  fs::path base;
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so the template has to be a writable array rather than
    // a string literal.
    char tmpl[] = "/tmp/corvath-cardif-XXXXXX";
    base = mkdtemp(tmpl);
    ShutdownCards();
  }
  void TearDown() override {
    // The cards go down before their folder is removed, so that nothing they still hold refers to
    // deleted files.
    ShutdownCards();
    fs::remove_all(base);
  }
};

int g_calls = 0;
// 1 is not a result any of these tests expects, so a callback that did not run cannot pass for one
// that did.
int32_t g_lastResult = 1;
void Callback(int32_t, int32_t result) {
  ++g_calls;
  g_lastResult = result;
}

}  // namespace

TEST_F(CardLayer, SlotPathsBelowABaseFolder) {
  EXPECT_EQ(GetCardFullPath(base, 0), base / "USA" / "Card A");
  EXPECT_EQ(GetCardFullPath(base, 1), base / "USA" / "Card B");
  // Load type 0 switches from a folder per slot to one raw image per slot, directly below the same
  // base.
  CARDSetLoadType(0);
  EXPECT_EQ(GetCardFullPath(base, 0), base / "MemoryCardA.USA.raw");
  EXPECT_EQ(GetCardFullPath(base, 1), base / "MemoryCardB.USA.raw");
  // No base gives an empty path, not one relative to the working directory.
  EXPECT_EQ(GetCardFullPath({}, 0), fs::path());
}

TEST_F(CardLayer, BasePathNamingAFileUsesItsFolder) {
  std::ofstream(base / "Config.toml") << "x";
  CARDSetBasePath((base / "Config.toml").c_str(), 2);
  EXPECT_EQ(CardPath(0), base / "USA" / "Card A");
  CARDSetBasePath(base.c_str(), 1);
  EXPECT_EQ(CardPath(1), base / "USA" / "Card B");
}

TEST_F(CardLayer, FirstRunCreatesSlotAOnlyAndSavesRoundTrip) {
  CARDSetBasePath(base.c_str(), 2);
  CARDInit("GZ9E", "4W");
  EXPECT_TRUE(fs::is_directory(base / "USA" / "Card A"));
  EXPECT_FALSE(fs::exists(base / "USA" / "Card B"));
  EXPECT_EQ(CARDProbe(0), 1);
  EXPECT_EQ(CARDProbe(1), 0);
  // Like every call, a probe of a channel other than 0 or 1 is a fatal error, not "no card".
  EXPECT_EQ(CARDProbe(2), kCardFatal);
  EXPECT_EQ(CARDProbe(-1), kCardFatal);
  int32_t sector = 0;
  EXPECT_EQ(CARDGetSectorSize(0, &sector), kCardReady);
  EXPECT_EQ(sector, 8192);
  EXPECT_EQ(CARDGetCurrentMode(0), kCardNoCard);
  EXPECT_EQ(CARDGetCurrentMode(2), kCardFatal);
  EXPECT_EQ(CARDCheck(3), kCardFatal);
  // A present card checks as ready whether or not a callback is given.
  EXPECT_EQ(CARDCheckAsync(0, nullptr), kCardReady);
  g_calls = 0;
  g_lastResult = 1;
  EXPECT_EQ(CARDCheckAsync(0, Callback), kCardReady);
  // The callback has already run when the call returns; nothing has to be pumped.
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(g_lastResult, kCardReady);

  CARDFileInfo info{};
  ASSERT_EQ(CARDCreate(0, "tarvik", 8192, &info), kCardReady);
  const std::string data = "velquor-save";
  ASSERT_EQ(CARDWrite(&info, data.data(), int32_t(data.size()), 16), kCardReady);
  // Taken after the write and before the read, so the comparison below covers the read alone.
  CARDFileInfo before = info;
  std::string back(data.size(), '\0');
  ASSERT_EQ(CARDRead(&info, back.data(), int32_t(back.size()), 16), kCardReady);
  EXPECT_EQ(back, data);
  EXPECT_EQ(std::memcmp(&before, &info, sizeof info), 0);  // the record is not advanced
  EXPECT_TRUE(fs::exists(base / "USA" / "Card A" / "4W-GZ9E-tarvik.gci"));
  CARDStat st{};
  ASSERT_EQ(CARDGetStatus(0, info.fileNo, &st), kCardReady);
  EXPECT_EQ(std::string(st.fileName), "tarvik");
  EXPECT_EQ(st.length, 8192u);
  EXPECT_EQ(CARDClose(&info), kCardReady);
}

// The calls the layer accepts without carrying them out: a channel other than
// 0 or 1 is fatal as for every call; otherwise ready, with nothing written and
// no callback.
TEST_F(CardLayer, AcceptedCallsCheckOnlyTheChannel) {
  CARDSetBasePath(base.c_str(), 2);
  CARDInit("GZ9E", "4W");
  // Non-zero fill values, so that clearing an output shows up as well as storing into it.
  uint8_t attributes = 0xAA;
  uint16_t size = 0xBBBB;
  uint8_t entry[64];
  std::memset(entry, 0xCC, sizeof entry);
  struct Case {
    const char* name;
    int32_t (*call)(int32_t chan, uint8_t* attributes, uint16_t* size, uint8_t* entry);
  };
  // Each lambda fits one call to the common signature and ignores the outputs that call does not
  // take.
  const Case cases[] = {
      {"CARDGetAttributes", [](int32_t c, uint8_t* a, uint16_t*, uint8_t*) { return CARDGetAttributes(c, 0, a); }},
      {"CARDGetMemSize", [](int32_t c, uint8_t*, uint16_t* s, uint8_t*) { return CARDGetMemSize(c, s); }},
      {"__CARDGetStatusEx", [](int32_t c, uint8_t*, uint16_t*, uint8_t* e) { return __CARDGetStatusEx(c, 0, e); }},
      {"CARDSetAttributes", [](int32_t c, uint8_t*, uint16_t*, uint8_t*) { return CARDSetAttributes(c, 0, 0x40); }},
      {"CARDSetAttributesAsync",
       [](int32_t c, uint8_t*, uint16_t*, uint8_t*) { return CARDSetAttributesAsync(c, 0, 0x40, Callback); }},
      {"__CARDSetStatusEx", [](int32_t c, uint8_t*, uint16_t*, uint8_t* e) { return __CARDSetStatusEx(c, 0, e); }},
  };
  g_calls = 0;
  for (const Case& c : cases) {
    for (int32_t chan : {0, 1}) EXPECT_EQ(c.call(chan, &attributes, &size, entry), kCardReady) << c.name << chan;
    EXPECT_EQ(c.call(2, &attributes, &size, entry), kCardFatal) << c.name;
    EXPECT_EQ(c.call(-1, &attributes, &size, entry), kCardFatal) << c.name;
  }
  EXPECT_EQ(g_calls, 0);
  EXPECT_EQ(attributes, 0xAA);
  EXPECT_EQ(size, 0xBBBB);
  for (uint8_t b : entry) EXPECT_EQ(b, 0xCC);
}

// The status helpers copy the whole 108-byte record, icon offsets included.
TEST(CardStatusCopies, EveryByteOfTheRecord) {
  static_assert(sizeof(CardStat) == 108);
  CardStat from;
  auto* bytes = reinterpret_cast<uint8_t*>(&from);
  // The step 7 is odd, so values repeat only after 256 bytes and all 108 differ: 3, 10, 17, and
  // after 255 at i = 36 comes 6. A shifted or skipped field therefore cannot match by chance.
  for (size_t i = 0; i < sizeof from; ++i) bytes[i] = uint8_t(i * 7 + 3);
  CARDStat c;
  std::memset(&c, 0, sizeof c);
  CopyMirelStatsToDolphin(from, &c);
  EXPECT_EQ(std::memcmp(&c, &from, sizeof c), 0);
  CardStat back;
  std::memset(&back, 0, sizeof back);
  // The arguments are the other way round here: the destination comes first, by reference.
  CopyDolphinStatsToMirel(back, &c);
  EXPECT_EQ(std::memcmp(&back, &from, sizeof back), 0);
}

TEST_F(CardLayer, MissingRawImageCallbacks) {
  CARDSetLoadType(0);
  CARDSetBasePath(base.c_str(), 2);
  CARDInit("GZ9E", "4W");
  ASSERT_TRUE(fs::exists(base / "MemoryCardA.USA.raw"));
  // The image is created at full size: 2048 blocks of 8192 bytes.
  EXPECT_EQ(fs::file_size(base / "MemoryCardA.USA.raw"), 16u * 1024 * 1024);
  g_calls = 0;
  // Without a card the two calls differ: a check only returns the result, while a format also
  // hands it to the callback.
  EXPECT_EQ(CARDCheckAsync(1, Callback), kCardNoCard);
  EXPECT_EQ(g_calls, 0);
  EXPECT_EQ(CARDFormatAsync(1, Callback), kCardNoCard);
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(g_lastResult, kCardNoCard);
  EXPECT_EQ(CARDCheck(0), kCardReady);
}

TEST_F(CardLayer, AnImageThatFailsToOpenIsNeverFormatted) {
  CARDSetLoadType(0);
  CARDSetBasePath(base.c_str(), 2);
  const fs::path image = base / "MemoryCardA.USA.raw";
  std::ofstream(image) << "not a card, but the player's file";
  fs::permissions(image, fs::perms::none);
  // Run in a child process, so that a crash or exit during CARDInit becomes an exit code to check
  // and the permissions are still restored.
  auto r = corvath::testing::RunInChild([&] {
    CARDInit("GZ9E", "4W");
    return 0;
  });
  fs::permissions(image, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::ifstream in(image);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Root can open a file without permissions; then it loads (as garbage) and stays untouched too.
  EXPECT_EQ(content, "not a card, but the player's file");
}

TEST_F(CardLayer, DolphinCardsAreFoundInTheXdgDataFolder) {
  const fs::path data = base / "xdg";
  fs::create_directories(data / "dolphin-emu" / "GC" / "USA" / "Card A");
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  EXPECT_EQ(ResolveDolphinCardPath(SlotA, "USA", true), (data / "dolphin-emu/GC/USA/Card A").string());
  // Slot B has no folder, so the answer is an empty string, not the path where a card would be.
  EXPECT_EQ(ResolveDolphinCardPath(SlotB, "USA", true), "");
  // HOME moves into the temporary folder too, so the fallback to .dolphin-emu cannot find the real
  // cards of whoever runs the test.
  setenv("HOME", base.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  fs::create_directories(base / ".dolphin-emu" / "GC");
  // An empty file is enough: the lookup asks whether the image exists, not whether it is valid.
  std::ofstream(base / ".dolphin-emu" / "GC" / "MemoryCardB.USA.raw") << "";
  EXPECT_EQ(ResolveDolphinCardPath(SlotB, "USA", false), (base / ".dolphin-emu/GC/MemoryCardB.USA.raw").string());
}
