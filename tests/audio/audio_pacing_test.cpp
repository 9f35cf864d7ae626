// Pacing of the audio DMA on a manual host clock and on the deterministic
// clock: how many blocks a poll plays, what AIGetDMABytesLeft reports
// afterwards, when the next block falls due, and what a callback that
// re-programs the DMA or polls again changes; and the AI replacements' view of
// the DMA set-up. Output goes to SDL's dummy driver.
#include <gtest/gtest.h>

#include <string>

#include "runtime/audio/audio_clock.h"
#include "runtime/audio/audio_hle.h"
#include "runtime/audio/audio_interface.h"
#include "runtime/audio/audio_replacements.h"
#include "runtime/core/det_clock.h"
#include "tests/audio/audio_test_support.h"

namespace {

constexpr uint32_t kCallback = 0x80400200;
constexpr uint32_t kUnregistered = 0x80400300;
constexpr uint32_t kBlock = 0x80300000;
constexpr uint64_t kPeriodTicks = 202500;  // 640 bytes at 32 kHz

int64_t g_hostNs = 1'000'000'000;
int64_t ManualNow() { return g_hostNs; }

// What the DMA callback does besides counting.
struct CallbackPlan {
  uint32_t newLengthOnFirst = 0;  // re-program the block length once
  uint64_t reenterMicros = 0;     // poll again from inside the callback
};
CallbackPlan g_plan;
int g_calls = 0;
int g_depth = 0, g_maxDepth = 0;
uint32_t g_inCallbackWord = 0;

void DmaCallback(CpuContext* ctx) {
  ++g_calls;
  g_maxDepth = std::max(g_maxDepth, ++g_depth);
  g_inCallbackWord = Memory::Read32(kAiInCallbackWord);
  if (g_plan.newLengthOnFirst && g_calls == 1) {
    ctx->r[3] = kBlock;
    ctx->r[4] = g_plan.newLengthOnFirst;
    AIInitDMA_80123fcc(ctx);
  }
  if (g_plan.reenterMicros) Audio_HLE_Tick(ctx, g_plan.reenterMicros);
  --g_depth;
}

class AudioPacing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    audio_test::RegisterGuestFunction(kCallback, DmaCallback);
    AudioClock::SetHostClock({ManualNow});
  }

  void SetUp() override {
    DetClock::detail::g_enabled = false;
    g_plan = {};
    g_calls = g_maxDepth = g_depth = 0;
    g_inCallbackWord = 0;
    {
      std::lock_guard lock(g_ai.lock);
      g_ai.accumulatedTime = 0;
      g_ai.tickActive = false;
    }
    Start(kBlock, 640, kCallback);
  }

  void TearDown() override { DetClock::detail::g_enabled = false; }

  // What the game does: program a block, register the callback, start.
  void Start(uint32_t start, uint32_t length, uint32_t callback) {
    CpuContext ctx{};
    ctx.r[3] = start;
    ctx.r[4] = length;
    AIInitDMA_80123fcc(&ctx);
    ctx.r[3] = callback;
    AIRegisterDMACallback_80123f88(&ctx);
    AIStartDMA_80124048(&ctx);
    {
      std::lock_guard lock(g_ai.lock);
      g_ai.accumulatedTime = 0;
    }
  }

  static uint32_t BytesLeft() { return AIGetDMABytesLeft_8012405c(); }
  static double Banked() {
    std::lock_guard lock(g_ai.lock);
    return g_ai.accumulatedTime;
  }

  // A deterministic poll at `ticks` after the first block was scheduled.
  static int DetPollAt(uint64_t ticks) {
    DetClock::AdvanceTo(ticks);
    const int before = g_calls;
    Audio_HLE_Poll(nullptr);
    return g_calls - before;
  }
};

}  // namespace

TEST_F(AudioPacing, RealTimeTicks) {
  struct Row {
    const char* what;
    uint64_t micros;
    int blocks;
    uint32_t bytesLeft;
  };
  const Row rows[] = {
      {"12 ms: two blocks, 2 ms banked", 12000, 2, 384},
      {"under a period: nothing yet", 4000, 0, 640 - 512},
      {"a period and a microsecond", 5001, 1, 639},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    Audio_HLE_Tick(nullptr, row.micros);
    EXPECT_EQ(g_calls, row.blocks);
    EXPECT_EQ(BytesLeft(), row.bytesLeft);
    EXPECT_EQ(g_inCallbackWord, row.blocks ? 1u : 0u);
  }
  EXPECT_EQ(Memory::Read32(kAiInCallbackWord), 0u);
}

