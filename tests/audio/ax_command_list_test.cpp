// The AX command-list interpreter and voice processing: command lists written
// into guest memory, voice and sample blocks from the PowerPC compiler's image
// (tests/audio/ppc_ax_blocks.c), results read back from guest memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/audio/aram.h"
#include "runtime/audio/audio_deferred.h"
#include "runtime/audio/ax_dsp.h"
#include "runtime/audio/ax_voice.h"
#include "runtime/audio/mix_memory.h"
#include "tests/audio/audio_test_support.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

using corvath::testing::ReadFile;
using corvath::testing::RunInChild;
namespace W = AxVoice;

namespace {

constexpr uint32_t kImage = 0x80600000;  // the PowerPC fixture image
constexpr uint32_t kPcmVoice = kImage + 32;
constexpr uint32_t kOlderVoice = kPcmVoice + 244;
constexpr uint32_t kAfterOlder = kOlderVoice + 236;
constexpr uint32_t kFives = kAfterOlder + 8;
constexpr uint32_t kExtremes = kFives + 640;
constexpr uint32_t kList = 0x80610000;
constexpr uint32_t kTable = 0x80611000;
constexpr uint32_t kOut = 0x80612000;
constexpr uint32_t kSurround = 0x80613000;
constexpr uint32_t kVoice = 0x80614000;  // a working copy of a fixture voice
constexpr uint32_t kUpdates = 0x80615000;
constexpr uint32_t kMicrocode = 0x80616000;
constexpr uint32_t kTask = 0x80617000;
constexpr uint32_t kZeroTable = 0x80618000;  // 54 zero bytes: command 0 clears every buffer
constexpr uint32_t kCompressorTable = 0x80620000;

uint16_t Hi(uint32_t a) { return uint16_t(a >> 16); }
uint16_t Lo(uint32_t a) { return uint16_t(a); }

void LoadImage() {
  const std::string bytes = ReadFile(PPC_AX_BLOCKS_IMAGE);
  ASSERT_EQ(bytes.size(), 1800u);
  for (size_t i = 0; i < bytes.size(); ++i) Memory::Write8(kImage + uint32_t(i), uint8_t(bytes[i]));
}

struct Fixture : ::testing::Test {
  void SetUp() override {
    AxDspHle::RefreshMixMemoryMap();
    AxDspHle::Init();
    LoadImage();
    audio_test::Fill(kZeroTable, 64, 0);
    Ax().microcodeHash = 0;
  }
  static AXWii::AxInstance& Ax() { return AXWii::Instance(); }

  // Runs a list of `words` placed at kList, as the mail of its address would.
  static void Run(const std::vector<uint16_t>& words) {
    for (size_t i = 0; i < words.size(); ++i) Memory::Write16(kList + 2 * uint32_t(i), words[i]);
    Ax().commandListLength = uint32_t(words.size());
    AXWii::CopyCmdList(kList, Ax().commandListLength);
    AXWii::ExecuteGcCommandList();
  }
  static int32_t Mix(uint32_t buffer, uint32_t i) { return Ax().mix[buffer][i]; }
  static int16_t OutLeft(uint32_t i) { return int16_t(Memory::Read16(kOut + 4 * i + 2)); }
  static int16_t OutRight(uint32_t i) { return int16_t(Memory::Read16(kOut + 4 * i)); }
};

void WriteBlock(uint32_t at, const std::vector<int32_t>& v) {
  for (uint32_t i = 0; i < 160; ++i) Memory::Write32(at + 4 * i, uint32_t(i < v.size() ? v[i] : 0));
}

}  // namespace

TEST_F(Fixture, VoiceBlockLayoutsAreThePowerPcCompilers) {
  const uint16_t expected[16] = {W::kRunning * 2, 23 * 2,           W::kUpdateCounts * 2, W::kUpdateListHigh * 2,
                                 W::kLastSamples * 2, W::kEnvelopeVolume * 2, W::kFormat * 2, W::kCurrent * 2,
                                 W::kCoefficients * 2, W::kHistory1 * 2, W::kRatioHigh * 2, W::kRing * 2,
                                 W::kLowPassOn * 2, W::kLoopCounter * 2, W::kOlderFirstPartBytes, 32};
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(Memory::Read16(kImage + 2 * i), expected[i]) << i;
  EXPECT_EQ(Memory::Read32(kFives), 5u);
  EXPECT_EQ(Memory::Read32(kExtremes), 40000u);
}

