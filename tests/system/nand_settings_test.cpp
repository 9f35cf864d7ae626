// The console settings file against a python3 encoder and decoder written from
// the format, invalid files left alone, and concurrent creators.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "runtime/system/nand_settings.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using corvath::testing::ReadFile;
using corvath::testing::RunProcess;
using corvath::testing::TempDir;
using corvath::testing::WriteFile;
namespace S = RuntimeNandSettings;

namespace {

std::string Oracle() { return std::string(CORVATH_TEST_SOURCE_ROOT) + "/system/nand_oracle.py"; }

// The text the oracle prints when it decodes a new file: eight lines in this fixed order, ended by
// "\n" alone, while the stored form uses "\r\n".
std::string Lines(const std::string& serial) {
  return "AREA=EUR\nMODEL=RVL-001(EUR)\nDVD=0\nMPCH=0x7FFE\nCODE=LEH\nSERNO=" + serial + "\nVIDEO=PAL\nGAME=EU\n";
}

// A settings file of the given plain lines ("\r\n" ended), scrambled by the python encoder's rules.
std::string Scramble(const std::string& text) {
  // The file is always 256 bytes. Longer text is cut off, and the space after shorter text stays
  // zero and is not scrambled.
  std::string out(256, '\0');
  uint32_t key = S::kScrambleKey;
  for (size_t i = 0; i < text.size() && i < 256; ++i) {
    // Each byte is XORed with the low byte of the key, which then rotates left by one bit:
    // 0x80000001 becomes 0x00000003. XOR undoes itself, so the same sequence of keys decodes the
    // text.
    out[i] = char(uint8_t(text[i]) ^ uint8_t(key));
    key = (key << 1) | (key >> 31);
  }
  return out;
}

}  // namespace

TEST(NandSettings, EncoderAgreesWithTheOracleBothWays) {
  TempDir tmp("corvath-settings");
  // The last three need line feeds before their serial line to avoid a zero byte.
  for (const char* serial : {"123456789", "765432109", "000000005", "000039596", "000079191", "000229652"}) {
    SCOPED_TRACE(serial);
    // A text byte equal to the key's low byte at its position would scramble to zero. Extra line
    // feeds move the serial line along the key sequence until that no longer happens.
    const auto ours = S::EncodeNew(serial);
    ASSERT_TRUE(ours);
    const fs::path theirs = tmp.path / "theirs.txt";
    ASSERT_EQ(RunProcess({"python3", Oracle(), "encode", serial, theirs.string()}).exitCode, 0);
    EXPECT_EQ(ReadFile(theirs), std::string(ours->begin(), ours->end()));
    // No scrambled text byte is zero; only zeros follow the text.
    const auto firstZero = std::find(ours->begin(), ours->end(), uint8_t(0));
    // The 8 stands for the carriage returns, one per line: with a nine-digit serial, 89 bytes
    // become 97. This is a lower bound because some serials need extra line feeds.
    EXPECT_GE(size_t(firstZero - ours->begin()), Lines(serial).size() + 8);
    EXPECT_TRUE(std::all_of(firstZero, ours->end(), [](uint8_t b) { return b == 0; }));

    const fs::path root = tmp.path / serial;
    WriteFile(S::FilePath(root), std::string(ours->begin(), ours->end()));
    auto decoded = RunProcess({"python3", Oracle(), "decode", S::FilePath(root).string()});
    EXPECT_EQ(decoded.out, Lines(serial));
    const auto map = S::Read(root);
    ASSERT_TRUE(map);
    // Eight keys, also for the serials with extra line feeds, so the padding does not turn into
    // entries.
    EXPECT_EQ(map->size(), 8u);
    EXPECT_EQ(map->at("SERNO"), serial);
    EXPECT_EQ(map->at("MODEL"), "RVL-001(EUR)");
    EXPECT_TRUE(S::HasIdentity(*map));
  }
}

TEST(NandSettings, SerialsAndIdentityLimits) {
  // The serial is the last nine digits of the clock in seconds, and leading zeros are kept:
  // 1000000005 gives "000000005".
  EXPECT_EQ(S::GenerateSerial(1765432109), "765432109");
  EXPECT_EQ(S::GenerateSerial(1000000005), "000000005");
  // A clock before 1970 gives no serial, and EncodeNew refuses the empty string, so a bad clock
  // cannot end up in a file.
  EXPECT_EQ(S::GenerateSerial(-1), "");
  EXPECT_FALSE(S::EncodeNew(S::GenerateSerial(3000000000)));  // nine zeros
  EXPECT_FALSE(S::EncodeNew(""));

  const S::Map good = {{"SERNO", "1"}, {"CODE", "LEH"}, {"AREA", "EUR"}, {"GAME", "EU"}};
  EXPECT_TRUE(S::HasIdentity(good));
  struct Case {
    const char* key;
    const char* value;
  } bad[] = {{"SERNO", "000000000"}, {"SERNO", "1234567890"}, {"SERNO", "12a"}, {"SERNO", ""},
             {"GAME", "EUR"},        {"GAME", ""},           {"AREA", "EURO"}, {"CODE", "LEHXYZ"}};
  // Each case spoils one field of a map that is otherwise accepted, so a refusal can only come
  // from that field.
  for (const Case& c : bad) {
    S::Map m = good;
    m[c.key] = c.value;
    EXPECT_FALSE(S::HasIdentity(m)) << c.key << "=" << c.value;
  }
  for (const char* key : {"SERNO", "CODE", "AREA", "GAME"}) {
    S::Map m = good;
    m.erase(key);
    EXPECT_FALSE(S::HasIdentity(m)) << key;
  }
  // The first value of a key wins; lines without a key are skipped.
  const std::string text = Scramble("=x\r\nnoequals\r\nSERNO=42\r\nSERNO=43\r\nCODE=A\r\nAREA=B\r\nGAME=C\r\n");
  // Seven lines leave four entries: "=x" and "noequals" have no key, and SERNO=43 comes after
  // SERNO=42.
  const S::Map read = S::Decode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  EXPECT_EQ(read.size(), 4u);
  EXPECT_EQ(read.at("SERNO"), "42");
}

