// Wii Remotes over an SDL2 virtual joystick named like the HIDAPI driver's
// remotes, on an injected clock with injected accelerometer readings: the
// sample, the grace period, hiding from the PAD read, discovery's rescans,
// the SDL log filter, calibration, the virtual remote and the frame latch.
#include <cmath>
#include <thread>

#include "halden/pad.h"
#include "runtime/config/runtime_config_file.h"
#include "runtime/core/det_clock.h"
#include "runtime/input/frame_input.h"
#include "runtime/input/input_bindings.h"
#include "runtime/input/pad_replacements.h"
#include "runtime/input/virtual_remote.h"
#include "runtime/input/wii_remote_input.h"
#include "tests/input/input_fixture.h"
#include "tests/support/files.h"

using namespace corvath::testing;
using WiiRemoteInput::KpadSample;

namespace {

// Tests set a handful of globals, let the runtime's own input code read them, and compare the
// samples, log lines and hint changes that come out. The fixture replaces the clock and sensor
// functions once for the whole suite, so g_nowMs and g_accel stand in for real time and a real
// remote, and time moves only when a test changes g_nowMs. Sample covers the path a game read
// takes, while PollFor drives the timed work: rescans and calibration. Much of the state is global
// and outlives a test, so SetUp winds back the clock and resets both remotes before PADInit.
constexpr float kMs2PerG = 9.80665f;
constexpr uint16_t kWiiRemotePid = 0x0306;

uint64_t g_nowMs = 1000;
uint64_t NowMs() { return g_nowMs; }
// Derived from the same counter as NowMs, so the two remote implementations cannot drift apart:
// 1000 ms reads as 1,000,000,000 ns here.
uint64_t NowNs() { return g_nowMs * 1'000'000; }
float g_accel[3] = {0, kMs2PerG, 0};  // m/s^2, SDL's axes: at rest, buttons up
bool SensorOn(SDL_GameController*, SDL_SensorType type) { return type == SDL_SENSOR_ACCEL; }
// Ignores which controller and sensor are asked for, so all remotes in a test share the one
// reading in g_accel.
bool ReadSensor(SDL_GameController*, SDL_SensorType, float out[3]) {
  std::copy(g_accel, g_accel + 3, out);
  return true;
}

// Each test's Config.toml: no rescans, and one gamepad binding with an input
// no layout knows.
constexpr char kConfig[] =
    "[controller]\n"
    "wii_continuous_scan = false\n"
    "\n"
    "[gamepad]\n"
    "xbox_minus = \"back, bogus ,leftshoulder\"\n";

// Values the driver hint has taken, oldest first. SetUp does not empty it, so a test that inspects
// it must clear it after its own setup calls.
std::vector<std::string> g_driverHints;
void OnDriverHint(void*, const char*, const char*, const char* value) {
  // A hint can be unset, which arrives as null, and a std::string must not be built from a null
  // pointer.
  g_driverHints.push_back(value ? value : "");
}

// Takes g in SDL's axes and stores m/s^2, so SetG(0, 1, 0) puts 9.80665 in the y slot: a remote
// lying flat with its buttons up.
void SetG(float x, float y, float z) {
  g_accel[0] = x * kMs2PerG;
  g_accel[1] = y * kMs2PerG;
  g_accel[2] = z * kMs2PerG;
}

class WiiRemote : public InputTest {
 protected:
  static void SetUpTestSuite() {
    InputTest::SetUpTestSuite();
    WiiRemoteInput::detail::SetSeams({&NowMs, &SensorOn, &ReadSensor});
    VirtualRemote::detail::SetClock(&NowNs);
    // SDL calls a hint callback once on registration with the current value, so the list may
    // already hold an entry before the first test starts.
    SDL_AddHintCallback("SDL_JOYSTICK_HIDAPI_WII", &OnDriverHint, nullptr);
  }