TEST_F(AudioPacing, StallIsCappedAtOneHundredMillisecondsAndWorkedOffFourBlocksAPoll) {
  ConsumeAudioPollDeltaMicros();  // this thread's first poll
  g_hostNs += 1'000'000'000;
  Audio_HLE_Poll(nullptr);
  EXPECT_EQ(g_calls, 4);
  for (int poll = 0; poll < 4; ++poll) Audio_HLE_Poll(nullptr);  // no time passes
  // Twenty periods of 5 ms fall a rounding error short of 100 ms in seconds
  // of double precision: the last block waits for the next microsecond.
  EXPECT_GE(g_calls, 19);
  g_hostNs += 1000;
  Audio_HLE_Poll(nullptr);
  EXPECT_EQ(g_calls, 20);
  Audio_HLE_Poll(nullptr);
  EXPECT_EQ(g_calls, 20);
  EXPECT_NEAR(Banked(), 0.000001, 1e-9);
}

TEST_F(AudioPacing, RealTimeTickKeepsItsPeriodWhenTheCallbackChangesTheLength) {
  g_plan.newLengthOnFirst = 1280;  // 10 ms blocks from now on
  Audio_HLE_Tick(nullptr, 12000);
  EXPECT_EQ(g_calls, 2);  // this tick still counts 5 ms periods
  Audio_HLE_Tick(nullptr, 7000);
  EXPECT_EQ(g_calls, 2);  // 9 ms banked: under the new period
  Audio_HLE_Tick(nullptr, 2000);
  EXPECT_EQ(g_calls, 3);
}

TEST_F(AudioPacing, ReenteredPollBanksItsTimeForTheRunningTick) {
  g_plan.reenterMicros = 3000;
  Audio_HLE_Tick(nullptr, 12000);
  // 12 ms, and 3 ms more from each callback: four blocks, 4 ms left banked.
  EXPECT_EQ(g_calls, 4);
  EXPECT_EQ(g_maxDepth, 1);
  EXPECT_NEAR(Banked(), 0.004, 1e-9);
}

TEST_F(AudioPacing, DeterministicBlocksFallDueAtExactTicks) {
  DetClock::detail::g_enabled = true;
  const uint64_t t0 = DetClock::Now() + 1000;
  DetClock::AdvanceTo(t0);
  EXPECT_EQ(Audio_HLE_DetNextEventTicks(), t0);  // not scheduled: now
  EXPECT_EQ(DetPollAt(t0), 0);                   // the first poll only schedules
  const uint64_t first = t0 + kPeriodTicks;
  EXPECT_EQ(Audio_HLE_DetNextEventTicks(), first);
  EXPECT_EQ(DetPollAt(first - 1), 0);

  // Ten periods late: four blocks a poll, the rest by the following polls.
  const uint64_t late = first + 9 * kPeriodTicks + kPeriodTicks / 2;
  EXPECT_EQ(DetPollAt(late), 4);
  EXPECT_EQ(DetPollAt(late), 4);
  EXPECT_EQ(DetPollAt(late), 2);
  EXPECT_EQ(DetPollAt(late), 0);
  EXPECT_EQ(Audio_HLE_DetNextEventTicks(), first + 10 * kPeriodTicks);
  EXPECT_EQ(BytesLeft(), 320u);  // half a period to the next block
}

TEST_F(AudioPacing, DeterministicPeriodFollowsANewLengthFromTheNextBlock) {
  DetClock::detail::g_enabled = true;
  g_plan.newLengthOnFirst = 1280;
  const uint64_t t0 = DetClock::Now() + 1000;
  DetPollAt(t0);
  const uint64_t first = t0 + kPeriodTicks;
  EXPECT_EQ(DetPollAt(first), 1);
  EXPECT_EQ(Audio_HLE_DetNextEventTicks(), first + kPeriodTicks);  // the 640-byte block played out
  EXPECT_EQ(DetPollAt(first + kPeriodTicks), 1);
  EXPECT_EQ(Audio_HLE_DetNextEventTicks(), first + 3 * kPeriodTicks);  // 1280 bytes last two periods
  DetClock::AdvanceTo(first + 2 * kPeriodTicks + 1);
  Audio_HLE_Poll(nullptr);
  EXPECT_EQ(g_calls, 2);
}

