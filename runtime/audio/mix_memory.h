// Guest memory as the AX mixer reaches it: MEM1 and MEM2 through two host
// pointers resolved at audio start-up, so an access inside either region (in
// any of its mirrors) is a bounds test and a byte swap; everything else goes
// through the ordinary guest accessors. Also the DSP task globals, the
// microcode hash and the call of a task's callback.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace AxDspHle {

inline constexpr uint32_t kMem1Size = 0x1800000;
inline constexpr uint32_t kMem2Size = 0x8000000;

extern uint8_t* g_mixMem1;  // guest 0x80000000, or null
extern uint8_t* g_mixMem2;  // guest 0x90000000, or null
// Marks a mix worker thread, whose accesses never leave MEM1/MEM2; no thread sets it.
extern thread_local bool t_onMixWorker;
extern uint32_t g_axTaskPtr;  // the current DSP task, 0 when none
extern std::atomic<uint32_t> g_aramWindowGeneration;

struct AramWindow {
  uint32_t begin;
  uint32_t end;
  uint32_t generation;
  uint8_t* host;
};

void RefreshMixMemoryMap();
// Host pointer of [address, address + bytes) when it lies in MEM1 or MEM2, else null.
uint8_t* MixFastPointer(uint32_t address, uint32_t bytes);

void ReadGuestS32Buffer(uint32_t address, int32_t* out, size_t count);
void WriteGuestS32Buffer(uint32_t address, const int32_t* values, size_t count);  // address 0 writes nothing
uint16_t MixRead16(uint32_t address);
void MixWrite16(uint32_t address, uint16_t value);
void ReportMixAddressOutOfRange(uint32_t address, size_t size);

// The SDK's DSP library words (this game's addresses).
inline constexpr uint32_t kDspInitializedWord = 0x80279F00;
inline constexpr uint32_t kDspTaskAssertedWord = 0x80279F08;
inline constexpr uint32_t kDspLastAssertedWord = 0x80279F0C;
inline constexpr uint32_t kDspStartupWord = 0x80279F10;
inline constexpr uint32_t kDspLastTaskWord = 0x80279F14;
inline constexpr uint32_t kDspFirstTaskWord = 0x80279F18;
inline constexpr uint32_t kDspCurrentTaskWord = 0x80279F1C;

// Offsets in the SDK's DSP task record.
namespace DspTask {
inline constexpr uint32_t kState = 0;
inline constexpr uint32_t kPriority = 4;
inline constexpr uint32_t kFlags = 8;
inline constexpr uint32_t kIramImage = 12;
inline constexpr uint32_t kIramLength = 16;
inline constexpr uint32_t kIramAddress = 20;
inline constexpr uint32_t kDramImage = 24;
inline constexpr uint32_t kDramLength = 28;
inline constexpr uint32_t kDramAddress = 32;
inline constexpr uint32_t kInitVector = 36;
inline constexpr uint32_t kResumeVector = 38;
inline constexpr uint32_t kInitCallback = 40;
inline constexpr uint32_t kResumeCallback = 44;
inline constexpr uint32_t kDoneCallback = 48;
inline constexpr uint32_t kRequestCallback = 52;
inline constexpr uint32_t kNext = 56;
inline constexpr uint32_t kPrevious = 60;
}  // namespace DspTask

void MarkDspInitialized();
void ResetDspTaskGlobals();
void LinkSingleDspTask(uint32_t task);
uint32_t ReadGuestU32OrZero(uint32_t address);
// rotate-left(h ^ byte, 3) over the image; 0 for an empty, over-long (above
// 64 KiB) or unmapped one.
uint32_t HashImageGuest(uint32_t address, uint32_t length);
// Calls the guest function at offset `offset` of the current task, if any.
void InvokeAxTaskCallback(uint32_t offset, bool passTask);

bool ResolveAramWindow(uint32_t address, AramWindow& window);
uint8_t ReadAramByteSlow(uint32_t address);

}  // namespace AxDspHle

namespace AXWii {
// byteCount bytes (even) of big-endian 16-bit words from guestAddress +
// guestOffset into host + hostOffset, in host order.
void CopyGuestToStruct(uint32_t guestAddress, uint32_t guestOffset, void* host, size_t hostOffset, size_t byteCount);
// The reverse: byteCount bytes of host-order 16-bit words stored big-endian.
void CopyStructToGuest(const void* host, size_t hostOffset, uint32_t guestAddress, uint32_t guestOffset,
                       size_t byteCount);
}  // namespace AXWii