  void SetUp() override {
    InputTest::SetUp();
    // Written before the runtime is pointed at the folder, so a load from then on finds these
    // settings.
    WriteFile(folder_ / "Config.toml", kConfig);
    RuntimeConfigFile::UseUserDataFolderForTesting(folder_);
    // An earlier test may have left the clock 40 s ahead. It goes back before the two resets, so
    // that anything they time starts from 1000 ms.
    g_nowMs = 1000;
    SetG(0, 1, 0);
    WiiRemoteInput::detail::ResetForTesting();
    VirtualRemote::detail::ResetForTesting();
    InputBindings::SetInputBlocked(false);
    PADInit();
  }

  void TearDown() override {
    // Done here and not at the end of FrameLatch, because a failed ASSERT leaves the test body
    // early and the flag would stay on for later tests.
    DetClock::detail::g_enabled = false;
    // FrameLatch's source captures a local variable by reference, so it must be gone before
    // anything latches again.
    FrameInput::SetSource(nullptr);
    RuntimeConfigFile::UseUserDataFolderForTesting({});
    InputTest::TearDown();
  }

  // The default name has to be one the runtime takes for a plain remote; the grace test relies on
  // RealKind being 1 for it. Returns the slot used to press buttons on the joystick.
  int AddRemote(const char* name = "Test Wii Remote") {
    const int slot = Add(0x057E, kWiiRemotePid, name, false, 26);
    VirtualPads::Update();
    return slot;
  }

  // Updates the joysticks first, so button and axis changes made just before the call are seen.
  // The clock stays put, but each call takes one step of the virtual remote's tilt or shake, so
  // the number of calls matters. A failed read fails the test and returns a zeroed sample.
  KpadSample Sample(uint32_t port) {
    VirtualPads::Update();
    KpadSample s{};
    EXPECT_TRUE(WiiRemoteInput::ReadKpadSample(port, s));
    return s;
  }

  // Advances the clock by ms, one Poll per step.
  std::string ConfigText() const { return ReadFile(folder_ / "Config.toml"); }

  // The clock moves before each Poll, so PollFor(10) is a single Poll 10 ms later. A length that
  // is no multiple of step runs over: 25 ms in steps of 10 makes three polls and 30 ms. Returns
  // what was logged meanwhile; gtest allows one stderr capture at a time, so it must not be called
  // inside another.
  std::string PollFor(uint64_t ms, uint64_t step = 10) {
    ::testing::internal::CaptureStderr();
    for (uint64_t t = 0; t < ms; t += step) {
      g_nowMs += step;
      WiiRemoteInput::Poll();
    }
    return ::testing::internal::GetCapturedStderr();
  }
};

// Searches on from one character past each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// First, so that the layouts are built here: an unknown name is reported once
// and the rest of its value kept.
TEST_F(WiiRemote, LayoutsKeepKnownInputsAndReportAnUnknownOnce) {
  ::testing::internal::CaptureStderr();
  const VirtualRemote::Layouts& layouts = VirtualRemote::PadLayouts();
  VirtualRemote::PadLayouts();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(err, "[runtime-config] [gamepad] unknown input 'bogus'"), 1u) << err;
  // The first index is the layout (0 xbox, 1 playstation, 2 nintendo), the second the action,
  // where 11 is minus. The configured "back, bogus ,leftshoulder" also has spaces around its
  // names, which must not stop the good ones from matching.
  const auto& minus = layouts[0][11];
  ASSERT_EQ(minus.size(), 2u);
  EXPECT_EQ(minus[0].code, SDL_CONTROLLER_BUTTON_BACK);
  EXPECT_EQ(minus[1].code, SDL_CONTROLLER_BUTTON_LEFTSHOULDER);
  const auto& up = layouts[2][0];  // nintendo: "lefty-,dpup"
  ASSERT_EQ(up.size(), 2u);
  // Kind 1 is an axis and kind 0 a button. The trailing minus of "lefty-" becomes sign -1, which
  // is up on SDL's y axis.
  EXPECT_EQ(up[0].kind, 1);
  EXPECT_EQ(up[0].code, SDL_CONTROLLER_AXIS_LEFTY);
  EXPECT_EQ(up[0].sign, -1);
  EXPECT_EQ(up[1].kind, 0);
  EXPECT_EQ(up[1].code, SDL_CONTROLLER_BUTTON_DPAD_UP);
  EXPECT_EQ(layouts[1][11].size(), 4u);  // playstation's minus has the touchpad
}

