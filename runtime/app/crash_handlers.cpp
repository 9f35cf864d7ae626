/*
 * Turns fatal signals, abort and std::terminate into stderr diagnostics, crash artifacts and a
 * popup, then ends the process with exit code 1. A memory fault may first be resolved as a guest
 * access; otherwise the signal becomes a FaultRecord, which goes either to an armed probe on the
 * same thread through siglongjmp or to the final report. Atomic flags keep the signal report, the
 * abort handler and the stack dump from running inside themselves, since reporting can itself
 * crash. All three paths share the stack-trace formatter, and a full report drains the transcript
 * before _Exit, which runs no destructors or atexit handlers.
 */
#include "runtime/app/crash_handlers.h"

#include <execinfo.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "runtime/app/fatal_report.h"
#include "runtime/app/process_transcript.h"
#include "runtime/config/runtime_config_file.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/guest_state_dump.h"
#include "runtime/core/translated_function_registry.h"
#include "runtime/platform/guest_flat.h"
#include "runtime/platform/host_symbols.h"

// The flag is process-wide but the jump target belongs to one thread, and a probe needs both. A
// fault on another thread while the flag is on finds its own target null and is reported as fatal.
bool g_suppressSehReporting = false;
thread_local sigjmp_buf* g_sehJumpTarget = nullptr;
thread_local uint32_t g_sehLastExceptionCode = 0;
thread_local uintptr_t g_sehLastExceptionAddress = 0;
thread_local uint32_t g_sehLastAccessType = 0;
thread_local uintptr_t g_sehLastAccessedAddress = 0;

namespace {

constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kInPageError = 0xC0000006;
constexpr uint32_t kMisalignment = 0x80000002;
constexpr int kMaxFrames = 64;
// SIGABRT is left out because it has its own handler, so a guarded probe does not catch an abort.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

std::atomic<bool> g_installed{false};
std::atomic<bool> g_inCrashHandler{false};
std::atomic<bool> g_abortSignalHandled{false};
std::atomic<bool> g_stackDumpInProgress{false};

// The fatal signal, with what a Windows exception record would hold for the
// fault (the reports keep its codes).
struct FaultRecord {
  int signal = 0;
  uint32_t code = 0;
  uintptr_t address = 0;  // instruction
  // Check this before reading write and accessed: a SIGBUS that maps to kInPageError fills both
  // but leaves this false.
  bool hasAccess = false;
  bool write = false;
  uintptr_t accessed = 0;
  uintptr_t rip = 0, rsp = 0;
};

// Uppercase digits without prefix or padding: 0 gives "0", 3221225477 gives "C0000005". Callers
// add the "0x" themselves.
std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
  return text;
}

