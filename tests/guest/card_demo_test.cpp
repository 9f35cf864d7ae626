// ostrevan-example saves to slot A and finds the save again in the next run;
// the .gci file is checked with an independent reader of the format.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "tests/support/process.h"

namespace fs = std::filesystem;
using corvath::testing::RunProcess;

// Runs the example guest twice with the same private home folder and expects the second run to
// open the save that the first one created. The folder of the memory card is then taken from the
// second run's log, and the save file in it goes to a separate Python reader whose key=value lines
// are compared field by field. The order matters: the counter in the file is 2 only after both
// runs.
TEST(ExampleGuestMemcard, SaveSurvivesAcrossRuns) {
  // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/corvath-memcard-XXXXXX";
  const fs::path home = mkdtemp(tmpl);
  const std::vector<std::string> env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                        "XDG_DATA_HOME=" + (home / ".local/share").string(), "RUNTIME_NO_POPUP=1"};
  auto first = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, env);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_NE(first.out.find("[guest] card: created save tarvik_save (8192 bytes), previous run 0, write 0"),
            std::string::npos)
      << first.out;
  auto second = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, env);
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_NE(second.out.find("[guest] card: opened save tarvik_save (8192 bytes), previous run 1, write 0"),
            std::string::npos)
      << second.out;

  const std::string marker = "[os] [card] memory card folder: ";
  const size_t at = second.err.find(marker);
  ASSERT_NE(at, std::string::npos) << second.err;
  // The length is the line end minus the start of the path, which leaves the rest of the log out.
  const fs::path folder = second.err.substr(at + marker.size(), second.err.find('\n', at) - at - marker.size());
  EXPECT_EQ(folder.filename(), "MemoryCard");
  EXPECT_EQ(folder.parent_path().filename(), "Saves");
  const fs::path gci = folder / "USA" / "Card A" / "4W-GZ9E-tarvik_save.gci";
  ASSERT_TRUE(fs::exists(gci)) << gci;

  auto reader = RunProcess({"python3", std::string(CORVATH_TEST_SOURCE_ROOT) + "/disc/card_reader.py", "gci", gci.string()});
  ASSERT_EQ(reader.exitCode, 0) << reader.err;
  std::map<std::string, std::string> f;
  std::istringstream lines(reader.out);
  for (std::string line; std::getline(lines, line);)
    if (auto eq = line.find('='); eq != std::string::npos) f[line.substr(0, eq)] = line.substr(eq + 1);
  // The 8192 bytes of the save plus the 64-byte GCI header make 8256. A key the reader did not
  // print reads as an empty string here and fails its comparison.
  EXPECT_EQ(f["size"], "8256");
  EXPECT_EQ(f["blocks"], "1");
  EXPECT_EQ(f["name"], "tarvik_save");
  EXPECT_EQ(f["game"], "GZ9E");
  EXPECT_EQ(f["maker"], "4W");
  // Run counter 2, then "Velquor save, run 2".
  EXPECT_EQ(f["data"].substr(0, 8 + 38), "00000002" + std::string("56656c71756f7220736176652c2072756e2032"));
  fs::remove_all(home);
}
