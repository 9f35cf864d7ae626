// The audio output's per-block cost: one 640-byte guest DMA block (5 ms at
// 32 kHz) swapped into the conversion buffer at unity gain. Read against
// BM_Memcpy640.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "runtime/audio/audio_output.h"

static void BM_AudioConvertBlock640(benchmark::State& state) {
  const size_t bytes = 640;
  std::vector<uint8_t> guest(bytes);
  for (size_t i = 0; i < bytes; ++i) guest[i] = uint8_t(i * 29 + 3);
  std::vector<int16_t> out(bytes / 2);
  for (auto _ : state) {
    ConvertGuestFrames(guest.data(), out.data(), uint32_t(bytes / 4), 1.0f);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_AudioConvertBlock640);

// One AX command list {0, 2, 3, 4, 14, 15} over 64 looping ADPCM voices
// through coefficient set 2 at ratio 0x11000, each on main and AUX A left and
// right with ramps, half of them low-passed. Goal at most 50 us a list (1% of
// a core: a list is 5 ms of audio), reported as us_per_list.
#include <chrono>

#include "bench/guest_memory_fixture.h"
#include "runtime/audio/aram.h"
#include "runtime/audio/ax_dsp.h"
#include "runtime/audio/ax_voice.h"
#include "runtime/audio/mix_memory.h"

static void BM_AxCommandList64Voices(benchmark::State& state) {
  EnsureGuestMemory();
  AxDspHle::RefreshMixMemoryMap();
  AxDspHle::Init();
  constexpr uint32_t kVoices = 0x80500000, kList = 0x80510000, kTable = 0x80511000, kAux = 0x80512000;
  constexpr uint32_t kOut = 0x80514000, kVoiceBytes = 256, kAramBytes = 0x8000;
  uint8_t* aram = GcAramHostBase();
  uint32_t seed = 12345;
  for (uint32_t i = 0; i < kAramBytes; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // Headers as an encoder writes them for quiet material: any pair, scales up to 7.
    aram[0x10000 + i] = (i % 8 == 0) ? uint8_t((seed >> 24) & 0x77) : uint8_t(seed >> 24);
  }
  for (uint32_t n = 0; n < 64; ++n) {
    const uint32_t v = kVoices + n * kVoiceBytes;
    for (uint32_t w = 0; w < AXPBGc::kWords; ++w) Memory::Write16(v + 2 * w, 0);
    auto set = [&](uint32_t word, uint16_t value) { Memory::Write16(v + 2 * word, value); };
    const uint32_t next = n + 1 < 64 ? v + kVoiceBytes : 0;
    set(AxVoice::kNextHigh, uint16_t(next >> 16)), set(AxVoice::kNextLow, uint16_t(next));
    set(AxVoice::kSrcType, 0), set(AxVoice::kCoefSet, 2), set(AxVoice::kMixerControl, 0x007B);
    set(AxVoice::kRunning, 1), set(AxVoice::kLooping, 1), set(AxVoice::kFormat, 0);
    for (uint32_t o = 0; o < 9; ++o) set(AxVoice::kVolumes + 2 * o, 0x2000), set(AxVoice::kVolumes + 2 * o + 1, 1);
    set(AxVoice::kEnvelopeVolume, 0x7FFF);
    const uint32_t start = 2 * (0x10000 + 8 * 16 * n), end = 2 * (0x10000 + kAramBytes) - 1;
    set(AxVoice::kLoopStart, uint16_t(0x10000 * 2 >> 16)), set(AxVoice::kLoopStart + 1, uint16_t(0x10000 * 2 + 2));
    set(AxVoice::kEnd, uint16_t(end >> 16)), set(AxVoice::kEnd + 1, uint16_t(end));
    set(AxVoice::kCurrent, uint16_t(start >> 16)), set(AxVoice::kCurrent + 1, uint16_t(start + 2));
    // Stable predictor pairs: random nibbles through them stay clear of the clamp, as real material does.
    static const int16_t kPairs[16] = {0, 0, 1024, 0, 1536, -256, 1800, -200, 1200, -300, 512, 0, 1700, -300, 900, -100};
    for (uint32_t c = 0; c < 16; ++c) set(AxVoice::kCoefficients + c, uint16_t(kPairs[c]));
    set(AxVoice::kRatioHigh, 1), set(AxVoice::kRatioLow, 0x1000);
    if (n % 2) set(AxVoice::kLowPassOn, 1), set(AxVoice::kLowPassA0, 0x3000), set(AxVoice::kLowPassB0, 0x5000);
  }
  for (uint32_t i = 0; i < 64; ++i) Memory::Write16(kTable + 2 * i, 0);
  const uint16_t list[] = {0, uint16_t(kTable >> 16), uint16_t(kTable), 2, uint16_t(kVoices >> 16), uint16_t(kVoices),
                           3, 4, uint16_t(kAux >> 16), uint16_t(kAux), uint16_t((kAux + 0x800) >> 16),
                           uint16_t(kAux + 0x800), 14, 0, 0, uint16_t(kOut >> 16), uint16_t(kOut), 15};
  constexpr uint32_t kWords = sizeof(list) / 2;
  for (uint32_t i = 0; i < kWords; ++i) Memory::Write16(kList + 2 * i, list[i]);
  AXWii::AxInstance& ax = AXWii::Instance();
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::lock_guard lock(ax.mutex);
    ax.commandListLength = kWords;
    AXWii::CopyCmdList(kList, kWords);
    AXWii::ExecuteGcCommandList();
    benchmark::ClobberMemory();
  }
  const double micros =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count() /
      double(state.iterations());
  if (ax.runningVoices != 64) state.SkipWithError("not every voice ran");
  state.counters["us_per_list"] = micros;
}
BENCHMARK(BM_AxCommandList64Voices);
