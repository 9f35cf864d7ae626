// Guest threads on the deterministic clock: queue primitives, the scheduler
// and its idle loop, sleep and wake-up, suspension, sleep timers, contexts,
// interrupts and the time calls, with threads of the example guest. One
// process, one guest memory, the clock paced against a host clock that never
// sleeps. Tests that start the retrace clock come last (it never stops).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/core/abi_trampoline.h"
#include "runtime/core/contract.h"
#include "runtime/os/contexts.h"
#include "runtime/core/det_clock.h"
#include "runtime/os/guest_fiber_manager.h"
#include "runtime/os/interrupts.h"
#include "runtime/os/scheduler.h"
#include "runtime/os/sleep_timers.h"
#include "runtime/os/thread_queue.h"
#include "runtime/os/time_calls.h"
#include "runtime/video/vi_hle.h"
#include "tests/core/guest_child.h"
#include "tests/guest/example_guest_threads.h"
#include "tests/os/os_guest.h"

namespace {

using namespace os_test;
using namespace OsHleInternal;
using Fiber::GuestFiberManager;

// The tests call the OS replacements directly: they write thread and context records into guest
// memory, put arguments into the registers of one shared CpuContext, make the call, then read back
// records, registers and stderr. Threads that have to run get a fiber that enters example guest
// code or a host function registered under a guest address. SetUp clears the scheduler words,
// timers, parks and fibers, but the virtual clock and the once-only log messages carry on from
// test to test, so clock checks are relative to a value read first.
constexpr uint64_t kRetracePeriodTicks = 674973;  // 16666 us at 40.5 MHz

// Host time stands still and sleeping returns at once, so pacing the virtual clock against them
// adds no delay and no variation between runs.
int64_t FrozenHostNow() { return 0; }
void NoHostSleep(int64_t) {}

class OsThreads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Memory::Init(Memory::Config::WiiDefaults());
    InitializePersistentCpuContext();
    DetClock::Enable();
    DetClock::detail::SetHostClock({FrozenHostNow, NoHostSleep});
  }

  // Shutdown has to come first: Initialize on a running manager changes nothing, so fibers of the
  // previous test would stay in the table.
  void SetUp() override {
    GuestFiberManager::Shutdown();
    GuestFiberManager::Initialize();
    ClearScheduler();
    ZeroGuest(0x80013F00, 0x100);
    {
      // Timers and parks live in host tables that clearing guest memory does not reach. One left
      // behind could resume a thread record that the next test has built at the same address.
      std::lock_guard lock(gSleepTimerMutex);
      gSleepTimers.clear();
    }
    {
      std::lock_guard lock(gOutstandingParkMutex);
      gOutstandingParks.clear();
    }
    // Enabling interrupts also writes the state of the current context. ClearScheduler has already
    // zeroed that pointer, so this changes the host flag alone and not a record of the last test.
    OS__EnableInterrupts_801a65c0();
    ctx = GetPersistentCpuContext();
    *ctx = CpuContext{};
    ctx->r[1] = 0x81000000;
  }

  CpuContext* ctx = nullptr;
};

// ---------------------------------------------------------------------------
// Queue primitives
// ---------------------------------------------------------------------------

