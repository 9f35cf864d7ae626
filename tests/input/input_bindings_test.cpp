// Binding expressions over SDL2 virtual pads: what Apply adds to the pad
// layer's records, blocked input, the input-name tables, configuration keys,
// and the import of Dolphin controller files from small hand-written fixtures.
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "halden/pad.h"
#include "runtime/config/runtime_config_file.h"
#include "runtime/input/input_bindings.h"
#include "runtime/input/input_expr.h"
#include "runtime/input/keybinds.h"
#include "tests/input/input_fixture.h"
#include "tests/support/process.h"

using namespace corvath::testing;
namespace fs = std::filesystem;

namespace {

// Bindings live in static state that outlasts a test, so this fixture clears them on both sides of
// each test. A test then starts with no expression bound and input not blocked, whatever ran
// before it.
class Bindings : public InputTest {
 protected:
  void SetUp() override {
    InputTest::SetUp();
    // SetExpression writes through to the configuration file, so the file is made before ClearAll
    // may call it.
    RuntimeConfigFile::EnsureConfigFile();
    ClearAll();
  }
  void TearDown() override {
    ClearAll();
    InputTest::TearDown();
  }
  // Rebinds only controls that hold text, which spares a configuration write for those already
  // empty. The bounds match the ranges SetExpression accepts: ports 0 to 3 and controls 0 to 13.
  static void ClearAll() {
    std::string error;
    for (int p = 0; p < 4; ++p)
      for (int c = 0; c < 14; ++c)
        if (!InputBindings::GetExpression(p, c).empty()) InputBindings::SetExpression(p, c, "", error);
    InputBindings::SetInputBlocked(false);
  }
  // A failed ASSERT_TRUE returns from this helper only; the calling test is marked failed but runs
  // on.
  static void Bind(int port, int control, const std::string& text) {
    std::string error;
    ASSERT_TRUE(InputBindings::SetExpression(port, control, text, error)) << text << ": " << error;
  }
  // A PS4 pad on port 0.
  int AddPad() {
    const int slot = Add(kSony, kPs4);
    // The tests bind and read port 0, so the pad must have landed there for their results to mean
    // anything.
    EXPECT_EQ(Port(slot), 0);
    return slot;
  }
  // Only port 0 has a controller. An err of -1 makes Apply pass over a record, so a test that
  // wants another port must set its err to 0 itself.
  static std::array<PADStatus, 4> Records() {
    std::array<PADStatus, 4> r{};
    for (auto& s : r) s.err = -1;
    r[0].err = 0;
    return r;
  }
  // Takes the records by value, so the caller's array stays as it was and can be passed again.
  // Update comes first so that button and axis changes made on the virtual pad are visible when
  // the expressions are evaluated.
  static std::array<PADStatus, 4> Applied(std::array<PADStatus, 4> r) {
    VirtualPads::Update();
    InputBindings::Apply(r.data());
    return r;
  }
};

TEST_F(Bindings, ApplyOnlyAddsButtonsAndRaisesTriggers) {
  const int pad = AddPad();
  pads.SetButton(pad, SDL_CONTROLLER_BUTTON_B, true);  // east
  pads.SetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 0);  // half pressed
  Bind(0, 0, "Button B");         // A
  Bind(0, 1, "0");                // B, released
  Bind(0, 12, "Trigger L");       // L analog
  Bind(0, 13, "0.1");             // R analog, below what the pad layer set
  auto in = Records();
  // B is already held in the record while its expression reads 0, which shows that a released
  // binding does not take a button away.
  in[0].button = 0x0200;
  in[0].triggerLeft = 100;
  in[0].triggerRight = 200;
  const auto out = Applied(in);
  // 0x0200 was there before and 0x0100 is added for control 0.
  EXPECT_EQ(out[0].button, 0x0300);
  // Half of 255 is 127.5, hence the tolerance of 1 for rounding. It replaces 100 because it is
  // larger; on the other side 0.1 gives about 25, which loses to 200.
  EXPECT_NEAR(out[0].triggerLeft, 127, 1);
  EXPECT_EQ(out[0].triggerRight, 200);
  EXPECT_TRUE(InputBindings::IsActive(0, 0));
  EXPECT_FALSE(InputBindings::IsActive(0, 1));
  EXPECT_FALSE(InputBindings::IsActive(0, 12));  // about 0.5 is not above it
  // The other records are untouched.
  for (int p = 1; p < 4; ++p) EXPECT_EQ(out[size_t(p)].button, 0);
}

