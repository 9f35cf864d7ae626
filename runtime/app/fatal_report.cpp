/*
 * Turns a fatal stop into text the player can send on: a crash log with CPU and memory dumps in
 * the run folder, an access-violation report on standard error, and a last check when the process
 * exits. Fatal paths in the lower layers arrive through the hook set by InstallFatalReporting,
 * which wraps WriteFatalLogImpl so that nothing is thrown back at them. The exit handler covers
 * the remaining case, a nonzero exit code that was set without a report. The log takes the entry
 * name from LastEntryLabel, which has to be set before the failure for the name to appear.
 */
#include "runtime/app/fatal_report.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "runtime/app/crash_handlers.h"
#include "runtime/app/process_transcript.h"
#include "runtime/config/runtime_config_file.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/guest_state_dump.h"
#include "runtime/core/memory.h"
#include "runtime/platform/guest_flat.h"

namespace {

// No padding and no prefix: 0x1F0 gives "1F0" and 0 gives "0". The buffer has room for the 16
// digits of a full 64-bit value.
std::string HexUpper(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
  return text;
}

// Falls back to the persistent context when no guest code is current, so a log written outside
// guest execution can still show registers.
const CpuContext* ReportContext() {
  return g_currentCpuContext ? g_currentCpuContext : GetPersistentCpuContext();
}

}  // namespace

std::string& LastEntryLabel() {
  // Never destroyed: the exit handler reads it after static destructors ran.
  static std::string* label = new std::string;
  return *label;
}

// A second log with the same tag replaces the first, because the file is opened with trunc. An
// empty details or a null jumpTarget just leaves its line out.
void WriteFatalLogImpl(std::string_view tag, std::string_view details, const uint32_t* jumpTarget) {
  static std::atomic<bool> s_memorySnapshotWritten{false};
  const std::filesystem::path folder = GetRunLogDirectory();
  std::ofstream log(folder / ("crash_" + std::string(tag) + ".txt"), std::ios::binary | std::ios::trunc);
  if (!log) return;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string& entry = LastEntryLabel();
  // Flushed line by line, so what is already known reaches the file even if one of the dumps
  // further down fails on damaged guest state.
  log << "[runtime] fatal log\n" << std::flush;
  log << "[runtime] reason: " << tag << "\n" << std::flush;
  log << "[runtime] timestamp(seconds): " << seconds << "\n" << std::flush;
  log << "[runtime] entry: " << (entry.empty() ? "<unknown>" : entry) << "\n" << std::flush;
  if (!details.empty()) log << "[runtime] details: " << details << "\n" << std::flush;
  if (jumpTarget) log << "[runtime] guest jump target: 0x" << HexUpper(*jumpTarget) << "\n" << std::flush;
  const CpuContext* ctx = ReportContext();
  SystemBridge::DumpCrashHeuristics(log, ctx, jumpTarget);
  SystemBridge::DumpCpuState(log, ctx);
  // exchange returns the old value, so one caller gets false and writes the snapshot, even with
  // two threads here at once. The flag is set before the write starts, so a snapshot that fails is
  // not tried again.
  if (!s_memorySnapshotWritten.exchange(true)) SystemBridge::WriteGuestMemorySnapshot(log, folder / "mem1.bin");
  log.flush();
  std::fprintf(stderr, "[runtime] crash artifacts written to %s\n", RuntimeConfigFile::PathToUtf8(folder).c_str());
  std::fflush(stderr);
}

void WriteFatalLog(std::string_view tag) { WriteFatalLogImpl(tag, {}, nullptr); }

