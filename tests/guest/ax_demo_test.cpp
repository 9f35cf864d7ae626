// ostrevan-example's AX demo on SDL's disk driver: what the voices mixed,
// checked in python3 against the disc's sample file and in sox.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"

using corvath::testing::RunProcess;
using corvath::testing::TempDir;

namespace {

// Plays one named scene of the example guest through SDL's disk driver, then has a Python script
// compare the raw dump and the driver's capture with the disc's sample file. RunScene does both
// steps and returns both process results, so a test can check the guest's own report and the
// script's verdict separately. The script runs inside RunScene because the two audio files live in
// a temporary folder that is local to it.
struct SceneRun {
  corvath::testing::ProcessResult demo, check;
};

SceneRun RunScene(const std::string& scene) {
  TempDir dir;
  const std::string capture = (dir.path / "capture.raw").string();
  const std::string dump = (dir.path / "dump.raw").string();
  SceneRun r;
  r.demo = RunProcess({OSTREVAN_EXAMPLE_PATH}, {},
                      {"RUNTIME_NO_POPUP=1", "EXAMPLE_AUDIO=" + scene, "SDL_AUDIODRIVER=disk",
                       "SDL_DISKAUDIOFILE=" + capture, "AUDIO_RAW_DUMP=" + dump});
  r.check = RunProcess({DEBIAN_PYTHON3, AX_CAPTURE_CHECK, scene, std::string(EXAMPLE_DISC_PATH) + "/files/audio/tones.bin",
                        dump, capture, "40"});
  // Printed on success as well, so the measured figures are in the test log even when nothing
  // fails.
  std::printf("%s", r.check.out.c_str());  // the check's figures
  return r;
}

}  // namespace

TEST(ExampleGuestAx, TwoVoicesFromTheDiscOnMainLeftAndRight) {
  const SceneRun r = RunScene("ax");
  EXPECT_EQ(r.demo.exitCode, 0) << r.demo.err;
  EXPECT_NE(r.demo.out.find("[guest] ax: sample file read, 3 ARQ callbacks\n"), std::string::npos) << r.demo.out;
  EXPECT_NE(r.demo.out.find("[guest] ax: 41 command lists mixed, 2 voices still running\n"), std::string::npos)
      << r.demo.out;
  EXPECT_NE(r.demo.err.find("[audio] [ax-gc] ucode crc 00000000: 1 command lists, 2 running voices now, peak 2\n"),
            std::string::npos)
      << r.demo.err;
  EXPECT_EQ(r.demo.err.find("[audio] Audio: "), std::string::npos) << r.demo.err;  // nothing dropped or skipped
  EXPECT_EQ(r.check.exitCode, 0) << r.check.out << r.check.err;
}

TEST(ExampleGuestAx, PolyphaseConverterHalvesA2kHzTone) {
  const SceneRun r = RunScene("ax-src");
  EXPECT_EQ(r.demo.exitCode, 0) << r.demo.err;
  // This scene must peak at one voice, where the two-voice scene expects a peak of 2.
  EXPECT_NE(r.demo.err.find("[audio] [ax-gc] ucode crc 00000000: 1 command lists, 1 running voices now, peak 1\n"),
            std::string::npos)
      << r.demo.err;
  EXPECT_EQ(r.check.exitCode, 0) << r.check.out << r.check.err;
}
