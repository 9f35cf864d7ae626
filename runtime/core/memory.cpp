// Guest memory layout, fast-path tables, slow paths and deferred reads.
#include "runtime/core/memory.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "runtime/core/cpu_context.h"
#include "runtime/core/guest_state_dump.h"
#include "runtime/platform/guest_flat.h"

namespace MemoryInline {
// Every table here is indexed by address >> 20. BuildTablesLocked fills g_pageTable and
// g_fullPageBias from the regions, and RefreshLocked derives the readable, writable and sparse
// tables from those. Pending deferred reads then zero readable entries on top, so a change to a
// lower table needs the later steps run again.
PageTableEntry g_pageTable[kPageCount];
uint64_t g_fullPageBias[kPageCount];
uint64_t g_fullReadablePageBias[kPageCount];
uint64_t g_fullWritablePageBias[kPageCount];
const uint64_t* g_sparseWritablePageTables[kPageCount];
uint8_t g_deferredReadCoveredPages[kPageCount];
}  // namespace MemoryInline

using namespace MemoryInline;

namespace Memory {
// Constant-initialised, so an installation during static construction holds.
constinit GatherPipeSink g_gatherPipe{nullptr, nullptr, nullptr, nullptr, nullptr};
}  // namespace Memory

namespace {
using Memory::PipeWrite16;
using Memory::PipeWrite32;
using Memory::PipeWrite8;
using Memory::PipeWriteFloat;

// Hook given to GuestFlat in Init. With no current context it returns false and leaves *out
// untouched.
bool CurrentGuestRegisters(GuestFlat::GuestRegisters* out) {
  const CpuContext* ctx = g_currentCpuContext;
  if (!ctx) return false;
  *out = {ctx->pc, ctx->lr, ctx->r[1]};
  return true;
}

void DumpCurrentGuestState() { SystemBridge::DumpCpuState(g_currentCpuContext); }
}  // namespace

