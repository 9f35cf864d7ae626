// OS paths that end the process, each in a forked child that maps its own
// guest memory: the context load that jumps and never returns, and two
// adopted threads that would have to share the one fiber.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "runtime/core/contract.h"
#include "runtime/os/contexts.h"
#include "runtime/os/guest_fiber_manager.h"
#include "runtime/os/scheduler.h"
#include "runtime/os/thread_queue.h"
#include "tests/os/os_guest.h"
#include "tests/support/process.h"

namespace {

using namespace os_test;
using OsHleInternal::InsertThreadIntoQueueByPriority;
using corvath::testing::RunInChild;

// Each test runs its body in a child process through RunInChild and judges it from outside, by
// exit code or signal and by what it wrote to stdout and stderr. The child maps guest memory,
// builds a context or thread records there, points r3 at its argument and calls the OS function.
// Two host functions registered under guest addresses stand as jump targets: one ends the process
// with a code of its own, the other returns to the loader.
constexpr uint32_t kExitingTarget = 0x80014000;
constexpr uint32_t kReturningTarget = 0x80014100;
constexpr uint32_t kContext = 0x80420000;

// Prints what the load put into the registers, then ends the process: the
// loaded code never comes back to the loader.
void ExitingTarget(CpuContext* ctx) {
  // Each match adds 1, so a sum of 32 means that every register was loaded. That includes r3,
  // which held the context address when the call was made and must now hold 0x103.
  uint32_t sum = 0;
  for (int n = 0; n < 32; ++n) sum += ctx->r[n] == 0x100u + n;
  std::printf("gprs %u cr %x lr %x ctr %x xer %x gqr0 %x gqr1 %x gqr7 %x srr0 %x srr1 %x pc %x f1 %g\n", sum, ctx->cr,
              ctx->lr, ctx->ctr, ctx->xer, ctx->gqr[0], ctx->gqr[1], ctx->gqr[7], ctx->srr0, ctx->srr1, ctx->pc,
              ctx->f[1]);
  // _Exit does not flush stdio, so without this the parent would read an empty line. Code 42 tells
  // this ending from a plain return or an abort.
  std::fflush(stdout);
  std::_Exit(42);
}

void ReturningTarget(CpuContext*) {}

// Registered during static initialisation, before any test forks, so each child starts with both
// targets already in its copy of the table.
const bool kRegistered = [] {
  TranslatedFunctionRegistry::Register({kExitingTarget, "func_80014000", 0, 0, 0,
                                        reinterpret_cast<const void*>(&ExitingTarget), ExitingTarget, 1,
                                        kTranslatedKindBase});
  TranslatedFunctionRegistry::Register({kReturningTarget, "func_80014100", 0, 0, 0,
                                        reinterpret_cast<const void*>(&ReturningTarget), ReturningTarget, 1,
                                        kTranslatedKindBase});
  return true;
}();

// Memory has to be mapped before ClearScheduler, which writes guest words.
void MapGuest() {
  Memory::Init(Memory::Config::WiiDefaults());
  InitializePersistentCpuContext();
  ClearScheduler();
}

// Register n holds 0x100 + n, so a shifted or swapped load shows up. r1 becomes 0x101, the SP in
// the loader's message.
void MakeSavedContext(uint32_t target) {
  ZeroGuest(kContext, Context::kSize);
  for (uint32_t n = 0; n < 32; ++n) Memory::Write32(kContext + 4 * n, 0x100 + n);
  Memory::Write32(kContext + Context::kCr, 0xC0);
  Memory::Write32(kContext + Context::kLr, 0x1C);
  Memory::Write32(kContext + Context::kCtr, 0xC7);
  Memory::Write32(kContext + Context::kXer, 0x20000000);
  Memory::Write32(kContext + Context::kSrr0, target);
  Memory::Write32(kContext + Context::kSrr1, 0xB032);
  Memory::Write32(kContext + Context::kGqr, 0x77);  // gqr[0] is never loaded
  // Each GQR takes one word, so + 4 is gqr[1] and + 28 is gqr[7].
  Memory::Write32(kContext + Context::kGqr + 4, 0x11);
  Memory::Write32(kContext + Context::kGqr + 28, 0x17);
  Memory::Write16(kContext + Context::kState, 0x3);
}

TEST(OsFatal, LoadContextJumpsToTheResumeAddressAndNeverReturns) {
  const auto r = RunInChild([]() -> int {
    MapGuest();
    MakeSavedContext(kExitingTarget);
    CpuContext* ctx = GetPersistentCpuContext();
    ctx->f[1] = 2.5;  // floating-point registers are not loaded
    ctx->r[3] = kContext;
    OS__LoadContext_801a1f58(ctx);
  });
  EXPECT_EQ(r.exitCode, 42) << r.err;
  EXPECT_EQ(r.out,
            "gprs 32 cr c0 lr 1c ctr c7 xer 20000000 gqr0 0 gqr1 11 gqr7 17 srr0 80014000 srr1 b032 pc 80014000 f1 2.5\n");
  EXPECT_NE(r.err.find("[os] OS__LoadContext_801a1f58 called: ctx=0x80420000\n"
                       "[os] OS__LoadContext: jumping to target=0x80014000 SP=0x101\n"),
            std::string::npos);
}

TEST(OsFatal, LoadContextStopsTheProcessWhenItCannotJumpOrTheTargetReturns) {
  struct Case {
    const char* name;
    uint32_t context;
    uint32_t target;
    const char* message;
  };
  const Case cases[] = {
      {"target returned", kContext, kReturningTarget, "[os] OS__LoadContext: WARNING - target returned, this is unexpected!\n"},
      {"null context", 0, kReturningTarget, "[os] OS__LoadContext: FATAL - null context address!\n"},
      {"no resume address", kContext, 0, "[os] OS__LoadContext: FATAL - SRR0 (jump target) is NULL!\n"},
      {"unmapped context", 0x7F000000, kReturningTarget, "[os] OS__LoadContext: memory error at 0x7f000198"},
  };
  // MakeSavedContext fills kContext in each case, but r3 decides what the loader reads. In the
  // null and unmapped cases it points away from that valid record, so the address itself has to
  // stop the load.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = RunInChild([&]() -> int {
      MapGuest();
      MakeSavedContext(c.target);
      CpuContext* ctx = GetPersistentCpuContext();
      ctx->r[3] = c.context;
      OS__LoadContext_801a1f58(ctx);
    });
    EXPECT_EQ(r.signal, SIGABRT) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// Two adopted threads share the one host fiber; handing the processor from