TEST_F(WiiRemote, KindsFromNamesAndLabels) {
  // The longer names contain "Nintendo Wii Remote", so the extension has to win over the plain
  // match. The lower-case name gives 0 because the match is case-sensitive.
  const std::pair<const char*, WiiRemoteInput::Kind> names[] = {
      {nullptr, 0}, {"Xbox Controller", 0}, {"Nintendo Wii Remote", 1}, {"Nintendo Wii Remote Nunchuk", 2},
      {"Nintendo Wii Remote Classic Controller", 3}, {"Nintendo Wii U Pro Controller", 4}, {"wii remote", 0}};
  for (const auto& [name, kind] : names) EXPECT_EQ(WiiRemoteInput::KindForName(name), kind) << (name ? name : "null");
  EXPECT_STREQ(WiiRemoteInput::KindLabel(0), "Not a Wii controller");
  EXPECT_STREQ(WiiRemoteInput::KindLabel(7), "Not a Wii controller");
  EXPECT_STREQ(WiiRemoteInput::KindLabel(3), "Wii Remote + Classic Controller");
  // The 16-bit axis is divided by 64 and rounded down, not towards zero: 16384 / 64 is 256, 32767
  // / 64 is 511.98 and gives 511, and -32767 / 64 is -511.98 and gives -512.
  const std::pair<int16_t, int16_t> raw[] = {{-32768, -512}, {-32767, -512}, {32767, 511}, {0, 0}, {16384, 256}};
  for (const auto& [value, expected] : raw) EXPECT_EQ(WiiRemoteInput::ClassicStickRaw(value, false), expected) << value;
  // Inverting full deflection reaches -512, the far end of the range, and not -511.
  EXPECT_EQ(WiiRemoteInput::ClassicStickRaw(32767, true), -512);
}

TEST_F(WiiRemote, RemoteButtonsAndAccelerometerAndHiddenFromThePad) {
  const int remote = AddRemote();
  ASSERT_EQ(SDL_GameControllerFromPlayerIndex(0), SDL_GameControllerFromInstanceID(pads[remote].instance));
  pads.SetButton(remote, 15, true);  // A
  pads.SetButton(remote, 22, true);  // up
  const KpadSample s = Sample(0);
  // A is 0x0800 and up is 0x0008. The accelerometer comes out in g with y negated, so SDL's +1 g
  // at rest reads as -1, while x and z keep their signs.
  EXPECT_EQ(s.buttons, 0x0808);
  EXPECT_NEAR(s.accelX, 0, 1e-5);
  EXPECT_NEAR(s.accelY, -1, 1e-5);
  EXPECT_NEAR(s.accelZ, 0, 1e-5);
  EXPECT_EQ(WiiRemoteInput::EffectiveKind(0), 1);
  PADStatus records[4];
  ReadPadPipeline(records);
  // The remote holds player index 0 and has A pressed, yet the PAD record must say that no
  // controller is there (-1) and carry no buttons.
  EXPECT_EQ(records[0].err, -1);
  EXPECT_EQ(records[0].button, 0);
}

TEST_F(WiiRemote, RejectedReadingsRepeatTheLastGoodOne) {
  AddRemote();
  EXPECT_NEAR(Sample(0).accelY, -1, 1e-5);
  SetG(0.5f, 0.25f, -0.5f);
  // Differs from the resting sample on all three axes, so the loop below can tell a repeated good
  // reading from a fall back to the rest position.
  KpadSample good = Sample(0);
  EXPECT_NEAR(good.accelX, 0.5, 1e-5);
  EXPECT_NEAR(good.accelY, -0.25, 1e-5);
  // No gravity at all, all three axes near 5.12 g in size, and 4.5 g on one axis. Each must leave
  // the sample at (0.5, -0.25, -0.5), and a rejected reading must not replace the good one for the
  // next round.
  const float rejected[][3] = {{0, 0, 0}, {5.12f, -5.12f, -5.12f}, {5.14f, -5.10f, -5.13f}, {0, 4.5f, 0}};
  for (const auto& r : rejected) {
    SetG(r[0], r[1], r[2]);
    const KpadSample s = Sample(0);
    EXPECT_NEAR(s.accelX, 0.5, 1e-5) << r[0] << "," << r[1] << "," << r[2];
    EXPECT_NEAR(s.accelY, -0.25, 1e-5);
    EXPECT_NEAR(s.accelZ, -0.5, 1e-5);
  }
}

