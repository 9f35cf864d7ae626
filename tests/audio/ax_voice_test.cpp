// Voice processing through command 3: updates, the converter's input reads,
// envelope, low-pass, ramps, both mixer mappings and both block layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <random>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/audio/aram.h"
#include "runtime/audio/ax_dsp.h"
#include "runtime/audio/ax_voice.h"
#include "runtime/audio/mix_memory.h"
#include "tests/audio/audio_test_support.h"
#include "tests/support/files.h"

using corvath::testing::ReadFile;
namespace W = AxVoice;
using Accelerator = AxDspHle::AcceleratorT<AXPBGc>;

namespace {

constexpr uint32_t kImage = 0x80700000;
constexpr uint32_t kPcmVoice = kImage + 32;
constexpr uint32_t kOlderVoice = kPcmVoice + 244;
constexpr uint32_t kVoice = 0x80710000;
constexpr uint32_t kUpdates = 0x80711000;
constexpr uint32_t kList = 0x80712000;
constexpr uint32_t kZeroTable = 0x80713000;
constexpr uint32_t kMicrocode = 0x80714000;
constexpr uint32_t kTask = 0x80715000;
constexpr uint32_t kAramSamples = 0x2000;  // byte address of the fixture voice's word 0x1000

enum : uint32_t { L = 1, R = 2, S = 4, AL = 8, AR = 16, AS = 32, BL = 64, BR = 128, BS = 256 };

uint16_t Word(uint32_t w) { return Memory::Read16(kVoice + 2 * w); }
void SetWord(uint32_t w, uint16_t v) { Memory::Write16(kVoice + 2 * w, v); }
void SetLong(uint32_t w, uint32_t v) {
  SetWord(w, uint16_t(v >> 16));
  SetWord(w + 1, uint16_t(v));
}
uint32_t Long(uint32_t w) { return uint32_t(Word(w)) << 16 | Word(w + 1); }

void CopyGuest(uint32_t from, uint32_t to, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes; ++i) Memory::Write8(to + i, uint8_t(Memory::GetPointer(from + i)[0]));
}

// 16-bit samples at the fixture voice's ARAM address.
void FillAram(const std::function<int16_t(uint32_t)>& sample, uint32_t count = 4096) {
  uint8_t* aram = GcAramHostBase();
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t v = uint16_t(sample(i));
    aram[kAramSamples + 2 * i] = uint8_t(v >> 8);
    aram[kAramSamples + 2 * i + 1] = uint8_t(v);
  }
}

struct VoiceFixture : ::testing::Test {
  void SetUp() override {
    AxDspHle::RefreshMixMemoryMap();
    AxDspHle::Init();
    const std::string bytes = ReadFile(PPC_AX_BLOCKS_IMAGE);
    for (size_t i = 0; i < bytes.size(); ++i) Memory::Write8(kImage + uint32_t(i), uint8_t(bytes[i]));
    audio_test::Fill(kZeroTable, 64, 0);
    audio_test::Fill(kVoice, 256, 0);
    CopyGuest(kPcmVoice, kVoice, 244);
    FillAram([](uint32_t) { return int16_t(1000); });
    AXWii::Instance().microcodeHash = 0;
  }
  static void RunFrame() {
    const uint16_t words[] = {0, uint16_t(kZeroTable >> 16), uint16_t(kZeroTable), 2, uint16_t(kVoice >> 16),
                              uint16_t(kVoice), 3};
    for (uint32_t i = 0; i < 7; ++i) Memory::Write16(kList + 2 * i, words[i]);
    AXWii::Instance().commandListLength = 7;
    AXWii::CopyCmdList(kList, 7);
    AXWii::ExecuteGcCommandList();
  }
  static int32_t Mix(uint32_t buffer, uint32_t i) { return AXWii::Instance().mix[buffer][i]; }
  static uint32_t OnMask() {
    uint32_t mask = 0;
    for (uint32_t n = 0; n < 9; ++n)
      if (Mix(n, 0) != 0) mask |= 1u << n;
    return mask;
  }
};

constexpr int32_t kEnveloped = (1000 * 0x7FFF) >> 15;  // 999: the fixture's envelope is 0x7FFF

// The image's hash rotl(h ^ byte, 3) is linear over XOR: its last 16 bytes
// are solved so that the whole hashes to `target`.
std::vector<uint8_t> ImageHashingTo(uint32_t target, uint32_t length) {
  std::vector<uint8_t> image(length);
  for (uint32_t i = 0; i < length; ++i) image[i] = uint8_t(i * 37 + 11);
  const uint32_t free0 = length - 16;
  for (uint32_t i = free0; i < length; ++i) image[i] = 0;
  auto hash = [&] {
    uint32_t h = 0;
    for (uint8_t b : image) h = std::rotl(h ^ b, 3);
    return h;
  };
  const uint32_t want = target ^ hash();
  // Columns: bit j of byte i contributes rotl(1 << j, 3 (length - i)).
  std::vector<uint32_t> vec;
  std::vector<std::vector<uint32_t>> combo;
  for (uint32_t i = free0; i < length; ++i)
    for (uint32_t j = 0; j < 8; ++j) {
      vec.push_back(std::rotl(1u << j, int(3 * (length - i) % 32)));
      combo.push_back({(i - free0) * 8 + j});
    }
  // Gaussian elimination, keeping for each pivot the columns it combines.
  std::vector<uint32_t> pivotVec(32, 0);
  std::vector<std::vector<uint32_t>> pivotCombo(32);
  for (size_t c = 0; c < vec.size(); ++c) {
    uint32_t v = vec[c];
    std::vector<uint32_t> k = combo[c];
    for (int bit = 31; bit >= 0 && v; --bit) {
      if (!(v >> bit & 1)) continue;
      if (!pivotVec[bit]) {
        pivotVec[bit] = v;
        pivotCombo[bit] = k;
        break;
      }
      v ^= pivotVec[bit];
      k.insert(k.end(), pivotCombo[bit].begin(), pivotCombo[bit].end());
    }
  }
  uint32_t rest = want;
  std::vector<uint32_t> chosen;
  for (int bit = 31; bit >= 0; --bit)
    if (rest >> bit & 1) {
      EXPECT_NE(pivotVec[bit], 0u);
      rest ^= pivotVec[bit];
      chosen.insert(chosen.end(), pivotCombo[bit].begin(), pivotCombo[bit].end());
    }
  for (uint32_t index : chosen) image[free0 + index / 8] ^= uint8_t(1u << (index % 8));
  EXPECT_EQ(hash(), target);
  return image;
}

}  // namespace

