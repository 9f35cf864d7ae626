// Frame presentation against a recording double of the renderer's flat
// interface (linked with --wrap): pacing to the retrace clock, the present
// schedule, nesting, frame-open retries and the statistics lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "halden/gx/command_processor.h"
#include "runtime/core/det_clock.h"
#include "runtime/video/frame_presentation.h"
#include "runtime/video/vi_state.h"
#include "runtime/video/vi_hle.h"
#include "tests/video/video_test_support.h"

using namespace video_test;

namespace {

struct Recorded {
  std::vector<std::pair<uint64_t, uint64_t>> schedules;
  std::vector<bool> paced;
  std::vector<int64_t> endFrameAt;  // the clock at each end_frame
  bool beginSucceeds = true;
  int begins = 0;
};
Recorded g_rec;

// Read once by the presentation; set before any frame.
const bool kLogFps = setenv("PIRROW_LOG_FPS", "1", 1) == 0 && setenv("QXM_CULL_TEST", "3", 1) == 0 &&
                     setenv("QXM_DRAW_LIMIT", "250", 1) == 0;

}  // namespace

extern "C" {
void __wrap__Z27halden_set_present_schedulemm(uint64_t base, uint64_t interval) {
  g_rec.schedules.emplace_back(base, interval);
}
void __wrap__Z28halden_report_producer_pacedb(bool paced) { g_rec.paced.push_back(paced); }
void __wrap__Z16halden_end_framev() { g_rec.endFrameAt.push_back(g_nowNs); }
bool __wrap__Z18halden_begin_framev() {
  ++g_rec.begins;
  return g_rec.beginSucceeds;
}
}