TEST_F(WiiRemote, GraceSamplesForThreeSecondsThenTheVirtualRemote) {
  const int remote = AddRemote();
  // Chosen unlike the virtual remote's resting (0, -1, 0), so the samples show which of the two
  // answered.
  SetG(0.5f, 0.5f, 0.5f);
  pads.SetButton(remote, 15, true);
  Sample(0);
  WiiRemoteInput::Poll();  // as every PAD read does: the port's kind is remembered
  pads.Detach(remote);
  halden::input::remove_controller(pads[remote].instance);
  VirtualPads::Update();
  g_nowMs += 2999;
  KpadSample s = Sample(0);
  EXPECT_EQ(WiiRemoteInput::RealKind(0), 1);
  EXPECT_EQ(s.buttons, 0);  // grace: no buttons, the last accelerometer
  EXPECT_NEAR(s.accelX, 0.5, 1e-5);
  EXPECT_NEAR(s.accelY, -0.5, 1e-5);
  // Exactly 3000 ms after the remote was last seen the grace period is over; at 2999 ms it still
  // held.
  g_nowMs += 1;
  EXPECT_EQ(WiiRemoteInput::RealKind(0), 0);
  EXPECT_EQ(WiiRemoteInput::EffectiveKind(0), 1);  // the virtual remote is always on port 0
  s = Sample(0);
  EXPECT_NEAR(s.accelX, 0, 1e-5);
  EXPECT_NEAR(s.accelY, -1, 1e-5);
}

TEST_F(WiiRemote, ContinuousScanCadenceAndItsLogLines) {
  WiiRemoteInput::ConfigureSdlHints(true);
  RuntimeConfigFile::Get().controller.wii_continuous_scan = true;
  // Cleared after ConfigureSdlHints, whose own change of the hint is not a rescan.
  g_driverHints.clear();
  std::vector<uint64_t> offAt;
  std::string err;
  ::testing::internal::CaptureStderr();
  const uint64_t start = g_nowMs;
  WiiRemoteInput::Poll();
  // Polls by hand instead of through PollFor, since stderr is already captured and each switch-off
  // needs its time noted. The intervals are multiples of 10 ms, so the times can be compared
  // exactly.
  for (int i = 0; i < 4000; ++i) {  // 40 s in 10 ms steps
    g_nowMs += 10;
    const size_t before = g_driverHints.size();
    WiiRemoteInput::Poll();
    if (g_driverHints.size() > before && g_driverHints.back() == "0") offAt.push_back(g_nowMs - start);
  }
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(err, "No Wii Remote connected; scanning for one (press 1+2 on the remote)"), 1u);
  EXPECT_TRUE(WiiRemoteInput::IsScanning());
  ASSERT_GE(offAt.size(), 10u);
  EXPECT_EQ(offAt[0], 3000u);
  // The switch-offs fall at 3000, 3600 and so on up to 14400. The driver is back at 14500, and by
  // 15000 the 15 s are up, so that wait lasts 2000 ms and the next switch-off comes at 16500.
  for (size_t i = 1; i < offAt.size(); ++i) {
    // 100 ms off, then 500 ms (2000 ms once 15 s have passed) since the driver came back.
    const uint64_t expected = offAt[i - 1] + 600 < 15000 ? 600 : 2100;
    EXPECT_EQ(offAt[i] - offAt[i - 1], expected) << i;
  }
  // The driver went back on after every switch-off, at least 100 ms later.
  for (size_t i = 0; i + 1 < g_driverHints.size(); ++i)
    if (g_driverHints[i] == "0") EXPECT_EQ(g_driverHints[i + 1], "1");
  // The first three rescans are logged, then every tenth. The colon after the number keeps "#1"
  // from also matching "#10".
  for (int n : {1, 2, 3, 10, 20})
    EXPECT_EQ(Count(err, "Wii Remote rescan #" + std::to_string(n) + ": HIDAPI Wii driver re-enabled"), 1u) << n;
  for (int n : {4, 9, 11, 19})
    EXPECT_EQ(Count(err, "Wii Remote rescan #" + std::to_string(n) + ": HIDAPI Wii driver re-enabled"), 0u) << n;
  EXPECT_EQ(Count(err, "HIDAPI Wii driver disabled"), 3u);

  // Read before the remote appears, because finding one sets the count back to 0.
  const uint32_t scans = WiiRemoteInput::ScanCount();
  AddRemote();
  err = PollFor(10);
  EXPECT_NE(err.find("Wii Remote found after " + std::to_string(scans) + " rescan(s)"), std::string::npos) << err;
  EXPECT_FALSE(WiiRemoteInput::IsScanning());
  EXPECT_EQ(WiiRemoteInput::ScanCount(), 0u);
}

