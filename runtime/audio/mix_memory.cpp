/*
 * Reads and writes guest memory for audio mixing and keeps the guest's DSP task words.
 * RefreshMixMemoryMap has to run first: until it fills the two region pointers, MixFastPointer
 * returns null and the ARAM lookups find nothing. The buffer, halfword and struct copies try that
 * pointer first and swap bytes as they go; failing that, a thread flagged as a mix worker reports
 * the address and gets zeros or drops the write, while other threads use the Memory accessors.
 * LinkSingleDspTask records the task whose callbacks InvokeAxTaskCallback later runs.
 */
#include "runtime/audio/mix_memory.h"

#include <immintrin.h>

#include <cstdio>
#include <cstring>

#include "runtime/core/cpu_context.h"
#include "runtime/core/indirect_dispatch.h"
#include "runtime/core/memory.h"

namespace AxDspHle {

uint8_t* g_mixMem1 = nullptr;
uint8_t* g_mixMem2 = nullptr;
thread_local bool t_onMixWorker = false;
uint32_t g_axTaskPtr = 0;
std::atomic<uint32_t> g_aramWindowGeneration{0};

namespace {

// Set by the first report and not cleared here, so a mixer that strays on every sample prints one
// line instead of flooding stderr.
std::atomic<bool> g_loggedMixAddressOutOfRange{false};

// One region must cover the whole range; two regions that meet inside it do not count.
uint8_t* RegionPointer(uint32_t base, uint32_t size) {
  for (const Memory::RegionConfig& r : Memory::DescribeRegions())
    if (r.base <= base && uint64_t(r.base) + r.size >= uint64_t(base) + size) return Memory::GetPointer(base, size);
  return nullptr;
}

}  // namespace

void RefreshMixMemoryMap() {
  g_mixMem1 = RegionPointer(0x80000000u, kMem1Size);
  g_mixMem2 = RegionPointer(0x90000000u, kMem2Size);
}

// The top four address bits pick the region and the low 28 bits are the offset, so mirrors share
// one host byte: 0x91000010 and 0xD1000010 both give g_mixMem2 + 0x1000010. A range that crosses
// the region's end gives null even if its start lies inside.
uint8_t* MixFastPointer(uint32_t address, uint32_t bytes) {
  if (uint64_t(address) + bytes > 0x100000000ull) return nullptr;
  const uint32_t offset = address & 0x0FFFFFFFu;
  uint8_t* base;
  uint32_t size;
  switch (address >> 28) {
    case 0x0: case 0x8: case 0xC: base = g_mixMem1; size = kMem1Size; break;
    case 0x1: case 0x9: case 0xD: base = g_mixMem2; size = kMem2Size; break;
    default: return nullptr;
  }
  if (!base || uint64_t(offset) + bytes > size) return nullptr;
  return base + offset;
}

void ReportMixAddressOutOfRange(uint32_t address, size_t size) {
  if (g_loggedMixAddressOutOfRange.exchange(true)) return;
  std::fprintf(stderr, "[audio] worker skipped a guest access outside MEM1/MEM2 at 0x%08X (%zu bytes)\n", address,
               size);
  std::fflush(stderr);
}

void ReadGuestS32Buffer(uint32_t address, int32_t* out, size_t count) {
  if (const uint8_t* p = MixFastPointer(address, uint32_t(count * 4))) {
    for (size_t i = 0; i < count; ++i) out[i] = int32_t(MemoryInline::LoadBigEndian<uint32_t>(p + 4 * i));
    return;
  }
  if (t_onMixWorker) {
    ReportMixAddressOutOfRange(address, count * 4);
    // The caller still gets a defined buffer: silence, not leftover samples.
    std::memset(out, 0, count * 4);
    return;
  }
  for (size_t i = 0; i < count; ++i) out[i] = int32_t(Memory::Read32(address + uint32_t(4 * i)));
}

void WriteGuestS32Buffer(uint32_t address, const int32_t* values, size_t count) {
  // Tested before the lookup, because address 0 is itself a valid MEM1 mirror and the write would
  // land on the start of the region.
  if (address == 0) return;
  if (uint8_t* p = MixFastPointer(address, uint32_t(count * 4))) {
    for (size_t i = 0; i < count; ++i) MemoryInline::StoreBigEndian<uint32_t>(p + 4 * i, uint32_t(values[i]));
    return;
  }
  if (t_onMixWorker) {
    ReportMixAddressOutOfRange(address, count * 4);
    return;
  }
  for (size_t i = 0; i < count; ++i) Memory::Write32(address + uint32_t(4 * i), uint32_t(values[i]));
}

uint16_t MixRead16(uint32_t address) {
  if (const uint8_t* p = MixFastPointer(address, 2)) return MemoryInline::LoadBigEndian<uint16_t>(p);
  if (t_onMixWorker) {
    ReportMixAddressOutOfRange(address, 2);
    return 0;
  }
  return Memory::Read16(address);
}

void MixWrite16(uint32_t address, uint16_t value) {
  if (uint8_t* p = MixFastPointer(address, 2)) {
    MemoryInline::StoreBigEndian<uint16_t>(p, value);
    return;
  }
  if (t_onMixWorker) {
    ReportMixAddressOutOfRange(address, 2);
    return;
  }
  Memory::Write16(address, value);
}

void MarkDspInitialized() { Memory::TryWrite32(kDspInitializedWord, 1); }

// Leaves the initialized word and g_axTaskPtr as they are.
void ResetDspTaskGlobals() {
  for (uint32_t word : {kDspTaskAssertedWord, kDspLastAssertedWord, kDspStartupWord, kDspLastTaskWord,
                        kDspFirstTaskWord, kDspCurrentTaskWord})
    Memory::TryWrite32(word, 0);
}

// Makes the task a list of one: first, last and current all name it and both its links are 0. A
// zero task changes nothing, so the previous one stays linked.
void LinkSingleDspTask(uint32_t task) {
  if (task == 0) return;
  g_axTaskPtr = task;
  Memory::TryWrite32(kDspLastTaskWord, task);
  Memory::TryWrite32(kDspFirstTaskWord, task);
  Memory::TryWrite32(kDspCurrentTaskWord, task);
  Memory::TryWrite32(task + DspTask::kNext, 0);
  Memory::TryWrite32(task + DspTask::kPrevious, 0);
}

uint32_t ReadGuestU32OrZero(uint32_t address) {
  uint32_t value = 0;
  return Memory::TryRead32(address, value) ? value : 0;
}

uint32_t HashImageGuest(uint32_t address, uint32_t length) {
  if (length == 0 || length > 65536 || !Memory::Contains(address, length)) return 0;
  const uint8_t* p = Memory::GetPointer(address, length);
  uint32_t h = 0;
  for (uint32_t i = 0; i < length; ++i) {
    h ^= p[i];
    // Rotating rather than shifting keeps the top three bits in play. For the bytes 01 02, 1
    // becomes 8, then 8 ^ 2 = 10 becomes 80.
    h = (h << 3) | (h >> 29);
  }
  return h;
}

void InvokeAxTaskCallback(uint32_t offset, bool passTask) {
  const uint32_t task = g_axTaskPtr;
  if (task == 0) return;
  const uint32_t callback = Memory::Read32(task + offset);
  if (callback == 0) return;
  CpuContext* ctx = g_currentCpuContext ? g_currentCpuContext : GetPersistentCpuContext();
  CpuContextScope scope(ctx);
  if (passTask) ctx->r[3] = task;
  InvokeIndirectCpu(callback, ctx);
}

// Maps the 4 KiB page around an address. Bit 0x10000000 selects MEM2: 0x10012345 gives host
// g_mixMem2 + 0x12000 and the window 0x10012000 to 0x10013000, end exclusive.
bool ResolveAramWindow(uint32_t address, AramWindow& window) {
  uint8_t* page = nullptr;
  if (address & 0x10000000u) {
    if (g_mixMem2) page = g_mixMem2 + (address & 0x7FFF000u);
  } else {
    // The mask spans 32 MiB but MEM1 has 24 MiB, hence the bound check; the MEM2 mask spans
    // exactly its 128 MiB and needs none.
    const uint32_t offset = address & 0x1FFF000u;
    if (g_mixMem1 && offset + 0x1000u <= kMem1Size) page = g_mixMem1 + offset;
  }
  if (!page) {
    // An empty window holds no address, so a begin/end test on it fails.
    window.begin = window.end = 0;
    window.host = nullptr;
    return false;
  }
  window.begin = address & 0xFFFFF000u;
  window.end = window.begin + 0x1000u;
  window.generation = g_aramWindowGeneration.load(std::memory_order_relaxed);
  window.host = page;
  return true;
}

uint8_t ReadAramByteSlow(uint32_t address) {
  if (address & 0x10000000u) return g_mixMem2 ? g_mixMem2[address & 0x7FFFFFFu] : 0;
  const uint32_t offset = address & 0x1FFFFFFu;
  return g_mixMem1 && offset < kMem1Size ? g_mixMem1[offset] : 0;
}

}  // namespace AxDspHle

