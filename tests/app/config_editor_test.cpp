// The Config.toml line editor and the setters: every file written is re-read by
// python3's tomllib and compared with diff against the file before.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include "runtime/config/runtime_config_file.h"
#include "tests/app/config_test_support.h"

using namespace config_test;
using Config = RuntimeConfigFile;

namespace {

// Both strings are meant after C++ unescaping: four backslashes in a row of the table are two in
// the line under test.
struct RemoveCommentCase {
  const char* line;
  const char* expected;
};

// The rows tell the two TOML string styles apart. Between double quotes a backslash escapes the
// next character, so an escaped quote does not close the string and a hash after it is kept;
// between single quotes a backslash is plain text, so 'x\' is complete and the hash after it
// starts a comment. Only the comment is cut, not the space before it: "a = 1 # note" gives "a = 1
// " with its trailing space.
TEST(ConfigEditor, RemoveCommentKeepsHashesInsideQuotes) {
  const RemoveCommentCase cases[] = {
      {"a = 1 # note", "a = 1 "},
      {"# dvd_root = \"D:\\\\Games\"", ""},
      {"a = \"x # y\"", "a = \"x # y\""},
      {"a = \"x \\\" # y\" # z", "a = \"x \\\" # y\" "},
      {"a = \"x\\\\\" # z", "a = \"x\\\\\" "},
      {"a = 'x\\' # z", "a = 'x\\' "},
      {"a = 'x # y' # z", "a = 'x # y' "},
      {"a = \"it's\" # z", "a = \"it's\" "},
      {"a = 'say \"' # z", "a = 'say \"' "},
      {"no comment here", "no comment here"},
  };
  for (const auto& c : cases) EXPECT_EQ(Config::RemoveComment(c.line), c.expected) << c.line;
}

// The result carries its own quotes, so it can go straight into WriteSettingAt as the value. It
// has to stay on one line because the editor replaces and inserts whole lines.
TEST(ConfigEditor, FormatStringWritesOneLineBasicStrings) {
  EXPECT_EQ(Config::FormatString("borderless"), "\"borderless\"");
  EXPECT_EQ(Config::FormatString("D:\\Games\\Tarvik"), "\"D:\\\\Games\\\\Tarvik\"");
  EXPECT_EQ(Config::FormatString("say \"hi\"\nbye\t\x01"), "\"say \\\"hi\\\"\\nbye\\t\\u0001\"");
  // A long value is neither wrapped nor shortened.
  EXPECT_EQ(Config::FormatString(std::string(200, 'x')), "\"" + std::string(200, 'x') + "\"");
}

// One call of WriteSettingAt: the file text before it, its arguments and the exact text expected
// after it. The value is inserted as given, so a string row must bring its own TOML quotes.
struct EditCase {
  const char* name;
  const char* before;  // nullptr: no file
  const char* section;
  const char* key;
  const char* value;
  const char* after;
  const char* json;  // the value as tomllib must see it
};

// clang-format off
const EditCase kEditCases[] = {
  {"replaces the line, comment and all",
   "[video]\nwidth = 1 # old\nheight = 2\n", "video", "width", "5",
   "[video]\nwidth = 5\nheight = 2\n", "5"},
  {"inserts after the last non-blank line, above the blank lines",
   "[video]\na = 1\n\n\n[audio]\nb = 2\n", "video", "c", "3",
   "[video]\na = 1\nc = 3\n\n\n[audio]\nb = 2\n", "3"},
  {"a commented-out key is not a key line",
   "[paths]\n# dvd_root = \"D:\\\\Games\"\n# nand_root = \"D:\\\\Nand\"\n", "paths", "dvd_root", "\"/games/tarvik\"",
   "[paths]\n# dvd_root = \"D:\\\\Games\"\n# nand_root = \"D:\\\\Nand\"\ndvd_root = \"/games/tarvik\"\n", "\"/games/tarvik\""},
  {"hash inside a quoted value does not hide the key",
   "[k]\nname = \"a # b\" # c\n", "k", "name", "\"z\"",
   "[k]\nname = \"z\"\n", "\"z\""},
  {"a missing section is appended after one empty line",
   "[video]\na = 1\n", "audio", "volume", "0.5",
   "[video]\na = 1\n\n[audio]\nvolume = 0.5\n", "0.5"},
  {"no second empty line when the file ends with one",
   "[video]\na = 1\n\n", "audio", "volume", "0.5",
   "[video]\na = 1\n\n[audio]\nvolume = 0.5\n", "0.5"},
  {"an empty file gains no empty line",
   "", "audio", "volume", "0.5",
   "[audio]\nvolume = 0.5\n", "0.5"},
  {"a missing file gains no empty line",
   nullptr, "audio", "volume", "0.5",
   "[audio]\nvolume = 0.5\n", "0.5"},
  {"a header followed at once by the next takes the key right after it",
   "[video]\n[audio]\nb = 2\n", "video", "a", "1",
   "[video]\na = 1\n[audio]\nb = 2\n", "1"},
  {"the key is found by its trimmed form; the new line is not indented",
   "[video]\n   width   =   1\n", "video", " width ", "7",
   "[video]\nwidth = 7\n", "7"},
  {"carriage-return line ends come back as line feeds",
   "[video]\r\na = 1\r\nb = 2\r\n", "video", "b", "3",
   "[video]\na = 1\nb = 3\n", "3"},
  {"a header with a comment and spaces is still its section",
   "[ video ] # display\na = 1\n", "video", "a", "2",
   "[ video ] # display\na = 2\n", "2"},
  {"a key that is not bare is written quoted",
   "[keyboard]\n", "keyboard", "my key", "\"k\"",
   "[keyboard]\n\"my key\" = \"k\"\n", "\"k\""},
  {"a quoted key line is the line of the key it names",
   "[keyboard]\n\"jump\" = \"old\"\n'a=b' = \"x\"\n", "keyboard", "jump", "\"new\"",
   "[keyboard]\njump = \"new\"\n'a=b' = \"x\"\n", "\"new\""},
  {"a key with an equals sign finds its own quoted line",
   "[keyboard]\n\"a=b\" = \"old\"\n", "keyboard", "a=b", "\"new\"",
   "[keyboard]\n\"a=b\" = \"new\"\n", "\"new\""},
  {"a non-ASCII key is quoted",
   "[gamepad]\n", "gamepad", "sauter\xC3\xA9", "\"A\"",
   "[gamepad]\n\"sauter\xC3\xA9\" = \"A\"\n", "\"A\""},
};
// clang-format on

TEST(ConfigEditor, WriteSettingChangesOnlyTheKeysLine) {
  for (const auto& c : kEditCases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so that the row without a file does not find the one written by
    // the row before it.
    TempDir dir;
    // For the row without a file nothing here creates "sub", so the editor has to make the folder
    // as well as the file.
    const fs::path before = dir / "before.toml", file = dir / "sub" / "Config.toml";
    if (c.before) {
      WriteFile(before, c.before);
      WriteFile(file, c.before);
    }
    // A failure here ends the whole test, and the rows after it do not run; the EXPECT checks
    // below let the loop go on.
    ASSERT_TRUE(Config::WriteSettingAt(file, c.section, c.key, c.value));
    EXPECT_EQ(ReadFile(file), c.after);
    std::string key = std::string(c.key);
    // The oracle looks the key up by its parsed name, so the spaces around it go first: for "
    // width " the first and last other characters are at 1 and 5, and substr(1, 5) gives "width".
    // A key of spaces alone would make substr throw.
    key = key.substr(key.find_first_not_of(' '), key.find_last_not_of(' ') - key.find_first_not_of(' ') + 1);
    // The text comparison above fixes the bytes; this one shows that a real TOML parser reads the
    // intended value from them. An empty string means no complaint.
    EXPECT_EQ(TomlOracle(before, file, {{c.section, key, c.json}}), "");
  }
}

// The key b exists only in the second [video], yet the edit does not reach it: b = 3 is inserted
// after a = 1 in the first section, above the blank line, and the later b = 2 stays as it was.
TEST(ConfigEditor, OnlyTheFirstOfTwoSameNamedSectionsIsSearched) {
  TempDir dir;
  // Not valid TOML, so only the text is checked.
  WriteFile(dir / "c.toml", "[video]\na = 1\n\n[video]\nb = 2\n");
  ASSERT_TRUE(Config::WriteSettingAt(dir / "c.toml", "video", "b", "3"));
  EXPECT_EQ(ReadFile(dir / "c.toml"), "[video]\na = 1\nb = 3\n\n[video]\nb = 2\n");
}

// A file that exists but cannot be read must not be taken for an empty one, since the rewrite
// would then replace all the user's settings with a single key. A directory at the file's path
// produces that read error.
TEST(ConfigEditor, RefusesToRewriteAFileItCannotRead) {
  TempDir dir;
  fs::create_directories(dir / "Config.toml");  // opens, but reading fails
  WriteFile(dir / "Config.toml" / "inside", "x");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Config::WriteSettingAt(dir / "Config.toml", "video", "a", "1"));
  std::string err = testing::internal::GetCapturedStderr();
  // Only the start of the message and the path are searched for, so further text may follow the
  // path.
  EXPECT_NE(err.find("[runtime-config] Unable to read " + (dir / "Config.toml").string()), std::string::npos) << err;
  // The file inside proves that the directory was neither replaced nor emptied.
  EXPECT_EQ(ReadFile(dir / "Config.toml" / "inside"), "x");
}