void DumpAccessViolationReport(const Memory::AccessViolation& violation, std::string_view entryLabel) {
  std::ostream& err = std::cerr;
  err << "[runtime] ===== Memory Access Violation =====\n";
  err << "[runtime] Reason : " << violation.reason << "\n";
  char address[16];
  std::snprintf(address, sizeof address, "%08X", violation.address);
  err << "[runtime] Address: 0x" << address << " (+0x" << HexUpper(violation.size) << ")\n";
  err << "[runtime] Entry  : " << (entryLabel.empty() ? std::string_view("(unknown)") : entryLabel) << "\n";
  err << "[runtime] Mode   : strict (trap on unmapped)\n";
  err << "[runtime] r1 seed: 0x81700000\n";
  // Uses the current context without the fallback of ReportContext, so the report says (null) when
  // no guest code was running.
  const CpuContext* ctx = g_currentCpuContext;
  if (ctx) {
    err << "[runtime] CurrentCpuContext: " << static_cast<const void*>(ctx) << "  r1=0x" << HexUpper(ctx->r[1])
        << "\n";
    err << "[runtime] Last recorded PC : 0x" << HexUpper(ctx->pc) << "\n";
  } else {
    err << "[runtime] CurrentCpuContext: (null)\n";
  }
  SystemBridge::DumpCpuState(err, ctx);
  // This local vector must outlive the loop, because nearest points into it.
  const std::vector<Memory::RegionConfig> regions = Memory::DescribeRegions();
  if (regions.empty()) {
    err << "[runtime] Memory not initialized; no regions mapped.\n";
    err.flush();
    return;
  }
  err << "[runtime] Mapped regions:\n";
  const uint64_t a = violation.address;
  bool contained = false;
  const Memory::RegionConfig* nearest = nullptr;
  uint64_t nearestDistance = 0;
  for (const Memory::RegionConfig& r : regions) {
    // Widened to 64 bits so that a region reaching the top of the 32-bit space doesn't wrap: base
    // 0xFFFF0000 with size 0x10000 ends at 0x100000000, and last is 0xFFFFFFFF.
    const uint64_t base = r.base, last = base + r.size - 1;
    const bool inside = a >= base && a < base + r.size;
    char line[160];
    std::snprintf(line, sizeof line, "  - %s 0x%08llx .. 0x%08llx (%llu KiB%s)\n", r.name.c_str(),
                  static_cast<unsigned long long>(base), static_cast<unsigned long long>(last),
                  static_cast<unsigned long long>(r.size / 1024), inside ? ", <-- access landed here" : "");
    err << line;
    contained = contained || inside;
    // Counted to the closest mapped byte. For a region 0x1000 to 0x10FF, address 0x1100 is 1 byte
    // away and 0xFF0 is 16.
    const uint64_t distance = inside ? 0 : a < base ? base - a : a - last;
    // The strict comparison keeps the earlier region on a tie.
    if (!nearest || distance < nearestDistance) {
      nearest = &r;
      nearestDistance = distance;
    }
  }
  if (!contained && nearest && !nearest->name.empty())
    err << "[runtime] Nearest region: " << nearest->name << " (" << nearestDistance << " bytes away)\n";
  err << "[runtime] Verify that the installed game data and runtime build match.\n";
  err.flush();
}

// Does no second report when a fatal error was already shown. An exit code counts only if it was
// set and is not 0.
void AtExitHandler() {
  GuestFlat::LogFaultSummary();
  if (FatalErrorReported()) return;
  if (RuntimeExitCodeSet() && RuntimeExitCode() != 0) {
    // An exception leaving an atexit handler would end in std::terminate. Swallowing it here also
    // lets the popup appear when the log could not be written.
    try {
      WriteFatalLogImpl("exitcode", {}, nullptr);
    } catch (...) {
    }
    ShowRuntimeFatalPopup("the runtime exited with an error",
                          "The game stopped after reporting a fatal error. Check the process transcript and crash "
                          "log for details.");
  }
  std::cerr.flush();
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

namespace {

// Runs while another failure is being reported, so an exception from the log, for example from the
// file system, must not take that failure's place.
void WriteCrashArtifactsImpl(std::string_view tag, std::string_view details, const uint32_t* jumpTarget) {
  try {
    WriteFatalLogImpl(tag, details, jumpTarget);
  } catch (...) {
  }
}

}  // namespace

void InstallFatalReporting() { InstallFatalReportHooks({&WriteCrashArtifactsImpl, &DumpHostStackTrace}); }