// Control 10 drives two outputs: the analog byte follows the expression's value, while bit 0x0040
// needs a value above one half.
TEST_F(Bindings, DigitalTriggerSetsItsBitPastHalfWay) {
  const int pad = AddPad();
  Bind(0, 10, "Trigger L");
  struct Case {
    int16_t raw;
    uint16_t button;
    int byte;
  };
  // A trigger reads (raw + 32768) / 2 of 32767.
  for (const Case& c : {Case{-32768, 0, 0}, Case{0, 0, 127}, Case{16384, 0x0040, 191}, Case{32767, 0x0040, 255}}) {
    // For raw 16384 the trigger reads 49152 / 2 = 24576 of 32767, about 0.75, which sets the bit
    // and gives 0.75 * 255, about 191. Raw 0 is about 0.5, so the byte is already 127 but the bit
    // stays clear.
    pads.SetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT, c.raw);
    const auto out = Applied(Records());
    EXPECT_EQ(out[0].button, c.button) << c.raw;
    EXPECT_NEAR(out[0].triggerLeft, c.byte, 1) << c.raw;
    EXPECT_EQ(out[0].triggerRight, 0);
  }
}

TEST_F(Bindings, NonNumbersAndOutOfRangeValuesGiveNeutralTriggers) {
  AddPad();
  // In turn: a non-number, plus infinity, minus infinity, a value above 1 and one below 0. The
  // result must be limited before it becomes a byte, since converting a non-number or an
  // out-of-range double to an integer is undefined in C++.
  for (const auto& [text, byte] : std::vector<std::pair<std::string, int>>{
           {"sqrt(-1)", 0}, {"pow(10, 400)", 255}, {"-pow(10, 400)", 0}, {"7", 255}, {"-3", 0}}) {
    Bind(0, 13, text);
    const auto out = Applied(Records());
    EXPECT_EQ(out[0].triggerRight, byte) << text;
  }
}

TEST_F(Bindings, BlockedInputChangesNoRecordAndClearsActive) {
  AddPad();
  auto in = Records();
  // With nothing bound, Apply changes nothing, blocked or not.
  for (bool blocked : {false, true}) {
    InputBindings::SetInputBlocked(blocked);
    in[0].button = 0x0010;
    EXPECT_EQ(Applied(in)[0].button, 0x0010);
  }
  InputBindings::SetInputBlocked(false);
  Bind(0, 5, "1");
  Bind(1, 5, "1");
  // The record still holds 0x0010 from the loop above; control 5 adds 0x1000.
  EXPECT_EQ(Applied(in)[0].button, 0x1010);
  EXPECT_TRUE(InputBindings::IsActive(0, 5));
  // Blocking comes after the control has been seen active, so the cleared flag checked below is a
  // real change.
  InputBindings::SetInputBlocked(true);
  EXPECT_TRUE(InputBindings::InputBlocked());
  auto blockedIn = in;
  blockedIn[1].err = 0;
  const auto out = Applied(blockedIn);
  // The constant 1 would press control 5, so a bare 0x0010 shows that the binding was held back
  // while the pad layer's own button passed through.
  EXPECT_EQ(out[0].button, 0x0010);
  EXPECT_FALSE(InputBindings::IsActive(0, 5));
  InputBindings::SetInputBlocked(false);
}

TEST_F(Bindings, AbsentPortIsNotEvaluatedAndKeyboardPortReadsZero) {
  AddPad();
  Bind(0, 0, "1");
  auto in = Records();
  // This first run is made for its side effect: it sets the active flag that the absent port must
  // keep later.
  Applied(in);
  ASSERT_TRUE(InputBindings::IsActive(0, 0));
  // No controller on port 0 now: its active flag keeps its last value.
  in[0].err = -1;
  const auto out = Applied(in);
  // The expression is the constant 1, so an evaluation would have given 0x0100.
  EXPECT_EQ(out[0].button, 0);
  EXPECT_TRUE(InputBindings::IsActive(0, 0));
  // Port 2 has a record (the keyboard) but no gamepad: names read 0, constants press.
  Bind(2, 0, "Button A | `Left X+` | `south`");
  // With no gamepad, Button A reads 0 and 1 - 0 is 1, so B is pressed. The three names bound to A
  // are 0 in each notation, which leaves 0x0200 alone.
  Bind(2, 1, "1 - Button A");
  in = Records();
  in[2].err = 0;
  const auto kb = Applied(in);
  EXPECT_EQ(kb[2].button, 0x0200);
}