TEST_F(OsThreads, InsertByPriorityKeepsOrderAndMarksOnlyRunQueues) {
  struct Case {
    const char* name;
    uint32_t queue;
    std::vector<int32_t> before;
    int32_t inserted;
    size_t expectedPosition;
    uint32_t expectedBits;
  };
  // The odd address lies inside the run-queue array, but queues are 8 bytes apart, so + 4 is the
  // start of none and must set no pending bit.
  const Case cases[] = {
      {"behind equal priorities", kWaitQueue, {10, 16, 16, 20}, 16, 3, 0},
      {"front", kWaitQueue, {10, 16}, 3, 0, 0},
      {"empty wait queue", kWaitQueue, {}, 7, 0, 0},
      {"odd wait queue address", kRunQueue + 4, {}, 7, 0, 0},
      {"empty run queue", RunQueueOf(5), {}, 5, 0, 0x04000000},
      {"last run queue", RunQueueOf(31), {31}, 31, 1, 0x00000001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearScheduler();
    std::vector<uint32_t> expected;
    // The starting threads go in through the same function, in ascending priority, so their queue
    // order is simply the order of ThreadAt.
    for (size_t i = 0; i < c.before.size(); ++i) {
      MakeThread(ThreadAt(i), Thread::kStateWaiting, c.before[i]);
      InsertThreadIntoQueueByPriority(c.queue, ThreadAt(i), c.before[i]);
      expected.push_back(ThreadAt(i));
    }
    // Filling a run queue sets its pending bit, so the word is cleared to show what the tested
    // insert does alone. With 31 already queued, the bit still has to be set by an insert into a
    // queue that is not empty.
    Memory::Write32(kRunQueueBits, 0);
    const uint32_t t = ThreadAt(20);
    MakeThread(t, Thread::kStateWaiting, c.inserted);
    InsertThreadIntoQueueByPriority(c.queue, t, c.inserted);
    // Among 10, 16, 16, 20 a new 16 lands at position 3, behind both equals, which keeps equal
    // priorities first come, first served.
    expected.insert(expected.begin() + c.expectedPosition, t);
    EXPECT_EQ(QueueThreads(c.queue), expected);
    EXPECT_EQ(Memory::Read32(t + Thread::kQueue), c.queue);
    // The bit for priority p is 0x80000000 >> p: 5 gives 0x04000000 and 31 gives 0x00000001. Wait
    // queues have no bit.
    EXPECT_EQ(Memory::Read32(kRunQueueBits), c.expectedBits);
    // Inserting alone does not ask for a reschedule; waking a thread does, as the wake-up tests
    // show.
    EXPECT_EQ(Memory::Read32(kRunQueueHint), 0u);
  }
}

TEST_F(OsThreads, RemoveUnlinksAndRepairsThePendingBit) {
  struct Case {
    const char* name;
    int threads;
    int removed;
    uint32_t expectedBits;
  };
  // The pending bit may be cleared only when the last thread leaves. Removing the head, the tail
  // or a middle thread also has to repair different links, which QueueThreads checks in both
  // directions.
  const Case cases[] = {{"only thread", 1, 0, 0}, {"head of two", 2, 0, 0x04000000}, {"tail of two", 2, 1, 0x04000000},
                        {"middle of three", 3, 1, 0x04000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearScheduler();
    std::vector<uint32_t> rest;
    for (int i = 0; i < c.threads; ++i) {
      MakeThread(ThreadAt(i), Thread::kStateReady, 5);
      InsertThreadIntoQueueByPriority(RunQueueOf(5), ThreadAt(i), 5);
      if (i != c.removed) rest.push_back(ThreadAt(i));
    }
    const uint32_t t = ThreadAt(c.removed);
    RemoveThreadFromQueue(t);
    EXPECT_EQ(QueueThreads(RunQueueOf(5)), rest);
    EXPECT_EQ(Memory::Read32(kRunQueueBits), c.expectedBits);
    EXPECT_EQ(Memory::Read32(t + Thread::kQueue), 0u);
    EXPECT_EQ(Memory::Read32(t + Thread::kLinkNext), 0u);
    EXPECT_EQ(Memory::Read32(t + Thread::kLinkPrev), 0u);
  }
  // On no queue: nothing changes.
  MakeThread(ThreadAt(9), Thread::kStateRunning, 5);
  // The thread's queue word is 0, and that word decides whether it is linked at all. The made-up
  // link would be overwritten, or followed to a bad address, if removal went by the links instead.
  Memory::Write32(ThreadAt(9) + Thread::kLinkNext, 0x1234);
  RemoveThreadFromQueue(ThreadAt(9));
  EXPECT_EQ(Memory::Read32(ThreadAt(9) + Thread::kLinkNext), 0x1234u);
}

TEST_F(OsThreads, EffectivePriorityTakesTheFirstWaiterOfEachOwnedMutex) {
  const uint32_t owner = ThreadAt(0), m1 = 0x80510000, m2 = 0x80510020;
  MakeThread(owner, Thread::kStateReady, 20);
  // m2 lies 0x20 behind m1, so 0x40 bytes clear both mutexes.
  ZeroGuest(m1, 0x40);
  EXPECT_EQ(ComputeThreadEffectivePriority(owner), 20);
  // The owner's list of held mutexes runs from its queueMutex head to m1 and then through the
  // mutex link to m2.
  Memory::Write32(owner + Thread::kQueueMutexHead, m1);
  Memory::Write32(m1 + Mutex::kLinkNext, m2);
  EXPECT_EQ(ComputeThreadEffectivePriority(owner), 20);  // mutexes without waiters
  MakeThread(ThreadAt(1), Thread::kStateWaiting, 12);
  MakeThread(ThreadAt(2), Thread::kStateWaiting, 25);
  MakeThread(ThreadAt(3), Thread::kStateWaiting, 8);  // second in line: does not count
  // A mutex begins with its queue of waiters, so its address serves as the queue address.
  InsertThreadIntoQueueByPriority(m1, ThreadAt(2), 25);
  InsertThreadIntoQueueByPriority(m2, ThreadAt(1), 12);
  // Linked by hand behind the 25, against priority order. The function relies on queues being
  // sorted and reads just the head of each, so the result is the smallest of 20, 25 and 12, and
  // the 8 is not seen.
  Memory::Write32(ThreadAt(2) + Thread::kLinkNext, ThreadAt(3));
  EXPECT_EQ(ComputeThreadEffectivePriority(owner), 12);
}

// ---------------------------------------------------------------------------
// Wake-up
// ---------------------------------------------------------------------------

TEST_F(OsThreads, WakeupReadiesInQueueOrderOnClampedRunQueues) {
  const int32_t priorities[] = {12, 10, 12, 40, -3};
  // Sorting on the way in makes the wait queue -3, 10, 11, 12, 12, 40 once the dead thread has
  // joined it. Threads 0 and 2 share priority 12 and have to keep their order on the run queue.
  for (int i = 0; i < 5; ++i) {
    MakeThread(ThreadAt(i), Thread::kStateWaiting, priorities[i]);
    InsertThreadIntoQueueByPriority(kWaitQueue, ThreadAt(i), priorities[i]);
  }
  MakeThread(ThreadAt(5), Thread::kStateMoribund, 11);  // dead: only unlinked
  InsertThreadIntoQueueByPriority(kWaitQueue, ThreadAt(5), 11);
  // A marker: this entry point takes its queue as a parameter and must leave the guest's r3 alone.
  ctx->r[3] = 0xCAFE;
  OS_HLE_WakeupThreadNoReschedule(ctx, kWaitQueue);
  EXPECT_EQ(ctx->r[3], 0xCAFEu);
  EXPECT_TRUE(QueueThreads(kWaitQueue).empty());
  EXPECT_EQ(QueueThreads(RunQueueOf(10)), std::vector<uint32_t>{ThreadAt(1)});
  EXPECT_EQ(QueueThreads(RunQueueOf(12)), (std::vector<uint32_t>{ThreadAt(0), ThreadAt(2)}));
  EXPECT_EQ(QueueThreads(RunQueueOf(31)), std::vector<uint32_t>{ThreadAt(3)});
  EXPECT_EQ(QueueThreads(RunQueueOf(0)), std::vector<uint32_t>{ThreadAt(4)});
  EXPECT_EQ(Priority(ThreadAt(3)), 40);  // the fields keep their values
  EXPECT_EQ(Priority(ThreadAt(4)), -3);
  // The four bits belong to run queues 0, 10, 12 and 31. Priority -3 was clamped to 0 and 40 to
  // 31.
  EXPECT_EQ(Memory::Read32(kRunQueueBits), 0x80000000u | 0x00200000u | 0x00080000u | 0x00000001u);
  // The caller chose not to reschedule, so the wake-up leaves this word set as a note that a
  // reschedule is due.
  EXPECT_EQ(Memory::Read32(kRunQueueHint), 1u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(State(ThreadAt(i)), Thread::kStateReady);
  EXPECT_EQ(State(ThreadAt(5)), Thread::kStateMoribund);
  EXPECT_EQ(Memory::Read32(ThreadAt(5) + Thread::kQueue), 0u);
}

TEST_F(OsThreads, WakeupWithReschedulingRunsTheHighestWokenThread) {
  using namespace ExampleThreads;
  const uint32_t d = MakeDefaultThreadCurrent(16);
  const uint32_t p = ThreadAt(0), a = ThreadAt(1), b = ThreadAt(2);
  MakeThread(p, Thread::kStateWaiting, 10);
  MakeThread(a, Thread::kStateWaiting, 12);
  MakeThread(b, Thread::kStateWaiting, 12);
  for (uint32_t t : {a, p, b}) InsertThreadIntoQueueByPriority(kWaitQueue, t, Priority(t));
  // Only p needs a fiber. It outranks the default thread and is the one switched to, while a and b
  // just stay on their run queue.
  ASSERT_TRUE(GuestFiberManager::CreateGuestFiber(p, kThreadEntry, 1, 0x80700000));
  ctx->r[3] = kWaitQueue;
  OSWakeupThread_HLE_801aaaa4(ctx);
  EXPECT_EQ(Memory::Read32(kEntrySeen + 16), p);  // ran as the current thread
  EXPECT_EQ(State(p), Thread::kStateMoribund);
  EXPECT_EQ(QueueThreads(RunQueueOf(12)), (std::vector<uint32_t>{a, b}));
  // The default thread was put on its run queue when p took over. When p ends, the host code goes
  // on from there, but the guest record stays ready until a later selection.
  EXPECT_EQ(QueueThreads(RunQueueOf(16)), std::vector<uint32_t>{d});
  EXPECT_TRUE(OS_HLE_InterruptsEnabled());
}

TEST_F(OsThreads, WakeupStopsAfter256Threads) {
  constexpr uint32_t kArea = 0x80600000;
  // Records are packed Thread::kSize apart in an area of their own, since 300 of them at the usual
  // 0x400 spacing would run on for 0x4B000 bytes.
  for (uint32_t i = 0; i < 300; ++i) {
    const uint32_t t = kArea + i * Thread::kSize;
    MakeThread(t, Thread::kStateWaiting, 20);
    InsertThreadIntoQueueByPriority(kWaitQueue, t, 20);
  }
  testing::internal::CaptureStderr();
  OS_HLE_WakeupThreadNoReschedule(ctx, kWaitQueue);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[os] OSWakeupThread: hit safety limit, possible queue cycle at 0x80500000\n"), std::string::npos);
  // The wake-up loop stops after 256 threads, so a queue linked into a circle cannot hang it. Here
  // 300 - 256 = 44 threads stay queued, starting with number 256, and the queue is still well
  // linked.
  EXPECT_EQ(QueueThreads(RunQueueOf(20)).size(), 256u);
  const auto left = QueueThreads(kWaitQueue);
  ASSERT_EQ(left.size(), 44u);
  EXPECT_EQ(left.front(), kArea + 256 * Thread::kSize);
}

// ---------------------------------------------------------------------------
// Scheduler
// ---------------------------------------------------------------------------

TEST_F(OsThreads, SchedulerKeepsTheRunningThreadAgainstEqualOrLowerPriorities) {
  const uint32_t d = MakeDefaultThreadCurrent(16);
  MakeThread(ThreadAt(0), Thread::kStateReady, 16);
  MakeThread(ThreadAt(1), Thread::kStateReady, 20);
  InsertThreadIntoQueueByPriority(RunQueueOf(16), ThreadAt(0), 16);
  InsertThreadIntoQueueByPriority(RunQueueOf(20), ThreadAt(1), 20);
  // r3 is the yield flag. With 0 the running thread gives way only to a strictly better priority,
  // so neither the equal 16 nor the 20 takes over.
  ctx->r[3] = 0;
  SelectThread_801a9c08(ctx);
  EXPECT_EQ(ctx->r[3], 0u);
  EXPECT_EQ(State(d), Thread::kStateRunning);
  EXPECT_EQ(Memory::Read32(kCurrentThread), d);
  EXPECT_EQ(QueueThreads(RunQueueOf(16)), std::vector<uint32_t>{ThreadAt(0)});
}

TEST_F(OsThreads, YieldWithNoOtherThreadReselectsTheCaller) {
  const uint32_t d = MakeDefaultThreadCurrent(16);
  // r14 to r31 belong to the caller under the PowerPC calling convention, so a trip through the
  // scheduler has to bring them back. Each gets a different value; r31, for instance, holds 0x1400
  // + 31 = 0x141F.
  for (int n = 14; n < 32; ++n) ctx->r[n] = 0x1400 + n;
  // A yield puts the caller itself onto its run queue and then takes the best queued thread, which
  // here is the caller again. Its bit and queue entry have to be gone afterwards.
  ctx->r[3] = 1;
  SelectThread_801a9c08(ctx);
  EXPECT_EQ(State(d), Thread::kStateRunning);
  EXPECT_EQ(Memory::Read32(kCurrentThread), d);
  EXPECT_EQ(Memory::Read32(kCurrentContext), d);
  EXPECT_EQ(Memory::Read32(kRunQueueBits), 0u);
  EXPECT_TRUE(QueueThreads(RunQueueOf(16)).empty());
  EXPECT_TRUE(GuestFiberManager::HasFiber(d));  // adopted onto the running flow
  EXPECT_EQ(GuestFiberManager::s_currentGuestThread, d);
  for (int n = 14; n < 32; ++n) EXPECT_EQ(ctx->r[n], 0x1400u + n);
  // The context save ran on the thread's own context (interrupt bit was clear).
  EXPECT_EQ(Memory::Read32(d + Context::kGpr + 4 * 31), 0x141Fu);
}

TEST_F(OsThreads, DisabledSchedulerOnlyServicesSleepTimers) {
  const uint32_t d = MakeDefaultThreadCurrent(16);
  const uint32_t parked = ThreadAt(0);
  MakeThread(parked, Thread::kStateReady, 20, 1);
  // Zero ticks make the timer due at once, and the suspend count of 1 makes the thread look
  // parked, so servicing it has something to resume.
  ScheduleSleepTimer(parked, 0);
  // A nonzero count means that scheduling is disabled. The call must still run due timers, then
  // return 0 without choosing a thread, even for a yield.
  Memory::Write32(kReschedule, 1);
  ctx->r[3] = 1;
  SelectThread_801a9c08(ctx);
  EXPECT_EQ(ctx->r[3], 0u);
  EXPECT_EQ(Suspend(parked), 0);  // the due timer resumed it
  EXPECT_EQ(QueueThreads(RunQueueOf(20)), std::vector<uint32_t>{parked});
  EXPECT_EQ(State(d), Thread::kStateRunning);
  EXPECT_EQ(Memory::Read32(kCurrentThread), d);
  // The function left before the step that adopts the caller onto a fiber.
  EXPECT_FALSE(GuestFiberManager::HasFiber(d));
}

TEST_F(OsThreads, NoCurrentThreadOrForeignContextReturnsAtOnce) {
  MakeThread(ThreadAt(0), Thread::kStateReady, 5);
  InsertThreadIntoQueueByPriority(RunQueueOf(5), ThreadAt(0), 5);
  // SetUp left no current thread, so there is nothing to save and no switch, although a ready
  // thread of priority 5 is waiting.
  ctx->r[3] = 1;
  SelectThread_801a9c08(ctx);
  EXPECT_EQ(ctx->r[3], 0u);
  EXPECT_EQ(QueueThreads(RunQueueOf(5)), std::vector<uint32_t>{ThreadAt(0)});
  MakeDefaultThreadCurrent(16);
  Memory::Write32(kCurrentContext, kIdleContext);  // a callback's context is current
  // r3 is still 0 from the first call, but 5 outranks 16, so a switch would happen if the current
  // context were the thread's own. It is the idle context instead, which stops it.
  SelectThread_801a9c08(ctx);
  EXPECT_EQ(State(kDefaultThread), Thread::kStateRunning);
  EXPECT_EQ(QueueThreads(RunQueueOf(5)), std::vector<uint32_t>{ThreadAt(0)});
}

// What the scheduler cannot use it reports and goes past: a run-queue bit with
// an empty queue, a switch callback nothing registered, a context whose mode
// flags cannot be read. The next thread still runs.
TEST_F(OsThreads, SchedulerReportsAndGoesPastWhatItCannotUse) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string line;
    std::function<void()> check;  // the next thread ran
  };
  const auto reselected = [] {
    EXPECT_EQ(Memory::Read32(kCurrentThread), kDefaultThread);
    EXPECT_EQ(State(kDefaultThread), Thread::kStateRunning);
  };
  const Case cases[] = {
      {"pending bit without a thread",
       [] {
         MakeDefaultThreadCurrent(16);
         // Priority 5 outranks the caller, so the scheduler tries this queue first. It finds it
         // empty, has to clear the bit and then goes on to the caller; a bit left set would send
         // it back to the empty queue.
         Memory::Write32(kRunQueueBits, Memory::Read32(kRunQueueBits) | RunQueueBit(5));
       },
       "[os] SelectThread: ERROR - pending bit set but no thread in queue!\n",
       [&] {
         reselected();
         EXPECT_EQ(Memory::Read32(kRunQueueBits) & RunQueueBit(5), 0u);
       }},
      {"unregistered switch callback",
       [] {
         MakeDefaultThreadCurrent(16);
         Memory::Write32(kSwitchThreadCallback, 0x80499990);
       },
       "[os] __OSThreadInit: switchThreadCallback 0x80499990 not registered; skipping\n", reselected},
      {"mode flags out of reach",
       [] {
         // The thread record ends in low memory; its context's mode flags lie below it, unmapped.
         const uint32_t t = 0x80000000u - 500;
         // 0x80000000 - 500 is 0x7FFFFE0C. The mode flags lie 0x1A2 further on at 0x7FFFFFAE, the
         // address in the expected message and still below the mapped range.
         Memory::Write16(t + Thread::kState, Thread::kStateReady);
         Memory::Write32(kCurrentThread, t);
         Memory::Write32(kCurrentContext, t);
         MakeThread(ThreadAt(0), Thread::kStateReady, 5);
         InsertThreadIntoQueueByPriority(RunQueueOf(5), ThreadAt(0), 5);
         ASSERT_TRUE(GuestFiberManager::CreateGuestFiber(ThreadAt(0), ExampleThreads::kThreadEntry, 7, 0x80700000));
       },
       "[os] SelectThread: failed to read mode flags @0x7fffffae\n",
       [] { EXPECT_EQ(Memory::Read32(ExampleThreads::kEntrySeen + 16), ThreadAt(0)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs fresh fibers and scheduler words. This has to run before arrange, since it
    // would clear whatever arrange wrote.
    SetUp();
    c.arrange();
    ctx->r[3] = 1;
    testing::internal::CaptureStderr();
    SelectThread_801a9c08(ctx);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    c.check();
  }
}

// A higher-priority thread with a fiber of its own preempts the caller; its
// entry returns, it finishes in guest memory and wakes its joiners.
TEST_F(OsThreads, PreemptingThreadRunsOnItsOwnFiberAndFinishes) {
  using namespace ExampleThreads;
  const uint32_t d = MakeDefaultThreadCurrent(16);
  const uint32_t p = ThreadAt(0), joiner = ThreadAt(1), suspendedJoiner = ThreadAt(2);
  MakeThread(p, Thread::kStateReady, 15);
  // Offsets 4, 8 and 52 are r1, r2 and r13 in the thread's saved context. The saved r1 differs
  // from the stack given to CreateGuestFiber below, and the entry has to see 0x80710000: the guest
  // record wins over the argument.
  Memory::Write32(p + Context::kGpr + 4, 0x80710000);
  Memory::Write32(p + Context::kGpr + 8, 0x80222222);
  Memory::Write32(p + Context::kGpr + 52, 0x80131313);
  InsertThreadIntoQueueByPriority(RunQueueOf(15), p, 15);
  MakeThread(joiner, Thread::kStateWaiting, 20);
  MakeThread(suspendedJoiner, Thread::kStateWaiting, 21, 1);
  // The join queue is embedded in the thread record, so the address of its head word is the queue
  // address.
  InsertThreadIntoQueueByPriority(p + Thread::kQueueJoinHead, joiner, 20);
  InsertThreadIntoQueueByPriority(p + Thread::kQueueJoinHead, suspendedJoiner, 21);
  // A stale exit value that finishing has to replace with 0.
  Memory::Write32(p + Thread::kVal, 0x77);
  Memory::Write32(kSwitchThreadCallback, kSwitchCallback);
  ASSERT_TRUE(GuestFiberManager::CreateGuestFiber(p, kThreadEntry, 7, 0x80700000));
  for (int n = 14; n < 32; ++n) ctx->r[n] = 0x1400 + n;

  ctx->r[3] = 0;
  SelectThread_801a9c08(ctx);

  // The entry ran with the argument and the thread's own stack and anchors.
  EXPECT_EQ(Memory::Read32(kEntrySeen + 0), 7u);
  EXPECT_EQ(Memory::Read32(kEntrySeen + 4), 0x80710000u);
  EXPECT_EQ(Memory::Read32(kEntrySeen + 8), 0x80222222u);
  EXPECT_EQ(Memory::Read32(kEntrySeen + 12), 0x80131313u);
  EXPECT_EQ(Memory::Read32(kEntrySeen + 16), p);
  // The callback counts its calls and records its two arguments. It ran once for this preemption,
  // with the old thread first and the new one second.
  EXPECT_EQ(Memory::Read32(kSwitchLog), 1u);
  EXPECT_EQ(Memory::Read32(kSwitchLog + 4), d);
  EXPECT_EQ(Memory::Read32(kSwitchLog + 8), p);
  // Finished: joinable, exit value cleared, joiners off the join queue.
  EXPECT_EQ(State(p), Thread::kStateMoribund);
  EXPECT_EQ(Memory::Read32(p + Thread::kVal), 0u);
  EXPECT_TRUE(GuestFiberManager::IsTerminated(p));
  EXPECT_TRUE(GuestFiberManager::HasFiber(p));
  EXPECT_TRUE(QueueThreads(p + Thread::kQueueJoinHead).empty());
  EXPECT_EQ(QueueThreads(RunQueueOf(20)), std::vector<uint32_t>{joiner});
  // The suspended joiner leaves the join queue and becomes ready, but goes onto no run queue; a
  // later resume has to put it there.
  EXPECT_EQ(State(suspendedJoiner), Thread::kStateReady);
  EXPECT_EQ(Memory::Read32(suspendedJoiner + Thread::kQueue), 0u);
  EXPECT_EQ(Memory::Read32(kRunQueueHint), 1u);
  EXPECT_EQ(Memory::Read32(kCurrentThread), 0u);
  EXPECT_EQ(Memory::Read32(kCurrentContext), 0u);
  // The caller was preempted onto its run queue; the scheduler did not make it
  // current again, so its registers are those it switched away with.
  EXPECT_EQ(State(d), Thread::kStateReady);
  EXPECT_EQ(QueueThreads(RunQueueOf(16)), std::vector<uint32_t>{d});
  EXPECT_EQ(GuestFiberManager::s_currentGuestThread, 0u);
  for (int n = 14; n < 32; ++n) EXPECT_EQ(ctx->r[n], 0x1400u + n);
  EXPECT_EQ(ctx->r[1], 0x81000000u);
}

// ---------------------------------------------------------------------------
// Suspension
// ---------------------------------------------------------------------------

TEST_F(OsThreads, SuspendAndResumeCount) {
  MakeDefaultThreadCurrent(16);
  const uint32_t r = ThreadAt(0);
  MakeThread(r, Thread::kStateReady, 20);
  InsertThreadIntoQueueByPriority(RunQueueOf(20), r, 20);
  // Both functions take the thread in r3 and return the previous suspend count there. The cast
  // matters for the negative count below.
  auto call = [&](void (*fn)(CpuContext*), uint32_t t) {
    ctx->r[3] = t;
    fn(ctx);
    return static_cast<int32_t>(ctx->r[3]);
  };
  // The count goes 0, 1, 2 and back to 1, 0. The thread leaves its run queue at the first suspend
  // and returns only when the count reaches 0 again, so the first resume, which returns 2, does
  // not queue it.
  EXPECT_EQ(call(OSSuspendThread_HLE_801aa6a8, r), 0);
  EXPECT_TRUE(QueueThreads(RunQueueOf(20)).empty());
  EXPECT_EQ(call(OSSuspendThread_HLE_801aa6a8, r), 1);
  EXPECT_EQ(call(OSResumeThread_HLE_801aa58c, r), 2);
  EXPECT_TRUE(QueueThreads(RunQueueOf(20)).empty());
  EXPECT_EQ(call(OSResumeThread_HLE_801aa58c, r), 1);
  EXPECT_EQ(QueueThreads(RunQueueOf(20)), std::vector<uint32_t>{r});
  EXPECT_EQ(Suspend(r), 0);
  EXPECT_EQ(State(kDefaultThread), Thread::kStateRunning);  // 16 keeps the processor against 20

  // Resuming a thread that is not suspended must not drive the count below zero. A count that is
  // already negative is returned as it was, -2, and then set to 0.
  EXPECT_EQ(call(OSResumeThread_HLE_801aa58c, r), 0);
  EXPECT_EQ(Suspend(r), 0);
  Memory::Write32(r + Thread::kSuspend, static_cast<uint32_t>(-2));
  EXPECT_EQ(call(OSResumeThread_HLE_801aa58c, r), -2);
  EXPECT_EQ(Suspend(r), 0);
}

TEST_F(OsThreads, SuspendedWaiterStandsBehindEveryWaiterUntilResumed) {
  MakeDefaultThreadCurrent(16);
  const uint32_t w = ThreadAt(0), other = ThreadAt(1);
  MakeThread(w, Thread::kStateWaiting, 10);
  MakeThread(other, Thread::kStateWaiting, 31);
  InsertThreadIntoQueueByPriority(kWaitQueue, w, 10);
  InsertThreadIntoQueueByPriority(kWaitQueue, other, 31);
  ctx->r[3] = w;
  OSSuspendThread_HLE_801aa6a8(ctx);
  // 32 is one below the lowest ordinary priority, so the suspended thread falls behind even a
  // waiter at 31 and cannot be the next one woken while others wait. Resuming brings back 10 and
  // sorts it to the front again.
  EXPECT_EQ(Priority(w), 32);
  EXPECT_EQ(QueueThreads(kWaitQueue), (std::vector<uint32_t>{other, w}));
  ctx->r[3] = w;
  OSResumeThread_HLE_801aa58c(ctx);
  EXPECT_EQ(Priority(w), 10);
  EXPECT_EQ(QueueThreads(kWaitQueue), (std::vector<uint32_t>{w, other}));
  EXPECT_EQ(State(w), Thread::kStateWaiting);
}

// A ready thread whose priority lies outside 0..31 is resumed onto the nearest
// run queue and keeps its priority.
TEST_F(OsThreads, ResumeClampsTheRunQueueIndex) {
  // At -5 the default thread outranks every priority used below, even -1, so nothing here hands
  // the processor to the other thread, which has no fiber.
  MakeDefaultThreadCurrent(-5);
  const uint32_t low = ThreadAt(0);
  MakeThread(low, Thread::kStateReady, 45, 1);
  ctx->r[3] = low;
  OSResumeThread_HLE_801aa58c(ctx);
  EXPECT_EQ(QueueThreads(RunQueueOf(31)), std::vector<uint32_t>{low});
  EXPECT_EQ(Priority(low), 45);
  EXPECT_EQ(Memory::Read32(kRunQueueBits), 1u);
  // SetThreadEffectivePriority too.
  EXPECT_EQ(SetThreadEffectivePriority(low, 33), 0u);
  EXPECT_EQ(QueueThreads(RunQueueOf(31)), std::vector<uint32_t>{low});
  EXPECT_EQ(Priority(low), 33);
  EXPECT_EQ(SetThreadEffectivePriority(low, -1), 0u);
  EXPECT_EQ(QueueThreads(RunQueueOf(0)), std::vector<uint32_t>{low});
  EXPECT_EQ(Memory::Read32(kRunQueueBits), 0x80000000u);
}

// ---------------------------------------------------------------------------
// Sleep timers
// ---------------------------------------------------------------------------

SleepClock::time_point DeadlineOf(uint32_t thread) {
  // Takes the timer lock itself, so callers read the deadline before they lock the table.
  std::lock_guard lock(gSleepTimerMutex);
  for (const auto& e : gSleepTimers)
    if (e.thread == thread) return e.deadline;
  // The earliest time point stands for no timer, so an absent one fails the deadline comparisons.
  return SleepClock::time_point::min();
}

TEST_F(OsThreads, TimerDeadlinesAndSaturation) {
  const uint32_t t = ThreadAt(0);
  // Counts past the clock's range saturate instead of falling due at once.
  const uint64_t cases[] = {0, 81, 1, 40500000, 373546567492618420ull, 373546567492618421ull, ~0ull};
  // At 40.5 MHz a tick is 2000 / 81 ns, so 81 ticks are exactly 2000 ns. A signed 64-bit
  // nanosecond count holds at most 373546567492618420 ticks; one tick more has to give the latest
  // time point instead of wrapping into the past.
  for (uint64_t ticks : cases) {
    SCOPED_TRACE(ticks);
    const auto now = SleepTimerNow();
    ScheduleSleepTimer(t, ticks);
    if (ticks > 373546567492618420ull) EXPECT_EQ(DeadlineOf(t), SleepClock::time_point::max());
    else EXPECT_EQ((DeadlineOf(t) - now).count(), ticks == 0 ? 0 : DetClock::TicksToNanoseconds(ticks));
    std::lock_guard lock(gSleepTimerMutex);
    EXPECT_EQ(gSleepTimers.size(), 1u);  // re-arming replaces
  }
  // The sum can overflow as well as the conversion: 10 ns before the end of the range, another
  // 2000 ns has to stop at the end.
  EXPECT_EQ(SleepTimerDeadline(SleepClock::time_point::max() - std::chrono::nanoseconds(10), 81),
            SleepClock::time_point::max());
  ScheduleSleepTimer(t, 81);
  EXPECT_EQ((DeadlineOf(t) - SleepTimerNow()).count(), 2000);
  ScheduleSleepTimer(t, ~0ull);
  // A saturated deadline never falls due.
  MakeThread(t, Thread::kStateReady, 20, 1);
  EXPECT_FALSE(ProcessSleepTimers(ctx));
  EXPECT_TRUE(SleepTimerIsPending(t));
  EXPECT_NE(NextSleepTimerTicks(), ~0ull);
}

TEST_F(OsThreads, SixtyFourTimersPerCall) {
  // All 70 timers are due at once. Since the threads are still running, servicing a timer moves it
  // on by 2 ms instead of resuming the thread, so handled entries drop out of the due count but
  // stay in the table.
  for (uint32_t i = 0; i < 70; ++i) {
    MakeThread(ThreadAt(i), Thread::kStateRunning, 20);  // not parked yet: re-armed 2 ms on
    ScheduleSleepTimer(ThreadAt(i), 0);
  }
  auto dueCount = [] {
    const auto now = SleepTimerNow();
    std::lock_guard lock(gSleepTimerMutex);
    return std::count_if(gSleepTimers.begin(), gSleepTimers.end(), [&](const auto& e) { return e.deadline <= now; });
  };
  EXPECT_TRUE(ProcessSleepTimers(ctx));
  // The first call handles 64 and leaves 70 - 64 = 6 due; the second handles those 6. The limit
  // keeps one call short however many timers fall due together.
  EXPECT_EQ(dueCount(), 6);
  EXPECT_EQ(DeadlineOf(ThreadAt(0)) - SleepTimerNow(), std::chrono::milliseconds(2));
  EXPECT_TRUE(ProcessSleepTimers(ctx));
  EXPECT_EQ(dueCount(), 0);
  std::lock_guard lock(gSleepTimerMutex);
  EXPECT_EQ(gSleepTimers.size(), 70u);
}

TEST_F(OsThreads, SleepTicksParksUntilTheTimer) {
  const uint32_t d = MakeDefaultThreadCurrent(16);
  for (uint64_t ticks : {0ull, 81ull, 200000ull}) {
    SCOPED_TRACE(ticks);
    const uint64_t start = DetClock::Now();
    // Deadlines are kept in nanoseconds, so the expected wake-up goes through the same conversion
    // and then to the first tick that reaches it. The idle loop moves the virtual clock there
    // instead of waiting in real time.
    const uint64_t due = DetClock::TicksAtOrAfter(SleepTimerDeadline(DetClock::NowTimePoint(), ticks));
    ctx->r[3] = uint32_t(ticks >> 32);
    ctx->r[4] = uint32_t(ticks);
    ctx->r[31] = 0x31;
    OS__SleepTicks_HLE_801aaca8(ctx);
    // The maximum covers the zero-tick sleep, whose deadline is not after the start; the clock may
    // stand still but not go back.
    EXPECT_EQ(DetClock::Now(), std::max(start, due));
    EXPECT_LE(DetClock::Now() - start, ticks);
    EXPECT_EQ(State(d), Thread::kStateRunning);
    EXPECT_EQ(Suspend(d), 0);
    EXPECT_EQ(Memory::Read32(kCurrentThread), d);
    // Both entries have to go. A timer left behind could fire later on a running thread, and a
    // park left behind would keep the thread on the reconciler's watch.
    EXPECT_FALSE(SleepTimerIsPending(d));
    EXPECT_EQ(gOutstandingParks.count(d), 0u);
    EXPECT_EQ(ctx->r[31], 0x31u);
  }
}

TEST_F(OsThreads, SleepTicksWithTheSchedulerDisabledDoesNotPark) {
  const uint32_t d = MakeDefaultThreadCurrent(16);
  // With scheduling disabled nobody else could run, so parking the caller would strand it. It
  // returns at once with no timer armed and no suspend count, and two calls give a single report.
  Memory::Write32(kReschedule, 2);
  ctx->r[3] = 0;
  ctx->r[4] = 81;
  testing::internal::CaptureStderr();
  OS__SleepTicks_HLE_801aaca8(ctx);
  OS__SleepTicks_HLE_801aaca8(ctx);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[os] OSSleepTicks: thread 0x8025b490 cannot park (scheduler nesting 2); busy-returning so the "
                 "caller retries.\n");
  EXPECT_FALSE(SleepTimerIsPending(d));
  EXPECT_EQ(Suspend(d), 0);
  EXPECT_EQ(State(d), Thread::kStateRunning);
}

// A park whose timer went missing: the idle loop runs passes of one virtual
// millisecond each until the reconciler has seen the thread parked without a
// timer for 100 ms.
TEST_F(OsThreads, ReconcilerResumesALostSleeperAfter100ms) {
  const uint32_t d = MakeDefaultThreadCurrent(16);
  const uint64_t start = DetClock::Now();
  // Records a park without arming a timer, then the thread suspends itself. No other thread is
  // ready and no wake-up is on its way, so the reconciler is what brings it back.
  MarkParkOutstanding(d);
  ctx->r[3] = d;
  testing::internal::CaptureStderr();
  OSSuspendThread_HLE_801aa6a8(ctx);
  const std::string err = testing::internal::GetCapturedStderr();
  const uint64_t elapsed = DetClock::Now() - start;
  // A millisecond is 40500 ticks at 40.5 MHz, so whole passes leave no remainder. The bounds ask
  // for at least 100 passes and allow 60 more before the lost sleeper has to be noticed.
  EXPECT_EQ(elapsed % 40500, 0u);
  EXPECT_GE(elapsed, 100u * 40500);
  EXPECT_LE(elapsed, 160u * 40500);
  EXPECT_NE(err.find("[os] reconciler: thread 0x8025b490 park-shaped with no pending wake timer for 100ms; "
                     "resuming lost sleeper\n"),
            std::string::npos);
  EXPECT_EQ(State(d), Thread::kStateRunning);
  EXPECT_EQ(Suspend(d), 0);
  EXPECT_EQ(gOutstandingParks.count(d), 0u);
}

// ---------------------------------------------------------------------------
// Sleep that cannot block
// ---------------------------------------------------------------------------

TEST_F(OsThreads, SleepWithTheSchedulerDisabledReportsOncePerQueue) {
  const uint32_t d = MakeDefaultThreadCurrent(16);
  Memory::Write32(kReschedule, 2);
  testing::internal::CaptureStderr();
  // Guest code may retry in a tight loop, so three refused sleeps on one queue give one message.
  for (int i = 0; i < 3; ++i) {
    ctx->r[3] = kWaitQueue;
    OSSleepThread_HLE_801aa9b8(ctx);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[os] OSSleepThread: thread 0x8025b490 tried to block on wait queue 0x80500000 but the scheduler could not "
            "switch away (OSDisableScheduler nesting count 2). Not parking - the caller retries instead of corrupting "
            "the wait queue.\n");
  // The refused thread must not stay linked: it is still running, and a later wake-up of this
  // queue would make it ready a second time.
  EXPECT_TRUE(QueueThreads(kWaitQueue).empty());
  EXPECT_EQ(State(d), Thread::kStateRunning);
  EXPECT_EQ(Memory::Read32(d + Thread::kQueue), 0u);
}

// The count is the SDK's signed word: an unbalanced enable leaves it negative.
TEST_F(OsThreads, UnparkableSleepPrintsTheNestingCountSigned) {
  MakeDefaultThreadCurrent(16);
  Memory::Write32(kReschedule, 0xFFFFFFFF);
  // A queue address of its own is needed because the report comes once per queue and kWaitQueue
  // has already used its turn in this process.
  const uint32_t queue = kWaitQueue + 0x100;
  ZeroGuest(queue, 8);
  testing::internal::CaptureStderr();
  ctx->r[3] = queue;
  OSSleepThread_HLE_801aa9b8(ctx);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("wait queue 0x80500100 but the scheduler could not switch away (OSDisableScheduler nesting "
                     "count -1). Not parking"),
            std::string::npos)
      << err;
  EXPECT_TRUE(QueueThreads(queue).empty());
}

TEST_F(OsThreads, SleepWithoutCurrentThreadAdoptsTheDefaultThread) {
  // The disabled scheduler makes the sleep return after the adoption. Otherwise the only thread
  // would block on a queue that nobody wakes.
  Memory::Write32(kReschedule, 1);
  testing::internal::CaptureStderr();
  ctx->r[3] = kWaitQueue;
  Memory::Write32(kCurrentContext, 0);
  OSSleepThread_HLE_801aa9b8(ctx);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[os] OSSleepThread: registering default thread 0x8025b490 as fiber\n"), std::string::npos);
  EXPECT_EQ(Memory::Read32(kCurrentThread), kDefaultThread);
  EXPECT_EQ(Memory::Read32(kCurrentContext), kDefaultThread);
  EXPECT_TRUE(GuestFiberManager::HasFiber(kDefaultThread));
  EXPECT_TRUE(QueueThreads(kWaitQueue).empty());
}

// ---------------------------------------------------------------------------
// Contexts and interrupts
// ---------------------------------------------------------------------------

TEST_F(OsThreads, SetAndClearContext) {
  // Two contexts are compared: c owns the floating-point unit and is made current with interrupts
  // off, while the other does not own it and is made current with them on.
  const uint32_t c = kIdleContext, other = ThreadAt(0);
  ZeroGuest(other, Context::kSize);
  Memory::Write32(c + Context::kSrr1, 0x1000);
  Memory::Write32(kFpuContext, c);
  OS__DisableInterrupts_801a65ac();
  Memory::Write16(c + Context::kState, 0x0003);
  OS__SetCurrentContext_801a1e70(c);
  // The physical copy of the pointer drops the top address bits, so 0x8025B7A8 becomes 0x0025B7A8.
  // Both words have to change together.
  EXPECT_EQ(Memory::Read32(kCurrentContextPhysical), 0x0025B7A8u);
  EXPECT_EQ(Memory::Read32(kCurrentContext), c);
  // SRR1 gains 0x2000, the PowerPC floating-point enable bit, because c is the owner: 0x1000
  // becomes 0x3000. For the other context the same bit is removed.
  EXPECT_EQ(Memory::Read32(c + Context::kSrr1), 0x3000u);
  // Bit 0x2 of the state follows the interrupt level and is cleared while interrupts are off; bit
  // 0x1 is left as it was.
  EXPECT_EQ(Memory::Read16(c + Context::kState), 0x0001u);
  OS__EnableInterrupts_801a65c0();
  Memory::Write32(other + Context::kSrr1, 0x2000);
  OS__SetCurrentContext_801a1e70(other);
  EXPECT_EQ(Memory::Read32(other + Context::kSrr1), 0u);
  EXPECT_EQ(Memory::Read16(other + Context::kState), 0x0002u);
  OS__ClearContext_801a2098(other);
  // Clearing a context gives up the floating-point unit only when that context owns it, so c is
  // still the owner here and stops being so with its own clear below.
  EXPECT_EQ(Memory::Read32(kFpuContext), c);
  Memory::Write16(c + Context::kMode, 5);
  OS__ClearContext_801a2098(c);
  EXPECT_EQ(Memory::Read32(kFpuContext), 0u);
  EXPECT_EQ(Memory::Read16(c + Context::kMode), 0u);
  EXPECT_EQ(Memory::Read16(c + Context::kState), 0u);
  // A null context is accepted and clears both pointer words.
  OS__SetCurrentContext_801a1e70(0);
  EXPECT_EQ(Memory::Read32(kCurrentContext), 0u);
  EXPECT_EQ(Memory::Read32(kCurrentContextPhysical), 0u);
  Memory::Write32(kCurrentThread, 0x1234);
  EXPECT_EQ(OS__GetCurrentThread_801a98b0_hle(), 0x1234u);
}

TEST_F(OsThreads, InterruptFlagIsMirroredIntoTheCurrentContext) {
  const uint32_t c = ThreadAt(0);
  ZeroGuest(c, Context::kSize);
  // No current context: only the host flag changes.
  EXPECT_EQ(OS__DisableInterrupts_801a65ac(), 1u);
  EXPECT_FALSE(OS_HLE_InterruptsEnabled());
  Memory::Write32(kCurrentContext, c);
  Memory::Write16(c + Context::kState, 0x0003);
  // The return value is the level before the call, so a second disable returns 0. From here on bit
  // 0x2 of the current context's state follows each change, and bit 0x1 stays.
  EXPECT_EQ(OS__DisableInterrupts_801a65ac(), 0u);
  EXPECT_EQ(Memory::Read16(c + Context::kState), 0x0001u);
  EXPECT_EQ(OS__EnableInterrupts_801a65c0(), 0u);
  EXPECT_EQ(Memory::Read16(c + Context::kState), 0x0003u);
  // A caller hands back what the disable returned. Any nonzero level enables, so 2 and -1 act like
  // 1, and the result is still the old level as 0 or 1.
  EXPECT_EQ(OS__RestoreInterrupts_801a65d4(0), 1u);
  EXPECT_EQ(OS__RestoreInterrupts_801a65d4(0), 0u);
  EXPECT_EQ(OS__RestoreInterrupts_801a65d4(2), 0u);
  EXPECT_TRUE(OS_HLE_InterruptsEnabled());
  EXPECT_EQ(OS__RestoreInterrupts_801a65d4(-1), 1u);
  EXPECT_EQ(Memory::Read16(c + Context::kState), 0x0003u);
}

TEST_F(OsThreads, InterruptMasksAndHandlerTable) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(OS____InterruptInit_801a661c(1, 2, 3, 4, 5, 6), 0u);
  EXPECT_FALSE(OS_HLE_InterruptsEnabled());
  EXPECT_EQ(Memory::Read32(kOsInterruptTablePointer), kOsDefaultInterruptTable);
  EXPECT_EQ(__OSSetInterruptHandler_801a65f8_hle(17, 0x80001700), 0u);
  // Setting a handler returns the one it replaces, which is how the second call sees 0x80001700.
  EXPECT_EQ(__OSSetInterruptHandler_801a65f8_hle(17, 0x80001800), 0x80001700u);
  // With the table pointer zeroed, the next call has to point it at the default table again. The
  // handler for 17 must still be there, so the table itself is not cleared.
  Memory::Write32(kOsInterruptTablePointer, 0);
  EXPECT_EQ(__OSSetInterruptHandler_801a65f8_hle(32, 0x80001900), 0u);
  EXPECT_EQ(Memory::Read32(kOsInterruptTablePointer), kOsDefaultInterruptTable);
  EXPECT_EQ(Memory::Read32(kOsDefaultInterruptTable + 4 * 17), 0x80001800u);

  Memory::Write32(kOsGlobalInterruptMask, 0xFFFFFFFF);
  Memory::Write32(kOsUserInterruptMask, 0);
  // Returns the old guest word and clears the given bits in it, so 0xFFFFFFFF becomes 0xFFFFBFFF.
  // That new word is passed on as the enable argument and appears in the log in decimal, as
  // 4294950911.
  EXPECT_EQ(__OSUnmaskInterrupts_801a69bc_hle(0x4000), 0xFFFFFFFFu);
  EXPECT_EQ(Memory::Read32(kOsGlobalInterruptMask), 0xFFFFBFFFu);
  // SetInterruptMask(0x4000, 0xFFFFBFFF) set the bit again in the host mask.
  EXPECT_EQ(g_interrupt_mask.load(), 0xFFFFFFFFu);
  EXPECT_EQ(__OSUnmaskInterrupts_801a69bc_hle(0x4000), 0xFFFFBFFFu);  // bit in neither mask: no SetInterruptMask
  EXPECT_EQ(g_interrupt_mask.load(), 0xFFFFBFFFu);
  EXPECT_FALSE(OS_HLE_InterruptsEnabled());  // restored to the disabled level

  g_interrupt_mask.store(0);
  Memory::Write32(kOsGlobalInterruptMask, 0x11);
  // Here the second argument chooses the direction for the host mask: 0 sets the bits, a nonzero
  // value clears them, and the previous host mask is returned. The guest's own word keeps 0x11.
  EXPECT_EQ(OS____MaskInterrupts_801a693c(0x20, 0), 0u);
  EXPECT_EQ(g_interrupt_mask.load(), 0x20u);
  EXPECT_EQ(OS____MaskInterrupts_801a693c(0x20, 1), 0x20u);
  EXPECT_EQ(g_interrupt_mask.load(), 0u);
  EXPECT_EQ(Memory::Read32(kOsGlobalInterruptMask), 0x11u);
  EXPECT_EQ(OS__ExceptionInit_801a00e0(1, 2, 3, 4, 5, 6, 7), 0u);
  EXPECT_EQ(OS__ExceptionInit_801a00e0(1, 2, 3, 4, 5, 6, 7), 0u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[os] OS____InterruptInit_801a661c called: r3=1 r4=2 r5=3 r6=4 r7=5 r8=6\n[os] OSInterruptInit: "
                     "skipped hardware MMIO setup; marking interrupts initialized\n"),
            std::string::npos);
  EXPECT_NE(err.find("[os] SetInterruptMask_801a66e0 called: mask=0x4000 enable=4294950911 (forcing return 0 to "
                     "break loop)\n"),
            std::string::npos);
  EXPECT_NE(err.find("[os] OS____MaskInterrupts_801a693c called: mask=0x20 unmask=0x0 (stubbed to prevent MMIO "
                     "verification loop)\n"),
            std::string::npos);
  const std::string exception =
      "[os] OS__ExceptionInit_801a00e0 called: r3=1 r4=2 r5=3 r6=4 r7=5 r8=6 r20=7\n[os] OSExceptionInit: skipped "
      "exception vector setup\n";
  EXPECT_NE(err.find(exception), std::string::npos);
  // The first and the last place found are the same, so two calls printed the text once.
  EXPECT_EQ(err.find(exception), err.rfind(exception));  // once per process
}