TEST_F(VoiceFixture, Scenarios) {
  struct Row {
    const char* name;
    std::function<void()> setup;
    std::function<void()> check;
  };
  auto queue = [](std::vector<uint16_t> counts, std::vector<std::pair<uint16_t, uint16_t>> entries) {
    for (uint32_t m = 0; m < 5; ++m) SetWord(W::kUpdateCounts + m, m < counts.size() ? counts[m] : 0);
    SetLong(W::kUpdateListHigh, kUpdates);
    for (uint32_t e = 0; e < 32; ++e) {
      const auto entry = e < entries.size() ? entries[e] : std::pair<uint16_t, uint16_t>{0, 0};
      Memory::Write16(kUpdates + 4 * e, entry.first);
      Memory::Write16(kUpdates + 4 * e + 2, entry.second);
    }
  };
  std::vector<std::pair<uint16_t, uint16_t>> thirtyTwo;
  for (uint16_t e = 0; e < 32; ++e) thirtyTwo.push_back({uint16_t(98 + e % 24), uint16_t(e + 1)});
  const Row rows[] = {
      {"updates 20 and 20: the second group runs past the 32 entries and is skipped",
       [&] { queue({20, 20}, thirtyTwo); },
       [] {
         for (uint32_t e = 0; e < 20; ++e) EXPECT_EQ(Word(98 + e), e + 1) << e;
         for (uint32_t w = 118; w < 122; ++w) EXPECT_EQ(Word(w), 0) << w;
       }},
      {"a start queued for sub-frame 2 lands 64 samples in",
       [&] {
         SetWord(W::kRunning, 0);
         queue({0, 0, 1}, {{W::kRunning, 1}});
       },
       [] {
         EXPECT_EQ(AXWii::Instance().runningVoices, 0u);
         for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(Mix(AXWii::kMainLeft, i), 0) << i;
         for (uint32_t i = 64; i < 160; ++i) ASSERT_EQ(Mix(AXWii::kMainLeft, i), kEnveloped) << i;
         EXPECT_EQ(Long(W::kCurrent), 0x1000u + 96);
       }},
      {"running 2: not counted, not played, its updates applied and written back",
       [&] {
         SetWord(W::kRunning, 2);
         queue({1}, {{98, 0xBEEF}});
       },
       [] {
         EXPECT_EQ(AXWii::Instance().runningVoices, 0u);
         EXPECT_EQ(Word(98), 0xBEEF);
         EXPECT_EQ(Long(W::kCurrent), 0x1000u);
         EXPECT_EQ(Mix(AXWii::kMainLeft, 0), 0);
       }},
      {"an update of a word above 121 is ignored",
       [&] { queue({2}, {{122, 7}, {121, 9}}); },
       [] {
         EXPECT_EQ(Word(121), 9);
         EXPECT_EQ(Memory::Read16(kVoice + 244), 0);
       }},
      {"polyphase at 0x10000 reads one input per output",
       [] { SetWord(W::kSrcType, 0), SetLong(W::kRatioHigh, 0x10000); },
       [] {
         EXPECT_EQ(Long(W::kCurrent), 0x1000u + 160);
         EXPECT_EQ(Word(W::kPosition), 0);
         EXPECT_EQ(AXWii::Instance().runningVoices, 1u);
       }},
      {"polyphase at 0x8000 reads one input for every second output",
       [] { SetWord(W::kSrcType, 0), SetLong(W::kRatioHigh, 0x8000); },
       [] { EXPECT_EQ(Long(W::kCurrent), 0x1000u + 80); }},
      {"linear at 0x8000 likewise",
       [] { SetWord(W::kSrcType, 1), SetLong(W::kRatioHigh, 0x8000); },
       [] { EXPECT_EQ(Long(W::kCurrent), 0x1000u + 80); }},
      {"direct reads 32 per sub-frame whatever the ratio; the ring holds the last four",
       [] {
         SetWord(W::kSrcType, 2), SetLong(W::kRatioHigh, 0x1234), SetWord(W::kPosition, 0x55);
         FillAram([](uint32_t i) { return int16_t(i); });
       },
       [] {
         EXPECT_EQ(Long(W::kCurrent), 0x1000u + 160);
         EXPECT_EQ(Word(W::kPosition), 0x55);
         for (uint32_t j = 0; j < 4; ++j) EXPECT_EQ(Word(W::kRing + j), 156 + j);
         EXPECT_EQ(Mix(AXWii::kMainLeft, 100), (100 * 0x7FFF) >> 15);
       }},
      {"linear interpolation between the oldest two samples of the ring",
       [] {
         SetWord(W::kSrcType, 1), SetLong(W::kRatioHigh, 0x4000);
         SetWord(W::kEnvelopeVolume, 0x7FFF);
         for (uint32_t j = 0; j < 4; ++j) SetWord(W::kRing + j, uint16_t(-32768 + 0x1000 * j));
         FillAram([](uint32_t) { return int16_t(-32768); });
       },
       [] {
         // Output 0: p = 0x4000 between -32768 and -28672; 64-bit products.
         const int32_t first = int16_t(uint16_t(uint64_t(-32768LL * 0xC000 + -28672LL * 0x4000) >> 16));
         EXPECT_EQ(Mix(AXWii::kMainLeft, 0), (first * 0x7FFF) >> 15);
       }},
      {"main left at 0x8000 with a step but no ramp: samples unchanged, volume word kept",
       [] { SetWord(W::kVolumes + 1, 0x10); },
       [] {
         EXPECT_EQ(Mix(AXWii::kMainLeft, 159), kEnveloped);
         EXPECT_EQ(Word(W::kVolumes), 0x8000);
         EXPECT_EQ(int16_t(Word(W::kLastSamples)), kEnveloped);
       }},
      {"a ramp steps the volume per sample and leaves it 160 steps on; envelope likewise",
       [] {
         SetWord(W::kMixerControl, 0x0009), SetWord(W::kVolumes, 0x4000), SetWord(W::kVolumes + 1, 0x10);
         SetWord(W::kEnvelopeStep, uint16_t(-0x100));
       },
       [] {
         for (uint32_t i = 0; i < 160; ++i) {
           const int32_t env = (1000 * int16_t(uint16_t(0x7FFF - 0x100 * i))) >> 15;
           ASSERT_EQ(Mix(AXWii::kMainLeft, i), (env * int32_t(0x4000 + 0x10 * i)) >> 15) << i;
         }
         EXPECT_EQ(Word(W::kVolumes), 0x4000 + 160 * 0x10);
         EXPECT_EQ(Word(W::kEnvelopeVolume), uint16_t(0x7FFF - 160 * 0x100));
         const int32_t env159 = (1000 * int16_t(uint16_t(0x7FFF - 0x100 * 159))) >> 15;
         EXPECT_EQ(int16_t(Word(W::kLastSamples)), (env159 * (0x4000 + 0x10 * 159)) >> 15);
       }},
      {"the low-pass at the extremes sums in 64 bits and clamps",
       [] {
         FillAram([](uint32_t) { return int16_t(32767); });
         SetWord(W::kLowPassOn, 1), SetWord(W::kLowPassA0, 0xFFFF), SetWord(W::kLowPassB0, 0x7FFF);
         SetWord(W::kLowPassState, 0x7FFF);
       },
       [] {
         EXPECT_EQ(Mix(AXWii::kMainLeft, 0), 32767);
         EXPECT_EQ(Mix(AXWii::kMainLeft, 159), 32767);
         EXPECT_EQ(Word(W::kLowPassState), 0x7FFF);
       }},
      {"the low-pass: y = (x a0 + y1 b0) >> 15",
       [] { SetWord(W::kLowPassOn, 1), SetWord(W::kLowPassA0, 0x4000), SetWord(W::kLowPassB0, 0x4000); },
       [] {
         int32_t y = 0;
         for (uint32_t i = 0; i < 160; ++i) {
           y = (kEnveloped * 0x4000 + y * 0x4000) >> 15;
           ASSERT_EQ(Mix(AXWii::kMainLeft, i), y) << i;
         }
         EXPECT_EQ(int16_t(Word(W::kLowPassState)), y);
       }},
      {"a non-looping voice stops at its end mid-frame",
       [] { SetWord(W::kLooping, 0), SetLong(W::kEnd, 0x1000 + 49); },
       [] {
         EXPECT_EQ(Word(W::kRunning), 0);
         EXPECT_EQ(Mix(AXWii::kMainLeft, 49), kEnveloped);
         EXPECT_EQ(Mix(AXWii::kMainLeft, 50), 0);
         EXPECT_EQ(Mix(AXWii::kMainLeft, 70), 0);
         EXPECT_EQ(Long(W::kCurrent), 0x1000u);
       }},
      {"PCM that never moves its address, standing at end + 1, stops at its first read: "
       "the low-pass tail and the envelope end with the sub-frame",
       [] {
         SetWord(W::kFormat, 0x0006), SetWord(W::kLooping, 0), SetLong(W::kEnd, 0x0FFF);
         SetLong(W::kLoopStart, 0x0800), SetWord(W::kEnvelopeStep, 1);
         SetWord(W::kLowPassOn, 1), SetWord(W::kLowPassA0, 0x4000), SetWord(W::kLowPassB0, 0x7000);
       },
       [] {
         EXPECT_EQ(Word(W::kRunning), 0);
         EXPECT_EQ(Long(W::kCurrent), 0x0800u);
         int32_t y = 0;
         for (uint32_t i = 0; i < 32; ++i) {
           y = ((i == 0 ? kEnveloped : 0) * 0x4000 + y * 0x7000) >> 15;
           ASSERT_EQ(Mix(AXWii::kMainLeft, i), y) << i;
         }
         EXPECT_NE(y, 0);
         for (uint32_t i = 32; i < 160; ++i) ASSERT_EQ(Mix(AXWii::kMainLeft, i), 0) << i;
         EXPECT_EQ(int16_t(Word(W::kLowPassState)), y);
         EXPECT_EQ(Word(W::kEnvelopeVolume), 0x7FFF + 32);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    row.setup();
    RunFrame();
    row.check();
  }
}

// The decoder writes its state back as it reads a sample: a list whose
// converter reads none leaves the block's decoder words as the guest wrote
// them (the predictor word's bits 7 and up, the current address's bit 30),
// one read or more writes them as the decoder holds them.
TEST_F(VoiceFixture, DecoderWordsChangeOnlyWithAReadSample) {
  struct Case {
    uint16_t type;
    uint32_t ratio;
    uint16_t position;
    uint32_t reads;
  };
  const Case cases[] = {
      {1, 0, 0x1234, 0},      // ratio 0
      {0, 0, 0, 0},
      {0, 0x100, 0, 0},       // 160 x 0x100 = 0xA000: never a whole sample
      {1, 0x100, 0x5FFF, 0},
      {0, 0x100, 0x6000, 1},  // the list's last output reaches the first sample
      {1, 0x100, 0xF000, 1},  // the first sub-frame reads it, the others none
      {0, 0x10000, 0, 160},
  };
  for (const bool wholeLists : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "type " << c.type << " ratio " << c.ratio << " position " << c.position
                                      << (wholeLists ? "" : ", sub-frame by sub-frame"));
      SetUp();
      AXWii::g_decodeWholeLists = wholeLists;
      SetWord(W::kSrcType, c.type), SetLong(W::kRatioHigh, c.ratio), SetWord(W::kPosition, c.position);
      SetWord(W::kPredScale, 0xABCD), SetWord(W::kHistory1, 0x1111), SetWord(W::kHistory2, 0x2222);
      SetLong(W::kCurrent, 0x40001000);
      RunFrame();
      AXWii::g_decodeWholeLists = true;
      EXPECT_EQ(Word(W::kRunning), 1);
      if (c.reads == 0) {
        EXPECT_EQ(Word(W::kPredScale), 0xABCD);
        EXPECT_EQ(Long(W::kCurrent), 0x40001000u);
        EXPECT_EQ(Word(W::kHistory1), 0x1111);
        EXPECT_EQ(Word(W::kHistory2), 0x2222);
      } else {
        EXPECT_EQ(Word(W::kPredScale), 0xABCD & 0x7F);
        EXPECT_EQ(Long(W::kCurrent), 0x1000u + c.reads);
        EXPECT_EQ(int16_t(Word(W::kHistory1)), 1000);  // the material through gain 0x800 and zero pairs
      }
    }
  }
}

