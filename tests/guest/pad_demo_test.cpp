// ostrevan-example's pad demo: SDL2 virtual gamepads read by the guest through
// PADRead; the guest's record bytes are decoded by the SDK's own PADStatus
// under qemu-ppc and compared with what the pad layer's rules give.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/config/runtime_config_file.h"
#include "tests/input/pad_status_decode.h"
#include "tests/support/process.h"

using corvath::testing::DecodePadRecords;
using corvath::testing::RunProcess;

namespace {

struct Frames {
  std::string lastHex;
  std::string lastMask;
  int count = 0;
};

Frames FramesOf(const std::string& out) {
  Frames f;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const std::string key = "[guest] pad frame ";
    if (line.rfind(key, 0) != 0) continue;
    ++f.count;
    const size_t colon = line.find(": ");
    f.lastHex = line.substr(colon + 2, 96);
    f.lastMask = line.substr(line.find("mask=") + 5);
  }
  return f;
}

std::string Port(int button, int sx, int sy, int cx, int cy, int tl, int tr, int err) {
  char text[160];
  std::snprintf(text, sizeof text, "button=0x%04x stick=%d,%d substick=%d,%d trigger=%d,%d analog=0,0 err=%d pad=0",
                button, sx, sy, cx, cy, tl, tr, err);
  return text;
}

}  // namespace

TEST(ExampleGuestPad, VirtualPadsReachTheGuestRecords) {
  // Port 0: a PS4 pad with south held, left X at 8001 and the right trigger full.
  // Port 1: an Xbox 360 pad with d-pad up, right X at -32768 and the left trigger at raw 0.
  const std::string pads = "054C:09CC,b0,a0=8001,a5=32767;045E:028E,b11,a2=-32768,a4=0";
  auto r = RunProcess({OSTREVAN_EXAMPLE_PATH}, {},
                      {"RUNTIME_NO_POPUP=1", "EXAMPLE_PAD_FRAMES=4", "EXAMPLE_PADS=" + pads});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Frames frames = FramesOf(r.out);
  ASSERT_GE(frames.count, 1) << r.out;
  EXPECT_EQ(frames.lastMask, "0xC0000000");
  const auto ports = DecodePadRecords(frames.lastHex);
  // Stick: 8001 is past the dead zone 8000, so 8001 / 256. The right trigger
  // reads 32767: 32767 >> 7, and past the activation zone 31150 it presses R.
  EXPECT_EQ(ports.at(0), Port(0x0100 | 0x0020, 8001 / 256, 0, 0, 0, 0, 32767 >> 7, 0));
  // -32768 reads as 32767 on the negative half: -(32767 / 256). A trigger at raw
  // 0 reads 16383 in SDL2: 16383 >> 7, short of the activation zone.
  EXPECT_EQ(ports.at(1), Port(0x0008, 0, 0, -(32767 / 256), 0, 16383 >> 7, 0, 0));
  EXPECT_EQ(ports.at(2), Port(0, 0, 0, 0, 0, 0, 0, -1));
  EXPECT_EQ(ports.at(3), Port(0, 0, 0, 0, 0, 0, 0, -1));
  const size_t on = r.out.find("[guest] pad rumble 0: 32767 32767\n");
  ASSERT_NE(on, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[guest] pad rumble 0: 0 0\n", on), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[guest] pad rumble 1:"), std::string::npos) << r.out;
}