// The typed replacements bind to guest calls: arguments from r3 up, result in r3.
TEST_F(OsThreads, ReplacementsBindThroughTheirThunks) {
  ctx->r[3] = 0;
  // SetUp left interrupts enabled, so restoring level 0 returns the old level 1, and the enable
  // that follows returns 0.
  AbiRawCpuThunk<&OS__RestoreInterrupts_801a65d4>::Invoke(ctx);
  EXPECT_EQ(ctx->r[3], 1u);
  AbiRawCpuThunk<&OS__EnableInterrupts_801a65c0>::Invoke(ctx);
  EXPECT_EQ(ctx->r[3], 0u);
  ctx->r[3] = 5;
  ctx->r[4] = 0x80005000;
  // The first call only plants a known handler; the second has to return it in r3.
  AbiRawCpuThunk<&__OSSetInterruptHandler_801a65f8_hle>::Invoke(ctx);
  ctx->r[3] = 5;
  ctx->r[4] = 0x80006000;
  AbiRawCpuThunk<&__OSSetInterruptHandler_801a65f8_hle>::Invoke(ctx);
  EXPECT_EQ(ctx->r[3], 0x80005000u);
  ctx->r[3] = kIdleContext;
  AbiRawCpuThunk<&OS__SetCurrentContext_801a1e70>::Invoke(ctx);
  EXPECT_EQ(Memory::Read32(kCurrentContext), kIdleContext);
  Memory::Write32(kCurrentThread, 0x8025B490);
  AbiRawCpuThunk<&OS__GetCurrentThread_801a98b0_hle>::Invoke(ctx);
  EXPECT_EQ(ctx->r[3], 0x8025B490u);
  {
    // The function returns the upper half of the time as its result and writes the lower half to
    // r4 of the active context, so the scope has to name that context first.
    CpuContextScope scope(ctx);
    AbiRawCpuThunk<&OS____GetSystemTime_801aad7c>::Invoke(ctx);
    EXPECT_EQ(ctx->r[3], uint32_t(DetClock::Now() >> 32));
    EXPECT_EQ(ctx->r[4], uint32_t(DetClock::Now()));
  }
  // Raw replacements take the context itself.
  AbiRawCpuThunk<&OS__GetTime_HLE>::Invoke(ctx);
  AbiRawCpuThunk<&SelectThread_801a9c08>::Invoke(ctx);
  EXPECT_EQ(ctx->r[3], 0u);  // no current thread of its own context: no switch
}