// one to the other would leave the caller's code running as the other thread.
TEST(OsFatal, SwitchBetweenTwoAdoptedThreadsStopsWithAReport) {
  const auto r = RunInChild([] {
    MapGuest();
    Fiber::GuestFiberManager::Initialize();
    CpuContext* ctx = GetPersistentCpuContext();
    MakeThread(kDefaultThread, Thread::kStateReady, 10);
    Fiber::GuestFiberManager::RegisterMainThreadAsFiber(kDefaultThread, ctx);
    // Lower numbers win: the queued default thread at 10 outranks x running at 16, so even without
    // a yield the scheduler wants to switch. Both threads were adopted onto the same fiber, which
    // forces the abort.
    InsertThreadIntoQueueByPriority(RunQueueOf(10), kDefaultThread, 10);
    const uint32_t x = ThreadAt(0);
    MakeThread(x, Thread::kStateRunning, 16);
    Memory::Write32(kCurrentThread, x);
    Memory::Write32(kCurrentContext, x);
    Fiber::GuestFiberManager::RegisterMainThreadAsFiber(x, ctx);
    ctx->r[3] = 0;
    SelectThread_801a9c08(ctx);
    std::printf("ran on as 0x%x\n", Memory::Read32(kCurrentThread));
    return 0;
  });
  EXPECT_EQ(r.signal, SIGABRT) << r.out << r.err;
  // Any text here would mean that SelectThread came back and the caller ran on.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("[os] FATAL: guest threads 0x80400000 and 0x8025b490 share one host fiber; cannot switch "
                       "between them\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("two guest threads had to share one host fiber"), std::string::npos) << r.err;
}

}  // namespace
