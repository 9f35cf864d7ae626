// The retrace clock on a manual clock: due retraces and catch-up, the two-stage
// configuration, the current line, the callbacks, the guest mirror, and the
// lock to the display's refresh against an independent oracle.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/core/contract.h"
#include "runtime/core/translated_function_registry.h"
#include "runtime/core/det_clock.h"
#include "runtime/os/interrupts.h"
#include "runtime/overlay/overlay_services.h"
#include "runtime/video/deferred_guest_timing.h"
#include "runtime/video/vi_hle.h"
#include "tests/video/video_test_support.h"

using namespace video_test;

namespace {

constexpr uint32_t kRenderMode = 0x80300000;
constexpr uint32_t kPreCallback = 0x80700000, kPostCallback = 0x80700010;

// Filled by the two callbacks below in the order they run. Each notes r3, the register that
// carries its argument, which here is the retrace count.
std::vector<std::string> g_calls;
void PreCallback(CpuContext* ctx) { g_calls.push_back("pre " + std::to_string(ctx->r[3])); }
void PostCallback(CpuContext* ctx) { g_calls.push_back("post " + std::to_string(ctx->r[3])); }
// A namespace-scope initialiser, so the callbacks are registered before main starts and thus
// before the suite finalises the registry.
const bool kRegistered = [] {
  for (auto [address, name, fn] : {std::tuple{kPreCallback, "TestPreRetrace", &PreCallback},
                                   std::tuple{kPostCallback, "TestPostRetrace", &PostCallback}})
    TranslatedFunctionRegistry::Register(
        {address, name, 0, 0, 0, reinterpret_cast<const void*>(fn), fn, 1, kTranslatedKindNative});
  return true;
}();

void PutRenderMode(uint32_t tvMode, uint16_t fbWidth, uint16_t efbHeight, uint16_t xfbHeight, uint16_t viWidth,
                   uint16_t viHeight) {
  // Clears all 60 bytes of the render mode first, so that nothing from an earlier case remains in
  // the fields not set below.
  for (uint32_t i = 0; i < 60; i += 4) Memory::Write32(kRenderMode + i, 0);
  Memory::Write32(kRenderMode, tvMode);
  Memory::Write16(kRenderMode + 4, fbWidth);
  Memory::Write16(kRenderMode + 6, efbHeight);
  Memory::Write16(kRenderMode + 8, xfbHeight);
  // This and the next field, the picture's origin, hold fixed values because no test here checks
  // them.
  Memory::Write16(kRenderMode + 10, 40);
  Memory::Write16(kRenderMode + 12, 8);
  Memory::Write16(kRenderMode + 14, viWidth);
  Memory::Write16(kRenderMode + 16, viHeight);
}

class ViRetrace : public VideoTest {
 protected:
  static void SetUpTestSuite() {
    // This static function hides the one in the base class, so the base set-up has to be called by
    // name.
    VideoTest::SetUpTestSuite();
    // A function-local static, so the registry is finalised a single time even when the suite is
    // set up again, as with repeated runs.
    static const bool once = [] {
      TranslatedFunctionRegistry::Finalize();
      return true;
    }();
    (void)once;
  }
  // Follows the guest calling convention: the first argument goes in through r3 and the result
  // comes back in r3, which the tests read from ctx after the call.
  void Call(void (*fn)(CpuContext*), uint32_t r3 = 0) {
    ctx.r[3] = r3;
    fn(&ctx);
  }
};

TEST_F(ViRetrace, DueRetracesCatchUpAndApplyTheFlushedConfiguration) {
  struct Case {
    const char* name;
    int64_t stallNs;
    bool pal, flush;
    uint32_t firstPoll, secondPoll;
    int64_t nextDeadlineNs;  // after the start
  };
  // Six periods of about 16.67 ms fit into 100 ms and a seventh does not, so the first poll runs 6
  // and the next deadline is the seventh. In both PAL rows one retrace is due after 20 ms; it
  // applies the 20 ms period if the mode was flushed, and otherwise the old period goes on.
  const Case cases[] = {
      {"no time has passed", 0, false, false, 0, 0, kPeriodNs},
      {"a 100 ms stall", 100'000'000, false, false, 6, 0, 7 * kPeriodNs},
      {"PAL flushed", 20'000'000, true, true, 1, 0, kPeriodNs + 20'000'000},
      {"PAL not flushed", 20'000'000, true, false, 1, 0, 2 * kPeriodNs},
  };
  const auto ticks = Oracle({"ticks", "16666", "20000"});
  ASSERT_EQ(ticks.size(), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetVi();
    // Before VIInit there is no next retrace, which is reported as the largest 64-bit value, and a
    // poll counts nothing.
    EXPECT_EQ(VI_HLE_DetNextRetraceTicks(), ~0ull);
    VI_HLE_PollRetrace(&ctx);
    EXPECT_EQ(RetraceCount(), 0u);
    const int64_t start = g_nowNs;
    Call(VIInit_HLE_801b94a4);
    EXPECT_EQ(ctx.r[3], 0u);
    if (c.pal) {
      PutRenderMode(4, 640, 528, 574, 670, 574);  // format 1, PAL
      Call(VIConfigure_HLE_801b9f6c, kRenderMode);
    }
    if (c.flush) Call(VIFlush_HLE_801ba9a4);
    Advance(c.stallNs);
    VI_HLE_PollRetrace(&ctx);
    EXPECT_EQ(RetraceCount(), c.firstPoll);
    // A second poll at the same time adds nothing, so the first one has to catch up completely.
    VI_HLE_PollRetrace(&ctx);
    EXPECT_EQ(RetraceCount(), c.firstPoll + c.secondPoll);
    EXPECT_EQ(ViClock::ToNanos(NextDeadline()) - start, c.nextDeadlineNs);
    // The lock is held just for this read and is released before VI_HLE_DetNextRetraceTicks is
    // called below.
    const uint64_t lastTicks = [] {
      std::lock_guard lock(g_viMutex);
      return g_vi.lastRetraceTicks;
    }();
    EXPECT_EQ(std::to_string(VI_HLE_DetNextRetraceTicks() - lastTicks), ticks[c.pal && c.flush ? 1 : 0]);
  }
}

TEST_F(ViRetrace, RenderModeSizesFallBackToTheFrameBuffer) {
  struct Case {
    uint16_t fbWidth, efbHeight, xfbHeight, viWidth, viHeight;
    uint32_t displayWidth, displayHeight, fbHeight;
  };
  // In the first row the display size is 0 and is taken from the frame buffer, 640x480. In the
  // second the external height is 0, so the frame buffer height comes from the embedded one, 456.
  // In the third all sizes are given and used as they are.
  for (const Case& c : {Case{640, 480, 480, 0, 0, 640, 480, 480}, Case{608, 456, 0, 640, 456, 640, 456, 456},
                        Case{640, 480, 448, 704, 448, 704, 448, 448}}) {
    ResetVi();
    PutRenderMode(0, c.fbWidth, c.efbHeight, c.xfbHeight, c.viWidth, c.viHeight);
    Call(VIConfigure_HLE_801b9f6c, kRenderMode);
    std::lock_guard lock(g_viMutex);
    EXPECT_EQ(g_vi.pendingDisplayWidth, c.displayWidth);
    EXPECT_EQ(g_vi.pendingDisplayHeight, c.displayHeight);
    EXPECT_EQ(g_vi.pendingFbWidth, c.fbWidth);
    EXPECT_EQ(g_vi.pendingFbHeight, c.fbHeight);
    // Configuring fills the pending values but does not release them: that is the job of VIFlush.
    EXPECT_FALSE(g_vi.hasPending);
    EXPECT_EQ(g_vi.displayWidth, 640u);  // nothing applied before VIFlush and a retrace
  }
}

TEST_F(ViRetrace, InvalidRenderModeIsReportedAndChangesNothing) {
  // A null address, one 16 bytes before the end of main memory, where the 60-byte object would run
  // over, and one outside guest memory altogether.
  for (uint32_t address : {0u, 0x817FFFF0u, 0x70000000u}) {
    ResetVi();
    testing::internal::CaptureStderr();
    Call(VIConfigure_HLE_801b9f6c, address);
    const std::string err = testing::internal::GetCapturedStderr();
    char expected[96];
    std::snprintf(expected, sizeof expected, "[vi] VIConfigure: invalid GXRenderModeObj pointer 0x%x\n", address);
    EXPECT_EQ(err, expected);
    EXPECT_EQ(ctx.r[3], 0u);
    std::lock_guard lock(g_viMutex);
    // A refused mode does not start the retrace clock either, and the pending size keeps its
    // default.
    EXPECT_FALSE(g_vi.started);
    EXPECT_EQ(g_vi.pendingDisplayWidth, 640u);
  }
}

TEST_F(ViRetrace, CurrentLineRunsFromZeroToTheLastLine) {
  Call(VIInit_HLE_801b94a4);
  Advance(kPeriodNs);
  VI_HLE_PollRetrace(&ctx);
  ASSERT_EQ(RetraceCount(), 1u);
  struct Case {
    int64_t sinceRetraceNs;
    uint32_t line;
  };
  // The last retrace lies one period before the next deadline. The cases set the clock relative to
  // it, not to the moment of the poll.
  const int64_t retraceAt = ViClock::ToNanos(NextDeadline()) - kPeriodNs;
  // The line is the elapsed share of the period times 480, rounded down: half a period gives 240,
  // and 1000 ns before the end gives 479. Three periods without a poll also give 479 and do not
  // wrap around.
  for (const Case& c : {Case{0, 0}, Case{kPeriodNs / 2, 240}, Case{kPeriodNs - 1000, 479}, Case{kPeriodNs * 3, 479}}) {
    g_nowNs = retraceAt + c.sinceRetraceNs;
    Call(VIGetCurrentLine_HLE_801bac48);
    EXPECT_EQ(ctx.r[3], c.line) << c.sinceRetraceNs;
  }
  // A forced retrace puts the last retrace ahead of the clock: the last line.
  g_nowNs = retraceAt;
  VI_HLE_ForceRetrace(&ctx);
  Call(VIGetCurrentLine_HLE_801bac48);
  EXPECT_EQ(ctx.r[3], 479u);
}

TEST_F(ViRetrace, CallbacksRunPreThenPostWithTheRetraceCount) {
  g_calls.clear();
  Call(VISetPreRetraceCallback_HLE_801b90f4, kPreCallback);
  EXPECT_EQ(ctx.r[3], 0u);
  Call(VISetPostRetraceCallback_HLE_801b9138, kPostCallback);
  EXPECT_EQ(ctx.r[3], 0u);
  Call(VISetPostRetraceCallback_HLE_801b9138, kPostCallback);
  EXPECT_EQ(ctx.r[3], kPostCallback);  // the previous one
  Advance(2 * kPeriodNs);
  VI_HLE_PollRetrace(&ctx);
  // Two retraces were due in a single poll. Each runs its own pair of callbacks with its own
  // count, and not both pre callbacks first.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"pre 1", "post 1", "pre 2", "post 2"}));
  // Without a context nothing of the guest runs.
  g_calls.clear();
  Advance(kPeriodNs);
  VI_HLE_PollRetrace(nullptr);
  EXPECT_TRUE(g_calls.empty());
  // The retrace itself is still counted without a context; just the callbacks are left out.
  EXPECT_EQ(RetraceCount(), 3u);
}

TEST_F(ViRetrace, MirrorWordsReadBack) {
  PutRenderMode(0, 608, 456, 448, 704, 448);
  Call(VIConfigure_HLE_801b9f6c, kRenderMode);
  Call(VISetNextFrameBuffer_HLE_801baab8, 0x80400000);
  Call(VISetPreRetraceCallback_HLE_801b90f4, kPreCallback);
  Call(VISetPostRetraceCallback_HLE_801b9138, kPostCallback);
  Call(VIFlush_HLE_801ba9a4);
  // The configuration takes effect at the first of these three retraces, and the count mirrored
  // below reaches 3.
  Advance(3 * kPeriodNs);
  VI_HLE_PollRetrace(&ctx);
  EXPECT_EQ(Memory::Read32(0x80279D50) >> 24, 1u);
  EXPECT_EQ(Memory::Read32(0x80279D9C), 0u);
  EXPECT_EQ(Memory::Read16(0x8025BD5C), 704u);
  EXPECT_EQ(Memory::Read16(0x8025BD5E), 448u);
  EXPECT_EQ(Memory::Read16(0x8025BD6A), 608u);
  EXPECT_EQ(Memory::Read16(0x8025BD74), 448u);
  EXPECT_EQ(Memory::Read32(0x80279D54), 3u);
  EXPECT_EQ(Memory::Read32(0x80279D64), kPreCallback);
  EXPECT_EQ(Memory::Read32(0x80279D68), kPostCallback);
  // The next frame buffer is mirrored in two guest words, here and at 0x8025BD88. They are the
  // same two that VIFlush falls back on in the last test.
  EXPECT_EQ(Memory::Read32(0x80279DA4), 0x80400000u);
  EXPECT_EQ(Memory::Read32(0x8025BD88), 0x80400000u);
  // The display copy's frame buffer becomes the scanned-out one at the next retrace.
  VI_HLE_SetXfbReady(0x80480000);
  Advance(kPeriodNs);
  VI_HLE_PollRetrace(&ctx);
  std::lock_guard lock(g_viMutex);
  EXPECT_EQ(g_vi.currentFrameBuffer, 0x80480000u);
}

// A display that reports its refresh; the phase of its last vertical blank is the test's.
double g_refreshNanos = 0;
int64_t g_vblankNs = 0;
int32_t TestDisplay(ViClock::DisplayTiming& out) {
  out.refreshNanos = g_refreshNanos;
  out.lastVblank = ViClock::FromNanos(g_vblankNs);
  // Zero reports success, so the two values are used. Without a query the runtime logs the failure
  // code 0x80004001, as the next test shows.
  return 0;
}

TEST_F(ViRetrace, VSyncLocksToWholeRefreshesNearSixtyHertz) {
  settings_overlay::SetVSync(true);
  ViClock::detail::SetDisplayTimingQuery(TestDisplay);
  struct Case {
    const char* hz;
    int64_t vblankNs;
    bool locked;
  };
  // At 59.94 and 60 Hz one refresh makes a frame, and at 120 Hz two do. At 144 Hz two refreshes
  // give 72 frames a second and three give 48, neither close to sixty, and 50 Hz has no match
  // either.
  for (const Case& c : {Case{"59.94", 3'000'000, true}, Case{"60", 12'345'678, true}, Case{"120", 0, true},
                        Case{"144", 5'000'000, false}, Case{"50", 0, false}}) {
    SCOPED_TRACE(c.hz);
    ResetVi();
    g_refreshNanos = 1e9 / std::stod(c.hz);
    g_vblankNs = c.vblankNs;
    const int64_t start = g_nowNs;
    Call(VIInit_HLE_801b94a4);
    constexpr int kRetraces = 40;
    // The oracle gets the same start time and blank phase as the runtime, so the periods can be
    // compared as exact text for each of the 40 retraces.
    const auto expected = Oracle({"lock", c.hz, std::to_string(c.vblankNs), std::to_string(start),
                                  std::to_string(kRetraces)});
    ASSERT_EQ(expected.size(), size_t(kRetraces));
    for (int i = 0; i < kRetraces; ++i) {
      // Puts the clock exactly on the deadline, so each poll runs one retrace and matches one
      // oracle value.
      g_nowNs = ViClock::ToNanos(NextDeadline());
      VI_HLE_PollRetrace(&ctx);
      std::lock_guard lock(g_viMutex);
      EXPECT_EQ(std::to_string(g_vi.lockedPeriodNanos), expected[size_t(i)]) << "retrace " << i + 1;
      EXPECT_EQ(g_displayLock.locked, c.locked);
      if (!c.locked) continue;
      // Each retrace pulls by at most 0.1 ms and 1/20 of its phase error.
      const int64_t l = g_displayLock.refreshPeriodNanos;
      // The wanted phase is half a refresh less 6.5 ms, brought into 0 to l. At 60 Hz that is
      // about 1.83 ms. At 120 Hz it is 4.17 - 6.5 = -2.33 ms, and since % keeps the sign in C++, l
      // is added to give about 6 ms.
      const int64_t target = ((l / 2 - 6'500'000) % l + l) % l;
      int64_t diff = ((ViClock::ToNanos(g_vi.lastRetraceTime) - c.vblankNs) % l + l) % l - target;
      // Takes the shorter way round the refresh, so an error of nearly a whole refresh counts as a
      // small one in the other direction.
      if (diff > l / 2) diff -= l;
      if (diff < -l / 2) diff += l;
      // What is left of the period after the whole refreshes is the correction. An error of 1 ms
      // allows at most 50 us of it; from 2 ms on the 0.1 ms limit decides.
      const int64_t pull = g_vi.lockedPeriodNanos - int64_t(g_displayLock.refreshesPerFrame) * l;
      EXPECT_LE(std::abs(pull), 100'000);
      EXPECT_LE(std::abs(pull), std::abs(diff) / 20);
    }
  }
  // The query is global to the process and would otherwise give the following tests a display.
  ViClock::detail::SetDisplayTimingQuery(nullptr);
}

TEST_F(ViRetrace, NoDisplayTimingIsLoggedOnce) {
  ViClock::detail::SetDisplayTimingQuery(nullptr);
  testing::internal::CaptureStderr();
  Call(VIInit_HLE_801b94a4);
  for (int i = 0; i < 30; ++i) {
    Advance(kPeriodNs);
    VI_HLE_PollRetrace(nullptr);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "[vi] V-Sync: no display timing (0x80004001); the game keeps its own clock\n";
  // The first and last match are the same when the line occurs once, but also when it is missing,
  // so the next check is needed as well.
  EXPECT_EQ(err.find(line), err.rfind(line));
  EXPECT_NE(err.find(line), std::string::npos) << err;
  std::lock_guard lock(g_viMutex);
  // A period of 0 means that no lock is held and the nominal period is in use.
  EXPECT_EQ(g_vi.lockedPeriodNanos, 0);
}

TEST_F(ViRetrace, WaitPollSleepsAtMostOneMillisecond) {
  Call(VIInit_HLE_801b94a4);
  const int64_t deadline = ViClock::ToNanos(NextDeadline());
  const int64_t before = g_nowNs;
  VI_HLE_WaitForNextRetracePoll();
  // The test clock is moved by the sleep itself, so the time slept can be read off exactly: 1 ms
  // while the deadline is further away, then 0.3 ms, then nothing.
  EXPECT_EQ(g_nowNs, before + 1'000'000);
  g_nowNs = deadline - 300'000;
  VI_HLE_WaitForNextRetracePoll();
  EXPECT_EQ(g_nowNs, deadline);
  VI_HLE_WaitForNextRetracePoll();
  EXPECT_EQ(g_nowNs, deadline);  // already due: no wait
}

TEST_F(ViRetrace, WaitBeforeTheSchedulerSleepsToTheDeadlineAndSteps) {
  Call(VIInit_HLE_801b94a4);
  const int64_t deadline = ViClock::ToNanos(NextDeadline());
  // The argument is an arbitrary value, so the 0 read back from r3 has to come from the call.
  Call(VIWaitForRetrace_HLE_801b99ec, 0x1234);
  EXPECT_EQ(ctx.r[3], 0u);
  EXPECT_EQ(g_nowNs, deadline);
  EXPECT_EQ(RetraceCount(), 1u);
  // In contrast to a poll, which would catch up on all the missed retraces, the wait steps once
  // however late it is.
  Advance(5 * kPeriodNs);  // late: no sleep, one step
  Call(VIWaitForRetrace_HLE_801b99ec);
  EXPECT_EQ(RetraceCount(), 2u);
}

TEST_F(ViRetrace, DeferredRetracesRunOnlyWhereTheGuestMayBeInterrupted) {
  struct Case {
    const char* what;
    int n;
    bool interrupts, deterministic;
    uint32_t retraces;
  };
  // Four retraces are due in each row. The argument n is an upper limit, so 2 runs two and 8 runs
  // the four; disabled interrupts or the deterministic clock hold all of them back.
  const Case cases[] = {
      {"at most n", 2, true, false, 2},
      {"n of 0", 0, true, false, 0},
      {"interrupts disabled", 8, false, false, 0},
      {"deterministic clock", 8, true, true, 0},
      {"all that are due", 8, true, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetVi();
    Call(VIInit_HLE_801b94a4);
    Advance(4 * kPeriodNs);
    // Both functions return the previous interrupt level, which is put back below so that one row
    // does not affect the next.
    const uint32_t level = c.interrupts ? OS__EnableInterrupts_801a65c0() : OS__DisableInterrupts_801a65ac();
    // Switched on just around the call under test, so VIInit and the clock advance run in the
    // normal mode in every row.
    DetClock::detail::g_enabled = c.deterministic;
    VI_HLE_ProcessRetracesDeferred(c.n);
    DetClock::detail::g_enabled = false;
    OS__RestoreInterrupts_801a65d4(int32_t(level));
    EXPECT_EQ(RetraceCount(), c.retraces);
  }
}

TEST_F(ViRetrace, FlushTakesTheGuestsNextFrameBufferWhenNoneIsQueued) {
  struct Case {
    uint32_t queued, sdkWord, shadowWord, expected;
  };
  // The order of preference is the queued buffer, then the word at 0x80279DA4, then the one at
  // 0x8025BD88. Each row removes the source that won in the row before.
  for (const Case& c : {Case{0x80500000, 0x80600000, 0x80700000, 0x80500000},
                        Case{0, 0x80600000, 0x80700000, 0x80600000}, Case{0, 0, 0x80700000, 0x80700000},
                        Case{0, 0, 0, 0}}) {
    ResetVi();
    Call(VIInit_HLE_801b94a4);
    {
      // Set directly after VIInit, and the guest words are written after it too, so that
      // initialisation cannot overwrite the values of the case.
      std::lock_guard lock(g_viMutex);
      g_vi.pendingFrameBuffer = c.queued;
    }
    Memory::Write32(0x80279DA4, c.sdkWord);
    Memory::Write32(0x8025BD88, c.shadowWord);
    Call(VIFlush_HLE_801ba9a4);
    std::lock_guard lock(g_viMutex);
    EXPECT_EQ(g_vi.pendingFrameBuffer, c.expected);
    // The flush marks the configuration as pending even in the last row, where no frame buffer was
    // found.
    EXPECT_TRUE(g_vi.hasPending);
  }
}

}  // namespace
