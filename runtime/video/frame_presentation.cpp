// One guest frame's presentation: debug switches for the command processor,
// the present schedule handed to the renderer, the pacing wait (alarms and
// audio serviced every millisecond), slow-frame and frame-rate statistics, and
// the diagnostic threads started by the first retrace.
#include "runtime/video/frame_presentation.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "halden/command_processor.h"
#include "halden/halden.h"
#include "runtime/os/os_hooks.h"
#include "runtime/video/video_hooks.h"
#include "runtime/config/runtime_config_file.h"
#include "runtime/core/memory.h"
#include "runtime/disc/dvd_read_cache.h"
#include "runtime/os/alarm_replacements.h"
#include "runtime/core/det_clock.h"
#include "runtime/os/guest_fiber_manager.h"
#include "runtime/video/deferred_guest_timing.h"
#include "runtime/video/display_settings.h"
#include "runtime/video/efb_copy_registry.h"
#include "runtime/video/vi_state.h"

// Closes one renderer frame, holds the game to the retrace period and opens the next frame.
// VI_HLE_PresentFrame drives the sequence and lets one call run at a time; its last step,
// TryOpenHaldenFrame, is also where display settings take effect. If that opening fails, the
// active flag stays false and EnsureHaldenFrameActive retries later. The pacing state carries over
// from call to call, while the watchdog threads watch progress through the atomic frame counter.
bool g_haldenFrameActive = false;
bool g_haldenFrameHadWork = false;
std::atomic<bool> s_presentSequenceActive{false};
std::atomic<uint32_t> s_presentedXfbFrames{0};
uint32_t g_gxFrameCount = 0;

