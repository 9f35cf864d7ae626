// Cost of one log line on the game thread with the process transcript
// running (pipe, pump thread, console.log) against a plain descriptor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "runtime/app/process_transcript.h"

namespace {

constexpr char kLine[] = "[runtime] frame 1234: gx 0.812 ms, present 16.667 ms, draws 812, copies 3, dvd 0 B\n";

// Standard error to /dev/null for the run; the original comes back after.
struct QuietStderr {
  QuietStderr() {
    std::fflush(stderr);
    saved = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    close(null);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
  }
  int saved;
};

void BM_LogLineToDescriptor(benchmark::State& state) {
  QuietStderr quiet;
  for (auto _ : state) std::fputs(kLine, stderr);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sizeof kLine - 1));
}
BENCHMARK(BM_LogLineToDescriptor);

// The transcript starts once per process, so this runs once with a fixed count.
// Its console.log lands in the program's own home folder.
void BM_LogLineThroughTranscript(benchmark::State& state) {
  {
    QuietStderr quiet;
    InitializeProcessTranscript(0, nullptr);
    for (auto _ : state) std::fputs(kLine, stderr);
    ShutdownProcessTranscript();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sizeof kLine - 1));
}
BENCHMARK(BM_LogLineThroughTranscript)->Iterations(200000);

}  // namespace
