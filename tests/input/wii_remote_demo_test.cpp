// ostrevan-example's Wii Remote demo as a player meets it: an SDL2 virtual
// Xbox pad and a virtual Wii Remote attached by the rig, real key presses
// through XTest (xdotool) into the window under the test's own X server. The
// guest's PAD and KPAD record bytes are decoded by the SDK's own structs
// under qemu-ppc.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/input/pad_status_decode.h"
#include "tests/support/process.h"

using corvath::testing::ProcessResult;
using corvath::testing::DecodePadRecords;
using corvath::testing::RunPpc;
using corvath::testing::RunProcess;

namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One printed frame: the four PAD records and the four channels' lines.
struct Frame {
  int number = 0;
  std::string pads;
  std::string channels[4];  // "probe P type T K <hex>"
};

std::vector<Frame> FramesOf(const std::string& out) {
  std::vector<Frame> frames;
  std::istringstream lines(out);
  const std::string key = "[guest] remote frame ";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key, 0) != 0) continue;
    std::istringstream words(line.substr(key.size()));
    int number = 0;
    std::string what;
    words >> number >> what;
    if (what == "pads") {
      frames.push_back({number});
      words >> frames.back().pads;
    } else if (what == "channel" && !frames.empty() && frames.back().number == number) {
      int ch = 0;
      words >> ch;
      std::string rest;
      std::getline(words, rest);
      if (ch >= 0 && ch < 4) frames.back().channels[ch] = rest.substr(1);
    }
  }
  return frames;
}

// Port 0's buttons of a printed pads line (its first big-endian halfword).
unsigned Port0Buttons(const std::string& pads) { return unsigned(std::stoul(pads.substr(0, 4), nullptr, 16)); }

// The channels' KPAD records, decoded.
std::vector<std::string> DecodeKpad(const Frame& f) {
  std::string input;
  for (const std::string& c : f.channels) input += "K " + c.substr(c.find(" K ") + 3) + "\n";
  const auto r = RunPpc(PPC_KPAD_STATUS_DECODER_PATH, {}, input);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string Xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = RunProcess(argv);
  EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
  return r.out;
}

}  // namespace

TEST(ExampleGuestWiiRemote, PadsRemotesAndKeysReachTheGuest) {
  const std::filesystem::path out = std::filesystem::path(std::getenv("HOME")) / "remote_demo.out";
  // Slot 0, an Xbox 360 pad holding A; slot 1, a Wii Remote holding A (15) and up (22).
  const std::vector<std::string> env = {"RUNTIME_NO_POPUP=1", "EXAMPLE_REMOTE_FRAMES=1800",
                                        "EXAMPLE_PADS=045E:028E,b0;057E:0306,wii,b15,b22"};
  ProcessResult run;
  std::thread runner([&] {
    run = RunProcess({"sh", "-c", "exec \"$0\" > \"$1\"", OSTREVAN_EXAMPLE_PATH, out.string()}, {}, env);
  });
  const bool reading = WaitFor([&] { return ReadFile(out).find("[guest] remote frame 0 pads") != std::string::npos; },
                               std::chrono::seconds(90));
  if (reading) {
    // The keyboard drives GameCube port 0: Return is START and A the stick's
    // left; A is also the virtual remote's A key, ignored while the keyboard
    // holds a GameCube port.
    const std::string window = Xdotool({"search", "--onlyvisible", "--name", "Tarvik"});
    Xdotool({"windowfocus", "--sync", window.substr(0, window.find('\n'))});
    Xdotool({"keydown", "Return", "a"});
    WaitFor(
        [&] {
          for (const Frame& f : FramesOf(ReadFile(out)))
            if (Port0Buttons(f.pads) & 0x1000) return true;
          return false;
        },
        std::chrono::seconds(20));
    Xdotool({"keyup", "Return", "a"});
  }
  runner.join();
  ASSERT_TRUE(reading) << run.err;
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("[runtime] player 1: keyboard and every connected gamepad as a sideways Wii Remote\n"),
            std::string::npos)
      << run.err;

  const std::vector<Frame> frames = FramesOf(ReadFile(out));
  ASSERT_GE(frames.size(), 3u) << ReadFile(out);
  // The demo ends on START's release: the last frame printed has it up again.
  const Frame* held = nullptr;
  for (const Frame& f : frames)
    if (Port0Buttons(f.pads) & 0x1000) held = &f;
  ASSERT_NE(held, nullptr) << ReadFile(out);
  EXPECT_EQ(Port0Buttons(frames.back().pads) & 0x1000, 0u);
  EXPECT_GT(frames.back().number, held->number);

  for (const Frame* f : {&frames.front(), held}) {
    const bool keys = f == held;
    const auto ports = DecodePadRecords(f->pads);
    // Port 0: the pad's A, with START and the stick's left from the keys.
    char port0[160];
    std::snprintf(port0, sizeof port0,
                  "button=0x%04x stick=%d,0 substick=0,0 trigger=0,0 analog=0,0 err=0 pad=0",
                  keys ? 0x1100 : 0x0100, keys ? -127 : 0);
    EXPECT_EQ(ports.at(0), port0) << f->number;
    // Port 1 is the Wii Remote's: hidden from the GameCube records. No more pads.
    for (int p = 1; p < 4; ++p)
      EXPECT_EQ(ports.at(p), "button=0x0000 stick=0,0 substick=0,0 trigger=0,0 analog=0,0 err=-1 pad=0") << p;

    const auto kpad = DecodeKpad(*f);
    ASSERT_EQ(kpad.size(), 4u);
    // Channel 0, the sideways virtual remote: the Xbox pad's A is its 2 button;
    // the key A never reaches it. Channel 1, the real remote: A and up.
    EXPECT_EQ(kpad[0].substr(0, 9), "hold=0100") << kpad[0];
    EXPECT_EQ(kpad[1].substr(0, 9), "hold=0808") << kpad[1];
    EXPECT_NE(kpad[1].find(" acc=0.0000,-1.0000,0.0000 "), std::string::npos) << kpad[1];
    EXPECT_NE(kpad[1].find(" dev=0 err=0 "), std::string::npos) << kpad[1];
    for (int ch = 0; ch < 2; ++ch) EXPECT_EQ(f->channels[ch].substr(0, 14), "probe 0 type 0") << ch;
    for (int ch = 2; ch < 4; ++ch) {
      EXPECT_EQ(f->channels[ch].substr(0, 15), "probe -1 type 0") << ch;
      EXPECT_NE(kpad[size_t(ch)].find(" err=-1 "), std::string::npos) << kpad[size_t(ch)];
    }
  }
}