TEST(ExampleGuestPad, WithoutPadsOnlyTheKeyboardPortIsPresent) {
  auto r = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, {"RUNTIME_NO_POPUP=1", "EXAMPLE_PAD_FRAMES=3"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Frames frames = FramesOf(r.out);
  EXPECT_EQ(frames.count, 1) << r.out;  // nothing changes after frame 0
  EXPECT_EQ(frames.lastMask, "0x00000000");
  const auto ports = DecodePadRecords(frames.lastHex);
  EXPECT_EQ(ports.at(0), Port(0, 0, 0, 0, 0, 0, 0, 0));
  for (int p = 1; p < 4; ++p) EXPECT_EQ(ports.at(p), Port(0, 0, 0, 0, 0, 0, 0, -1));
  EXPECT_EQ(r.out.find("[guest] pad rumble"), std::string::npos);
}

TEST(ExampleGuestPad, WithoutFramesTheDemoStaysOut) {
  auto r = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, {"RUNTIME_NO_POPUP=1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find("[guest] pad"), std::string::npos);
}

// Built a second time as example_guest_bindings: expression bindings from
// Config.toml act on the record the guest reads, on top of the pad layer's.
TEST(ExampleGuestBindings, ConfigExpressionsReachTheGuestRecord) {
  const std::filesystem::path config = RuntimeConfigFile::ResolveConfigPath();
  std::filesystem::create_directories(config.parent_path());
  std::ofstream(config) << "[controller]\n"
                           "expr_1_buttons_a = \"Button B\"\n"
                           "expr_1_triggers_l_analog = \"Trigger R\"\n"
                           "expr_1_buttons_x = \"a == b\"\n";
  // A PS4 pad on port 0 holding east with the right trigger full.
  auto r = RunProcess({OSTREVAN_EXAMPLE_PATH}, {},
                      {"RUNTIME_NO_POPUP=1", "EXAMPLE_PAD_FRAMES=3", "EXAMPLE_PADS=054C:09CC,b1,a5=32767"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("[runtime-config] expression for port 1 Buttons/X: expected start of expression\n"),
            std::string::npos)
      << r.err;
  const Frames frames = FramesOf(r.out);
  ASSERT_GE(frames.count, 1) << r.out;
  const auto ports = DecodePadRecords(frames.lastHex);
  // A from the binding, B from the default mapping, R from the full trigger;
  // the left trigger byte raised by the binding to the right trigger's 255.
  EXPECT_EQ(ports.at(0), Port(0x0100 | 0x0200 | 0x0020, 0, 0, 0, 0, 255, 255, 0));
  EXPECT_EQ(ports.at(1), Port(0, 0, 0, 0, 0, 0, 0, -1));
}

// Built a third time as example_guest_scripted_input: with no device attached,
// the input script's channel 1 presses reach GameCube port 0 on the
// deterministic clock, identically on every run.
TEST(ExampleGuestScriptedInput, ScriptPressesReachPortZero) {
  const std::vector<std::string> env = {"RUNTIME_NO_POPUP=1", "EXAMPLE_PAD_FRAMES=100", "PIRROW_DETERMINISTIC=1",
                                        "PIRROW_INPUT_SCRIPT=500:A,1000:TWO+PLUS:300"};
  auto r = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("[runtime] scripted Wii Remote input on channel 1: 2 event(s)\n"), std::string::npos) << r.err;
  size_t announced = 0;
  for (size_t at = r.err.find("[runtime] scripted input at "); at != std::string::npos;
       at = r.err.find("[runtime] scripted input at ", at + 1))
    ++announced;
  EXPECT_EQ(announced, 2u) << r.err;

  // Frames are printed when the records change: the runs of each button word of port 0.
  struct Run {
    int first;
    std::string button;
  };
  std::vector<Run> runs;
  std::istringstream lines(r.out);
  int lastFrame = -1;
  for (std::string line; std::getline(lines, line);) {
    const std::string key = "[guest] pad frame ";
    if (line.rfind(key, 0) != 0) continue;
    lastFrame = std::stoi(line.substr(key.size()));
    const std::string hex = line.substr(line.find(": ") + 2, 96);
    EXPECT_EQ(hex.substr(20, 2), "00") << line;  // port 0 present throughout
    runs.push_back({lastFrame, hex.substr(0, 4)});
  }
  ASSERT_EQ(runs.size(), 5u) << r.out;
  EXPECT_EQ(runs[0].button, "0000");
  EXPECT_EQ(runs[1].button, "0100");
  EXPECT_EQ(runs[2].button, "0000");
  EXPECT_EQ(runs[3].button, "1800");
  EXPECT_EQ(runs[4].button, "0000");
  EXPECT_NEAR(runs[2].first - runs[1].first, 9, 1) << r.out;
  EXPECT_NEAR(runs[4].first - runs[3].first, 18, 1) << r.out;
  EXPECT_NEAR(runs[3].first - runs[1].first, 30, 1) << r.out;

  // A second run (the saves of the first now exist) reads and announces the same.
  auto inputLines = [](const std::string& text) {
    std::string kept;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("[guest] pad", 0) == 0 || line.rfind("[runtime] scripted", 0) == 0) kept += line + "\n";
    return kept;
  };
  auto again = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, env);
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(inputLines(again.out), inputLines(r.out));
  EXPECT_EQ(inputLines(again.err), inputLines(r.err));
}
