// Guest memory as the runtime sees it: the region layout, the bounds-tested
// big-endian accessors and the lock-free fast-path tables that translated code
// also reads. Host pointers handed out here point into the alias views of the
// backing stores, never into the flat range at kGuestFlatBase.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/platform/guest_memory_base.h"
#include "runtime/platform/mod_memory.h"

namespace Memory {

// Every failed access through the accessors throws this.
class AccessViolation : public std::runtime_error {
 public:
  AccessViolation(uint32_t address, uint64_t size, std::string_view reason);

  uint32_t address;
  uint64_t size;
  std::string reason;
};

struct RegionConfig {
  std::string name;
  uint32_t base;
  uint64_t size;  // 0: recorded but not mapped
};

struct Config {
  std::vector<RegionConfig> regions;  // lookups scan first to last
  static Config WiiDefaults();
};

// Throws std::runtime_error when the layout cannot be mapped.
void Init(const Config& config);
void Init(uint64_t mem1Size);
void Reset();
std::vector<RegionConfig> DescribeRegions();
// Lock-free; valid once start-up has built the tables.
bool Contains(uint32_t address, uint64_t length);
// Counts the layouts Init and Reset have made: while it stands, so does every
// answer of Contains.
extern uint32_t g_layoutGeneration;

// Mirror group of a region base: 1 MEM1, 2 MEM2, 0 own backing store.
uint32_t MirrorGroupOf(uint32_t base);

}  // namespace Memory

namespace SystemBridge {
const Memory::RegionConfig* FindRegionConfig(const Memory::Config& config, std::string_view name);
}

// "[component] operation: memory error at 0x<addr> (<reason>)" on standard error.
void LogMemoryError(const char* component, const char* operation, const Memory::AccessViolation& error);

