// Fatal paths of a real process, checked from outside: exit code, the one
// fatal line, the crash log and memory image in the run folder, and the host
// stack trace against addr2line.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "tests/shell/sandbox.h"
#include "tests/support/guest_base_text.h"

using namespace shell_test;
using corvath::testing::RunProcess;

namespace {

// One parsed trace line. The offset stays empty when the line carries no "module+0x" part.
struct Frame {
  std::string module, symbol;
  std::string offset;  // hexadecimal, module-relative
};

// "  [NN] module!symbol + 0xD (0xA, module+0xOFF...)"
std::vector<Frame> TraceFrames(const std::string& text) {
  std::vector<Frame> frames;
  // Searching for the heading lets the same parser take a whole standard error text or a crash
  // log. Without a heading the result is empty, which CheckTrace reports as a failure.
  const size_t start = text.find("[runtime] host stack trace (most recent call first):\n");
  if (start == std::string::npos) return frames;
  std::istringstream lines(text.substr(start));
  std::string line;
  // The first line read is the heading itself; left in, it would fail the pattern and end the loop
  // at once.
  std::getline(lines, line);
  // The index must have two digits and the hexadecimal digits must be upper case. The module
  // offset is optional, so a frame without one still counts as a frame instead of ending the
  // trace.
  static const std::regex kFrame(R"(^  \[\d\d\] (.*)!(.*) \+ 0x[0-9A-F]+ \(0x[0-9A-F]+(?:, module\+0x([0-9A-F]+))?.*\)$)");
  while (std::getline(lines, line)) {
    std::smatch m;
    // The first line of another shape ends the trace, so output printed after it is never taken
    // for frames.
    if (!std::regex_match(line, m, kFrame)) break;
    frames.push_back({m[1], m[2], m[3]});
  }
  return frames;
}

// addr2line's function name for a return address (one byte before it).
std::string Addr2Line(const std::string& module, const std::string& offset) {
  std::ostringstream address;
  // A return address points past its call. When the call is a function's last instruction, as with
  // a call that never returns, that is already the next function, so one byte is taken off: offset
  // "1A40" is looked up as 0x1a3f.
  address << "0x" << std::hex << (std::stoull(offset, nullptr, 16) - 1);
  // With -f the function name comes on the first line and the source position on the second; -C
  // demangles it, the form the trace is compared in.
  auto r = RunProcess({"addr2line", "-f", "-C", "-e", module, address.str()});
  return r.out.substr(0, r.out.find('\n'));
}

// Every frame inside the probe names what addr2line names, and `chain` appears in order.
void CheckTrace(const std::string& text, const std::string& probe, const std::vector<std::string>& chain) {
  // The ASSERT macros return from this helper only, so the calling test goes on after a failure
  // here.
  const std::vector<Frame> frames = TraceFrames(text);
  ASSERT_FALSE(frames.empty()) << text;
  std::vector<std::string> ours;
  for (const Frame& f : frames) {
    // Frames of libc and other libraries are passed over. The comparison is on the whole path, so
    // `probe` must be the path the program was started by.
    if (f.module != probe) continue;
    ASSERT_FALSE(f.offset.empty());
    EXPECT_EQ(f.symbol, Addr2Line(f.module, f.offset)) << f.offset;
    ours.push_back(f.symbol);
  }
  // The chain is matched as a subsequence: `at` moves on only when the name it waits for turns up.
  // For CrashProbeStore, CrashProbeRun, main, the CrashProbeDispatch frame in between changes
  // nothing. A prefix is enough because demangled names carry their parameter list.
  size_t at = 0;
  for (const std::string& name : ours)
    if (at < chain.size() && name.starts_with(chain[at])) ++at;
  EXPECT_EQ(at, chain.size()) << text;
}

struct Case {
  const char* mode;
  // Names the log, crash_<tag>.txt, and the reason written inside it. Several modes can share a
  // tag: segv, fpe and guest_segv all report as "seh".
  const char* tag;
  std::vector<std::string> stderrLines;
  std::string fatalLine;  // the one line that stands in for the box
  // Innermost function first; an empty chain skips the trace check.
  std::vector<std::string> chain;
  // Whether mem1.bin is expected, which is so only for a mode that sets up guest memory before it
  // fails.
  bool memoryImage;
};

}  // namespace

