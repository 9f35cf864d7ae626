// The signal side of guest access faults. Inline accesses of translated code
// fault as SIGSEGV (SIGBUS for a shared view past its store); the handler asks
// GuestFlat::HandleAccessViolation and resumes the faulting instruction by
// returning, or passes the fault on to whoever handled it before us.
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "runtime/platform/fatal_status.h"
#include "runtime/platform/guest_fault_report.h"
#include "runtime/platform/guest_flat.h"
#include "runtime/platform/guest_memory_base.h"
#include "runtime/platform/mod_memory.h"

namespace {

// False means either that no hook is installed or that the hook found no guest code on this
// thread; out may then be unset, so callers read the registers only after a true result.
bool CurrentRegisters(GuestFlat::GuestRegisters* out) {
  const auto& hooks = GuestFlat::InstalledHooks();
  return hooks.currentRegisters && hooks.currentRegisters(out);
}

void DumpGuestState() {
  if (const auto& hooks = GuestFlat::InstalledHooks(); hooks.dumpGuestState) hooks.dumpGuestState();
}

struct sigaction g_previousSegv;
struct sigaction g_previousBus;

// Large enough for the register dump and the symbol look-ups it makes.
constexpr size_t kFaultStackSize = 256 * 1024;

struct FaultStack {
  void* memory = nullptr;
  // Runs at thread exit. The alternate stack is disabled before its memory is unmapped, otherwise
  // a later signal on this thread would be delivered onto unmapped pages.
  ~FaultStack() {
    if (!memory) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory, kFaultStackSize);
  }
};
thread_local FaultStack t_faultStack;

// x86 page-fault error code: bit 1 write, bit 4 instruction fetch.
bool FaultIsWrite(const void* uc) {
  const auto* context = static_cast<const ucontext_t*>(uc);
  // The mask 0x12 tests both bits, so an instruction fetch is reported as a write. Error code 0x6
  // (user write, page absent) gives 0x2 and true; 0x4 (user read, page absent) gives 0 and false.
  return (context->uc_mcontext.gregs[REG_ERR] & 0x12) != 0;
}

void Decline(int sig, siginfo_t* info, void* uc) {
  const struct sigaction& previous = sig == SIGBUS ? g_previousBus : g_previousSegv;
  if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
    previous.sa_sigaction(sig, info, uc);
    return;
  }
  // SIG_IGN is handled like SIG_DFL: after a real fault, returning without a change would only run
  // the same instruction into the same fault again.
  if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
    return;
  }
  // Default action: the signal stays pending until we return (and a real
  // fault would recur anyway), then ends the process as it would have.
  signal(sig, SIG_DFL);
  raise(sig);
}

void OnFault(int sig, siginfo_t* info, void* uc) {
  // Positive codes come from the kernel and describe a real fault. Signals sent with kill or raise
  // have a code of zero or less, so si_addr means nothing for them and they go straight to
  // Decline.
  if (info->si_code > 0) {
    bool resume = false;
    try {
      resume = GuestFlat::HandleAccessViolation(info->si_addr, FaultIsWrite(uc));
    } catch (const std::exception& e) {
      // No exception may unwind through a signal frame into translated code.
      std::fprintf(stderr, "[memory] FATAL guest fault could not be resolved: %s\n", e.what());
      ShowRuntimeFatalPopup("a guest memory fault could not be resolved", e.what());
      std::abort();
    }
    if (resume) return;
  }
  Decline(sig, info, uc);
}

// Picks one of four texts from two questions: read or write, and pipe or other register. The pipe
// lies inside the hardware window: a write to 0xCC008010 gets the FIFO write title, a write to
// 0xCC003000 the general MMIO one. Both returned strings are literals and need no freeing.
const char* FaultTitle(uint32_t address, bool isWrite, const char** detail) {
  const bool pipe = IsGatherPipeAddress(address);
  if (!isWrite && pipe) {
    *detail = "The gather pipe is write-only; nothing can be read back from it. The guest code that issued this "
              "load needs GX HLE, not a memory access.";
    return "GPU FIFO read blocked";
  }
  if (!isWrite) {
    *detail = "Hardware registers have no backing store. Answering zero would hang the caller in a status poll "
              "instead of reporting the gap; add HLE for this device.";
    return "MMIO read blocked (non-GPU)";
  }
  if (pipe) {
    *detail = "Gather-pipe stores must be lowered to GX_HLE_FIFO_Write*; the written value cannot be recovered "
              "from a fault. Fix the translator lowering for this store.";
    return "GPU FIFO write reached the flat memory path";
  }
  *detail = "Hardware registers have no backing store. Add HLE for this device instead of letting the write land.";
  return "MMIO write blocked (non-GPU)";
}

}  // namespace