TEST_F(OsThreads, SetInterruptMaskLogsTheFirstEightAndEvery1024th) {
  testing::internal::CaptureStderr();
  // Any 2100 successive calls pass at least two multiples of 1024, whatever the counter held
  // before. From a fresh counter the most is 8 early lines plus two later ones, hence 2 to 10.
  for (int i = 0; i < 2100; ++i) SetInterruptMask_801a66e0(1, 1);
  const std::string err = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = 0; (at = err.find("SetInterruptMask_801a66e0 called", at)) != std::string::npos; ++at) ++lines;
  // Earlier calls of this process count too; the counter is process-wide.
  EXPECT_GE(lines, 2u);
  EXPECT_LE(lines, 10u);
}

// ---------------------------------------------------------------------------
// Time calls
// ---------------------------------------------------------------------------

TEST_F(OsThreads, GetTimeInR3R4AdvancesTheVirtualClock) {
  // Moves the clock off any special value, so that a reading of 0 cannot pass by chance.
  DetClock::AdvanceTo(DetClock::Now() + 1000);
  const uint64_t before = DetClock::Now();
  OS__GetTime_HLE(ctx);
  const uint64_t first = (uint64_t(ctx->r[3]) << 32) | ctx->r[4];
  OS__GetTime_HLE(ctx);
  const uint64_t second = (uint64_t(ctx->r[3]) << 32) | ctx->r[4];
  // The time is read first and the clock moved afterwards. Each call costs 61 ticks, so guest code
  // that polls the time in a loop sees it pass; two calls add 122.
  EXPECT_EQ(first, before);
  EXPECT_EQ(second - first, 61u);
  EXPECT_EQ(DetClock::Now(), before + 122);
  // Without a context there is nowhere to put the result, so the call does nothing and costs no
  // ticks.
  OS__GetTime_HLE(nullptr);
  EXPECT_EQ(DetClock::Now(), before + 122);

  // A 1 in the upper offset word adds 2^32 ticks, so the lower half of the system time still
  // equals that of the clock and the upper half is one more.
  Memory::Write32(kOsSystemTimeOffset, 1);
  Memory::Write32(kOsSystemTimeOffset + 4, 0);
  EXPECT_EQ(ReadSystemTime(), DetClock::Now() + (1ull << 32));
  {
    CpuContextScope scope(ctx);
    const uint32_t upper = OS____GetSystemTime_801aad7c();
    EXPECT_EQ(upper, uint32_t((DetClock::Now() >> 32) + 1));
    EXPECT_EQ(ctx->r[3], upper);
    EXPECT_EQ(ctx->r[4], uint32_t(DetClock::Now()));
  }
  EXPECT_TRUE(OS_HLE_InterruptsEnabled());
  // The offset goes back to zero so that later time reads are not shifted.
  Memory::Write64(kOsSystemTimeOffset, 0);
}