TEST(CrashReports, EveryFatalPathLeavesItsArtifactsAndExitsWithOne) {
  // The addresses below come from the probe. Its bad pointer is 16, hence 0x10, and guest_segv
  // writes 16 bytes beyond the 4 GiB above the guest base, hence 0x100000010.
  const std::vector<Case> cases = {
      {"segv", "seh",
       {"[runtime] Structured exception 0xC0000005\n", "[runtime] Access type: write at 0x10\n",
        "[runtime] ===== DUMPING CPU STATE =====\n[runtime] CPU context unavailable; registers could not be dumped.\n"},
       "[runtime] [qxmsweep] fatal a native crash occurred: A fatal signal, SIGSEGV (signal 11, exception code "
       "0xC0000005), occurred.\n\nThe game attempted a write at host address 0x10.\n\nThe process transcript and crash log contain the full CPU and "
       "stack diagnostics.\n",
       {"CrashProbeStore", "CrashProbeRun", "main"}, false},
      {"fpe", "seh", {"[runtime] Structured exception 0xC0000094\n"},
       "[runtime] [qxmsweep] fatal a native crash occurred: A fatal signal, SIGFPE (signal 8, exception code "
       "0xC0000094), occurred.\n\n",
       {"CrashProbeDivide", "CrashProbeRun", "main"}, false},
      {"abort", "sigabrt", {},
       "[runtime] [qxmsweep] fatal a fatal internal error occurred: The process called abort while running the game "
       "or Halden renderer.\n\n",
       {"CrashProbeAbort", "CrashProbeRun", "main"}, false},
      {"throw", "terminate",
       {"[runtime] Unhandled C++ exception: probe exception\n", "[runtime] std::terminate() called - program exiting\n"},
       "[runtime] [qxmsweep] fatal an unhandled C++ exception occurred: Unhandled C++ exception: probe exception\n",
       {"CrashProbeThrow", "CrashProbeRun", "main"}, false},
      {"missing_target", "missing_target",
       {"[runtime] InvokeIndirectCpu: target 0x0 not translated (missing function)\n[runtime] Caller LR = 0x0\n"},
       "[runtime] [qxmsweep] fatal Missing translated function: The game stopped because it tried to execute guest "
       "address 0x0, but that function was not translated or registered.\n\nCaller LR: 0x0\n\nA jump to address 0 "
       "usually means a virtual call through a bad object pointer; the crash log heuristics have details.\n",
       {}, false},
      {"guest_segv", "seh",
       {"[runtime] Structured exception 0xC0000005\n",
        "[runtime] Access type: write at " + corvath::testing::GuestHostAddressText(0x100000010) + "\n"},
       "[runtime] [qxmsweep] fatal a native crash occurred: ", {"CrashProbeStore", "CrashProbeRun", "main"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // A fresh sandbox per case keeps each run folder and its logs apart from those of the case
    // before.
    Sandbox box(c.mode);
    const fs::path probe = box.Install(CRASH_PROBE_PATH);
    auto r = RunProcess({probe.string(), c.mode}, {}, box.Env());
    EXPECT_EQ(r.exitCode, 1) << r.err;
    for (const std::string& line : c.stderrLines) EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
    EXPECT_TRUE(Has(r.err, c.fatalLine)) << r.err;
    // Counting the common prefix catches a second report even if its wording differs from the
    // expected line.
    EXPECT_EQ(Count(r.err, "[runtime] [qxmsweep] fatal "), 1u) << r.err;
    // The artifacts are on disk before the box (or its line) comes up.
    EXPECT_LT(r.err.find("[runtime] crash artifacts written to "), r.err.find("[runtime] [qxmsweep] fatal ")) << r.err;
    if (!c.chain.empty()) CheckTrace(r.err, probe.string(), c.chain);

    const auto runs = box.Runs();
    // The checks below index runs[0], and Runs() promises no order, so there must be exactly one
    // folder.
    ASSERT_EQ(runs.size(), 1u);
    const std::string log = ReadFile(runs[0] / ("crash_" + std::string(c.tag) + ".txt"));
    EXPECT_TRUE(log.starts_with("[runtime] fatal log\n[runtime] reason: " + std::string(c.tag) +
                                "\n[runtime] timestamp(seconds): "))
        << log;
    // The probe never sets an entry label, so the log has none to name.
    EXPECT_TRUE(Has(log, "\n[runtime] entry: <unknown>\n")) << log;
    EXPECT_TRUE(Has(r.err, "[runtime] crash artifacts written to " + runs[0].string() + "\n")) << r.err;
    // A signal's report says where the whole of it is kept, and those files are there.
    EXPECT_EQ(Has(r.err, "[runtime] The host stack trace follows; console.log and crash_seh.txt in " +
                             runs[0].string() + " keep the whole report.\n"),
              std::string(c.tag) == "seh")
        << r.err;
    // Nobody reports twice: no "exitcode" log after a completed report.
    EXPECT_FALSE(fs::exists(runs[0] / "crash_exitcode.txt"));
    // Checked both ways: a mode that never set up guest memory must leave no image behind.
    EXPECT_EQ(fs::exists(runs[0] / "mem1.bin"), c.memoryImage);
    if (c.memoryImage) {
      // 24 MiB, or 25165824 bytes, the size of the console's MEM1, so a shortened image fails.
      EXPECT_EQ(fs::file_size(runs[0] / "mem1.bin"), 24u << 20);
      EXPECT_TRUE(Has(log, "[runtime] MEM1 snapshot written to " + (runs[0] / "mem1.bin").string() + "\n")) << log;
    }
    // The transcript kept what was written before the exit.
    const std::string console = ReadFile(runs[0] / "console.log");
    EXPECT_TRUE(console.starts_with("[runtime] Corvath version unknown\n[runtime] process transcript started\n"))
        << console;
    EXPECT_TRUE(Has(console, c.fatalLine)) << console;
  }
}

TEST(CrashReports, TerminateLogCarriesTheReasonAndTheTrace) {
  // In "terminate" the dispatcher calls std::terminate itself, so that chain has no failing
  // function of its own and starts at CrashProbeRun.
  struct {
    const char* mode;
    const char* reason;
    std::vector<std::string> chain;
  } cases[] = {
      {"throw", "Unhandled C++ exception: probe exception", {"CrashProbeThrow", "CrashProbeRun", "main"}},
      {"terminate", "std::terminate() without current exception.", {"CrashProbeRun", "main"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Sandbox box(c.mode);
    const fs::path probe = box.Install(CRASH_PROBE_PATH);
    auto r = RunProcess({probe.string(), c.mode}, {}, box.Env());
    EXPECT_EQ(r.exitCode, 1);
    ASSERT_EQ(box.Runs().size(), 1u);
    const std::string log = ReadFile(box.Runs()[0] / "crash_terminate.txt");
    // The heading has to follow the reason directly, so this also proves that nothing is written
    // between them.
    EXPECT_TRUE(Has(log, "[runtime] details: " + std::string(c.reason) +
                             "\n[runtime] host stack trace (most recent call first):\n"))
        << log;
    CheckTrace(log, probe.string(), c.chain);
  }
}

TEST(CrashReports, AFaultDuringTheReportEndsTheProcessAtOnce) {
  Sandbox box("double");
  auto r = RunProcess({box.Install(CRASH_PROBE_PATH).string(), "double_fault"}, {}, box.Env());
  // The second fault must not kill the process by its signal; the handler has to end it with exit
  // code 1.
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_TRUE(Has(r.err, "[runtime] Structured exception 0xC0000005\n")) << r.err;
  // The dump faulted part-way: nothing of the report after it was written.
  EXPECT_TRUE(Has(r.err, "[runtime] ===== DUMPING CPU STATE =====\n")) << r.err;
  EXPECT_FALSE(Has(r.err, "host stack trace")) << r.err;
  EXPECT_FALSE(Has(r.err, "[qxmsweep] fatal")) << r.err;
}

TEST(CrashReports, GuestFaultsTheGuestResolvesNeverReachAReport) {
  // In either order of installation the guest handler sees the fault first.
  for (const char* order : {"early", "late"}) {
    SCOPED_TRACE(order);
    Sandbox box(order);
    // The probe compares this word with "late" only. "early" leaves the default order, where guest
    // memory is set up inside the mode, after the crash handlers.
    auto r = RunProcess({box.Install(CRASH_PROBE_PATH).string(), "guest_resolved", order}, {}, box.Env());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The line is printed after the faulting store, so its presence shows that the store was
    // resumed and returned.
    EXPECT_EQ(r.out, "resumed after the guest fault\n");
    EXPECT_FALSE(Has(r.err, "[runtime] Structured exception")) << r.err;
    EXPECT_FALSE(Has(r.err, "fatal")) << r.err;
  }
}

TEST(CrashReports, TwoLogsOneImageAndTheExitCodeReport) {
  Sandbox box("logs");
  const fs::path probe = box.Install(CRASH_PROBE_PATH);
  auto r = RunProcess({probe.string(), "two_logs"}, {}, box.Env());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(box.Runs().size(), 1u);
  const fs::path run = box.Runs()[0];
  // The first log takes the memory image and the second does not repeat it, though both are
  // written by one process with guest memory set up.
  EXPECT_TRUE(Has(ReadFile(run / "crash_first.txt"), "[runtime] details: one\n"));
  EXPECT_TRUE(Has(ReadFile(run / "crash_first.txt"), "MEM1 snapshot written"));
  EXPECT_TRUE(Has(ReadFile(run / "crash_second.txt"), "[runtime] details: two\n"));
  EXPECT_FALSE(Has(ReadFile(run / "crash_second.txt"), "MEM1 snapshot written"));
  // The mode ends with the runtime's exit code at 0, so the exit handler has nothing to report
  // either.
  EXPECT_EQ(Count(r.err, "fatal"), 0u) << r.err;
  // A nonzero exit code nobody reported is reported once at exit.
  Sandbox other("exitcode");
  // This mode sets the runtime's exit code to 3 and returns normally, without any report of its
  // own, which leaves the report to the exit handler.
  r = RunProcess({other.Install(CRASH_PROBE_PATH).string(), "exit_code"}, {}, other.Env());
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_TRUE(Has(r.err, "[runtime] [qxmsweep] fatal the runtime exited with an error: The game stopped after "
                         "reporting a fatal error. Check the process transcript and crash log for details.\n"))
      << r.err;
  ASSERT_EQ(other.Runs().size(), 1u);
  EXPECT_TRUE(fs::exists(other.Runs()[0] / "crash_exitcode.txt"));
  // A clean exit closes the transcript with its last line.
  EXPECT_TRUE(ReadFile(other.Runs()[0] / "console.log").ends_with("\n\n[runtime] process transcript ended\n"));
}

TEST(CrashReports, WithoutADisplayTheBoxTextGoesToStandardError) {
  Sandbox box("nodisplay");
  // box.Env() itself sets RUNTIME_NO_POPUP=1, so env removes it again just before the probe
  // starts. The display variables go too, so a desktop session running the tests cannot show a
  // real box.
  std::vector<std::string> argv = {"env", "-u", "RUNTIME_NO_POPUP", "-u", "QXM_MAP_SWEEP_FILE", "-u", "DISPLAY",
                                   "-u", "WAYLAND_DISPLAY", box.Install(CRASH_PROBE_PATH).string(), "fpe"};
  auto r = RunProcess(argv, {}, box.Env());
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_TRUE(Has(r.err, "[runtime] Corvath - Fatal Error: The game stopped because a native crash occurred.\n\nA "
                         "fatal signal, SIGFPE (signal 8, exception code 0xC0000094), occurred.\n\n"))
      << r.err;
  EXPECT_TRUE(Has(r.err, "\n\nSee the Corvath Logs folder for the full diagnostic.\n")) << r.err;
}
