// Start-up and shut-down of ostrevan-example and ostrevan as real processes:
// exit codes, the transcript and its run folder, the game-folder set-up.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>

#include "tests/shell/sandbox.h"

using namespace shell_test;
using corvath::testing::RunProcess;

namespace {

// Printed by the guest program on standard output, so finding it proves that guest code ran. Tests
// that search for it with a "\n" in front also require it to begin a line of its own.
const std::string kGuestGreeting = "[guest] Hello from the example guest: disc GZ9E";

// Takes sys/main_logic.dol out of the copy, so a test that finds that file, or a message naming
// it, knows the run under test made it. The parent folders are created first because fs::copy
// makes just the last level itself. fs::remove does not fail when the file is already absent.
void CopyDisc(const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy(EXAMPLE_DISC_PATH, to, fs::copy_options::recursive);
  fs::remove(to / "sys" / "main_logic.dol");
}

// Replaces the whole file. The folder has to exist first, since an ofstream creates no folders and
// would drop the text without an error. The temporary stream closes at the end of its statement,
// so the text is on disk before a test starts the program.
void WriteConfig(const Sandbox& box, const std::string& text) {
  fs::create_directories(box.UserData());
  std::ofstream(box.UserData() / "Config.toml", std::ios::binary) << text;
}

// An uncommented dvd_root line anywhere in a Config.toml.
bool NamesADvdRoot(const std::string& config) {
  // Only blanks may stand between the start of a line and the key: "  dvd_root = x" matches, "#
  // dvd_root = x" does not. The "\n" alternative lets the key be found on later lines as well as
  // the first.
  return std::regex_search(config, std::regex(R"((^|\n)[ \t]*dvd_root[ \t]*=)"));
}

void SetRevision(const fs::path& disc, char revision) {
  // Opening with in and out together keeps the existing contents; out alone would truncate
  // boot.bin and lose the rest of the header. The file must already exist, so CopyDisc comes
  // first.
  std::fstream boot(disc / "sys" / "boot.bin", std::ios::in | std::ios::out | std::ios::binary);
  // Offset 7, the eighth byte of a GameCube disc header, holds the revision as a raw number. A
  // revision of 1 is therefore the byte 0x01, not the character '1'.
  boot.seekp(7);
  boot.put(revision);
}

}  // namespace

