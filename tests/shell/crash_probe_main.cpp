// A program that sets up the shell's crash handling as start-up does and then
// fails on purpose in the way its argument names, inside named functions the
// tests look up with addr2line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "runtime/app/crash_handlers.h"
#include "runtime/app/fatal_report.h"
#include "runtime/core/indirect_dispatch.h"
#include "runtime/app/process_transcript.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/platform/guest_memory_base.h"

volatile int g_zero = 0;
volatile int g_calls = 0;
volatile uintptr_t g_badAddress = 16;

// Each does some work before it fails, so the fault is not at its first byte.
__attribute__((noipa)) int CrashProbeStore(volatile int* where) {
  g_calls = g_calls + 1;
  *where = 1;
  return 0;
}

// The processor's own SIGFPE is what is tested, not UndefinedBehaviorSanitizer's report of it.
__attribute__((noipa, no_sanitize("integer-divide-by-zero"))) int CrashProbeDivide(int a, int b) {
  g_calls = g_calls + 1;
  return a / b;
}

__attribute__((noipa)) void CrashProbeAbort() { std::abort(); }

__attribute__((noipa)) void CrashProbeThrow() { throw std::runtime_error("probe exception"); }

int CrashProbeDispatch(const char* mode);

// Not a tail call, so the trace keeps this frame.
__attribute__((noipa)) int CrashProbeRun(const char* mode) {
  volatile int result = CrashProbeDispatch(mode);
  return result;
}

__attribute__((noipa)) int CrashProbeDispatch(const char* mode) {
  if (!std::strcmp(mode, "segv")) return CrashProbeStore(reinterpret_cast<volatile int*>(g_badAddress));
  if (!std::strcmp(mode, "fpe")) return CrashProbeDivide(7, g_zero);
  if (!std::strcmp(mode, "abort")) CrashProbeAbort();
  if (!std::strcmp(mode, "throw")) CrashProbeThrow();
  if (!std::strcmp(mode, "double_fault")) {
    // The report dumps the current context, which here is itself unreadable.
    g_currentCpuContext = reinterpret_cast<CpuContext*>(g_badAddress);
    return CrashProbeStore(reinterpret_cast<volatile int*>(g_badAddress));
  }
  if (!std::strcmp(mode, "terminate")) std::terminate();
  if (!std::strcmp(mode, "missing_target")) RuntimeCrash::FatalMissingGuestTarget(0, nullptr);
  if (!std::strcmp(mode, "guest_segv")) {
    // Past the end of the guest reservation: the guest handler declines it.
    Memory::Init(Memory::Config::WiiDefaults());
    return CrashProbeStore(reinterpret_cast<volatile int*>(kGuestFlatBase + 0x100000000ull + 0x10));
  }
  if (!std::strcmp(mode, "guest_resolved")) {
    // A guest fault the guest handler resolves never reaches a report.
    Memory::Init(Memory::Config::WiiDefaults());
    CrashProbeStore(reinterpret_cast<volatile int*>(kGuestFlatBase + 0x70000000));
    std::printf("resumed after the guest fault\n");
    return 0;
  }
  if (!std::strcmp(mode, "two_logs")) {
    Memory::Init(Memory::Config::WiiDefaults());
    RuntimeCrash::WriteCrashArtifacts("first", "one", nullptr);
    RuntimeCrash::WriteCrashArtifacts("second", "two", nullptr);
    SetRuntimeExitCode(0);
    return 0;
  }
  if (!std::strcmp(mode, "exit_code")) {
    SetRuntimeExitCode(3);
    return 3;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode);
  return 2;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // "late": guest memory (and its fault handler) before the crash handlers,
  // which then stand first in the chain.
  if (argc > 2 && !std::strcmp(argv[2], "late")) Memory::Init(Memory::Config::WiiDefaults());
  InstallCrashHandlers();
  InitializeProcessTranscript(argc, argv);
  InstallAbortAndTerminateHandlers();
  std::atexit(AtExitHandler);
  const int code = CrashProbeRun(argv[1]);
  ShutdownProcessTranscript();
  return code;
}