TEST_F(VoiceFixture, PolyphaseSetFourFallsBackToLinear) {
  auto run = [&](uint16_t type, uint16_t set) {
    SetUp();
    FillAram([](uint32_t i) { return int16_t((i * 2654435761u) >> 18); });
    SetWord(W::kSrcType, type), SetWord(W::kCoefSet, set), SetLong(W::kRatioHigh, 0x9000);
    RunFrame();
    return std::vector<int32_t>(AXWii::Instance().mix[0], AXWii::Instance().mix[0] + 160);
  };
  const auto linear = run(1, 0);
  EXPECT_EQ(run(0, 4), linear);
  EXPECT_NE(run(0, 2), linear);
}

TEST_F(VoiceFixture, StandardMixerMappingBitByBit) {
  const uint32_t on[16] = {L, R, S, 0, AL, AR, 0, AS, 0, BL, BR, 0, BS, 0, 0, 0};
  const uint32_t ramp[16] = {0, 0, 0, L | R | S, 0, 0, AL | AR, 0, AS, 0, 0, BL | BR, 0, BS, 0, 0};
  const uint16_t allOn = 0x16B7;
  const uint8_t volumeWord[9] = {9, 11, 23, 13, 15, 25, 17, 19, 21};
  for (uint32_t bit = 0; bit < 16; ++bit) {
    SCOPED_TRACE(bit);
    SetUp();
    for (uint32_t n = 0; n < 9; ++n) SetWord(W::kVolumes + 2 * n, 0x8000), SetWord(W::kVolumes + 2 * n + 1, 1);
    SetWord(W::kMixerControl, uint16_t(1u << bit));
    RunFrame();
    EXPECT_EQ(OnMask(), on[bit]);
    SetUp();
    for (uint32_t n = 0; n < 9; ++n) SetWord(W::kVolumes + 2 * n, 0x8000), SetWord(W::kVolumes + 2 * n + 1, 1);
    SetWord(W::kMixerControl, uint16_t(allOn | 1u << bit));
    RunFrame();
    uint32_t ramped = 0;
    for (uint32_t n = 0; n < 9; ++n)
      if (Word(volumeWord[n]) == 0x8000 + 160) {
        ramped |= 1u << n;
      } else {
        EXPECT_EQ(Word(volumeWord[n]), 0x8000) << n;
      }
    EXPECT_EQ(ramped, ramp[bit]);
  }
}

