// Guest threads on host fibers. All guest code runs on the one host thread
// that runs the game; the manager makes it the scheduler fiber and keeps one
// record per guest thread, keyed by the guest address of its OSThread. A
// thread adopted by the scheduler (RegisterMainThreadAsFiber) runs on the
// scheduler fiber itself; only CreateGuestFiber makes fibers of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runtime/core/cpu_context.h"
#include "runtime/platform/host_context.h"

namespace Fiber {

// The run mark; informational only (the thread dump prints it).
enum class ThreadState : uint32_t { Ready = 1, Running = 2, Waiting = 4, Finished = 8 };

struct GuestFiber {
  HostContext::Handle fiber = nullptr;  // null once the thread ended and its fiber went
  uint32_t entry = 0;                   // 0 for an adopted thread
  uint32_t argument = 0;
  // The thread's registers while another thread runs; on a line of its own,
  // so a switch's 32-byte copies never straddle two.
  alignas(64) CpuContext context{};
  ThreadState state = ThreadState::Ready;
  // The suspended fiber whose switch saved `context` here and still counts on
  // it as the registers it came in with; null when none does.
  HostContext::Handle snapshotOf = nullptr;
  bool isScheduler = false;  // runs on the scheduler fiber, which the manager never deletes
  bool terminated = false;
};

// Retraces host code asks the scheduler to force; nothing in this program raises it.
extern std::atomic<uint32_t> g_viRetracePendingCount;

class GuestFiberManager {
 public:
  static void Initialize();
  static void Shutdown();  // on the scheduler fiber
  static bool IsInitialized() { return s_initialized; }

  static bool CreateGuestFiber(uint32_t thread, uint32_t entry, uint32_t argument, uint32_t stackPointer);
  static void FiberProc(void* parameter);
  static void SwitchToThread(uint32_t thread, CpuContext* ctx);
  static void ResumeGuestThread(uint32_t thread);
  static void SuspendGuestThread(uint32_t thread);
  static void ExitGuestThread(uint32_t thread, ThreadState mark);
  static bool RegisterMainThreadAsFiber(uint32_t thread, CpuContext* ctx);
  static uint32_t GetCurrentGuestThread() { return s_currentGuestThread; }
  // Valid until the record is erased (CreateGuestFiber of the same thread, Shutdown).
  static GuestFiber* GetFiber(uint32_t thread);
  static bool HasFiber(uint32_t thread);
  static bool IsTerminated(uint32_t thread);
  // The thread's record runs on the fiber that is running now.
  static bool RunsOnRunningFiber(uint32_t thread);
  static void PurgePendingFibers() {
    if (s_hasPendingDelete.load(std::memory_order_acquire)) PurgeQueuedFibers();
  }
  static void ProcessTimerEvents(CpuContext* ctx);
  // Only tries the lock: a watchdog never waits for the main thread.
  static void DumpGuestThreads(std::ostream& out);

  // Read directly by the scheduler and the thread replacements.
  static inline bool s_initialized = false;
  static inline uint32_t s_currentGuestThread = 0;

 private:
  // The table's lock. Only the game thread switches; another thread (the
  // watchdog's dump) takes it seldom. The game thread (the first to run
  // Initialize, for the rest of the process) takes it with plain stores:
  // another thread announces itself with an exchange, then makes the game
  // thread's stores visible with a process-wide barrier (membarrier) before
  // it looks. A switch so pays no atomic exchange, which would wait for the
  // register-file copies before it to drain. Where the kernel has no such
  // barrier, every thread takes the exchange.
  class TableLock {
   public:
    void lock() {
      if (OnGameThread()) [[likely]] {
        m_gameHolds.store(true, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (m_otherHolds.load(std::memory_order_relaxed)) [[unlikely]] WaitAsGameThread();
        std::atomic_thread_fence(std::memory_order_acquire);
      } else {
        LockAsOther();
      }
    }
    bool try_lock();
    void unlock() {
      if (OnGameThread()) m_gameHolds.store(false, std::memory_order_release);
      else m_otherHolds.store(false, std::memory_order_release);
    }
    // Once, on the thread that runs guest code, holding nothing.
    void AdoptGameThread();

   private:
    static bool OnGameThread() { return t_gameThread; }
    void WaitAsGameThread();
    void LockAsOther();
    bool ExcludeGameThread(bool wait);
    static inline thread_local constinit bool t_gameThread = false;
    std::atomic<bool> m_adopted{false};  // a game thread was adopted; it stays for the process
    std::atomic<bool> m_gameHolds{false};
    std::atomic<bool> m_otherHolds{false};  // another thread holds it or is taking it
  };
  static TableLock s_tableLock;
  static std::unordered_map<uint32_t, GuestFiber> s_fibers;
  // Look-ups on the switch path, under s_tableLock: the two latest records found,
  // dropped whenever the table changes (its nodes stay put while they exist).
  struct FiberMemo {
    uint32_t thread;
    GuestFiber* record;
  };
  static FiberMemo s_memo[2];
  static GuestFiber* FindLocked(uint32_t thread) {
    for (const FiberMemo& m : s_memo)
      if (m.record && m.thread == thread) return m.record;
    return FindInTableLocked(thread);
  }
  static GuestFiber* FindInTableLocked(uint32_t thread);
  // The registers a switch owes the register file it was given: the target's
  // record, copied by the side that resumes, before anything else runs.
  struct Loaded {
    CpuContext* ctx;
    const GuestFiber* record;
  };
  static Loaded s_loaded;
  // Pays what s_loaded owes, unless the resumed side is about to overwrite
  // that very register file.
  static void FinishLoadLocked(const CpuContext* overwritten);
  static void TableChangedLocked() { s_memo[0] = s_memo[1] = {0, nullptr}; }
  static std::vector<HostContext::Handle> s_fibersPendingDelete;
  static std::atomic<bool> s_hasPendingDelete;  // lets a switch skip the purge's lock
  static void QueueDeletionLocked(HostContext::Handle fiber);
  static void DestroyFiberLocked(HostContext::Handle fiber);
  // The registers a suspended fiber came in with, moved out of a record about
  // to change or go (keyed by that fiber).
  static std::unordered_map<HostContext::Handle, CpuContext> s_heldSnapshots;
  static void ReleaseSnapshotLocked(GuestFiber& record);
  static void PurgeQueuedFibers();
  static HostContext::Handle s_schedulerFiber;
  static thread_local CpuContext* s_cpuContext;
};

// Two guest threads would have to exchange their registers on the one host
// fiber they share, which cannot be done: reports and ends the process.
[[noreturn]] void FatalSharedFiberSwitch(uint32_t from, uint32_t to);

}  // namespace Fiber
