// Mutexes with priority inheritance, message queues, and thread creation,
// termination, join and detach, over guest thread records on the
// deterministic clock. One process, one guest memory.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/core/contract.h"
#include "runtime/core/det_clock.h"
#include "runtime/os/guest_fiber_manager.h"
#include "runtime/os/interrupts.h"
#include "runtime/os/mutexes_and_queues.h"
#include "runtime/os/scheduler.h"
#include "runtime/os/thread_lifecycle.h"
#include "runtime/os/thread_queue.h"
#include "tests/os/os_guest.h"

namespace {

using namespace os_test;
using Fiber::GuestFiberManager;

constexpr uint32_t kM1 = 0x80520000, kM2 = 0x80520020, kM3 = 0x80520040;
constexpr uint32_t kOwnerEntry = 0x80015000;   // the chain's last owner, on its own fiber
constexpr uint32_t kInitContext = 0x8026E058;  // the creation's context set-up routine
constexpr uint32_t kReleaseMutexes = 0x8014E510;
constexpr uint32_t kSeen = 0x80530000;

int64_t FrozenHostNow() { return 0; }
void NoHostSleep(int64_t) {}

void MakeMutex(uint32_t m, uint32_t owner, int32_t count) {
  ZeroGuest(m, 24);
  Memory::Write32(m + 8, owner);
  Memory::Write32(m + 12, uint32_t(count));
  if (owner) {
    Memory::Write32(owner + Thread::kQueueMutexHead, m);
    Memory::Write32(owner + Thread::kQueueMutexTail, m);
  }
}

// C runs when A blocks: it records what the promotion left, then hands M1 over
// to A (as an unlock by its owner would) and ends.
void OwnerEntry(CpuContext* ctx) {
  const uint32_t a = kDefaultThread, b = ThreadAt(0), c = ThreadAt(1);
  Memory::Write32(kSeen + 0, uint32_t(Priority(c)));
  Memory::Write32(kSeen + 4, uint32_t(Priority(b)));
  Memory::Write32(kSeen + 8, QueueThreads(kM2) == std::vector<uint32_t>{b});
  Memory::Write32(kSeen + 12, State(a));
  Memory::Write32(kSeen + 16, Memory::Read32(a + Thread::kMutex));
  Memory::Write32(kM1 + 8, 0);
  Memory::Write32(kM1 + 12, 0);
  Memory::Write32(b + Thread::kQueueMutexHead, 0);
  Memory::Write32(b + Thread::kQueueMutexTail, 0);
  ctx->r[3] = kM1;
  OSWakeupThread_HLE_801aaaa4(ctx);
}

// r3 thread, r4 entry, r5 initial stack pointer.
void InitContext(CpuContext* ctx) {
  Memory::Write32(kSeen + 0x20, ctx->r[3]);
  Memory::Write32(kSeen + 0x24, ctx->r[4]);
  Memory::Write32(kSeen + 0x28, ctx->r[5]);
}

void ReleaseMutexes(CpuContext* ctx) { Memory::Write32(kSeen + 0x30, ctx->r[3]); }

void Register(uint32_t address, const char* name, GuestInvokeFn fn, uint8_t kind) {
  TranslatedFunctionRegistry::Register({address, name, 0, 0, 0, reinterpret_cast<const void*>(fn), fn, 1, kind});
}

class OsSync : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Memory::Init(Memory::Config::WiiDefaults());
    InitializePersistentCpuContext();
    DetClock::Enable();
    DetClock::detail::SetHostClock({FrozenHostNow, NoHostSleep});
    Register(kOwnerEntry, "func_80015000", OwnerEntry, kTranslatedKindBase);
    Register(kInitContext, "InitContext", InitContext, kTranslatedKindNative);
    Register(kReleaseMutexes, "ReleaseMutexes", ReleaseMutexes, kTranslatedKindNative);
  }

  void SetUp() override {
    GuestFiberManager::Shutdown();
    GuestFiberManager::Initialize();
    ClearScheduler();
    ZeroGuest(kSeen, 0x100);
    ZeroGuest(kActiveThreadHead, 8);
    OS__EnableInterrupts_801a65c0();
    ctx = GetPersistentCpuContext();
    *ctx = CpuContext{};
    ctx->r[1] = 0x81000000;
  }

  CpuContext* ctx = nullptr;
};

}  // namespace