// A regular file standing where the parent folder should be makes the write fail for every user;
// permission bits would not stop a test run as root.
TEST(ConfigEditor, ReportsAFolderItCannotWriteInto) {
  TempDir dir;
  WriteFile(dir / "blocker", "not a folder");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Config::WriteSettingAt(dir / "blocker" / "Config.toml", "video", "a", "1"));
  std::string err = testing::internal::GetCapturedStderr();
  // The newline belongs to the searched text: here the message must end right after the path.
  EXPECT_NE(err.find("[runtime-config] Unable to write " + (dir / "blocker" / "Config.toml").string() + "\n"),
            std::string::npos)
      << err;
}

// The byte 0xFF cannot occur in UTF-8, and a TOML file must be UTF-8, so writing it would make the
// whole file unreadable to a parser. The call has to fail and leave the old line in place.
TEST(ConfigEditor, RefusesTextThatIsNotUtf8) {
  TempDir dir;
  WriteFile(dir / "c.toml", "[paths]\ndvd_root = \"/old\"\n");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Config::WriteSettingAt(dir / "c.toml", "paths", "dvd_root", Config::FormatString("/games/\xFF")));
  // Ends the capture begun above; the text of the message is not checked.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ReadFile(dir / "c.toml"), "[paths]\ndvd_root = \"/old\"\n");
}

