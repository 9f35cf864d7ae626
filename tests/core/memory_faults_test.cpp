// Faults of translated-code style inline accesses, each in a child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/platform/guest_flat.h"
#include "tests/core/guest_child.h"
#include "tests/support/process.h"

using corvath::testing::RunInChild;
using namespace guest_child;

namespace {

// Each search resumes one character after the last hit, so overlapping matches are counted as
// well.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Static storage keeps the context valid after EnterContext returns, because g_currentCpuContext
// still points at it when a later access faults.
CpuContext g_ctx{};

// Installs recognisable register values that the expected logs quote as pc, lr and r1. A child
// that skips this call gets fault records without those fields and no CPU dump, which
// StrayAccessCommitsZeroBlockOnce relies on.
void EnterContext() {
  g_ctx.pc = 0x80001234;
  g_ctx.lr = 0x8000ABCD;
  g_ctx.r[1] = 0x80F00000;
  g_currentCpuContext = &g_ctx;
}

}  // namespace

TEST(GuestFault, StrayAccessCommitsZeroBlockOnce) {
  const auto r = RunInChild([] {
    Memory::Init(Memory::Config::WiiDefaults());
    CHILD_CHECK(FlatLoad<uint32_t>(0x00002000) == 0);  // mapped: no fault
    CHILD_CHECK(GuestFlat::Counters().unmapped == 0);
    CHILD_CHECK(FlatLoad<uint32_t>(0x70000000) == 0);
    std::fprintf(stderr, "-- second touch\n");
    // The last word of the 64 KiB block committed by the previous load, so this touch must not
    // fault again.
    CHILD_CHECK(FlatLoad<uint32_t>(0x7000FFFC) == 0);
    FlatStore<uint32_t>(0x70000100, 7);
    CHILD_CHECK(FlatLoad<uint32_t>(0x70000100) == 7);
    std::fprintf(stderr, "-- write touch\n");
    // An address in the middle of a block: the commit rounds 0x40001234 down to 0x40000000, and
    // the log still names the exact address.
    FlatStore<uint16_t>(0x40001234, 1);
    const GuestFlat::FaultCounters c = GuestFlat::Counters();
    // Six accesses above 0x40000000 or at it, but two faults: one for the block at 0x70000000 and
    // one for the block at 0x40000000.
    CHILD_CHECK(c.unmapped == 2 && c.unmappedRegions == 2 && c.mmio == 0);
    const Mapping block = FlatMappingAt(0x70000000);
    // The trailing p marks a private mapping, unlike the shared rw-s views that back real regions.
    CHILD_CHECK(block.perms == "rw-p");
    CHILD_CHECK(block.begin == kGuestFlatBase + 0x70000000 && block.end == kGuestFlatBase + 0x70010000);
    // The block belongs to no region: the accessors still refuse it.
    CHILD_CHECK(!Memory::Contains(0x70000000, 4));
    // The second call must print nothing. With unmapped touches one summary takes two lines, both
    // containing "shutdown summary", hence the count of 2 expected below.
    GuestFlat::LogFaultSummary();
    GuestFlat::LogFaultSummary();
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The marker follows the record directly, which also proves that nothing else, such as a dump,
  // was logged for the first touch.
  const std::string first =
      "[memory] WARNING unmapped guest touch: no mapped region for 0x70000000 (read); committed zero-filled block "
      "0x70000000-0x70010000 active=0x0 region#1\n-- second touch\n";
  EXPECT_NE(r.err.find(first), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("-- write touch\n[memory] WARNING unmapped guest touch: no mapped region for 0x40001234 "
                       "(write); committed zero-filled block 0x40000000-0x40010000 active=0x0 region#2\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Count(r.err, "DUMPING CPU STATE"), 0u);  // no context, no dump
  EXPECT_EQ(Count(r.err, "shutdown summary"), 2u) << r.err;
  EXPECT_NE(r.err.find("[memory] WARNING shutdown summary: 2 unmapped guest touches across 2 distinct 64 KiB "
                       "regions were absorbed by on-demand commits."),
            std::string::npos);
  EXPECT_NE(r.err.find("[memory] shutdown summary: efb=0 xguard=0 mmio=0\n"), std::string::npos);
}

TEST(GuestFault, SixteenthCommitEndsTheDumps) {
  const auto r = RunInChild([] {
    Memory::Init(Memory::Config::WiiDefaults());
    EnterContext();
    // Shifting by 16 gives each touch a 64 KiB block of its own, so each one faults: i = 1 reads
    // 0x60010000 and i = 17 reads 0x60110000.
    for (uint32_t i = 1; i <= 17; ++i) {
      std::fprintf(stderr, "-- touch %u\n", i);
      FlatLoad<uint8_t>(0x60000000 + (i << 16));
    }
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Count(r.err, "[memory] ===== DUMPING CPU STATE (unmapped touch) =====\n"), 16u);
  // The notice that dumps have ended appears once, with the sixteenth commit, and is not repeated
  // for the seventeenth.
  EXPECT_EQ(Count(r.err, "further unmapped commits"), 1u);
  const size_t sixteen = r.err.find("-- touch 16\n");
  const size_t seventeen = r.err.find("-- touch 17\n");
  ASSERT_NE(seventeen, std::string::npos);
  // Cuts out what was logged between the two markers, so the checks below cannot be satisfied by
  // output from another touch.
  const std::string block16 = r.err.substr(sixteen, seventeen - sixteen);
  EXPECT_NE(block16.find(" active=0x0 pc=0x80001234 lr=0x8000ABCD r1=0x80F00000 region#16\n[memory] ===== DUMPING"),
            std::string::npos)
      << block16;
  EXPECT_NE(block16.find("[runtime] PC=0x80001234 LR=0x8000ABCD"), std::string::npos);
  EXPECT_NE(block16.find("[memory] further unmapped commits log the one-line record only; the shutdown summary "
                         "reports the totals.\n"),
            std::string::npos);
  // Compares the whole rest of the output for equality, so a seventeenth dump or any other extra
  // line would fail the test.
  EXPECT_EQ(r.err.substr(seventeen),
            "-- touch 17\n[memory] WARNING unmapped guest touch: no mapped region for 0x60110000 (read); committed "
            "zero-filled block 0x60110000-0x60120000 active=0x0 pc=0x80001234 lr=0x8000ABCD r1=0x80F00000 "
            "region#17\n");
}

TEST(GuestFault, HardwareWindowAccessIsFatal) {
  struct Case {
    uint32_t address;
    bool write;
    const char* title;
    const char* detailStart;
  };
  // 0xCC008000 has its own titles for reads and writes, while other window addresses share the
  // generic ones. 0xCDFFFFFF is the last byte of the window.
  const Case cases[] = {
      {0xCC006000, false, "MMIO read blocked (non-GPU)", "Hardware registers have no backing store. Answering zero"},
      {0xCC008000, false, "GPU FIFO read blocked", "The gather pipe is write-only;"},
      {0xCC008000, true, "GPU FIFO write reached the flat memory path", "Gather-pipe stores must be lowered"},
      {0xCDFFFFFF, true, "MMIO write blocked (non-GPU)", "Hardware registers have no backing store. Add HLE"},
  };
  for (const Case& c : cases) {
    const auto r = RunInChild([&] {
      Memory::Init(Memory::Config::WiiDefaults());
      EnterContext();
      // This value must come back in the report as both the active function and the active
      // translated target.
      RecompMod::g_currentTranslatedExecutionAddress = 0x8005AF0C;
      if (c.write) FlatStore<uint8_t>(c.address, 1);
      else FlatLoad<uint8_t>(c.address);
      return 0;
    });
    // A non-fatal expectation, so one failing case does not hide the results of the remaining
    // ones. A child that survived the access would exit with 0 instead of raising SIGABRT.
    EXPECT_EQ(r.signal, SIGABRT) << c.title << "\n" << r.err;
    char head[512];
    // The text stops partway through the detail line, so detailStart needs to match only the
    // beginning of the explanation.
    std::snprintf(head, sizeof head,
                  "[memory] FATAL %s\n  guest address: 0x%08X\n  access:        %s\n  access size:   unknown (not "
                  "recoverable from the fault record)\n  active func:   0x8005AF0C\n  detail:        %s",
                  c.title, c.address, c.write ? "write" : "read", c.detailStart);
    EXPECT_NE(r.err.find(head), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  guest pc:      0x80001234 lr=0x8000abcd\n[runtime] Active translated target:  guest=0x8005AF0C"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(std::string("[runtime] [qxmsweep] fatal ") + c.title + ": "),
              std::string::npos)
        << r.err;
    char popup[160];
    std::snprintf(popup, sizeof popup,
                  "The game stopped because translated code performed a forbidden guest memory access at 0x%X.", c.address);
    EXPECT_NE(r.err.find(popup), std::string::npos) << r.err;
  }
}

namespace {
int g_materialized = 0;
// Runs while the flat page is still inaccessible. It can fill the data because Memory::GetPointer
// returns an alias pointer outside the flat range, which the page protection does not cover.
// Returning true reports success; false makes the fault fatal, as FailToMaterialize shows.
bool MaterializeWord(void*) {
  ++g_materialized;
  Memory::GetPointer(0x80100010, 4)[0] = 0x5A;
  return true;
}
}  // namespace

TEST(GuestFault, DeferredReadFaultsOnceThenFastPath) {
  const auto r = RunInChild([] {
    Memory::Init(Memory::Config::WiiDefaults());
    CHILD_CHECK(Memory::RegisterDeferredRead(0x80100000, 0x100000, MaterializeWord, nullptr) != 0);
    CHILD_CHECK(FlatMappingAt(0x80100000).perms == "---s");
    // The load faults, the callback stores 0x5A, and the retried load then sees that byte.
    CHILD_CHECK(FlatLoad<uint8_t>(0x80100010) == 0x5A);
    CHILD_CHECK(g_materialized == 1);
    CHILD_CHECK(GuestFlat::Counters().efb == 1);
    CHILD_CHECK(FlatLoad<uint8_t>(0x80100010) == 0x5A);
    // The byte at the lowest address is the most significant one in a big-endian read, and the
    // other three are still zero.
    CHILD_CHECK(Memory::Read32(0x80100010) == 0x5A000000u);
    CHILD_CHECK(g_materialized == 1 && GuestFlat::Counters().efb == 1);
    // The index is the address shifted right by 20: 0x80100000 gives 0x801. The registered length
    // of 0x100000 covers exactly that one entry.
    CHILD_CHECK(MemoryInline::g_fullReadablePageBias[0x801] == MemoryInline::g_fullPageBias[0x801]);
    CHILD_CHECK(FlatMappingAt(0x80100000).perms == "rw-s");
    return 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(GuestFault, WriteToExecutablePageLandsAndOpensThePage) {
  const auto r = RunInChild([] {
    Memory::Init(Memory::Config::WiiDefaults());
    GuestFlat::RegisterExecutableRange(0x80011000, 0x80012000);
    FlatStore<uint32_t>(0x80011004, 0x12345678);
    CHILD_CHECK(Memory::Read32(0x80011004) == 0x78563412u);  // a host-order store, read big-endian
    CHILD_CHECK(GuestFlat::Counters().xguard == 1);
    // A second store to the same page must not fault, since the first one made the whole page
    // writable.
    FlatStore<uint32_t>(0x80011008, 1);
    CHILD_CHECK(GuestFlat::Counters().xguard == 1);
    CHILD_CHECK(FlatMappingAt(0x80011000).perms == "rw-s");
    GuestFlat::LogFaultSummary();
    return 0;
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Without unmapped touches the summary is a single line that carries the counters itself.
  EXPECT_NE(r.err.find("[memory] shutdown summary: no unmapped guest touches (efb=0 xguard=1 mmio=0)\n"),
            std::string::npos)
      << r.err;
}

namespace {
// Uses only write and _exit, which are allowed in a signal handler. Leaving the process here also
// avoids returning to the faulting store, which would fault again. Exit code 42 tells this path
// apart from a normal return.
void PreviousHandler(int, siginfo_t* info, void*) {
  static const char line[] = "previous handler\n";
  (void)!write(2, line, sizeof line - 1);
  _exit(42);
}
}  // namespace

TEST(GuestFault, FaultsOutsideTheGuestSpaceAreDeclined) {
  // No earlier handler: the default action ends the process. (The sanitizer
  // build installs AddressSanitizer's handler first; the child drops it.)
  auto r = RunInChild([] {
    std::signal(SIGSEGV, SIG_DFL);
    Memory::Init(Memory::Config::WiiDefaults());
    *reinterpret_cast<volatile uint32_t*>(kGuestFlatBase + 0x100000000ull + 0x10) = 1;  // the reservation's tail
    return 0;
  });
  // SIGSEGV rather than SIGABRT shows that the default action ended the child, not the fatal guest
  // report.
  EXPECT_EQ(r.signal, SIGSEGV) << r.err;
  // An earlier handler gets the faults we do not claim.
  r = RunInChild([] {
    struct sigaction action{};
    action.sa_sigaction = PreviousHandler;
    action.sa_flags = SA_SIGINFO;
    // Must come before Memory::Init, so that this handler is already in place when the guest one
    // is installed and can receive the faults it declines.
    sigaction(SIGSEGV, &action, nullptr);
    Memory::Init(Memory::Config::WiiDefaults());
    FlatLoad<uint8_t>(0x70000000);  // still ours
    volatile uintptr_t outside = 16;  // opaque to the compiler
    *reinterpret_cast<volatile uint32_t*>(outside) = 1;
    return 0;
  });
  EXPECT_EQ(r.exitCode, 42) << r.err;
  // The order matters: the guest fault is absorbed and logged first, and only the store to address
  // 16 reaches the earlier handler.
  EXPECT_NE(r.err.find("region#1\nprevious handler\n"), std::string::npos) << r.err;
}

namespace {
bool FailToMaterialize(void*) { return false; }
}  // namespace

// The failure cannot unwind through the signal frame into translated code.
TEST(GuestFault, FailedMaterialisationInsideAFaultIsFatal) {
  const auto r = RunInChild([] {
    Memory::Init(Memory::Config::WiiDefaults());
    // Registers 16 bytes, but protection works on whole pages, so the load at offset 4 faults.
    Memory::RegisterDeferredRead(0x80200000, 0x10, FailToMaterialize, nullptr);
    FlatLoad<uint32_t>(0x80200004);
    return 0;
  });
  EXPECT_EQ(r.signal, SIGABRT) << r.err;
  // The message names the start and size of the protected page, 0x80200000 (+0x1000), not the
  // loaded address 0x80200004 or the registered length 0x10.
  EXPECT_NE(r.err.find("[memory] FATAL guest fault could not be resolved: Memory access violation at 0x80200000 "
                       "(+0x1000) :: deferred read materialization failed\n"),
            std::string::npos)
      << r.err;
}
