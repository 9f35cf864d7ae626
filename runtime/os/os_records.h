// The console SDK's thread records as they lie in guest memory (big-endian,
// offsets from the start of each record) and this game's scheduler globals.
// The game's own SDK code and the runtime's replacements share these records,
// so the layouts and state values are the SDK's, exactly.
#pragma once

#include <cstdint>

namespace OsRecords {

// OSContext: 712 bytes, at the start of every OSThread.
namespace Context {
inline constexpr uint32_t kGpr = 0;  // 32 words
inline constexpr uint32_t kCr = 128;
inline constexpr uint32_t kLr = 132;
inline constexpr uint32_t kCtr = 136;
inline constexpr uint32_t kXer = 140;
inline constexpr uint32_t kFpr = 144;  // 32 doubles
inline constexpr uint32_t kFpscr = 404;
inline constexpr uint32_t kSrr0 = 408;
inline constexpr uint32_t kSrr1 = 412;
inline constexpr uint32_t kMode = 416;   // u16
inline constexpr uint32_t kState = 418;  // u16; bit kStateInterruptsEnabled
inline constexpr uint32_t kGqr = 420;    // 8 words
inline constexpr uint32_t kPsf = 456;    // 32 doubles
inline constexpr uint32_t kSize = 712;

inline constexpr uint16_t kStateInterruptsEnabled = 0x2;
inline constexpr uint32_t kSrr1FloatingPointAvailable = 0x2000;
}  // namespace Context

// OSThread: 792 bytes.
namespace Thread {
inline constexpr uint32_t kContext = 0;
inline constexpr uint32_t kState = 712;    // u16
inline constexpr uint32_t kAttr = 714;     // u16
inline constexpr uint32_t kSuspend = 716;  // s32
inline constexpr uint32_t kPriority = 720; // s32, effective
inline constexpr uint32_t kBase = 724;     // s32, without inheritance
inline constexpr uint32_t kVal = 728;
inline constexpr uint32_t kQueue = 732;
inline constexpr uint32_t kLinkNext = 736;
inline constexpr uint32_t kLinkPrev = 740;
inline constexpr uint32_t kQueueJoinHead = 744;
inline constexpr uint32_t kQueueJoinTail = 748;
inline constexpr uint32_t kMutex = 752;
inline constexpr uint32_t kQueueMutexHead = 756;
inline constexpr uint32_t kQueueMutexTail = 760;
inline constexpr uint32_t kLinkActiveNext = 764;
inline constexpr uint32_t kLinkActivePrev = 768;
inline constexpr uint32_t kStackBase = 772;
inline constexpr uint32_t kStackEnd = 776;
inline constexpr uint32_t kError = 780;
inline constexpr uint32_t kSpecific0 = 784;
inline constexpr uint32_t kSpecific1 = 788;
inline constexpr uint32_t kSize = 792;

inline constexpr uint16_t kAttrDetached = 0x0001;

// `state` values; a thread with state & kDeadMask == 0 (0 or 8) is dead.
inline constexpr uint16_t kStateNone = 0;
inline constexpr uint16_t kStateReady = 1;
inline constexpr uint16_t kStateRunning = 2;
inline constexpr uint16_t kStateWaiting = 4;
inline constexpr uint16_t kStateMoribund = 8;
inline constexpr uint16_t kDeadMask = 0xFFF7;
}  // namespace Thread

// OSThreadQueue: {head, tail}.
namespace Queue {
inline constexpr uint32_t kHead = 0;
inline constexpr uint32_t kTail = 4;
inline constexpr uint32_t kSize = 8;
}  // namespace Queue

// OSMutex fields the effective priority reads.
namespace Mutex {
inline constexpr uint32_t kQueueHead = 0;
inline constexpr uint32_t kLinkNext = 16;
}  // namespace Mutex

// Scheduler globals of this game.
inline constexpr uint32_t kRunQueue = 0x8025B078;  // 32 queues, priority p at + 8 * p
inline constexpr uint32_t kRunQueueCount = 32;
inline constexpr uint32_t kDefaultThread = 0x8025B490;
inline constexpr uint32_t kIdleContext = 0x8025B7A8;
inline constexpr uint32_t kRunQueueBits = 0x80279C68;
inline constexpr uint32_t kRunQueueHint = 0x80279C6C;
inline constexpr uint32_t kReschedule = 0x80279C70;
inline constexpr uint32_t kSwitchThreadCallback = 0x80277548;
inline constexpr uint32_t kRetraceQueue = 0x80279D5C;  // the video interface's

// Low-memory words.
inline constexpr uint32_t kCurrentContextPhysical = 0x800000C0;
inline constexpr uint32_t kCurrentContext = 0x800000D4;
inline constexpr uint32_t kFpuContext = 0x800000D8;
inline constexpr uint32_t kActiveThreadHead = 0x800000DC;
inline constexpr uint32_t kActiveThreadTail = 0x800000E0;
inline constexpr uint32_t kCurrentThread = 0x800000E4;

inline constexpr uint32_t RunQueueOf(uint32_t priority) { return kRunQueue + 8 * priority; }

// The queue index of a priority: outside 0..31 the nearest end, so a thread
// of any priority lands on a real run queue; its `priority` field keeps its value.
inline constexpr uint32_t RunQueueIndex(int32_t priority) {
  return priority < 0 ? 0u : priority > 31 ? 31u : static_cast<uint32_t>(priority);
}

// A run queue head: a multiple of 8 within the 32 queues.
inline constexpr bool IsRunQueue(uint32_t queue) {
  return queue - kRunQueue <= 255u && (queue & 7u) == 0;
}
inline constexpr uint32_t RunQueueBit(uint32_t index) { return 0x80000000u >> (index & 31u); }

}  // namespace OsRecords