namespace GuestFlatFault {

bool InstallSignalHandlers() {
  struct sigaction action{};
  action.sa_sigaction = OnFault;
  // SA_ONSTACK only has an effect on threads that have an alternate stack, such as those that
  // called EnsureFaultStackForThisThread; on others the handler runs on the normal stack.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGSEGV, &action, &g_previousSegv) == 0 && sigaction(SIGBUS, &action, &g_previousBus) == 0;
}

void ReportHardwareWindowFault(uint32_t address, bool isWrite) {
  const char* detail = nullptr;
  const char* title = FaultTitle(address, isWrite, &detail);
  std::fprintf(stderr, "[memory] FATAL %s\n", title);
  std::fprintf(stderr, "  guest address: 0x%08X\n", address);
  std::fprintf(stderr, "  access:        %s\n", isWrite ? "write" : "read");
  std::fprintf(stderr, "  access size:   unknown (not recoverable from the fault record)\n");
  std::fprintf(stderr, "  active func:   0x%X\n", RecompMod::CurrentTranslatedExecutionAddress());
  std::fprintf(stderr, "  detail:        %s\n", detail);
  if (GuestFlat::GuestRegisters regs; CurrentRegisters(&regs)) {
    std::fprintf(stderr, "  guest pc:      0x%x lr=0x%x\n", regs.pc, regs.lr);
    // Flushed before the hook runs, so the report is already out if the dump itself fails.
    std::fflush(stderr);
    DumpGuestState();
  }
  std::fflush(stderr);
  // With an eight-digit address the text needs 100 bytes including the terminator, so it fits.
  char head[128];
  std::snprintf(head, sizeof head,
                "The game stopped because translated code performed a forbidden guest memory access at 0x%X.\n\n",
                address);
  ShowRuntimeFatalPopup(title, std::string(head) + detail);
  std::abort();
}

void ReportUnmappedCommit(uint32_t address, bool isWrite, uint32_t blockStart, uint32_t n) {
  GuestFlat::GuestRegisters regs;
  const bool ctx = CurrentRegisters(&regs);
  std::string line;
  char buf[256];
  // The block end is printed as 64 bits because block 0xFFFF0000 ends at 0x100000000, which would
  // wrap to 0 in 32.
  std::snprintf(buf, sizeof buf,
                "[memory] WARNING unmapped guest touch: no mapped region for 0x%08X (%s); committed zero-filled "
                "block 0x%X-0x%llX active=0x%X",
                address, isWrite ? "write" : "read", blockStart,
                static_cast<unsigned long long>(uint64_t(blockStart) + 0x10000),
                RecompMod::CurrentTranslatedExecutionAddress());
  line = buf;
  if (ctx) {
    std::snprintf(buf, sizeof buf, " pc=0x%X lr=0x%X r1=0x%X", regs.pc, regs.lr, regs.r1);
    line += buf;
  }
  line += " region#" + std::to_string(n) + "\n";
  std::fputs(line.c_str(), stderr);
  // n counts from 1, so blocks 1 to 16 may dump; the notice below is tied to block 16 whether or
  // not registers were available.
  if (n <= 16 && ctx) {
    std::fputs("[memory] ===== DUMPING CPU STATE (unmapped touch) =====\n", stderr);
    std::fflush(stderr);
    DumpGuestState();
  }
  if (n == 16)
    std::fputs("[memory] further unmapped commits log the one-line record only; the shutdown summary reports the "
               "totals.\n",
               stderr);
  std::fflush(stderr);
}

}  // namespace GuestFlatFault

namespace GuestFlat {

void EnsureFaultStackForThisThread() {
  if (t_faultStack.memory) return;
  void* memory = mmap(nullptr, kFaultStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kFaultStackSize;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, kFaultStackSize);
    return;
  }
  // Set only once the kernel has accepted the stack, so the destructor does not disable a stack
  // that was not installed here, and a failed attempt can be repeated.
  t_faultStack.memory = memory;
}

}  // namespace GuestFlat