TEST_F(Bindings, InputNamesReadTheGamepad) {
  const int pad = AddPad();
  // Each name bound to A; the pad set by a function; A is pressed or not.
  struct Case {
    const char* name;
    int axis;
    // One field serves both kinds of case to keep the table flat; the sign of axis selects the
    // branch.
    int16_t value;  // with axis -1, value is a button to hold
    bool pressed;
  };
  // SDL reports a stick pushed up as a negative Y, so Left Y+ is pressed at -32767 while Axis Y-,
  // which keeps the raw sign, is pressed by the same push. Names with + or - need backquotes, as
  // those characters are operators outside them. A name that is not known still parses and reads
  // 0.
  const Case cases[] = {
      {"`Left Y+`", SDL_CONTROLLER_AXIS_LEFTY, -32767, true},
      {"`Axis Y-`", SDL_CONTROLLER_AXIS_LEFTY, -32767, true},
      {"`Left Y+`", SDL_CONTROLLER_AXIS_LEFTY, 32767, false},
      {"`Axis Y-`", SDL_CONTROLLER_AXIS_LEFTY, 32767, false},
      {"`Left Y-`", SDL_CONTROLLER_AXIS_LEFTY, 32767, true},
      {"`Right X-`", SDL_CONTROLLER_AXIS_RIGHTX, -32767, true},
      {"`Axis Zr+`", SDL_CONTROLLER_AXIS_RIGHTY, 32767, true},
      {"`Full Axis Yr+`", SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767, true},
      {"`left_stick_up`", SDL_CONTROLLER_AXIS_LEFTY, -32767, true},
      {"`left_stick_down @ SDL/0/Pad`", SDL_CONTROLLER_AXIS_LEFTY, 32767, true},
      {"`right_trigger`", SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767, true},
      {"Button 1", -1, SDL_CONTROLLER_BUTTON_A, true},
      {"Button 0", -1, SDL_CONTROLLER_BUTTON_X, true},
      {"Hat 0 W", -1, SDL_CONTROLLER_BUTTON_DPAD_LEFT, true},
      {"Pad E", -1, SDL_CONTROLLER_BUTTON_DPAD_LEFT, false},
      {"`dpad_up`", -1, SDL_CONTROLLER_BUTTON_DPAD_UP, true},
      {"`unmapped`", -1, SDL_CONTROLLER_BUTTON_A, false},
      {"button a", -1, SDL_CONTROLLER_BUTTON_A, false},  // names are case-sensitive
  };
  for (const Case& c : cases) {
    Bind(0, 0, c.name);
    if (c.axis >= 0) pads.SetAxis(pad, c.axis, c.value);
    else pads.SetButton(pad, c.value, true);
    EXPECT_EQ(Applied(Records())[0].button, c.pressed ? 0x0100 : 0) << c.name;
    // Puts the input back at rest so that it cannot press the next case's name. Axes 4 and 5 are
    // the triggers, whose rest is -32768; a 0 there would leave them half pressed. Sticks rest at
    // 0.
    if (c.axis >= 0) pads.SetAxis(pad, c.axis, c.axis >= 4 ? -32768 : 0);
    else pads.SetButton(pad, c.value, false);
  }
}

TEST(ControllerNames, FindNativeButton) {
  using ControllerNames::FindNativeButton;
  // Blanks around the name are dropped, and so is the text from the first @ on: " dpad_up @ x @ y"
  // comes down to dpad_up.
  for (const char* name : {"dpad_up", "  dpad_up\t", "dpad_up@SDL/0/Pad", " dpad_up @ x @ y"}) {
    const auto* row = FindNativeButton(name);
    // Fatal, because the row is dereferenced next.
    ASSERT_NE(row, nullptr) << name;
    EXPECT_STREQ(row->name, "dpad_up");
    EXPECT_EQ(row->code, 11);
  }
  EXPECT_EQ(FindNativeButton("DPAD_UP"), nullptr);
  // Cutting at the @ leaves an empty name here, which matches no row.
  EXPECT_EQ(FindNativeButton("@dpad_up"), nullptr);
  EXPECT_EQ(FindNativeButton("left_stick_up")->code, 0x13281);
  // These sizes pin the tables, so adding or removing a name means changing the count here too.
  EXPECT_EQ(ControllerNames::kNativeButtons.size(), 38u);
  EXPECT_EQ(InputBindings::ButtonNames().size(), 31u);
  EXPECT_EQ(InputBindings::AxisNames().size(), 20u);
}

