// The audio output on SDL2's own drivers (disk, dummy, none, ALSA without its
// device): the bounded queue, volume and mute as the disk driver's file
// records them, keeping or replacing the stream, the throttled and growing
// retry after a failed open with its log, and guest blocks read in one piece
// or sample by sample. SDL runs only in forked children, each with a backend
// of its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/audio/audio_clock.h"
#include "runtime/audio/audio_output.h"
#include "tests/audio/audio_test_support.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

using corvath::testing::ReadFile;
using corvath::testing::RunInChild;
using corvath::testing::TempDir;

namespace {

constexpr uint32_t kBlockBytes = 640;

int64_t g_nowNs = 0;
int64_t ManualNow() { return g_nowNs; }

// When the output asked SDL for its audio subsystem: each open attempt does first.
std::vector<int64_t> g_attemptsNs;

}  // namespace

extern "C" bool __real__ZN9HostAudio13InitSubsystemEv();
extern "C" bool __wrap__ZN9HostAudio13InitSubsystemEv() {
  g_attemptsNs.push_back(g_nowNs);
  return __real__ZN9HostAudio13InitSubsystemEv();
}

namespace {

// A block of guest frames (big-endian, right first) with no silent sample.
std::vector<uint8_t> GuestBlock(int seed) {
  std::vector<uint8_t> block(kBlockBytes);
  for (uint32_t f = 0; f < kBlockBytes / 4; ++f) {
    const int16_t right = int16_t(-3000 - 37 * int(f) - seed), left = int16_t(2000 + 53 * int(f) + seed);
    block[4 * f] = uint8_t(uint16_t(right) >> 8);
    block[4 * f + 1] = uint8_t(right);
    block[4 * f + 2] = uint8_t(uint16_t(left) >> 8);
    block[4 * f + 3] = uint8_t(left);
  }
  return block;
}

// Host frames {left, right} of a guest block, scaled.
std::vector<int16_t> Expected(const std::vector<uint8_t>& block, double gain) {
  std::vector<int16_t> out;
  for (size_t f = 0; f < block.size(); f += 4) {
    const int16_t right = int16_t(block[f] << 8 | block[f + 1]), left = int16_t(block[f + 2] << 8 | block[f + 3]);
    out.push_back(int16_t(std::lround(left * gain)));
    out.push_back(int16_t(std::lround(right * gain)));
  }
  return out;
}

// The disk driver's file without the silence it writes while the queue is dry.
std::vector<int16_t> Sound(const std::string& capture) {
  std::vector<int16_t> out;
  for (size_t at = 0; at + 4 <= capture.size(); at += 4) {
    int16_t frame[2];
    std::memcpy(frame, capture.data() + at, 4);
    if (frame[0] || frame[1]) out.insert(out.end(), frame, frame + 2);
  }
  return out;
}

void UseDiskDriver(const std::string& file, const char* delayMs) {
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  setenv("SDL_DISKAUDIODELAY", delayMs, 1);
}

// Waits until SDL's thread has taken the queue and written it out.
void Drain(AudioBackend& backend) {
  for (int i = 0; i < 400 && backend.QueuedBytes() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(AudioOutput, ConversionSwapsBytesAndChannelsAndScales) {
  const std::vector<uint8_t> block = GuestBlock(7);
  std::vector<int16_t> out(kBlockBytes / 2);
  ConvertGuestFrames(block.data(), out.data(), kBlockBytes / 4, 1.0f);
  EXPECT_EQ(out, Expected(block, 1.0));  // bit exact
  std::vector<int16_t> part(kBlockBytes / 2, 99);
  ConvertGuestFrames(block.data(), part.data(), 13, 1.0f);  // not a whole number of steps
  EXPECT_TRUE(std::equal(part.begin(), part.begin() + 26, out.begin()));
  EXPECT_EQ(part[26], 99);
  for (float gain : {0.5f, 0.25f, 0.0f}) {
    ConvertGuestFrames(block.data(), out.data(), kBlockBytes / 4, gain);
    const std::vector<int16_t> want = Expected(block, gain);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_LE(std::abs(out[i] - want[i]), 1) << "gain " << gain << " at " << i;
  }
}

TEST(AudioOutput, MasterVolumeIsClampedIntoZeroToOne) {
  struct Row {
    float set, stored;
  };
  AudioBackend& backend = AudioBackend::Instance();
  for (const Row& row : {Row{1.5f, 1.0f}, Row{-1.0f, 0.0f}, Row{0.25f, 0.25f}, Row{NAN, 1.0f}, Row{1.0f, 1.0f}}) {
    backend.SetMasterVolume(row.set);
    EXPECT_EQ(backend.MasterVolume(), row.stored) << row.set;
  }
}

TEST(AudioOutput, QueueStaysWithinAHundredAndTwentyMilliseconds) {
  TempDir dir;
  const auto r = RunInChild([&] {
    UseDiskDriver((dir.path / "slow.raw").string(), "10000");  // one buffer every 10 s
    AudioBackend& backend = AudioBackend::Instance();
    if (!backend.Init(32000, 2)) return 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the device takes its first buffer
    const std::vector<uint8_t> block = GuestBlock(1);
    uint32_t most = 0;
    for (int i = 0; i < 40; ++i) {
      if (!backend.PushWiiAiSamplesBE16(block.data(), kBlockBytes)) return 3;
      most = std::max(most, backend.QueuedBytes());
    }
    std::printf("most %u\n", most);
    // A second request for the same stream keeps it and what it holds.
    const uint32_t queued = backend.QueuedBytes();
    if (!backend.Init(32000, 2) || backend.QueuedBytes() != queued) return 4;
    // Muting drops what is queued.
    backend.SetMuted(true);
    if (backend.QueuedBytes() != 0) return 5;
    return 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const unsigned most = unsigned(std::stoul(r.out.substr(r.out.find("most ") + 5)));
  EXPECT_LE(most, 15360u);
  EXPECT_GE(most, 15360u - kBlockBytes);
  EXPECT_EQ(Count(r.err, "[audio] output queue full ("), 1u) << r.err;
  EXPECT_NE(r.err.find("/15360 bytes); dropping blocks to preserve continuity\n"), std::string::npos) << r.err;
}

TEST(AudioOutput, VolumeAndMuteReachTheDevice) {
  TempDir dir;
  const std::string file = (dir.path / "volume.raw").string();
  const std::vector<uint8_t> half = GuestBlock(2), muted = GuestBlock(3), full = GuestBlock(4);
  const auto r = RunInChild([&] {
    UseDiskDriver(file, "4");
    AudioBackend& backend = AudioBackend::Instance();
    if (!backend.Init(32000, 2)) return 2;
    backend.SetMasterVolume(0.5f);
    backend.PushWiiAiSamplesBE16(half.data(), kBlockBytes);
    Drain(backend);
    backend.SetMuted(true);
    if (!backend.PushWiiAiSamplesBE16(muted.data(), kBlockBytes)) return 4;
    Drain(backend);
    backend.SetMuted(false);
    backend.SetMasterVolume(1.0f);
    backend.PushWiiAiSamplesBE16(full.data(), kBlockBytes);
    Drain(backend);
    backend.Shutdown();
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::vector<int16_t> sound = Sound(ReadFile(file));
  std::vector<int16_t> want = Expected(half, 0.5);
  const std::vector<int16_t> tail = Expected(full, 1.0);
  want.insert(want.end(), tail.begin(), tail.end());
  ASSERT_EQ(sound.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_LE(std::abs(sound[i] - want[i]), 1) << "sample " << i;
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), sound.end() - tail.size()));  // 1.0 is bit exact
}

TEST(AudioOutput, FailedOpenIsRetriedEveryTwoSecondsWithOneMessage) {
  const auto r = RunInChild([] {
    AudioClock::SetHostClock({ManualNow});
    setenv("SDL_AUDIODRIVER", "nosuchdriver", 1);
    AudioBackend& backend = AudioBackend::Instance();
    g_nowNs = 10'000'000'000;
    if (backend.Init(32000, 2)) return 2;
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    g_nowNs += 1'900'000'000;
    if (backend.Init(32000, 2)) return 3;  // not tried again yet
    g_nowNs += 200'000'000;
    if (!backend.Init(32000, 2)) return 4;
    // Another rate replaces the stream and what it held.
    const std::vector<uint8_t> block = GuestBlock(6);
    for (int i = 0; i < 5; ++i) backend.PushWiiAiSamplesBE16(block.data(), kBlockBytes);
    if (backend.QueuedBytes() == 0) return 6;
    if (!backend.Init(48000, 2) || backend.QueuedBytes() != 0) return 7;
    // After a success a new failure is reported again.
    backend.Shutdown();
    setenv("SDL_AUDIODRIVER", "nosuchdriver", 1);
    if (backend.Init(32000, 2)) return 5;
    return 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Count(r.err, "[audio] SDL_InitSubSystem(SDL_INIT_AUDIO) failed: "), 2u) << r.err;
}

// ALSA without the device SDL is told to open, asked every 5 ms of a manual
// clock as due blocks do: the open is tried after 2, 4, 8, 16 and then every
// 32 s; the log has a line when the open fails, when it fails another way and
// when it succeeds, and ALSA's own message only with the first failure.
TEST(AudioOutput, MissingAlsaDeviceIsRetriedLessAndLessOftenWithALinePerChange) {
  constexpr int64_t kSecond = 1'000'000'000;
  // {from second, SDL_AUDIODRIVER}: the device is missing, SDL cannot start, missing again, then present.
  struct Phase {
    int64_t fromS;
    const char* driver;
  };
  const std::vector<Phase> phases = {{0, "alsa"}, {100, "nosuchdriver"}, {140, "alsa"}, {300, "dummy"}};
  const auto r = RunInChild([&] {
    AudioClock::SetHostClock({ManualNow});
    setenv("AUDIODEV", "corvath_missing_pcm", 1);
    AudioBackend& backend = AudioBackend::Instance();
    size_t phase = 0;
    bool open = false;
    for (g_nowNs = 0; g_nowNs <= 400 * kSecond && !open; g_nowNs += 5'000'000) {
      for (; phase < phases.size() && g_nowNs >= phases[phase].fromS * kSecond; ++phase)
        setenv("SDL_AUDIODRIVER", phases[phase].driver, 1);
      open = backend.Init(32000, 2);
    }
    if (!open) return 2;
    for (int64_t at : g_attemptsNs) std::printf("attempt %lld\n", static_cast<long long>(at / 5'000'000));
    // Once the device has opened, a new failure shows ALSA's message again.
    backend.Shutdown();
    setenv("SDL_AUDIODRIVER", "alsa", 1);
    return backend.Init(32000, 2) ? 3 : 0;
  });
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // In 5 ms steps: 0, +2 s, +4 s, +8 s, +16 s, then +32 s each; 302 s is the first try after 300 s.
  std::string attempts;
  for (int64_t s : {0, 2, 6, 14, 30, 62, 94, 126, 158, 190, 222, 254, 286, 318})
    attempts += "attempt " + std::to_string(s * 200) + "\n";
  EXPECT_EQ(r.out, attempts);
  const std::string alsa = "ALSA lib pcm.c:", openFailed = "[audio] SDL_OpenAudioDeviceStream failed: ";
  const std::vector<std::string> lines = {alsa, openFailed, "[audio] SDL_InitSubSystem(SDL_INIT_AUDIO) failed: ",
                                          openFailed, "[audio] playback device open after 13 failed attempts\n",
                                          alsa, openFailed};
  size_t at = 0;
  for (const std::string& line : lines) {
    at = r.err.find(line, at);
    ASSERT_NE(at, std::string::npos) << "no " << line << " in order in\n" << r.err;
    at = r.err.find('\n', at);
  }
  EXPECT_EQ(Count(r.err, "\n"), lines.size()) << r.err;
  EXPECT_EQ(Count(r.err, "Unknown PCM corvath_missing_pcm"), 2u) << r.err;
}

TEST(AudioOutput, BlockAcrossTwoMappingsPlaysLikeOneInOnePiece) {
  TempDir dir;
  const std::string file = (dir.path / "blocks.raw").string(), dump = (dir.path / "dump.raw").string();
  constexpr uint32_t kWhole = 0x80300000, kAcross = 0x817FFF00;  // 256 bytes before MEM1's end
  const std::vector<uint8_t> block = GuestBlock(5);
  for (uint32_t i = 0; i < kBlockBytes; ++i) {
    Memory::Write8(kWhole + i, block[i]);
    Memory::Write8(kAcross + i, block[i]);
  }
  const auto r = RunInChild([&] {
    UseDiskDriver(file, "4");
    setenv("AUDIO_RAW_DUMP", dump.c_str(), 1);
    AudioBackend& backend = AudioBackend::Instance();
    if (!backend.Init(32000, 2)) return 2;
    if (!PushAudioBlock(kWhole, kBlockBytes) || !PushAudioBlock(kAcross, kBlockBytes)) return 3;
    if (PushAudioBlock(0x7F000000, kBlockBytes) || PushAudioBlock(0, kBlockBytes) || PushAudioBlock(kWhole, 0))
      return 4;
    Drain(backend);
    backend.Shutdown();
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string guest(block.begin(), block.end());
  EXPECT_EQ(ReadFile(dump), guest + guest);
  std::vector<int16_t> want = Expected(block, 1.0);
  want.insert(want.end(), want.begin(), want.end());
  EXPECT_EQ(Sound(ReadFile(file)), want);
}