TEST(Startup, BootsTheGameFolderWithATranscriptAndStoresIt) {
  Sandbox box("boot");
  CopyDisc(box.app / "game");
  const fs::path exe = box.Install(OSTREVAN_EXAMPLE_PATH);
  auto r = RunProcess({exe.string()}, {}, box.Env());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "\n" + kGuestGreeting)) << r.out;
  EXPECT_TRUE(Has(r.err, "[runtime] game folder: " + (box.app / "game").string() + "\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "[runtime] graphics backend: opengles\n")) << r.err;
  // The template's aspect_mode = 3; widescreen, so the default window is 854 wide.
  EXPECT_TRUE(Has(r.err, "[runtime-config] display aspect=cinematic 2.39:1 SCGetAspectRatio=1 render=1080 lines "
                         "(2.25x) window=854x480 native=854x480\n"))
      << r.err;
  // Matched up to "0x" because the address that follows is not fixed.
  EXPECT_TRUE(Has(r.err, "[runtime] func_80011C1C => 0x")) << r.err;
  // The folder is now configured.
  EXPECT_TRUE(Has(ReadFile(box.UserData() / "Config.toml"), "dvd_root = \"" + (box.app / "game").string() + "\""));

  const auto runs = box.Runs();
  // Has to be an ASSERT: the lines below index runs[0].
  ASSERT_EQ(runs.size(), 1u);
  const std::string name = runs[0].filename().string();
  // For a name such as base_1_pid77 the suffix looked for is "_pid77". With no "_pid" in the name,
  // rfind gives npos and adding 4 wraps round to 3, so the suffix comes out one character longer
  // than the name and the check fails.
  EXPECT_TRUE(name.ends_with("_pid" + name.substr(name.rfind("_pid") + 4))) << name;
  const std::string console = ReadFile(runs[0] / "console.log");
  // This test puts no build-fingerprint.json beside the program, hence the unknown version.
  EXPECT_TRUE(console.starts_with("[runtime] Corvath version unknown\n[runtime] process transcript started\n"
                                  "[runtime] pid="))
      << console;
  EXPECT_TRUE(Has(console, "\n[runtime] argv=" + exe.string() + "\n")) << console;
  // The greeting went to standard output and the game folder line to standard error; finding both
  // here shows that the transcript collects the two streams.
  EXPECT_TRUE(Has(console, kGuestGreeting)) << console;
  EXPECT_TRUE(Has(console, "[runtime] game folder: ")) << console;
  // Nothing may be written after the closing line, so this also checks that the transcript is the
  // last thing to shut down.
  EXPECT_TRUE(console.ends_with("\n\n[runtime] process transcript ended\n")) << console;
  EXPECT_FALSE(fs::exists(runs[0] / "crash_exitcode.txt"));
}

TEST(Startup, VersionComesFromTheBuildFingerprint) {
  Sandbox box("version");
  CopyDisc(box.app / "game");
  const fs::path exe = box.Install(OSTREVAN_EXAMPLE_PATH);
  // The other key in front and the uneven blanks round the colon make sure the version is found by
  // its key and not by a fixed position or spacing.
  std::ofstream(box.app / "build-fingerprint.json") << "{\"Build\": \"x\", \"SetupVersion\" :  \"1.2.3\"}";
  ASSERT_EQ(RunProcess({exe.string()}, {}, box.Env()).exitCode, 0);
  ASSERT_EQ(box.Runs().size(), 1u);
  EXPECT_TRUE(ReadFile(box.Runs()[0] / "console.log").starts_with("[runtime] Corvath 1.2.3\n"));
}

TEST(Startup, RunFoldersOlderThanFourDaysArePruned) {
  Sandbox box("prune");
  CopyDisc(box.app / "game");
  const auto now = fs::file_time_type::clock::now();
  // Two run folders on either side of the four-day limit, and a loose file, which is pruned by age
  // just as a folder is.
  const fs::path old = box.Logs() / "base_1_pid1", recent = box.Logs() / "base_2_pid2", oldFile = box.Logs() / "stray.txt";
  fs::create_directories(old);
  fs::create_directories(recent);
  std::ofstream(old / "console.log") << "old";
  std::ofstream(oldFile) << "stray";
  // Dates are set after console.log is written, because adding an entry to a folder renews the
  // folder's own modification time. Five days is past the limit and three days, below, is within
  // it.
  fs::last_write_time(old, now - std::chrono::hours(24 * 5));
  fs::last_write_time(oldFile, now - std::chrono::hours(24 * 5));
  fs::last_write_time(recent, now - std::chrono::hours(24 * 3));
  ASSERT_EQ(RunProcess({box.Install(OSTREVAN_EXAMPLE_PATH).string()}, {}, box.Env()).exitCode, 0);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(oldFile));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_EQ(box.Runs().size(), 2u);  // the kept one and this run's
}

TEST(Startup, ConfiguredDiscThroughItsDataFolderIsTheOneRead) {
  Sandbox box("data");
  CopyDisc(box.root / "dump" / "DATA");
  // Names dump, the parent of DATA, so the program has to find the disc one level further down by
  // itself.
  const std::string config = "[paths]\ndvd_root = \"" + (box.root / "dump").string() + "\"\n";
  WriteConfig(box, config);
  auto r = RunProcess({box.Install(OSTREVAN_EXAMPLE_PATH).string()}, {}, box.Env());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "\n" + kGuestGreeting)) << r.out;
  // main_logic.dol was not in the copied disc, so this line also shows that the run created it
  // inside DATA.
  EXPECT_TRUE(Has(r.err, "loaded game code and data from " + (box.root / "dump/DATA/sys/main_logic.dol").string()))
      << r.err;
  // A good configured folder is used silently and the file is left alone.
  EXPECT_FALSE(Has(r.err, "[runtime] game folder: ")) << r.err;
  // (The window's placement may follow it: the window is real.)
  EXPECT_TRUE(ReadFile(box.UserData() / "Config.toml").starts_with(config));
}

TEST(Startup, GameFolderBesideTheProgramWinsForThisRunOnly) {
  Sandbox box("beside");
  CopyDisc(box.app / "game");
  // Both discs are complete, so the path in the loading message is what tells which one was
  // chosen.
  CopyDisc(box.root / "other");
  const std::string config = "[paths]\ndvd_root = \"" + (box.root / "other").string() + "\"\n";
  WriteConfig(box, config);
  auto r = RunProcess({box.Install(OSTREVAN_EXAMPLE_PATH).string()}, {}, box.Env());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "loaded game code and data from " + (box.app / "game/sys/main_logic.dol").string())) << r.err;
  // The file must still name the other disc: the folder beside the program is used but not stored
  // over an existing setting.
  EXPECT_TRUE(ReadFile(box.UserData() / "Config.toml").starts_with(config));
}