TEST_F(AudioPacing, NoEventWhileTheDmaIsStopped) {
  CpuContext ctx{};
  OSStopAudioSystem_801A1520(&ctx);
  EXPECT_EQ(Audio_HLE_DetNextEventTicks(), ~0ull);
  Audio_HLE_Tick(nullptr, 100000);
  EXPECT_EQ(g_calls, 0);
  EXPECT_EQ(BytesLeft(), 0u);
  Start(kBlock, 0x1F, kCallback);  // rounds to a length of 0
  EXPECT_EQ(Audio_HLE_DetNextEventTicks(), ~0ull);
}

TEST_F(AudioPacing, UnreadableBlockStopsTheDmaAndAMissingCallbackIsSkipped) {
  testing::internal::CaptureStderr();
  Start(0x7F000000, 640, kCallback);  // outside guest memory
  Audio_HLE_Tick(nullptr, 20000);
  EXPECT_EQ(g_calls, 0);
  EXPECT_EQ(Audio_HLE_DetNextEventTicks(), ~0ull);  // stopped
  Start(0x7F000000, 640, kCallback);
  Audio_HLE_Tick(nullptr, 20000);
  Start(kBlock, 640, kUnregistered);
  Audio_HLE_Tick(nullptr, 21000);
  Audio_HLE_Tick(nullptr, 20000);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string readFailure = "[audio] Audio: failed to read DMA buffer; disabling audio DMA\n";
  const std::string missing = "[audio] Audio: AI DMA callback not registered; skipping\n";
  EXPECT_EQ(err.find(readFailure), err.rfind(readFailure)) << err;  // once
  EXPECT_NE(err.find(readFailure), std::string::npos) << err;
  EXPECT_NE(err.find(missing), std::string::npos) << err;
  EXPECT_EQ(err.find(missing), err.rfind(missing)) << err;
  EXPECT_EQ(BytesLeft(), 512u);  // eight blocks played without a callback, 1 ms banked
}

TEST(AudioInterface, DmaSetUpAsTheSdkReportsIt) {
  CpuContext ctx{};
  ctx.r[3] = 0x80300013;
  ctx.r[4] = 0x2807;
  AIInitDMA_80123fcc(&ctx);
  EXPECT_EQ(AIGetDMAStartAddr_8012406c(), 0x00300000u);  // low five bits and the segment gone
  EXPECT_EQ(AIGetDMALength_80124084(), 0x2800u);
  EXPECT_EQ(AIGetDMABytesLeft_8012405c(), 0x2800u);
  std::lock_guard lock(g_ai.lock);
  EXPECT_EQ(g_ai.dmaStart, 0x80300013u);  // the block is read from the address as passed
}

TEST(AudioInterface, SecondInitKeepsTheCallbackAndRegistrationAnswersFromGuestMemory) {
  CpuContext ctx{};
  Memory::Write32(kAiInitializedWord, 0);
  ctx.r[3] = 0x80345000;
  AIInit_801240b0(&ctx);
  EXPECT_EQ(AICheckInit_80124094(), 1u);
  EXPECT_EQ(Memory::Read32(kAiCallbackStackWord), 0x80345000u);
  ctx.r[3] = kCallback;
  AIRegisterDMACallback_80123f88(&ctx);
  EXPECT_EQ(ctx.r[3], 0u);
  ctx.r[3] = 0x80346000;
  AIInit_801240b0(&ctx);  // already initialised: nothing is reset
  EXPECT_EQ(Memory::Read32(kAiCallbackStackWord), 0x80345000u);
  EXPECT_EQ(Memory::Read32(kAiDmaCallbackWord), kCallback);
  {
    std::lock_guard lock(g_ai.lock);
    EXPECT_EQ(g_ai.dmaCallback, kCallback);
  }
  Memory::Write32(kAiDmaCallbackWord, 0x80400400);  // the guest changed its word itself
  ctx.r[3] = 0;
  AIRegisterDMACallback_80123f88(&ctx);
  EXPECT_EQ(ctx.r[3], 0x80400400u);
  EXPECT_EQ(AIGetDSPSampleRate_8012409c(), 0u);  // 32 kHz
}
