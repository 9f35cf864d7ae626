#include "runtime/os/guest_fiber_manager.h"

#include <immintrin.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "runtime/platform/fatal_status.h"
#include "runtime/core/guest_state_dump.h"
#include "runtime/core/indirect_dispatch.h"
#include "runtime/core/memory.h"
#include "runtime/os/os_internal.h"
#include "runtime/os/os_records.h"
#include "runtime/os/thread_queue.h"
#include "runtime/os/os_hooks.h"

namespace Fiber {

using OsHleInternal::OsLog;
using namespace OsRecords;

std::atomic<uint32_t> g_viRetracePendingCount{0};

constinit GuestFiberManager::TableLock GuestFiberManager::s_tableLock;
std::unordered_map<uint32_t, GuestFiber> GuestFiberManager::s_fibers = [] {
  std::unordered_map<uint32_t, GuestFiber> table;
  table.max_load_factor(1.0f);
  return table;
}();
constinit GuestFiberManager::FiberMemo GuestFiberManager::s_memo[2] = {};
constinit GuestFiberManager::Loaded GuestFiberManager::s_loaded = {};
std::unordered_map<HostContext::Handle, CpuContext> GuestFiberManager::s_heldSnapshots;
std::vector<HostContext::Handle> GuestFiberManager::s_fibersPendingDelete;
std::atomic<bool> GuestFiberManager::s_hasPendingDelete{false};
HostContext::Handle GuestFiberManager::s_schedulerFiber = nullptr;
thread_local CpuContext* GuestFiberManager::s_cpuContext = nullptr;

namespace {

// The joiners of an ended thread become ready; no thread switch happens here.
void WakeJoinersNoSwitch(uint32_t thread) {
  const uint32_t join = thread + Thread::kQueueJoinHead;
  for (int woken = 0;;) {
    if (woken == 256) {
      OsLog("WakeGuestThreadsOnQueueNoSwitch: hit safety limit at 0x%x", join);
      return;
    }
    const uint32_t w = Memory::Read32(join + Queue::kHead);
    if (!w) return;
    OsHleInternal::PopThreadQueueHead(join, w);
    Memory::Write32(w + Thread::kLinkNext, 0);
    Memory::Write32(w + Thread::kLinkPrev, 0);
    ++woken;
    if ((Memory::Read16(w + Thread::kState) & Thread::kDeadMask) == 0) {
      Memory::Write32(w + Thread::kQueue, 0);
      continue;
    }
    Memory::Write16(w + Thread::kState, Thread::kStateReady);
    if (static_cast<int32_t>(Memory::Read32(w + Thread::kSuspend)) > 0) {
      Memory::Write32(w + Thread::kQueue, 0);
      continue;
    }
    const uint32_t p = RunQueueIndex(static_cast<int32_t>(Memory::Read32(w + Thread::kPriority)));
    OsHleInternal::LinkThreadOnRunQueue(w, p);
    OsHleInternal::MarkRunQueuePending(p);
    GuestFiberManager::ResumeGuestThread(w);
  }
}

// A returned thread in guest memory: unlinked, in its exit state, joiners woken.
void ThreadReturnCleanup(uint32_t thread) {
  OsHleInternal::RemoveThreadFromQueue(thread);
  const bool detached = Memory::Read16(thread + Thread::kAttr) & Thread::kAttrDetached;
  if (!detached) Memory::Write32(thread + Thread::kVal, 0);
  Memory::Write16(thread + Thread::kState, detached ? Thread::kStateNone : Thread::kStateMoribund);
  WakeJoinersNoSwitch(thread);
  if (Memory::Read32(kCurrentThread) == thread) Memory::Write32(kCurrentThread, 0);
  if (Memory::Read32(kCurrentContext) == thread) Memory::Write32(kCurrentContext, 0);
  Memory::Write32(kRunQueueHint, 1);
}

// A register file in 32-byte moves: a switch copies several of them, and the
// string moves of a plain assignment cost more than the switch itself. The
// intrinsics keep the moves 32 bytes wide (the compiler splits a 32-byte
// memcpy in two for generic tuning).
inline void CopyContext(CpuContext& dst, const CpuContext& src) {
  static_assert(sizeof(CpuContext) % 16 == 0);
  auto* d = reinterpret_cast<unsigned char*>(&dst);
  const auto* s = reinterpret_cast<const unsigned char*>(&src);
  size_t i = 0;
#pragma GCC unroll 16
  for (; i + 32 <= sizeof(CpuContext); i += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)));
  if (i < sizeof(CpuContext))
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
}

