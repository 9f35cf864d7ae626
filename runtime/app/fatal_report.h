// Fatal reports, the process exit code and crash artifacts. Other subsystems
// report unrecoverable states through these; the shell owns how they are shown.
#pragma once

#include <cstdint>
#include <string_view>

struct CpuContext;

// Shows "Corvath - Fatal Error" once per process (one line on standard error
// when RUNTIME_NO_POPUP or QXM_MAP_SWEEP_FILE is set). Never fails.
void ShowRuntimeFatalPopup(std::string_view reason, std::string_view details);
void MarkFatalErrorReported();
bool FatalErrorReported();

void SetRuntimeExitCode(int32_t code);
bool RuntimeExitCodeSet();
int32_t RuntimeExitCode();

// Prints the host stack trace to standard error; re-entrant calls do nothing.
void DumpHostStackTraceForRuntimeHelper();

// Text of the fatal report as the box shows it (also used for the one-line form).
std::string FormatRuntimeFatalText(std::string_view reason, std::string_view details);

namespace RuntimeCrash {
void WriteCrashArtifacts(std::string_view tag, std::string_view details, const uint32_t* guestJumpTarget);
[[noreturn]] void FatalMissingGuestTarget(uint32_t guestAddress, CpuContext* ctx);
}  // namespace RuntimeCrash