TEST_F(Bindings, KeysAndStoredText) {
  // Calls count ports from 0 and keys count them from 1, so port 1 becomes expr_2. The rest of the
  // key is the control's group and name in lower case with underscores.
  EXPECT_EQ(InputBindings::ConfigKey(1, 8), "expr_2_d_pad_left");
  EXPECT_EQ(InputBindings::ConfigKey(3, 13), "expr_4_triggers_r_analog");
  EXPECT_EQ(InputBindings::ConfigKey(0, 5), "expr_1_buttons_start");
  Bind(1, 8, "Pad W & `Left X-`");
  EXPECT_EQ(InputBindings::GetExpression(1, 8), "Pad W & `Left X-`");
  std::ifstream in(RuntimeConfigFile::ResolveConfigPath());
  std::stringstream text;
  text << in.rdbuf();
  // Reads the file back from disk to show that SetExpression stored the text itself, without a
  // separate save.
  EXPECT_NE(text.str().find("expr_2_d_pad_left = \"Pad W & `Left X-`\""), std::string::npos) << text.str();

  std::string error;
  // A text that does not parse must leave the earlier binding in place; the next lines check both
  // the message and the kept text.
  EXPECT_FALSE(InputBindings::SetExpression(1, 8, "Pad W &", error));
  EXPECT_EQ(error, "expected start of expression");
  EXPECT_EQ(InputBindings::GetExpression(1, 8), "Pad W & `Left X-`");
  // The values just outside each end of both ranges. The setter refuses them, and the getters
  // answer with an empty text and false.
  for (const auto& [port, control] : std::vector<std::pair<int, int>>{{4, 0}, {-1, 0}, {0, 14}, {0, -1}}) {
    // Cleared so that the message checked below must come from this call.
    error.clear();
    EXPECT_FALSE(InputBindings::SetExpression(port, control, "1", error));
    EXPECT_EQ(error, "invalid control");
    EXPECT_EQ(InputBindings::GetExpression(port, control), "");
    EXPECT_FALSE(InputBindings::IsActive(port, control));
  }
}

