// The last line of defence: fatal signals (mapped to the exception codes the
// reports print), abort and std::terminate. Each writes its diagnostics and
// crash artifacts, shows the fatal box once and ends the process with _Exit(1).
#pragma once

#include <csetjmp>
#include <cstdint>
#include <string>

// SIGSEGV, SIGBUS, SIGFPE and SIGILL on an alternate stack, once per process.
// Guest faults reach GuestFlat::HandleAccessViolation before any report.
void InstallCrashHandlers();
bool CrashHandlersInstalled();

// SIGABRT, std::terminate (the atexit handler is registered by RuntimeMain).
void InstallAbortAndTerminateHandlers();

void AbortSignalHandler(int signal);
[[noreturn]] void TerminateHandler();

// "[runtime] host stack trace (most recent call first):" and one line per frame.
std::string FormatHostStackTrace();
void DumpHostStackTrace();

// The Windows exception code a fatal signal stands for.
uint32_t ExceptionCodeForSignal(int signal, int code);

// Guarded probes: with the flag set and the thread's jump target armed, a
// fatal signal returns to the sigsetjmp point instead of a report.
extern bool g_suppressSehReporting;
extern thread_local sigjmp_buf* g_sehJumpTarget;
extern thread_local uint32_t g_sehLastExceptionCode;
extern thread_local uintptr_t g_sehLastExceptionAddress;
extern thread_local uint32_t g_sehLastAccessType;
extern thread_local uintptr_t g_sehLastAccessedAddress;