// ---------------------------------------------------------------------------
// Fiber bookkeeping
// ---------------------------------------------------------------------------

TEST_F(OsThreads, AdoptionAndExitBookkeeping) {
  const uint32_t a = ThreadAt(0), b = ThreadAt(1);
  GuestFiberManager::Initialize();  // a second call changes nothing
  EXPECT_FALSE(GuestFiberManager::IsTerminated(a));
  EXPECT_FALSE(GuestFiberManager::HasFiber(a));
  // A marker to show that adoption copies the registers into the thread's record.
  ctx->r[5] = 55;
  EXPECT_TRUE(GuestFiberManager::RegisterMainThreadAsFiber(a, ctx));
  EXPECT_EQ(GuestFiberManager::GetFiber(a)->context.r[5], 55u);
  EXPECT_EQ(GuestFiberManager::GetFiber(a)->state, Fiber::ThreadState::Running);
  EXPECT_TRUE(GuestFiberManager::GetFiber(a)->isScheduler);
  EXPECT_TRUE(GuestFiberManager::RegisterMainThreadAsFiber(b, ctx));
  EXPECT_EQ(GuestFiberManager::s_currentGuestThread, b);
  // For a known thread the call succeeds before it looks at the context, so a null pointer is
  // accepted and the record and current thread stay as they are.
  EXPECT_TRUE(GuestFiberManager::RegisterMainThreadAsFiber(a, nullptr));  // already known: unchanged
  EXPECT_EQ(GuestFiberManager::s_currentGuestThread, b);
  EXPECT_EQ(GuestFiberManager::GetFiber(a)->context.r[5], 55u);
  // Ending a thread detaches its fiber but keeps the record, so it can still be asked whether the
  // thread has terminated.
  GuestFiberManager::ExitGuestThread(b, Fiber::ThreadState::Finished);
  EXPECT_TRUE(GuestFiberManager::IsTerminated(b));
  EXPECT_TRUE(GuestFiberManager::HasFiber(b));
  EXPECT_EQ(GuestFiberManager::GetFiber(b)->fiber, nullptr);
  EXPECT_EQ(GuestFiberManager::s_currentGuestThread, 0u);
  testing::internal::CaptureStderr();
  // The message tells an ended thread from one never registered. None of the four calls switches;
  // they report and return.
  GuestFiberManager::ResumeGuestThread(b);
  GuestFiberManager::ResumeGuestThread(ThreadAt(2));
  GuestFiberManager::SwitchToThread(b, ctx);
  GuestFiberManager::SwitchToThread(ThreadAt(2), ctx);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[os] ResumeGuestThread: thread 0x80400400 already terminated\n"
            "[os] ResumeGuestThread: no fiber for 0x80400800\n"
            "[os] SwitchToThread: invalid fiber for 0x80400400\n"
            "[os] SwitchToThread: no fiber for 0x80400800\n");
}

