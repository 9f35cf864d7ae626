/*
 * Checks HostContext on real threads: turning a thread into a scheduler fiber, creating further
 * fibers, switching between them and giving the thread back. InitializeScheduler yields the handle
 * that worker fibers switch back to, and ShutdownScheduler undoes the conversion only if that call
 * made it. The switching test shares one log between two fibers, so the order of its entries shows
 * the path of control. The overflow test runs in a child process because it must end in a fatal
 * signal.
 */
#include "runtime/platform/host_context.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <csignal>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/platform/fibers.h"
#include "tests/support/process.h"

namespace {

// Each case runs on a fresh thread, so no test leaves its thread a fiber.
template <typename Fn>
void OnFreshThread(Fn fn) {
  std::thread(fn).join();
}

TEST(HostContextTest, SchedulerConversionAndItsShutdown) {
  OnFreshThread([] {
    HostContext::Handle first = nullptr;
    ASSERT_TRUE(HostContext::InitializeScheduler(&first));
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(HostContext::IsCurrent(first));
    HostContext::ShutdownScheduler(first);
    EXPECT_EQ(GetCurrentFiber(), nullptr) << "converted by this layer, so converted back";
  });
}

TEST(HostContextTest, AlreadyAFiberStaysOne) {
  OnFreshThread([] {
    void* own = ConvertThreadToFiber(nullptr);
    ASSERT_NE(own, nullptr);
    HostContext::Handle handle = nullptr;
    ASSERT_TRUE(HostContext::InitializeScheduler(&handle));
    EXPECT_EQ(handle, own);
    HostContext::ShutdownScheduler(handle);
    EXPECT_EQ(GetCurrentFiber(), own);
    EXPECT_TRUE(ConvertFiberToThread());
  });
}

TEST(HostContextTest, ShutdownWithNullHandleConvertsNothingAndForgets) {
  OnFreshThread([] {
    HostContext::Handle handle = nullptr;
    ASSERT_TRUE(HostContext::InitializeScheduler(&handle));
    HostContext::ShutdownScheduler(nullptr);
    EXPECT_EQ(GetCurrentFiber(), handle);
    HostContext::ShutdownScheduler(handle);  // the conversion is forgotten
    EXPECT_EQ(GetCurrentFiber(), handle);
    // Neither shutdown converted the thread back, so the test has to.
    EXPECT_TRUE(ConvertFiberToThread());
  });
}

TEST(HostContextTest, NullHandles) {
  HostContext::Destroy(nullptr);
  // GetCurrentFiber() is null on a plain thread, so a bare comparison would answer true here; null
  // has to be ruled out first.
  EXPECT_FALSE(HostContext::IsCurrent(nullptr));
}

struct PingPong {
  HostContext::Handle scheduler = nullptr;
  HostContext::Handle self = nullptr;
  std::vector<int>* log = nullptr;
  int id = 0;
  uint32_t mxcsrSeen = 0;
  uint16_t fpcwSeen = 0;
};

uint16_t X87ControlWord() {
  uint16_t w;
  asm volatile("fnstcw %0" : "=m"(w));
  return w;
}
void SetX87ControlWord(uint16_t w) { asm volatile("fldcw %0" : : "m"(w)); }

void PingPongRoutine(void* p) {
  auto* s = static_cast<PingPong*>(p);
  // Never returns: the test destroys each fiber while it is suspended in Switch.
  for (int round = 0;; ++round) {
    s->log->push_back(s->id * 10 + round);
    EXPECT_TRUE(HostContext::IsCurrent(s->self));
    try {
      if (round == 1) throw std::runtime_error("unwinds within the fiber");
    } catch (const std::runtime_error&) {
      s->log->push_back(-s->id);
    }
    _mm_setcsr(_mm_getcsr() | 0x8040);  // this fiber's own mode
    SetX87ControlWord(uint16_t(X87ControlWord() | 0x0C00));  // and x87 rounding toward zero
    HostContext::Switch(s->scheduler);
    // Reached only when the scheduler resumes this fiber, so the values are those that survived a
    // round trip.
    s->mxcsrSeen = _mm_getcsr();
    s->fpcwSeen = X87ControlWord();
  }
}

TEST(HostContextTest, FibersSwitchAndKeepTheirOwnFloatingPointMode) {
  OnFreshThread([] {
    HostContext::Handle scheduler = nullptr;
    ASSERT_TRUE(HostContext::InitializeScheduler(&scheduler));
    std::vector<int> log;
    PingPong a{scheduler, nullptr, &log, 1}, b{scheduler, nullptr, &log, 2};
    a.self = HostContext::Create(64 * 1024, &PingPongRoutine, &a);
    b.self = HostContext::Create(0, &PingPongRoutine, &b);
    ASSERT_NE(a.self, nullptr);
    ASSERT_NE(b.self, nullptr);
    // The scheduler clears exactly the bits the fibers set, so a mode leaking either way shows up.
    const uint32_t mine = _mm_getcsr() & ~0x8040u;
    _mm_setcsr(mine);
    const uint16_t myFpcw = uint16_t(X87ControlWord() & ~0x0C00u);
    SetX87ControlWord(myFpcw);
    for (int round = 0; round < 3; ++round) {
      HostContext::Switch(a.self);
      EXPECT_EQ(_mm_getcsr(), mine) << "the scheduler's MXCSR comes back with it";
      EXPECT_EQ(X87ControlWord(), myFpcw) << "and its x87 control word";
      HostContext::Switch(b.self);
    }
    // Round 1 throws after logging, so 11 is followed by -1 before control reaches b, which adds
    // 21 and -2.
    EXPECT_EQ(log, (std::vector<int>{10, 20, 11, -1, 21, -2, 12, 22}));
    EXPECT_EQ(a.mxcsrSeen & 0x8040, 0x8040u);
    EXPECT_EQ(a.fpcwSeen & 0x0C00, 0x0C00);
    EXPECT_TRUE(HostContext::IsCurrent(scheduler));
    HostContext::Destroy(a.self);
    HostContext::Destroy(b.self);
    HostContext::ShutdownScheduler(scheduler);
  });
}

// Each 1 KiB frame is volatile and read after the inner call returns, so the recursion cannot
// become a loop. The steps are smaller than a page, so they cannot jump over the guard.
int Recurse(volatile char* previous, int depth) {
  volatile char frame[1024];
  frame[0] = previous ? previous[0] : 1;
  return depth > 0 ? Recurse(frame, depth - 1) + frame[0] : 0;
}
void OverflowRoutine(void*) { Recurse(nullptr, 1 << 20); }  // far past 64 KiB

TEST(HostContextTest, StackOverflowHitsTheGuardPage) {
  const auto result = corvath::testing::RunInChild([] {
    // The kernel's own signal: AddressSanitizer's handler would report the
    // overflow and exit instead (the sanitizer build), hiding what is tested.
    std::signal(SIGSEGV, SIG_DFL);
    HostContext::Handle scheduler = nullptr;
    HostContext::InitializeScheduler(&scheduler);
    // If the guard page works, this switch never comes back; returning 0 would make the child exit
    // without a signal and fail the test.
    HostContext::Switch(HostContext::Create(64 * 1024, &OverflowRoutine, nullptr));
    return 0;
  });
  EXPECT_EQ(result.signal, SIGSEGV);
}

}  // namespace