// Guards against two side effects of rewriting a file through a second one: the new file taking
// default permissions, and the second one staying behind.
TEST(ConfigEditor, TheRewrittenFileKeepsItsModeAndLeavesNothingBeside) {
  TempDir dir;
  WriteFile(dir / "Config.toml", "[video]\na = 1\n");
  // Owner read and write only is narrower than what a new file gets under the common umask of 022,
  // so a mode that was not carried over would show.
  fs::permissions(dir / "Config.toml", fs::perms::owner_read | fs::perms::owner_write);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Config::WriteSettingAt(dir / "Config.toml", "video", "a", std::to_string(i)));
  EXPECT_EQ(fs::status(dir / "Config.toml").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Counts everything in the folder; the single entry allowed is Config.toml itself.
  size_t entries = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
  EXPECT_EQ(entries, 1u);
}

// Replacing the path itself would turn the link into a regular file and leave the old value in
// real.toml, so both the link and its target are checked. The link text is relative and resolves
// against the link's own folder, not the working directory.
TEST(ConfigEditor, FollowsASymbolicLinkAndKeepsIt) {
  TempDir dir;
  WriteFile(dir / "real.toml", "[video]\na = 1\n");
  fs::create_symlink("real.toml", dir / "Config.toml");
  ASSERT_TRUE(Config::WriteSettingAt(dir / "Config.toml", "video", "a", "2"));
  EXPECT_TRUE(fs::is_symlink(dir / "Config.toml"));
  EXPECT_EQ(ReadFile(dir / "real.toml"), "[video]\na = 2\n");
}

// One setter call: what it writes, as tomllib must read it.
struct SetterCase {
  const char* name;
  // Stored as a callable so that the setter runs inside the test's loop, between the copy of the
  // old file and the comparison with it.
  std::function<bool()> call;
  std::vector<ExpectedValue> values;  // one changed line each
  size_t sectionLines = 0;            // an appended section adds its header and a blank line
};

