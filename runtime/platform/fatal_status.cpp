/*
 * Keeps the process-wide fatal state in atomics, composes the fatal text and shows it at most
 * once, and forwards crash artifacts and stack traces through two replaceable function pointers.
 * These parts are independent: showing the box neither sets the exit code nor marks the error as
 * reported, so a reporting site makes each call itself.
 */
#include "runtime/platform/fatal_status.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "runtime/platform/message_box.h"

namespace {

std::atomic<bool> g_fatalErrorReported{false};
std::atomic<bool> g_fatalPopupShown{false};
std::atomic<bool> g_exitCodeSet{false};
std::atomic<int32_t> g_lastExitCode{0};
constexpr size_t kMaxBoxDetails = 4096;

// Constant-initialised, so an installation during static construction holds.
constinit FatalReportHooks g_hooks{nullptr, nullptr};

}  // namespace

// The reason completes a sentence and gets its full stop here, so it should be passed without one.
std::string FormatRuntimeFatalText(std::string_view reason, std::string_view details) {
  std::string text = "The game stopped because ";
  text += reason.empty() ? std::string_view("a fatal error occurred") : reason;
  text += ".\n\n";
  if (details.empty()) {
    text += "No additional details were available.";
  } else if (details.size() > kMaxBoxDetails) {
    text += details.substr(0, kMaxBoxDetails);
    text += "\n\n[Additional details were written to the crash log.]";
  } else {
    text += details;
  }
  text += "\n\nSee the Corvath Logs folder for the full diagnostic.";
  return text;
}

void ShowRuntimeFatalPopup(std::string_view reason, std::string_view details) {
  // The exchange lets one caller through even when several threads fail together; later reports
  // are dropped, whatever their text.
  if (g_fatalPopupShown.exchange(true)) return;
  try {
    // Being set is enough, even to an empty value.
    if (std::getenv("QXM_MAP_SWEEP_FILE") || std::getenv("RUNTIME_NO_POPUP")) {
      // The views need not end in a null, hence the explicit lengths.
      std::fprintf(stderr, "[runtime] [qxmsweep] fatal %.*s: %.*s\n", static_cast<int>(reason.size()),
                   reason.data(), static_cast<int>(details.size()), details.data());
      std::fflush(stderr);
      return;
    }
    const std::string text = FormatRuntimeFatalText(reason, details);
    if (!HostDialogs::ShowMessage("Corvath - Fatal Error", text, HostDialogs::Icon::Error)) {
      // No display to show it on: the player still needs to read it somewhere.
      std::fprintf(stderr, "[runtime] Corvath - Fatal Error: %s\n", text.c_str());
      std::fflush(stderr);
    }
  } catch (...) {
  }
}

void MarkFatalErrorReported() { g_fatalErrorReported = true; }
bool FatalErrorReported() { return g_fatalErrorReported; }

void SetRuntimeExitCode(int32_t code) {
  // Stored before the flag, so a thread that sees the flag set also sees a code that was set.
  g_lastExitCode = code;
  g_exitCodeSet = true;
}
bool RuntimeExitCodeSet() { return g_exitCodeSet; }
int32_t RuntimeExitCode() { return g_lastExitCode; }

void DumpHostStackTraceForRuntimeHelper() {
  if (g_hooks.dumpHostStackTrace) g_hooks.dumpHostStackTrace();
}

namespace RuntimeCrash {
void WriteCrashArtifacts(std::string_view tag, std::string_view details, const uint32_t* guestJumpTarget) {
  if (g_hooks.writeCrashArtifacts) g_hooks.writeCrashArtifacts(tag, details, guestJumpTarget);
}
}  // namespace RuntimeCrash

void InstallFatalReportHooks(const FatalReportHooks& hooks) { g_hooks = hooks; }
