// The media-session monitor over D-Bus: a private session bus (dbus-run-session)
// with a python3 fake MPRIS player whose PlaybackStatus the test switches, and
// no bus at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "runtime/audio/music_attenuation.h"
#include "tests/audio/audio_test_support.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

using corvath::testing::RunInChild;
using corvath::testing::TempDir;
using corvath::testing::WriteFile;
namespace fs = std::filesystem;

namespace {

// Polls `condition` for up to `limit`.
template <typename F>
bool Within(std::chrono::milliseconds limit, F condition) {
  // The steady clock keeps the deadline unaffected by changes to the system time. The check after
  // the loop catches a condition that turned true during the last sleep, and means it is evaluated
  // even with a limit of zero.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace

// A forked child hosts the bus and the player, and the ready file hands back the bus address and
// the player's pid. The monitor is then driven in a second child, whose exit code, 10 to 17, names
// the step that failed.
TEST(MusicAttenuation, PlayingFollowsTheFakePlayerWithinASecond) {
  TempDir dir;
  const fs::path status = dir.path / "status", ready = dir.path / "ready";
  WriteFile(status, "Paused\n");
  const pid_t session = fork();
  ASSERT_GE(session, 0);
  if (session == 0) {
    execlp("dbus-run-session", "dbus-run-session", "--", DEBIAN_PYTHON3, FAKE_MPRIS_PLAYER, status.c_str(),
           ready.c_str(), static_cast<char*>(nullptr));
    // Reached only if execlp fails; _exit keeps the forked copy from running the test program's
    // exit handlers or flushing its buffers.
    _exit(127);
  }
  ASSERT_TRUE(Within(std::chrono::seconds(20), [&] { return fs::exists(ready); })) << "the fake player never came up";
  std::ifstream in(ready);
  std::string address;
  pid_t player = 0;
  in >> address >> player;
  // A failed read also leaves 0 here, and kill with pid 0 would signal the test's own process
  // group.
  ASSERT_GT(player, 0);

  const auto result = RunInChild([&] {
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    if (MusicAttenuation::IsMediaControlInitializationComplete() || MusicAttenuation::TickGuest()) return 10;
    MusicAttenuation::SetEnabled(true);
    if (!Within(std::chrono::seconds(1), MusicAttenuation::IsMediaControlInitializationComplete)) return 11;
    if (!MusicAttenuation::IsMediaControlAvailable()) return 12;
    // Checked at once, "not playing" could pass merely because no status had been read yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (MusicAttenuation::IsExternalMediaPlaying()) return 13;
    WriteFile(status, "Playing\n");
    if (!Within(std::chrono::seconds(1), MusicAttenuation::IsExternalMediaPlaying)) return 14;
    if (!MusicAttenuation::TickGuest()) return 15;
    MusicAttenuation::SetEnabled(false);
    if (MusicAttenuation::TickGuest()) return 16;  // detected, but the option is off
    WriteFile(status, "Paused\n");
    // The option is still off here, so detection has to keep following the player regardless of
    // it.
    if (!Within(std::chrono::seconds(1), [] { return !MusicAttenuation::IsExternalMediaPlaying(); })) return 17;
    std::_Exit(0);  // the monitor thread runs until the process ends
  });
  // dbus-run-session ends once the program it runs has ended, so stopping the player lets the
  // waitpid below return.
  kill(player, SIGTERM);
  int ignored;
  waitpid(session, &ignored, 0);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
}

TEST(MusicAttenuation, WithoutABusUnavailableOnceAndOneMonitorForEveryEnable) {
  TempDir dir;
  const std::string address = "unix:path=" + (dir.path / "no-bus-here").string();
  const auto result = RunInChild([&] {
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    MusicAttenuation::SetEnabled(true);
    MusicAttenuation::SetEnabled(false);
    MusicAttenuation::SetEnabled(true);
    // Initialization counts as complete after a failed connection too; only availability tells the
    // two apart.
    if (!Within(std::chrono::seconds(2), MusicAttenuation::IsMediaControlInitializationComplete)) return 11;
    // Leaves time for a second monitor, if one had been started, to print its own message.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (MusicAttenuation::IsMediaControlAvailable() || MusicAttenuation::IsExternalMediaPlaying()) return 12;
    if (MusicAttenuation::TickGuest()) return 13;
    std::_Exit(0);
  });
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const std::string prefix = "[audio] media-session monitoring unavailable: ";
  // rfind with position 0 can match only at the start; the search from 1 below then finds any
  // repeat.
  EXPECT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
  EXPECT_EQ(result.err.find(prefix, 1), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("no-bus-here"), std::string::npos) << result.err;  // D-Bus's own message
  EXPECT_EQ(result.err.back(), '\n');
}

TEST(MusicAttenuation, SoundPlayerVolumeIsClampedIntoTheGuestRecord) {
  // The hook is not registered; its store is still the record's.
  struct Row {
    float in, out;
  };
  const Row rows[] = {{2.0f, 1.0f}, {-1.0f, 0.0f}, {0.25f, 0.25f}, {std::nanf(""), 0.0f}};
  for (const Row& row : rows) {
    MusicAttenuation::SetSoundPlayerVolume(0x80500000, row.in);
    // Comparing bits is stricter than comparing floats: -1.0 and NaN must both store 0x00000000,
    // and a negative zero would fail.
    EXPECT_EQ(Memory::Read32(0x80500000 + 44), std::bit_cast<uint32_t>(row.out)) << row.in;
  }
}
