/*
 * Routes standard output and standard error through two pipes, each read by its own thread, which
 * passes the bytes on to the original destination and appends them to one log file. A single
 * static state holds the descriptors, the threads and the log, whose writes share one mutex.
 * Start-up saves the original descriptors, swaps in the pipes and only then starts the threads. A
 * normal stop undoes this and joins the threads; the crash path only closes the write ends and
 * waits for a limited time.
 */
#include "runtime/app/process_transcript.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/config/runtime_config_file.h"
#include "runtime/core/runtime_product.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kRunFolderMaxAge = std::chrono::seconds(345600);  // 4 days
// Capacity asked for each pipe, two pump chunks. When a pipe is full, a printing thread blocks
// until its pump has read some of it.
constexpr int kPipeBytes = 8192;
constexpr size_t kPumpChunk = 4096;

// A descriptor of -1 means closed or never opened. `active` is true only between a successful
// opening of the log and the stop or failed start.
struct ProcessTranscriptState {
  bool active = false;
  fs::path path;
  std::ofstream log;
  std::mutex mutex;
  // Never reset, so a second start does nothing, even after a failed or finished first one.
  std::atomic<bool> started{false};
  int savedStdout = -1, savedStderr = -1;
  int stdoutRead = -1, stdoutWrite = -1;
  int stderrRead = -1, stderrWrite = -1;
  std::thread stdoutPump, stderrPump;
  // Lets the crash drain see that the pumps have ended without joining them, since a join has no
  // time limit.
  std::atomic<int> pumpsDone{0};

  // Needed at process exit: destroying a std::thread that is still joinable calls std::terminate,
  // and Stop joins both.
  ~ProcessTranscriptState();
};

// Writing back -1 makes a second call harmless, so clean-up paths need not know what was opened.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void Stop(ProcessTranscriptState& s) {
  if (!s.active) return;
  // Flushed while descriptors 1 and 2 still lead into the pipes, so buffered text reaches the log
  // too.
  std::fflush(stdout);
  std::fflush(stderr);
  std::cout.flush();
  std::cerr.flush();
  // Only the stored write ends may still refer to the pipes, so closing them
  // lets the pumps see the end once the rest is read.
  if (s.savedStdout >= 0) dup2(s.savedStdout, STDOUT_FILENO);
  if (s.savedStderr >= 0) dup2(s.savedStderr, STDERR_FILENO);
  CloseFd(s.stdoutWrite);
  CloseFd(s.stderrWrite);
  // The joins come before the read ends and saved descriptors are closed, because the pumps use
  // both until they return.
  if (s.stdoutPump.joinable()) s.stdoutPump.join();
  if (s.stderrPump.joinable()) s.stderrPump.join();
  CloseFd(s.stdoutRead);
  CloseFd(s.stderrRead);
  CloseFd(s.savedStdout);
  CloseFd(s.savedStderr);
  {
    std::lock_guard lock(s.mutex);
    s.log << "\n[runtime] process transcript ended\n";
    s.log.flush();
  }
  s.log.close();
  s.active = false;
}

ProcessTranscriptState::~ProcessTranscriptState() { Stop(*this); }

ProcessTranscriptState& GetProcessTranscriptState() {
  static ProcessTranscriptState state;
  return state;
}

// Runs until read returns 0, which happens once every write end is closed and the pipe is empty; a
// read error other than EINTR ends it as well. A negative `passThrough` means there is no original
// destination, and the bytes go to the log alone.
void PumpTranscriptPipe(ProcessTranscriptState& state, int readEnd, int passThrough) {
  char buffer[kPumpChunk];
  for (;;) {
    const ssize_t n = read(readEnd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ++state.pumpsDone;
      return;
    }
    if (passThrough >= 0) {
      ssize_t done = 0;
      // A write may take only part of the chunk: with n = 4096 and 1000 bytes accepted, the next
      // call starts at buffer + 1000 with 3096 left.
      while (done < n) {
        const ssize_t w = write(passThrough, buffer + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;  // the log still gets the bytes
        done += w;
      }
    }
    if (state.active && state.log.good()) {
      std::lock_guard lock(state.mutex);
      state.log.write(buffer, n);
      // Flushed for each chunk, so text already copied is in the file even if the process ends
      // without closing the stream.
      state.log.flush();
    }
  }
}

std::string BuildVersion() {
  const auto folder = RuntimeConfigFile::ExecutableDirectory();
  if (!folder || folder->empty()) return {};
  std::ifstream in(*folder / "build-fingerprint.json", std::ios::binary);
  if (!in) return {};
  const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return FingerprintSetupVersion(json);
}

}  // namespace

// The 14 is the length of the key with its quotes. For {"SetupVersion": "1.2"} the key is at 1,
// the colon at 15 and the quotes at 17 and 21, so the three characters from 18 are returned. A
// value with escaped quotes is not understood.
std::string FingerprintSetupVersion(std::string_view json) {
  const size_t key = json.find("\"SetupVersion\"");
  if (key == std::string_view::npos) return {};
  const size_t colon = json.find(':', key + 14);
  if (colon == std::string_view::npos) return {};
  const size_t open = json.find('"', colon + 1);
  if (open == std::string_view::npos) return {};
  const size_t close = json.find('"', open + 1);
  if (close == std::string_view::npos) return {};
  return std::string(json.substr(open + 1, close - open - 1));
}