namespace {

class Presentation : public VideoTest {
 protected:
  void SetUp() override {
    VideoTest::SetUp();
    g_rec = Recorded{};
    ctx.r[3] = 0;
    VIInit_HLE_801b94a4(&ctx);
  }
  int64_t Start() {
    std::lock_guard lock(g_viMutex);
    return ViClock::ToNanos(g_vi.lastRetraceTime);
  }
};

TEST_F(Presentation, FramesArePacedToTheRetraceClock) {
  ASSERT_TRUE(kLogFps);
  const int64_t t0 = Start(), p = kPeriodNs;
  Advance(p);
  VI_HLE_PollRetrace(&ctx);
  ASSERT_EQ(RetraceCount(), 1u);

  struct Step {
    const char* what;
    int64_t advanceNs;  // host time that passes before the frame (retraces polled)
    uint32_t retracesAfter;
    int64_t clockAfter;  // after t0
    bool paced;
    int64_t anchor;  // after t0
  };
  const Step steps[] = {
      {"the first paced frame never waits", 0, 1, p, true, 2 * p},
      {"a second copy before the next retrace waits for it", 0, 2, 2 * p, true, 3 * p},
      {"running ahead, the anchor moves one period on", 0, 3, 3 * p, true, 4 * p},
      {"after two retraces it goes at once, not paced", 2 * p + 1'000'000, 5, 5 * p + 1'000'000, false, 6 * p},
      {"one retrace later it is paced and goes at once", p, 6, 6 * p + 1'000'000, true, 7 * p},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    Advance(s.advanceNs);
    VI_HLE_PollRetrace(&ctx);
    const size_t n = g_rec.schedules.size();
    VI_HLE_PresentFrame(true, true);
    ASSERT_EQ(g_rec.schedules.size(), n + 1);
    EXPECT_EQ(RetraceCount(), s.retracesAfter);
    EXPECT_EQ(g_nowNs - t0, s.clockAfter);
    EXPECT_EQ(g_rec.paced.back(), s.paced);
    EXPECT_EQ(int64_t(g_rec.schedules.back().first) - t0, s.anchor);
    EXPECT_EQ(g_rec.schedules.back().second, uint64_t(p));
    EXPECT_TRUE(g_haldenFrameActive);  // the next frame is open
  }
}

// The verdict is the wall clock's: the time from the previous frame's hand-over
// against the period and an eighth, whatever the retrace count did. A schedule
// base the retrace clock left in the past moves to the grid's next deadline.
TEST_F(Presentation, PacedIsTheTimeSinceThePreviousHandOver) {
  const int64_t p = kPeriodNs;
  const auto present = [&](int64_t advance) {
    Advance(advance);
    VI_HLE_PollRetrace(&ctx);
    VI_HLE_PresentFrame(true, true);
  };
  // A frame before its retrace waits onto the retrace grid.
  present(0);
  struct Case {
    const char* what;
    int64_t frameNs;  // from the previous hand-over
    bool paced;
  };
  const Case cases[] = {
      {"30 ms, one retrace passed", 30'000'000, false},
      {"1.1 periods", p + p / 10, true},
      {"just past the period and an eighth", p + p / 8 + 1000, false},
      {"one period", p, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    present(0);  // waits for its retrace: on the grid
    present(p);  // a retrace has passed: handed over at once, on the grid
    const uint32_t before = RetraceCount();
    present(c.frameNs);
    EXPECT_EQ(RetraceCount() - before, 1u);
    EXPECT_EQ(g_rec.paced.back(), c.paced);
  }

  // Three periods pass without a retrace run: the deadline is behind now.
  present(0);
  int64_t last;
  {
    std::lock_guard lock(g_viMutex);
    last = ViClock::ToNanos(g_vi.lastRetraceTime);
  }
  Advance(3 * p + 1'000'000);
  const int64_t handOver = g_nowNs;
  VI_HLE_PresentFrame(true, true);
  const int64_t base = int64_t(g_rec.schedules.back().first);
  EXPECT_GT(base, handOver);
  EXPECT_LE(base - handOver, p);
  EXPECT_EQ((base - last) % p, 0) << "on the retrace grid";
}

TEST_F(Presentation, DeterministicClockNeverWaits) {
  DetClock::detail::g_enabled = true;
  const int64_t before = g_nowNs;
  for (int i = 0; i < 3; ++i) VI_HLE_PresentFrame(true, true);
  DetClock::detail::g_enabled = false;
  EXPECT_EQ(g_nowNs, before);
  EXPECT_EQ(g_rec.schedules, (std::vector<std::pair<uint64_t, uint64_t>>(3, {0, 0})));
  EXPECT_TRUE(g_rec.paced.empty());
}

TEST_F(Presentation, NestedPresentationDoesNothing) {
  s_presentSequenceActive = true;
  const uint32_t presented = s_presentedXfbFrames.load();
  VI_HLE_PresentFrame(true, true);
  EXPECT_TRUE(g_rec.endFrameAt.empty());
  EXPECT_EQ(s_presentedXfbFrames.load(), presented);
  s_presentSequenceActive = false;
  VI_HLE_PresentFrame(true, false);
  EXPECT_EQ(g_rec.endFrameAt.size(), 1u);
  EXPECT_EQ(s_presentedXfbFrames.load(), presented + 1);
  EXPECT_FALSE(s_presentSequenceActive.load());
}

TEST_F(Presentation, FrameOpeningRetriesForItsBudget) {
  g_rec.beginSucceeds = false;
  g_haldenFrameActive = false;
  testing::internal::CaptureStderr();
  const int64_t before = g_nowNs;
  EXPECT_EQ(BeginNextHaldenFrameWithRetry(100), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_nowNs - before, 100'000'000);
  EXPECT_EQ(g_rec.begins, 100);
  EXPECT_NE(err.find("[gx] BeginHaldenFrame retry EXPIRED after 100 attempts; frame remains inactive (n=1)\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(g_haldenFrameActive);
  g_rec.beginSucceeds = true;
  EXPECT_EQ(BeginNextHaldenFrameWithRetry(100), 1);
  EXPECT_TRUE(g_haldenFrameActive);
}

TEST_F(Presentation, EachPresentedFrameSetsTheCommandProcessorSwitches) {
  namespace fifo = halden::gx::fifo;
  fifo::g_qxmDrawIdx = 77;
  fifo::g_qxmSweepDump = 1;
  VI_HLE_PresentFrame(true, false);
  EXPECT_EQ(fifo::g_qxmCullOff, 3u);
  EXPECT_EQ(fifo::g_qxmDrawLimit, 250);
  EXPECT_EQ(fifo::g_qxmDrawIdx, 0);
  EXPECT_EQ(fifo::g_qxmDrawDump, 1u);
  fifo::g_qxmSweepDump = 0;
  VI_HLE_PresentFrame(true, false);
  EXPECT_EQ(fifo::g_qxmDrawDump, 0u);
  // A presentation without a display copy leaves them.
  fifo::g_qxmDrawIdx = 5;
  VI_HLE_PresentFrame(false, false);
  EXPECT_EQ(fifo::g_qxmDrawIdx, 5);
}

// A display copy that the retrace scans out is presented by the retrace; so is
// the black screen; a copy of another frame buffer is not.
TEST_F(Presentation, RetracePresentsAReadyCopyOrTheBlackScreen) {
  constexpr uint32_t kXfb = 0x80400000;
  auto retrace = [this] {
    Advance(kPeriodNs);
    VI_HLE_PollRetrace(&ctx);
  };
  auto call = [this](void (*fn)(CpuContext*), uint32_t r3) {
    ctx.r[3] = r3;
    fn(&ctx);
  };
  call(VISetNextFrameBuffer_HLE_801baab8, kXfb);
  call(VISetBlack_HLE_801bab2c, 0);
  call(VIFlush_HLE_801ba9a4, 0);
  retrace();
  ASSERT_TRUE(TryOpenHaldenFrame());
  const uint32_t presented = s_presentedXfbFrames.load();
  struct Step {
    const char* what;
    uint32_t readyAt;  // 0: no display copy
    bool black;
    size_t endFrames;
    uint32_t presentedXfb;
  };
  const Step steps[] = {
      {"a copy into the scanned-out buffer", kXfb, false, 1, 1},
      {"nothing new", 0, false, 1, 1},
      {"the black screen", 0, true, 2, 1},
      {"a copy while black", kXfb, true, 3, 1},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    if (st.black) {
      call(VISetBlack_HLE_801bab2c, 1);
      call(VIFlush_HLE_801ba9a4, 0);
    }
    if (st.readyAt) VI_HLE_SetXfbReady(st.readyAt);
    retrace();
    EXPECT_EQ(g_rec.endFrameAt.size(), st.endFrames);
    EXPECT_EQ(s_presentedXfbFrames.load() - presented, st.presentedXfb);
    EXPECT_TRUE(g_haldenFrameActive);
  }
  call(VISetBlack_HLE_801bab2c, 0);
  call(VIFlush_HLE_801ba9a4, 0);
  retrace();
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(Presentation, SlowFramesAreLoggedAtMostThirtyAMinute) {
  struct Case {
    int64_t frameMs;
    int frames;
    size_t lines;
  };
  const Case cases[] = {
      {61'000, 1, 0},     // a stall: no line, and a fresh 60 s window
      {25, 1, 1},         // a slow frame
      {2500, 1, 0},       // a loading stall
      {10, 3, 0},         // fast frames
      {25, 40, 29},       // 30 in the window at most
      {61'000, 1, 0},     // a new window
      {25, 1, 1},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < c.frames; ++i) {
      Advance(c.frameMs * 1'000'000);
      VI_HLE_PresentFrame(true, false);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(err, "[vi] slow frame "), c.lines) << c.frameMs << " ms\n" << err;
    if (c.lines) {
      EXPECT_NE(err.find("[vi] slow frame 25.0 ms (scene 0x000): game 25.00"), std::string::npos) << err;
    }
  }
}

TEST_F(Presentation, FrameRateLineMatchesTheOracle) {
  // A long frame ends whatever window earlier tests left open.
  testing::internal::CaptureStderr();
  Advance(3'000'000'000);
  VI_HLE_PresentFrame(true, false);
  testing::internal::GetCapturedStderr();

  std::vector<std::string> frames;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 100; ++i) {
    const int64_t ms = i % 4 == 0 ? 35 : (i % 2 ? 12 : 21);
    frames.push_back(std::to_string(ms));
    Advance(ms * 1'000'000);
    VI_HLE_PresentFrame(true, false);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> args = {"fps"};
  // The window closes at the first frame that reaches 2000 ms.
  int64_t total = 0;
  for (const std::string& f : frames) {
    args.push_back(f);
    total += std::stoll(f);
    if (total >= 2000) break;
  }
  std::string expected = OracleText(args);
  ASSERT_FALSE(expected.empty());
  expected.pop_back();  // newline
  const std::string head = expected.substr(0, expected.find(" ..."));
  const std::string tail = expected.substr(expected.find("... ") + 4);
  const size_t at = err.find("[vi] " + head);
  ASSERT_NE(at, std::string::npos) << expected << "\n" << err;
  const std::string line = err.substr(at, err.find('\n', at) - at);
  EXPECT_TRUE(line.ends_with(tail)) << line << "\nexpected ... " << tail;
  EXPECT_EQ(Count(err, "[vi] fps "), 1u);
}

}  // namespace