// The rows run in order on one file and build on each other. The first controller row and the
// first keyboard row append their section and so count 2 section lines; later rows find the
// section there. The mask 255 must stay after 16, because the reload check expects it as the last
// value. The volume rows also cover clamping: -3 becomes 0, 7 becomes 1 and NaN becomes 1.
std::vector<SetterCase> SetterCases() {
  return {
      {"SetWindowSize", [] { return Config::SetWindowSize(1280, 720); },
       {{"video", "window_width", "1280"}, {"video", "window_height", "720"}}},
      {"SetWindowPosition", [] { return Config::SetWindowPosition(-20, 40); },
       {{"video", "window_x", "-20"}, {"video", "window_y", "40"}}},
      {"SetDisplayMode", [] { return Config::SetDisplayMode("windowed"); }, {{"video", "display_mode", "\"windowed\""}}},
      {"SetResolutionMultiplier", [] { return Config::SetResolutionMultiplier(1.5f); },
       {{"video", "resolution_multiplier", "1.5"}}},
      {"SetResolutionMultiplier whole", [] { return Config::SetResolutionMultiplier(1.0f); },
       {{"video", "resolution_multiplier", "1"}}},
      {"SetAspectMode", [] { return Config::SetAspectMode(1); }, {{"video", "aspect_mode", "1"}}},
      {"SetDisabledPostProcessingPaths", [] { return Config::SetDisabledPostProcessingPaths(16); },
       {{"video", "disabled_post_processing_paths", "16"}}},
      {"SetDisabledPostProcessingPaths 255", [] { return Config::SetDisabledPostProcessingPaths(255); },
       {{"video", "disabled_post_processing_paths", "255"}}},
      {"SetFrameInterpolationFps", [] { return Config::SetFrameInterpolationFps(180); },
       {{"video", "frame_interpolation_fps", "180"}}},
      {"SetAudioVolume", [] { return Config::SetAudioVolume(0.5f); }, {{"audio", "volume", "0.5"}}},
      {"SetMusicVolume below 0", [] { return Config::SetMusicVolume(-3.0f); }, {{"audio", "music_volume", "0"}}},
      {"SetSoundEffectsVolume above 1", [] { return Config::SetSoundEffectsVolume(7.0f); },
       {{"audio", "sound_effects_volume", "1"}}},
      {"SetUiVolume NaN", [] { return Config::SetUiVolume(std::nanf("")); }, {{"audio", "ui_volume", "1"}}},
      {"SetVoicesVolume", [] { return Config::SetVoicesVolume(0.25f); }, {{"audio", "voices_volume", "0.25"}}},
      {"SetMuteHotkey", [] { return Config::SetMuteHotkey(-1); }, {{"audio", "mute_key", "-1"}}},
      {"SetControllerButton", [] { return Config::SetControllerButton(11, "Button \"Right\""); },
       {{"controller", "right", "\"Button \\\"Right\\\"\""}}, 2},
      {"SetControllerExpression", [] { return Config::SetControllerExpression("expr_jump", "`A` | `Space`"); },
       {{"controller", "expr_jump", "\"`A` | `Space`\""}}},
      {"SetWiiAccelOffset", [] { return Config::SetWiiAccelOffset(0, 0.125, -1); },
       {{"controller", "wii_accel_offset_x", "0.0"},
        {"controller", "wii_accel_offset_y", "0.125"},
        {"controller", "wii_accel_offset_z", "-1.0"}}},
      {"SetDvdRoot", [] { return Config::SetDvdRoot("/media/disc/Tarvik \"USA\"\\DATA"); },
       {{"paths", "dvd_root", "\"/media/disc/Tarvik \\\"USA\\\"\\\\DATA\""}}},
      {"SetKeyboardBinding", [] { return Config::SetKeyboardBinding("toggle overlay", "F1"); },
       {{"keyboard", "toggle overlay", "\"F1\""}}, 2},
      {"SetKeyboardBinding again", [] { return Config::SetKeyboardBinding("toggle overlay", "F2"); },
       {{"keyboard", "toggle overlay", "\"F2\""}}},
  };
}