// The C++ streams go first, so text they pass on to stdio is still caught by the fflush calls.
void FlushAll() {
  std::cerr.flush();
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

// Flushes after every line, so what was printed before a second crash has already left the
// process.
void Line(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

[[noreturn]] void ReportFatalSehAndExit(const FaultRecord* record) {
  // The flag is never cleared. A second entry, such as a fault raised by the CPU dump below,
  // drains the transcript and exits instead of starting another report.
  if (g_inCrashHandler.exchange(true)) {
    DrainProcessTranscriptBeforeCrashExit();
    _Exit(1);
  }
  // A fault while reporting must reach the handler again (and end the process
  // with exit code 1), not find its signal blocked and kill the process.
  sigset_t fatal;
  sigemptyset(&fatal);
  for (int sig : kFatalSignals) sigaddset(&fatal, sig);
  pthread_sigmask(SIG_UNBLOCK, &fatal, nullptr);
  const std::string& entry = LastEntryLabel();
  if (!record) {
    Line("[runtime] Structured exception occurred, but no diagnostic info was captured.");
  } else {
    Line("[runtime] Structured exception 0x" + Hex(record->code) + (entry.empty() ? "" : " while executing " + entry));
    Line("[runtime] Fault address: 0x" + Hex(record->address));
    if (record->hasAccess) {
      Line(std::string("[runtime] Access type: ") + (record->write ? "write" : "read") + " at 0x" +
           Hex(record->accessed));
      // Dropping the low 12 bits matches the whole 4 KiB page: 0xCC008000 and 0xCC008FFF both give
      // 0xCC008, while 0xCC009000 does not.
      if ((record->accessed >> 12) == 0xCC008) {
        Line("[runtime] HINT: guest attempted a direct GX gather pipe write (0xCC00_8xxx).");
        Line("[runtime]       These must go through GX_HLE_FIFO_Write*; check the translated function for");
        Line("[runtime]       literal stores to -0x8000(r4) after lis r4,0xCC01 and route them via HLE.");
      }
    }
    Line("[runtime] RIP=0x" + Hex(record->rip) + " RSP=0x" + Hex(record->rsp));
  }
  Line("[runtime] ===== DUMPING CPU STATE =====");
  SystemBridge::DumpCpuState(g_currentCpuContext);
  FlushAll();
  Line("[runtime] The host stack trace follows; console.log and crash_seh.txt in " +
       RuntimeConfigFile::PathToUtf8(GetRunLogDirectory()) + " keep the whole report.");

  std::string details = "A fatal signal";
  if (record) {
    // sigabbrev_np leaves out the "SIG" prefix and returns null for a number it does not know.
    // Signal 11 reads "SIGSEGV (signal 11, exception code 0xC0000005)".
    const char* name = sigabbrev_np(record->signal);
    details += std::string(", SIG") + (name ? name : "?") + " (signal " + std::to_string(record->signal) +
               ", exception code 0x" + Hex(record->code) + "),";
  }
  details += " occurred";
  if (!entry.empty()) details += " while executing " + entry;
  if (record && record->hasAccess)
    details += std::string(".\n\nThe game attempted a ") + (record->write ? "write" : "read") + " at host address 0x" +
               Hex(record->accessed);
  details += ".\n\nThe process transcript and crash log contain the full CPU and stack diagnostics.";

  DumpHostStackTrace();
  // Artifacts before the box: a box that never returns loses nothing.
  RuntimeCrash::WriteCrashArtifacts("seh", {}, nullptr);
  ShowRuntimeFatalPopup("a native crash occurred", details);
  std::fputs("\n[runtime] ===== FLUSHING OUTPUT BEFORE EXIT =====\n", stderr);
  // _Exit does not flush stdio, so anything still buffered has to be written out here.
  FlushAll();
  DrainProcessTranscriptBeforeCrashExit();
  _Exit(1);
}

// Translates the signal into the record the report prints.
FaultRecord RecordFor(int sig, const siginfo_t* info, const void* uc) {
  // Without a context the addresses stay 0 and no access is recorded; signal and code are still
  // set.
  FaultRecord r;
  r.signal = sig;
  r.code = ExceptionCodeForSignal(sig, info ? info->si_code : 0);
  if (const auto* context = static_cast<const ucontext_t*>(uc)) {
    r.rip = static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
    r.rsp = static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RSP]);
    r.address = r.rip;
    // A positive si_code means the kernel raised the signal for a real fault. One sent by kill or
    // raise has a code of 0 or less, and its si_addr says nothing about a memory access.
    // Misaligned accesses are reported without an address too.
    if ((sig == SIGSEGV || sig == SIGBUS) && info && info->si_code > 0 && r.code != kMisalignment) {
      r.hasAccess = r.code == kAccessViolation;
      // x86 page-fault error code: bit 1 write.
      r.write = (context->uc_mcontext.gregs[REG_ERR] & 0x2) != 0;
      r.accessed = reinterpret_cast<uintptr_t>(info->si_addr);
    }
  }
  return r;
}

