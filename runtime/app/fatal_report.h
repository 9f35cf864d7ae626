// The shell's side of fatal reports: crash logs, the access-violation report
// and the exit-code report. The fatal state, the box and the hooks the lower
// layers report through are in runtime/platform/fatal_status.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/platform/fatal_status.h"

struct CpuContext;

namespace Memory {
class AccessViolation;
}

// The guest entry function while it runs; empty before.
std::string& LastEntryLabel();

// "crash_<tag>.txt" in the run folder; the first of the process also writes mem1.bin.
void WriteFatalLog(std::string_view tag);
void WriteFatalLogImpl(std::string_view tag, std::string_view details, const uint32_t* jumpTarget);

void DumpAccessViolationReport(const Memory::AccessViolation& violation, std::string_view entryLabel);

// Registered with atexit by RuntimeMain: reports a nonzero exit code nobody reported.
void AtExitHandler();

// Installs the crash artifacts and the host stack trace as the lower layers'
// fatal-report hooks (InstallCrashHandlers does this).
void InstallFatalReporting();