TEST_F(Fixture, Commands) {
  // Command 0: zero initial value clears whatever the step; 0x00010000 with step -1 counts down.
  for (uint32_t n = 0; n < 9; ++n) {
    Memory::Write16(kTable + 6 * n, n == 1 ? 1 : 0);
    Memory::Write16(kTable + 6 * n + 2, n == 2 ? 7 : 0);
    Memory::Write16(kTable + 6 * n + 4, n == 0 ? 5 : 0xFFFF);
  }
  // At the extremes the ramp wraps: 0x7FFFFFFF step +1, 0x80000000 step -1.
  Memory::Write16(kTable + 6 * 3, 0x7FFF), Memory::Write16(kTable + 6 * 3 + 2, 0xFFFF);
  Memory::Write16(kTable + 6 * 3 + 4, 1);
  Memory::Write16(kTable + 6 * 4, 0x8000), Memory::Write16(kTable + 6 * 4 + 2, 0);
  Run({0, Hi(kTable), Lo(kTable)});
  EXPECT_EQ(Mix(AXWii::kAuxALeft, 0), INT_MAX);
  EXPECT_EQ(Mix(AXWii::kAuxALeft, 1), INT_MIN);
  EXPECT_EQ(Mix(AXWii::kAuxARight, 1), INT_MAX);
  for (uint32_t i = 0; i < 160; ++i) {
    ASSERT_EQ(Mix(AXWii::kMainLeft, i), 0);
    ASSERT_EQ(Mix(AXWii::kMainRight, i), int32_t(65536 - i));
    ASSERT_EQ(Mix(AXWii::kMainSurround, i), int32_t(7 - i));
    ASSERT_EQ(Mix(AXWii::kAuxBSurround, i), 0);
  }

  // Command 17 then 14: left negated, right as is, clamped on output, right first.
  Run({17, Hi(kExtremes), Lo(kExtremes), 14, Hi(kSurround), Lo(kSurround), Hi(kOut), Lo(kOut)});
  const int32_t in[9] = {40000, -40000, 32767, -32768, INT_MAX, INT_MIN, 0, 1, -1};
  const int16_t left[9] = {-32768, 32767, -32767, 32767, -32768, -32768, 0, -1, 1};
  const int16_t right[9] = {32767, -32768, 32767, -32768, 32767, -32768, 0, 1, -1};
  for (uint32_t i = 0; i < 9; ++i) {
    EXPECT_EQ(Mix(AXWii::kMainRight, i), in[i]);
    EXPECT_EQ(OutLeft(i), left[i]) << i;
    EXPECT_EQ(OutRight(i), right[i]) << i;
    EXPECT_EQ(Memory::Read32(kSurround + 4 * i), 0u);
  }
  EXPECT_EQ(Mix(AXWii::kMainLeft, 5), INT_MIN);  // -INT_MIN wraps to itself

  Run({17, Hi(kFives), Lo(kFives)});
  EXPECT_EQ(Mix(AXWii::kMainLeft, 159), -5);
  EXPECT_EQ(Mix(AXWii::kMainRight, 159), 5);
  EXPECT_EQ(Mix(AXWii::kMainSurround, 159), 0);

  // Command 7 then 9: the mix buffers wrap without saturation.
  WriteBlock(kTable, {INT_MAX, INT_MIN, 3});
  WriteBlock(kTable + 640, {0, 0, 3});
  WriteBlock(kTable + 1280, {0, 0, 3});
  Run({7, Hi(kTable), Lo(kTable), 9, Hi(kTable), Lo(kTable)});
  EXPECT_EQ(Mix(AXWii::kMainLeft, 0), -2);
  EXPECT_EQ(Mix(AXWii::kMainLeft, 1), 0);
  EXPECT_EQ(Mix(AXWii::kMainRight, 2), 6);
  EXPECT_EQ(Mix(AXWii::kMainSurround, 2), 3);

  // Command 1: nine blocks, each group at its own volume, (s x v) >> 15 in 64 bits.
  for (uint32_t n = 0; n < 9; ++n) WriteBlock(0x80630000 + 640 * n, {INT_MAX, -3, int32_t(n)});
  Run({0, Hi(kZeroTable), Lo(kZeroTable), 1, Hi(0x80630000), Lo(0x80630000), 0x8000, 0xFFFF, 0x4000});
  EXPECT_EQ(Mix(AXWii::kMainLeft, 0), INT_MAX);
  EXPECT_EQ(Mix(AXWii::kMainRight, 1), -3);
  EXPECT_EQ(Mix(AXWii::kAuxALeft, 0), int32_t(uint32_t((int64_t(INT_MAX) * 0xFFFF) >> 15)));
  EXPECT_EQ(Mix(AXWii::kAuxARight, 1), -6);  // -3 x 65535 >> 15, rounded down
  EXPECT_EQ(Mix(AXWii::kAuxBSurround, 2), 4);
  EXPECT_EQ(Mix(AXWii::kAuxBLeft, 1), -2);

  // Commands 4 and 16: AUX uploads (untouched buffers), downloads added to main.
  WriteBlock(kTable, {10});
  WriteBlock(kTable + 640, {20});
  WriteBlock(kTable + 1280, {30});
  Run({0, Hi(kZeroTable), Lo(kZeroTable), 1, Hi(0x80630000), Lo(0x80630000), 0, 0x8000, 0x8000, 4, Hi(kOut),
       Lo(kOut), Hi(kTable), Lo(kTable)});
  EXPECT_EQ(Memory::Read32(kOut + 8), 3u);  // AUX A left sample 2
  EXPECT_EQ(Memory::Read32(kOut + 1280 + 8), 5u);  // AUX A surround
  EXPECT_EQ(Mix(AXWii::kAuxALeft, 2), 3);
  EXPECT_EQ(Mix(AXWii::kMainLeft, 0), 10);
  EXPECT_EQ(Mix(AXWii::kMainSurround, 0), 30);
  Run({16, Hi(kOut), Lo(kOut), Hi(kTable), Lo(kTable)});
  EXPECT_EQ(Memory::Read32(kOut + 8), 6u);  // AUX B left sample 2
  EXPECT_EQ(Memory::Read32(kOut + 640 + 8), 7u);
  EXPECT_EQ(Mix(AXWii::kAuxBLeft, 0), 10);
  EXPECT_EQ(Mix(AXWii::kAuxBRight, 0), 20);
  EXPECT_EQ(Mix(AXWii::kMainLeft, 0), 20);
  EXPECT_EQ(Mix(AXWii::kMainRight, 0), 40);
}

