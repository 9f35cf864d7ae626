// A missing or wrong disc folder ends the process with the DVD root report.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "runtime/core/contract.h"
#include "runtime/core/memory.h"
#include "runtime/core/system_bridge.h"
#include "runtime/disc/dvd_replacements.h"
#include "tests/support/process.h"

// Room for 64 hex digits and the closing NUL.
const char kLogicDolSha256[65] = "0000000000000000000000000000000000000000000000000000000000000000";
const uint32_t kExpectedLogicAllocCallWord = 0;
const uint32_t kExpectedLogicFreeCallWord = 0;

namespace fs = std::filesystem;
using corvath::testing::RunInChild;

TEST(DvdRoot, UnsetOrNotExtractedFailsWithExitCodeOne) {
  Memory::Init(Memory::Config::WiiDefaults());
  // DVDInit_8015EA1C is expected to end the process, so it runs in a child. If it came back, the
  // child would return 0 and the exit code check would fail.
  auto unset = RunInChild([] {
    DVDInit_8015EA1C();
    return 0;
  });
  EXPECT_EQ(unset.exitCode, 1);
  EXPECT_NE(unset.err.find("[dvd] ERROR: No DVD root is configured\n[dvd] Set [paths] dvd_root in Config.toml"),
            std::string::npos)
      << unset.err;
  EXPECT_NE(unset.err.find("DVD data is unavailable"), std::string::npos) << unset.err;
  // With no root set there is no path to show, so the report must leave that line out.
  EXPECT_EQ(unset.err.find("Path: "), std::string::npos) << unset.err;

  char tmpl[] = "/tmp/corvath-dvdroot-XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  // The entry exists by name, so a check for mere existence would wrongly pass it.
  fs::create_directories(root / "sys" / "fst.bin");  // a folder, not the table
  fs::create_directories(root / "files");
  auto wrong = RunInChild([&] {
    // Set only in the child, so the parent's root setting is untouched.
    SystemBridge::SetDiscRoot(root);
    DVDInit_8015EA1C();
    return 0;
  });
  fs::remove_all(root);
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_NE(wrong.err.find("[dvd] ERROR: Configured DVD root is not an extracted DATA directory: " + root.string()),
            std::string::npos)
      << wrong.err;
  EXPECT_NE(wrong.err.find("Path: " + root.string()), std::string::npos) << wrong.err;
  EXPECT_NE(wrong.err.find("(GZ9E4W revision 0)"), std::string::npos) << wrong.err;
}