namespace MemoryInline {

inline constexpr uint32_t kPageCount = 4096;  // one per 1 MiB guest page
inline constexpr uint32_t kPageSize = 0x100000;

// Element layouts are part of the translated-code contract.
struct PageTableEntry {
  uint8_t* host;  // first guest byte of the page in its alias view, or null
  uint32_t size;  // bytes mapped from the page start (at most 1 MiB)
};
static_assert(sizeof(PageTableEntry) == 16);

extern PageTableEntry g_pageTable[kPageCount];
// Non-zero for a full page: host address of A is bias + A - 1, for any access
// of up to 8 bytes starting in the page.
extern uint64_t g_fullPageBias[kPageCount];
extern uint64_t g_fullReadablePageBias[kPageCount];  // 0 where a deferred read is pending
extern uint64_t g_fullWritablePageBias[kPageCount];  // 0 where executable pages are guarded
// 256 biases, one per 4 KiB page (0 = guarded), for partly guarded full pages.
extern const uint64_t* g_sparseWritablePageTables[kPageCount];
extern uint8_t g_deferredReadCoveredPages[kPageCount];

uint8_t Read8Slow(uint32_t address);
uint16_t Read16Slow(uint32_t address);
uint32_t Read32Slow(uint32_t address);
uint64_t Read64Slow(uint32_t address);
float ReadFloat32Slow(uint32_t address);
double ReadFloat64Slow(uint32_t address);
void Write8Slow(uint32_t address, uint8_t value);
void Write16Slow(uint32_t address, uint16_t value);
void Write32Slow(uint32_t address, uint32_t value);
void Write64Slow(uint32_t address, uint64_t value);
void WriteFloat32Slow(uint32_t address, double value);
void WriteFloat64Slow(uint32_t address, double value);

bool ResolveDeferredReads(uint32_t address, uint64_t size);

inline uint16_t ByteSwap(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t ByteSwap(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t ByteSwap(uint64_t v) { return __builtin_bswap64(v); }
inline uint8_t ByteSwap(uint8_t v) { return v; }

template <class T>
inline T LoadBigEndian(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return ByteSwap(v);
}

template <class T>
inline void StoreBigEndian(uint8_t* p, T v) {
  v = ByteSwap(v);
  std::memcpy(p, &v, sizeof v);
}

// Read fast path: a full readable page needs no boundary test.
inline uint8_t* ReadTarget(uint32_t a) {
  const uint64_t bias = g_fullReadablePageBias[a >> 20];
  return bias ? reinterpret_cast<uint8_t*>(bias + a - 1) : nullptr;
}

// Write fast path for N bytes; null sends the store to the slow path.
template <unsigned N>
inline uint8_t* WriteTarget(uint32_t a) {
  if constexpr (N > 1) {
    if (a > 0xFFFFFFFFu - (N - 1)) return nullptr;
    if (((a + N - 1) >> 20) != (a >> 20)) return nullptr;
  }
  const uint32_t page = a >> 20;
  if (const uint64_t bias = g_fullWritablePageBias[page]) return reinterpret_cast<uint8_t*>(bias + a - 1);
  uint8_t* target;
  if (const uint64_t* sparse = g_sparseWritablePageTables[page]) {
    const uint64_t element = sparse[(a >> 12) & 0xFF];
    if (!element) return nullptr;
    target = reinterpret_cast<uint8_t*>(element + a - 1);
  } else {
    const PageTableEntry& entry = g_pageTable[page];
    if (!entry.host || (a & 0xFFFFF) + N > entry.size) return nullptr;
    target = entry.host + (a & 0xFFFFF);
  }
  if (RecompMod::g_executableWriteGuardPages[a >> 12]) return nullptr;
  if constexpr (N > 1) {
    const uint32_t last = (a + N - 1) >> 12;
    if (last != (a >> 12) && RecompMod::g_executableWriteGuardPages[last]) return nullptr;
  }
  return target;
}

// The PowerPC store-single rule (stfs): truncating denormalisation for results
// in the single denormal range, plain bit selection otherwise.
inline uint32_t StoreSingleBits(double value) {
  uint64_t d;
  std::memcpy(&d, &value, sizeof d);
  const uint32_t e = uint32_t(d >> 52) & 0x7FF;
  if (e >= 874 && e <= 896) {
    const uint32_t sign = uint32_t(d >> 63) << 31;
    const uint32_t mantissa = 0x80000000u | (uint32_t(d >> 21) & 0x7FFFFFFFu);
    return sign | (mantissa >> (905 - e));
  }
  return (uint32_t(d >> 62) << 30) | (uint32_t(d >> 29) & 0x3FFFFFFFu);
}

template <class T>
inline T ReadSlowFor(uint32_t a) {
  if constexpr (sizeof(T) == 1) return Read8Slow(a);
  else if constexpr (sizeof(T) == 2) return Read16Slow(a);
  else if constexpr (sizeof(T) == 4) return Read32Slow(a);
  else return Read64Slow(a);
}

template <class T>
inline void WriteSlowFor(uint32_t a, T v) {
  if constexpr (sizeof(T) == 1) Write8Slow(a, v);
  else if constexpr (sizeof(T) == 2) Write16Slow(a, v);
  else if constexpr (sizeof(T) == 4) Write32Slow(a, v);
  else Write64Slow(a, v);
}

template <class T>
inline T ReadResolvedFallback(uint32_t a) {
  if (const uint8_t* p = ReadTarget(a)) return LoadBigEndian<T>(p);
  return ReadSlowFor<T>(a);
}

template <class T>
inline void WriteResolvedFallback(uint32_t a, T v) {
  if (uint8_t* p = WriteTarget<sizeof(T)>(a)) {
    StoreBigEndian<T>(p, v);
    return;
  }
  WriteSlowFor<T>(a, v);
}

inline float ReadResolvedFallbackFloat32(uint32_t a) {
  if (const uint8_t* p = ReadTarget(a)) {
    const uint32_t bits = LoadBigEndian<uint32_t>(p);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  return ReadFloat32Slow(a);
}

inline double ReadResolvedFallbackFloat64(uint32_t a) {
  if (const uint8_t* p = ReadTarget(a)) {
    const uint64_t bits = LoadBigEndian<uint64_t>(p);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
  return ReadFloat64Slow(a);
}

inline void WriteResolvedFallbackFloat32(uint32_t a, double v);  // is Memory::WriteFloat32

inline void WriteResolvedFallbackFloat64(uint32_t a, double v) {
  if (uint8_t* p = WriteTarget<8>(a)) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    StoreBigEndian<uint64_t>(p, bits);
    return;
  }
  WriteFloat64Slow(a, v);
}

}  // namespace MemoryInline

namespace Memory {

inline uint16_t Read16(uint32_t a) { return MemoryInline::ReadResolvedFallback<uint16_t>(a); }
inline uint32_t Read32(uint32_t a) { return MemoryInline::ReadResolvedFallback<uint32_t>(a); }
inline uint64_t Read64(uint32_t a) { return MemoryInline::ReadResolvedFallback<uint64_t>(a); }
inline float ReadFloat32(uint32_t a) { return MemoryInline::ReadResolvedFallbackFloat32(a); }

inline void Write8(uint32_t a, uint8_t v) { MemoryInline::WriteResolvedFallback<uint8_t>(a, v); }
inline void Write16(uint32_t a, uint16_t v) { MemoryInline::WriteResolvedFallback<uint16_t>(a, v); }
inline void Write32(uint32_t a, uint32_t v) { MemoryInline::WriteResolvedFallback<uint32_t>(a, v); }
inline void Write64(uint32_t a, uint64_t v) { MemoryInline::WriteResolvedFallback<uint64_t>(a, v); }

// Stores the value converted by the store-single rule.
inline void WriteFloat32(uint32_t a, double v) {
  if (uint8_t* p = MemoryInline::WriteTarget<4>(a)) {
    MemoryInline::StoreBigEndian<uint32_t>(p, MemoryInline::StoreSingleBits(v));
    return;
  }
  MemoryInline::WriteFloat32Slow(a, v);
}

// False (out unchanged) when the access violates; other exceptions end the process.
bool TryRead32(uint32_t address, uint32_t& out);
bool TryWrite32(uint32_t address, uint32_t value);

// Host pointer to `length` contiguous guest bytes; valid until Reset.
uint8_t* GetPointer(uint32_t address, uint64_t length = 1);

// Marks a range as not yet valid: `materialize(context)` fills it before the
// first read. Returns a token, 0 when rejected.
uint64_t RegisterDeferredRead(uint32_t address, uint64_t size, bool (*materialize)(void*), void* context);
void ClearDeferredReads();
void RefreshWritableFastPathsForExecutableRanges();

// Where stores to the gather pipe go, translated code's and the runtime's: the
// graphics side installs its FIFO at start-up. Until then they are dropped.
struct GatherPipeSink {
  void (*write8)(uint8_t value);
  void (*write16)(uint16_t value);    // big-endian byte order
  void (*write32)(uint32_t value);    // big-endian byte order
  void (*writeFloat)(float value);    // the IEEE single image, big-endian
  void (*writeBurst)(const uint8_t* bytes, uint32_t length);
};
void InstallGatherPipe(const GatherPipeSink& sink);
extern GatherPipeSink g_gatherPipe;

inline void PipeWrite8(uint8_t v) {
  if (g_gatherPipe.write8) g_gatherPipe.write8(v);
}
inline void PipeWrite16(uint16_t v) {
  if (g_gatherPipe.write16) g_gatherPipe.write16(v);
}
inline void PipeWrite32(uint32_t v) {
  if (g_gatherPipe.write32) g_gatherPipe.write32(v);
}
inline void PipeWriteFloat(float v) {
  if (g_gatherPipe.writeFloat) g_gatherPipe.writeFloat(v);
}
inline void PipeWriteBurst(const uint8_t* bytes, uint32_t length) {
  if (g_gatherPipe.writeBurst) g_gatherPipe.writeBurst(bytes, length);
}

}  // namespace Memory

namespace MemoryInline {
inline void WriteResolvedFallbackFloat32(uint32_t a, double v) { Memory::WriteFloat32(a, v); }
}  // namespace MemoryInline