TEST_F(VoiceFixture, OlderLayoutAndMappingUnderTheOlderMicrocode) {
  const std::vector<uint8_t> image = ImageHashingTo(AXWii::kOlderMicrocodeHash, 64);
  for (uint32_t i = 0; i < image.size(); ++i) Memory::Write8(kMicrocode + i, image[i]);
  Memory::Write32(kTask + AxDspHle::DspTask::kIramImage, kMicrocode);
  Memory::Write32(kTask + AxDspHle::DspTask::kIramLength, uint32_t(image.size()));
  struct Row {
    uint16_t control;
    uint32_t on;
  };
  const Row rows[] = {
      {0x00, L | R}, {0x01, L | R | AL | AR}, {0x02, L | R | BL | BR}, {0x04, L | R | S},
      {0x05, L | R | AL | AR | S | AS}, {0x06, L | R | BL | BR | S | BS},
      {0x07, L | R | AL | AR | BL | BR | S | AS | BS}, {0x10, L | R | BL | BR},
      {0x11, L | R | AL | AR | AS | BL | BR}, {0x12, L | R}, {0x15, L | R}, {0x20, L | R}, {0xFFE0, L | R},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.control);
    SetUp();
    AXWii::ConfigureFromTask(kTask);
    ASSERT_EQ(AXWii::Instance().microcodeHash, AXWii::kOlderMicrocodeHash);
    audio_test::Fill(kVoice, 256, 0xA5);
    CopyGuest(kOlderVoice, kVoice, 236);
    const uint16_t older[9] = {9, 11, 13, 15, 17, 19, 21, 23, 25};
    for (uint16_t w : older) Memory::Write16(kVoice + 2 * w, 0x8000);
    Memory::Write16(kVoice + 2 * W::kMixerControl, row.control);
    Memory::Write16(kVoice + 186, 0x1234);  // the loop counter in the older layout
    RunFrame();
    EXPECT_EQ(OnMask(), row.on);
    // 236 bytes written back; the bytes after the block untouched.
    EXPECT_EQ(Memory::Read32(kVoice + 122), 0x1000u + 160);  // current address at bytes 122-125
    EXPECT_EQ(Memory::Read16(kVoice + 186), 0x1234);
    for (uint32_t b = 236; b < 244; ++b) EXPECT_EQ(uint8_t(Memory::GetPointer(kVoice + b)[0]), 0xA5) << b;
  }
  // Bit 3 ramps every output that is on.
  SetUp();
  AXWii::ConfigureFromTask(kTask);
  CopyGuest(kOlderVoice, kVoice, 236);
  Memory::Write16(kVoice + 2 * W::kMixerControl, 0x0C);
  Memory::Write16(kVoice + 2 * 9 + 2, 3);   // main left step
  Memory::Write16(kVoice + 2 * 23 + 2, 3);  // main surround step
  RunFrame();
  EXPECT_EQ(Memory::Read16(kVoice + 18), 0x8000 + 3 * 160);
  EXPECT_EQ(Memory::Read16(kVoice + 46), uint16_t(0 + 3 * 160));
  AXWii::Instance().microcodeHash = 0;
}