TEST(BindingsConfig, ReloadKeepsBadTextAndAFailedWriteIsReported) {
  const ProcessResult r = RunInChild([] {
    // Stored through the configuration layer, which takes the text unparsed. Reload therefore
    // meets an expression that SetExpression would have refused, and must keep its text so the
    // user can mend it.
    RuntimeConfigFile::SetControllerExpression("expr_1_buttons_x", "a == b");
    RuntimeConfigFile::SetControllerExpression("expr_3_triggers_l", "Trigger L");
    InputBindings::Reload();
    if (InputBindings::GetExpression(0, 2) != "a == b") return 2;
    if (InputBindings::GetExpression(2, 10) != "Trigger L") return 3;
    // Config.toml cannot be replaced: the binding is live, the write reported.
    const fs::path config = RuntimeConfigFile::ResolveConfigPath();
    fs::remove(config);
    // A folder with something in it takes the file's place, so neither opening it for writing nor
    // renaming a file over it can succeed.
    fs::create_directories(config / "blocker");
    std::string error;
    // True means that the expression parsed and is bound; the failed write shows only in the log.
    if (!InputBindings::SetExpression(0, 4, "1", error)) return 4;
    std::array<PADStatus, 4> records{};
    // Zeroed records have err 0, so port 0 counts as present and the constant 1 presses Z, bit
    // 0x0010.
    InputBindings::Apply(records.data());
    return records[0].button == 0x0010 ? 0 : 5;
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("[runtime-config] expression for port 1 Buttons/X: expected start of expression\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[runtime-config] could not write expr_1_buttons_z to Config.toml"), std::string::npos)
      << r.err;
}

TEST(KeybindsConfig, AFailedWriteIsReportedAndTheKeysStay) {
  const ProcessResult r = RunInChild([] {
    const fs::path config = RuntimeConfigFile::ResolveConfigPath();
    // Puts a non-empty folder where the file belongs, so each write of a key fails.
    fs::create_directories(config / "blocker");
    Keybinds::ResetDefaults();
    // The label comes from memory, so it holds the default keys although they could not be stored.
    return Keybinds::KeyLabel(7) == "C / Left Ctrl" ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("[runtime-config] could not write keyboard.up to Config.toml\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[runtime-config] could not write keyboard.minus to Config.toml\n"), std::string::npos) << r.err;
}

class Import : public Bindings {
 protected:
  // Writes a fixture into the test's own folder and returns its path. Binary mode keeps \r\n and
  // \n as given. The stream is a temporary, so the file is closed before the path is handed to a
  // reader.
  std::string Write(const std::string& name, const std::string& text) {
    const fs::path p = folder_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
};

TEST_F(Import, ReadDolphinConfig) {
  // GCPad2 appears twice and both parts must be joined. Its lines also cover comments of both
  // kinds, an empty value, a line without an equals sign and a repeated key; GCPad1 has \r\n
  // endings.
  const std::string path = Write("GCPadNew.ini",
                                 "[GCPad1]\r\nDevice = SDL/0/Other\r\nButtons/A = `Button A`\r\n"
                                 "[GCPad2]\n  # comment\n; another\nDevice = SDL/0/Pad\nButtons/A =\n"
                                 "Buttons/B = Button B = 1 \nno equals sign\n Buttons/B=again\n"
                                 "[GCPad3]\nButtons/X = x\n[GCPad2]\nButtons/Y = y\n");
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string device, error;
  ASSERT_TRUE(InputExpr::ReadDolphinConfig(path, 2, pairs, device, error)) << error;
  EXPECT_EQ(device, "SDL/0/Pad");
  using P = std::pair<std::string, std::string>;
  // The empty Buttons/A is dropped. A line is split at its first equals sign, so "Button B = 1"
  // stays whole apart from the trailing blank. A repeated key is kept as a second pair, in file
  // order.
  EXPECT_EQ(pairs, (std::vector<P>{{"Buttons/B", "Button B = 1"}, {"Buttons/B", "again"}, {"Buttons/Y", "y"}}));
  // The same pairs and device are passed again, so the reader must replace what they held instead
  // of adding to it.
  ASSERT_TRUE(InputExpr::ReadDolphinConfig(path, 1, pairs, device, error));
  EXPECT_EQ(device, "SDL/0/Other");
  EXPECT_EQ(pairs, (std::vector<P>{{"Buttons/A", "`Button A`"}}));

  EXPECT_FALSE(InputExpr::ReadDolphinConfig(path, 4, pairs, device, error));
  EXPECT_EQ(error, "[GCPad4] not found in " + path);
  // The pairs of the call before must not survive a failure, or a caller could import another
  // pad's controls.
  EXPECT_TRUE(pairs.empty());
  EXPECT_FALSE(InputExpr::ReadDolphinConfig(path + ".missing", 1, pairs, device, error));
  EXPECT_EQ(error, "could not open " + path + ".missing");
}

TEST_F(Import, SummaryCountsImportedAndSkipped) {
  const std::string kNote = " (stick axes and unsupported inputs keep their existing mapping)";
  struct Case {
    const char* text;
    int imported;
    std::string summary;
  };
  // The first case has no Device line, so its summary names none. In the second, Buttons/B and
  // Triggers/L-Analog are imported. In the last nothing is counted as skipped, so both that part
  // and the note drop out.
  const Case cases[] = {
      {"[GCPad1]\nButtons/A = `Button A` | Pad S\nMain Stick/Up = `Axis Y-`\n", 1,
       "Imported 1 controls; skipped 1" + kNote},
      {"[GCPad1]\nDevice = SDL/0/Pad\nButtons/B = Button B\nTriggers/L-Analog = Trigger L\nRumble/Motor = x\n"
       "C-Stick/Left = a\nButtons/X = a ==\nMain Stick/Modifier/Range = 50.0\n",
       2, "Imported 2 controls from SDL/0/Pad; skipped 3" + kNote},
      {"[GCPad1]\nOptions/Always Connected = True\n", 0, "Imported 0 controls"},
  };
  for (const Case& c : cases) {
    const std::string path = Write("import.ini", c.text);
    std::string summary = "untouched", error;
    // Reads section GCPad1 and binds to port index 3, so the two numbers do not count from the
    // same base.
    EXPECT_EQ(InputBindings::ImportDolphinConfig(path, 1, 3, summary, error), c.imported) << c.text;
    EXPECT_EQ(summary, c.summary);
  }
  EXPECT_EQ(InputBindings::GetExpression(3, 1), "Button B");
  EXPECT_EQ(InputBindings::GetExpression(3, 12), "Trigger L");
  // This comes from the first case: the later files have no Buttons/A, and an import leaves
  // controls it does not mention alone.
  EXPECT_EQ(InputBindings::GetExpression(3, 0), "`Button A` | Pad S");
  // The text "a ==" did not parse, so control 2 stays unbound.
  EXPECT_EQ(InputBindings::GetExpression(3, 2), "");

  std::string summary = "untouched", error;
  // -1 means that the section could not be read, which differs from 0 for a file that was read but
  // had nothing to import.
  EXPECT_EQ(InputBindings::ImportDolphinConfig(Write("other.ini", "[GCPad2]\n"), 1, 0, summary, error), -1);
  EXPECT_EQ(summary, "untouched");
  EXPECT_NE(error.find("[GCPad1] not found in "), std::string::npos);
}

TEST(BindingsImport, BadValueIsLogged) {
  const ProcessResult r = RunInChild([] {
    const fs::path p = fs::path(getenv("HOME")) / "bad.ini";
    std::ofstream(p) << "[GCPad1]\nButtons/X = a ==\n";
    std::string summary, error;
    // A value that does not parse is not a failed import: the count is 0, not -1, and the reason
    // goes to the log.
    return InputBindings::ImportDolphinConfig(p.string(), 1, 0, summary, error) == 0 ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.err.find("[runtime-config] import Buttons/X: expected start of expression\n"), std::string::npos) << r.err;
}

// Works from the lowest priority upward: each step creates a better candidate while the earlier
// ones still exist, so a change of answer proves the order. The child process keeps the
// environment changes away from other tests.
TEST(BindingsImport, DefaultPathTakesTheFirstExistingFile) {
  const ProcessResult r = RunInChild([] {
    const fs::path home = getenv("HOME");
    const fs::path appData = home / "appdata", xdg = home / "xdg";
    unsetenv("APPDATA");
    setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
    // An empty file is enough, as the lookup goes by existence and not by content.
    auto touch = [](const fs::path& p) {
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "";
    };
    const std::string exeFallback = RuntimeConfigFile::PathToUtf8(*RuntimeConfigFile::ExecutableDirectory() / "GCPadNew.ini");
    // With no candidate present, the answer is the path beside the executable.
    if (InputBindings::DefaultDolphinConfigPath() != exeFallback) return 2;
    touch(home / ".dolphin-emu" / "Config" / "GCPadNew.ini");
    if (InputBindings::DefaultDolphinConfigPath() != (home / ".dolphin-emu/Config/GCPadNew.ini").string()) return 3;
    touch(xdg / "dolphin-emu" / "GCPadNew.ini");
    if (InputBindings::DefaultDolphinConfigPath() != (xdg / "dolphin-emu/GCPadNew.ini").string()) return 4;
    setenv("APPDATA", appData.c_str(), 1);
    // APPDATA is set but has no file yet, so the variable alone must not win.
    if (InputBindings::DefaultDolphinConfigPath() != (xdg / "dolphin-emu/GCPadNew.ini").string()) return 5;
    touch(appData / "Dolphin Emulator" / "Config" / "GCPadNew.ini");
    if (InputBindings::DefaultDolphinConfigPath() != (appData / "Dolphin Emulator/Config/GCPadNew.ini").string())
      return 6;
    // Without XDG_CONFIG_HOME, ~/.config stands in.
    unsetenv("APPDATA");
    unsetenv("XDG_CONFIG_HOME");
    touch(home / ".config" / "dolphin-emu" / "GCPadNew.ini");
    // The file in ~/.dolphin-emu still exists, so this also shows that ~/.config goes before it.
    return InputBindings::DefaultDolphinConfigPath() == (home / ".config/dolphin-emu/GCPadNew.ini").string() ? 0 : 7;
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