TEST_F(Fixture, CompressorRowsFollowThePositionBeforeTheCommand) {
  for (uint32_t row = 0; row < 40; ++row)
    for (uint32_t i = 0; i < 160; ++i) Memory::Write16(kCompressorTable + 320 * row + 2 * i, uint16_t(0x100 * row));
  struct Row {
    int32_t sample;
    uint32_t positionBefore;
    int32_t expected;
    uint32_t positionAfter;
  };
  const Row rows[] = {
      {1000, 0, 1000, 0},                      // at the threshold, position 0: nothing
      {1000, 3, 1000 * 0x0D00 >> 15, 2},       // row 13 (offset 4160)
      {1001, 2, 1001 * 0x0200 >> 15, 9},       // over: row 2, position := release
      {-1001, 0, 0, 9},                        // row 0 gains 0
      {INT_MIN, 1, int32_t((int64_t(INT_MIN) * 0x100) >> 15), 9},  // |INT_MIN| as unsigned is over
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.positionBefore);
    WriteBlock(kTable, std::vector<int32_t>(160, row.sample));
    Ax().compressorPosition = row.positionBefore;
    Run({7, Hi(kTable), Lo(kTable), 18, 1000, 9, Hi(kCompressorTable), Lo(kCompressorTable)});
    EXPECT_EQ(Mix(AXWii::kMainLeft, 17), row.expected);
    EXPECT_EQ(Mix(AXWii::kMainRight, 17), row.expected);
    EXPECT_EQ(Ax().compressorPosition, row.positionAfter);
  }
}