TEST_F(WiiRemote, RescanTwiceWithinTheOffTimeSwitchesOffOnce) {
  WiiRemoteInput::ConfigureSdlHints(true);
  g_driverHints.clear();
  WiiRemoteInput::RescanNow();
  g_nowMs += 50;
  WiiRemoteInput::Poll();
  // The driver has been off for 50 ms. This second request must neither switch it off again nor
  // restart the 100 ms, or the "1" expected after another 50 ms would come too late.
  WiiRemoteInput::RescanNow();
  EXPECT_EQ(g_driverHints, std::vector<std::string>{"0"});
  PollFor(50);
  EXPECT_EQ(g_driverHints, (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(WiiRemoteInput::ScanCount(), 1u);
  // Support off: nothing rescans.
  WiiRemoteInput::ConfigureSdlHints(false);
  // Turning support off sets the hint to "0" itself, which must not be taken for a rescan.
  g_driverHints.clear();
  WiiRemoteInput::RescanNow();
  PollFor(5000, 100);
  EXPECT_EQ(g_driverHints, std::vector<std::string>{});
  EXPECT_STREQ(SDL_GetHint("SDL_JOYSTICK_HIDAPI_WII"), "0");
  // SDL hints are process-wide and SetUp leaves this one alone, so it is put back for the tests
  // that follow.
  WiiRemoteInput::ConfigureSdlHints(true);
}

TEST_F(WiiRemote, SdlLogFilterFromTwoThreads) {
  ::testing::internal::CaptureStderr();
  auto spam = [](int id) {
    for (int i = 0; i < 400; ++i) {
      const std::string text = "driver line " + std::to_string(i % 20) + (id ? "" : "");
      WiiRemoteInput::LogSdlMessage(nullptr, SDL_LOG_CATEGORY_INPUT, SDL_LOG_PRIORITY_DEBUG, text.c_str());
    }
  };
  // Each thread sends the same 20 texts 20 times over. The count of repeats has to be shared and
  // locked: with lost or doubled updates the suppression note would not appear exactly once per
  // text.
  std::thread a(spam, 0), b(spam, 1);
  a.join();
  b.join();
  WiiRemoteInput::LogSdlMessage(nullptr, SDL_LOG_CATEGORY_INPUT, SDL_LOG_PRIORITY_DEBUG, "Motion Plus found");
  WiiRemoteInput::LogSdlMessage(nullptr, SDL_LOG_CATEGORY_AUDIO, SDL_LOG_PRIORITY_INFO, "audio chatter");
  // Outside the input category a debug or info line is dropped but a warning passes, and it is not
  // thinned out: both copies are printed.
  WiiRemoteInput::LogSdlMessage(nullptr, SDL_LOG_CATEGORY_AUDIO, SDL_LOG_PRIORITY_WARN, "audio warning");
  WiiRemoteInput::LogSdlMessage(nullptr, SDL_LOG_CATEGORY_AUDIO, SDL_LOG_PRIORITY_WARN, "audio warning");
  // A null message must be survived; it adds nothing that the counts below look for.
  WiiRemoteInput::LogSdlMessage(nullptr, SDL_LOG_CATEGORY_INPUT, SDL_LOG_PRIORITY_DEBUG, nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(err, "(further identical messages suppressed)"), 20u);
  EXPECT_EQ(Count(err, "[sdl] driver line 7 (further identical messages suppressed)\n"), 1u);
  EXPECT_EQ(Count(err, "Motion Plus"), 0u);
  EXPECT_EQ(Count(err, "audio chatter"), 0u);
  EXPECT_EQ(Count(err, "[sdl] audio warning\n"), 2u);
}

TEST_F(WiiRemote, CalibrationStoresTheRestingOffset) {
  AddRemote();
  SetG(0.02f, 0.97f, -0.05f);
  WiiRemoteInput::StartAccelCalibration(0);
  EXPECT_TRUE(WiiRemoteInput::IsAccelCalibrating());
  EXPECT_EQ(WiiRemoteInput::AccelCalibrationMessage(), nullptr);
  std::string err;
  // Calibration takes 900 ms. After 89 polls 890 ms have gone, a progress of 0.989, and the next
  // poll completes it and writes the log line checked below.
  for (int i = 0; i < 89; ++i) err = PollFor(10);
  EXPECT_NEAR(WiiRemoteInput::AccelCalibrationProgress(), 0.99f, 0.005f);
  err = PollFor(10);
  EXPECT_FALSE(WiiRemoteInput::IsAccelCalibrating());
  EXPECT_EQ(WiiRemoteInput::AccelCalibrationProgress(), 0.0f);
  ASSERT_NE(WiiRemoteInput::AccelCalibrationMessage(), nullptr);
  // The offset is the steady reading minus the ideal (0, 1, 0): 0.02, 0.97 - 1 = -0.03, and -0.05.
  EXPECT_STREQ(WiiRemoteInput::AccelCalibrationMessage(), "Calibrated: offset x +0.020  y -0.030  z -0.050 g");
  EXPECT_NE(err.find("[runtime-config] Wii Remote accelerometer calibration: Calibrated:"), std::string::npos);
  // Kept in the settings and written to Config.toml.
  const auto& controller = RuntimeConfigFile::Get().controller;
  // An offset that was never stored falls back to 1, which is far from each expected value, so the
  // check fails instead of reading an empty optional.
  EXPECT_NEAR(controller.wii_accel_offset_x.value_or(1), 0.02, 1e-5);
  EXPECT_NEAR(controller.wii_accel_offset_y.value_or(1), -0.03, 1e-5);
  EXPECT_NEAR(controller.wii_accel_offset_z.value_or(1), -0.05, 1e-5);
  const std::string config = ConfigText();
  for (const char* line : {"\nwii_accel_offset_x = 0.0200\n", "\nwii_accel_offset_y = -0.0300\n",
                           "\nwii_accel_offset_z = -0.0500\n"})
    EXPECT_EQ(Count(config, line), 1u) << line << config;
  // Readings use it at once: the resting reading is now exactly 1 g upwards.
  const KpadSample s = Sample(0);
  EXPECT_NEAR(s.accelX, 0, 1e-5);
  EXPECT_NEAR(s.accelY, -1, 1e-5);
  EXPECT_NEAR(s.accelZ, 0, 1e-5);
}

TEST_F(WiiRemote, CalibrationFailures) {
  struct Case {
    const char* what;
    float moved[3];  // the reading after the first one
    const char* message;
  };
  const Case cases[] = {
      {"moved", {0.2f, 1.0f, 0.0f}, "Failed: the remote moved. Put it down, buttons up, and try again."},
      {"on its side", {1.0f, 0.0f, 0.0f}, "Failed: the remote was not resting flat with the buttons up."},
  };
  AddRemote();
  for (const Case& c : cases) {
    // Only "moved" begins flat and then shifts by 0.2 g. The other case begins and stays at (1, 0,
    // 0), so it holds still and can fail only for its position.
    SetG(c.what[0] == 'm' ? 0.0f : 1.0f, c.what[0] == 'm' ? 1.0f : 0.0f, 0);
    WiiRemoteInput::StartAccelCalibration(0);
    PollFor(10);
    SetG(c.moved[0], c.moved[1], c.moved[2]);
    PollFor(900);
    EXPECT_FALSE(WiiRemoteInput::IsAccelCalibrating()) << c.what;
    ASSERT_NE(WiiRemoteInput::AccelCalibrationMessage(), nullptr);
    EXPECT_STREQ(WiiRemoteInput::AccelCalibrationMessage(), c.message) << c.what;
  }
  const auto& controller = RuntimeConfigFile::Get().controller;
  EXPECT_FALSE(controller.wii_accel_offset_x || controller.wii_accel_offset_y || controller.wii_accel_offset_z);
  EXPECT_EQ(ConfigText(), kConfig) << "nothing stored";
  // With no remote on port 2 the message is there at once, without a single Poll.
  WiiRemoteInput::StartAccelCalibration(2);
  EXPECT_STREQ(WiiRemoteInput::AccelCalibrationMessage(), "No Wii Remote on this port.");
}

TEST_F(WiiRemote, VirtualRemoteTiltEasesTowardsItsTarget) {
  const int pad = Add(kSony, kPs4);
  pads.SetAxis(pad, SDL_CONTROLLER_AXIS_RIGHTX, 32767);  // tilt_right
  // Each sample closes 30% of the gap to full tilt: 0.3, then 0.3 + 0.7 x 0.3 = 0.51, then 0.51 +
  // 0.49 x 0.3 = 0.657. Full tilt is a quarter of pi, or 45 degrees, so z is the sine and negated
  // y the cosine of tilt x 0.7853982.
  const float expected[] = {0.3f, 0.51f, 0.657f};
  for (float tilt : expected) {
    const KpadSample s = Sample(0);
    EXPECT_NEAR(std::asin(s.accelZ) / 0.7853982f, tilt, 1e-4);
    EXPECT_NEAR(s.accelY, -std::cos(tilt * 0.7853982f), 1e-4);
  }
  for (int i = 0; i < 40; ++i) Sample(0);
  const KpadSample settled = Sample(0);
  EXPECT_NEAR(settled.accelY, -0.7071, 1e-3);
  EXPECT_NEAR(settled.accelZ, 0.7071, 1e-3);
}

TEST_F(WiiRemote, VirtualRemoteShakeLastsNineSamplesAfterRelease) {
  const int pad = Add(kSony, kPs4);
  pads.SetButton(pad, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, true);
  std::vector<float> y;
  for (int i = 0; i < 4; ++i) y.push_back(Sample(0).accelY);
  pads.SetButton(pad, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, false);
  for (int i = 0; i < 10; ++i) y.push_back(Sample(0).accelY);
  // Around the resting -1 the shake swings by 1.2 each way. Samples 0 to 3 are taken with the
  // button held and 4 to 12 are the nine after release, with the alternation unbroken; sample 13
  // is at rest again.
  for (size_t i = 0; i < 13; ++i) EXPECT_NEAR(y[i], i % 2 == 0 ? -2.2f : 0.2f, 1e-5) << i;
  EXPECT_NEAR(y[13], -1.0f, 1e-5);
}

TEST_F(WiiRemote, VirtualRemoteOnOtherPortsFollowsTheirGameCubeRecord) {
  Add(kSony, kPs4);
  const int second = Add(kSony, kPs4);
  ASSERT_EQ(Port(second), 1);
  // Port 2 has no pad and so no virtual remote, unlike port 0, which has one even with nothing
  // attached.
  EXPECT_FALSE(VirtualRemote::Present(2));
  KpadSample s{};
  EXPECT_FALSE(VirtualRemote::Sample(2, s));
  pads.SetButton(second, SDL_CONTROLLER_BUTTON_A, true);
  pads.SetButton(second, SDL_CONTROLLER_BUTTON_DPAD_UP, true);
  g_nowMs += 5;
  VirtualPads::Update();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(VirtualRemote::Sample(1, s));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.buttons, 0x0102);
  // The log counts players from 1, so port 1 is player 2.
  EXPECT_NE(err.find("[runtime] player 2: "), std::string::npos) << err;
  EXPECT_TRUE(VirtualRemote::Present(1));
}

TEST_F(WiiRemote, VirtualRemoteBlockedCarriesNoButtons) {
  const int pad = Add(kSony, kPs4);
  pads.SetButton(pad, SDL_CONTROLLER_BUTTON_Y, true);  // action "a"
  EXPECT_EQ(Sample(0).buttons, 0x0800);
  // The button is still held. Blocking empties the buttons, but the read itself must go on
  // succeeding, which Sample checks.
  InputBindings::SetInputBlocked(true);
  EXPECT_EQ(Sample(0).buttons, 0);
  InputBindings::SetInputBlocked(false);
}

TEST_F(WiiRemote, FrameLatch) {
  // A port past the last one gives an empty entry instead of reading beyond the array.
  EXPECT_EQ(FrameInput::Get(7).present, 0);
  EXPECT_EQ(FrameInput::Get(7).kind, 0);
  const int remote = AddRemote();
  pads.SetButton(remote, 15, true);
  SetG(0.25f, 0.5f, 0.25f);
  VirtualPads::Update();

  // Deterministic clock off: nothing latches.
  FrameInput::Latch(1);
  EXPECT_FALSE(FrameInput::Active());
  EXPECT_EQ(FrameInput::Get(0).present, 0);

  DetClock::detail::g_enabled = true;
  EXPECT_TRUE(FrameInput::Active());
  FrameInput::Latch(2);
  EXPECT_EQ(FrameInput::Get(0).present, 1);
  EXPECT_EQ(FrameInput::Get(0).kind, 1);
  EXPECT_EQ(FrameInput::Get(0).sample.buttons, 0x0800);
  EXPECT_EQ(FrameInput::Get(1).present, 0);  // no controller on port 1
  PADStatus records[4];
  EXPECT_FALSE(FrameInput::LatchedPads(records));  // live without a source

  // Blocked: the buttons go, the accelerometer stays.
  InputBindings::SetInputBlocked(true);
  // Blocking takes effect at the next latch; the snapshot already taken is not altered.
  FrameInput::Latch(3);
  EXPECT_EQ(FrameInput::Get(0).present, 1);
  EXPECT_EQ(FrameInput::Get(0).sample.buttons, 0);
  EXPECT_NEAR(FrameInput::Get(0).sample.accelY, -0.5f, 1e-5);
  InputBindings::SetInputBlocked(false);

  // A source fills the snapshot in place.
  uint32_t seenFrame = 0;
  // The parameter named pads is the snapshot's PAD records and hides the fixture's virtual
  // joysticks of the same name.
  FrameInput::SetSource([&](uint32_t frame, FrameInput::Remotes& remotes, FrameInput::Pads& pads) {
    seenFrame = frame;
    EXPECT_EQ(remotes[0].present, 1);  // the previous frame is still there
    remotes[2] = {1, 3, {}};
    remotes[2].sample.classicButtons = 0x0010;
    pads[1] = {1, {}};
    pads[1].status.button = PAD_BUTTON_A;
  });
  FrameInput::Latch(9);
  EXPECT_EQ(seenFrame, 9u);
  EXPECT_EQ(FrameInput::Get(2).kind, 3);
  EXPECT_EQ(FrameInput::Get(2).sample.classicButtons, 0x0010);
  // With a source installed the PAD records come from the snapshot. Port 1, which the source
  // marked present, has err 0, and port 3, which it left alone, reports no controller.
  ASSERT_TRUE(FrameInput::LatchedPads(records));
  EXPECT_EQ(records[1].err, 0);
  EXPECT_EQ(records[1].button, PAD_BUTTON_A);
  EXPECT_EQ(records[3].err, -1);
}

}  // namespace