TEST_F(OsThreads, CreatedFiberStartsFromAFreshRecord) {
  using namespace ExampleThreads;
  const uint32_t t = ThreadAt(0);
  ASSERT_TRUE(GuestFiberManager::RegisterMainThreadAsFiber(t, ctx));  // an adopted record is replaced too
  // The first round replaces an adopted record, the second one made by the same call; nothing of
  // either may remain.
  for (uint32_t argument : {9u, 10u}) {
    ASSERT_TRUE(GuestFiberManager::CreateGuestFiber(t, kThreadEntry, argument, 0x80700000));
    const Fiber::GuestFiber* record = GuestFiberManager::GetFiber(t);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->state, Fiber::ThreadState::Waiting);
    EXPECT_FALSE(record->isScheduler);
    EXPECT_FALSE(record->terminated);
    EXPECT_EQ(record->entry, kThreadEntry);
    EXPECT_EQ(record->argument, argument);
    CpuContext expected{};
    expected.r[1] = 0x80700000;
    expected.r[3] = argument;
    expected.pc = expected.srr0 = kThreadEntry;
    // Comparing the whole context shows that every register not set above is zero, with no marker
    // from an earlier record.
    EXPECT_EQ(std::memcmp(&record->context, &expected, sizeof expected), 0);
  }
}

// A thread that ends itself queues its own fiber; the first switch made from
// another fiber deletes it (its stack goes away).
uintptr_t g_exitingStack = 0;
constexpr uint32_t kExitingThread = 0x80400000;
constexpr uint32_t kExitSelfEntry = 0x80014200;

void ExitSelf(CpuContext* ctx) {
  volatile int local = 0;
  // The address of a local marks a page of this fiber's stack, which the test later looks up among
  // the process's mappings.
  g_exitingStack = reinterpret_cast<uintptr_t>(&local);
  // This code still runs on the stack that is to go away, so ending the thread can only queue the
  // fiber. The switch below leaves for good.
  GuestFiberManager::ExitGuestThread(kExitingThread, Fiber::ThreadState::Finished);
  GuestFiberManager::SwitchToThread(kDefaultThread, ctx);
}

const bool kExitSelfRegistered = [] {
  TranslatedFunctionRegistry::Register({kExitSelfEntry, "func_80014200", 0, 0, 0,
                                        reinterpret_cast<const void*>(&ExitSelf), ExitSelf, 1, kTranslatedKindBase});
  return true;
}();

TEST_F(OsThreads, AThreadEndingItselfIsDeletedByTheNextSwitch) {
  MakeDefaultThreadCurrent(16);
  ASSERT_TRUE(GuestFiberManager::RegisterMainThreadAsFiber(kDefaultThread, ctx));
  MakeThread(kExitingThread, Thread::kStateReady, 10);
  ASSERT_TRUE(GuestFiberManager::CreateGuestFiber(kExitingThread, kExitSelfEntry, 0, 0x80700000));
  // Runs ExitSelf up to its own switch, which lands back here on the test's fiber.
  GuestFiberManager::SwitchToThread(kExitingThread, ctx);
  ASSERT_NE(g_exitingStack, 0u);
  EXPECT_TRUE(GuestFiberManager::IsTerminated(kExitingThread));
  EXPECT_EQ(GuestFiberManager::GetFiber(kExitingThread)->fiber, nullptr);
  EXPECT_NE(guest_child::MappingAt(g_exitingStack).begin, 0u);  // queued, not yet deleted
  // The default thread is already running, yet the call still counts as a switch and frees the
  // queued fiber. No mapping at the saved address means that its stack is gone.
  GuestFiberManager::SwitchToThread(kDefaultThread, ctx);
  EXPECT_EQ(guest_child::MappingAt(g_exitingStack).begin, 0u);
}

