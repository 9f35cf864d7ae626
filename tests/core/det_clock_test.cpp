// The deterministic guest clock: reads that advance it, monotonic advances,
// the tick/time conversions and pacing against an injected host clock.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "runtime/core/ppc_helpers.h"
#include "runtime/core/det_clock.h"
#include "runtime/platform/precise_sleep.h"
#include "tests/support/process.h"

namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

// Enable changes the whole process, so it runs in a child and the other tests keep the real clock.
// Each failed check sets its own bit in the exit code, which names the check; bit 7 is the last
// that fits.
TEST(DetClock, GuestReadsAdvanceBy61FromZero) {
  auto r = corvath::testing::RunInChild([] {
    DetClock::Enable();
    DetClock::Enable();
    int bad = 0;
    bad |= PPC_Mftb() != 0;
    bad |= (DetClock::Now() != 61) << 1;
    // A read returns the counter and then adds 61: the first gave 0, this one 61, the next 122.
    // Now() only looks.
    bad |= (PPC_Mftb() != 61) << 2;
    bad |= (PPC_ReadSpr(268) != 122) << 3;
    DetClock::AdvanceTo(0x123456789ull);
    // Reading the upper half does not advance the clock, so the lower half read next still belongs
    // to the same value.
    bad |= (PPC_Mftbu() != 1) << 4;
    bad |= (PPC_Mftb() != 0x23456789u) << 5;
    // A target behind the clock is ignored. The 61 in the next check comes from the PPC_Mftb
    // before it.
    DetClock::AdvanceTo(5);
    bad |= (DetClock::Now() != 0x123456789ull + 61) << 6;
    DetClock::AdvanceTo(~0ull);
    bad |= (DetClock::Now() != ~0ull) << 7;
    return bad;
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "[runtime] deterministic timing on: guest clocks run on a virtual timeline\n");
}

TEST(DetClock, RealTimeBaseRunsAt40_5MHz) {
  ASSERT_FALSE(DetClock::detail::g_enabled);
  auto read = [] {
    uint32_t hi, lo;
    // The lower word can wrap between the two reads. Reading the upper word again and retrying on
    // a change yields a matching pair.
    do {
      hi = PPC_Mftbu();
      lo = PPC_Mftb();
    } while (hi != PPC_Mftbu());
    return (uint64_t(hi) << 32) | lo;
  };
  const auto t0 = steady_clock::now();
  const uint64_t a = read();
  while (steady_clock::now() - t0 < std::chrono::milliseconds(20)) {
  }
  const uint64_t b = read();
  const auto t1 = steady_clock::now();
  const double ticks = double(b - a), ns = double((t1 - t0).count());
  // Both reads lie between t0 and t1, so the ticks cannot exceed that span at 0.0405 ticks per
  // nanosecond; 2 covers rounding. The lower bound asks for 19 of the 20 ms, leaving 1 ms for a
  // delay before the first read.
  EXPECT_LE(ticks, ns * 0.0405 + 2);
  EXPECT_GE(ticks, 19e6 * 0.0405);
  EXPECT_EQ(DetClock::Now(), 0u);  // real time never touches the counter
}

TEST(DetClock, Conversions) {
  EXPECT_EQ(DetClock::TicksToNanoseconds(0), 0);
  // At 40.5 MHz, 81 ticks are exactly 2000 ns. One tick is 24.69 ns and rounds down to 24.
  EXPECT_EQ(DetClock::TicksToNanoseconds(81), 2000);
  EXPECT_EQ(DetClock::TicksToNanoseconds(1), 24);
  EXPECT_EQ(DetClock::TicksToNanoseconds(373'546'567'492'618'420ull), 9'223'372'036'854'775'802);
  // One tick more would pass the largest int64_t, and the result is then 0.
  EXPECT_EQ(DetClock::TicksToNanoseconds(373'546'567'492'618'421ull), 0);
  EXPECT_EQ(DetClock::TicksAtOrAfter(steady_clock::time_point(nanoseconds(1))), 1u);
  EXPECT_EQ(DetClock::TicksAtOrAfter(steady_clock::time_point(nanoseconds(2000))), 81u);
  // Times round up to ticks: 2001 ns lies just past tick 81, so the first tick not before it is
  // 82.
  EXPECT_EQ(DetClock::TicksAtOrAfter(steady_clock::time_point(nanoseconds(2001))), 82u);
  EXPECT_EQ(DetClock::TicksAtOrAfter(steady_clock::time_point(nanoseconds(0))), 0u);
  EXPECT_EQ(DetClock::TicksAtOrAfter(steady_clock::time_point(nanoseconds(-5))), 0u);
  EXPECT_EQ(DetClock::NowTimePoint(), steady_clock::time_point());
  // Time -> ticks -> time never lands earlier.
  for (int64_t ns = 1; ns < 300000; ns += 7) {
    // Rounding up to ticks makes up for rounding down to nanoseconds: 25 ns becomes 2 ticks, which
    // is 49 ns. The step of 7 shares no factor with 2000, so the loop meets each remainder of the
    // 2000 ns period.
    EXPECT_GE(DetClock::TicksToNanoseconds(DetClock::NanosecondsToTicks(ns)), ns) << ns;
  }
}

// Host clock that moves only when told to. A sleep records its deadline and jumps straight there,
// so the pacing test needs no real waiting.
struct ManualClock {
  static inline int64_t now = 0;
  static inline std::vector<int64_t> sleeps;
  static int64_t Now() { return now; }
  static void SleepUntil(int64_t ns) {
    sleeps.push_back(ns);
    now = ns;
  }
};

TEST(DetClock, PacingAnchorsSleepsAndCatchesUp) {
  DetClock::detail::SetHostClock({ManualClock::Now, ManualClock::SleepUntil});
  auto& sleeps = ManualClock::sleeps;
  ManualClock::now = 1'000'000'000;
  DetClock::ResetPacing();
  DetClock::PaceTo(1000);  // anchors only
  EXPECT_TRUE(sleeps.empty());
  DetClock::PaceTo(1000 + 81'000);  // 2 ms later on the virtual timeline
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(sleeps[0], 1'002'000'000);
  DetClock::PaceTo(1000);  // the anchor tick itself: its time has passed
  EXPECT_EQ(sleeps.size(), 1u);
  // 100 ms behind: no sleep, anchor kept.
  ManualClock::now = 1'000'000'000 + 4'000'000 + 100'000'000;
  DetClock::PaceTo(1000 + 162'000);
  EXPECT_EQ(sleeps.size(), 1u);
  // The host stands at 1.104 s, 98 ms behind this deadline. A new anchor would have put the
  // deadline elsewhere; the kept one simply lies in the past.
  DetClock::PaceTo(1000 + 243'000);  // deadline 1.006 s, still anchored at 1 s
  EXPECT_EQ(sleeps.size(), 1u);
  // One nanosecond more behind re-anchors at the current time.
  ManualClock::now = 1'000'000'000 + 8'000'000 + 100'000'001;
  DetClock::PaceTo(1000 + 324'000);
  // The step before made tick 325000 the anchor at the current host time, so 81 ticks more mean a
  // sleep of 2000 ns.
  DetClock::PaceTo(1000 + 324'000 + 81);
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[1], ManualClock::now);
  EXPECT_EQ(sleeps[1], 1'000'000'000 + 8'000'000 + 100'000'001 + 2000);
  // A target below the anchor re-anchors; so does a reset.
  DetClock::PaceTo(10);
  DetClock::PaceTo(10 + 81);
  EXPECT_EQ(sleeps.size(), 3u);
  DetClock::ResetPacing();
  DetClock::PaceTo(1'000'000);
  EXPECT_EQ(sleeps.size(), 3u);
  // The host clock is shared by the process, so the real one goes back in for later tests.
  DetClock::detail::SetHostClock(DetClock::detail::SteadyHostClock());
}

// 0.4 ms ahead is spun alone; 2 ms ahead waits in the kernel for 1.5 ms first.
TEST(PreciseSleep, KernelWaitLeavesHalfAMillisecondToSpin) {
  EXPECT_EQ(PreciseSleep::KernelWaitDeadline(1'000'000, 1'400'000), 0);
  // A result of 0 means no kernel wait. Exactly half a millisecond ahead still counts as spinning
  // alone.
  EXPECT_EQ(PreciseSleep::KernelWaitDeadline(1'000'000, 1'500'000), 0);
  EXPECT_EQ(PreciseSleep::KernelWaitDeadline(1'000'000, 3'000'000), 2'500'000);
  EXPECT_EQ(PreciseSleep::KernelWaitDeadline(5'000'000, 1'000'000), 0);
}

TEST(PreciseSleep, NeverWakesBeforeTheDeadline) {
  // The first three distances stay below the kernel wait; 2 ms goes through both the wait and the
  // spin.
  for (int64_t ahead : {0, 100'000, 400'000, 2'000'000}) {
    const auto deadline = steady_clock::now() + nanoseconds(ahead);
    PreciseSleep::SleepUntil(deadline);
    EXPECT_GE(steady_clock::now(), deadline);
  }
  const auto past = steady_clock::now() - std::chrono::milliseconds(5);
  PreciseSleep::SleepUntil(past);
  const int64_t now =
      std::chrono::duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
  EXPECT_TRUE(PreciseSleep::WaitUntilMonotonicNs(now + 1000));
  EXPECT_GE(std::chrono::duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count(),
            now + 1000);
}

}  // namespace
