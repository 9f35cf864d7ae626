// The process's fatal state and the fatal box, which every layer reports
// through, and the two parts of a fatal report that only the shell can make:
// the crash artifacts and the host stack trace. The shell installs those at
// start-up; until then (and in tests of the lower layers) they do nothing.
//
// A reporting site writes its artifacts first (WriteCrashArtifacts), records
// its exit code, then shows the box: a box that never returns loses nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Shows "Corvath - Fatal Error" once per process (one line on standard error
// when RUNTIME_NO_POPUP or QXM_MAP_SWEEP_FILE is set). Never fails.
void ShowRuntimeFatalPopup(std::string_view reason, std::string_view details);
void MarkFatalErrorReported();
bool FatalErrorReported();

void SetRuntimeExitCode(int32_t code);
bool RuntimeExitCodeSet();
int32_t RuntimeExitCode();

// Text of the fatal report as the box shows it.
std::string FormatRuntimeFatalText(std::string_view reason, std::string_view details);

// Prints the host stack trace to standard error; re-entrant calls do nothing.
void DumpHostStackTraceForRuntimeHelper();

namespace RuntimeCrash {
void WriteCrashArtifacts(std::string_view tag, std::string_view details, const uint32_t* guestJumpTarget);
}  // namespace RuntimeCrash

struct FatalReportHooks {
  void (*writeCrashArtifacts)(std::string_view tag, std::string_view details, const uint32_t* guestJumpTarget);
  void (*dumpHostStackTrace)();
};
void InstallFatalReportHooks(const FatalReportHooks& hooks);
