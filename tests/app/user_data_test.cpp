// Where the user-data folder is found. The test program copies itself into
// folder layouts and runs the copy with "--probe", which prints what it found.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "runtime/config/runtime_config_file.h"
#include "runtime/platform/host_folders.h"
#include "tests/app/config_test_support.h"
#include "tests/support/process.h"

using namespace config_test;
using Config = RuntimeConfigFile;

namespace {

// A portable.txt whose first line starts with these 63 characters does not count as a marker. The
// layouts below vary the length and the position to pin that rule down.
constexpr const char* kSentence = "Keep this file: settings, saves and caches stay in the UserData";

// A copy of this program at <root>/<exeFolder>/probe.
fs::path PlaceProbe(const fs::path& root, const fs::path& exeFolder) {
  const fs::path probe = root / exeFolder / "probe";
  fs::create_directories(probe.parent_path());
  // A real copy is needed because the search starts from the running executable's own folder. The
  // copy fails if the target exists, so a root takes one probe per folder.
  fs::copy_file(*HostFolders::ExecutablePath(), probe);
  return probe;
}

// The two lines printed by --probe. An empty portableRoot means that no marker was found.
struct Probe {
  std::string userData, portableRoot;
};

// Runs the probe with HOME and the XDG variables as given (unset when empty).
Probe RunProbe(const fs::path& probe, const std::string& home, const std::string& dataHome = {},
               const std::string& configHome = {}, const fs::path& cwd = {}) {
  // The variables are first removed, so the tester's own folders cannot leak in. env needs its
  // options, -C included, before the assignments, and the command last; that fixes the order of
  // the appends below.
  std::vector<std::string> argv = {"env", "-u", "HOME", "-u", "XDG_DATA_HOME", "-u", "XDG_CONFIG_HOME"};
  if (!cwd.empty()) argv.insert(argv.end(), {"-C", cwd.string()});
  if (!home.empty()) argv.push_back("HOME=" + home);
  if (!dataHome.empty()) argv.push_back("XDG_DATA_HOME=" + dataHome);
  if (!configHome.empty()) argv.push_back("XDG_CONFIG_HOME=" + configHome);
  argv.insert(argv.end(), {probe.string(), "--probe"});
  auto result = corvath::testing::RunProcess(argv);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  Probe p;
  size_t split = result.out.find('\n');
  p.userData = result.out.substr(0, split);
  // The second line lies between the first two line breaks. For "/u\n/p\n" split is 2 and the next
  // break is at 5, so 5 - 2 - 1 = 2 characters are taken; an empty second line gives length 0.
  p.portableRoot = split == std::string::npos ? "" : result.out.substr(split + 1, result.out.find('\n', split + 1) - split - 1);
  return p;
}

// File is an empty marker and Folder a directory of the same name. The other three are files
// holding the sentence in full, cut to 62 characters, or moved one character to the right.
enum class Marker { File, Folder, Sibling, SiblingPrefix62, SentenceLater };

struct Layout {
  const char* name;
  std::vector<std::pair<std::string, Marker>> markers;  // folder (relative to root), kind
  const char* portableRoot;                             // relative to root; nullptr: none
};

// The probe lives in <root>/a/b/c/d/e; "." is the fifth folder above it.
const Layout kLayouts[] = {
    {"marker beside the executable", {{"a/b/c/d/e", Marker::File}}, "a/b/c/d/e"},
    {"marker four folders above", {{"a", Marker::File}}, "a"},
    {"marker five folders above is not searched", {{".", Marker::File}}, nullptr},
    {"a folder named portable.txt is no marker", {{"a/b/c/d/e", Marker::Folder}}, nullptr},
    {"the sibling's marker is skipped and the search goes on",
     {{"a/b/c/d/e", Marker::Sibling}, {"a/b/c", Marker::File}}, "a/b/c"},
    {"only the sibling's marker", {{"a/b/c/d/e", Marker::Sibling}}, nullptr},
    {"62 characters of the sentence make a marker", {{"a/b/c/d", Marker::SiblingPrefix62}}, "a/b/c/d"},
    {"the sentence later in the line makes a marker", {{"a/b/c/d", Marker::SentenceLater}}, "a/b/c/d"},
};

TEST(UserData, PortableMarkerSearch) {
  for (const auto& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    // Root and home are separate and new for each layout, so no marker is left over and a fallback
    // result cannot be mistaken for a portable one.
    TempDir root, home;
    const fs::path probe = PlaceProbe(root.path(), "a/b/c/d/e");
    for (const auto& [folder, kind] : layout.markers) {
      const fs::path marker = root / folder / "portable.txt";
      switch (kind) {
        case Marker::File: WriteFile(marker, ""); break;
        case Marker::Folder: fs::create_directories(marker); break;
        case Marker::Sibling: WriteFile(marker, std::string(kSentence) + " folder beside it.\nmore\n"); break;
        // Dropping the last of the 63 characters is enough to make the file an ordinary marker
        // again.
        case Marker::SiblingPrefix62: WriteFile(marker, std::string(kSentence).substr(0, 62) + "\n"); break;
        case Marker::SentenceLater: WriteFile(marker, std::string(" ") + kSentence + "\n"); break;
      }
    }
    Probe p = RunProbe(probe, home.path().string());
    if (layout.portableRoot) {
      // Both sides are normalized so that only the folder counts and not how its path is spelled.
      const fs::path expected = (root / layout.portableRoot).lexically_normal();
      EXPECT_EQ(fs::path(p.portableRoot).lexically_normal(), expected);
      EXPECT_EQ(fs::path(p.userData).lexically_normal(), expected / "UserData");
    } else {
      EXPECT_EQ(p.portableRoot, "");
      EXPECT_EQ(p.userData, UserDataFor(home.path()).string());
    }
  }
}

TEST(UserData, FallbacksWithoutHome) {
  TempDir root, data, cwd;
  const fs::path probe = PlaceProbe(root.path(), "bin");
  // The XDG user-dirs file names Documents.
  TempDir config, home;
  // The comment line must be skipped and $HOME replaced by the home folder passed to the probe.
  WriteFile(config / "user-dirs.dirs", "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  EXPECT_EQ(RunProbe(probe, home.path().string(), {}, config.path().string()).userData,
            (home / "Papers" / "FennickWiiSaveData").string());
  WriteFile(config / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n");
  // HOME is unset here, which works because the configured Documents path is absolute.
  EXPECT_EQ(RunProbe(probe, {}, {}, config.path().string()).userData, "/srv/docs/FennickWiiSaveData");
  // No Documents: the per-user data folder, then the working directory.
  EXPECT_EQ(RunProbe(probe, {}, data.path().string()).userData, (data / "Corvath").string());
  // With neither HOME nor an XDG folder given, the only thing left is the working directory, which
  // env sets for the probe.
  EXPECT_EQ(RunProbe(probe, {}, {}, {}, cwd.path()).userData, (cwd / "Corvath").string());
}


TEST(UserData, AdoptsTheNewestEarlierInstall) {
  struct Case {
    const char* name;
    // A smaller age means a newer install.
    int exeAgeHours, siblingAgeHours, localAgeHours;  // -1: no install there
    const char* adopted;
    const char* exampleIn = nullptr;  // a folder that also holds the example program
  };
  const Case cases[] = {
      {"newest is the per-user data folder", 24, -1, 0, "local"},
      {"on a tie the folder beside the executable wins", 5, -1, 5, "exe"},
      {"a sibling build's UserData counts", 24, 1, 48, "sibling"},
      // The example's own folder (build/example beside build/bin) holds the example disc's data.
      {"the example program's sibling folder is never adopted", 24, 1, 48, "exe", "app/sibling"},
      {"nor its own folder", 1, -1, 48, "local", "app/bin"},
  };
  // Taken once for all installs, so two equal ages give identical file times and the tie is a real
  // one.
  const auto now = fs::file_time_type::clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root, home, data;
    const fs::path probe = PlaceProbe(root.path(), "app/bin");
    auto install = [&](const fs::path& folder, int age, const std::string& tag) {
      if (age < 0) return;
      WriteFile(folder / "Config.toml", "# " + tag + "\n");
      WriteFile(folder / "Saves" / "MemoryCard" / "card.gci", tag);
      WriteFile(folder / "Logs" / "old" / "console.log", tag);
      WriteFile(folder / "keep.txt", tag);
      // Set after the writes, which would otherwise renew the time. Only Config.toml is aged: the
      // other files are all fresh and written in a fixed order, so judging by them would give
      // wrong winners.
      fs::last_write_time(folder / "Config.toml", now - std::chrono::hours(age));
    };
    install(root / "app/bin/UserData", c.exeAgeHours, "exe");
    install(root / "app/sibling/UserData", c.siblingAgeHours, "sibling");
    install(data / "Corvath", c.localAgeHours, "local");
    // The example program's presence rules a folder out even when its install is newest. With ages
    // 24, 1 and 48 the sibling would win, but excluding it leaves the 24-hour one beside the
    // executable.
    if (c.exampleIn) WriteFile(root / c.exampleIn / "ostrevan-example", "");
    const fs::path target = UserDataFor(home.path());
    // The target exists but has no Config.toml, so adoption still takes place. The installs hold a
    // keep.txt too, which must not replace this one.
    WriteFile(target / "keep.txt", "mine");

    Probe p = RunProbe(probe, home.path().string(), data.path().string());
    EXPECT_EQ(p.userData, target.string());
    EXPECT_EQ(ReadFile(target / "Config.toml"), std::string("# ") + c.adopted + "\n");
    EXPECT_EQ(ReadFile(target / "Saves" / "MemoryCard" / "card.gci"), c.adopted);
    // Logs are not taken over, while the configuration and the saves are.
    EXPECT_FALSE(fs::exists(target / "Logs"));
    EXPECT_EQ(ReadFile(target / "keep.txt"), "mine");
    // Nothing of the earlier install moved.
    if (c.exeAgeHours >= 0) {
      EXPECT_TRUE(fs::exists(root / "app/bin/UserData/Logs/old/console.log"));
    }
    // The comparison works both ways: an install that was there must remain, and one that was not
    // must not have been created.
    EXPECT_TRUE(fs::exists(data / "Corvath" / "Config.toml") == (c.localAgeHours >= 0));
  }
}

TEST(UserData, NoAdoptionIntoAFolderThatHasAConfigOrForAPortableInstall) {
  TempDir root, home, data;
  const fs::path probe = PlaceProbe(root.path(), "bin");
  WriteFile(data / "Corvath" / "Config.toml", "# local\n");
  // This file would betray a partial adoption that copied other files while leaving the existing
  // configuration alone.
  WriteFile(data / "Corvath" / "extra.txt", "x");
  WriteFile(UserDataFor(home.path()) / "Config.toml", "# mine\n");
  RunProbe(probe, home.path().string(), data.path().string());
  EXPECT_EQ(ReadFile(UserDataFor(home.path()) / "Config.toml"), "# mine\n");
  EXPECT_FALSE(fs::exists(UserDataFor(home.path()) / "extra.txt"));

  // A home without a configuration removes the first obstacle, so only the marker written next can
  // prevent adoption. The earlier install in the data folder is still there to be found.
  TempDir home2;
  WriteFile(root / "bin" / "portable.txt", "");
  EXPECT_EQ(RunProbe(probe, home2.path().string(), data.path().string()).userData, (root / "bin" / "UserData").string());
  // The folder a normal install would use must not even be created.
  EXPECT_FALSE(fs::exists(UserDataFor(home2.path())));
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before the test framework starts, so the output is just the two lines RunProbe splits.
  // Asking for the data folder also carries out the adoption, which is why the tests inspect the
  // files after a probe.
  if (argc == 2 && std::string(argv[1]) == "--probe") {
    const fs::path userData = Config::ApplicationDataDirectory();
    auto root = Config::PortableRootDirectory();
    // The second line is printed even without a portable root, as an empty one.
    std::printf("%s\n%s\n", userData.c_str(), root ? root->c_str() : "");
    return 0;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