// The current-thread and current-context words; both 0 when unreadable.
void ReadCurrentWords(uint32_t& thread, uint32_t& context) {
  const uint8_t* t = MemoryInline::ReadTarget(kCurrentThread);
  const uint8_t* c = MemoryInline::ReadTarget(kCurrentContext);
  if (t && c) {
    thread = MemoryInline::LoadBigEndian<uint32_t>(t);
    context = MemoryInline::LoadBigEndian<uint32_t>(c);
  } else if (!Memory::TryRead32(kCurrentThread, thread) || !Memory::TryRead32(kCurrentContext, context)) {
    thread = context = 0;
  }
}

// Through the fast tables only: a watchdog's dump never faults or logs a fault.
uint32_t DumpWord(uint32_t address) {
  const uint8_t* p = MemoryInline::ReadTarget(address);
  return p ? MemoryInline::LoadBigEndian<uint32_t>(p) : 0xDEADDEAD;
}

const char* Hex(char* buffer, uint32_t value) {
  std::snprintf(buffer, 12, "0x%X", value);
  return buffer;
}

}  // namespace

void GuestFiberManager::TableLock::AdoptGameThread() {
  if (m_adopted.load(std::memory_order_relaxed)) return;
  if (syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) != 0) return;
  // A locked exchange: visible before this thread next looks at m_otherHolds.
  bool none = false;
  if (m_adopted.compare_exchange_strong(none, true, std::memory_order_seq_cst)) t_gameThread = true;
}

