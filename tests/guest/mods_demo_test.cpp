// Mods reach the example guest's disc reads: a Riivolution patch set under a
// configured overlay root, with its option switched on by the selection file,
// and a mod folder under the user-data folder; a disabled mod is skipped.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using corvath::testing::ReadFile;
using corvath::testing::TempDir;
using corvath::testing::WriteFile;
using corvath::testing::RunProcess;

namespace {



}  // namespace

// Works in three steps: a first run creates the configuration, the test then adds the patch set,
// the mod folders and the overlay root, and a second run must read the replaced files.
TEST(ExampleGuestMods, PatchSetsAndModFoldersReplaceDiscFiles) {
  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/corvath-mods-XXXXXX";
  const fs::path home = mkdtemp(tmpl);
  const std::vector<std::string> env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                        "XDG_DATA_HOME=" + (home / ".local/share").string(), "RUNTIME_NO_POPUP=1"};
  // A first run lays out the user-data folder and its Config.toml.
  auto first = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, env);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const std::string marker = "[os] [card] memory card folder: ";
  const size_t at = first.err.find(marker);
  ASSERT_NE(at, std::string::npos) << first.err;
  // The log names the memory card folder, which lies two levels below the user-data folder, hence
  // the two parent_path calls.
  const fs::path userData =
      fs::path(first.err.substr(at + marker.size(), first.err.find('\n', at) - at - marker.size()))
          .parent_path()
          .parent_path();
  const fs::path config = userData / "Config.toml";
  ASSERT_TRUE(fs::exists(config)) << config;

  const fs::path root = home / "riivo_root";
  WriteFile(root / "riivolution/velquor.xml", R"(<wiidisc version="1">
  <id game="GZ9E"/>
  <options><section name="Main">
    <option name="Greeting"><choice name="Riivolution"><patch id="greet"/></choice></option>
  </section></options>
  <patch id="greet"><file disc="/data/greeting.txt" external="/velquor/{$__gameid}_greeting.txt"/></patch>
</wiidisc>)");
  // The option id joins the section name "Main" and the option name "Greeting". Choices count from
  // 1, so default="1" picks the first one, which applies the patch "greet".
  WriteFile(root / "riivolution/config/GZ9E.xml", R"(<riivolution version="2"><option id="MainGreeting" default="1"/></riivolution>)");
  // The file name carries GZ9, not GZ9E, because {$__gameid} stands for the first three characters
  // of the ID.
  WriteFile(root / "velquor/GZ9_greeting.txt", "Greetings from a patch set\n");
  // The two mods replace the same disc file with contents that cannot be confused: byte i is 255 -
  // i in the enabled mod and 0x77 throughout in the disabled one.
  std::string reversed(256, '\0'), other(256, '\x77');
  for (int i = 0; i < 256; ++i) reversed[size_t(i)] = char(255 - i);
  WriteFile(userData / "mods/a_numbers/files/data/numbers.bin", reversed);
  WriteFile(userData / "mods/b_disabled/files/data/numbers.bin", other);
  WriteFile(userData / "mods/b_disabled/disabled", "");
  std::string text = ReadFile(config);
  const std::string line = "overlay_roots = [\"" + root.string() + "\"]";
  const size_t paths = text.find("[paths]");
  ASSERT_NE(paths, std::string::npos) << text;
  // Inserts right after the [paths] header line, so the key belongs to that table. Appended at the
  // end of the file, it would fall into whichever table comes last.
  text.insert(text.find('\n', paths) + 1, line + "\n");
  WriteFile(config, text);

  auto r = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, env);
  // Cleans up before the checks, since a failing ASSERT would leave the test early. The output is
  // already held in r, and the paths used below serve only as text.
  fs::remove_all(home);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("after the poll (before: 0xFFFFFFFF): Greetings from a patch set\n"), std::string::npos)
      << r.out << r.err;
  std::string slice;
  // Builds the expected hex for file offsets 16 to 47: the first byte is 255 - 16 = 239, "ef", and
  // the last is 255 - 47 = 208, "d0".
  for (int i = 16; i < 48; ++i) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", 255 - i);
    slice += h;
  }
  EXPECT_NE(r.out.find("slice of 32 byte(s): " + slice + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("overlay root (mod): " + (userData / "mods/a_numbers/files").string()), std::string::npos)
      << r.err;
  // The disabled mod must not even be named in the log.
  EXPECT_EQ(r.err.find("b_disabled"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("velquor.xml: 1 active patch(es), 1 mapping(s)"), std::string::npos) << r.err;
}