TEST_F(Fixture, ListBoundaries) {
  // Command 1 at word 509: the three volumes lie beyond the buffer and read 0; the list ends.
  std::vector<uint16_t> words(512, 10);
  words[0] = 0, words[1] = Hi(kZeroTable), words[2] = Lo(kZeroTable);
  for (uint32_t n = 0; n < 9; ++n) WriteBlock(0x80630000 + 640 * n, {1000});
  words[509] = 1, words[510] = Hi(0x80630000), words[511] = Lo(0x80630000);
  Run(words);
  EXPECT_EQ(Mix(AXWii::kMainLeft, 0), 0);

  // Command 13 with 600 words: 512 copied, the message once, all 512 run.
  testing::internal::CaptureStderr();
  std::vector<uint16_t> big(600, 10);
  big[500] = 7, big[501] = Hi(kFives), big[502] = Lo(kFives), big[503] = 15;
  for (size_t i = 0; i < big.size(); ++i) Memory::Write16(0x80640000 + 2 * uint32_t(i), big[i]);
  const uint32_t before = Ax().commandListsEnded;
  Run({13, Hi(0x80640000), Lo(0x80640000), 600});
  Run({13, Hi(0x80640000), Lo(0x80640000), 600});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Mix(AXWii::kMainRight, 3), 5);
  EXPECT_EQ(Ax().commandListsEnded, before + 2);
  const std::string line = "[audio] command list of 600 words exceeds the 512-word buffer; truncating\n";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line), err.rfind(line));

  // An unknown command at word 7 abandons the list; later ones do so silently.
  testing::internal::CaptureStderr();
  Run({7, Hi(kFives), Lo(kFives), 10, 11, 12, 10, 0x0014, 17, Hi(kFives), Lo(kFives), 15});
  Run({0x7FFF, 15});
  const std::string unknown = testing::internal::GetCapturedStderr();
  EXPECT_EQ(unknown, "[audio] unknown AX command 0x0014 at word 7; abandoning the command list\n");
  EXPECT_EQ(Mix(AXWii::kMainLeft, 0), 5);  // command 17 never ran
  EXPECT_EQ(Ax().commandListsEnded, before + 2);

  // The cap: command 13 pointing into its own list runs 4096 commands, 2048 of them command 9.
  const uint32_t self = kList + 6;
  Run({0, Hi(kZeroTable), Lo(kZeroTable), 9, Hi(kFives), Lo(kFives), 13, Hi(self), Lo(self), 7});
  EXPECT_EQ(Mix(AXWii::kMainLeft, 0), 2048 * 5);

  // A list of 0 words only resets the running-voice count.
  Ax().runningVoices = 3;
  Ax().commandListLength = 0;
  AXWii::ExecuteGcCommandList();
  EXPECT_EQ(Ax().runningVoices, 0u);
}

TEST(AxStatistics, LineOnTheFirstHundredthAndEveryThousandthListUpTo12000) {
  const auto result = RunInChild([] {
    AxDspHle::RefreshMixMemoryMap();
    AxDspHle::Init();
    AXWii::AxInstance& ax = AXWii::Instance();
    ax.microcodeHash = 0x1234ABCD;
    ax.commandListsEnded = 0;  // earlier tests of this process ran lists
    g_axCommandLists = 0;
    Memory::Write16(kList, 15);
    for (uint32_t n = 1; n <= 13000; ++n) {
      ax.commandListLength = 1;
      ax.runningVoices = 0;
      AXWii::CopyCmdList(kList, 1);
      // A list without command 15 is not counted.
      if (n == 500) {
        Memory::Write16(kList, 10);
        AXWii::CopyCmdList(kList, 1);
        AXWii::ExecuteGcCommandList();
        Memory::Write16(kList, 15);
        AXWii::CopyCmdList(kList, 1);
      }
      ax.peakVoices = std::max(ax.peakVoices, n % 7);  // as if voices had run
      AXWii::ExecuteGcCommandList();
    }
    std::printf("%u %u\n", ax.commandListsEnded, g_axCommandLists.load());
    return 0;
  });
  std::string expected;
  auto line = [&](uint32_t n, uint32_t peak) {
    expected += "[audio] [ax-gc] ucode crc 1234ABCD: " + std::to_string(n) + " command lists, 0 running voices now, peak " +
                std::to_string(peak) + "\n";
  };
  line(1, 1);
  line(100, 6);
  for (uint32_t n = 1000; n <= 12000; n += 1000) line(n, 6);
  EXPECT_EQ(result.err, expected);
  EXPECT_EQ(result.out, "13000 13000\n");
}