void GuestFiberManager::TableLock::WaitAsGameThread() {
  do {
    m_gameHolds.store(false, std::memory_order_relaxed);
    while (m_otherHolds.load(std::memory_order_relaxed)) std::this_thread::yield();
    m_gameHolds.store(true, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } while (m_otherHolds.load(std::memory_order_relaxed));
}

// Holding m_otherHolds: once the barrier has passed, the game thread either
// shows its hold or sees ours when it next takes the lock.
bool GuestFiberManager::TableLock::ExcludeGameThread(bool wait) {
  if (!m_adopted.load(std::memory_order_seq_cst)) return true;
  for (;;) {
    if (syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) {
      if (!m_gameHolds.load(std::memory_order_acquire)) return true;
    }
    if (!wait) {
      m_otherHolds.store(false, std::memory_order_release);
      return false;
    }
    std::this_thread::yield();
  }
}

void GuestFiberManager::TableLock::LockAsOther() {
  while (m_otherHolds.exchange(true, std::memory_order_acquire))
    while (m_otherHolds.load(std::memory_order_relaxed)) std::this_thread::yield();
  ExcludeGameThread(true);
}

bool GuestFiberManager::TableLock::try_lock() {
  if (OnGameThread()) {
    if (m_gameHolds.load(std::memory_order_relaxed)) return false;
    m_gameHolds.store(true, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (m_otherHolds.load(std::memory_order_relaxed)) {
      m_gameHolds.store(false, std::memory_order_relaxed);
      return false;
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  }
  if (m_otherHolds.load(std::memory_order_relaxed) || m_otherHolds.exchange(true, std::memory_order_acquire))
    return false;
  return ExcludeGameThread(false);
}

GuestFiber* GuestFiberManager::FindInTableLocked(uint32_t thread) {
  auto it = s_fibers.find(thread);
  if (it == s_fibers.end()) return nullptr;
  s_memo[1] = s_memo[0];
  s_memo[0] = {thread, &it->second};
  return &it->second;
}

// Pays what s_loaded owes. Inlined: it runs on every resume.
[[gnu::always_inline]] inline void GuestFiberManager::FinishLoadLocked(const CpuContext* overwritten) {
  const Loaded loaded = s_loaded;
  s_loaded = {};
  if (loaded.ctx && loaded.ctx != overwritten) CopyContext(*loaded.ctx, loaded.record->context);
}

void GuestFiberManager::Initialize() {
  {
    std::lock_guard lock(s_tableLock);
    if (s_initialized) return;
    if (!HostContext::InitializeScheduler(&s_schedulerFiber)) {
      OsLog("FATAL: Failed to initialize scheduler context!");
      ShowRuntimeFatalPopup("guest scheduler initialization failed",
                            "The host could not create the scheduler context required to run guest threads.");
      std::abort();
    }
    s_currentGuestThread = 0;
    s_initialized = true;
  }
  s_tableLock.AdoptGameThread();
}

void GuestFiberManager::Shutdown() {
  std::lock_guard lock(s_tableLock);
  for (auto& [thread, record] : s_fibers) {
    if (record.fiber && !record.isScheduler) {
      HostContext::Destroy(record.fiber);
      record.fiber = nullptr;
    }
  }
  s_fibers.clear();
  s_heldSnapshots.clear();
  TableChangedLocked();
  if (s_schedulerFiber) {
    HostContext::ShutdownScheduler(s_schedulerFiber);
    s_schedulerFiber = nullptr;
  }
  s_initialized = false;
}

bool GuestFiberManager::CreateGuestFiber(uint32_t thread, uint32_t entry, uint32_t argument,
                                         uint32_t stackPointer) {
  if (!s_initialized) {
    OsLog("CreateGuestFiber called before initialization!");
    return false;
  }
  std::lock_guard lock(s_tableLock);
  if (auto it = s_fibers.find(thread); it != s_fibers.end()) {
    if (it->second.fiber && !it->second.isScheduler) {
      // The running fiber cannot go now; the next switch from another one deletes it.
      if (HostContext::IsCurrent(it->second.fiber)) QueueDeletionLocked(it->second.fiber);
      else DestroyFiberLocked(it->second.fiber);
    }
    ReleaseSnapshotLocked(it->second);
    s_fibers.erase(it);
    TableChangedLocked();
  }
  HostContext::Handle f = HostContext::Create(0x100000, &GuestFiberManager::FiberProc,
                                              reinterpret_cast<void*>(static_cast<uintptr_t>(thread)));
  if (!f) {
    OsLog("Failed to create host context for thread 0x%x", thread);
    return false;
  }
  GuestFiber record;
  record.fiber = f;
  record.entry = entry;
  record.argument = argument;
  record.context.r[1] = stackPointer;
  record.context.r[3] = argument;
  record.context.pc = entry;
  record.context.srr0 = entry;
  record.state = ThreadState::Waiting;
  s_fibers[thread] = record;
  TableChangedLocked();
  return true;
}

// Entered holding s_tableLock, taken by the switch that started this fiber.
void GuestFiberManager::FiberProc(void* parameter) {
  const uint32_t thread = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(parameter));
  FinishLoadLocked(nullptr);
  uint32_t entry, argument;
  {
    std::unique_lock lock(s_tableLock, std::adopt_lock);
    auto it = s_fibers.find(thread);
    if (it == s_fibers.end()) {
      OsLog("FiberProc: fiber not found!");
      lock.release();
      HostContext::Switch(s_schedulerFiber);
      return;
    }
    entry = it->second.entry;
    argument = it->second.argument;
  }
  CpuContext* ctx = s_cpuContext ? s_cpuContext : GetPersistentCpuContext();
  try {
    ctx->r[2] = Memory::Read32(thread + Context::kGpr + 4 * 2);
    ctx->r[13] = Memory::Read32(thread + Context::kGpr + 4 * 13);
    ctx->r[1] = Memory::Read32(thread + Context::kGpr + 4 * 1);
    ctx->lr = Memory::Read32(thread + Context::kLr);
  } catch (const Memory::AccessViolation& e) {
    OsLog("Failed to load guest context from 0x%x: %s", thread, e.what());
  }
  ctx->r[3] = argument;
  ctx->pc = entry;
  ctx->srr0 = entry;
  {
    CpuContextScope scope(ctx);
    if (OsHleInternal::FindRegistered(entry)) InvokeIndirectCpu(entry, ctx);
    else OsLog("Thread entry 0x%x not found in registry!", entry);
    try {
      ThreadReturnCleanup(thread);
    } catch (const Memory::AccessViolation& e) {
      OsLog("Thread return cleanup failed for 0x%x at 0x%x (%s)", thread, e.address, e.reason.c_str());
    }
    // Held across the switch: the scheduler's resumed switch releases it.
    s_tableLock.lock();
    if (auto it = s_fibers.find(thread); it != s_fibers.end()) {
      it->second.terminated = true;
      it->second.state = ThreadState::Finished;
    }
    s_currentGuestThread = 0;
    s_loaded = {};
    HostContext::Switch(s_schedulerFiber);
  }
}

namespace {

// A refused switch's line, out of the way of the switch itself.
[[gnu::noinline, gnu::cold]] void RefuseSwitch(bool invalid, uint32_t thread) {
  if (invalid) OsLog("SwitchToThread: invalid fiber for 0x%x", thread);
  else OsLog("SwitchToThread: no fiber for 0x%x", thread);
}

}  // namespace

// s_tableLock is held from here across the host switch: the fiber that resumes
// releases it (its own resumed switch, or FiberProc), and this fiber resumes
// holding it from whichever fiber switched back. One lock and one unlock a
// switch instead of two of each.
void GuestFiberManager::SwitchToThread(uint32_t thread, CpuContext* ctx) {
  PurgePendingFibers();
  if (!s_initialized) [[unlikely]] {
    OsLog("SwitchToThread called before initialization!");
    return;
  }
  s_tableLock.lock();
  const uint32_t prev = s_currentGuestThread;
  GuestFiber* const record = FindLocked(thread);
  if (!record || !record->fiber || record->terminated) [[unlikely]] {
    s_tableLock.unlock();
    RefuseSwitch(record != nullptr, thread);
    return;
  }
  HostContext::Handle target = record->fiber;
  HostContext::Handle self = HostContext::Current();
  const bool onTarget = self == target;
  // Another adopted thread on this very fiber: its registers would have to be
  // swapped in place of a fiber switch, and the caller's code would run on as it.
  if (ctx && prev && prev != thread && onTarget) [[unlikely]] {
    s_tableLock.unlock();
    FatalSharedFiberSwitch(prev, thread);
  }
  GuestFiber* const saved = ctx && prev ? FindLocked(prev) : nullptr;
  if (saved) {
    ReleaseSnapshotLocked(*saved);
    CopyContext(saved->context, *ctx);
  }
  s_currentGuestThread = thread;
  record->state = ThreadState::Running;
  s_cpuContext = ctx;
  if (onTarget) {
    s_tableLock.unlock();
    return;
  }
  // The caller's registers as they came in (nothing has changed them since):
  // what it gets back unless the scheduler makes its thread current again.
  // When they were just saved in a record, that record holds them for this
  // fiber until it resumes, and whatever would change or erase them first
  // moves them to s_heldSnapshots (ReleaseSnapshotLocked). Without ctx there
  // is nothing to give back.
  CpuContext snapshot;
  if (saved) saved->snapshotOf = self;
  else if (ctx) CopyContext(snapshot, *ctx);
  // The target's registers are loaded into ctx by the side that resumes
  // (FinishLoadLocked), which skips the copy when it overwrites them anyway.
  // Nor is the target's floating-point mode set here: every place a fiber
  // resumes (after its own switch below, or its entry's context scope) sets
  // its mode before guest code runs.
  s_loaded = ctx ? Loaded{ctx, record} : Loaded{};
  const uint32_t mxcsr = HostContext::Switch(target);

  // Back, holding s_tableLock.
  uint32_t cur, curCtx;
  ReadCurrentWords(cur, curCtx);
  if (prev && cur == prev && curCtx == prev) {
    GuestFiber* p = FindLocked(prev);
    FinishLoadLocked(p ? ctx : nullptr);
    if (saved) {
      if (p && p->snapshotOf == self) p->snapshotOf = nullptr;
      else s_heldSnapshots.erase(self);
    }
    if (p) {
      if (ctx) {
        CopyContext(*ctx, p->context);
        TessaryApplyHostNiMode(ctx->fpscr, mxcsr);
      }
      p->state = ThreadState::Running;
    }
    s_currentGuestThread = prev;
  } else {
    FinishLoadLocked(ctx);
    if (saved) {
      // Saved implies ctx.
      if (GuestFiber* q = FindLocked(prev); q && q->snapshotOf == self) {
        q->snapshotOf = nullptr;
        CopyContext(*ctx, q->context);
      } else if (auto it = s_heldSnapshots.find(self); it != s_heldSnapshots.end()) {
        CopyContext(*ctx, it->second);
        s_heldSnapshots.erase(it);
      }
    } else if (ctx) {
      CopyContext(*ctx, snapshot);
    }
    if (ctx) TessaryApplyHostNiMode(ctx->fpscr, mxcsr);
    s_currentGuestThread = 0;
  }
  s_tableLock.unlock();
}

void GuestFiberManager::ResumeGuestThread(uint32_t thread) {
  std::unique_lock lock(s_tableLock);
  auto it = s_fibers.find(thread);
  if (it == s_fibers.end()) {
    lock.unlock();
    OsLog("ResumeGuestThread: no fiber for 0x%x", thread);
  } else if (it->second.terminated) {
    lock.unlock();
    OsLog("ResumeGuestThread: thread 0x%x already terminated", thread);
  } else {
    it->second.state = ThreadState::Ready;
  }
}

void GuestFiberManager::SuspendGuestThread(uint32_t thread) {
  std::lock_guard lock(s_tableLock);
  if (auto it = s_fibers.find(thread); it != s_fibers.end()) it->second.state = ThreadState::Waiting;
}

void GuestFiberManager::ExitGuestThread(uint32_t thread, ThreadState mark) {
  std::lock_guard lock(s_tableLock);
  auto it = s_fibers.find(thread);
  if (it == s_fibers.end()) return;
  GuestFiber& record = it->second;
  record.state = mark;
  record.terminated = true;
  if (s_currentGuestThread == thread) s_currentGuestThread = 0;
  if (record.fiber && !record.isScheduler) {
    if (HostContext::IsCurrent(record.fiber)) QueueDeletionLocked(record.fiber);
    else DestroyFiberLocked(record.fiber);
  }
  record.fiber = nullptr;
}

void GuestFiberManager::QueueDeletionLocked(HostContext::Handle fiber) {
  s_fibersPendingDelete.push_back(fiber);
  s_hasPendingDelete.store(true, std::memory_order_release);
}

void GuestFiberManager::PurgeQueuedFibers() {
  std::lock_guard lock(s_tableLock);
  std::vector<HostContext::Handle> taken;
  taken.swap(s_fibersPendingDelete);
  s_hasPendingDelete.store(false, std::memory_order_release);
  for (HostContext::Handle f : taken) {
    if (!f) continue;
    if (HostContext::IsCurrent(f)) QueueDeletionLocked(f);
    else DestroyFiberLocked(f);
  }
}

void GuestFiberManager::DestroyFiberLocked(HostContext::Handle fiber) {
  // It never resumes: nothing need keep the registers it came in with.
  s_heldSnapshots.erase(fiber);
  for (auto& [thread, record] : s_fibers)
    if (record.snapshotOf == fiber) record.snapshotOf = nullptr;
  HostContext::Destroy(fiber);
}

void GuestFiberManager::ReleaseSnapshotLocked(GuestFiber& record) {
  if (!record.snapshotOf) return;
  s_heldSnapshots.insert_or_assign(record.snapshotOf, record.context);
  record.snapshotOf = nullptr;
}

bool GuestFiberManager::RegisterMainThreadAsFiber(uint32_t thread, CpuContext* ctx) {
  if (!s_initialized) {
    OsLog("RegisterMainThreadAsFiber called before initialization!");
    return false;
  }
  std::lock_guard lock(s_tableLock);
  if (s_fibers.count(thread)) return true;
  GuestFiber record;
  record.fiber = s_schedulerFiber;
  if (ctx) record.context = *ctx;
  record.state = ThreadState::Running;
  record.isScheduler = true;
  s_fibers[thread] = record;
  TableChangedLocked();
  s_currentGuestThread = thread;
  return true;
}

GuestFiber* GuestFiberManager::GetFiber(uint32_t thread) {
  std::lock_guard lock(s_tableLock);
  auto it = s_fibers.find(thread);
  if (it == s_fibers.end()) return nullptr;
  ReleaseSnapshotLocked(it->second);  // the caller may write the registers
  return &it->second;
}

bool GuestFiberManager::HasFiber(uint32_t thread) {
  std::lock_guard lock(s_tableLock);
  return s_fibers.count(thread) != 0;
}

bool GuestFiberManager::IsTerminated(uint32_t thread) {
  std::lock_guard lock(s_tableLock);
  auto it = s_fibers.find(thread);
  return it != s_fibers.end() && it->second.terminated;
}

bool GuestFiberManager::RunsOnRunningFiber(uint32_t thread) {
  std::lock_guard lock(s_tableLock);
  auto it = s_fibers.find(thread);
  return it != s_fibers.end() && it->second.fiber && HostContext::IsCurrent(it->second.fiber);
}

void GuestFiberManager::ProcessTimerEvents(CpuContext* ctx) {
  uint32_t n = g_viRetracePendingCount.exchange(0);
  if (n == 0) return;
  if (n > 16) {
    g_viRetracePendingCount.fetch_add(n - 16);
    n = 16;
  }
  for (uint32_t i = 0; i < n; ++i) OsHooks::ForceRetrace(ctx);
}

void GuestFiberManager::DumpGuestThreads(std::ostream& out) {
  std::unique_lock lock(s_tableLock, std::try_to_lock);
  if (!lock.owns_lock()) {
    out << "[fiber] thread dump skipped: fiber table busy\n" << std::flush;
    return;
  }
  char a[12], b[12], c[12], d[12], e[12], f[12];
  out << "[fiber] " << s_fibers.size() << " guest thread(s); current " << Hex(a, s_currentGuestThread) << "\n"
      << std::flush;
  out << "[fiber] OS: RunQueueBits=" << Hex(a, DumpWord(kRunQueueBits)) << " Reschedule=" << Hex(b, DumpWord(kReschedule))
      << " retraceQueue head=" << Hex(c, DumpWord(kRetraceQueue)) << " tail=" << Hex(d, DumpWord(kRetraceQueue + 4))
      << " current=" << Hex(e, DumpWord(kCurrentContext)) << " running=" << Hex(f, DumpWord(kCurrentThread)) << "\n"
      << std::flush;
  for (const auto& [thread, record] : s_fibers) {
    out << "[fiber] thread " << Hex(a, thread) << " entry " << Hex(b, record.entry) << " state "
        << static_cast<uint32_t>(record.state) << (record.isScheduler ? " (scheduler)" : "")
        << (record.terminated ? " (terminated)" : "") << (thread == s_currentGuestThread ? " (current)" : "") << "\n"
        << std::flush;
    // The halfword state lies in the high half of its word.
    const uint32_t stateWord = DumpWord(thread + Thread::kState);
    const std::string state = stateWord == 0xDEADDEAD ? "0xDEADDEAD" : std::to_string(stateWord >> 16);
    const uint32_t suspend = DumpWord(thread + Thread::kSuspend);
    const uint32_t priority = DumpWord(thread + Thread::kPriority);
    out << "[fiber]   OSThread state=" << state << " suspend="
        << (suspend == 0xDEADDEAD ? std::string("0xDEADDEAD") : std::to_string(static_cast<int32_t>(suspend)))
        << " priority="
        << (priority == 0xDEADDEAD ? std::string("0xDEADDEAD") : std::to_string(static_cast<int32_t>(priority)))
        << " queue=" << Hex(a, DumpWord(thread + Thread::kQueue)) << "\n"
        << std::flush;
    SystemBridge::DumpCpuState(out, &record.context);
    DumpGuestStackHints(out, record.context.r[1]);
    DumpGuestBackchain(out, record.context.r[1]);
  }
}

void FatalSharedFiberSwitch(uint32_t from, uint32_t to) {
  char details[320];
  std::snprintf(details, sizeof details,
                "Guest thread 0x%x gave the processor to guest thread 0x%x, but both run on the one host fiber, "
                "which cannot hold two threads' registers at once.",
                from, to);
  OsLog("FATAL: guest threads 0x%x and 0x%x share one host fiber; cannot switch between them", from, to);
  RuntimeCrash::WriteCrashArtifacts("shared_fiber", details, nullptr);
  SetRuntimeExitCode(1);
  ShowRuntimeFatalPopup("two guest threads had to share one host fiber", details);
  MarkFatalErrorReported();
  std::fflush(nullptr);
  std::abort();
}

}  // namespace Fiber
