// Least form of the shell's fatal reporting: standard error only. The message
// box, crash log and memory images arrive with the host shell.
#include "runtime/app/fatal_report.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/core/cpu_context.h"

namespace {
std::atomic<bool> g_fatalShown{false};
std::atomic<bool> g_exitCodeSet{false};
std::atomic<int32_t> g_exitCode{0};
std::atomic<bool> g_stackTraceBusy{false};
constexpr size_t kMaxDetails = 4096;
}  // namespace

std::string FormatRuntimeFatalText(std::string_view reason, std::string_view details) {
  std::string text = "The game stopped because ";
  text += reason.empty() ? std::string_view("a fatal error occurred") : reason;
  if (text.back() != '.') text += '.';
  text += "\n\n";
  if (details.empty()) {
    text += "No additional details were available.";
  } else if (details.size() > kMaxDetails) {
    text += details.substr(0, kMaxDetails);
    text += "\n\n[Additional details were written to the crash log.]";
  } else {
    text += details;
  }
  text += "\n\nSee the Corvath Logs folder for the full diagnostic.";
  return text;
}

void ShowRuntimeFatalPopup(std::string_view reason, std::string_view details) {
  if (g_fatalShown.exchange(true)) return;
  std::string text = FormatRuntimeFatalText(reason, details);
  // Without a window system yet, the report always takes the one-line form.
  for (char& c : text)
    if (c == '\n') c = ' ';
  std::fprintf(stderr, "Corvath - Fatal Error: %s\n", text.c_str());
  std::fflush(stderr);
}

void MarkFatalErrorReported() { g_fatalShown = true; }
bool FatalErrorReported() { return g_fatalShown; }

void SetRuntimeExitCode(int32_t code) {
  g_exitCode = code;
  g_exitCodeSet = true;
}
bool RuntimeExitCodeSet() { return g_exitCodeSet; }
int32_t RuntimeExitCode() { return g_exitCode; }

void DumpHostStackTraceForRuntimeHelper() {
  if (g_stackTraceBusy.exchange(true)) return;
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  std::fflush(stderr);
  g_stackTraceBusy = false;
}

namespace RuntimeCrash {

void WriteCrashArtifacts(std::string_view, std::string_view, const uint32_t*) {
  // The run log folder does not exist yet; nothing to write.
}

void FatalMissingGuestTarget(uint32_t guestAddress, CpuContext* ctx) {
  std::fprintf(stderr, "[runtime] InvokeIndirectCpu: target 0x%x not translated (missing function)\n",
               guestAddress);
  std::fprintf(stderr, "[runtime] Caller LR = 0x%x\n", ctx ? ctx->lr : 0u);
  char details[160];
  std::snprintf(details, sizeof details,
                "The game stopped because it tried to execute guest address 0x%08X, "
                "which has no translated function.", guestAddress);
  WriteCrashArtifacts("missing_target", details, &guestAddress);
  ShowRuntimeFatalPopup("Missing translated function", details);
  MarkFatalErrorReported();
  std::fflush(nullptr);
  std::exit(1);
}

}  // namespace RuntimeCrash