// Order matters: guest memory gets its chance before the probe check, so a fault it can resolve
// never reaches a probe or the report. Only a fault that it declines is turned into a record.
void OnFatalSignal(int sig, siginfo_t* info, void* uc) {
  // Called first by the kernel only when the guest-memory handler is not in
  // front of us; otherwise that handler has already asked and declined.
  if (sig == SIGSEGV || sig == SIGBUS) {
    // Asks which handler is installed now. If it is this one, nobody has tried the guest-memory
    // handler yet, so it is called here; if another handler is in front, calling it again would
    // repeat its work.
    struct sigaction current{};
    if (info && info->si_code > 0 && sigaction(sig, nullptr, &current) == 0 &&
        (current.sa_flags & SA_SIGINFO) && current.sa_sigaction == OnFatalSignal) {
      const auto* context = static_cast<const ucontext_t*>(uc);
      const bool write = context && (context->uc_mcontext.gregs[REG_ERR] & 0x2) != 0;
      // Returning from the signal handler runs the faulting instruction again, which is right only
      // because the access has been dealt with.
      if (GuestFlat::HandleAccessViolation(info->si_addr, write)) return;
    }
  }
  const FaultRecord record = RecordFor(sig, info, uc);
  // The results are stored before the jump, because the code at the sigsetjmp point reads them.
  // Type 1 is a write; 0 is a read or no recorded access. The current signal is blocked while this
  // handler runs, so the jump point must have been saved with its signal mask for a later fault to
  // be caught again.
  if (g_suppressSehReporting && g_sehJumpTarget) {
    g_sehLastExceptionCode = record.code;
    g_sehLastExceptionAddress = record.address;
    g_sehLastAccessType = record.hasAccess ? (record.write ? 1u : 0u) : 0u;
    g_sehLastAccessedAddress = record.hasAccess ? record.accessed : 0;
    siglongjmp(*g_sehJumpTarget, 1);
  }
  ReportFatalSehAndExit(&record);
}

}  // namespace

// Here code is the signal's si_code. It separates the causes of SIGBUS, SIGILL and SIGFPE, while
// every SIGSEGV maps to one value. A signal outside the four handled ones gets the bare
// 0xC0000000.
uint32_t ExceptionCodeForSignal(int sig, int code) {
  switch (sig) {
    case SIGSEGV: return kAccessViolation;
    case SIGBUS: return code == BUS_ADRALN ? kMisalignment : kInPageError;
    case SIGILL: return code == ILL_PRVOPC || code == ILL_PRVREG ? 0xC0000096 : 0xC000001D;
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV: return 0xC0000094;
        case FPE_INTOVF: return 0xC0000095;
        case FPE_FLTDIV: return 0xC000008E;
        case FPE_FLTOVF: return 0xC0000091;
        case FPE_FLTUND: return 0xC0000093;
        case FPE_FLTRES: return 0xC000008F;
        default: return 0xC0000090;  // invalid operation
      }
    default: return 0xC0000000;
  }
}

bool CrashHandlersInstalled() { return g_installed; }

// Only the first call installs anything. The fault stack is set up before the handlers that ask
// for it through SA_ONSTACK; without one, a stack overflow would leave the handler no room to run.
// Alternate stacks belong to a thread, so this call covers only the calling one.
void InstallCrashHandlers() {
  if (g_installed.exchange(true)) return;
  InstallFatalReporting();
  GuestFlat::EnsureFaultStackForThisThread();
  struct sigaction action{};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // With an empty mask only the signal being handled is blocked, so a different fatal signal
  // raised during handling still gets through.
  sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) sigaction(sig, &action, nullptr);
}

void InstallAbortAndTerminateHandlers() {
  struct sigaction action{};
  action.sa_handler = AbortSignalHandler;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGABRT, &action, nullptr);
  std::set_terminate(TerminateHandler);
}

void AbortSignalHandler(int) {
  // An abort raised while this handler is reporting ends here at once, without a second report.
  if (g_abortSignalHandled.exchange(true)) _Exit(1);
  GuestFlat::LogFaultSummary();
  // Where abort was called from is the one clue an abort leaves.
  const std::string trace = FormatHostStackTrace();
  std::fputs(trace.c_str(), stderr);
  // When a fatal error has already been reported, its artifacts are not followed by a second set.
  if (!FatalErrorReported()) RuntimeCrash::WriteCrashArtifacts("sigabrt", trace, nullptr);
  ShowRuntimeFatalPopup("a fatal internal error occurred",
                        "The process called abort while running the game or Halden renderer.\n\nThis usually means "
                        "an unimplemented function, failed renderer assertion, or another unrecoverable runtime "
                        "condition was reached.");
  std::fflush(stderr);
  std::fflush(stdout);
  DrainProcessTranscriptBeforeCrashExit();
  _Exit(1);
}

