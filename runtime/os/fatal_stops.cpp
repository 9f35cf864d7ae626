/*
 * Handles the ways the guest can end the program, and none of them returns to the caller. The
 * error stops log to stderr, write crash artifacts, set the exit code, show a popup and mark the
 * error as reported, in that order, before the process exits. A reset and an exit with status zero
 * skip the artifacts and the popup.
 */
#include "runtime/os/fatal_stops.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "runtime/platform/fatal_status.h"
#include "runtime/os/os_hooks.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/guest_state_dump.h"
#include "runtime/core/memory.h"
#include "runtime/os/guest_console.h"

namespace {

const std::string kRule(40, '=');

// Shared ending of a fatal stop. The artifacts come before the popup, so they are already written
// while the message is on screen.
[[noreturn]] void EndWithError(const char* tag, const std::string& details, const char* reason) {
  RuntimeCrash::WriteCrashArtifacts(tag, details, nullptr);
  SetRuntimeExitCode(1);
  ShowRuntimeFatalPopup(reason, details);
  MarkFatalErrorReported();
  std::exit(1);
}

}  // namespace

// Reads up to 4096 bytes and marks a longer text as unterminated, so a bad pointer can't keep the
// loop running. Address zero gives the text <null>, not an empty string.
std::string ReadGuestCStringLimited(uint32_t address) {
  if (address == 0) return "<null>";
  std::string text;
  for (uint32_t k = 0; k < 4096; ++k) {
    const uint8_t b = MemoryInline::ReadResolvedFallback<uint8_t>(address + k);
    if (b == 0) return text;
    text += char(b);
  }
  return text + "<unterminated>";
}

void OSFatal_HLE_801a4ec4(CpuContext* ctx) {
  const uint32_t fg = ctx ? ctx->r[3] : 0, bg = ctx ? ctx->r[4] : 0, message = ctx ? ctx->r[5] : 0;
  std::fprintf(stderr, "[os] OS::Fatal called fg=0x%" PRIx32 " bg=0x%" PRIx32 " message=0x%" PRIx32 " '", fg, bg,
               message);
  // Flushed before the message is read, so the three raw values are already out if reading that
  // address goes wrong.
  std::fflush(stderr);
  std::fprintf(stderr, "%s'\n", ReadGuestCStringLimited(message).c_str());
  std::fflush(stderr);
  if (ctx) SystemBridge::DumpCpuState(ctx);
  std::string details = ReadGuestCStringLimited(message);
  // Reached only for a message whose first byte is zero, since a null pointer has already become
  // <null>.
  if (details.empty()) details = "OS::Fatal was called without a message.";
  EndWithError("osfatal", details, "the guest operating system reported a fatal error");
}

// Expects the file name in r3, the line in r4 and the message in r5. A null context still gives a
// full report, with zeros in their place.
void OS__Panic_801A2660_Cpu(CpuContext* ctx) {
  const uint32_t r3 = ctx ? ctx->r[3] : 0, r5 = ctx ? ctx->r[5] : 0;
  const int32_t line = ctx ? int32_t(ctx->r[4]) : 0;
  const std::string file = ReadGuestStringSafe(r3);
  const std::string message = ReadGuestStringSafe(r5);
  FILE* e = stderr;
  std::fprintf(e, "\n\n%s\n[os] OS::Panic called!\n%s\n", kRule.c_str(), kRule.c_str());
  std::fprintf(e, "[os] Location: %s:%d\n", file.empty() ? "<null>" : file.c_str(), line);
  if (!message.empty()) {
    std::fprintf(e, "[os] Message: %s\n", message.c_str());
    // The message is printed as it stands, without filling in its format. The next two argument
    // registers are shown as strings beside it.
    if (ctx)
      std::fprintf(e, "[os] Args: r6=\"%s\" r7=\"%s\"\n", ReadGuestStringSafe(ctx->r[6]).c_str(),
                   ReadGuestStringSafe(ctx->r[7]).c_str());
  }
  std::fprintf(e, "%s\n", kRule.c_str());
  std::fflush(e);
  std::fputs("[os] Dumping CPU state...\n", e);
  std::fflush(e);
  std::fputs("[os] CPU registers:\n", e);
  if (ctx) {
    std::fprintf(e, "  PC: 0x%08X  LR: 0x%08X  CTR: 0x%08X\n", ctx->pc, ctx->lr, ctx->ctr);
    std::fprintf(e, "  r1: 0x%08X  r2: 0x%08X  r13: 0x%08X\n", ctx->r[1], ctx->r[2], ctx->r[13]);
    std::fprintf(e, "  r3: 0x%08X  r4: 0x%08X  r5: 0x%08X\n", ctx->r[3], ctx->r[4], ctx->r[5]);
  } else {
    std::fputs("  (CPU context is NULL)\n", e);
  }
  std::fprintf(e, "%s\n[os] Flushing output and exiting...\n", kRule.c_str());
  std::fflush(e);
  std::fflush(stdout);

  std::string details = "Tarvik! Velquor reported an OS panic";
  // The line number is added only when there is a file name to go with it.
  if (!file.empty()) details += " at " + file + ":" + std::to_string(line);
  if (!message.empty()) details += "\n\n" + message;
  RuntimeCrash::WriteCrashArtifacts("panic", details, nullptr);
  SetRuntimeExitCode(1);
  ShowRuntimeFatalPopup("the guest operating system reported a panic", details);
  MarkFatalErrorReported();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::exit(1);
}

// Gets no CPU context, so unlike the panic it reports no registers.
void PPCHalt_8012E5A4() {
  std::fputs("[os] PPCHalt called, exiting process\n", stderr);
  std::fflush(stderr);
  RuntimeCrash::WriteCrashArtifacts("halt", "The guest executed PPCHalt.", nullptr);
  SetRuntimeExitCode(1);
  ShowRuntimeFatalPopup("the guest operating system halted the console",
                        "Tarvik! Velquor executed PPCHalt, which the console only reaches after an unrecoverable error.");
  MarkFatalErrorReported();
  std::exit(1);
}

void OSResetSystem() {
  std::fputs("[os] OSResetSystem: simulating console reset\n", stderr);
  std::fflush(stderr);
  // The mixer is stopped before guest memory is reset, so it isn't still running when that memory
  // goes away.
  OsHooks::StopAudioMixer();
  Memory::Reset();
  SetRuntimeExitCode(0);
  std::exit(0);
}

void Exit_801AE58C(int32_t status) {
  std::fprintf(stderr, "[os] exit(status=%d) called via 0x801398C0\n", status);
  std::fflush(stderr);
  // Only a nonzero status is treated as an error; zero goes straight to the normal exit below.
  if (status != 0) {
    const std::string details = "Tarvik! Velquor called exit(" + std::to_string(status) + ").";
    RuntimeCrash::WriteCrashArtifacts("exit", details, nullptr);
    ShowRuntimeFatalPopup("the game exited with an error status", details);
    MarkFatalErrorReported();
  }
  // The guest's own status becomes the exit code, unlike the fatal stops above, which use 1.
  SetRuntimeExitCode(status);
  std::exit(status);
}