TEST(NandSettings, EnsureCreatesOnceAndLeavesInvalidFilesAlone) {
  TempDir tmp("corvath-settings");
  std::string message;
  ASSERT_TRUE(S::Ensure(tmp.path / "new", message, 1765432109)) << message;
  const std::string made = ReadFile(S::FilePath(tmp.path / "new"));
  EXPECT_EQ(S::Read(tmp.path / "new")->at("SERNO"), "765432109");
  // This clock would give the serial 000000005, so unchanged bytes prove that the existing file
  // was kept and not written again.
  ASSERT_TRUE(S::Ensure(tmp.path / "new", message, 1000000005)) << message;
  EXPECT_EQ(ReadFile(S::FilePath(tmp.path / "new")), made);
  for (const auto& e : fs::directory_iterator(S::FilePath(tmp.path / "new").parent_path()))
    EXPECT_EQ(e.path().filename(), "setting.txt");  // no scratch folder left behind

  const std::string valid = made;
  const struct {
    const char* name;
    std::string bytes;
  } invalid[] = {
      {"short", valid.substr(0, 255)},
      {"zero-serial", Scramble("SERNO=000000000\r\nCODE=LEH\r\nAREA=EUR\r\nGAME=EU\r\n")},
      {"long-game", Scramble("SERNO=1\r\nCODE=LEH\r\nAREA=EUR\r\nGAME=EUR\r\n")},
      {"garbage", std::string(256, '\x55')},
  };
  // Whatever is wrong with the file, whether its length, its identity or its content, Ensure must
  // report failure and leave the bytes as they were, since replacing them would lose the console's
  // identity.
  for (const auto& c : invalid) {
    const fs::path root = tmp.path / c.name;
    WriteFile(S::FilePath(root), c.bytes);
    // Cleared so that text from an earlier pass cannot satisfy the check below.
    message.clear();
    EXPECT_FALSE(S::Ensure(root, message, 1765432109)) << c.name;
    EXPECT_EQ(message, "Existing NAND setting.txt is unreadable or invalid; restore it from this console's backup");
    EXPECT_EQ(ReadFile(S::FilePath(root)), c.bytes) << c.name;
  }
  // A folder in its place counts as something there.
  fs::create_directories(S::FilePath(tmp.path / "folder"));
  EXPECT_FALSE(S::Ensure(tmp.path / "folder", message, 1765432109));
  EXPECT_TRUE(fs::is_directory(S::FilePath(tmp.path / "folder")));

  // A negative clock gives no serial and 3000000000 gives nine zeros; both are refused before a
  // file appears, which is why the two passes can share one root.
  for (int64_t clock : {int64_t(-5), int64_t(3000000000)}) {
    EXPECT_FALSE(S::Ensure(tmp.path / "clock", message, clock));
    EXPECT_EQ(message, "Cannot initialize NAND settings: invalid system clock");
    EXPECT_FALSE(fs::exists(S::FilePath(tmp.path / "clock")));
  }
}

TEST(NandSettings, ConcurrentCreatorsEndWithTheSameFile) {
  for (int round = 0; round < 5; ++round) {
    TempDir tmp("corvath-settings-race");
    // The pipe is the starting signal: both children block in read until the parent has forked
    // them both, which brings their calls to Ensure close together.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
      children[i] = fork();
      if (children[i] == 0) {
        char c;
        // With its own write end closed, a child sees end of file if the parent goes away, and
        // exits with 3 instead of waiting for good.
        close(go[1]);
        if (read(go[0], &c, 1) != 1) _exit(3);
        std::string message;
        // Different clocks, so the two writers' files differ.
        const bool ok = S::Ensure(tmp.path, message, 1700000001 + i);
        // Records what this child finds as soon as Ensure returns. A child that lost the race must
        // already see the winner's complete file.
        WriteFile(tmp.path / ("seen-" + std::to_string(i)), ReadFile(S::FilePath(tmp.path)));
        // _exit ends the child at once, so it neither runs the destructor of its copy of TempDir,
        // which would delete the folder the others still use, nor goes on with the remaining
        // tests.
        _exit(ok ? 0 : 1);
      }
    }
    close(go[0]);
    // One byte for each child, as each reads exactly one.
    ASSERT_EQ(write(go[1], "gg", 2), 2);
    close(go[1]);
    for (pid_t pid : children) {
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Both records must equal the final file, so neither child saw a partial file or one that was
    // replaced later.
    EXPECT_EQ(ReadFile(tmp.path / "seen-0"), ReadFile(S::FilePath(tmp.path)));
    EXPECT_EQ(ReadFile(tmp.path / "seen-1"), ReadFile(S::FilePath(tmp.path)));
    const auto map = S::Read(tmp.path);
    ASSERT_TRUE(map);
    // Either child may win: the clocks 1700000001 and 1700000002 give these two serials.
    EXPECT_TRUE(map->at("SERNO") == "700000001" || map->at("SERNO") == "700000002") << map->at("SERNO");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(S::FilePath(tmp.path).parent_path())) ++entries;
    // Only the settings file may remain, so the losing child has to clear away its scratch files
    // too.
    EXPECT_EQ(entries, 1u);
  }
}