// The polyphase converter against its rule worked out per output: output i of
// a sub-frame sits at p + (i + 1) r sixteenths; the four samples before that
// point, oldest first, weighted by the phase's four taps, summed exactly,
// shifted by 15 and clamped. Random taps (the table never holds -32768),
// random samples with both extremes, ratios from a sixteenth to the most one
// run holds, random start phases and histories.
TEST_F(VoiceFixture, PolyphaseOutputsFollowTheRuleForAnyTapsAndRatio) {
  std::mt19937 rng(2024);
  auto random16 = [&] { return int16_t(uint16_t(rng())); };
  const uint32_t ratios[] = {0x1000, 0x9000, 0x10000, 0x11000, 0x2ABCD, 0x80000, 0x3FF000};
  for (uint32_t trial = 0; trial < 28; ++trial) {
    SCOPED_TRACE(trial);
    SetUp();
    AXWii::AxInstance& ax = AXWii::Instance();
    const bool loaded = ax.coefficientsLoaded, aboveMin = ax.coefficientsAboveMin;
    int16_t saved[sizeof ax.coefficients / 2];
    std::memcpy(saved, ax.coefficients, sizeof saved);
    for (int16_t& c : ax.coefficients) {
      c = random16();
      if (c == -32768 || trial % 7 == 0) c = rng() % 2 ? 32767 : -32767;
    }
    ax.coefficientsLoaded = ax.coefficientsAboveMin = true;
    std::vector<int16_t> data(256);
    for (size_t i = 0; i < data.size(); ++i) data[i] = i % 17 == 3 ? int16_t(-32768) : i % 17 == 5 ? int16_t(32767) : random16();
    FillAram([&](uint32_t i) { return data[i % 256]; });
    const uint32_t r = ratios[trial % 7] + (trial / 7) * 37;
    const uint16_t set = uint16_t(trial % 4), p0 = uint16_t(rng());
    int16_t ring[4];
    for (int16_t& h : ring) h = random16();
    SetWord(W::kSrcType, 0), SetWord(W::kCoefSet, set), SetLong(W::kRatioHigh, r), SetWord(W::kPosition, p0);
    for (uint32_t j = 0; j < 4; ++j) SetWord(W::kRing + j, uint16_t(ring[j]));
    RunFrame();

    // The voice reads its 256 samples round and round; the envelope is 0x7FFF
    // and main left's volume 0x8000, which passes a sample through unchanged.
    auto clamp16 = [](int64_t v) { return int32_t(std::clamp<int64_t>(v, -32768, 32767)); };
    const int16_t* table = ax.coefficients + set * 128 * 4;
    std::vector<int16_t> seq(ring, ring + 4);
    uint64_t readSoFar = 0, p = p0;
    int bad = 0;
    for (uint32_t m = 0; m < 5; ++m) {
      const uint64_t total = p + 32ull * r, reads = total >> 16;
      for (uint64_t k = 0; k < reads; ++k) seq.push_back(data[(readSoFar + k) % 256]);
      for (uint32_t i = 0; i < 32; ++i) {
        const uint64_t at = p + uint64_t(i + 1) * r, first = at >> 16;
        const int16_t* c = table + ((at & 0xFFFF) >> 9) * 4;
        int64_t sum = 0;
        for (int t = 0; t < 4; ++t) sum += int64_t(c[t]) * seq[first + t];
        const int32_t out = clamp16(sum >> 15);
        const int32_t want = clamp16((int64_t(out) * 0x7FFF) >> 15);
        if (Mix(AXWii::kMainLeft, m * 32 + i) != want && bad++ < 4)
          ADD_FAILURE() << "sub-frame " << m << " output " << i << " got " << Mix(AXWii::kMainLeft, m * 32 + i)
                        << " want " << want;
      }
      seq.erase(seq.begin(), seq.begin() + ptrdiff_t(reads));
      readSoFar += reads;
      p = total & 0xFFFF;
    }
    EXPECT_EQ(Word(W::kPosition), uint16_t(p));
    for (uint32_t j = 0; j < 4; ++j) EXPECT_EQ(int16_t(Word(W::kRing + j)), seq[j]);
    std::memcpy(ax.coefficients, saved, sizeof saved);
    ax.coefficientsLoaded = loaded, ax.coefficientsAboveMin = aboveMin;
  }
}