// A (priority 4) blocks on M1, owned by B (10), which waits on M2, owned by C (15).
TEST_F(OsSync, PriorityIsLentAlongAChainOfThreeThreads) {
  const uint32_t a = MakeDefaultThreadCurrent(4), b = ThreadAt(0), c = ThreadAt(1);
  MakeThread(b, Thread::kStateWaiting, 10);
  MakeThread(c, Thread::kStateReady, 15);
  MakeMutex(kM1, b, 1);
  MakeMutex(kM2, c, 1);
  Memory::Write32(b + Thread::kMutex, kM2);
  Memory::Write32(b + Thread::kQueue, kM2);
  OsHleInternal::InsertThreadIntoQueueByPriority(kM2, b, 10);
  OsHleInternal::InsertThreadIntoQueueByPriority(RunQueueOf(15), c, 15);
  ASSERT_TRUE(GuestFiberManager::CreateGuestFiber(c, kOwnerEntry, 0, 0x80700000));

  ctx->r[3] = kM1;
  OSLockMutex_HLE_801a7ee4(ctx);

  EXPECT_EQ(Memory::Read32(kSeen + 0), 4u);  // C raised to 4
  EXPECT_EQ(Memory::Read32(kSeen + 4), 4u);  // B requeued with 4 on its wait queue
  EXPECT_EQ(Memory::Read32(kSeen + 8), 1u);
  EXPECT_EQ(Memory::Read32(kSeen + 12), Thread::kStateWaiting);
  EXPECT_EQ(Memory::Read32(kSeen + 16), kM1);
  // A took M1 once it was free, and no longer names it as the mutex it waits on.
  EXPECT_EQ(Memory::Read32(kM1 + 8), a);
  EXPECT_EQ(Memory::Read32(kM1 + 12), 1u);
  EXPECT_EQ(Memory::Read32(a + Thread::kQueueMutexHead), kM1);
  EXPECT_EQ(Memory::Read32(a + Thread::kMutex), 0u);
}

TEST_F(OsSync, RecursiveLockAndUnlockGivesBackTheLentPriority) {
  const uint32_t t = MakeDefaultThreadCurrent(20);
  ZeroGuest(kM1, 24);
  ctx->r[3] = kM1;
  OSLockMutex_HLE_801a7ee4(ctx);
  ctx->r[3] = kM1;
  OSLockMutex_HLE_801a7ee4(ctx);
  EXPECT_EQ(Memory::Read32(kM1 + 12), 2u);
  EXPECT_EQ(Memory::Read32(t + Thread::kQueueMutexHead), kM1);
  EXPECT_EQ(Memory::Read32(t + Thread::kQueueMutexTail), kM1);

  // T runs on a lent priority 5 and also owns M3, whose first waiter has 8.
  Memory::Write32(t + Thread::kPriority, 5);
  const uint32_t w = ThreadAt(2), lowWaiter = ThreadAt(3);
  MakeThread(w, Thread::kStateWaiting, 8);
  ZeroGuest(kM3, 24);
  Memory::Write32(kM3 + 8, t);
  Memory::Write32(kM3 + 12, 1);
  Memory::Write32(kM1 + 16, kM3);  // owned list: M1, M3
  Memory::Write32(kM3 + 20, kM1);
  Memory::Write32(t + Thread::kQueueMutexTail, kM3);
  OsHleInternal::InsertThreadIntoQueueByPriority(kM3, w, 8);
  MakeThread(lowWaiter, Thread::kStateWaiting, 25);
  Memory::Write32(lowWaiter + Thread::kQueue, kM1);
  OsHleInternal::InsertThreadIntoQueueByPriority(kM1, lowWaiter, 25);

  ctx->r[3] = kM1;
  OSUnlockMutex_HLE_801a7fc0(ctx);
  EXPECT_EQ(Memory::Read32(kM1 + 8), t);
  EXPECT_EQ(Priority(t), 5);
  ctx->r[3] = kM1;
  OSUnlockMutex_HLE_801a7fc0(ctx);
  EXPECT_EQ(Memory::Read32(kM1 + 8), 0u);
  EXPECT_EQ(Memory::Read32(t + Thread::kQueueMutexHead), kM3);
  EXPECT_EQ(Priority(t), 8);
  EXPECT_EQ(State(lowWaiter), Thread::kStateReady);  // woken to compete again
  // An unlock by a thread that is not the owner changes nothing.
  Memory::Write32(kM3 + 8, ThreadAt(5));
  ctx->r[3] = kM3;
  OSUnlockMutex_HLE_801a7fc0(ctx);
  EXPECT_EQ(Memory::Read32(kM3 + 12), 1u);
  EXPECT_EQ(OsHleInternal::SetThreadEffectivePriority(ThreadAt(6), 3), 0u);
}

