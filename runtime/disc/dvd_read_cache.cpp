/*
 * Serves two separate needs of disc reading, each under its own lock. A preloader thread fills a
 * map of whole files that LookupReadCache shares out, and finished requests leave guest callbacks
 * in a queue until DvdProcessPendingCallbacks runs them. Atomic counters add up the time and
 * number of reads.
 */
#include "runtime/disc/dvd_read_cache.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "runtime/core/cpu_context.h"
#include "runtime/core/indirect_dispatch.h"

namespace fs = std::filesystem;

namespace {

struct PathHash {
  size_t operator()(const fs::path& p) const { return fs::hash_value(p); }
};

// Never destroyed: the detached preloader may still be filling the cache while
// the process exits, and must not touch a destroyed map or mutex.
std::mutex& ReadCacheMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::unordered_map<fs::path, CachedFile, PathHash>& ReadCache() {
  static auto* cache = [] {
    auto* m = new std::unordered_map<fs::path, CachedFile, PathHash>;
    m->max_load_factor(1.0f);
    return m;
  }();
  return *cache;
}

struct PendingDvdCallback {
  uint32_t callback;
  int32_t result;
  uint32_t argument;
};
std::mutex g_pendingDvdCallbackMutex;
std::deque<PendingDvdCallback> g_pendingDvdCallbacks;
// Per thread, so it stops a callback from starting a nested drain but not a drain on another
// thread.
thread_local int depth = 0;

std::atomic<uint64_t> g_dvdReadNanos{0};
std::atomic<int32_t> g_dvdReads{0};

// Lowest CPU and idle I/O priority for this thread only (Linux applies both
// per thread when given its id), so the preloader never competes with the game.
void EnterBackgroundMode() {
  const pid_t tid = pid_t(syscall(SYS_gettid));
  setpriority(PRIO_PROCESS, id_t(tid), 19);
  constexpr int kIoprioWhoProcess = 1, kIoprioClassIdle = 3, kIoprioClassShift = 13;
  syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, kIoprioClassIdle << kIoprioClassShift);
}

}  // namespace

// A file that doesn't fit the remaining budget is skipped without ending the loop: with a budget
// of 100, sizes 60, 50 and 30 cache the first and the last. Files already cached cost nothing.
size_t PreloadReadCache(const std::vector<fs::path>& paths, uint64_t budget) {
  const auto start = std::chrono::steady_clock::now();
  uint64_t total = 0;
  size_t count = 0;
  for (const fs::path& path : paths) {
    std::error_code ec;
    const uint64_t size = fs::file_size(path, ec);
    if (ec || size == 0 || total + size > budget) continue;
    {
      // Held only for the look-up and later for the insert, so other lookups don't wait for this
      // disk read.
      std::lock_guard lock(ReadCacheMutex());
      auto it = ReadCache().find(path);
      if (it != ReadCache().end() && it->second) continue;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    auto bytes = std::make_shared<std::vector<uint8_t>>(size_t(size));
    in.read(reinterpret_cast<char*>(bytes->data()), std::streamsize(size));
    // A file that shrank meanwhile fails here and is read from disk later.
    if (!in || in.gcount() != std::streamsize(size)) continue;
    {
      std::lock_guard lock(ReadCacheMutex());
      ReadCache().emplace(path, std::move(bytes));
    }
    ++count;
    total += size;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::fprintf(stderr, "[dvd] read cache: %zu file(s), %llu MiB in %lld ms\n", count,
               static_cast<unsigned long long>(total / 1048576), static_cast<long long>(ms.count()));
  return count;
}

void StartReadCachePreload(std::vector<fs::path> paths) {
  std::thread([paths = std::move(paths)] {
    // Must run on the new thread, since it lowers the priority of whichever thread calls it.
    EnterBackgroundMode();
    PreloadReadCache(paths);
  }).detach();
}

// Null on a miss. The shared pointer keeps the bytes alive after the lock is released, so callers
// read them without it.
CachedFile LookupReadCache(const fs::path& path) {
  std::lock_guard lock(ReadCacheMutex());
  auto it = ReadCache().find(path);
  return it == ReadCache().end() ? nullptr : it->second;
}

void QueueDvdCallback(uint32_t callback, int32_t result, uint32_t argument) {
  static const bool trace = std::getenv("TARVIK_TRACE_IO") != nullptr;
  static std::atomic<int> traced{0};
  // The trace stops after 400 lines and also shows requests with no callback, which the next check
  // drops.
  if (trace && traced.fetch_add(1) < 400)
    std::fprintf(stderr, "[dvd] [io] queue cb 0x%08X (r3=0x%08X r4=0x%08X)\n", callback, uint32_t(result), argument);
  if (callback == 0) return;
  std::lock_guard lock(g_pendingDvdCallbackMutex);
  g_pendingDvdCallbacks.push_back({callback, result, argument});
}

// Runs until the queue is empty, so callbacks queued by a callback are delivered in the same
// drain. If one throws, its record is already gone and the rest stay queued.
bool DvdProcessPendingCallbacks(CpuContext* ctx) {
  if (depth != 0) return false;
  // A callback that throws past a caller that goes on (the alarm pass does)
  // must not leave the guard set, or no later drain delivers anything.
  struct DepthScope {
    DepthScope() { depth = 1; }
    ~DepthScope() { depth = 0; }
  } scope;
  std::unique_lock lock(g_pendingDvdCallbackMutex);
  const bool hadAny = !g_pendingDvdCallbacks.empty();
  while (!g_pendingDvdCallbacks.empty()) {
    const PendingDvdCallback record = g_pendingDvdCallbacks.front();
    g_pendingDvdCallbacks.pop_front();
    // The mutex isn't recursive, and a callback may itself queue another one.
    lock.unlock();
    // A callback address that doesn't resolve is dropped silently.
    if (ResolveThroughMemo(record.callback)) {
      GuestInterruptCallbackContext callbackContext;
      // A fresh copy per callback keeps its register changes out of ctx and of the next callback.
      callbackContext.context = ctx ? *ctx : *GetPersistentCpuContext();
      TessaryApplyHostNiMode(callbackContext.context.fpscr);
      callbackContext.context.r[3] = uint32_t(record.result);
      callbackContext.context.r[4] = record.argument;
      InvokeIndirectCpu(record.callback, &callbackContext.context);
    }
    lock.lock();
  }
  return hadAny;
}

size_t PendingDvdCallbackCount() {
  std::lock_guard lock(g_pendingDvdCallbackMutex);
  return g_pendingDvdCallbacks.size();
}

// The totals guard no other data, so relaxed order is enough.
void AddDvdReadTime(uint64_t nanos) {
  g_dvdReadNanos.fetch_add(nanos, std::memory_order_relaxed);
  g_dvdReads.fetch_add(1, std::memory_order_relaxed);
}
uint64_t DvdReadNanosTotal() { return g_dvdReadNanos.load(); }
int32_t DvdReadCount() { return g_dvdReads.load(); }