// On the deterministic clock the channels come from the frame latch: the
// input script's second remote presses B for 300 ms (18 retraces), its first
// presses PLUS, which is START on GameCube port 0 and ends the demo. Two runs
// print the same.
TEST(ExampleGuestWiiRemote, ScriptedRemotesThroughTheLatch) {
  const std::vector<std::string> env = {"RUNTIME_NO_POPUP=1", "EXAMPLE_REMOTE_FRAMES=600", "PIRROW_DETERMINISTIC=1",
                                        "PIRROW_INPUT_SCRIPT=200:B:300:2,1000:PLUS"};
  std::string first;
  for (int run = 0; run < 2; ++run) {
    const auto r = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("[runtime] scripted Wii Remote input on channel 1: 2 event(s)\n"), std::string::npos)
        << r.err;
    const std::vector<Frame> frames = FramesOf(r.out);
    ASSERT_GE(frames.size(), 4u) << r.out;
    std::vector<std::pair<int, std::string>> holds;  // channel 1's held word by frame, as it changes
    for (const Frame& f : frames) {
      const auto kpad = DecodeKpad(f);
      ASSERT_EQ(kpad.size(), 4u);
      for (int ch = 0; ch < 2; ++ch) EXPECT_EQ(f.channels[ch].substr(0, 14), "probe 0 type 0") << f.number;
      for (int ch = 2; ch < 4; ++ch) EXPECT_EQ(f.channels[ch].substr(0, 15), "probe -1 type 0") << f.number;
      EXPECT_NE(kpad[1].find(" acc=0.0000,-1.0000,0.0000 "), std::string::npos) << kpad[1];
      const std::string hold = kpad[1].substr(5, 4);
      if (holds.empty() || holds.back().second != hold) holds.push_back({f.number, hold});
    }
    ASSERT_EQ(holds.size(), 3u) << r.out;
    EXPECT_EQ(holds[0].second, "0000");
    EXPECT_EQ(holds[1].second, "0400");
    EXPECT_EQ(holds[2].second, "0000");
    EXPECT_NEAR(holds[2].first - holds[1].first, 18, 1) << r.out;
    // PLUS held for 150 ms (9 retraces) reaches port 0 as START, and its release ends the run.
    EXPECT_EQ(Port0Buttons(frames.back().pads), 0u);
    EXPECT_EQ(Port0Buttons(frames[frames.size() - 2].pads), 0x1000u);
    EXPECT_NEAR(frames.back().number - frames[frames.size() - 2].number, 9, 1) << r.out;
    std::string lines;
    for (const Frame& f : frames) lines += std::to_string(f.number) + " " + f.pads + "\n";
    if (run == 0)
      first = lines;
    else
      EXPECT_EQ(lines, first);
  }
}