// Random switches among threads adopted by the scheduler fiber and threads on
// fibers of their own, against the rule a switch follows, kept here as a
// model: the caller's registers go to the current thread's record and the
// target's record is loaded; a resumed thread whose record the guest made
// current again gets that record back, any other gets the registers it came
// in with; a fiber's first run starts from its record with the entry's
// registers. Between switches records are rewritten through GetFiber, and
// away fibers are replaced by CreateGuestFiber (an adopted record too), and
// threads of the running fiber are made current, with either adopted thread
// current at the start.
namespace switch_model {

constexpr uint32_t kDriveEntry = 0x80014300;
constexpr uint32_t kMain = 0x80400000, kAdopted = 0x80400400;
// With these addresses each thread's low 16 bits differ, which gives each its own argument and
// stack value.
constexpr uint32_t kOwn[] = {0x80400800, 0x80400C00, 0x80401000};
constexpr uint32_t kThreads[] = {kMain, kAdopted, kOwn[0], kOwn[1], kOwn[2]};

// What a fiber leaves behind when it switches out: the thread that was current, 0 for none, and
// the registers it called the switch with.
struct Away {
  uint32_t prev;
  CpuContext came;
};
// records mirrors the context that the manager keeps for each thread, started holds fibers that
// have had their first run, and away holds those suspended in a switch. Fiber ids are not reused
// within a seed, so a replaced fiber cannot be taken for its successor. A current of 0 means that
// no thread is current.
struct Model {
  std::map<uint32_t, CpuContext> records;
  std::map<uint32_t, uint32_t> fiberOf;  // thread -> fiber id (0: the scheduler's)
  std::map<uint32_t, Away> away;         // suspended fibers
  std::set<uint32_t> started;
  uint32_t running = 0, current = 0, nextFiber = 1;
  CpuContext expected{};  // what the running fiber must find in ctx
};

Model g_model;
uint64_t g_seed = 0;
int g_steps = 0;
int g_failures = 0;
int g_replacedWhileSaved = 0;  // records replaced while a fiber that lives on counts on them

// A linear congruential generator, repeatable from the seed. The shift keeps the upper 31 bits,
// because the low bits of such a generator repeat after short cycles. Results lie in 0 to bound -
// 1, so bound must not be 0.
uint32_t Next(uint32_t bound) {
  g_seed = g_seed * 6364136223846793005ull + 1442695040888963407ull;
  return uint32_t(g_seed >> 33) % bound;
}

void Fill(CpuContext& c) {
  // Random words go into the whole structure, not just the general registers, so the byte
  // comparison notices any field a switch drops or mixes up.
  auto* words = reinterpret_cast<uint32_t*>(&c);
  for (size_t i = 0; i < sizeof c / 4; ++i) words[i] = Next(0xFFFFFFFF);
  c.fpscr &= ~4u;  // the host's flush-to-zero mode stays as the other tests expect it
}

// Has to match what CreateGuestFiber builds from the arguments used below. For thread 0x80400800
// that is stack 0x80700800 and argument 0x8040525A.
CpuContext FreshRecord(uint32_t thread) {
  CpuContext c{};
  c.r[1] = 0x80700000 + (thread & 0xFFFF);
  c.r[3] = thread ^ 0x5A5A;
  c.pc = c.srr0 = kDriveEntry;
  return c;
}

void Check(const CpuContext* ctx, const char* where) {
  // Every mismatch is counted but only five are printed, as one error would be repeated over the
  // many steps that follow.
  if (std::memcmp(ctx, &g_model.expected, sizeof *ctx) != 0 && g_failures++ < 5)
    ADD_FAILURE() << "registers differ from the rule " << where << " at step " << g_steps << " on fiber "
                  << g_model.running;
}

// The running fiber's turn: maybe rewrite or replace records, then switch.
// Returns once the steps are done and this is the scheduler fiber.
void Drive(CpuContext* ctx) {
  Model& m = g_model;
  for (;;) {
    // Just the scheduler's fiber may return, since the test itself is waiting on it. Any other
    // fiber first has to switch back, which the target choice below arranges.
    if (g_steps >= 1500 && m.running == 0) return;
    ++g_steps;
    // New values each turn, so registers left over from an earlier step cannot pass for the right
    // ones.
    Fill(*ctx);
    if (Next(6) == 0) {  // a record rewritten from outside
      const uint32_t t = kThreads[Next(5)];
      const uint32_t value = Next(0xFFFFFFFF);
      // The same change goes to the real record and to the model, so a later load has to bring the
      // new r7.
      GuestFiberManager::GetFiber(t)->context.r[7] = value;
      m.records[t].r[7] = value;
    }
    if (Next(10) == 0) {  // an away fiber replaced (never the one hosting kAdopted)
      // kMain most often while the scheduler's fiber is away counting on its record.
      const auto s = m.away.find(0);
      // Replacing kMain's record while the suspended scheduler fiber left as kMain is the rare
      // case of interest, so its chance goes from 1 in 8 to 1 in 2.
      const bool counted = s != m.away.end() && s->second.prev == kMain;
      const uint32_t t = Next(counted ? 2 : 8) == 0 ? kMain : kOwn[Next(3)];
      // The running fiber must not be replaced, since this very code is using its stack.
      if (m.fiberOf[t] != m.running) {
        const uint32_t old = m.fiberOf[t];
        // Counts away fibers that will live on and left as the thread being replaced. The old
        // fiber itself does not count, because it is destroyed, unless it is the scheduler's,
        // which stays.
        for (const auto& [fiber, a] : m.away) g_replacedWhileSaved += (fiber != old || old == 0) && a.prev == t;
        EXPECT_TRUE(GuestFiberManager::CreateGuestFiber(t, kDriveEntry, t ^ 0x5A5A, 0x80700000 + (t & 0xFFFF)));
        m.records[t] = FreshRecord(t);
        if (old != 0) m.away.erase(old);  // destroyed; the scheduler's stays
        // The new fiber gets a new id that is not in started, so its next switch is a first run.
        // kMain moves off the scheduler's fiber here, while kAdopted is never picked and so stays
        // on fiber 0.
        m.fiberOf[t] = m.nextFiber++;
      }
    }
    if (Next(3) == 0) {  // a thread of this very fiber made current: no host switch
      std::vector<uint32_t> mine;
      // Limited to the current thread, or to any thread of this fiber when none is current. Going
      // from one adopted thread straight to the other ends the process, which the OsFatal tests
      // cover.
      for (const uint32_t t : kThreads)
        if (m.fiberOf[t] == m.running && (m.current == 0 || m.current == t)) mine.push_back(t);
      if (!mine.empty()) {
        const uint32_t t = mine[Next(uint32_t(mine.size()))];
        // Such a switch saves the outgoing registers but leaves those in ctx untouched, so the
        // caller has to find exactly what it passed in.
        if (m.current) m.records[m.current] = *ctx;
        m.current = t;
        m.expected = *ctx;
        GuestFiberManager::SwitchToThread(t, ctx);
        Check(ctx, "after making a thread of the same fiber current");
      }
    }
    // The target runs on another fiber; after the steps, back to the scheduler.
    uint32_t target;
    // Before step 1500 this draws until the thread lies on another fiber. After that kAdopted is
    // the way home, as it stays on the scheduler's fiber.
    do target = g_steps >= 1500 && m.running != 0 ? kAdopted : kThreads[Next(5)];
    while (m.fiberOf[target] == m.running);
    // The guest's current-thread words the resumed side reads: half the time
    // the thread the target's fiber left as, else any pair.
    const uint32_t pick[] = {0, kMain, kAdopted, kOwn[0], kOwn[1], kOwn[2]};
    // Four times in five both words agree. When they differ, the resumed fiber must not take its
    // thread's record back.
    uint32_t cur = pick[Next(6)], curCtx = Next(5) == 0 ? pick[Next(6)] : cur;
    if (const auto it = m.away.find(m.fiberOf[target]); it != m.away.end() && Next(2) == 0)
      cur = curCtx = it->second.prev;
    Memory::Write32(OsRecords::kCurrentThread, cur);
    Memory::Write32(OsRecords::kCurrentContext, curCtx);

    const uint32_t prev = m.current;
    // The outgoing registers are saved under the current thread, not under a fiber. With no
    // current thread they survive only in the away entry.
    if (prev && m.records.count(prev)) m.records[prev] = *ctx;
    m.current = target;
    // The registers are kept here as well as in the record, because the record may be rewritten or
    // replaced before this fiber comes back.
    m.away[m.running] = {prev, *ctx};
    const uint32_t to = m.fiberOf[target];
    CpuContext next = m.records[target];
    // A first run starts from the record, then takes r1, r2, r13 and the link register from the
    // thread's context in guest memory, and r3 and the start address from the arguments of its
    // creation.
    if (!m.started.count(to)) {
      m.started.insert(to);
      next.r[1] = Memory::Read32(target + Context::kGpr + 4 * 1);
      next.r[2] = Memory::Read32(target + Context::kGpr + 4 * 2);
      next.r[13] = Memory::Read32(target + Context::kGpr + 4 * 13);
      next.lr = Memory::Read32(target + Context::kLr);
      next.r[3] = target ^ 0x5A5A;
      next.pc = next.srr0 = kDriveEntry;
    } else {
      // Resuming goes by how the fiber left, not by the thread asked for: reaching the scheduler's
      // fiber through kAdopted can bring back kMain. If the guest's words still name that thread,
      // its record is loaded as it stands now, replaced or not; otherwise the fiber gets its own
      // old registers and no thread is current.
      const Away a = m.away.at(to);
      m.away.erase(to);
      if (a.prev && cur == a.prev && curCtx == a.prev) {
        if (m.records.count(a.prev)) next = m.records[a.prev];
        m.current = a.prev;
      } else {
        next = a.came;
        m.current = 0;
      }
    }
    m.running = to;
    // Set before the switch, because another fiber does the next check. The call below returns
    // only when some fiber switches back here, and by then g_model describes that later switch,
    // while this function's locals still belong to the old step.
    m.expected = next;
    GuestFiberManager::SwitchToThread(target, ctx);
    Check(ctx, "on resuming");
    if (GuestFiberManager::s_currentGuestThread != m.current && g_failures++ < 5)
      ADD_FAILURE() << "current thread differs at step " << g_steps;
  }
}

// Drive does not return on this fiber, since its id is not 0; it ends suspended and goes away with
// the manager's shutdown or its replacement.
void DriveEntry(CpuContext* ctx) {
  Check(ctx, "on a fiber's first run");
  Drive(ctx);
}

const bool kRegistered = [] {
  TranslatedFunctionRegistry::Register({kDriveEntry, "func_80014300", 0, 0, 0,
                                        reinterpret_cast<const void*>(&DriveEntry), DriveEntry, 1,
                                        kTranslatedKindBase});
  return true;
}();

}  // namespace switch_model

