// Fatal reports, the process exit code and crash artifacts. Other subsystems
// report unrecoverable states through these; the shell owns how they are shown.
//
// A reporting site writes its artifacts first (WriteCrashArtifacts), records
// its exit code, then shows the box: a box that never returns loses nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct CpuContext;

namespace Memory {
class AccessViolation;
}

// Shows "Corvath - Fatal Error" once per process (one line on standard error
// when RUNTIME_NO_POPUP or QXM_MAP_SWEEP_FILE is set). Never fails.
void ShowRuntimeFatalPopup(std::string_view reason, std::string_view details);
void MarkFatalErrorReported();
bool FatalErrorReported();

void SetRuntimeExitCode(int32_t code);
bool RuntimeExitCodeSet();
int32_t RuntimeExitCode();

// The guest entry function while it runs; empty before.
std::string& LastEntryLabel();

// Prints the host stack trace to standard error; re-entrant calls do nothing.
void DumpHostStackTraceForRuntimeHelper();

// Text of the fatal report as the box shows it.
std::string FormatRuntimeFatalText(std::string_view reason, std::string_view details);

// "crash_<tag>.txt" in the run folder; the first of the process also writes mem1.bin.
void WriteFatalLog(std::string_view tag);
void WriteFatalLogImpl(std::string_view tag, std::string_view details, const uint32_t* jumpTarget);

void DumpAccessViolationReport(const Memory::AccessViolation& violation, std::string_view entryLabel);

// Registered with atexit by RuntimeMain: reports a nonzero exit code nobody reported.
void AtExitHandler();

namespace RuntimeCrash {
void WriteCrashArtifacts(std::string_view tag, std::string_view details, const uint32_t* guestJumpTarget);
[[noreturn]] void FatalMissingGuestTarget(uint32_t guestAddress, CpuContext* ctx);
}  // namespace RuntimeCrash
