// The NAND file functions against plain POSIX calls on the same file (a read
// open, a 4 KiB read into guest memory, a close), and the completion queue's
// empty drain that every alarm pass runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/guest_memory_fixture.h"
#include "runtime/config/runtime_config_file.h"
#include "runtime/core/cpu_context.h"
#include "runtime/system/completion_pumps.h"
#include "runtime/system/nand_functions.h"
#include "runtime/system/nand_host_files.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kPath = 0x80300000;
constexpr uint32_t kInfo = 0x80301000;
constexpr uint32_t kBuffer = 0x80302000;
constexpr char kNandPath[] = "/shared2/bench/read.bin";

// A NAND root of its own with a 4 KiB file; the host path of that file.
const fs::path& BenchFile() {
  static const fs::path file = [] {
    EnsureGuestMemory();
    const fs::path root = MakeTempFolder("corvath-nand-bench");
    RuntimeConfigFile::Get().paths.nand_root = root.string();
    const fs::path f = root / "shared2/bench/read.bin";
    fs::create_directories(f.parent_path());
    std::ofstream(f, std::ios::binary) << std::string(4096, 'n');
    std::memcpy(Memory::GetPointer(kPath, sizeof kNandPath), kNandPath, sizeof kNandPath);
    std::memcpy(Memory::GetPointer(0x80000000, 4), "GZ9E", 4);
    const int saved = dup(2);  // the root's first-use lines
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    RuntimeNand::GetNandBasePath();
    dup2(saved, 2);
    close(saved);
    close(null);
    return f;
  }();
  // Registered after `file` is built, so it runs before `file` is destroyed.
  static const bool cleanup = std::atexit([] {
    std::error_code ec;
    fs::remove_all(file.parent_path().parent_path().parent_path(), ec);
  }) == 0;
  (void)cleanup;
  return file;
}

// Standard error to /dev/null while the traced calls run.
struct QuietStderr {
  QuietStderr() : saved(dup(2)), null(open("/dev/null", O_WRONLY)) { dup2(null, 2); }
  ~QuietStderr() {
    dup2(saved, 2);
    close(saved);
    close(null);
  }
  int saved, null;
};

void BM_NandOpenReadClose(benchmark::State& state) {
  BenchFile();
  QuietStderr quiet;
  for (auto _ : state) {
    if (NANDOpen_HLE(kPath, kInfo, 1) != 0) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(NANDRead_HLE(kInfo, kBuffer, 4096));
    NANDClose_HLE(kInfo);
  }
}
BENCHMARK(BM_NandOpenReadClose);

void BM_PosixOpenReadClose(benchmark::State& state) {
  const fs::path& file = BenchFile();
  uint8_t* buffer = Memory::GetPointer(kBuffer, 4096);
  for (auto _ : state) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    benchmark::DoNotOptimize(read(fd, buffer, 4096));
    close(fd);
  }
}
BENCHMARK(BM_PosixOpenReadClose);

// The system calls a NAND round makes, through plain POSIX calls: the open
// confined beneath the root folder, the four trace lines each written at once
// to standard error, the read and the close (a read open makes no C stream, so
// no flag query). The floor BM_NandOpenReadClose stands on.
void BM_PosixNandSystemCalls(benchmark::State& state) {
  const fs::path& file = BenchFile();
  const fs::path root = file.parent_path().parent_path().parent_path();
  const int rootFd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  uint8_t* buffer = Memory::GetPointer(kBuffer, 4096);
  QuietStderr quiet;
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  static const char kLines[][64] = {
      "[nand] [trace] NANDOpen '/shared2/bench/read.bin' mode 1\n",
      "[nand] [trace] NANDOpen -> fd 12 (fileInfo 0x80301000)\n",
      "[nand] [trace] NANDRead fileInfo=0x80301000 fd=12 len=4096\n",
      "[nand] [trace] NANDClose fileInfo=0x80301000 fd=12\n",
  };
  for (auto _ : state) {
    benchmark::DoNotOptimize(write(2, kLines[0], strlen(kLines[0])));
    const int fd = int(syscall(SYS_openat2, rootFd, "shared2/bench/read.bin", &how, sizeof how));
    benchmark::DoNotOptimize(write(2, kLines[1], strlen(kLines[1])));
    benchmark::DoNotOptimize(write(2, kLines[2], strlen(kLines[2])));
    benchmark::DoNotOptimize(read(fd, buffer, 4096));
    benchmark::DoNotOptimize(write(2, kLines[3], strlen(kLines[3])));
    close(fd);
  }
  close(rootFd);
}
BENCHMARK(BM_PosixNandSystemCalls);

void BM_NandPumpIdle(benchmark::State& state) {
  CpuContext ctx{};
  for (auto _ : state) benchmark::DoNotOptimize(NandProcessPendingCallbacks(&ctx, 8));
}
BENCHMARK(BM_NandPumpIdle);

}  // namespace
