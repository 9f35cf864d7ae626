// The AXFX standard reverb callback on a reverb record and delay lines in
// guest memory: its refusals, the conversion at the extremes, and an impulse
// whose first echoes arrive after the configured line lengths.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "runtime/audio/axfx_reverb.h"
#include "runtime/audio/mix_memory.h"
#include "runtime/core/cpu_context.h"
#include "tests/audio/audio_test_support.h"

namespace {

constexpr uint32_t kRecord = 0x80800000;
constexpr uint32_t kSet = 0x80800100, kExtraInSet = 0x80800110, kExtraOutSet = 0x80800120;
constexpr uint32_t kBuffers = 0x80801000;   // main, extra in, extra out: 3 x 3 x 384 bytes
constexpr uint32_t kLines = 0x80810000;     // delay lines, 0x1000 bytes each
constexpr uint32_t kUnity = 0x80576060, kLevelScale = 0x80576064;

// Per group: position and length offsets, first line offset and the stride to the next channel's.
struct Group {
  uint32_t position, length, line, stride;
};
constexpr Group kGroups[6] = {{12, 16, 0, 4},    {40, 44, 28, 4},    {76, 84, 52, 8},
                              {80, 88, 56, 8},   {132, 140, 108, 8}, {136, 144, 112, 8}};

void SetF(uint32_t a, float v) { Memory::Write32(a, std::bit_cast<uint32_t>(v)); }
uint32_t Buffer(uint32_t set, uint32_t channel) { return kBuffers + set * 1152 + channel * 384; }
uint32_t Line(uint32_t group, uint32_t channel) { return kLines + (group * 3 + channel) * 0x1000; }
int32_t Sample(uint32_t set, uint32_t channel, uint32_t j) { return int32_t(Memory::Read32(Buffer(set, channel) + 4 * j)); }

// A record with the given line lengths (pre-delay 0 for none), every line and buffer zero.
void Build(const uint32_t (&lengths)[6]) {
  audio_test::Fill(kRecord, 232, 0);
  audio_test::Fill(kBuffers, 3 * 1152, 0);
  audio_test::Fill(kLines, 18 * 0x1000, 0);
  for (uint32_t c = 0; c < 3; ++c) {
    Memory::Write32(kSet + 4 * c, Buffer(0, c));
    Memory::Write32(kExtraInSet + 4 * c, Buffer(1, c));
    Memory::Write32(kExtraOutSet + 4 * c, Buffer(2, c));
  }
  for (uint32_t g = 0; g < 6; ++g) {
    Memory::Write32(kRecord + kGroups[g].length, lengths[g]);
    for (uint32_t c = 0; c < 3; ++c) Memory::Write32(kRecord + kGroups[g].line + kGroups[g].stride * c, Line(g, c));
  }
  SetF(kRecord + 24, 0.5f), SetF(kRecord + 100, 0.5f), SetF(kRecord + 104, 0.5f);
  SetF(kRecord + 156, 0.3f), SetF(kRecord + 172, 0.2f);
  SetF(kRecord + 208, 1.0f), SetF(kRecord + 212, 1.0f), SetF(kRecord + 224, 1.0f), SetF(kRecord + 228, 2.0f);
  SetF(kUnity, 1.0f), SetF(kLevelScale, 1.0f);
}

void Call() {
  CpuContext ctx{};
  ctx.r[3] = kSet;
  ctx.r[4] = kRecord;
  AXFXReverbStdExpCallback_8012b830(&ctx);
}

}  // namespace