TEST(Startup, WithoutAGoodDiscItExplainsTheStepsAndEndsWithZero) {
  struct Case {
    const char* name;
    char revision;  // 0: no disc configured at all
    const char* problem;
  };
  // The first case has neither a game folder nor a configuration, so no problem text is expected
  // before the steps. The second has a complete disc whose one defect is its revision, and that is
  // named first.
  const Case cases[] = {
      {"none", 0, nullptr},
      {"revision", 1,
       "That is Tarvik! Velquor revision 1. This port runs only revision 0 (Dolphin shows it under Properties > "
       "Info).\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box(c.name);
    if (c.revision) {
      CopyDisc(box.root / "dump");
      // Changes the sandbox's copy; the example disc that other tests copy from stays at its own
      // revision.
      SetRevision(box.root / "dump", c.revision);
      WriteConfig(box, "[paths]\ndvd_root = \"" + (box.root / "dump").string() + "\"\n");
    }
    auto r = RunProcess({box.Install(OSTREVAN_EXAMPLE_PATH).string()}, {}, box.Env());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string box_line = "[runtime] Tarvik: Ostrevan: ";
    // A null problem must not be appended to a std::string, so the first case goes straight from
    // the title to the instructions.
    if (c.problem) box_line += c.problem;
    box_line += "Tarvik: Ostrevan runs your own copy of Tarvik! Velquor (USA, GZ9E4W, GameCube). Extract it once "
                "with Dolphin:\n\n1. Open Dolphin";
    EXPECT_TRUE(Has(r.err, box_line)) << r.err;
    // The two parts are matched as one string to show that the hint with the configuration path
    // comes directly after the end of the steps.
    EXPECT_TRUE(Has(r.err, "and name it \"game\".)\n[runtime] Set [paths] dvd_root in " +
                               (box.UserData() / "Config.toml").string()))
        << r.err;
    EXPECT_FALSE(Has(r.out, "[guest]")) << r.out;
    EXPECT_FALSE(Has(r.err, "fatal")) << r.err;
    ASSERT_EQ(box.Runs().size(), 1u);
    // Refusing to start for want of a disc counts as an orderly end, so the run folder holds no
    // crash record.
    EXPECT_FALSE(fs::exists(box.Runs()[0] / "crash_exitcode.txt"));
  }
}

TEST(Startup, ACommandLineArgumentIsRejected) {
  Sandbox box("args");
  // With a usable disc in place, the argument is the one thing left that can stop the run.
  CopyDisc(box.app / "game");
  auto r = RunProcess({box.Install(OSTREVAN_EXAMPLE_PATH).string(), "--fullscreen"}, {}, box.Env());
  EXPECT_EQ(r.exitCode, 1);
  const std::string message =
      "The game runtime does not accept command-line options; set what you need in Config.toml in the user-data folder.";
  EXPECT_TRUE(Has(r.err, "Runtime error: " + message + "\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "[runtime] [qxmsweep] fatal a runtime exception occurred: " + message + "\n")) << r.err;
  // The exception is to be reported as fatal once, not again by each handler it passes through.
  EXPECT_EQ(Count(r.err, "[qxmsweep] fatal"), 1u) << r.err;
  EXPECT_FALSE(Has(r.err, "game folder")) << r.err;  // nothing after the check ran
  ASSERT_EQ(box.Runs().size(), 1u);
  EXPECT_TRUE(fs::exists(box.Runs()[0] / "crash_exception.txt"));
  EXPECT_TRUE(fs::exists(box.Runs()[0] / "crash_exitcode.txt"));
  // The rejected command line is still recorded, so the transcript has to be started before the
  // arguments are checked.
  EXPECT_TRUE(Has(ReadFile(box.Runs()[0] / "console.log"), "[runtime] argv=" ));
}

TEST(Startup, OstrevanWithoutATranslationRefusesTheExampleDisc) {
  Sandbox box("ostrevan");
  CopyDisc(box.app / "game");
  auto r = RunProcess({box.Install(OSTREVAN_PATH).string()}, {}, box.Env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "main.dol is not the expected game executable")) << r.err;
  EXPECT_FALSE(Has(r.err, "graphics backend")) << r.err;  // stopped before the renderer
  // CopyDisc removed this file, so its absence shows that the run stopped before writing into the
  // disc folder.
  EXPECT_FALSE(fs::exists(box.app / "game" / "sys" / "main_logic.dol"));
  // A disc that failed a check is not kept as the configured one.
  const std::string config = ReadFile(box.UserData() / "Config.toml");
  // Shows that a configuration was written; without this the next check would also pass on an
  // empty text.
  EXPECT_TRUE(Has(config, "\n[paths]\n")) << config;
  EXPECT_FALSE(NamesADvdRoot(config)) << config;
}

// A dvd_root that leads to no disc is named with what is wrong with it and
// where to change it, and ends the run as an error; Config.toml keeps it.
TEST(Startup, ABrokenDvdRootIsNamedAndEndsWithOne) {
  struct Case {
    const char* name;
    // Empty means that the path returned by make is written. The relative case gives its own text,
    // "disc", because there the written value differs from the folder that is checked.
    std::string text;                                  // as written in Config.toml
    std::function<fs::path(const Sandbox&)> make;      // makes the folder, returns the path checked
    const char* fault;
  };
  // The relative case expects "disc" to be resolved against the user-data folder that holds
  // Config.toml, not against the working directory.
  const Case cases[] = {
      {"missing", "", [](const Sandbox& b) { return b.root / "nowhere"; }, "which does not exist"},
      {"relative and missing", "disc", [](const Sandbox& b) { return b.UserData() / "disc"; },
       "which does not exist"},
      {"a file", "",
       [](const Sandbox& b) {
         std::ofstream(b.root / "disc.iso") << "not a folder";
         return b.root / "disc.iso";
       },
       "which is not a folder"},
      {"empty", "",
       [](const Sandbox& b) {
         fs::create_directories(b.root / "empty");
         return b.root / "empty";
       },
       "which has no sys/main.dol"},
      {"a link to itself", "",
       [](const Sandbox& b) {
         // Following this link never ends, so the system reports an error instead of a missing
         // file. The expected text in brackets is the system's own message for that error.
         fs::create_symlink(b.root / "loop", b.root / "loop");
         return b.root / "loop";
       },
       "which cannot be read (Too many levels of symbolic links)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box("broken");
    // Runs before the configuration is written, since most cases put the returned path into it.
    const fs::path folder = c.make(box);
    const std::string config =
        "[paths]\ndvd_root = \"" + (c.text.empty() ? folder.string() : c.text) + "\"\n";
    WriteConfig(box, config);
    auto r = RunProcess({box.Install(OSTREVAN_PATH).string()}, {}, box.Env());
    // A dvd_root that leads nowhere ends with 1, whereas having no disc set up, or one of the
    // wrong revision, ends with 0.
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const std::string configPath = (box.UserData() / "Config.toml").string();
    EXPECT_TRUE(Has(r.err, "[runtime] Tarvik: Ostrevan: dvd_root under [paths] in " + configPath + " is " +
                               folder.string() + ", " + c.fault +
                               ". Change it there to the folder Dolphin extracted the disc to, or put that folder "
                               "beside the program and name it \"game\".\n\nTarvik: Ostrevan runs your own copy"))
        << r.err;
    EXPECT_TRUE(Has(r.err, "[runtime] Set [paths] dvd_root in " + configPath)) << r.err;
    // A set-up error, not a crash: no fatal report.
    EXPECT_FALSE(Has(r.err, "fatal")) << r.err;
    EXPECT_FALSE(Has(r.err, "[runtime] [disc]")) << r.err;
    ASSERT_EQ(box.Runs().size(), 1u);
    EXPECT_FALSE(fs::exists(box.Runs()[0] / "crash_exitcode.txt"));
    EXPECT_TRUE(ReadFile(box.UserData() / "Config.toml").starts_with(config));
  }
}

// A copy of the build tree: the example in portable mode keeps its data in
// build/example/UserData; the product's first run in a fresh HOME adopts an
// earlier install beside it, never the example's.
TEST(Startup, TheProductNeverAdoptsTheExamplesData) {
  Sandbox box("adopt");
  const fs::path build = box.root / "build";
  // The two programs get sibling folders under build, so the example's data lies where the product
  // looks for earlier installs.
  const fs::path product = corvath::testing::InstallProgram(OSTREVAN_PATH, build / "bin");
  const fs::path example = corvath::testing::InstallProgram(OSTREVAN_EXAMPLE_PATH, build / "example");
  CopyDisc(build / "example" / "game");
  // The file's presence is what counts; it has no contents.
  std::ofstream(build / "example" / "portable.txt") << "";
  // An earlier install of the product, older than the example's data.
  const fs::path earlier = build / "older" / "UserData";
  fs::create_directories(earlier / "Saves");
  std::ofstream(earlier / "Config.toml") << "# earlier install\n";
  std::ofstream(earlier / "Saves" / "card.gci") << "save";
  // Set an hour back so that the example's data, written by the run below, is the newer. A search
  // that merely took the latest Config.toml would then pick the wrong one.
  fs::last_write_time(earlier / "Config.toml", fs::file_time_type::clock::now() - std::chrono::hours(1));

  // The example must run before the product, otherwise there would be no example data to pass
  // over.
  ASSERT_EQ(RunProcess({example.string()}, {}, box.Env()).exitCode, 0);
  const std::string exampleConfig = ReadFile(build / "example" / "UserData" / "Config.toml");
  ASSERT_TRUE(Has(exampleConfig, "dvd_root = \"" + (build / "example" / "game").string() + "\""))
      << exampleConfig;
  // The example's run must leave the HOME data folder uncreated, or the product's run below would
  // no longer be a first run.
  ASSERT_FALSE(fs::exists(box.UserData()));

  auto r = RunProcess({product.string()}, {}, box.Env());
  EXPECT_EQ(r.exitCode, 0) << r.err;  // no disc set up
  EXPECT_FALSE(Has(r.err, "[runtime] [disc]")) << r.err;
  // Compared in full: the adopted file arrives unchanged, with none of the example's settings, and
  // the next line checks that subfolders come along too.
  EXPECT_EQ(ReadFile(box.UserData() / "Config.toml"), "# earlier install\n");
  EXPECT_EQ(ReadFile(box.UserData() / "Saves" / "card.gci"), "save");
}

TEST(Startup, DeterministicClockOnlyForExactlyOne) {
  // "true" would pass a loose test for a true value and "11" a test of the first character or for
  // non-zero; neither may switch the clock on.
  for (const char* value : {"1", "true", "0", "11"}) {
    SCOPED_TRACE(value);
    Sandbox box("det");
    CopyDisc(box.app / "game");
    auto r = RunProcess({box.Install(OSTREVAN_EXAMPLE_PATH).string()}, {},
                        box.Env({std::string("PIRROW_DETERMINISTIC=") + value}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Counting, rather than searching, also catches the line being printed twice.
    EXPECT_EQ(Count(r.err, "[runtime] deterministic timing on: guest clocks run on a virtual timeline\n"),
              std::string(value) == "1" ? 1u : 0u)
        << r.err;
  }
}

TEST(Startup, RendererSettingsFromTheConfiguration) {
  Sandbox box("renderer");
  CopyDisc(box.app / "game");
  // The window size is taken as given, while the multiplier applies to the 480-line picture: 480 x
  // 1.5 = 720 render lines. Turning widescreen off gives 4:3 and an SCGetAspectRatio of 0.
  WriteConfig(box, "[video]\ngraphics_api = \"vulkan\"\nwindow_width = 1000\nwindow_height = 700\nwidescreen = "
                   "false\nresolution_multiplier = 1.5\n");
  auto r = RunProcess({box.Install(OSTREVAN_EXAMPLE_PATH).string()}, {}, box.Env());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // No Vulkan driver can present here: OpenGL ES on llvmpipe takes over.
  EXPECT_TRUE(Has(r.err, "[runtime] graphics_api=\"vulkan\" is not available on this system; halden fell back to "
                         "\"opengles\". See the [halden::gpu] lines above for the reason.\n"))
      << r.err;
  // The fallback message takes the place of the usual backend line, so the two must not both
  // appear.
  EXPECT_FALSE(Has(r.err, "[runtime] graphics backend: ")) << r.err;
  EXPECT_TRUE(Has(r.err, "[runtime-config] display aspect=original 4:3 SCGetAspectRatio=0 render=720 lines (1.5x) "
                         "window=1000x700 native=1000x700\n"))
      << r.err;
}
