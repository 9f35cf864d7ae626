// Reading Config.toml: the template, the checks of each key, and the start-up line.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "runtime/config/runtime_config_file.h"
#include "tests/app/config_test_support.h"

using namespace config_test;
using Config = RuntimeConfigFile;

namespace {

// Collects what ParseConfig prints to stderr, so a test can check the settings and the message
// together. The capture has to end before returning, and gtest allows one stderr capture at a
// time, so don't call this while another is open. A given err is overwritten, not appended to.
RuntimeUserConfig Parse(const std::string& text, std::string* err = nullptr) {
  std::istringstream in(text);
  testing::internal::CaptureStderr();
  RuntimeUserConfig c = Config::ParseConfig(in, "test.toml");
  std::string captured = testing::internal::GetCapturedStderr();
  if (err) *err = captured;
  return c;
}

TEST(ConfigFile, TheTemplateIsWrittenByteForByteAndReadBack) {
  TempDir home;
  const fs::path file = UserDataFor(home.path()) / "Config.toml";
  // The expectations run in the child; a failure there reaches this process only as a nonzero exit
  // code, hence the comparison with 0.
  EXPECT_EQ(RunWithHome(home.path(), [&] {
              // The home folder starts empty, so this first Get is what creates Config.toml.
              // Reading the file has to come after it.
              const RuntimeUserConfig& c = Config::Get();
              EXPECT_EQ(ReadFile(file), SourceFile("tests/app/fixtures/config_template.toml"));
              EXPECT_EQ(c.video.widescreen, true);
              EXPECT_EQ(c.video.resolution_multiplier, 2.25f);
              EXPECT_EQ(c.video.frame_interpolation_fps, 120u);
              EXPECT_EQ(c.video.aspect_mode, 3);
              EXPECT_EQ(c.video.graphics_api, "auto");
              EXPECT_EQ(c.audio.mix_worker, true);
              EXPECT_EQ(c.discord.enabled, true);
              EXPECT_FALSE(c.discord.client_id);
              EXPECT_FALSE(c.paths.dvd_root);
              EXPECT_TRUE(c.paths.overlay_roots.empty());
            }),
            0);
  // tomllib agrees that the template is TOML.
  EXPECT_EQ(TomlOracle(file, file, {}), "");
}

// A player on this system reads the first file: its examples are paths here,
// and the dvd_root example, uncommented, names that folder.
TEST(ConfigFile, TheTemplateSpeaksOfThisSystemsPaths) {
  const std::string text = SourceFile("tests/app/fixtures/config_template.toml");
  EXPECT_FALSE(std::regex_search(text, std::regex(R"([A-Za-z]:\\)"))) << text;
  EXPECT_EQ(text.find("launcher"), std::string::npos) << text;
  const std::string example = "# dvd_root = \"/";
  // The leading newline ties the match to the start of a line, and `at` is then the index of that
  // newline, not of the '#'.
  const size_t at = text.find("\n" + example);
  ASSERT_NE(at, std::string::npos) << text;
  const size_t end = text.find('\n', at + 1);
  // Skipping three characters passes the newline, the '#' and the space, leaving `dvd_root =
  // "/..."` up to the next newline.
  const std::string line = text.substr(at + 3, end - at - 3);  // without "# "
  const std::string folder = line.substr(line.find('"') + 1, line.rfind('"') - line.find('"') - 1);
  TempDir home;
  // The first piece keeps the newline before the example and the last piece begins with the one
  // after it, so only the comment mark disappears and the key stays in its section.
  WriteFile(UserDataFor(home.path()) / "Config.toml", text.substr(0, at + 1) + line + text.substr(end));
  EXPECT_EQ(RunWithHome(home.path(), [&] { EXPECT_EQ(Config::ResolvedDvdRoot(), fs::path(folder)); }), 0);
}

TEST(ConfigFile, AnExistingFileIsNeverReplacedByTheTemplate) {
  TempDir home;
  const fs::path file = UserDataFor(home.path()) / "Config.toml";
  WriteFile(file, "not = [valid\n");
  std::string err;
  // The child's stderr comes back through the last argument. Get still succeeds on a broken file:
  // it warns and goes on with defaults, so the exit code is 0.
  EXPECT_EQ(RunWithHome(home.path(), [&] { Config::Get(); }, &err), 0);
  EXPECT_EQ(ReadFile(file), "not = [valid\n");
  EXPECT_NE(err.find("[runtime-config] Invalid TOML; using built-in defaults: "), std::string::npos) << err;
}

TEST(ConfigFile, ByteOrderMark) {
  // The full three-byte mark is skipped, so the section header behind it is still recognised.
  RuntimeUserConfig withMark = Parse("\xEF\xBB\xBF[video]\nmsaa = 4\n");
  EXPECT_EQ(withMark.video.msaa, 4u);
  std::string err;
  // A lone first byte of the mark is not skipped. It stays in the text and makes the whole file
  // invalid.
  RuntimeUserConfig partial = Parse("\xEF[video]\nmsaa = 4\n", &err);
  EXPECT_FALSE(partial.video.msaa);
  EXPECT_NE(err.find("[runtime-config] Invalid TOML; using built-in defaults: "), std::string::npos);
}

TEST(ConfigFile, AFileThatIsNotUtf8IsInvalid) {
  std::string err;
  // The bad byte comes after a valid msaa line, yet msaa is unset: one malformed byte rejects the
  // file as a whole, not just its own line.
  EXPECT_FALSE(Parse("[video]\nmsaa = 4\n'k\xBB' = 1\n", &err).video.msaa);
  EXPECT_TRUE(err.starts_with("[runtime-config] Invalid TOML; using built-in defaults: ")) << err;
  // Well-formed multi-byte text passes through unchanged, both as a quoted key and as a value.
  EXPECT_EQ(Parse("[keyboard]\n\"\xC3\xA9\" = \"\xE2\x82\xAC\"\n").keyboard.at("\xC3\xA9"), "\xE2\x82\xAC");
}

TEST(ConfigFile, EachKeyKeepsOnlyAcceptedValues) {
  // One text mixes good and bad values, which also shows that a refused value leaves its
  // neighbours in force. A refused key stays unset instead of receiving a default here.
  RuntimeUserConfig c = Parse(R"([video]
resolution_multiplier = 2
frame_interpolation_fps = 240
msaa = 8
window_width = 0
window_height = 4294967295
aspect_mode = 4
gpu_compat = 2
window_x = -2147483648
window_y = 2147483648
disabled_post_processing_paths = 16
hdr_peak_nits = 1e39
hdr_paper_white_nits = 250
display_mode = "fullscreen"
[audio]
volume = 1
music_volume = 1.5
ui_volume = -0.1
voices_volume = 1.00000001
sound_effects_volume = "loud"
mute_key = 2147483648
[controller]
wii_accel_offset_x = 0
wii_accel_offset_y = 0.0
a = "Button A"
right = 3
expr_jump = "`A`"
expr_bad = 1
other = "x"
[keyboard]
jump = "Space"
crouch = 4
[gamepad]
menu = "Start"
[paths]
overlay_roots = " /mods/a ; ;/mods/b  "
dvd_root = ""
[discord]
client_id = "42"
[network]
widescreen = true
)");
  EXPECT_EQ(c.video.resolution_multiplier, 2.0f);
  // Too high a rate is lowered to 180 and kept, unlike most values here, which are dropped when
  // out of range.
  EXPECT_EQ(c.video.frame_interpolation_fps, 180u);
  EXPECT_EQ(c.video.msaa, 8u);
  EXPECT_FALSE(c.video.window_width);
  // The largest unsigned 32-bit value is still accepted, while a width of 0 is not.
  EXPECT_EQ(c.video.window_height, 4294967295u);
  EXPECT_FALSE(c.video.aspect_mode);
  EXPECT_EQ(c.video.gpu_compat, 2);
  EXPECT_EQ(c.video.window_x, INT32_MIN);
  // 2147483648 is one more than a signed 32-bit integer can hold, so it is dropped instead of
  // wrapping to the negative value that window_x legitimately has.
  EXPECT_FALSE(c.video.window_y);
  EXPECT_EQ(c.video.disabled_post_processing_paths, 16u);
  // 1e39 is finite as a double but beyond the range of float, so narrowing it would give infinity.
  EXPECT_FALSE(c.video.hdr_peak_nits);
  EXPECT_EQ(c.video.hdr_paper_white_nits, 250.0f);
  EXPECT_FALSE(c.video.display_mode);
  EXPECT_FALSE(c.video.widescreen);  // only [video] holds it
  // An integer is good enough for a volume; it need not be written as 1.0.
  EXPECT_EQ(c.audio.volume, 1.0f);
  EXPECT_FALSE(c.audio.music_volume);
  EXPECT_FALSE(c.audio.ui_volume);
  // The nearest float to 1.00000001 is exactly 1, so this passes although the written number is
  // above the limit. 1.5 stays above it after narrowing and is dropped.
  EXPECT_EQ(c.audio.voices_volume, 1.0f);
  EXPECT_FALSE(c.audio.sound_effects_volume);
  EXPECT_FALSE(c.audio.mute_key);
  // The offsets are stricter than the volumes: the integer 0 is refused, while 0.0 on the next key
  // is taken.
  EXPECT_FALSE(c.controller.wii_accel_offset_x);
  EXPECT_EQ(c.controller.wii_accel_offset_y, 0.0);
  EXPECT_EQ(c.controller.buttons[0], "Button A");
  EXPECT_FALSE(c.controller.buttons[11]);
  // The number under expr_bad is dropped, and `other` is a string but does not land among the
  // expressions.
  EXPECT_EQ(c.controller.expressions, (std::map<std::string, std::string>{{"expr_jump", "`A`"}}));
  EXPECT_EQ(c.keyboard, (std::map<std::string, std::string>{{"jump", "Space"}}));
  EXPECT_EQ(c.gamepad, (std::map<std::string, std::string>{{"menu", "Start"}}));
  // The single string is split at semicolons, each piece is trimmed, and the blank piece between
  // the two separators is left out.
  EXPECT_EQ(c.paths.overlay_roots, (std::vector<std::string>{"/mods/a", "/mods/b"}));
  // An empty string counts as set, which is different from the unset dvd_root that the template
  // gives.
  EXPECT_EQ(c.paths.dvd_root, "");
  EXPECT_EQ(c.discord.client_id, "42");
}

struct ValueCase {
  const char* line;  // in [video] or [audio]
  bool accepted;
};

TEST(ConfigFile, RangesOfTheCheckedKeys) {
  // Neighbouring values mark the edges. For example, window_width 4294967296 is 2^32 and must not
  // wrap to 0, and 3.4e38 lies just under the largest float while inf is refused.
  const ValueCase cases[] = {
      {"[video]\nresolution_multiplier = 2.5", false}, {"[video]\nresolution_multiplier = 0", true},
      {"[video]\nresolution_multiplier = 4.5", true},  {"[video]\nresolution_multiplier = nan", false},
      {"[video]\nmsaa = 16", false},                   {"[video]\nmsaa = 3", false},
      {"[video]\nmsaa = 0", false},                    {"[video]\nmsaa = 1", true},
      {"[video]\nframe_interpolation_fps = 60", false}, {"[video]\nframe_interpolation_fps = 0", true},
      {"[video]\ndisabled_post_processing_paths = 255", false},
      {"[video]\ndisabled_post_processing_paths = 0", true},
      {"[video]\nwindow_width = -1", false},           {"[video]\nwindow_width = 4294967296", false},
      {"[video]\nwindow_width = 1", true},             {"[video]\nhdr_peak_nits = inf", false},
      {"[video]\nhdr_peak_nits = 3.4e38", true},       {"[video]\nhdr_peak_nits = \"1000\"", false},
  };
  for (const auto& c : cases) {
    RuntimeUserConfig r = Parse(c.line);
    const auto& v = r.video;
    // Each case names one of these six keys, so any set field means that it was accepted. An
    // accepted 0 counts too, because the test is for presence, not for the number. A case for
    // another key needs its field added here.
    bool set = v.resolution_multiplier || v.msaa || v.frame_interpolation_fps || v.disabled_post_processing_paths ||
               v.window_width || v.hdr_peak_nits;
    EXPECT_EQ(set, c.accepted) << c.line;
  }
}

TEST(ConfigFile, GraphicsApiNamesTheLinuxBackEnds) {
  for (const char* name : {"auto", "vulkan", "opengl", "opengles", "null"}) {
    std::string err;
    EXPECT_EQ(Parse(std::string("[video]\ngraphics_api = \"") + name + "\"\n", &err).video.graphics_api, name);
    // A known name has to be silent; only an unknown one earns a message.
    EXPECT_EQ(err, "");
  }
  std::string err;
  // The field is left unset instead of holding the unknown name, so later code cannot pick it up.
  EXPECT_FALSE(Parse("[video]\ngraphics_api = \"d3d12\"\n", &err).video.graphics_api);
  EXPECT_EQ(err, "[runtime] Unknown video.graphics_api=\"d3d12\", using the automatic backend\n");
}

TEST(ConfigFile, OverlayRootsOfOtherTypesGiveNone) {
  // One element of the wrong type discards the whole list, including the valid "/a" before it.
  EXPECT_TRUE(Parse("[paths]\noverlay_roots = [\"/a\", 3]\n").paths.overlay_roots.empty());
  EXPECT_TRUE(Parse("[paths]\noverlay_roots = 3\n").paths.overlay_roots.empty());
  // The array form follows the same trimming and blank-dropping rules as the semicolon form.
  EXPECT_EQ(Parse("[paths]\noverlay_roots = [\" /a \", \"\", \"/b\"]\n").paths.overlay_roots,
            (std::vector<std::string>{"/a", "/b"}));
}

TEST(ConfigFile, ASyntaxErrorOnTheLastLineDiscardsEverySetting) {
  std::string err;
  // The sections above the error are complete and valid, but settings are all or nothing: a
  // half-read file must not leave a mixture of the player's values and defaults.
  RuntimeUserConfig c = Parse("[video]\nmsaa = 4\n[keyboard]\njump = \"Space\"\nbroken = \n", &err);
  EXPECT_FALSE(c.video.msaa);
  EXPECT_TRUE(c.keyboard.empty());
  EXPECT_TRUE(err.starts_with("[runtime-config] Invalid TOML; using built-in defaults: ")) << err;
}

// A parser that recurses once per bracket could exhaust the stack at 100000 levels, which no
// exception handler can catch. The depth therefore has to be refused as an ordinary error. The
// accepted depth is at least 100, as the last case shows.
TEST(ConfigFile, ADeepNestIsRefusedWithoutOverflowingTheStack) {
  std::string err;
  const std::string deep = "a = " + std::string(100000, '[') + std::string(100000, ']') + "\n[video]\nmsaa = 4\n";
  EXPECT_FALSE(Parse(deep, &err).video.msaa);
  EXPECT_TRUE(err.starts_with("[runtime-config] Invalid TOML; using built-in defaults: ")) << err;
  const std::string inlineTables = "a = " + std::string(100000, '{') + "\n";
  EXPECT_FALSE(Parse(inlineTables).video.msaa);
  // Brackets in strings and comments are not nesting; a modest nest parses.
  const std::string fine = "# " + std::string(500, '[') + "\ns = \"" + std::string(500, '{') + "\"\nm = '''\n" +
                           std::string(500, '[') + "'''\nb = " + std::string(100, '[') + std::string(100, ']') +
                           "\n[video]\nmsaa = 4\n";
  EXPECT_EQ(Parse(fine, &err).video.msaa, 4u) << err;
}

TEST(ConfigFile, GettersAndTheStartUpLine) {
  TempDir home;
  const fs::path file = UserDataFor(home.path()) / "Config.toml";
  WriteFile(file, R"([video]
widescreen = false
window_height = 720
resolution_multiplier = 1.5
window_x = 10
[audio]
volume = 0.5
[paths]
dvd_root = "/games/tarvik"
[keyboard]
jump = "Space"
[gamepad]
menu = "Start"
[controller]
expr_jump = "`A`"
[discord]
enabled = false
)");
  std::string out;
  EXPECT_EQ(RunWithHome(home.path(), [&] {
              testing::internal::CaptureStdout();
              Config::LogLoadedConfig();
              // The second call adds nothing: the expected output below holds the line once.
              Config::LogLoadedConfig();
              // This runs in a forked child, so the assignment does not reach the parent's `out`.
              // The comparison has to stay inside the lambda.
              out = testing::internal::GetCapturedStdout();
              // The file sets only a height, and the missing width is printed as 0.
              EXPECT_EQ(out, "[runtime-config] " + file.string() +
                                 " loaded widescreen=false window=0x720 resolution_multiplier=1.5"
                                 " dvd_root=/games/tarvik audio_volume=0.5 discord_enabled=false\n");
              EXPECT_EQ(Config::KeyboardBinding("jump"), "Space");
              EXPECT_EQ(Config::KeyboardBinding("crouch"), "");
              EXPECT_EQ(Config::GamepadBinding("menu"), "Start");
              EXPECT_EQ(Config::ControllerExpression("expr_jump"), "`A`");
              // The argument is true, but the file says false and the file wins.
              EXPECT_FALSE(Config::DiscordPresenceEnabled(true));
              int32_t x = 7, y = 7;
              // The file has window_x = 10 but no window_y. Half a position is refused, and x
              // keeps its 7 instead of becoming 10.
              EXPECT_FALSE(Config::WindowPosition(x, y));
              EXPECT_EQ(x, 7);
              EXPECT_EQ(Config::ResolvedDvdRoot(), fs::path("/games/tarvik"));
            }),
            0);
}

TEST(ConfigFile, AnEmptyDvdRootResolvesToNothing) {
  TempDir home;
  WriteFile(UserDataFor(home.path()) / "Config.toml", "[paths]\ndvd_root = \"\"\n");
  // Joining an empty text to a base folder would yield that folder, so the empty value has to be
  // kept apart and give an empty path.
  EXPECT_EQ(RunWithHome(home.path(), [&] { EXPECT_TRUE(Config::ResolvedDvdRoot().empty()); }), 0);
}

TEST(ConfigFile, RelativePathTexts) {
  const fs::path base = "/home/u/cfg";
  // An absolute text ignores the base but is still tidied: the "." and the doubled slash go.
  EXPECT_EQ(Config::ResolveRelativeTo(base, "/srv/./games//tarvik"), fs::path("/srv/games/tarvik"));
  // The ".." cancels "games" in the text itself, so none of these folders has to exist.
  EXPECT_EQ(Config::ResolveRelativeTo(base, "games/../discs/tarvik"), fs::path("/home/u/cfg/discs/tarvik"));
  EXPECT_EQ(Config::ResolveRelativeTo(base, "../shared"), fs::path("/home/u/shared"));
  EXPECT_EQ(Config::PathToUtf8(Config::PathFromUtf8("/m\xC3\xBCsic")), "/m\xC3\xBCsic");
}

}  // namespace