TEST_F(OsSync, MessageQueueOrderJamAndCapacity) {
  constexpr uint32_t q = 0x80540000, ring = 0x80540100, out = 0x80540200;
  auto call = [&](void (*fn)(CpuContext*), uint32_t r4, uint32_t r5) {
    ctx->r[3] = q;
    ctx->r[4] = r4;
    ctx->r[5] = r5;
    fn(ctx);
    return ctx->r[3];
  };
  auto receive = [&]() -> int64_t {
    Memory::Write32(out, 0xEEEEEEEE);
    return call(OS__ReceiveMessage_HLE_801a7424, out, 0) ? int64_t(Memory::Read32(out)) : -1;
  };
  call(OS__InitMessageQueue_HLE_801a72fc, ring, 2);
  EXPECT_EQ(call(OS__SendMessage_HLE_801a735c, 0xA, 0), 1u);
  EXPECT_EQ(call(OS__SendMessage_HLE_801a735c, 0xB, 0), 1u);
  EXPECT_EQ(call(OS__SendMessage_HLE_801a735c, 0xC, 0), 0u);  // full
  EXPECT_EQ(receive(), 0xA);
  EXPECT_EQ(receive(), 0xB);
  EXPECT_EQ(receive(), -1);
  EXPECT_EQ(Memory::Read32(out), 0xEEEEEEEEu);  // untouched when nothing was received

  call(OS__InitMessageQueue_HLE_801a72fc, ring, 4);
  call(OS__SendMessage_HLE_801a735c, 0xA, 0);
  EXPECT_EQ(call(OS__JamMessage_HLE_801a7500, 0x50, 0), 1u);
  EXPECT_EQ(Memory::Read32(q + 24), 3u);  // firstIndex moved to the last slot
  EXPECT_EQ(Memory::Read32(ring + 12), 0x50u);
  EXPECT_EQ(receive(), 0x50);
  EXPECT_EQ(receive(), 0xA);
  // Store address 0 still removes the message.
  call(OS__SendMessage_HLE_801a735c, 0xD, 0);
  EXPECT_EQ(call(OS__ReceiveMessage_HLE_801a7424, 0, 0), 1u);
  EXPECT_EQ(Memory::Read32(q + 28), 0u);

  // Capacity 0: never full, stores nothing, and nothing is ever received.
  Memory::Write32(ring, 0x12345678);
  call(OS__InitMessageQueue_HLE_801a72fc, ring, 0);
  EXPECT_EQ(call(OS__SendMessage_HLE_801a735c, 0xF, 0), 1u);
  EXPECT_EQ(call(OS__JamMessage_HLE_801a7500, 0xF, 0), 1u);
  EXPECT_EQ(Memory::Read32(ring), 0x12345678u);
  EXPECT_EQ(Memory::Read32(q + 28), 0u);
  EXPECT_EQ(receive(), -1);
}