TEST(ConfigSetters, EachSetterChangesOnlyItsLinesAndTomllibSeesTheValue) {
  TempDir home;
  const fs::path file = UserDataFor(home.path()) / "Config.toml";
  EXPECT_EQ(RunWithHome(home.path(), [&] {
              // Has to come before the loop, since copy_file throws when its source does not
              // exist.
              Config::Get();  // writes the template
              for (const auto& c : SetterCases()) {
                SCOPED_TRACE(c.name);
                const fs::path before = home / "before.toml";
                // Taken anew for each row, so a comparison covers one setter call only. Without
                // overwrite_existing the second row would fail on the copy left by the first.
                fs::copy_file(file, before, fs::copy_options::overwrite_existing);
                ASSERT_TRUE(c.call());
                EXPECT_EQ(TomlOracle(before, file, c.values), "");
                LineChanges changes = DiffLines(before, file);
                // Each value adds one line: the first keyboard row adds 1 + 2 = 3, SetWindowSize
                // adds 2. A setter that wrote back the very line already there would add none, so
                // a new row needs a value that differs from the file's.
                EXPECT_EQ(changes.added.size(), c.values.size() + c.sectionLines);
                // An upper bound, not an equality: a key without a line in the file is inserted
                // and removes nothing.
                EXPECT_LE(changes.removed.size(), c.values.size());
                // Every comment of the template is still there.
                EXPECT_EQ(changes.removed.end(),
                          std::find_if(changes.removed.begin(), changes.removed.end(),
                                       [](const std::string& l) { return l.starts_with("#"); }));
              }
              // The next start reads back what the record holds, except the
              // mask 255, which the reader refuses.
              const RuntimeUserConfig& now = Config::Get();
              // Parses the file afresh into a separate record, while `now` refers to the live one
              // the setters changed. Comparing the two shows that both received the same values.
              RuntimeUserConfig next = Config::LoadConfigFile();
              EXPECT_EQ(next.video.window_width, now.video.window_width);
              EXPECT_EQ(next.video.window_x, now.video.window_x);
              EXPECT_EQ(next.video.display_mode, now.video.display_mode);
              EXPECT_EQ(next.video.resolution_multiplier, now.video.resolution_multiplier);
              EXPECT_EQ(next.video.aspect_mode, now.video.aspect_mode);
              EXPECT_EQ(next.video.frame_interpolation_fps, now.video.frame_interpolation_fps);
              EXPECT_EQ(now.video.disabled_post_processing_paths, 255u);
              EXPECT_FALSE(next.video.disabled_post_processing_paths);
              EXPECT_EQ(next.audio.volume, now.audio.volume);
              // Compared with literals, so that a record and a file agreeing on an unclamped value
              // would not pass.
              EXPECT_EQ(next.audio.music_volume, 0.0f);
              EXPECT_EQ(next.audio.ui_volume, 1.0f);
              EXPECT_EQ(next.audio.mute_key, -1);
              EXPECT_EQ(next.controller.buttons, now.controller.buttons);
              EXPECT_EQ(next.controller.expressions, now.controller.expressions);
              // An exact comparison is possible because 0.125 is a binary fraction and four
              // decimals hold it without rounding.
              EXPECT_EQ(next.controller.wii_accel_offset_y, 0.125);
              EXPECT_EQ(next.paths.dvd_root, now.paths.dvd_root);
              EXPECT_EQ(next.keyboard, now.keyboard);
            }),
            0);
}

// Checks the spelling, which a parser cannot tell apart: 16 and 0x10 read as the same integer.
TEST(ConfigSetters, ValueTextsAsWritten) {
  TempDir home;
  const fs::path file = UserDataFor(home.path()) / "Config.toml";
  EXPECT_EQ(RunWithHome(home.path(), [&] {
              // Returns what follows "key = " up to the end of the line. The newline in front of
              // the prefix keeps "volume" from matching inside "music_volume" and skips
              // commented-out keys. The first match counts, whatever section it is in.
              auto lineOf = [&](const std::string& key) {
                std::string text = ReadFile(file), prefix = "\n" + key + " = ";
                size_t at = text.find(prefix);
                // An explicit std::string, because both returns of the lambda must deduce the same
                // type.
                if (at == std::string::npos) return std::string("<none>");
                at += prefix.size();
                // With no newline after the value, find gives npos and the length becomes huge, so
                // substr simply runs to the end of the text.
                return text.substr(at, text.find('\n', at) - at);
              };
              // The mask is written in upper-case hexadecimal without padding: 16 is 0x10 and 255
              // is 0xFF.
              ASSERT_TRUE(Config::SetDisabledPostProcessingPaths(16));
              EXPECT_EQ(lineOf("disabled_post_processing_paths"), "0x10");
              ASSERT_TRUE(Config::SetDisabledPostProcessingPaths(255));
              EXPECT_EQ(lineOf("disabled_post_processing_paths"), "0xFF");
              // Offsets get four fixed decimals, so even 0 is written as 0.0000 and remains a TOML
              // float.
              ASSERT_TRUE(Config::SetWiiAccelOffset(0, 0.125, -0.05));
              EXPECT_EQ(lineOf("wii_accel_offset_x"), "0.0000");
              EXPECT_EQ(lineOf("wii_accel_offset_y"), "0.1250");
              EXPECT_EQ(lineOf("wii_accel_offset_z"), "-0.0500");
              // Multiplier and volume use the shortest form instead: 2.25 stays as it is and 1.0
              // loses its decimals.
              ASSERT_TRUE(Config::SetResolutionMultiplier(2.25f));
              EXPECT_EQ(lineOf("resolution_multiplier"), "2.25");
              ASSERT_TRUE(Config::SetAudioVolume(1.0f));
              EXPECT_EQ(lineOf("volume"), "1");
              ASSERT_TRUE(Config::SetDvdRoot("D:\\Games\\Tarvik"));
              EXPECT_EQ(lineOf("dvd_root"), "\"D:\\\\Games\\\\Tarvik\"");
            }),
            0);
}