void PruneOldRunFolders(const fs::path& logs) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  // Collected first and deleted afterwards, so the folder does not change under the iterator.
  std::vector<fs::path> old;
  for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code timeEc;
    const auto written = fs::last_write_time(it->path(), timeEc);
    // An entry whose time cannot be read is kept, as is one exactly at the limit. Files count as
    // well as folders.
    if (!timeEc && now - written > kRunFolderMaxAge) old.push_back(it->path());
  }
  // remove_all takes a link away without following it.
  for (const fs::path& entry : old) {
    std::error_code removeEc;
    fs::remove_all(entry, removeEc);
  }
}

fs::path GetRunLogDirectory() {
  // The static initializer runs once, even with several threads calling. The pid keeps apart two
  // runs begun in the same second, as in base_1000_pid42 and base_1000_pid43. A failed creation is
  // not reported here; opening the log inside the folder then fails.
  static const fs::path folder = [] {
    const fs::path logs = RuntimeConfigFile::ApplicationDataDirectory() / "Logs";
    std::error_code ec;
    fs::create_directories(logs, ec);
    PruneOldRunFolders(logs);
    const char* variant = RuntimeProduct::Active().kind == 1 ? "ambergate" : "base";
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const fs::path run =
        logs / (std::string(variant) + "_" + std::to_string(seconds) + "_pid" + std::to_string(getpid()));
    fs::create_directories(run, ec);
    return run;
  }();
  return folder;
}

bool InstallTranscriptPipe(int& readEnd, int& writeEnd, int target) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  fcntl(ends[1], F_SETPIPE_SZ, kPipeBytes);
  readEnd = ends[0];
  writeEnd = ends[1];
  // Text buffered so far belongs to the old destination and must leave before the descriptor is
  // replaced.
  std::fflush(target == STDOUT_FILENO ? stdout : stderr);
  if (dup2(writeEnd, target) < 0) {
    CloseFd(readEnd);
    CloseFd(writeEnd);
    return false;
  }
  return true;
}

void InitializeProcessTranscript(int argc, char** argv) {
  ProcessTranscriptState& s = GetProcessTranscriptState();
  if (s.started.exchange(true)) return;
  const fs::path path = GetRunLogDirectory() / "console.log";
  s.log.open(path, std::ios::binary | std::ios::trunc);
  if (!s.log) return;
  // Set before the pumps start, since they write to the log only while it is true.
  s.active = true;
  s.path = path;
  std::string version = BuildVersion();
  {
    std::lock_guard lock(s.mutex);
    s.log << "[runtime] Corvath " << (version.empty() ? "version unknown" : version) << "\n";
    s.log << "[runtime] process transcript started\n";
    s.log << "[runtime] pid=" << getpid() << "\n";
    s.log << "[runtime] argv=";
    for (int i = 0; i < argc; ++i) s.log << (i ? " " : "") << (argv[i] ? argv[i] : "");
    s.log << "\n";
    s.log.flush();
  }
  // Must happen before the pipes replace descriptors 1 and 2, or the original destinations would
  // be lost. A failure leaves -1, which the pump accepts.
  s.savedStdout = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  s.savedStderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  const bool ok = InstallTranscriptPipe(s.stdoutRead, s.stdoutWrite, STDOUT_FILENO) &&
                  InstallTranscriptPipe(s.stderrRead, s.stderrWrite, STDERR_FILENO);
  if (ok) {
    s.stdoutPump = std::thread(PumpTranscriptPipe, std::ref(s), s.stdoutRead, s.savedStdout);
    s.stderrPump = std::thread(PumpTranscriptPipe, std::ref(s), s.stderrRead, s.savedStderr);
    return;
  }
  // The first pipe may already be in place when the second fails. Restoring both descriptors first
  // keeps later prints from going to a pipe nobody reads.
  if (s.savedStdout >= 0) dup2(s.savedStdout, STDOUT_FILENO);
  if (s.savedStderr >= 0) dup2(s.savedStderr, STDERR_FILENO);
  CloseFd(s.stdoutRead);
  CloseFd(s.stdoutWrite);
  CloseFd(s.stderrRead);
  CloseFd(s.stderrWrite);
  CloseFd(s.savedStdout);
  CloseFd(s.savedStderr);
  s.active = false;
  s.log.close();
}

void ShutdownProcessTranscript() { Stop(GetProcessTranscriptState()); }

void DrainProcessTranscriptBeforeCrashExit() {
  // Once: a fault inside the drain itself must not come back here.
  static std::atomic<bool> s_drained{false};
  if (s_drained.exchange(true)) return;
  ProcessTranscriptState& s = GetProcessTranscriptState();
  if (!s.active || s.stdoutWrite < 0 || s.stderrWrite < 0 || !s.stdoutPump.joinable()) return;
  const std::thread::id self = std::this_thread::get_id();
  // A pump that crashed cannot copy the rest while it waits here for itself to finish.
  if (s.stdoutPump.get_id() == self || s.stderrPump.get_id() == self) return;
  std::fflush(stdout);
  std::fflush(stderr);
  if (s.savedStdout >= 0) dup2(s.savedStdout, STDOUT_FILENO);
  if (s.savedStderr >= 0) dup2(s.savedStderr, STDERR_FILENO);
  CloseFd(s.stdoutWrite);
  CloseFd(s.stderrWrite);
  // Bounded: a pump stuck behind a lock the crashed thread holds must not hang the exit.
  for (int waited = 0; s.pumpsDone.load() < 2 && waited < 1000; ++waited) {
    const timespec oneMs{0, 1000000};
    nanosleep(&oneMs, nullptr);
  }
}
