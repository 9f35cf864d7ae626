// The idle loop on the host clock: forced retraces are taken at most sixteen a
// pass, and the time calls read the host time base.
#include <gtest/gtest.h>

#include "runtime/core/contract.h"
#include "runtime/core/det_clock.h"
#include "runtime/os/guest_fiber_manager.h"
#include "runtime/os/scheduler.h"
#include "runtime/os/time_calls.h"
#include "tests/os/os_guest.h"

namespace {

using namespace os_test;
using Fiber::GuestFiberManager;

// Here the deterministic clock is left off, so time comes from the host and the virtual counter
// has to stay at 0, which both tests check. Memory and fibers are set up once for the suite, and
// the scheduler words are cleared before each test.
class OsRealTime : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Memory::Init(Memory::Config::WiiDefaults());
    InitializePersistentCpuContext();
    GuestFiberManager::Initialize();
  }
  void SetUp() override { ClearScheduler(); }
};

TEST_F(OsRealTime, OneIdlePassTakesSixteenForcedRetraces) {
  ASSERT_FALSE(DetClock::detail::g_enabled);
  const uint32_t d = MakeDefaultThreadCurrent(16);
  CpuContext* ctx = GetPersistentCpuContext();
  ctx->r[1] = 0x81000000;
  // One pass takes 16 of the 40 and leaves 24. The sleeper waits on the retrace queue, so that
  // pass also wakes it and the sleep returns.
  Fiber::g_viRetracePendingCount = 40;
  ctx->r[3] = kRetraceQueue;
  OSSleepThread_HLE_801aa9b8(ctx);
  EXPECT_EQ(Fiber::g_viRetracePendingCount.load(), 24u);
  EXPECT_EQ(State(d), Thread::kStateRunning);
  EXPECT_EQ(Memory::Read32(kCurrentThread), d);
  EXPECT_TRUE(QueueThreads(kRetraceQueue).empty());
  EXPECT_EQ(DetClock::Now(), 0u);  // the virtual counter is not consulted
}

TEST_F(OsRealTime, GetTimeReadsTheHostTimeBase) {
  CpuContext* ctx = GetPersistentCpuContext();
  OS__GetTime_HLE(ctx);
  const uint64_t first = (uint64_t(ctx->r[3]) << 32) | ctx->r[4];
  OS__GetTime_HLE(ctx);
  const uint64_t second = (uint64_t(ctx->r[3]) << 32) | ctx->r[4];
  EXPECT_GE(second, first);
  // The offset's upper word of 2 adds 2 * 2^32 ticks.
  Memory::Write32(kOsSystemTimeOffset, 2);
  Memory::Write32(kOsSystemTimeOffset + 4, 0);
  EXPECT_GE(OsHleInternal::ReadSystemTime(), second + (2ull << 32));
  EXPECT_EQ(DetClock::Now(), 0u);
}

}  // namespace