TEST(AxfxReverb, RefusalsLeaveEverythingUntouched) {
  const uint32_t lengths[6] = {10, 5, 20, 30, 7, 9};
  struct Row {
    const char* name;
    void (*change)();
  };
  const Row rows[] = {
      {"a group whose position equals its length", [] { Memory::Write32(kRecord + 80, 30); }},
      {"a line address of 0", [] { Memory::Write32(kRecord + 120, 0); }},
      {"a buffer address of 0", [] { Memory::Write32(kSet + 8, 0); }},
      {"an unmapped delay line", [] { Memory::Write32(kRecord + 4, 0xBABE0000); }},
      {"an extra input set with an unmapped buffer", [] {
         Memory::Write32(kRecord + 216, kExtraInSet);
         Memory::Write32(kExtraInSet + 4, 0xBABE0000);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Build(lengths);
    for (uint32_t j = 0; j < 96; ++j) Memory::Write32(Buffer(0, 0) + 4 * j, 1000 + j);
    Memory::Write32(kRecord + 12, 3);
    row.change();
    Call();
    for (uint32_t j = 0; j < 96; ++j) ASSERT_EQ(Sample(0, 0, j), int32_t(1000 + j)) << j;
    EXPECT_EQ(Memory::Read32(kRecord + 12), 3u);
  }

  // A control word of 3 is stored as 1 and nothing runs.
  Build(lengths);
  Memory::Write32(Buffer(0, 1), 77);
  Memory::Write32(kRecord + 176, 3);
  Call();
  EXPECT_EQ(Memory::Read32(kRecord + 176), 1u);
  EXPECT_EQ(Sample(0, 1, 0), 77);
  EXPECT_EQ(Memory::Read32(kRecord + 12), 0u);
}

TEST(AxfxReverb, OutputsConvertAtTheExtremesAndNaNStoresTheLowestValue) {
  const uint32_t lengths[6] = {10, 0, 20, 30, 7, 9};
  Build(lengths);
  SetF(kRecord + 212, 0.0f);  // early reflections only
  SetF(Line(0, 0), 3.0e9f);
  SetF(Line(0, 1), -3.0e9f);
  SetF(Line(0, 2), std::numeric_limits<float>::quiet_NaN());
  // No pre-delay: its lines and position are never touched.
  Memory::Write32(kRecord + 28, 0xBABE0000);
  Memory::Write32(kRecord + 40, 0x12345678);
  Call();
  EXPECT_EQ(uint32_t(Sample(0, 0, 0)), 0x7FFFFFFFu);
  EXPECT_EQ(uint32_t(Sample(0, 1, 0)), 0x80000000u);
  EXPECT_EQ(uint32_t(Sample(0, 2, 0)), 0x80000000u);
  EXPECT_EQ(Memory::Read32(kRecord + 40), 0x12345678u);
  // Every position moved on by 96 samples, modulo its length.
  const uint32_t after[6] = {96 % 10, 0x12345678, 96 % 20, 96 % 30, 96 % 7, 96 % 9};
  for (uint32_t g = 0; g < 6; ++g) EXPECT_EQ(Memory::Read32(kRecord + kGroups[g].position), after[g]) << g;
}

TEST(AxfxReverb, AnImpulsesFirstEchoesArriveAfterTheLineLengths) {
  const uint32_t lengths[6] = {10, 5, 20, 30, 7, 9};
  // Early reflections alone, the impulse through the extra input.
  Build(lengths);
  SetF(kRecord + 212, 0.0f);
  Memory::Write32(kRecord + 216, kExtraInSet);
  Memory::Write32(Buffer(1, 0), 1000);
  Call();
  for (uint32_t j = 0; j < 96; ++j) {
    const int32_t want = j == 10 ? 1000 : j == 20 ? 500 : j == 30 ? 250 : j == 40 ? 125 : j == 50 ? 62 : 0;
    if (j <= 50) {
      ASSERT_EQ(Sample(0, 0, j), want) << j;
    }
    ASSERT_EQ(Sample(0, 1, j), 0) << j;
  }

  // The reverb path alone: pre-delay, then the shorter comb, then the all-passes at once.
  Build(lengths);
  SetF(kRecord + 208, 0.0f);
  Memory::Write32(kRecord + 220, kExtraOutSet);
  Memory::Write32(Buffer(0, 2), 1 << 20);
  Call();
  for (uint32_t j = 0; j < 25; ++j) ASSERT_EQ(Sample(0, 2, j), 0) << j;
  EXPECT_NE(Sample(0, 2, 25), 0);
  EXPECT_LE(std::abs(Sample(2, 2, 25) - 2 * Sample(0, 2, 25)), 1);
  for (uint32_t j = 0; j < 96; ++j) ASSERT_EQ(Sample(0, 0, j), 0) << j;
  // The low-pass state of the surround channel was written back.
  EXPECT_NE(Memory::Read32(kRecord + 168), 0u);
  EXPECT_EQ(Memory::Read32(kRecord + 160), 0u);
}
