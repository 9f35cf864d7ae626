// ostrevan-example's audio demo: the guest's PCM stream through audio DMA, the
// DSP's mails and an ARAM round trip, on SDL's disk driver (checked in python3
// and sox), on the deterministic clock and without any audio driver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"

using corvath::testing::RunProcess;
using corvath::testing::TempDir;

namespace {

// Runs the example guest in its PCM mode as a child process and judges it from outside, by its
// exit code and the text on its two output streams. RunDemo starts a run under the driver settings
// a test hands in, and ExpectReport checks the lines that must appear whatever the driver. Each
// test then adds what is particular to its driver: the captured samples, the tick span, or the
// messages of a missing backend.
constexpr uint64_t kTicksPerBlock = 202500;  // 5 ms of the 40.5 MHz time base

corvath::testing::ProcessResult RunDemo(std::vector<std::string> env) {
  env.push_back("RUNTIME_NO_POPUP=1");
  env.push_back("EXAMPLE_AUDIO=pcm");
  return RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, env);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after the start of a match, so overlapping matches count too:
  // "aa" is found twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// T of "first to last T ticks", or -1.
long long FirstToLast(const std::string& out) {
  const std::string key = "resume callbacks, first to last ";
  const size_t at = out.find(key);
  // stoll stops at the first character that is no digit, so the text after the number does no
  // harm. The -1 for a missing line fails the lower bound in the tick test, which is never
  // negative.
  return at == std::string::npos ? -1 : std::stoll(out.substr(at + key.size()));
}

void ExpectReport(const corvath::testing::ProcessResult& r, unsigned blocks) {
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("[guest] audio: mails 0xDCD10000 0x5CD10000\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[guest] audio: ARAM round trip of 4096 bytes matches, 2 ARQ callbacks\n"), std::string::npos)
      << r.out;
  const std::string counts = "[guest] audio: " + std::to_string(blocks) + " blocks, " + std::to_string(blocks) +
                             " resume callbacks, first to last ";
  EXPECT_NE(r.out.find(counts), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("unexpected resume mails"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("[audio] __AXOutInitDSP called: native AX/DSP HLE initialized.\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[os] [aram] ARInit: 16 MB host ARAM\n"), std::string::npos) << r.err;
}

}  // namespace

TEST(ExampleGuestAudio, DiskDriverPlaysWhatTheGuestWrote) {
  TempDir dir;
  const std::string capture = (dir.path / "capture.raw").string();
  const std::string dump = (dir.path / "dump.raw").string();
  auto r = RunDemo({"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + capture, "AUDIO_RAW_DUMP=" + dump});
  ExpectReport(r, 40);
  EXPECT_NE(r.err.find("[audio] AIInit_801240b0 called: Audio subsystem initialized (HLE)\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("[audio] Audio: "), std::string::npos) << r.err;  // nothing dropped or skipped
  auto check = RunProcess({DEBIAN_PYTHON3, AUDIO_CAPTURE_CHECK, dump, capture, "40"});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
}

TEST(ExampleGuestAudio, BlocksFallDueAtExactTicksOnTheDeterministicClock) {
  for (unsigned blocks : {40u, 7u}) {
    auto r = RunDemo({"SDL_AUDIODRIVER=dummy", "PIRROW_DETERMINISTIC=1",
                      "EXAMPLE_AUDIO_BLOCKS=" + std::to_string(blocks)});
    ExpectReport(r, blocks);
    const long long t = FirstToLast(r.out);
    // N blocks have N - 1 gaps between first and last: 7 blocks give 6 * 202500 = 1215000, so
    // 1215000 to 1215999 ticks pass.
    EXPECT_GE(t, static_cast<long long>((blocks - 1) * kTicksPerBlock)) << r.out;
    EXPECT_LT(t, static_cast<long long>((blocks - 1) * kTicksPerBlock + 1000)) << r.out;
  }
}

TEST(ExampleGuestAudio, WithoutAnyDriverTheGameGoesOnSilently) {
  auto r = RunDemo({"SDL_AUDIODRIVER=nosuchdriver"});
  ExpectReport(r, 40);
  // Exactly one match is required, so a warning repeated for every block fails as surely as a
  // missing one.
  EXPECT_EQ(Count(r.err, "[audio] SDL_InitSubSystem(SDL_INIT_AUDIO) failed: "), 1u) << r.err;
  EXPECT_EQ(Count(r.err, "[audio] Audio: audio backend unavailable; dropping samples\n"), 1u) << r.err;
  EXPECT_EQ(r.err.find("AIInit_801240b0 called"), std::string::npos) << r.err;
}