namespace {

struct Region {
  std::string name;
  uint32_t base;
  uint64_t size;
  uint8_t* host;
  uint64_t mappedSize;
};

// One pending range. The context pointer is kept as given, so it must stay usable until the range
// is resolved or cleared.
struct DeferredRead {
  uint64_t token;
  uint32_t address;
  uint64_t size;
  bool (*materialize)(void*);
  void* context;
};

// Lock order is this mutex first, then g_deferredReadMutex, because RefreshLocked takes the second
// while its caller holds the first. Contains and GetPointer scan g_regions without locking, so the
// layout must not change under them.
std::mutex g_regionMutex;
std::vector<Region> g_regions;
// Owns the tables that g_sparseWritablePageTables points to; resetting an entry here invalidates
// the raw pointer there, so both are changed together.
std::unique_ptr<uint64_t[]> g_sparseStorage[kPageCount];

std::mutex g_deferredReadMutex;
std::vector<DeferredRead> g_deferredReads;
// Starts at 1 because RegisterDeferredRead returns 0 for a rejected request.
uint64_t g_nextDeferredReadToken = 1;


// Half-open ranges compared in 64 bits, so a range ending at 4 GiB does not wrap. A 4-byte read at
// 0x80000FFE overlaps a range starting at 0x80001000, while one at 0x80000FFC ends exactly there
// and does not.
bool Overlaps(const DeferredRead& r, uint32_t address, uint64_t size) {
  return r.address < uint64_t(address) + size && address < uint64_t(r.address) + r.size;
}

uint32_t FirstPage(const DeferredRead& r) { return r.address >> 20; }
// Inclusive last page; the size must not be 0, which RegisterDeferredRead ensures. Two bytes at
// 0x800FFFFF run from page 0x800 to page 0x801.
uint32_t LastPage(const DeferredRead& r) { return static_cast<uint32_t>((uint64_t(r.address) + r.size - 1) >> 20); }

void ResetTablesLocked() {
  for (uint32_t i = 0; i < kPageCount; ++i) {
    g_pageTable[i] = {nullptr, 0};
    g_fullPageBias[i] = 0;
    g_fullReadablePageBias[i] = 0;
    g_fullWritablePageBias[i] = 0;
    g_sparseWritablePageTables[i] = nullptr;
    g_deferredReadCoveredPages[i] = 0;
    g_sparseStorage[i].reset();
  }
}

// Deferred reads hide their pages from the read fast path. Caller holds the
// deferred-read mutex.
void CoverDeferredPagesLocked() {
  for (const DeferredRead& r : g_deferredReads)
    for (uint32_t p = FirstPage(r); p <= LastPage(r); ++p) {
      g_fullReadablePageBias[p] = 0;
      g_deferredReadCoveredPages[p] = 1;
    }
}

// Derived tables from the full-page bias and the executable-write guard.
void RefreshLocked() {
  for (uint32_t i = 0; i < kPageCount; ++i) {
    const uint64_t full = g_fullPageBias[i];
    // This drops the cover of pending deferred reads, which is why CoverDeferredPagesLocked has to
    // run after the loop.
    g_fullReadablePageBias[i] = full;
    g_deferredReadCoveredPages[i] = 0;
    g_sparseWritablePageTables[i] = nullptr;
    g_sparseStorage[i].reset();
    // The coarse flag stands for a whole 1 MiB page. Without it the page needs no finer test and
    // keeps its full bias for writes.
    if (!RecompMod::g_executableWriteGuardCoarsePages[i]) {
      g_fullWritablePageBias[i] = full;
      continue;
    }
    g_fullWritablePageBias[i] = 0;
    if (!full) continue;
    auto table = std::make_unique<uint64_t[]>(256);
    bool anyZero = false, anyBias = false;
    for (uint32_t j = 0; j < 256; ++j) {
      // The guard array has one entry per 4 KiB page: i = 0x800 and j = 0x12 give index 0x80012,
      // the page at 0x80012000.
      const bool guarded = RecompMod::g_executableWriteGuardPages[(i << 8) | j] != 0;
      table[j] = guarded ? 0 : full;
      (guarded ? anyZero : anyBias) = true;
    }
    // A table is kept only for a mixed page. If all or none of the 256 entries are guarded,
    // WriteTarget gets the same answer from g_pageTable and its own guard test.
    if (anyZero && anyBias) {
      g_sparseWritablePageTables[i] = table.get();
      g_sparseStorage[i] = std::move(table);
    }
  }
  std::lock_guard lock(g_deferredReadMutex);
  CoverDeferredPagesLocked();
}

void BuildTablesLocked() {
  for (const Region& r : g_regions) {
    // An unmapped region has no host pointer, and a size of 0 would put the last byte below the
    // base.
    if (r.mappedSize == 0) continue;
    const uint32_t first = r.base >> 20;
    const uint32_t last = static_cast<uint32_t>((uint64_t(r.base) + r.mappedSize - 1) >> 20);
    for (uint32_t i = first; i <= last && i < kPageCount; ++i) {
      // Offset of the page start within the region. It is negative when the region begins inside
      // this page; such a page gets no entry and is reached only through the region scans in
      // GetPointer and Contains.
      const int64_t o = (int64_t(i) << 20) - int64_t(r.base);
      if (o < 0 || uint64_t(o) >= r.mappedSize) continue;
      // The last page may be short: a region of 0x101000 bytes at 0xE0000000 gives page 0xE00 the
      // full 0x100000 bytes and page 0xE01 only 0x1000.
      g_pageTable[i] = {r.host + o, static_cast<uint32_t>(std::min<uint64_t>(r.mappedSize - o, kPageSize))};
    }
  }
  for (uint32_t i = 0; i + 1 < kPageCount; ++i) {
    const PageTableEntry& e = g_pageTable[i];
    const PageTableEntry& next = g_pageTable[i + 1];
    // An 8-byte access at the last byte of a page spills 7 bytes into the next, so the next page
    // must follow directly in host memory and hold at least 7. This is what lets the fast path
    // skip the boundary test.
    const bool full = e.host && e.size == kPageSize && next.host == e.host + kPageSize && next.size >= 7;
    // The added 1 keeps a valid bias apart from 0 even if host and guest addresses were equal;
    // users subtract it again. With page 0x800 at host 0x700000000000 the bias is 0x6FFF80000001,
    // and address 0x80000010 yields 0x700000000010.
    g_fullPageBias[i] = full ? reinterpret_cast<uint64_t>(e.host) - (uint64_t(i) << 20) + 1 : 0;
  }
  RefreshLocked();
}

std::string HexUpper(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
  return buf;
}

[[noreturn]] void ThrowReadBlocked(uint32_t a, uint64_t n) {
  std::string reason = IsGatherPipeAddress(a) ? "GPU FIFO read blocked (the gather pipe is write-only)"
                                              : "MMIO read blocked (non-GPU)";
  reason += "; add HLE for this device instead of answering zero";
  reason += " (active=0x" + HexUpper(RecompMod::CurrentTranslatedExecutionAddress()) + ")";
  throw Memory::AccessViolation(a, n, reason);
}

// Shared body of the slow reads. The hardware window is refused first, then pending ranges are
// filled, and only then are the bytes loaded; loading earlier would return data that was not yet
// materialized.
template <class T>
T ReadSlow(uint32_t a) {
  if (IsHardwareWindowAddress(a)) ThrowReadBlocked(a, sizeof(T));
  ResolveDeferredReads(a, sizeof(T));
  return LoadBigEndian<T>(Memory::GetPointer(a, sizeof(T)));
}

// Past the hardware window: the executable-write guard, then memory.
template <class T>
void StoreSlow(uint32_t a, T bits) {
  if (IsHardwareWindowAddress(a)) throw Memory::AccessViolation(a, sizeof(T), "MMIO write blocked (non-GPU)");
  // A true result means the store has been dealt with, so it must not be written again below.
  if (RecompMod::HandleExecutableWrite(a, sizeof(T), uint64_t(bits))) return;
  StoreBigEndian<T>(Memory::GetPointer(a, sizeof(T)), bits);
}

// Looks only at the readable bias, so a dump neither throws nor triggers a deferred read. Bytes on
// partly mapped or deferred pages count as unreadable.
bool ReadableByte(uint32_t a, uint8_t& out) {
  if (const uint64_t bias = g_fullReadablePageBias[a >> 20]) {
    out = *reinterpret_cast<const uint8_t*>(bias + a - 1);
    return true;
  }
  return false;
}

void PrintHexdumpAround(unsigned reg, uint32_t v) {
  std::fprintf(stderr, "[memory] hexdump around r%u=0x%x:\n", reg, v);
  // Rounds down to 16 bytes and steps back four lines. For 0x80001234 the dump starts at
  // 0x800011F0 and its 256 bytes end at 0x800012EF.
  const uint32_t start = (v & ~0xFu) - 0x40;
  for (uint32_t line = 0; line < 16; ++line) {
    const uint32_t at = start + line * 16;
    std::string hex, text;
    for (uint32_t k = 0; k < 16; ++k) {
      uint8_t b;
      char cell[8];
      if (ReadableByte(at + k, b)) {
        std::snprintf(cell, sizeof cell, " %02x", b);
        text += (b >= 0x20 && b <= 0x7E) ? char(b) : '.';
      } else {
        std::snprintf(cell, sizeof cell, " ??");
        text += '?';
      }
      hex += cell;
    }
    std::fprintf(stderr, "[memory]   0x%x:%s  |%s|\n", at, hex.c_str(), text.c_str());
  }
}

void PrintHostStack() {
  std::fprintf(stderr, "[memory] host stack at first invalid guest access:\n");
  void* frames[32];
  const int n = backtrace(frames, 32);
  Dl_info self{};
  // The load address of the image holding this function. Offsets from it stay comparable between
  // runs when the image is loaded elsewhere.
  const uint64_t image = dladdr(reinterpret_cast<void*>(&PrintHostStack), &self) && self.dli_fbase
                             ? reinterpret_cast<uint64_t>(self.dli_fbase)
                             : 0;
  for (int i = 0; i < n; ++i) {
    const uint64_t address = reinterpret_cast<uint64_t>(frames[i]);
    std::string line = "[memory]   #" + std::to_string(i) + " absolute=0x" + [&] {
      char b[24];
      std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(address));
      return std::string(b);
    }();
    char buf[64];
    if (image && address >= image) {
      std::snprintf(buf, sizeof buf, " image+0x%llx", static_cast<unsigned long long>(address - image));
      line += buf;
    }
    Dl_info info{};
    if (dladdr(frames[i], &info) && info.dli_sname && info.dli_saddr) {
      int status = 0;
      // Demangling fails for plain C names, in which case the raw symbol is printed. The result is
      // allocated with malloc, hence the free below.
      char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      std::snprintf(buf, sizeof buf, "+0x%llx",
                    static_cast<unsigned long long>(address - reinterpret_cast<uint64_t>(info.dli_saddr)));
      line += " " + std::string(status == 0 && demangled ? demangled : info.dli_sname) + buf;
      std::free(demangled);
    }
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

// GetPointer calls this just before throwing, so the report is printed even when TryRead32 or
// TryWrite32 then turns the exception into false.
void ReportNoMappedRegion(uint32_t a, uint64_t length) {
  const CpuContext* ctx = g_currentCpuContext;
  const unsigned long long len = length;
  if (ctx) {
    std::fprintf(stderr,
                 "[memory] AccessViolation ctx=%p pc=0x%x active=0x%x lr=0x%x r1=0x%x r8=0x%x r9=0x%x r12=0x%x "
                 "r30=0x%x r31=0x%x addr=0x%x len=%llx reason=no mapped region\n",
                 static_cast<const void*>(ctx), ctx->pc, RecompMod::CurrentTranslatedExecutionAddress(), ctx->lr,
                 ctx->r[1], ctx->r[8], ctx->r[9], ctx->r[12], ctx->r[30], ctx->r[31], a, len);
  } else {
    std::fprintf(stderr, "[memory] AccessViolation ctx=(null) addr=0x%x len=%llx reason=no mapped region\n", a, len);
  }
  std::fprintf(stderr, "[memory] ===== DUMPING CPU STATE =====\n");
  std::fflush(stderr);
  SystemBridge::DumpCpuState(ctx);
  if (ctx) {
    static constexpr unsigned kRegs[] = {4, 5, 6, 7, 8, 26, 27, 28, 29, 30, 31};
    for (unsigned reg : kRegs) {
      const uint32_t v = ctx->r[reg];
      // Only values that look like cached MEM1 or MEM2 pointers are dumped; small integers and
      // uncached mirror addresses are passed over.
      if (v >= 0x80000000u && v <= 0x93FFFFFFu) PrintHexdumpAround(reg, v);
    }
  }
  PrintHostStack();
  std::fflush(stderr);
}

}  // namespace

namespace Memory {

AccessViolation::AccessViolation(uint32_t address_, uint64_t size_, std::string_view reason_)
    : std::runtime_error("Memory access violation at 0x" + HexUpper(address_) + " (+0x" + HexUpper(size_) +
                         ") :: " + std::string(reason_)),
      address(address_),
      size(size_),
      reason(reason_) {}

// MEM1 and MEM2 each appear at a physical, a cached and an uncached base, and MirrorGroupOf puts
// those three in one group. The remaining regions get group 0.
Config Config::WiiDefaults() {
  return {{
      {"MEM1_PHYS", 0x00000000u, 0x01800000u},
      {"MEM1", 0x80000000u, 0x01800000u},
      {"MEM1_UNCACHED", 0xC0000000u, 0x01800000u},
      {"MEM2_PHYS", 0x10000000u, 0x08000000u},
      {"MEM2", 0x90000000u, 0x08000000u},
      {"MEM2_UNCACHED", 0xD0000000u, 0x08000000u},
      {"MEM1_KAMEK_OVERLAY", 0x81800000u, 0x01800000u},
      {"ARAM_VM", 0x7E000000u, 0x01000000u},
      {"LOCKED_CACHE", 0xE0000000u, 0x00101000u},
  }};
}

// The first mask ignores the top bit, so 0x00000000 and 0x80000000 both give 1; adding 0x40000000
// wraps 0xC0000000 round to 0, giving 1 as well. 0x81800000 fails every test and returns 0, which
// keeps the overlay out of the MEM1 mirror.
uint32_t MirrorGroupOf(uint32_t base) {
  if ((base & 0x7F800000u) < 0x01800000u || uint32_t(base + 0x40000000u) < 0x01800000u) return 1;
  if ((base & 0x78000000u) == 0x10000000u || (base & 0xF8000000u) == 0xD0000000u) return 2;
  return 0;
}

uint32_t g_layoutGeneration = 0;

void InstallGatherPipe(const GatherPipeSink& sink) { g_gatherPipe = sink; }

// Rebuilds the layout from scratch under the region lock: old tables are cleared, GuestFlat maps
// the regions, and the fast-path tables are built last, once every host pointer is known.
void Init(const Config& config) {
  std::lock_guard lock(g_regionMutex);
  ++g_layoutGeneration;
  g_regions.clear();
  ResetTablesLocked();
  std::vector<GuestFlat::RegionRequest> requests;
  for (const RegionConfig& r : config.regions) requests.push_back({r.base, r.size, MirrorGroupOf(r.base)});
  GuestFlat::InstallHooks({&MemoryInline::ResolveDeferredReads, &CurrentGuestRegisters, &DumpCurrentGuestState});
  GuestFlat::Initialize(requests);
  for (const RegionConfig& r : config.regions) {
    uint8_t* host = static_cast<uint8_t*>(const_cast<void*>(GuestFlat::HostPointer(r.base)));
    if (!host) {
      // A missing mapping is an error only for a region with a size; an empty one is recorded with
      // a null host and skipped by the table build.
      if (r.size != 0) throw std::runtime_error("Flat guest mapping is missing region '" + r.name + "'");
      g_regions.push_back({r.name, r.base, r.size, nullptr, 0});
      continue;
    }
    g_regions.push_back({r.name, r.base, r.size, host, r.size});
  }
  BuildTablesLocked();
}

void Init(uint64_t mem1Size) { Init(Config{{{"MEM1", 0x80000000u, mem1Size}}}); }

void Reset() {
  // Pending reads go first: any left in the list would hide their pages again at the next Init.
  ClearDeferredReads();
  std::lock_guard lock(g_regionMutex);
  ++g_layoutGeneration;
  g_regions.clear();
  ResetTablesLocked();
}

std::vector<RegionConfig> DescribeRegions() {
  std::lock_guard lock(g_regionMutex);
  std::vector<RegionConfig> out;
  for (const Region& r : g_regions) out.push_back({r.name, r.base, r.mappedSize});
  return out;
}

// Makes the same tests as GetPointer in the same order, without reporting or throwing. Pages with
// pending deferred reads still count as contained, and a range running across two regions does
// not.
bool Contains(uint32_t address, uint64_t length) {
  const uint32_t page = address >> 20;
  if (length <= 8 && g_fullPageBias[page]) return true;
  const PageTableEntry& e = g_pageTable[page];
  if (e.host && (address & 0xFFFFF) + length <= e.size) return true;
  for (const Region& r : g_regions)
    if (r.base <= address && uint64_t(r.base) + r.mappedSize >= uint64_t(address) + length) return true;
  return false;
}

// A deferred read whose materialization fails also ends as false, since ResolveDeferredReads
// throws AccessViolation for it.
bool TryRead32(uint32_t address, uint32_t& out) {
  try {
    out = Read32(address);
    return true;
  } catch (const AccessViolation&) {
    return false;
  } catch (...) {
    std::terminate();
  }
}

// A store that Write32Slow sends to the gather pipe counts as success, even with no sink
// installed.
bool TryWrite32(uint32_t address, uint32_t value) {
  try {
    Write32(address, value);
    return true;
  } catch (const AccessViolation&) {
    return false;
  } catch (...) {
    std::terminate();
  }
}

// Does not resolve deferred reads; a caller that wants to read the bytes has to call
// ResolveDeferredReads first, as ReadSlow does.
uint8_t* GetPointer(uint32_t address, uint64_t length) {
  const uint32_t page = address >> 20;
  if (length <= 8) {
    if (const uint64_t bias = g_fullPageBias[page]) return reinterpret_cast<uint8_t*>(bias + address - 1);
  }
  const PageTableEntry& e = g_pageTable[page];
  if (e.host && (address & 0xFFFFF) + length <= e.size) return e.host + (address & 0xFFFFF);
  // Reached by ranges that cross a page and by regions that start inside one. The whole range must
  // fit in a single region.
  for (const Region& r : g_regions)
    if (r.base <= address && uint64_t(address) + length <= uint64_t(r.base) + r.mappedSize)
      return r.host + (address - r.base);
  ReportNoMappedRegion(address, length);
  throw AccessViolation(address, length, "no mapped region");
}

uint64_t RegisterDeferredRead(uint32_t address, uint64_t size, bool (*materialize)(void*), void* context) {
  // The end may touch 4 GiB but not pass it: 0x10 bytes at 0xFFFFFFF0 are accepted, 0x11 are not.
  if (size == 0 || !materialize || uint64_t(address) + size > (1ull << 32)) return 0;
  std::lock_guard lock(g_deferredReadMutex);
  const uint64_t token = g_nextDeferredReadToken++;
  if (g_nextDeferredReadToken == 0) g_nextDeferredReadToken = 1;
  g_deferredReads.push_back({token, address, size, materialize, context});
  // Hiding works by whole 1 MiB pages, so 0x20 bytes at 0x80123400 send every read in page 0x801
  // to the slow path. Reads there that miss the range are served without materializing it.
  for (uint32_t p = FirstPage(g_deferredReads.back()); p <= LastPage(g_deferredReads.back()); ++p) {
    g_fullReadablePageBias[p] = 0;
    g_deferredReadCoveredPages[p] = 1;
  }
  GuestFlat::ProtectDeferredRange(address, size);
  return token;
}

// Drops the pending reads without calling their materialize functions.
void ClearDeferredReads() {
  std::lock_guard lock(g_deferredReadMutex);
  std::vector<DeferredRead> dropped;
  dropped.swap(g_deferredReads);
  for (const DeferredRead& r : dropped) GuestFlat::UnprotectDeferredRange(r.address, r.size);
  for (const DeferredRead& r : dropped)
    for (uint32_t p = FirstPage(r); p <= LastPage(r); ++p) {
      // The list is now empty, so no other range can still need the page and the full bias can
      // return without the check made in ResolveDeferredReads.
      g_fullReadablePageBias[p] = g_fullPageBias[p];
      g_deferredReadCoveredPages[p] = 0;
    }
}

// Has to be called after the executable-write guards change, because the writable tables hold a
// copy of their state.
void RefreshWritableFastPathsForExecutableRanges() {
  std::lock_guard lock(g_regionMutex);
  RefreshLocked();
}

}  // namespace Memory

namespace SystemBridge {
// The result points into config.regions and is valid only as long as that vector is unchanged. The
// first of several equal names wins; null means none matched.
const Memory::RegionConfig* FindRegionConfig(const Memory::Config& config, std::string_view name) {
  for (const Memory::RegionConfig& r : config.regions)
    if (r.name == name) return &r;
  return nullptr;
}
}  // namespace SystemBridge

void LogMemoryError(const char* component, const char* operation, const Memory::AccessViolation& error) {
  std::fprintf(stderr, "[%s] %s: memory error at 0x%x (%s)\n", component, operation, error.address,
               error.reason.c_str());
  std::fflush(stderr);
}

namespace MemoryInline {

// Takes every overlapping entry out under the lock, reopens its pages, then runs the callbacks
// with the lock released. A callback may therefore use the accessors or register a new range
// without deadlock. The function returns true or throws.
bool ResolveDeferredReads(uint32_t address, uint64_t size) {
  std::vector<DeferredRead> taken;
  {
    std::lock_guard lock(g_deferredReadMutex);
    if (g_deferredReads.empty()) return true;
    std::vector<uint32_t> pages;
    for (auto it = g_deferredReads.begin(); it != g_deferredReads.end();) {
      if (!Overlaps(*it, address, size)) {
        ++it;
        continue;
      }
      for (uint32_t p = FirstPage(*it); p <= LastPage(*it); ++p) pages.push_back(p);
      taken.push_back(*it);
      // The range must be opened before its callback runs, or filling it through the flat mapping
      // would hit the protection.
      GuestFlat::UnprotectDeferredRange(it->address, it->size);
      it = g_deferredReads.erase(it);
    }
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    for (uint32_t p : pages) {
      // Ranges can share a page. With pending reads at 0x80100000 and 0x80180000, resolving the
      // first leaves page 0x801 hidden for the second.
      const bool stillCovered = std::any_of(g_deferredReads.begin(), g_deferredReads.end(), [&](const DeferredRead& r) {
        return FirstPage(r) <= p && p <= LastPage(r);
      });
      g_fullReadablePageBias[p] = stillCovered ? 0 : g_fullPageBias[p];
      g_deferredReadCoveredPages[p] = stillCovered ? 1 : 0;
    }
  }
  for (const DeferredRead& r : taken)
    if (!r.materialize(r.context))
      throw Memory::AccessViolation(address, size, "deferred read materialization failed");
  return true;
}

uint8_t Read8Slow(uint32_t a) { return ReadSlow<uint8_t>(a); }
uint16_t Read16Slow(uint32_t a) { return ReadSlow<uint16_t>(a); }
uint32_t Read32Slow(uint32_t a) { return ReadSlow<uint32_t>(a); }
uint64_t Read64Slow(uint32_t a) { return ReadSlow<uint64_t>(a); }

// The bytes are swapped as an integer and only then viewed as a float, so the bit pattern is kept
// exactly.
float ReadFloat32Slow(uint32_t a) {
  const uint32_t bits = ReadSlow<uint32_t>(a);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

double ReadFloat64Slow(uint32_t a) {
  const uint64_t bits = ReadSlow<uint64_t>(a);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// In this and the other slow writes the pipe test comes first, since StoreSlow throws for any
// address in the hardware window.
void Write8Slow(uint32_t a, uint8_t v) {
  if (IsGatherPipeAddress(a)) return PipeWrite8(v);
  StoreSlow<uint8_t>(a, v);
}

void Write16Slow(uint32_t a, uint16_t v) {
  if (IsGatherPipeAddress(a)) return PipeWrite16(v);
  StoreSlow<uint16_t>(a, v);
}

void Write32Slow(uint32_t a, uint32_t v) {
  if (IsGatherPipeAddress(a)) return PipeWrite32(v);
  StoreSlow<uint32_t>(a, v);
}

void Write64Slow(uint32_t a, uint64_t v) {
  if (IsGatherPipeAddress(a)) {
    // High word first, as the bytes would lie in big-endian memory: 0x1122334455667788 goes out as
    // 0x11223344, then 0x55667788.
    PipeWrite32(static_cast<uint32_t>(v >> 32));
    PipeWrite32(static_cast<uint32_t>(v));
    return;
  }
  StoreSlow<uint64_t>(a, v);
}

void WriteFloat32Slow(uint32_t a, double v) {
  // Converted before the pipe test so that pipe and memory receive the same bits; 1.0 becomes
  // 0x3F800000 either way.
  const uint32_t bits = StoreSingleBits(v);
  if (IsGatherPipeAddress(a)) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return PipeWriteFloat(f);
  }
  StoreSlow<uint32_t>(a, bits);
}

void WriteFloat64Slow(uint32_t a, double v) {
  // The pipe takes one single here, narrowed by an ordinary cast, whereas memory gets all eight
  // bytes of the double.
  if (IsGatherPipeAddress(a)) return PipeWriteFloat(static_cast<float>(v));
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  StoreSlow<uint64_t>(a, bits);
}

}  // namespace MemoryInline