// Voices side by side against one at a time. Voices of a list (up to eight) go through
// each stage together when each can be read before the ones before it are
// written back; an update that rewrites a voice's own next word (with the
// value it has) keeps every voice on its own, so the same list run both ways
// must give the same mix buffers and the same blocks. Random voices: four-bit,
// 8- and 16-bit material, every converter (polyphase, linear, none, a ratio
// past one run), filters on and off, ramps, loops and stops, updates in later
// sub-frames or none (each voice's decoder then reads the whole list's input
// at once; one at a time it reads sub-frame by sub-frame). Layouts: blocks apart; one block overlapping the one before it
// or the one before that (read ahead it would miss that voice's writes); an update that sends the
// list elsewhere mid-list; an update list inside the block before it. Then the
// same with the readers' edges, and where blocks lie apart the decoder words
// against the sample-by-sample step. Then envelope, low-pass and mix volumes against
// their rule on direct 16-bit voices.
TEST_F(VoiceFixture, VoicesSideBySideMatchOneAtATime) {
  constexpr uint32_t kVoices = 0x80740000, kLists = 0x80748000, kCount = 11;
  constexpr uint32_t kMaterial = 0x10000;  // ARAM bytes, 0x800 a voice
  std::mt19937 rng(5959);
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  AXWii::AxInstance& ax = AXWii::Instance();
  struct Run {
    std::vector<uint8_t> blocks;
    std::vector<int32_t> mix;
    uint32_t running;
  };
  auto execute = [&](uint32_t first) {
    const uint16_t words[] = {0, uint16_t(kZeroTable >> 16), uint16_t(kZeroTable), 2, uint16_t(first >> 16),
                              uint16_t(first), 3};
    for (uint32_t i = 0; i < 7; ++i) Memory::Write16(kList + 2 * i, words[i]);
    ax.commandListLength = 7;
    AXWii::CopyCmdList(kList, 7);
    AXWii::ExecuteGcCommandList();
    Run r{{}, {}, ax.runningVoices};
    const uint8_t* p = Memory::GetPointer(kVoices, 0x1000);
    r.blocks.assign(p, p + 0x1000);
    for (uint32_t n = 0; n < 9; ++n) r.mix.insert(r.mix.end(), ax.mix[n], ax.mix[n] + 160);
    return r;
  };
  for (uint32_t trial = 0; trial < 90; ++trial) {
    SCOPED_TRACE(trial);
    const uint32_t layout = trial % 5;
    // Then lists with the readers' edges: PCM that never moves its address
    // (which stops at its first read standing at end + 1), starts at end + 1,
    // ratios that read nothing or a sample now and then, and decoder words
    // carrying bits the decoder drops.
    const bool edges = trial >= 60;
    // Quiet lists: most voices, or all, have no updates after the first sub-frame.
    const uint32_t quiet = trial / 5 % 3;
    uint8_t* aram = GcAramHostBase();
    for (uint32_t i = 0; i < kCount * 0x800; ++i) {
      const uint8_t b = uint8_t(rng());
      aram[kMaterial + i] = i % 8 == 0 ? uint8_t(b & 0x7B) : b;  // scales up to 11
    }
    audio_test::Fill(kVoices, 0x1000, 0);
    uint32_t address[kCount];
    for (uint32_t n = 0; n < kCount; ++n) address[n] = kVoices + 0x100 * n;
    // One voice's block is the tail of an earlier one's (the one before it, or
    // two before), from that one's word 26: its next words are ones the earlier
    // voice leaves, and its words 13-14 are the earlier voice's update list.
    const uint32_t under = layout == 1 ? 2 : 0, over = layout == 1 ? 3 : 2;
    const bool overlapping = layout == 1 || layout == 4;
    if (overlapping) address[over] = address[under] + 52;
    if (layout == 4) address[1] = kVoices + 0x200;  // clear of voice 2, which now lies over voice 0
    std::vector<std::vector<std::pair<uint16_t, uint16_t>>> updates(kCount);
    std::vector<std::array<uint16_t, 5>> counts(kCount);
    for (uint32_t n = 0; n < kCount; ++n) {
      const uint32_t v = address[n];
      auto set = [&](uint32_t word, uint16_t value) { Memory::Write16(v + 2 * word, value); };
      auto setLong = [&](uint32_t word, uint32_t value) { set(word, uint16_t(value >> 16)), set(word + 1, uint16_t(value)); };
      for (uint32_t w = 2; w < AXPBGc::kWords; ++w) set(w, 0);
      const uint32_t next = n + 1 < kCount ? address[n + 1] : 0;
      setLong(W::kNextHigh, next);
      const uint32_t type = pick(10);
      set(W::kSrcType, uint16_t(type < 6 ? 0 : type < 8 ? 1 : 2));
      set(W::kCoefSet, uint16_t(pick(5)));
      set(W::kMixerControl, uint16_t(rng() & 0x3FFF));
      const bool idle = pick(8) == 0;
      set(W::kRunning, uint16_t(!idle));
      for (uint32_t o = 0; o < 9; ++o) set(W::kVolumes + 2 * o, uint16_t(rng())), set(W::kVolumes + 2 * o + 1, uint16_t(pick(64) - 32));
      set(W::kEnvelopeVolume, uint16_t(rng())), set(W::kEnvelopeStep, uint16_t(pick(32) - 16));
      set(W::kLooping, uint16_t(pick(4) != 0)), set(W::kStream, uint16_t(pick(4) == 0));
      const uint32_t kind = pick(6);
      uint16_t format = kind < 4 ? 0 : kind == 4 ? 0x0A : 0x09;
      const bool fixedAddress = edges && pick(2) == 0;
      if (fixedAddress) format = pick(2) ? 0x05 : 0x06, set(W::kLooping, uint16_t(pick(2)));
      set(W::kFormat, format), set(W::kGain, 0x800);
      // Addresses in the format's units: nibbles, bytes or 16-bit samples.
      const uint32_t unit = (format & 3) == 0 ? 2 : (format & 3) == 1 ? 1 : 0;
      auto at = [&](uint32_t byte) { return unit == 2 ? 2 * byte : unit == 1 ? byte : byte / 2; };
      const uint32_t base = kMaterial + 0x800 * n;
      const uint32_t start = at(base) + pick(40), end = start + (pick(3) == 0 ? pick(100) : 100 + pick(1500));
      uint32_t current = start;
      if (edges && pick(fixedAddress ? 2 : 8) == 0) current = end + 1;
      if (edges && pick(4) == 0) current |= 0x40000000;
      setLong(W::kLoopStart, at(base) + pick(60)), setLong(W::kEnd, end), setLong(W::kCurrent, current);
      for (uint32_t c = 0; c < 16; c += 2)
        set(W::kCoefficients + c, uint16_t(pick(2048) + 512)), set(W::kCoefficients + c + 1, uint16_t(-int(pick(900))));
      set(W::kPredScale, uint16_t(rng() & (edges && pick(2) ? 0xFFFF : 0x7B)));
      set(W::kHistory1, uint16_t(rng())), set(W::kHistory2, uint16_t(rng()));
      set(W::kLoopPredScale, uint16_t(rng() & 0x7B));
      const uint32_t ratio = pick(12), rare = edges ? pick(4) : 2;
      setLong(W::kRatioHigh, rare == 0 ? 0 : rare == 1 ? pick(0x400)
                            : ratio == 0 ? 0x500000 + pick(0x10000) : ratio == 1 ? 0x24000 + pick(0x8000) : 0x4000 + pick(0x1C000));
      set(W::kPosition, uint16_t(rng()));
      for (uint32_t j = 0; j < 4; ++j) set(W::kRing + j, uint16_t(rng()));
      set(W::kLowPassOn, uint16_t(pick(2))), set(W::kLowPassState, uint16_t(rng()));
      set(W::kLowPassA0, uint16_t(rng())), set(W::kLowPassB0, uint16_t(rng()));
      // The first entry rewrites a word with the value it has; later ones change the voice.
      counts[n] = {1, 0, 0, 0, 0};
      updates[n] = {{0, 0}};
      static const uint16_t kWordsToChange[] = {W::kLowPassOn, W::kEnvelopeStep, W::kVolumes, W::kVolumes + 1,
                                               W::kRatioLow, W::kMixerControl, W::kRunning, W::kSrcType};
      const bool later = quiet == 0 || (quiet == 1 && pick(3) == 0);
      // In a quiet list, an idle voice that a later update starts.
      const uint32_t wake = quiet != 0 && idle && pick(2) == 0 ? 1 + pick(4) : 0;
      for (uint32_t m = 1; m < 5; ++m) {
        if (m == wake) updates[n].push_back({uint16_t(W::kRunning), 1}), ++counts[n][m];
        if (!later) continue;
        for (uint32_t e = pick(3); e > 0; --e, ++counts[n][m])
          updates[n].push_back({kWordsToChange[pick(8)], uint16_t(pick(3) ? rng() & 0x7FFF : pick(2))});
      }
      if (layout == 2 && n == 2) {
        // Mid-list, voice 2 sends the list to voice 5.
        updates[n].push_back({uint16_t(W::kNextLow), uint16_t(address[5])});
        ++counts[n][3];
      }
      const bool listInBlock = layout == 3 && n == 5;
      if (layout == 3 && n >= 4) {
        // Voice 5, the last, reads its one update from voice 4's main-left
        // volume and step, which voice 4's ramp moves: word 93 (the filter) set
        // to 1 before voice 4 runs, word 253 (none) after.
        updates[n].resize(1);
        counts[n] = {1, 0, 0, 0, 0};
        if (n == 4) {
          set(W::kVolumes, 93), set(W::kVolumes + 1, 1), set(W::kRunning, 1), set(W::kLowPassOn, 0);
          set(W::kMixerControl, uint16_t(Memory::Read16(v + 2 * W::kMixerControl) | 9));
        } else {
          setLong(W::kNextHigh, 0), set(W::kLowPassOn, 0);
        }
      }
      setLong(W::kUpdateListHigh, listInBlock ? address[4] + 18 : kLists + 0x100 * n);
      for (uint32_t m = 0; m < 5; ++m) set(W::kUpdateCounts + m, counts[n][m]);
      if (overlapping && n == over) setLong(13, kLists + 0x100 * under);
    }
    auto writeUpdates = [&](bool alone) {
      for (uint32_t n = 0; n < kCount; ++n) {
        if (layout == 3 && n == 5) continue;  // its list is voice 4's block
        const uint32_t list = kLists + 0x100 * n;
        for (uint32_t e = 0; e < 32; ++e) {
          // Unused entries name no word.
          std::pair<uint16_t, uint16_t> entry = e < updates[n].size() ? updates[n][e] : std::pair<uint16_t, uint16_t>{500, 0};
          if (e == 0) {
            const uint32_t word = alone ? W::kNextHigh : W::kStream;
            entry = {uint16_t(word), Memory::Read16(address[n] + 2 * word)};
          }
          Memory::Write16(list + 4 * e, entry.first), Memory::Write16(list + 4 * e + 2, entry.second);
        }
      }
    };
    std::vector<uint8_t> initial(Memory::GetPointer(kVoices, 0x1000), Memory::GetPointer(kVoices, 0x1000) + 0x1000);
    writeUpdates(false);
    const Run together = execute(address[0]);
    std::memcpy(Memory::GetPointer(kVoices, 0x1000), initial.data(), initial.size());
    writeUpdates(true);
    AXWii::g_decodeWholeLists = false;
    const Run alone = execute(address[0]);
    AXWii::g_decodeWholeLists = true;
    EXPECT_EQ(together.running, alone.running);
    if (layout == 2) {
      // Voices 3 and 4 are left out: the running count is that of the others.
      uint32_t running = 0;
      for (uint32_t n = 0; n < kCount; ++n)
        if (n != 3 && n != 4) running += initial[address[n] - kVoices + 2 * W::kRunning + 1] == 1;
      EXPECT_EQ(together.running, running);
    }
    ASSERT_EQ(together.mix, alone.mix);
    for (uint32_t i = 0; i < 0x1000; ++i) ASSERT_EQ(together.blocks[i], alone.blocks[i]) << "voice byte " << i;

    // With the blocks and update lists apart, the decoder words against the
    // sample-by-sample step: each sub-frame, after its updates, a running
    // voice's accelerator bound to its block reads the converter's input one
    // sample at a time and writes back after each.
    if (layout != 0 && layout != 2) continue;
    auto word = [](const std::vector<uint8_t>& bytes, uint32_t at, uint32_t w) {
      return uint16_t(bytes[at - kVoices + 2 * w] << 8 | bytes[at - kVoices + 2 * w + 1]);
    };
    for (uint32_t v = address[0], seen = 0; v != 0 && seen < kCount; ++seen) {
      const uint32_t n = uint32_t(std::find(address, address + kCount, v) - address);
      ASSERT_LT(n, kCount);
      AXPBGc pb;
      for (uint32_t w = 0; w < AXPBGc::kWords; ++w) pb.w[w] = word(initial, v, w);
      for (uint32_t m = 0, first = 0; m < 5; first += counts[n][m++]) {
        const uint32_t count = counts[n][m];
        // Entry 0 rewrites a word with the value it has.
        if (first <= 31 && count > 0 && first + count <= 32)
          for (uint32_t e = std::max(first, 1u); e < first + count && e < updates[n].size(); ++e)
            if (updates[n][e].first < AXPBGc::kWords) pb.w[updates[n][e].first] = updates[n][e].second;
        if (pb.w[W::kRunning] != 1) continue;
        uint32_t reads = 32;
        if (pb.w[W::kSrcType] < 2) {
          const uint64_t total = pb.w[W::kPosition] + 32 * uint64_t(uint32_t(pb.w[W::kRatioHigh]) << 16 | pb.w[W::kRatioLow]);
          reads = uint32_t(total >> 16), pb.w[W::kPosition] = uint16_t(total);
        }
        Accelerator acc;
        acc.Bind(&pb);
        for (uint32_t k = 0; k < reads; ++k) acc.ReadSample();
        acc.Store();
      }
      for (const uint32_t w : {W::kRunning, W::kCurrent, W::kCurrent + 1, W::kPredScale, W::kHistory1, W::kHistory2,
                               W::kLoopCounter, W::kPosition})
        ASSERT_EQ(word(alone.blocks, v, w), pb.w[w]) << "voice " << n << " word " << w;
      v = uint32_t(pb.w[W::kNextHigh]) << 16 | pb.w[W::kNextLow];
    }
  }

  // Direct 16-bit voices: every sample through the envelope, the low-pass in
  // half the trials and each enabled buffer's volume, both ramped, by the rule
  // (s v) >> 15 clamped each time, y = (s a0 + y b0) >> 15 clamped.
  FillAram([&](uint32_t) { return int16_t(uint16_t(rng())); });
  std::vector<int16_t> material(4096);
  for (uint32_t i = 0; i < 4096; ++i) {
    const uint8_t* a = GcAramHostBase() + kAramSamples + 2 * i;
    material[i] = int16_t(uint16_t(a[0] << 8 | a[1]));
  }
  for (uint32_t trial = 0; trial < 16; ++trial) {
    SCOPED_TRACE(trial);
    SetUp();
    FillAram([&](uint32_t i) { return material[i]; });
    const uint16_t env = uint16_t(rng()), envStep = uint16_t(rng()), control = uint16_t(rng() & 0x3FFF);
    SetWord(W::kSrcType, 2), SetWord(W::kMixerControl, control), SetWord(W::kEnvelopeVolume, env);
    const bool filtered = trial % 2;
    uint16_t a0 = uint16_t(rng()), b0 = uint16_t(rng()), state = uint16_t(rng());
    // The largest gains either way, where s a0 + y b0 passes 2^31.
    if (trial % 4 == 1) a0 = 0xFFFF, b0 = 0x8000;
    if (trial % 4 == 3) a0 = 0xFFFF, b0 = 0x7FFF;
    SetWord(W::kEnvelopeStep, envStep), SetWord(W::kLowPassOn, filtered), SetWord(W::kLooping, 1);
    SetWord(W::kLowPassA0, a0), SetWord(W::kLowPassB0, b0), SetWord(W::kLowPassState, state);
    uint16_t volume[9], step[9];
    for (uint32_t o = 0; o < 9; ++o) {
      volume[o] = uint16_t(rng()), step[o] = uint16_t(rng() | 1);  // a ramp always moves the volume
      SetWord(W::kVolumes + 2 * o, volume[o]), SetWord(W::kVolumes + 2 * o + 1, step[o]);
    }
    const uint32_t current = Long(W::kCurrent);
    RunFrame();
    // The voice's material from its start, as the fixture's block points at it.
    const uint32_t from = current - kAramSamples / 2;
    static const uint32_t kBufferOfVolume[9] = {AXWii::kMainLeft, AXWii::kMainRight, AXWii::kAuxALeft,
                                                AXWii::kAuxARight, AXWii::kAuxBLeft, AXWii::kAuxBRight,
                                                AXWii::kAuxBSurround, AXWii::kMainSurround, AXWii::kAuxASurround};
    int32_t shaped[160];
    int64_t y = int16_t(state);
    for (uint32_t i = 0; i < 160; ++i) {
      const int32_t e = int16_t(uint16_t(env + envStep * i));
      shaped[i] = std::clamp((int32_t(material[(from + i) % 4096]) * e) >> 15, -32768, 32767);
      if (filtered) shaped[i] = int32_t(y = std::clamp<int64_t>((shaped[i] * int64_t(a0) + y * int16_t(b0)) >> 15, -32768, 32767));
    }
    EXPECT_EQ(Word(W::kLowPassState), filtered ? uint16_t(y) : state);
    const uint32_t on = OnMask();
    for (uint32_t o = 0; o < 9; ++o) {
      const uint32_t buffer = kBufferOfVolume[o];
      if (!(on & (1u << buffer))) continue;
      const bool ramp = Word(W::kVolumes + 2 * o) != uint16_t(volume[o]);
      for (uint32_t i = 0; i < 160; ++i) {
        const int32_t s = shaped[i];
        const int32_t v = uint16_t(volume[o] + (ramp ? step[o] * i : 0));
        const int32_t want = std::clamp((s * v) >> 15, -32768, 32767);
        ASSERT_EQ(Mix(buffer, i), want) << "volume " << o << " sample " << i;
      }
    }
  }
}
