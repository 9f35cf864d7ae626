// Builders of guest thread records for the OS tests.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/core/memory.h"
#include "runtime/os/os_records.h"

namespace os_test {

using namespace OsRecords;

inline constexpr uint32_t kThreadArea = 0x80400000;  // thread i at + i * 0x400
inline constexpr uint32_t kWaitQueue = 0x80500000;

inline uint32_t ThreadAt(uint32_t i) { return kThreadArea + i * 0x400; }

inline void ZeroGuest(uint32_t address, uint32_t size) {
  for (uint32_t i = 0; i < size; i += 4) Memory::Write32(address + i, 0);
}

inline void MakeThread(uint32_t t, uint16_t state, int32_t priority, int32_t suspend = 0) {
  ZeroGuest(t, Thread::kSize);
  Memory::Write16(t + Thread::kState, state);
  Memory::Write32(t + Thread::kPriority, static_cast<uint32_t>(priority));
  Memory::Write32(t + Thread::kBase, static_cast<uint32_t>(priority));
  Memory::Write32(t + Thread::kSuspend, static_cast<uint32_t>(suspend));
}

inline int32_t Priority(uint32_t t) { return static_cast<int32_t>(Memory::Read32(t + Thread::kPriority)); }
inline uint16_t State(uint32_t t) { return Memory::Read16(t + Thread::kState); }
inline int32_t Suspend(uint32_t t) { return static_cast<int32_t>(Memory::Read32(t + Thread::kSuspend)); }

// The threads on a queue, head to tail, checking the back links on the way.
inline std::vector<uint32_t> QueueThreads(uint32_t queue) {
  std::vector<uint32_t> out;
  uint32_t prev = 0;
  for (uint32_t t = Memory::Read32(queue + Queue::kHead); t && out.size() < 1000;
       t = Memory::Read32(t + Thread::kLinkNext)) {
    if (Memory::Read32(t + Thread::kLinkPrev) != prev) return {0xBADu};
    out.push_back(t);
    prev = t;
  }
  if (Memory::Read32(queue + Queue::kTail) != prev) return {0xBAD7u};
  return out;
}

// Scheduler globals, queues and low-memory words all zero.
inline void ClearScheduler() {
  ZeroGuest(kRunQueue, 8 * kRunQueueCount);
  ZeroGuest(kRunQueueBits, 12);
  Memory::Write32(kSwitchThreadCallback, 0);
  Memory::Write32(kRetraceQueue, 0);
  Memory::Write32(kRetraceQueue + 4, 0);
  ZeroGuest(kCurrentContextPhysical, 0x28);
  ZeroGuest(kDefaultThread, Thread::kSize);
  ZeroGuest(kIdleContext, Context::kSize);
  ZeroGuest(kWaitQueue, 16);
}

// The default thread running at `priority` as the current thread.
inline uint32_t MakeDefaultThreadCurrent(int32_t priority = 16) {
  MakeThread(kDefaultThread, Thread::kStateRunning, priority);
  Memory::Write32(kCurrentThread, kDefaultThread);
  Memory::Write32(kCurrentContext, kDefaultThread);
  return kDefaultThread;
}

}  // namespace os_test
