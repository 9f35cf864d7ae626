#include "runtime/platform/thread_sampler.h"

#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace ThreadSampler {
namespace {

constexpr int kMaxFrames = 64;
// A frame-pointer link that jumps further than this is not a frame.
constexpr uint64_t kMaxFrameSpan = 16ull << 20;

enum : int { kIdle, kPending, kCapturing, kDone };

// One request at a time (CaptureStack holds g_requestMutex).
std::atomic<int> g_state{kIdle};
int g_wanted = 0;
int g_count = 0;
uint64_t g_frames[kMaxFrames];
std::mutex g_requestMutex;

int SampleSignal() { return SIGRTMIN + 5; }

// The stack from the interrupted stack pointer's page up, copied in one call:
// most frame chains lie inside it. The copy stops at the first unmapped page.
constexpr uint64_t kPage = 4096;
constexpr int kWindowPages = 4;
alignas(16) uint8_t g_window[kWindowPages * kPage];
uint64_t g_windowBase = 0, g_windowEnd = 0;

void CopyStackWindow(uint64_t sp) {
  g_windowBase = sp & ~(kPage - 1);
  iovec local{g_window, sizeof g_window};
  iovec remote[kWindowPages];
  for (int i = 0; i < kWindowPages; ++i) remote[i] = {reinterpret_cast<void*>(g_windowBase + i * kPage), kPage};
  const ssize_t got = process_vm_readv(getpid(), &local, 1, remote, kWindowPages, 0);
  g_windowEnd = g_windowBase + (got > 0 ? static_cast<uint64_t>(got) : 0);
}

// Reads 16 bytes without faulting on an unmapped address: the frame-pointer
// register may hold anything when the thread is in code built without it.
bool ReadPair(uint64_t address, uint64_t out[2]) {
  if (address >= g_windowBase && address < g_windowEnd && g_windowEnd - address >= 16) {
    std::memcpy(out, g_window + (address - g_windowBase), 16);
    return true;
  }
  iovec local{out, 16};
  iovec remote{reinterpret_cast<void*>(address), 16};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 16;
}

void OnSampleSignal(int, siginfo_t*, void* raw) {
  int expected = kPending;
  if (!g_state.compare_exchange_strong(expected, kCapturing, std::memory_order_acq_rel)) return;
  const int savedErrno = errno;
  const auto* uc = static_cast<const ucontext_t*>(raw);
  const uint64_t ip = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
  uint64_t fp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RBP]);
  int n = 0;
  if (ip != 0) {
    g_frames[n++] = ip;
    CopyStackWindow(static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]));
    while (n < g_wanted) {
      uint64_t pair[2];
      if ((fp & 7) != 0 || !ReadPair(fp, pair)) break;
      if (pair[1] == 0) break;
      g_frames[n++] = pair[1];
      if (pair[0] <= fp || pair[0] - fp > kMaxFrameSpan) break;
      fp = pair[0];
    }
  }
  g_count = n;
  errno = savedErrno;
  g_state.store(kDone, std::memory_order_release);
}

void InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = OnSampleSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SampleSignal(), &action, nullptr);
  });
}

}  // namespace

Target CurrentThread() {
  InstallHandler();
  return {static_cast<pid_t>(syscall(SYS_gettid))};
}

int CaptureStack(const Target& target, uint64_t* frames, int maxFrames) {
  if (target.tid <= 0 || maxFrames <= 0) return 0;
  InstallHandler();
  std::lock_guard lock(g_requestMutex);
  g_wanted = maxFrames < kMaxFrames ? maxFrames : kMaxFrames;
  g_count = 0;
  g_state.store(kPending, std::memory_order_release);
  if (syscall(SYS_tgkill, getpid(), target.tid, SampleSignal()) != 0) {
    g_state.store(kIdle, std::memory_order_relaxed);
    return 0;
  }
  // A thread blocked with the signal masked, or descheduled for long, costs
  // this sample only.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  for (;;) {
    if (g_state.load(std::memory_order_acquire) == kDone) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      int expected = kPending;
      if (g_state.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) return 0;
      // The handler has started; it finishes without blocking.
      while (g_state.load(std::memory_order_acquire) != kDone) std::this_thread::yield();
      break;
    }
    std::this_thread::yield();
  }
  const int n = g_count;
  for (int i = 0; i < n; ++i) frames[i] = g_frames[i];
  g_state.store(kIdle, std::memory_order_relaxed);
  return n;
}

ImageRange ExecutableImage() {
  ImageRange range;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* out = static_cast<ImageRange*>(data);
        uint64_t lo = ~0ull, hi = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          const uint64_t start = info->dlpi_addr + ph.p_vaddr;
          if (start < lo) lo = start;
          if (start + ph.p_memsz > hi) hi = start + ph.p_memsz;
        }
        if (lo < hi) *out = {lo, hi};
        return 1;  // the first entry is the main program
      },
      &range);
  return range;
}

std::optional<std::string> ModuleFileName(uint64_t address) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || !info.dli_fname || !*info.dli_fname)
    return std::nullopt;
  std::string path = info.dli_fname;
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace ThreadSampler
