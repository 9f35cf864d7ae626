/*
 * Tracks which guest register file the host thread is running on and keeps the host's SSE denormal
 * handling in step with that context's FPSCR. Scopes save the context pointer and MXCSR on entry
 * and restore from them on exit, so they must nest and end on the thread that opened them.
 * Interrupt callbacks run on a private copy whose register changes are dropped with the scope.
 */
#include "runtime/core/cpu_context.h"

#include <xmmintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/platform/fatal_status.h"

thread_local constinit CpuContext* g_currentCpuContext = nullptr;
thread_local constinit uint8_t g_tessaryHostNiActive = 0;
thread_local constinit double g_tessaryNiFlushThreshold = 0.0;

namespace {

alignas(64) CpuContext g_persistentCpu{};  // every switch copies it whole

constexpr uint32_t kMxcsrFtzDaz = 0x8040;

// Leaving a scope: back to the outer context's mode as it reads now, or to the
// host word found at entry when there was no outer context.
void RestoreAfterScope(CpuContext* previous, uint32_t savedMxcsr) {
  g_currentCpuContext = previous;
  if (previous) {
    TessaryApplyHostNiMode(previous->fpscr);
    return;
  }
  _mm_setcsr(savedMxcsr);
  // The thread's recorded state must match the restored word; either bit counts, so 0x8000 alone
  // reads as active.
  TessarySetNiState((savedMxcsr & kMxcsrFtzDaz) != 0);
}

[[noreturn]] void FatalContext(const char* line, const char* title, const char* details) {
  std::fprintf(stderr, "[runtime] CRITICAL: %s\n", line);
  std::fflush(stderr);
  ShowRuntimeFatalPopup(title, details);
  std::abort();
}

}  // namespace

void TessaryApplyHostNiMode(uint32_t fpscr) { TessaryApplyHostNiMode(fpscr, _mm_getcsr()); }

CpuContext* GetPersistentCpuContext() { return &g_persistentCpu; }

void InitializePersistentCpuContext() {
  // Only zero registers are filled, so repeated calls keep values already set.
  if (g_persistentCpu.r[2] == 0) g_persistentCpu.r[2] = 0x80282020;
  if (g_persistentCpu.r[13] == 0) g_persistentCpu.r[13] = 0x8027E0C0;
}

CpuContext* CurrentCpuContext() {
  CpuContext* ctx = g_currentCpuContext;
  if (!ctx) {
    FatalContext("CurrentCpuContext is NULL. Did you forget to create a CpuContextScope?",
                 "Runtime context failure",
                 "The game stopped because a translated function tried to run without a CPU context.");
  }
  // Checked on every lookup, so a context needs its stack pointer set before this is called.
  if (ctx->r[1] == 0) {
    FatalContext("Guest Stack Pointer (r1) is NULL (0x00000000). The emulated program has crashed.",
                 "Guest execution failure",
                 "The game stopped because the guest stack pointer became null while translated code "
                 "was running.");
  }
  return ctx;
}

CpuContextScope::CpuContextScope(CpuContext* ctx) : previous(g_currentCpuContext), savedMxcsr(0) {
  g_currentCpuContext = ctx;
  // Must be read before the mode is applied, or the destructor would restore the guest's setting.
  savedMxcsr = _mm_getcsr();
  if (ctx) TessaryApplyHostNiMode(ctx->fpscr);
}

CpuContextScope::~CpuContextScope() { RestoreAfterScope(previous, savedMxcsr); }

GuestInterruptCallbackContext::GuestInterruptCallbackContext() {
  // A thread without a current context starts from the persistent one.
  const CpuContext* source = g_currentCpuContext ? g_currentCpuContext : &g_persistentCpu;
  std::memcpy(&context, source, sizeof context);
  previous = g_currentCpuContext;
  g_currentCpuContext = &context;
  savedMxcsr = _mm_getcsr();
  TessaryApplyHostNiMode(context.fpscr);
}

GuestInterruptCallbackContext::~GuestInterruptCallbackContext() { RestoreAfterScope(previous, savedMxcsr); }