// Validation has to come before both effects of a setter, so the file text and the live record are
// each checked after all the refused calls.
TEST(ConfigSetters, RejectedInputChangesNothing) {
  TempDir home;
  const fs::path file = UserDataFor(home.path()) / "Config.toml";
  EXPECT_EQ(RunWithHome(home.path(), [&] {
              // Refers to the live record, so the checks at the end see any change the calls made.
              // This first call also puts the file in place that the next line reads.
              RuntimeUserConfig& c = Config::Get();
              const std::string before = ReadFile(file);
              EXPECT_FALSE(Config::SetWindowSize(0, 480));
              // One bad half refuses the pair: the valid 640 must not be stored either, which the
              // width check below confirms.
              EXPECT_FALSE(Config::SetWindowSize(640, 0));
              // Index 11 is accepted in the setter table above; 12 is one past it.
              EXPECT_FALSE(Config::SetControllerButton(12, "X"));
              EXPECT_FALSE(Config::SetDisplayMode("fullscreen"));
              // Both 60 and 240 are refused, whereas 180 is accepted in the setter table; the
              // record keeps its initial 120.
              EXPECT_FALSE(Config::SetFrameInterpolationFps(60));
              EXPECT_FALSE(Config::SetFrameInterpolationFps(240));
              EXPECT_EQ(ReadFile(file), before);
              EXPECT_FALSE(c.video.window_width);
              EXPECT_FALSE(c.video.window_height);
              EXPECT_FALSE(c.controller.buttons[11]);
              EXPECT_EQ(c.video.display_mode, "borderless");
              EXPECT_EQ(c.video.frame_interpolation_fps, 120u);
            }),
            0);
}

// The setters change the record even when saving fails, so the setting still holds for the running
// program. A false return can therefore mean "not saved" as well as "refused".
TEST(ConfigSetters, TheRecordKeepsTheValueWhenTheFileCannotBeWritten) {
  TempDir home;
  const fs::path file = UserDataFor(home.path()) / "Config.toml";
  EXPECT_EQ(RunWithHome(home.path(), [&] {
              // The record is loaded while the file is still intact; only then is the file swapped
              // for a directory.
              RuntimeUserConfig& c = Config::Get();
              fs::remove(file);
              fs::create_directories(file);  // now unreadable as a file
              EXPECT_FALSE(Config::SetAspectMode(0));
              EXPECT_EQ(c.video.aspect_mode, 0);
              // Two keys are involved, and the failure to save must not keep either half out of
              // the record.
              EXPECT_FALSE(Config::SetWindowSize(800, 600));
              EXPECT_EQ(c.video.window_width, 800u);
              EXPECT_EQ(c.video.window_height, 600u);
              // The failed writes must not have removed the directory to make room for a file.
              EXPECT_TRUE(fs::is_directory(file));
            }),
            0);
}