TEST_F(OsSync, CreationRefusesBadPrioritiesAndLaysOutTheThread) {
  MakeDefaultThreadCurrent(16);
  const uint32_t t = ThreadAt(0), last = ThreadAt(1);
  ZeroGuest(t, Thread::kSize);
  constexpr uint32_t kStack = 0x80600004;  // 4 more than a multiple of 8
  auto create = [&](uint32_t priority) {
    ctx->r[3] = t;
    ctx->r[4] = 0x80015100;
    ctx->r[5] = 0x55;
    ctx->r[6] = kStack;
    ctx->r[7] = 0x1000;
    ctx->r[8] = priority;
    ctx->r[9] = 0xFFFF;
    OSCreateThread_HLE_801a9e84(ctx);
    return ctx->r[3];
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(create(32), 0u);
  EXPECT_EQ(create(0xFFFFFFFF), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[os] OSCreateThread: invalid priority 32\n[os] OSCreateThread: invalid priority -1\n");
  EXPECT_FALSE(GuestFiberManager::HasFiber(t));

  Memory::Write32(kActiveThreadHead, last);
  Memory::Write32(kActiveThreadTail, last);
  Memory::Write32(kStack - 12, 0xFFFFFFFF);
  Memory::Write32(kStack - 8, 0xFFFFFFFF);
  ctx->hid2 = 0;
  EXPECT_EQ(create(12), 1u);
  EXPECT_EQ(Memory::Read32(kStack - 12), 0u);
  EXPECT_EQ(Memory::Read32(kStack - 8), 0u);
  EXPECT_EQ(Memory::Read32(kSeen + 0x20), t);
  EXPECT_EQ(Memory::Read32(kSeen + 0x28), kStack - 12);
  EXPECT_EQ(State(t), Thread::kStateReady);
  EXPECT_EQ(Memory::Read16(t + Thread::kAttr), 1u);
  EXPECT_EQ(Suspend(t), 1);
  EXPECT_EQ(Memory::Read32(t + Thread::kVal), 0xFFFFFFFFu);
  EXPECT_EQ(Memory::Read32(t + Thread::kStackBase), kStack);
  EXPECT_EQ(Memory::Read32(t + Thread::kStackEnd), kStack - 0x1000);
  EXPECT_EQ(Memory::Read32(kStack - 0x1000), 0xDEADBABEu);
  EXPECT_EQ(Memory::Read32(t + Context::kGpr + 12), 0x55u);
  EXPECT_EQ(Memory::Read32(kActiveThreadTail), t);
  EXPECT_EQ(Memory::Read32(last + Thread::kLinkActiveNext), t);
  ASSERT_NE(GuestFiberManager::GetFiber(t), nullptr);
  EXPECT_EQ(GuestFiberManager::GetFiber(t)->context.hid2, 0x10000000u);
}

TEST_F(OsSync, CancelJoinAndDetach) {
  MakeDefaultThreadCurrent(16);
  const uint32_t t = ThreadAt(0);
  auto onActiveList = [](uint32_t thread) {
    for (uint32_t a = Memory::Read32(kActiveThreadHead); a; a = Memory::Read32(a + Thread::kLinkActiveNext))
      if (a == thread) return true;
    return false;
  };
  auto activate = [](uint32_t thread) {
    Memory::Write32(kActiveThreadHead, thread);
    Memory::Write32(kActiveThreadTail, thread);
  };
  auto run = [&](void (*fn)(CpuContext*), uint32_t r3, uint32_t r4 = 0) {
    ctx->r[3] = r3;
    ctx->r[4] = r4;
    fn(ctx);
    return ctx->r[3];
  };

  // A waiting, joinable thread: cancel takes it off its wait queue and keeps val.
  MakeThread(t, Thread::kStateWaiting, 20);
  activate(t);
  Memory::Write32(t + Thread::kVal, 7);
  Memory::Write32(t + Thread::kQueue, kWaitQueue);
  OsHleInternal::InsertThreadIntoQueueByPriority(kWaitQueue, t, 20);
  run(OSCancelThread_HLE_801aa1d4, t);
  EXPECT_EQ(State(t), Thread::kStateMoribund);
  EXPECT_TRUE(QueueThreads(kWaitQueue).empty());
  EXPECT_EQ(Memory::Read32(t + Thread::kVal), 7u);
  EXPECT_EQ(Memory::Read32(kSeen + 0x30), t);  // its mutexes were released
  EXPECT_TRUE(onActiveList(t));
  // Cancelling it again changes nothing; a join hands over the value.
  run(OSCancelThread_HLE_801aa1d4, t);
  EXPECT_EQ(State(t), Thread::kStateMoribund);
  EXPECT_EQ(run(OSJoinThread_HLE_801aa3ac, t, kSeen + 0x40), 1u);
  EXPECT_EQ(Memory::Read32(kSeen + 0x40), 7u);
  EXPECT_EQ(State(t), Thread::kStateNone);
  EXPECT_FALSE(onActiveList(t));

  // A ready, suspended thread is on no run queue; detached, it ends at once.
  MakeThread(t, Thread::kStateReady, 20, 1);
  Memory::Write16(t + Thread::kAttr, Thread::kAttrDetached);
  activate(t);
  const uint32_t other = ThreadAt(1);
  MakeThread(other, Thread::kStateReady, 20);
  OsHleInternal::InsertThreadIntoQueueByPriority(RunQueueOf(20), other, 20);
  run(OSCancelThread_HLE_801aa1d4, t);
  EXPECT_EQ(State(t), Thread::kStateNone);
  EXPECT_FALSE(onActiveList(t));
  EXPECT_EQ(QueueThreads(RunQueueOf(20)), std::vector<uint32_t>{other});
  EXPECT_EQ(run(OSJoinThread_HLE_801aa3ac, t, 0), 0u);

  // Detach of an ended thread frees it; a join that finds a joiner waiting returns 0 at once.
  MakeThread(t, Thread::kStateMoribund, 20);
  activate(t);
  run(OSDetachThread_HLE_801aa4ec, t);
  EXPECT_EQ(State(t), Thread::kStateNone);
  EXPECT_FALSE(onActiveList(t));
  MakeThread(t, Thread::kStateReady, 20, 1);
  const uint32_t joiner = ThreadAt(2);
  MakeThread(joiner, Thread::kStateWaiting, 25, 1);
  OsHleInternal::InsertThreadIntoQueueByPriority(t + Thread::kQueueJoinHead, joiner, 25);
  EXPECT_EQ(run(OSJoinThread_HLE_801aa3ac, t, 0), 0u);
  EXPECT_EQ(State(t), Thread::kStateReady);
}
