// The choice of the NAND root, each in a forked child (the root is chosen once
// per process), and the game save key against a python3 oracle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "runtime/app/runtime_config_file.h"
#include "runtime/core/native_registration.h"
#include "runtime/system/nand_functions.h"
#include "runtime/system/nand_root.h"
#include "runtime/system/nand_settings.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using corvath::testing::ProcessResult;
using corvath::testing::ReadFile;
using corvath::testing::TempDir;
using corvath::testing::WriteFile;

namespace {

// One scenario for a child run. The tests fill it by position, as in {home, std::nullopt, {},
// false, true}, so the order of the fields must stay as it is.
struct Setup {
  fs::path home;
  // Unset and empty are different cases: an empty string still reaches the config as a value, and
  // a test checks that it is treated like no setting.
  std::optional<std::string> nandRoot = std::nullopt;
  fs::path disc = {};
  bool payload = true;
  bool registerNand = false;
};

// Counts matches that may overlap, since the search resumes one character after the last hit: "aa"
// occurs twice in "aaa". Tests use it to show that a message is printed exactly once.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Gives the rest of the line after the first marker: with "root=/x\nuserdata=/y\n", the marker
// "root=" yields "/x". A missing marker yields an empty string. On a last line without a line feed
// the count is huge and substr cuts it to the end of the text.
std::string After(const std::string& text, const std::string& marker) {
  const size_t at = text.find(marker);
  if (at == std::string::npos) return {};
  const size_t start = at + marker.size();
  return text.substr(start, text.find('\n', start) - start);
}

// Chooses the root and prints "root=" and "userdata=" lines.
int Choose(const Setup& s) {
  // The three variables are set before the runtime is first asked for its config, so the run works
  // under the scenario's home and not in the folders of the user running the tests.
  fs::create_directories(s.home);
  setenv("HOME", s.home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (s.home / ".config").c_str(), 1);
  setenv("XDG_DATA_HOME", (s.home / ".local/share").c_str(), 1);
  RuntimeUserConfig& config = RuntimeConfigFile::Get();
  config.paths.nand_root = s.nandRoot;
  // A scenario without a disc must reach the config as an unset value, not as an empty path.
  config.paths.dvd_root = s.disc.empty() ? std::nullopt : std::optional<std::string>(s.disc.string());
  if (s.registerNand) {
    // The row has to be registered before the root is chosen, because its presence decides whether
    // a failed setup of the managed root ends the process. The table is static so that it outlives
    // this block.
    static const NativeRegistrationRow rows[] = {CORVATH_NATIVE_ROW(0x80400000, NANDOpen_HLE, 0)};
    RegisterNativeRows(rows);
  }
  const fs::path root = RuntimeNandPath::DiscoverNandRootPath();
  // The parent picks these two lines out of the captured output with After, so their prefixes and
  // line feeds must match what the tests look for.
  std::printf("root=%s\nuserdata=%s\n", root.c_str(), RuntimeConfigFile::ApplicationDataDirectory().c_str());
  return 0;
}

// The folder a copy of this program runs from when it has no payload beside it.
fs::path AloneFolder(const Setup& s) { return s.home.parent_path() / (s.home.filename().string() + "-alone") / "bin"; }

// Chooses the root in a child (the root is chosen once per process). With the
// payload the child is this program, the build's payload beside it; without,
// a copy of it alone in a folder, started there with a payload above it that
// only the working folder could lead to.
ProcessResult ChooseRoot(const Setup& s) {
  if (s.payload) {
    // The fork keeps the chosen root out of the test process. The child leaves the starting folder
    // first, so a payload can only be found beside the program. Exit code 90 marks a failed chdir
    // and stays apart from 1, which the tests expect for a fatal root.
    return corvath::testing::RunInChild([&] {
      if (chdir(fs::temp_directory_path().c_str()) != 0) return 90;
      return Choose(s);
    });
  }
  const fs::path alone = AloneFolder(s);
  fs::create_directories(alone);
  // /proc/self/exe leads to the running binary, and copy_file follows the link, so the folder
  // receives a real executable whose own location has no payload.
  fs::copy_file("/proc/self/exe", alone / "nand_root_probe", fs::copy_options::overwrite_existing);
  // This is bait one level above the child's working folder. If the search climbed from there,
  // seeding would find a file and the "no bootstrap files" message expected by the tests would be
  // absent.
  WriteFile(alone.parent_path() / "runtime/assets/wii/shared2/wc24/misc.bin", "above the working folder");
  // A new program shares no memory with this one, so the scenario travels in environment
  // variables, and main builds the Setup again from them.
  std::vector<std::string> env = {"CHOOSE_HOME=" + s.home.string(), "CHOOSE_DISC=" + s.disc.string(),
                                  std::string("CHOOSE_REGISTER=") + (s.registerNand ? "1" : "")};
  // The variable is passed only when the setting exists, which keeps an unset root distinct from
  // an empty one on the other side.
  if (s.nandRoot) env.push_back("CHOOSE_NAND_ROOT=" + *s.nandRoot);
  // "env -C" changes the folder before it starts the copy, and "--choose-root" makes main run
  // Choose instead of the tests.
  return corvath::testing::RunProcess({"env", "-C", alone.string(), (alone / "nand_root_probe").string(),
                                       "--choose-root"},
                                      {}, env);
}

// Returns the first line the script prints. The exit code is checked with EXPECT because ASSERT
// cannot be used in a function that returns a value, so a failing script marks the test as failed
// and the caller still gets whatever was printed.
std::string OracleKey(const fs::path& folder) {
  auto r = corvath::testing::RunProcess(
      {"python3", std::string(CORVATH_TEST_SOURCE_ROOT) + "/system/nand_oracle.py", "key", folder.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

}  // namespace

TEST(NandRoot, ConfiguredRootThatIsNoFolderIsFatal) {
  TempDir tmp("corvath-nandroot");
  WriteFile(tmp.path / "a-file", "x");
  // Two ways to be no folder: a path that exists as a regular file, and one that does not exist.
  for (const fs::path& configured : {tmp.path / "a-file", tmp.path / "missing"}) {
    auto r = ChooseRoot({tmp.path / "home", configured.string()});
    EXPECT_EQ(r.exitCode, 1) << configured << r.out << r.err;
    EXPECT_NE(r.err.find("[nand] ERROR: Configured NAND root is not an existing directory: " + configured.string() +
                         "\n[nand] Set [paths] nand_root in Config.toml.\n"),
              std::string::npos)
        << r.err;
    // The error must appear once, so the process stops at the first report and does not go on to a
    // second one.
    EXPECT_EQ(Count(r.err, "[nand] ERROR"), 1u) << r.err;
  }
}

TEST(NandRoot, ConfiguredRootIsUsedAndSeededWithoutOverwriting) {
  TempDir tmp("corvath-nandroot");
  const fs::path root = tmp.path / "nand";
  // One bootstrap file is already there with its own content. It must still read "mine" after the
  // run, while the others are filled in around it.
  WriteFile(root / "shared2/wc24/misc.bin", "mine");
  auto r = ChooseRoot({tmp.path / "home", root.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(After(r.out, "root="), root.string());
  EXPECT_EQ(ReadFile(root / "shared2/wc24/misc.bin"), "mine");
  for (const char* file : RuntimeNandPath::kBootstrapFiles) EXPECT_TRUE(fs::is_regular_file(root / file)) << file;
  EXPECT_EQ(fs::file_size(RuntimeNandSettings::FilePath(root)), 256u);
  EXPECT_FALSE(fs::exists(root / RuntimeNandPath::kManagedMarkerName));  // only the managed root carries it
  EXPECT_EQ(r.err.find("seeding failed"), std::string::npos) << r.err;

  // An empty setting is no setting: the managed root is taken.
  auto empty = ChooseRoot({tmp.path / "home", std::string()});
  ASSERT_EQ(empty.exitCode, 0) << empty.err;
  // The managed root is the NAND folder in the application data directory, so the expected path is
  // put together from the child's own "userdata=" line.
  EXPECT_EQ(After(empty.out, "root="), After(empty.out, "userdata=") + "/NAND");
}

TEST(NandRoot, SeedingStaysInsideTheRoot) {
  TempDir tmp("corvath-nandroot");
  const fs::path root = tmp.path / "nand";
  fs::create_directories(root);
  fs::create_directories(tmp.path / "outside");
  // Seeding shared2/wc24/misc.bin through this link would land outside the root. The run must
  // refuse that file, yet still exit with 0, because failed seeding of a configured root is only
  // reported.
  fs::create_directory_symlink(tmp.path / "outside", root / "shared2");
  auto r = ChooseRoot({tmp.path / "home", root.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("[nand] could not create " + (root / "shared2/wc24/misc.bin").string() + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Count(r.err, "[nand] first-run WC24 seeding failed for the configured NAND root\n"), 1u) << r.err;
  // An empty target shows that not even the wc24 folder was created through the link.
  EXPECT_TRUE(fs::is_empty(tmp.path / "outside"));
}

TEST(NandRoot, WithoutPayloadOnlyAManagedRootWithReplacementsIsFatal) {
  TempDir tmp("corvath-nandroot");
  fs::create_directories(tmp.path / "nand");
  // The fourth value turns the payload off. A configured root survives this with a message, and
  // its settings file is still created, as that does not depend on the payload.
  auto configured = ChooseRoot({tmp.path / "home", (tmp.path / "nand").string(), {}, false});
  ASSERT_EQ(configured.exitCode, 0) << configured.err;
  EXPECT_EQ(Count(configured.err, "[nand] first-run WC24 seeding failed for the configured NAND root\n"), 1u)
      << configured.err;
  EXPECT_TRUE(fs::exists(RuntimeNandSettings::FilePath(tmp.path / "nand")));

  // Netplay's use of the root: no NAND replacement is registered, so it goes on.
  auto managed = ChooseRoot({tmp.path / "home2", std::nullopt, {}, false});
  ASSERT_EQ(managed.exitCode, 0) << managed.err;
  // The message names the folder beside the copied program, here home2-alone/bin/wii_bootstrap,
  // which shows where the search looked.
  EXPECT_EQ(Count(managed.err, "[nand] no bootstrap files in " +
                                   (AloneFolder({tmp.path / "home2"}) / "wii_bootstrap").string() + "\n"),
            1u)
      << managed.err;
  EXPECT_EQ(Count(managed.err, "[nand] first-run WC24 seeding failed for the managed NAND root\n"), 1u)
      << managed.err;
  const fs::path root = After(managed.out, "root=");
  EXPECT_EQ(ReadFile(root / RuntimeNandPath::kManagedMarkerName), "version=1\n");

  // The last value registers NANDOpen_HLE. That is the only difference from the previous run apart
  // from the fresh home, and it turns the same failure into exit code 1.
  auto bound = ChooseRoot({tmp.path / "home3", std::nullopt, {}, false, true});
  EXPECT_EQ(bound.exitCode, 1) << bound.out << bound.err;
  // The cause has to come before the error. A missing first message gives npos, which is less than
  // nothing, so the check fails then too; the next line makes sure the error itself is present.
  EXPECT_LT(bound.err.find("[nand] no bootstrap files in "), bound.err.find("[nand] ERROR: ")) << bound.err;
  EXPECT_NE(bound.err.find("[nand] ERROR: Unable to initialize managed NAND: "), std::string::npos) << bound.err;
  EXPECT_NE(bound.err.find("[nand] Set [paths] nand_root in Config.toml.\n"), std::string::npos) << bound.err;
}

TEST(NandRoot, FirstDiscClaimsTheSharedFolderOthersGetTheirOwn) {
  TempDir tmp("corvath-nandroot");
  const fs::path home = tmp.path / "home";
  WriteFile(tmp.path / "discA/abc", "xyz");
  WriteFile(tmp.path / "discB/files/other.bin", "12345");

  auto a = ChooseRoot({home, std::nullopt, tmp.path / "discA"});
  ASSERT_EQ(a.exitCode, 0) << a.err;
  const fs::path userData = After(a.out, "userdata=");
  EXPECT_EQ(After(a.out, "root="), (userData / "NAND").string());
  // The claim holds the key and the disc path, one per line. The key is the one the save key test
  // expects for the same tree, a single file "abc" of 3 bytes.
  EXPECT_EQ(ReadFile(userData / "NAND/.game"), "8b1fa7ea7de3eabe\n" + (tmp.path / "discA").string() + "\n");

  auto b = ChooseRoot({home, std::nullopt, tmp.path / "discB"});
  ASSERT_EQ(b.exitCode, 0) << b.err;
  const std::string keyB = OracleKey(tmp.path / "discB");
  // Stops here on a wrong key, since the path below is built from it and an empty key would drop a
  // folder level.
  ASSERT_EQ(keyB.size(), 16u);
  const fs::path own = userData / "Saves" / keyB / "NAND";
  EXPECT_EQ(After(b.out, "root="), own.string());
  EXPECT_NE(b.err.find("[nand] this game's saves: " + own.string() + "\n"), std::string::npos) << b.err;
  EXPECT_TRUE(fs::exists(RuntimeNandSettings::FilePath(own)));
  // Only the shared folder carries a claim; a folder under Saves is already tied to its game by
  // the key in its path.
  EXPECT_FALSE(fs::exists(own / ".game"));

  // The first disc must get the shared folder back after another disc has run, so the second run
  // may not have replaced the claim.
  auto again = ChooseRoot({home, std::nullopt, tmp.path / "discA"});
  EXPECT_EQ(After(again.out, "root="), (userData / "NAND").string());

  // No files in the disc folder: the shared folder, and no claim.
  fs::create_directories(tmp.path / "discEmpty");
  // A fresh home is used, because in the first one the shared folder is already claimed.
  auto empty = ChooseRoot({tmp.path / "home2", std::nullopt, tmp.path / "discEmpty"});
  ASSERT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(After(empty.out, "root="), After(empty.out, "userdata=") + "/NAND");
  EXPECT_FALSE(fs::exists(fs::path(After(empty.out, "userdata=")) / "NAND/.game"));
}

TEST(NandRoot, SaveKeyFollowsNamesAndSizesOnly) {
  TempDir tmp("corvath-nandkey");
  const fs::path one = tmp.path / "one";
  WriteFile(one / "abc", "xyz");
  // A fixed value pins the key itself. The key names the folder under Saves, so a changed
  // calculation would lead a game to a different folder.
  EXPECT_EQ(RuntimeNandPath::SaveKeyOf(one), "8b1fa7ea7de3eabe");

  // The same tree written in another order, with other contents of the same sizes.
  const fs::path a = tmp.path / "a", b = tmp.path / "b";
  // The names are picked to upset sorting: upper against lower case, bytes beyond ASCII, and
  // "a.bin" beside the folder "a", where comparing whole strings puts "a.bin" first ('.' is below
  // '/') but comparing by folder level puts "a" first.
  const char* names[] = {"sys/boot.bin", "files/Z.bin", "files/a/b.bin", "files/a.bin", "files/\xC3\xA9t\xC3\xA9.txt"};
  // The sizes are 1, 8, 15, 22 and 29 bytes, all different, so a size matched to the wrong name
  // would show.
  for (int i = 0; i < 5; ++i) WriteFile(a / names[i], std::string(size_t(i * 7 + 1), 'a'));
  for (int i = 4; i >= 0; --i) WriteFile(b / names[i], std::string(size_t(i * 7 + 1), 'b'));
  const std::string key = RuntimeNandPath::SaveKeyOf(a);
  EXPECT_EQ(key, OracleKey(a));
  EXPECT_EQ(RuntimeNandPath::SaveKeyOf(b), key);
  // The linked image the runtime writes into the disc folder does not count.
  WriteFile(a / "sys/main_logic.dol", "linked");
  WriteFile(a / "sys/.main_logic.dol.4242.tmp", "being linked");
  EXPECT_EQ(RuntimeNandPath::SaveKeyOf(a), key);
  EXPECT_EQ(OracleKey(a), key);
  // Even a file of zero bytes changes the key, because its name counts.
  WriteFile(a / "sys/extra.bin", "");
  EXPECT_NE(RuntimeNandPath::SaveKeyOf(a), key);
  EXPECT_EQ(RuntimeNandPath::SaveKeyOf(a), OracleKey(a));

  // A missing path and a regular file both give the empty key.
  EXPECT_EQ(RuntimeNandPath::SaveKeyOf(tmp.path / "missing"), "");
  EXPECT_EQ(RuntimeNandPath::SaveKeyOf(one / "abc"), "");
}

TEST(NandRoot, WalkThatFailsPartWayGivesTheSharedKey) {
  TempDir tmp("corvath-nandkey");
  WriteFile(tmp.path / "disc/a.bin", "1");
  // Nested deeper than a path may be long: the walk fails below it.
  int dir = open((tmp.path / "disc").c_str(), O_PATH | O_DIRECTORY);
  // 24 levels of 200 letters and a slash come to 4824 bytes, more than the 4096 of PATH_MAX on
  // Linux. Each level is made and opened relative to its parent's descriptor, so no call here is
  // given a long path.
  const std::string name(200, 'd');
  for (int i = 0; i < 24 && dir >= 0; ++i) {
    mkdirat(dir, name.c_str(), 0755);
    const int next = openat(dir, name.c_str(), O_PATH | O_DIRECTORY);
    close(dir);
    dir = next;
  }
  // A failed level leaves -1 in dir and ends the loop, so this one check covers all the steps.
  ASSERT_GE(dir, 0);
  close(openat(dir, "deep.bin", O_CREAT | O_WRONLY, 0644));
  close(dir);
  // The child's output is captured, which lets the test read the message printed to stderr.
  auto r = corvath::testing::RunInChild([&] {
    std::printf("key=%s\n", RuntimeNandPath::SaveKeyOf(tmp.path / "disc").c_str());
    return 0;
  });
  // The file a.bin can be listed, but a key made from part of the tree must not be returned.
  EXPECT_EQ(After(r.out, "key="), "") << r.out;
  EXPECT_NE(r.err.find("[nand] cannot list the disc folder"), std::string::npos) << r.err;
  // TempDir cannot remove a tree this deep by path.
  std::system(("cd " + (tmp.path / "disc").string() + " && rm -rf " + name).c_str());
}

// The program has its own main because ChooseRoot also starts a copy of it as a probe. The switch
// is handled before GoogleTest is set up, so the probe runs no tests.
int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--choose-root") {
    Setup s{std::getenv("CHOOSE_HOME")};
    if (const char* root = std::getenv("CHOOSE_NAND_ROOT")) s.nandRoot = root;
    s.disc = std::getenv("CHOOSE_DISC") ? std::getenv("CHOOSE_DISC") : "";
    // ChooseRoot sends "1" or an empty value, so the first character decides; an absent variable
    // also means no registration.
    s.registerNand = std::getenv("CHOOSE_REGISTER") && *std::getenv("CHOOSE_REGISTER");
    return Choose(s);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