// UseDvdRootForThisRun touches the record alone, while SetDvdRoot also saves. The stored text
// stays as given, and ResolvedDvdRoot does the path work: a relative root is joined to the user
// data folder, an absolute one is returned unchanged.
TEST(ConfigSetters, DvdRootForThisRunOnlyChangesTheRecord) {
  TempDir home;
  const fs::path file = UserDataFor(home.path()) / "Config.toml";
  EXPECT_EQ(RunWithHome(home.path(), [&] {
              Config::Get();
              const std::string before = ReadFile(file);
              Config::UseDvdRootForThisRun("games/tarvik");
              EXPECT_EQ(Config::Get().paths.dvd_root, "games/tarvik");
              EXPECT_EQ(Config::ResolvedDvdRoot(), UserDataFor(home.path()) / "games" / "tarvik");
              EXPECT_EQ(ReadFile(file), before);
              // A saved root takes the place of the one set for this run.
              ASSERT_TRUE(Config::SetDvdRoot("/srv/tarvik"));
              EXPECT_EQ(Config::ResolvedDvdRoot(), fs::path("/srv/tarvik"));
            }),
            0);
}

// A setter killed in the middle of its write leaves the old file or the new
// one, never a mixture or a truncated file.
TEST(ConfigSetters, KillDuringAWriteLeavesTheOldOrTheNewFile) {
  TempDir home;
  const fs::path folder = UserDataFor(home.path()), file = folder / "Config.toml";
  std::string big = SourceFile("tests/app/fixtures/config_template.toml");
  // The padding comes to about 1.9 million bytes, which gives the kill a real chance to land
  // inside a write. Being comments, the lines leave the settings alone.
  for (int i = 0; i < 40000; ++i) big += "# padding so that one write takes a while " + std::to_string(i) + "\n";

  // Every complete state the file can be in.
  std::vector<std::string> complete = {big};
  // Produces the two finished results by undisturbed edits of the same text. The child's later
  // rewrites only switch between these two roots, so with the untouched original there are exactly
  // three acceptable contents.
  for (const char* root : {"/disc/a", "/disc/b"}) {
    TempDir scratch;
    WriteFile(scratch / "c.toml", big);
    ASSERT_TRUE(Config::WriteSettingAt(scratch / "c.toml", "paths", "dvd_root", Config::FormatString(root)));
    complete.push_back(ReadFile(scratch / "c.toml"));
  }

  // A fixed seed repeats the same series of delays on each run, though the point where the kill
  // lands still depends on scheduling.
  std::mt19937 random(12345);
  for (int round = 0; round < 60; ++round) {
    // The child loads a small file (a big one takes long to parse), then
    // rewrites the big one over and over until it is killed.
    WriteFile(file, "");
    // Two pipes order the steps: the child reports on `ready` that its configuration is loaded,
    // then waits on `go` until the big file is in place.
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    // Empties the stdio buffers before the fork, so that the child holds no copy of pending output
    // that could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      // Changes the child's environment only. The XDG variables are removed so that settings of
      // the host cannot lead away from the temporary home.
      setenv("HOME", home.path().c_str(), 1);
      unsetenv("XDG_CONFIG_HOME");
      unsetenv("XDG_DATA_HOME");
      Config::Get();
      char byte = 1;
      (void)!write(ready[1], &byte, 1);
      (void)!read(go[0], &byte, 1);
      // Has no exit, so the child never runs on into the parent's code below. Alternating the
      // roots makes each pass write a different text.
      for (int i = 0;; ++i) Config::SetDvdRoot(i % 2 ? "/disc/b" : "/disc/a");
    }
    // The parent drops its copies of the child's ends before reading. If the child died early, the
    // read would then return at once instead of waiting forever on a pipe the parent itself holds
    // open.
    close(ready[1]);
    close(go[0]);
    char byte = 0;
    (void)!read(ready[0], &byte, 1);
    // Written between the two signals: the child has finished loading by now and does not start
    // rewriting until the byte on `go` arrives.
    WriteFile(file, big);
    (void)!write(go[1], &byte, 1);
    close(ready[0]);
    close(go[1]);
    // Waits 0 to 19999 microseconds, so the kill falls at different points of the child's writing.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    kill(pid, SIGKILL);
    int status = 0;
    // Once this returns the child is gone, so the file read below can no longer change.
    waitpid(pid, &status, 0);
    // A child that ended by exiting would mean that its loop was never interrupted, and the round
    // would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string now = ReadFile(file);
    // The whole content must equal one complete state. The original counts too, for a kill that
    // lands before the first rewrite takes effect.
    EXPECT_NE(std::find(complete.begin(), complete.end(), now), complete.end())
        << "round " << round << ": a partial file of " << now.size() << " bytes";
  }
}

}  // namespace