namespace {
// Sixteen halfwords with their bytes swapped: big-endian guest words to host order and back.
inline __m256i SwapHalves(const uint8_t* bytes) {
  // The shuffle works within each 128-bit half, so the same 16-entry pattern is given twice.
  const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7, 6, 9,
                                        8, 11, 10, 13, 12, 15, 14);
  return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes)), swap);
}
}  // namespace

void AXWii::CopyGuestToStruct(uint32_t guestAddress, uint32_t guestOffset, void* host, size_t hostOffset,
                              size_t byteCount) {
  const uint32_t from = guestAddress + guestOffset;
  uint8_t* to = static_cast<uint8_t*>(host) + hostOffset;
  const size_t words = byteCount / 2;
  const uint8_t* p = AxDspHle::MixFastPointer(from, uint32_t(byteCount));
  size_t i = 0;
  // Only a range wholly inside one region is copied 32 bytes at a time; the loop below takes the
  // rest. For 70 bytes, two vector rounds move 32 words and the loop moves 3.
  if (p)
    for (; i + 16 <= words; i += 16) _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 2 * i), SwapHalves(p + 2 * i));
  for (; i < words; ++i) {
    const uint32_t a = from + uint32_t(2 * i);
    const uint16_t v = p ? MemoryInline::LoadBigEndian<uint16_t>(p + 2 * i) : AxDspHle::MixRead16(a);
    std::memcpy(to + 2 * i, &v, 2);
  }
}

void AXWii::CopyStructToGuest(const void* host, size_t hostOffset, uint32_t guestAddress, uint32_t guestOffset,
                              size_t byteCount) {
  const uint32_t to = guestAddress + guestOffset;
  const uint8_t* from = static_cast<const uint8_t*>(host) + hostOffset;
  const size_t words = byteCount / 2;
  uint8_t* p = AxDspHle::MixFastPointer(to, uint32_t(byteCount));
  size_t i = 0;
  // Swapping is its own inverse, so SwapHalves serves this direction too.
  if (p)
    for (; i + 16 <= words; i += 16) _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 2 * i), SwapHalves(from + 2 * i));
  for (; i < words; ++i) {
    uint16_t v;
    std::memcpy(&v, from + 2 * i, 2);
    if (p) MemoryInline::StoreBigEndian<uint16_t>(p + 2 * i, v);
    else AxDspHle::MixWrite16(to + uint32_t(2 * i), v);
  }
}