TEST_F(OsThreads, SwitchesHandEveryThreadTheRegistersOfTheRule) {
  using namespace switch_model;
  g_replacedWhileSaved = g_failures = 0;
  for (const uint64_t seed : {1ull, 2ull, 3ull, 4ull, 5ull, 6ull}) {
    // Fibers of the previous seed are still suspended in Drive and have to go before the model is
    // reset, or their ids would no longer match.
    GuestFiberManager::Shutdown();
    GuestFiberManager::Initialize();
    g_model = {};
    g_seed = seed;
    g_steps = 0;
    Model& m = g_model;
    for (const uint32_t t : kThreads) {
      MakeThread(t, Thread::kStateReady, 16);
      // t + 1, t + 2 and t + 13 differ from the values given at creation, so a first run that used
      // the wrong source for these registers is caught.
      for (uint32_t k : {1u, 2u, 13u}) Memory::Write32(t + Context::kGpr + 4 * k, t + k);
      Memory::Write32(t + Context::kLr, t + 0x84);
    }
    // The thread adopted last is the current one: either may be the one
    // whose record the scheduler's switches save into.
    const uint32_t adoptedLast = seed % 2 ? kMain : kAdopted;
    // Adopts the other thread first and adoptedLast second, since the latest adoption becomes
    // current. Odd seeds end with kMain, even ones with kAdopted.
    for (const uint32_t t : {adoptedLast == kMain ? kAdopted : kMain, adoptedLast}) {
      Fill(*ctx);
      ASSERT_TRUE(GuestFiberManager::RegisterMainThreadAsFiber(t, ctx));
      m.records[t] = *ctx;
      m.fiberOf[t] = 0;
    }
    // The scheduler's fiber is already running this test, so returning to it is a resume and not a
    // first run.
    m.started.insert(0);
    m.current = adoptedLast;
    for (const uint32_t t : kOwn) {
      ASSERT_TRUE(GuestFiberManager::CreateGuestFiber(t, kDriveEntry, t ^ 0x5A5A, 0x80700000 + (t & 0xFFFF)));
      m.records[t] = FreshRecord(t);
      m.fiberOf[t] = m.nextFiber++;
    }
    Drive(ctx);
    EXPECT_EQ(g_failures, 0) << "seed " << seed;

    // Records that nobody loaded after their last change are compared here, so a wrong save cannot
    // stay hidden at the end.
    for (const uint32_t t : kThreads)
      EXPECT_EQ(std::memcmp(&GuestFiberManager::GetFiber(t)->context, &m.records[t], sizeof(CpuContext)), 0)
          << "record of 0x" << std::hex << t << " after seed " << seed;
  }
  // Summed over all six seeds: without a hit the random walk would have missed the replaced-record
  // case and its checks would prove nothing.
  EXPECT_GT(g_replacedWhileSaved, 0);  // the case came up
}

TEST_F(OsThreads, ThreadDumpListsRecordsAndGlobals) {
  MakeDefaultThreadCurrent(16);
  GuestFiberManager::RegisterMainThreadAsFiber(kDefaultThread, ctx);
  // The bit has no queued thread behind it; it is there to show that the dump prints the guest's
  // word as it stands.
  Memory::Write32(kRunQueueBits, 0x10);
  std::ostringstream out;
  GuestFiberManager::DumpGuestThreads(out);
  const std::string text = out.str();
  EXPECT_NE(text.find("[fiber] 1 guest thread(s); current 0x8025B490\n"), std::string::npos);
  EXPECT_NE(text.find("[fiber] OS: RunQueueBits=0x10 Reschedule=0x0 retraceQueue head=0x0 tail=0x0 "
                      "current=0x8025B490 running=0x8025B490\n"),
            std::string::npos);
  EXPECT_NE(text.find("[fiber] thread 0x8025B490 entry 0x0 state 2 (scheduler) (current)\n"
                      "[fiber]   OSThread state=2 suspend=0 priority=16 queue=0x0\n"),
            std::string::npos);
}

// The watchdog dumps from its own thread while the game thread takes the
// table's lock with plain stores: each side must still keep the other out.
namespace dump_exclusion {

// Runs a hook at the dump's first flush, when the dump holds the lock.
struct HookedBuffer : std::stringbuf {
  std::function<void()> hook;
  int sync() override {
    // The hook is taken out before it is called, so later flushes of the same dump do not run it
    // again.
    if (auto h = std::exchange(hook, nullptr)) h();
    return std::stringbuf::sync();
  }
};

constexpr const char* kSkipped = "[fiber] thread dump skipped: fiber table busy\n";

std::string DumpOnAnotherThread() {
  std::ostringstream out;
  // The thread is joined before the text is read. When the caller's own dump holds the lock, this
  // works only because the other dump gives up instead of waiting.
  std::thread([&] { GuestFiberManager::DumpGuestThreads(out); }).join();
  return out.str();
}

}  // namespace dump_exclusion

TEST_F(OsThreads, DumpsOfOtherThreadsAndTheGameThreadExcludeEachOther) {
  using namespace dump_exclusion;
  MakeDefaultThreadCurrent(16);
  GuestFiberManager::RegisterMainThreadAsFiber(kDefaultThread, ctx);
  // With nobody holding the lock, a dump from another thread has to come through whole, so that
  // the skips below are known to come from the lock.
  const std::string alone = DumpOnAnotherThread();
  EXPECT_NE(alone.find("[fiber] thread 0x8025B490 entry 0x0 state 2 (scheduler) (current)\n"), std::string::npos)
      << alone;

  // The game thread holds it: another thread's dump gives up.
  for (int round = 0; round < 20; ++round) {
    HookedBuffer held;
    std::string during;
    // Runs inside this thread's dump, while it holds the lock. A second dump that waited would
    // hang here, as the hook does not return until that thread has ended.
    held.hook = [&] { during = DumpOnAnotherThread(); };
    std::ostream out(&held);
    GuestFiberManager::DumpGuestThreads(out);
    EXPECT_EQ(during, kSkipped) << "round " << round;
    EXPECT_NE(held.str().find("(scheduler) (current)"), std::string::npos);
  }

  // Another thread holds it: the game thread waits until it lets go.
  for (int round = 0; round < 5; ++round) {
    std::mutex m;
    std::condition_variable cv;
    bool holding = false, release = false;
    std::atomic<bool> released{false};
    HookedBuffer held;
    // Parks the dumper in the middle of its dump, with the table locked, until release is set.
    // holding tells the test that this point has been reached.
    held.hook = [&] {
      std::unique_lock lock(m);
      holding = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    };
    std::thread dumper([&] {
      std::ostream out(&held);
      GuestFiberManager::DumpGuestThreads(out);
    });
    {
      // Without this wait the game thread could ask for the table before the dumper has it, and
      // the round would test nothing.
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return holding; });
    }
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Set before the dumper is let go, so whoever gets the lock after it sees true. The 20 ms
      // give a game thread that fails to wait the time to come through early and find false.
      released = true;
      std::lock_guard lock(m);
      release = true;
      cv.notify_all();
    });
    // This lookup has to block until the dumper is done. The check that follows then finds
    // released set.
    EXPECT_TRUE(GuestFiberManager::HasFiber(kDefaultThread));
    EXPECT_TRUE(released) << "the game thread took the lock while another thread held it, round " << round;
    GuestFiberManager::SwitchToThread(kDefaultThread, ctx);  // its own fiber: the lock and back
    releaser.join();
    dumper.join();
    EXPECT_NE(held.str().find("(scheduler) (current)"), std::string::npos);
  }
  // A last dump that is not skipped shows that each holder gave the lock back.
  EXPECT_EQ(DumpOnAnotherThread().find(kSkipped), std::string::npos);
}

// ---------------------------------------------------------------------------
// With the retrace clock running (from here on it never stops)
// ---------------------------------------------------------------------------

TEST_F(OsThreads, ForcedRetracesAreTakenSixteenAtATime) {
  // One call takes at most 16 of the forced retraces, 40 - 16 = 24, so a backlog cannot keep the
  // caller for long. With none pending the count must stay 0 and not wrap.
  Fiber::g_viRetracePendingCount = 40;
  GuestFiberManager::ProcessTimerEvents(ctx);
  EXPECT_EQ(Fiber::g_viRetracePendingCount.load(), 24u);
  Fiber::g_viRetracePendingCount = 0;
  GuestFiberManager::ProcessTimerEvents(ctx);
  EXPECT_EQ(Fiber::g_viRetracePendingCount.load(), 0u);
}

// The single-thread behaviour of this game: the main thread, adopted onto the
// running flow, waits for retraces on the retrace queue; each wait idles the
// virtual clock to exactly the next retrace, whose wake-up makes the thread
// ready again, and the thread goes on with its own registers.
TEST_F(OsThreads, MainThreadWaitsForRetracesOnTheVirtualClock) {
  using namespace ExampleThreads;
  const uint32_t d = MakeDefaultThreadCurrent(16);
  const uint64_t first = VI_HLE_DetNextRetraceTicks();
  ASSERT_NE(first, ~0ull);
  // Starts 10 ticks short of a retrace, so the first wait is almost empty and the next two last a
  // full period each. The third wake-up falls on first + 2 periods, and the next retrace is one
  // period after that.
  DetClock::AdvanceTo(first - 10);
  for (int n = 14; n < 32; ++n) ctx->r[n] = 0x1400 + n;
  // r3 asks for three waits. r14 to r31, the stack pointer and the link register were given known
  // values and have to come back unchanged, although each wait goes through the scheduler and its
  // idle loop.
  ctx->r[3] = 3;
  ctx->lr = 0x80011C40;
  InvokeIndirectCpu(kRetraceWaiter, ctx);
  EXPECT_EQ(Memory::Read32(kWakeCount), 3u);
  EXPECT_EQ(DetClock::Now(), first + 2 * kRetracePeriodTicks);
  EXPECT_EQ(VI_HLE_DetNextRetraceTicks(), first + 3 * kRetracePeriodTicks);
  EXPECT_EQ(State(d), Thread::kStateRunning);
  EXPECT_EQ(Memory::Read32(kCurrentThread), d);
  EXPECT_EQ(Memory::Read32(kCurrentContext), d);
  EXPECT_EQ(Memory::Read32(kRunQueueBits), 0u);
  EXPECT_TRUE(QueueThreads(kRetraceQueue).empty());
  EXPECT_EQ(GuestFiberManager::s_currentGuestThread, d);
  EXPECT_TRUE(OS_HLE_InterruptsEnabled());
  for (int n = 14; n < 32; ++n) EXPECT_EQ(ctx->r[n], 0x1400u + n);
  EXPECT_EQ(ctx->r[1], 0x81000000u);
  EXPECT_EQ(ctx->lr, 0x80011C40u);
}

}  // namespace