void TerminateHandler() {
  // The earlier report has already told the user, so this only flushes and leaves.
  if (FatalErrorReported()) {
    std::fflush(stderr);
    _Exit(1);
  }
  std::string reason;
  if (std::exception_ptr current = std::current_exception()) {
    // Rethrowing is how the type behind an exception_ptr is found; both catch branches keep the
    // exception from leaving this handler.
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      reason = std::string("Unhandled C++ exception: ") + e.what();
      Line("[runtime] " + reason);
    } catch (...) {
      reason = "Unhandled non-std C++ exception.";
      Line("[runtime] Unhandled non-std C++ exception.");
    }
  } else {
    reason = "std::terminate() without current exception.";
  }
  // The popup gets the short reason; the trace is appended only to the text for the artifacts.
  const std::string boxReason = reason;
  const std::string trace = FormatHostStackTrace();
  if (!trace.empty()) reason += "\n" + trace;
  RuntimeCrash::WriteCrashArtifacts("terminate", reason, nullptr);
  ShowRuntimeFatalPopup("an unhandled C++ exception occurred", boxReason);
  Line("[runtime] std::terminate() called - program exiting");
  DumpHostStackTrace();
  if (const CpuContext* ctx = g_currentCpuContext) {
    Line("[runtime] CPU state at terminate:");
    SystemBridge::DumpCpuState(ctx);
  }
  std::fflush(stderr);
  DrainProcessTranscriptBeforeCrashExit();
  _Exit(1);
}

std::string FormatHostStackTrace() {
  // Frame 0 is this function and is skipped, so the extra slot leaves room for kMaxFrames callers,
  // printed as [00] to [63].
  void* frames[kMaxFrames + 1];
  const int captured = backtrace(frames, kMaxFrames + 1);
  if (captured <= 1) return "[runtime] host stack trace unavailable (backtrace found no frames)\n";
  std::string text = "[runtime] host stack trace (most recent call first):\n";
  // The frame interrupted by a signal holds the faulting instruction itself;
  // it follows the kernel's return trampoline.
  struct sigaction current{};
  sigaction(SIGSEGV, nullptr, &current);
  // If no restorer is set this is 0, and every frame is then treated as an ordinary return
  // address.
  const uintptr_t trampoline = reinterpret_cast<uintptr_t>(current.sa_restorer);
  for (int i = 1; i < captured; ++i) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(frames[i]);
    const bool exact = trampoline && reinterpret_cast<uintptr_t>(frames[i - 1]) == trampoline;
    // A return address can lie past the end of its caller (a call to a
    // noreturn function), so the caller is looked up one byte before it.
    const void* lookup = reinterpret_cast<const void*>(exact ? address : address - 1);
    const HostSymbols::Location where = HostSymbols::Describe(lookup);
    std::string symbol = where.symbol;
    uintptr_t displacement = 0;
    std::string guest;
    if (!symbol.empty()) {
      // The offset uses the real address, not the lookup one. For a function at 0x1000 and a
      // return address of 0x1040, the lookup is at 0x103F but the line shows + 0x40.
      displacement = address - where.symbolStart;
    } else if (auto record = TranslatedFunctionRegistry::FindByHostAddress(lookup)) {
      symbol = record->name;
      displacement = address - reinterpret_cast<uintptr_t>(record->hostFunction);
      char ppc[24];
      std::snprintf(ppc, sizeof ppc, ", PPC:0x%08X", record->address);
      guest = ppc;
    } else {
      symbol = "?";
    }
    char index[8];
    std::snprintf(index, sizeof index, "%02d", i - 1);
    text += std::string("  [") + index + "] " + (where.module.empty() ? "?" : where.module) + "!" + symbol +
            " + 0x" + Hex(displacement) + " (0x" + Hex(address);
    if (!where.module.empty()) text += ", module+0x" + Hex(address - where.moduleBase);
    text += guest + ")\n";
  }
  return text;
}

void DumpHostStackTrace() {
  // A dump requested while another is running prints nothing. Release clears the flag however the
  // function is left, by return or by exception.
  if (g_stackDumpInProgress.exchange(true)) return;
  struct Release {
    ~Release() { g_stackDumpInProgress = false; }
  } release;
  const std::string text = FormatHostStackTrace();
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

