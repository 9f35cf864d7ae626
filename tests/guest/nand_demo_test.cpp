// ostrevan-example saves a record through the NAND replacements it binds and
// reads it back in the next run; the save, the claim file's key and the
// settings file are checked with python3 readers written from the formats.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using corvath::testing::ReadFile;
using corvath::testing::RunProcess;

namespace {

std::string Oracle() { return std::string(CORVATH_TEST_SOURCE_ROOT) + "/system/nand_oracle.py"; }

// Serves both the runtime log and the decoder's output. It yields an empty string when the marker
// is absent, so callers check the result before using it.
std::string LineAfter(const std::string& text, const std::string& marker) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return {};
  const size_t start = at + marker.size();
  return text.substr(start, text.find('\n', start) - start);
}

// The 64-byte record expected from a given run: the text, then zeros. For run 2 the text has 24
// characters, leaving 40 zero bytes.
std::string Record(unsigned run) {
  std::string bytes = "Velquor NAND save, run " + std::to_string(run);
  bytes.resize(64, '\0');
  return bytes;
}

}  // namespace

TEST(ExampleGuestNand, SaveSurvivesAcrossRuns) {
  corvath::testing::TempDir home("corvath-nand-demo");
  std::vector<std::string> env = corvath::testing::HomeEnvironment(home.path);
  env.push_back("RUNTIME_NO_POPUP=1");

  auto first = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, env);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  // On a fresh NAND the create succeeds and the new file is empty, so the asynchronous read
  // delivers 0 bytes and there is no previous text.
  EXPECT_NE(first.out.find("[guest] nand demo: init 0, create 0, open async 0, read async 0, 2 callback(s) [0 0] "
                           "block 0x80268300, previous '', write open 0, write 64, close 0, length 0 (64 bytes), "
                           "move 0, type 0 (1), delete 0\n"),
            std::string::npos)
      << first.out << first.err;

  // The same HOME gives the second run the first run's NAND. Create now returns -6 because the
  // file exists, and the read delivers the 64 bytes saved by run 1.
  auto second = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, env);
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_NE(second.out.find("[guest] nand demo: init 0, create -6, open async 0, read async 64, 2 callback(s) [0 64] "
                            "block 0x80268300, previous 'Velquor NAND save, run 1', write open 0, write 64, close 0, "
                            "length 0 (64 bytes), move 0, type 0 (1), delete 0\n"),
            std::string::npos)
      << second.out << second.err;

  const fs::path root = LineAfter(first.err, "[nand] using managed NAND root: ");
  ASSERT_FALSE(root.empty()) << first.err;
  EXPECT_EQ(root.filename(), "NAND");
  // The folder name is the game ID GZ9E written as ASCII hex.
  const fs::path data = root / "title" / "00010000" / "475a3945" / "data";
  // Run 2 wrote its own record after reading the old one, so the file must now hold the text of
  // run 2.
  EXPECT_EQ(ReadFile(data / "demo" / "velquor.sav"), Record(2));
  // Compares once more with a separate tool, which reads the expected bytes from standard input
  // through the "-" argument.
  auto cmp = RunProcess({"cmp", (data / "demo" / "velquor.sav").string(), "-"}, Record(2));
  EXPECT_EQ(cmp.exitCode, 0) << cmp.out;
  EXPECT_FALSE(fs::exists(data / "demo" / "velquor.sav.nandsafe.tmp"));
  EXPECT_TRUE(fs::is_directory(data / "demo" / "archive"));
  // The guest reported both a move and a delete with result 0, so the archive folder remains but
  // the note does not.
  EXPECT_FALSE(fs::exists(data / "demo" / "archive" / "note.txt"));

  // The first disc claims the shared folder with its key.
  auto key = RunProcess({"python3", Oracle(), "key", EXAMPLE_DISC_PATH});
  ASSERT_EQ(key.exitCode, 0) << key.err;
  const std::string claim = ReadFile(root / ".game");
  // Only the first line of the claim file is compared. The newline cut off by substr is added back
  // because the oracle's output ends with one.
  EXPECT_EQ(claim.substr(0, claim.find('\n')) + "\n", key.out);
  EXPECT_EQ(ReadFile(root / ".tessary_recompiled_managed_nand"), "version=1\n");
  for (const char* seeded : {"shared2/wc24/misc.bin", "shared2/wc24/mbox/wc24send.mbx"})
    EXPECT_TRUE(fs::is_regular_file(root / seeded)) << seeded;

  const fs::path settings = root / "title" / "00000001" / "00000002" / "data" / "setting.txt";
  EXPECT_EQ(fs::file_size(settings), 256u);
  auto decoded = RunProcess({"python3", Oracle(), "decode", settings.string()});
  ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
  // The serial number is not fixed in advance, so it is read from the decoded text, checked for
  // its nine characters and put back into the expected text. The other fields and their order are
  // compared exactly.
  const std::string serial = LineAfter(decoded.out, "SERNO=");
  ASSERT_EQ(serial.size(), 9u) << decoded.out;
  EXPECT_EQ(decoded.out, "AREA=EUR\nMODEL=RVL-001(EUR)\nDVD=0\nMPCH=0x7FFE\nCODE=LEH\nSERNO=" + serial +
                             "\nVIDEO=PAL\nGAME=EU\n");
}