namespace {

namespace fifo = halden::gx::fifo;

// Starts at a value that no early retrace count equals, so the first paced frame does not wait.
uint32_t s_lastPacedRetraceCount = ~0u;
// 0 means no schedule is running, and the next paced frame then starts from its own deadline.
uint64_t s_lastPresentAnchorNanos = 0;
int64_t s_lastHandOverNanos = 0;  // steady clock, before the last paced frame's end
uint32_t s_beginExpiredLogCount = 0;

double Ms(int64_t ns) { return double(ns) * 1e-6; }

// Read once, on the first presented guest frame.
struct DebugSwitches {
  int dumpTarget = -1;
  bool cullTest = false;
  int envTest = 0;
  int drawLimit = -1;
};

int ReadIntFile(const char* name, int fallback) {
  std::ifstream in(name);
  int value;
  // A missing file and one that does not start with an integer both give the fallback.
  return in && (in >> value) ? value : fallback;
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  // Only an unset variable gives the fallback; text that is not a number reads as 0.
  return v ? std::atoi(v) : fallback;
}

const DebugSwitches& Switches() {
  static const DebugSwitches s = [] {
    DebugSwitches d;
    d.dumpTarget = ReadIntFile("drawdump.txt", -1);
    // The file only has to exist; its content is not read.
    d.cullTest = bool(std::ifstream("depth_test.txt"));
    d.envTest = EnvInt("QXM_CULL_TEST", 0);
    d.drawLimit = EnvInt("QXM_DRAW_LIMIT", -1);
    return d;
  }();
  return s;
}

bool LogFpsEnabled() {
  static const bool enabled = std::getenv("PIRROW_LOG_FPS") != nullptr;
  return enabled;
}

// The caller guarantees four bytes at `at`. The uint8_t casts stop a signed char from extending
// its sign: 0x80 would otherwise turn into 0xFFFFFF80 and spoil the higher bytes.
uint32_t BigEndian32(const std::vector<char>& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint8_t(b[at + 3]);
}

// Compares the two read-only data sections of the executable with guest memory.
void ReadOnlyCheck() {
  const auto path = RuntimeConfigFile::ResolvedDvdRoot() / "sys" / "main.dol";
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> dol((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last table read below ends at byte 0x90 + 4 * 17 + 4 = 216, so this size covers the whole
  // loop.
  if (dol.size() < 229) return;
  // A DOL header lists seven text sections and then eleven data sections, so 7 to 17 are the data
  // ones; offsets, addresses and sizes lie in three parallel tables.
  for (size_t i = 7; i <= 17; ++i) {
    const uint32_t offset = BigEndian32(dol, 4 * i), address = BigEndian32(dol, 0x48 + 4 * i),
                   size = BigEndian32(dol, 0x90 + 4 * i);
    if (address != 0x8056E280 && address != 0x80319200) continue;
    int diffs = 0;
    // The 64-bit sums cannot wrap on a large header value, and the loop stops at the end of the
    // file even if the section claims more.
    for (uint64_t at = 0; at + 4 <= size && uint64_t(offset) + at + 4 <= dol.size(); at += 4) {
      const uint32_t fileWord = BigEndian32(dol, offset + at);
      uint32_t memWord = 0;
      // A word that cannot be read from guest memory counts as a difference too.
      if (!Memory::TryRead32(uint32_t(address + at), memWord) || memWord != fileWord) {
        if (diffs < 40)
          std::fprintf(stderr, "[vi] [rocheck] 0x%08X dol %08X mem %08X\n", uint32_t(address + at), fileWord, memWord);
        ++diffs;
      }
    }
    std::fprintf(stderr, "[vi] [rocheck] section 0x%08X checked, %d diffs shown\n", address, std::min(diffs, 40));
  }
}

void SetDebugSwitches(uint32_t presented) {
  const DebugSwitches& d = Switches();
  fifo::g_qxmDrawDump = (fifo::g_qxmSweepDump != 0) || (d.dumpTarget >= 0 && presented == uint32_t(d.dumpTarget));
  fifo::g_qxmDrawLimit = d.drawLimit;
  fifo::g_qxmDrawIdx = 0;
  // A nonzero environment value wins from the first frame; the file's switch gives 2, and only
  // from frame 6900 on.
  fifo::g_qxmCullOff = d.envTest ? uint32_t(d.envTest) : (presented >= 6900 && d.cullTest ? 2u : 0u);
  if (presented == 3000 && std::ifstream("drawdump.txt")) ReadOnlyCheck();
}

// Holds the running totals seen at the previous call, so that subtracting them gives the share of
// one frame. A lastEnd of 0 means there is no earlier frame to measure from.
struct SlowFrameStats {
  int64_t lastEnd = 0, windowStart = 0;
  int logged = 0;
  uint64_t lastGx = 0, lastDvd = 0;
  int32_t lastDvdReads = 0;
};
SlowFrameStats s_slow;

void SlowFrameStatistics(int64_t tEntry, int64_t t0, int64_t t1) {
  SlowFrameStats& s = s_slow;
  const uint64_t gxTotal = HaldenGxProcessNanosTotal(), dvdTotal = DvdReadNanosTotal();
  const int32_t readsTotal = DvdReadCount();
  const uint64_t gx = gxTotal - s.lastGx, disc = dvdTotal - s.lastDvd;
  const uint32_t reads = uint32_t(readsTotal - s.lastDvdReads);
  // The totals are stored before any early way out, so a frame that is not logged does not add its
  // time to the next one.
  s.lastGx = gxTotal;
  s.lastDvd = dvdTotal;
  s.lastDvdReads = readsTotal;
  const int64_t now = ViClock::ToNanos(ViClock::Now());
  if (s.lastEnd != 0) {
    const double frame = Ms(now - s.lastEnd);
    if (now - s.windowStart > 60'000'000'000) {
      s.windowStart = now;
      s.logged = 0;
    }
    // At most 30 lines go out per window of 60 s, and gaps of 2 s or more are left out.
    if (frame > 20 && frame < 2000 && s.logged < 30) {
      ++s.logged;
      uint32_t scene = 0;
      Memory::TryRead32(0x80428730, scene);
      // The game, present, end_frame and pace parts share their end points and so add up to the
      // frame time; gx and disc are counted separately and are not further terms of that sum.
      std::fprintf(stderr,
                   "[vi] slow frame %.1f ms (scene 0x%03X): game %.2f (gx %.2f, disc %.2f in %u reads), present %.2f, "
                   "end_frame %.2f, pace %.2f\n",
                   frame, scene & 0xFFFF, Ms(tEntry - s.lastEnd), Ms(int64_t(gx)), Ms(int64_t(disc)), reads,
                   Ms(t0 - tEntry), Ms(t1 - t0), Ms(now - t1));
    }
  }
  s.lastEnd = now;
}

struct FpsStats {
  int64_t windowStart = 0, last = 0;
  double gameMs = 0, endFrameMs = 0, paceMs = 0, worstMs = 0, sumSquaresMs = 0;
  int32_t over20 = 0, frames = 0;
};
FpsStats s_fps;

void FrameRateStatistics(int64_t t0, int64_t t1) {
  FpsStats& t = s_fps;
  const int64_t now = ViClock::ToNanos(ViClock::Now());
  if (t.last != 0) {
    // Here the game part runs up to the end_frame call, so it includes what the slow-frame line
    // lists as present.
    t.gameMs += Ms(t0 - t.last);
    t.endFrameMs += Ms(t1 - t0);
    t.paceMs += Ms(now - t1);
    const double frame = Ms(now - t.last);
    t.worstMs = std::max(t.worstMs, frame);
    t.sumSquaresMs += frame * frame;
    t.over20 += frame > 20 ? 1 : 0;
    t.frames += 1;
  } else {
    // The first frame only opens the window, so the frames counted later span exactly the time
    // from windowStart to now.
    t.windowStart = now;
  }
  t.last = now;
  const double window = Ms(now - t.windowStart);
  if (window < 2000 || t.frames <= 0) return;
  const double n = t.frames;
  uint64_t gxNanos = 0, lockWaitNanos = 0, draws = 0, copies = 0, newCopyTextures = 0;
  HaldenTakeGxStats(&gxNanos, &lockWaitNanos, &draws);
  HaldenTakeCopyStats(&copies, &newCopyTextures);
  // Jitter is the standard deviation, from the mean square less the squared mean: frames of 10 and
  // 30 ms give 500 - 400 = 100, so 10 ms. The clamp to 0 keeps rounding from sending a negative
  // number to the square root.
  const double mean = window / n;
  std::fprintf(stderr,
               "[vi] fps %.1f: game %.2f ms (gx %.2f ms, lock wait %.2f ms, %.0f draws, %.1f copies, %.1f new copy "
               "textures), end_frame %.2f ms, pace %.2f ms, worst frame %.1f ms, jitter %.2f ms, %d over 20 ms\n",
               n * 1000 / window, t.gameMs / n, double(gxNanos) * 1e-6 / n, double(lockWaitNanos) * 1e-6 / n,
               double(draws) / n, double(copies) / n, double(newCopyTextures) / n, t.endFrameMs / n, t.paceMs / n,
               t.worstMs, std::sqrt(std::max(0.0, t.sumSquaresMs / n - mean * mean)), t.over20);
  if (halden_get_frame_interpolation_fps() != 0) {
    HaldenPresentTiming timing{};
    HaldenFrameInterpolationDiagnostics d{};
    halden_get_present_timing(&timing);
    halden_get_frame_interpolation_diagnostics(&d);
    std::fprintf(stderr,
                 "[vi] interp: displayed %.1f fps (motion %.1f), target %u, slots %u/%u, matched %u/%u of %u draws, "
                 "eligible %u, low-match %llu/%llu frames, reductions %llu, late drops %llu\n",
                 timing.displayedFps, timing.motionFps, d.targetFps, d.extraFrames, d.allowedExtraFrames, d.matches,
                 d.matchable, d.candidates, d.eligible, static_cast<unsigned long long>(d.lowMatchFrames),
                 static_cast<unsigned long long>(d.framesSealed), static_cast<unsigned long long>(d.slotReductions),
                 static_cast<unsigned long long>(d.lateSealDrops));
  }
  // The new window starts at this frame's end, so the next frame is measured in full.
  t = FpsStats{};
  t.windowStart = t.last = now;
}

void PumpWindowEvents() { VideoHooks::ProcessWindowEvents(halden_update()); }

}  // namespace

uint32_t QxmPresentedFrames() { return s_presentedXfbFrames.load(); }

bool TryOpenHaldenFrame() {
  IssueQueuedCopyTextureDrops();
  if (!halden_begin_frame()) return false;
  // Cleared only after a frame has opened and before the size is read: a failed opening leaves the
  // request standing, and a resize that lands in between raises the flag again for a later taker.
  __atomic_exchange_n(&g_tessaryDynamicAspectSurfacePending, uint8_t{0}, __ATOMIC_SEQ_CST);
  int32_t width = 0, height = 0;
  HaldenGetSurfaceSize(&width, &height);
  // A negative size becomes 0, which the display settings ignore in favour of the last recorded
  // size.
  DisplaySettings::OnFrameBoundary(uint32_t(std::max(width, 0)), uint32_t(std::max(height, 0)));
  g_haldenFrameActive = true;
  return true;
}

// Returns 1 with a frame open and 0 when the budget has run out. A budget of 0 makes no attempt at
// all, because the deadline is checked first.
int BeginNextHaldenFrameWithRetry(uint32_t budgetMs) {
  const ViTime deadline = ViClock::Now() + std::chrono::milliseconds(budgetMs);
  uint32_t attempts = 0;
  while (ViClock::Now() < deadline) {
    PumpWindowEvents();
    if (TryOpenHaldenFrame()) return 1;
    ++attempts;
    SleepPreciselyUntil(ViClock::Now() + std::chrono::milliseconds(1), false, 0);
  }
  // The first 256 expiries are logged, then only each 256th (512, 768 and so on).
  const uint32_t n = s_beginExpiredLogCount + 1;
  if (s_beginExpiredLogCount < 256 || (n & 0xFF) == 0)
    std::fprintf(stderr, "[gx] BeginHaldenFrame retry EXPIRED after %u attempts; frame remains inactive (n=%u)\n",
                 attempts, n);
  ++s_beginExpiredLogCount;
  return 0;
}

void EnsureHaldenFrameActive() {
  if (!g_haldenFrameActive) BeginNextHaldenFrameWithRetry(100);
}

void VI_HLE_PresentFrame(bool presentedXfb, bool pace) {
  // A call that arrives while a presentation is running, even one nested inside it, returns at
  // once without presenting.
  if (s_presentSequenceActive.exchange(true)) return;
  // Also on an exception: a presentation left marked running would block every later one.
  struct Release {
    ~Release() { s_presentSequenceActive.store(false, std::memory_order_release); }
  } release;

  OsHooks::FramePresented();
  VideoHooks::PollDeferredAudio();
  const int64_t tEntry = ViClock::ToNanos(ViClock::Now());

  if (presentedXfb) {
    const uint32_t presented = s_presentedXfbFrames.fetch_add(1) + 1;
    SetDebugSwitches(presented);
    static bool firstVisibleFrame = false;
    if (!firstVisibleFrame && !g_viBlackForWatchdogs.load()) {
      firstVisibleFrame = true;
      std::fputs("[vi] first visible guest frame presented; waiting for A or 2 to lift the startup cover\n", stderr);
    }
  }

  bool wait = false;
  ViTime deadline{};
  // Pacing follows the wall clock, so the deterministic clock turns it off along with the present
  // schedule.
  if (pace && !DetClock::detail::g_enabled) {
    int64_t period;
    ViTime last;
    uint32_t count;
    {
      // The values are copied out so that the mutex is not held through end_frame and the wait.
      std::lock_guard lock(g_viMutex);
      StartClockLocked();
      period = EffectivePeriodNanosLocked();
      last = g_vi.lastRetraceTime;
      count = g_vi.retraceCount;
    }
    const uint32_t previous = s_lastPacedRetraceCount;
    s_lastPacedRetraceCount = count;
    // The retrace count advances once per frame when retraces are only run
    // after the pacing wait, so the verdict is the wall clock's: the time
    // since the previous frame's hand-over against the period and an eighth.
    const int64_t handOver = ViClock::ToNanos(ViClock::Now());
    // With a period of 16 ms the frame passes as paced up to 18 ms after the previous hand-over;
    // the first one passes without a comparison.
    halden_report_producer_paced(s_lastHandOverNanos == 0 || handOver - s_lastHandOverNanos <= period + period / 8);
    s_lastHandOverNanos = handOver;
    // An unchanged count means no retrace has passed since the last paced frame, so this one is
    // early and waits for the next. If the count has moved, the period is already used up and the
    // frame goes on without delay.
    wait = count == previous;
    deadline = last + std::chrono::nanoseconds(period);
    const uint64_t deadlineNs = uint64_t(ViClock::ToNanos(deadline));
    // Two frames ended before the same retrace must not share a slot: with a period of 16 ms, a
    // deadline of 100 and a last anchor of 100, this one gets 116. An older anchor gives way to
    // the deadline.
    uint64_t anchor = s_lastPresentAnchorNanos != 0 && s_lastPresentAnchorNanos >= deadlineNs
                          ? s_lastPresentAnchorNanos + uint64_t(period)
                          : deadlineNs;
    // A base in the past would put every image late; the retrace grid goes on
    // from the first deadline after now.
    if (period > 0 && anchor < uint64_t(handOver))
      anchor += uint64_t(period) * ((uint64_t(handOver) - anchor) / uint64_t(period) + 1);
    // For example, in ms, an anchor of 100 with a hand-over at 140 and a period of 16 moves on by
    // 16 * (40 / 16 + 1) = 48, to 148.
    s_lastPresentAnchorNanos = anchor;
    halden_set_present_schedule(s_lastPresentAnchorNanos, uint64_t(period));
  } else {
    // Dropping the anchor keeps a later paced frame from continuing an outdated grid.
    s_lastPresentAnchorNanos = 0;
    halden_set_present_schedule(0, 0);
  }

  const int64_t t0 = ViClock::ToNanos(ViClock::Now());
  halden_end_frame();
  const int64_t t1 = ViClock::ToNanos(ViClock::Now());

  // The deadline is an absolute time, so whatever end_frame took already counts towards the wait.
  if (wait) {
    for (;;) {
      const ViTime now = ViClock::Now();
      const int64_t remaining = ViClock::ToNanos(deadline) - ViClock::ToNanos(now);
      if (remaining <= 0) break;
      // The last 1.5 ms are one sleep with no servicing, so that alarm or audio work cannot run
      // past the deadline there. With 4 ms left the loop takes steps of about 1 ms, servicing
      // after each, until it gets here.
      if (remaining < 1'500'001) {
        SleepPreciselyUntil(deadline, true, 500);
        break;
      }
      SleepPreciselyUntil(now + std::chrono::milliseconds(1), false, 500);
      OS_HLE_ProcessAlarmsDeferred(8);
      VideoHooks::PollDeferredAudio();
    }
    // Runs the retrace that has come due at the deadline.
    VI_HLE_ProcessRetracesDeferred(1);
    std::lock_guard lock(g_viMutex);
    // The retrace just run has moved the count. Without reading it again the next frame would see
    // a change, take itself for late and skip its wait.
    s_lastPacedRetraceCount = g_vi.retraceCount;
  }

  if (presentedXfb) {
    SlowFrameStatistics(tEntry, t0, t1);
    if (LogFpsEnabled()) FrameRateStatistics(t0, t1);
  }
  VideoHooks::AdvancePresentedFrame();
  // These flags must be cleared before the opening below, which sets the active flag again; in the
  // other order the new frame would be marked closed.
  g_haldenFrameActive = false;
  g_haldenFrameHadWork = false;
  if (presentedXfb) {
    std::lock_guard lock(g_viMutex);
    g_vi.xfbReady = false;
    g_vi.readyFrameBuffer = 0;
  }
  PumpWindowEvents();
  TryOpenHaldenFrame();
}

namespace {

[[noreturn]] void AutoExitAfter(int seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::fprintf(stderr, "[runtime] autoexit after %d s\n", seconds);
  // No clean-up runs, but the transcript keeps its last lines, as when the window closes.
  VideoHooks::ShutdownTranscript();
  // _exit runs no destructors or exit handlers and does not flush the streams, so it is done by
  // hand here.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(0);
}

void DumpGuestThreads() {
  std::ostringstream out;
  Fiber::GuestFiberManager::DumpGuestThreads(out);
  std::fputs(out.str().c_str(), stderr);
}

void AudioStallMonitor() {
  uint32_t lastLists = VideoHooks::AudioCommandLists(), lastFrames = s_presentedXfbFrames.load();
  int stalls = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const uint32_t lists = VideoHooks::AudioCommandLists(), frames = s_presentedXfbFrames.load();
    // Counts samples in a row in which frames moved on but the command-list count did not. Before
    // the first list, or while no frames are presented, it falls back to 0.
    stalls = lists != 0 && lists == lastLists && frames != lastFrames ? stalls + 1 : 0;
    // Six samples of 250 ms make 1.5 s. Testing for equality gives one dump per stall, however
    // long it lasts.
    if (stalls == 6) {
      std::fprintf(stderr, "[vi] [audiostall] no DSP command list for 1.5 s at frame %u (%u lists so far); guest threads:\n",
                   frames, lists);
      DumpGuestThreads();
    }
    lastLists = lists;
    lastFrames = frames;
  }
}

void StartupWatchdog() {
  const auto start = std::chrono::steady_clock::now();
  for (int at : {12, 30}) {
    // Both times count from the thread's start, so a slow dump at 12 s does not put off the check
    // at 30 s.
    std::this_thread::sleep_until(start + std::chrono::seconds(at));
    const uint32_t frames = s_presentedXfbFrames.load();
    const bool black = g_viBlackForWatchdogs.load(std::memory_order_relaxed);
    std::fprintf(stderr, "[vi] [watchdog] %d s: %u guest frame(s) presented, VI black=%d\n", at, frames, black ? 1 : 0);
    if (frames == 0 || black) {
      std::fputs("[vi] [watchdog] nothing visible yet; guest threads:\n", stderr);
      DumpGuestThreads();
    }
  }
}

}  // namespace

// Repeated calls do nothing after the first. The threads are detached and nothing joins them, so
// they may use only state that lives as long as the process.
void StartStallWatchdogOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (const auto folder = RuntimeConfigFile::ExecutableDirectory()) {
      std::ifstream in(*folder / "autoexit.txt");
      int seconds = 0;
      // Without a positive number in the file no exit is scheduled.
      if (in >> seconds && seconds > 0) std::thread(AutoExitAfter, seconds).detach();
    }
    // Setting the variable is enough; its value is not looked at.
    if (std::getenv("AUDIO_STALL_DUMP")) std::thread(AudioStallMonitor).detach();
    std::thread(StartupWatchdog).detach();
  });
}
