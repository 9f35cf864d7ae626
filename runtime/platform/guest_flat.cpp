// The flat guest address space on Linux. One PROT_NONE reservation holds the
// whole guest space at the fixed base; every mirror group has one memfd that is
// mapped shared at each of its mirrors and once more as the host alias view.
// The kernel keeps no notion of "reserved but not committed" that we could ask
// for, so this file keeps its own record of what each 4 KiB page of the flat
// range is: the fault handler decides from it.
#include "runtime/platform/guest_flat.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "runtime/platform/guest_memory_base.h"
#include "runtime/platform/mod_memory.h"
#include "runtime/platform/guest_fault_report.h"

namespace {

constexpr uint64_t kGranularity = 0x10000;  // region bases and mapping
constexpr uint64_t kProtectPage = 0x1000;
constexpr uint64_t kGuestSpace = 1ull << 32;
constexpr uint32_t kPageCount4K = 0x100000;

// What the flat range holds at one 4 KiB page.
enum PageState : uint8_t { kReserved = 0, kNoAccess, kReadOnly, kReadWrite };

// Identifies a backing store. KeyOf sets base to 0 for kinds 1 and 2, so all requests of one such
// kind share a store, while each kind 0 base gets its own.
struct SectionKey {
  uint32_t kind;
  uint32_t base;  // own stores only
  bool operator==(const SectionKey&) const = default;
};

struct Section {
  SectionKey key;
  int fd;
  uint64_t length;
  uint8_t* alias;
};

// One view of a store in the flat range. size is what was requested and bounds HostPointer;
// mappedSize is the view's length in whole 64 KiB units; offset is where the view starts inside
// the store.
struct MappedRegion {
  uint32_t base;
  uint64_t size;
  uint64_t mappedSize;
  uint64_t offset;
  uint8_t* alias;
};

struct GuardedRange {
  uint32_t begin;
  uint32_t end;  // exclusive
  bool operator==(const GuardedRange&) const = default;
};

// Guards the page record, the range lists and the protection changes that must match them. It is
// not recursive, so hooks and reports are called with it released. HostPointer reads
// g_mappedRegions without it, which works because that list is complete before g_initialized turns
// true and is not changed afterwards.
std::mutex g_stateMutex;
uint8_t* g_base = nullptr;
std::atomic<bool> g_initialized{false};
bool g_handlerInstalled = false;
std::vector<GuestFlat::RegionRequest> g_activeRegions;
std::vector<Section> g_sections;
std::vector<MappedRegion> g_mappedRegions;
std::vector<GuardedRange> g_deferredRanges;
std::vector<GuardedRange> g_executableRanges;
std::vector<uint8_t> g_executableProtectedPages;
std::vector<uint8_t> g_pageState(kPageCount4K, kReserved);

std::atomic<uint32_t> g_countMmio{0};
std::atomic<uint32_t> g_countEfb{0};
std::atomic<uint32_t> g_countXGuard{0};
std::atomic<uint32_t> g_countUnmapped{0};
std::atomic<uint32_t> g_countUnmappedRegions{0};
std::atomic<bool> g_summaryPrinted{false};

// The mask only works when a is a power of two. AlignUp(0x12345, 0x1000) is 0x13344 with the low
// twelve bits cleared, 0x13000; an aligned value is unchanged.
uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

// The platform's last error is errno here; the label keeps the report's form.
std::string LastErrorText(const char* what) {
  return std::string(what) + " failed (GetLastError=" + std::to_string(errno) + ")";
}

std::string HexLower(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

int ProtFor(PageState s) {
  switch (s) {
    case kReadOnly: return PROT_READ;
    case kReadWrite: return PROT_READ | PROT_WRITE;
    default: return PROT_NONE;
  }
}

void RecordPages(uint64_t guestBegin, uint64_t length, PageState state) {
  const uint64_t first = guestBegin >> 12, last = (guestBegin + length + kProtectPage - 1) >> 12;
  for (uint64_t p = first; p < last && p < kPageCount4K; ++p) g_pageState[p] = state;
}

bool AllCommitted(uint64_t guestBegin, uint64_t length) {
  for (uint64_t p = guestBegin >> 12; p < ((guestBegin + length) >> 12); ++p)
    if (p >= kPageCount4K || g_pageState[p] == kReserved) return false;
  return true;
}

bool AnyCommitted(uint64_t guestBegin, uint64_t length) {
  for (uint64_t p = guestBegin >> 12; p < ((guestBegin + length + kProtectPage - 1) >> 12); ++p)
    if (p < kPageCount4K && g_pageState[p] != kReserved) return true;
  return false;
}

// Changes committed pages only: the kernel would happily make reserved pages
// readable, which would turn unbacked guest addresses into silent zero pages.
bool Protect(uint64_t guestBegin, uint64_t length, PageState state) {
  if (!AllCommitted(guestBegin, length)) return false;
  if (mprotect(g_base + guestBegin, length, ProtFor(state)) != 0) return false;
  RecordPages(guestBegin, length, state);
  return true;
}

// Zero-filled private memory in place of reserved space; shared with no mirror.
bool CommitPlaceholder(uint64_t guestBegin, uint64_t length, PageState state) {
  // MAP_FIXED replaces whatever is mapped there without asking, so the caller must first have
  // checked under the lock that the block is still reserved.
  if (mmap(g_base + guestBegin, length, ProtFor(state), MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
    return false;
  RecordPages(guestBegin, length, state);
  return true;
}

void ApplyExecutableProtectionLocked() {
  if (!g_base) return;
  if (g_executableProtectedPages.empty()) g_executableProtectedPages.assign(kPageCount4K, 0);
  for (const GuardedRange& r : g_executableRanges) {
    // Rounded inward, so only pages lying wholly inside the range are protected and data sharing
    // an edge page stays writable. A range from 0x80003100 to 0x800060FF protects the pages at
    // 0x80004000 and 0x80005000.
    const uint64_t first = AlignUp(r.begin, kProtectPage) >> 12;
    const uint64_t last = uint64_t(r.end) >> 12;
    for (uint64_t p = first; p < last; ++p) {
      if (g_executableProtectedPages[p]) continue;
      // A page that is not committed yet fails here and keeps its 0, so a later call tries it
      // again.
      if (Protect(p << 12, kProtectPage, kReadOnly)) g_executableProtectedPages[p] = 1;
    }
  }
}

bool SameLayout(const std::vector<GuestFlat::RegionRequest>& a, const std::vector<GuestFlat::RegionRequest>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].base != b[i].base || a[i].size != b[i].size || a[i].kind != b[i].kind) return false;
  return true;
}

SectionKey KeyOf(const GuestFlat::RegionRequest& r) { return {r.kind, r.kind == 0 ? r.base : 0u}; }

// Folds mirrors onto one store by dropping the high address bits: for kind 1, 0x80000000 and
// 0xC0000000 both give 0, and 0x81000000 gives 0x1000000.
uint64_t SectionOffset(const GuestFlat::RegionRequest& r) {
  if (r.kind == 1) return r.base & 0x01FFFFFFu;
  if (r.kind == 2) return r.base & 0x0FFFFFFFu;
  return 0;
}

// The store length this request requires, its offset plus its size: kind 1 at 0x81000000 with
// 0x800000 bytes needs 0x1800000. MapFirstTimeLocked takes the maximum over the requests that
// share the store.
uint64_t SectionNeed(const GuestFlat::RegionRequest& r) {
  if (r.kind == 1) return (r.base & 0x01FF0000u) + r.size;
  if (r.kind == 2) return (r.base & 0x0FFF0000u) + r.size;
  return r.size;
}

Section* FindSection(const SectionKey& key) {
  for (Section& s : g_sections)
    if (s.key == key) return &s;
  return nullptr;
}

// Zero and release a store's pages; the views stay in place.
void ZeroSection(const Section& s) {
  // Punching a hole empties the store for all its views at once, whatever protection they have.
  // Keeping the size matters because a mapped page past the end of the file would raise SIGBUS.
  // The fallback writes through the alias, which is mapped writable and which Protect does not
  // touch.
  if (fallocate(s.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, off_t(s.length)) != 0)
    std::memset(s.alias, 0, s.length);
}

void ReserveLocked() {
  // MAP_FIXED_NOREPLACE fails instead of replacing an existing mapping. PROT_NONE makes an access
  // to a still unmapped guest address fault, which HandleAccessViolation relies on.
  void* p = mmap(reinterpret_cast<void*>(kGuestFlatBase), kGuestFlatReservationSize, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) {
    throw std::runtime_error(
        "Unable to reserve the 4 GiB flat guest address space at 0x" + HexLower(kGuestFlatBase) +
        " (GetLastError=" + std::to_string(errno) +
        "). The translated code addresses guest memory through this fixed base, so it cannot fall back to "
        "another one. Something else in this process reserved the 16 TiB region first - an injected DLL, an "
        "overlay or a debugging tool is the usual cause.");
  }
  // Kernels without MAP_FIXED_NOREPLACE take the address as a hint.
  if (reinterpret_cast<uint64_t>(p) != kGuestFlatBase) {
    munmap(p, kGuestFlatReservationSize);
    throw std::runtime_error(
        "The flat guest reservation did not land on the fixed base the translated code was compiled against.");
  }
  g_base = static_cast<uint8_t*>(p);
}

void MapFirstTimeLocked(const std::vector<GuestFlat::RegionRequest>& requests) {
  if (!g_base) ReserveLocked();

  std::vector<std::pair<SectionKey, uint64_t>> needs;
  for (const GuestFlat::RegionRequest& r : requests) {
    if (r.size == 0) continue;
    // The 64 KiB rule also lets the fault handler judge a whole block by the state of its first
    // page.
    if (r.base % kGranularity != 0)
      throw std::runtime_error("Guest region base 0x" + HexLower(r.base) +
                               " is not 64 KiB aligned; the flat mapping cannot place it.");
    const SectionKey key = KeyOf(r);
    auto it = std::find_if(needs.begin(), needs.end(), [&](const auto& n) { return n.first == key; });
    if (it == needs.end()) needs.push_back({key, SectionNeed(r)});
    else it->second = std::max(it->second, SectionNeed(r));
  }

  for (const auto& [key, need] : needs) {
    const uint64_t length = AlignUp(need, kGranularity);
    char name[48];
    std::snprintf(name, sizeof name, "corvath-guest-%u-%08x", key.kind, key.base);
    // The descriptor stays open after success: the flat views are mapped from it further down, and
    // ZeroSection punches holes through it.
    const int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, off_t(length)) != 0) {
      std::string text = LastErrorText("CreateFileMapping for guest RAM");
      if (fd >= 0) close(fd);
      throw std::runtime_error(text);
    }
    void* alias = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (alias == MAP_FAILED) {
      std::string text = LastErrorText("MapViewOfFile for the host guest-RAM alias");
      close(fd);
      throw std::runtime_error(text);
    }
    if (Section* old = FindSection(key)) *old = {key, fd, length, static_cast<uint8_t*>(alias)};
    else g_sections.push_back({key, fd, length, static_cast<uint8_t*>(alias)});
  }

  g_mappedRegions.clear();
  for (const GuestFlat::RegionRequest& r : requests) {
    if (r.size == 0) continue;
    const Section& s = *FindSection(KeyOf(r));
    const uint64_t offset = SectionOffset(r);
    // The subtraction cannot go below zero, because SectionNeed counted offset plus size for this
    // same request when the store length was set.
    const uint64_t view = std::min(s.length - offset, AlignUp(r.size, kGranularity));
    // A view may only replace reserved address space of our own reservation:
    // MAP_FIXED would otherwise drop whatever lies there.
    bool ok = uint64_t(r.base) + view <= kGuestFlatReservationSize && !AnyCommitted(r.base, view);
    // No system call has failed in this case, so errno is set by hand to give the message a
    // meaningful number.
    if (!ok) errno = EINVAL;
    if (ok) {
      void* p = mmap(g_base + r.base, view, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, s.fd, off_t(offset));
      ok = p != MAP_FAILED;
    }
    if (!ok) {
      throw std::runtime_error("Unable to map guest region 0x" + HexLower(r.base) + " (+0x" + HexLower(view) +
                               ") into the flat reservation (GetLastError=" + std::to_string(errno) + ")");
    }
    RecordPages(r.base, view, kReadWrite);
    g_mappedRegions.push_back({r.base, r.size, view, offset, s.alias});
  }

  // Committed and untouchable: every access faults into the report.
  errno = EEXIST;
  if (AnyCommitted(kHardwareWindowBase, kHardwareWindowSize) ||
      mmap(g_base + kHardwareWindowBase, kHardwareWindowSize, PROT_NONE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) == MAP_FAILED)
    throw std::runtime_error(LastErrorText("committing the no-access MMIO window"));
  RecordPages(kHardwareWindowBase, kHardwareWindowSize, kNoAccess);

  ApplyExecutableProtectionLocked();

  // Installed once per process. A second installation would save OnFault itself as the previous
  // handler, and Decline would then call it endlessly.
  if (!g_handlerInstalled) {
    if (!GuestFlatFault::InstallSignalHandlers())
      throw std::runtime_error(LastErrorText("AddVectoredExceptionHandler"));
    g_handlerInstalled = true;
  }
  GuestFlat::EnsureFaultStackForThisThread();

  g_activeRegions = requests;
  // HandleAccessViolation, HostPointer and the deferred-range functions test this flag before
  // taking any lock, so it may turn true only after the tables they read are complete.
  g_initialized = true;
  std::fprintf(stderr, "[memory] guest address space reserved at 0x%llx (%zu regions, %zu backing stores)\n",
               static_cast<unsigned long long>(kGuestFlatBase), g_mappedRegions.size(), g_sections.size());
}

// Constant-initialised, so an installation during static construction holds.
constinit GuestFlat::Hooks g_hooks{nullptr, nullptr, nullptr};

}  // namespace

namespace GuestFlat {

void Initialize(const std::vector<RegionRequest>& requests) {
  std::lock_guard lock(g_stateMutex);
  if (!g_initialized) {
    MapFirstTimeLocked(requests);
    return;
  }
  if (!SameLayout(requests, g_activeRegions))
    throw std::runtime_error(
        "The flat guest address space is mapped once per process; a second Memory::Init requested a different "
        "region layout. Restart the process instead of remapping.");
  // The spans are opened before their records go: with no record, a page left at no access would
  // make HandleAccessViolation decline the next touch.
  for (const GuardedRange& r : g_deferredRanges) {
    const uint64_t begin = r.begin & ~(kProtectPage - 1);
    Protect(begin, AlignUp(r.end, kProtectPage) - begin, kReadWrite);
  }
  g_deferredRanges.clear();
  for (const Section& s : g_sections) ZeroSection(s);
  // Protects again the registered code pages that write faults had opened; pages still marked are
  // skipped.
  ApplyExecutableProtectionLocked();
}

bool IsActive() { return g_initialized; }

// The result points into the alias view, whose protection stays unchanged, so a host read through
// it works on a page that is closed in the flat range but does not trigger a deferred read.
// Addresses between size and the 64 KiB rounding give null.
const void* HostPointer(uint32_t address) {
  if (!g_initialized) return nullptr;
  for (const MappedRegion& r : g_mappedRegions)
    if (r.base <= address && address < uint64_t(r.base) + r.size) return r.alias + r.offset + (address - r.base);
  return nullptr;
}

void ProtectDeferredRange(uint32_t address, uint64_t size) {
  if (size == 0 || !g_initialized || uint64_t(address) + size > kGuestSpace) return;
  std::lock_guard lock(g_stateMutex);
  // The span is widened to whole pages, so neighbours on the edge pages fault as well; the exact
  // range is stored for UnprotectDeferredRange to match. 0x80001234 with 0x100 bytes closes
  // 0x80001000 to 0x80002000.
  const uint64_t begin = address & ~(kProtectPage - 1);
  const uint64_t end = AlignUp(uint64_t(address) + size, kProtectPage);
  if (Protect(begin, end - begin, kNoAccess))
    g_deferredRanges.push_back({address, static_cast<uint32_t>(uint64_t(address) + size)});
}

void UnprotectDeferredRange(uint32_t address, uint64_t size) {
  if (size == 0 || !g_initialized) return;
  std::lock_guard lock(g_stateMutex);
  const GuardedRange wanted{address, static_cast<uint32_t>(uint64_t(address) + size)};
  auto it = std::find(g_deferredRanges.begin(), g_deferredRanges.end(), wanted);
  // Only an exact match of start and end counts. A range that a fault has already resolved is gone
  // from the list, and its pages were opened then.
  if (it == g_deferredRanges.end()) return;
  g_deferredRanges.erase(it);
  const uint64_t begin = address & ~(kProtectPage - 1);
  Protect(begin, AlignUp(uint64_t(address) + size, kProtectPage) - begin, kReadWrite);
}

void RegisterExecutableRange(uint32_t begin, uint32_t end) {
  if (begin >= end) return;
  std::lock_guard lock(g_stateMutex);
  const GuardedRange range{begin, end};
  if (std::find(g_executableRanges.begin(), g_executableRanges.end(), range) != g_executableRanges.end()) return;
  g_executableRanges.push_back(range);
  ApplyExecutableProtectionLocked();
}

FaultCounters Counters() {
  return {g_countMmio.load(), g_countEfb.load(), g_countXGuard.load(), g_countUnmapped.load(),
          g_countUnmappedRegions.load()};
}

bool HandleAccessViolation(void* hostAddress, bool isWrite) {
  if (!hostAddress || !g_initialized) return false;
  const uint64_t host = reinterpret_cast<uint64_t>(hostAddress);
  const uint64_t base = reinterpret_cast<uint64_t>(g_base);
  // The reservation extends 64 KiB past the guest space; a fault in that tail has no 32-bit guest
  // address and is declined.
  if (host < base || host - base >= kGuestSpace) return false;
  const uint32_t guest = static_cast<uint32_t>(host - base);

  // A deferred read: make the span readable, then materialise it.
  {
    std::unique_lock lock(g_stateMutex);
    for (auto it = g_deferredRanges.begin(); it != g_deferredRanges.end(); ++it) {
      const uint64_t spanBegin = it->begin & ~(kProtectPage - 1);
      const uint64_t spanEnd = AlignUp(it->end, kProtectPage);
      if (guest < spanBegin || guest >= spanEnd) continue;
      // The record is removed and the pages are opened before the hook runs, so the hook can write
      // the span without faulting. The lock is dropped first, so a hook that calls a locking
      // function here does not deadlock.
      g_deferredRanges.erase(it);
      Protect(spanBegin, spanEnd - spanBegin, kReadWrite);
      lock.unlock();
      ++g_countEfb;
      if (g_hooks.resolveDeferredReads)
        g_hooks.resolveDeferredReads(static_cast<uint32_t>(spanBegin), spanEnd - spanBegin);
      return true;
    }
  }

  // A write to registered code: the guard decides, else the page opens up.
  const uint32_t page = guest >> 12;
  bool executablePage;
  {
    std::lock_guard lock(g_stateMutex);
    executablePage = !g_executableProtectedPages.empty() && g_executableProtectedPages[page];
  }
  if (executablePage) {
    ++g_countXGuard;
    if (RecompMod::HandleExecutableWrite(guest, 1, 0)) return true;
    std::lock_guard lock(g_stateMutex);
    // Declining leaves the store unrun rather than retrying it on a page that
    // is still read-only.
    if (!Protect(uint64_t(page) << 12, kProtectPage, kReadWrite)) return false;
    // Clearing the mark lets the next ApplyExecutableProtectionLocked protect the page again;
    // until then further stores there do not fault, and the guard does not see them.
    g_executableProtectedPages[page] = 0;
    return true;
  }

  if (IsHardwareWindowAddress(guest)) {
    ++g_countMmio;
    // Does not return, so a hardware access never reaches the placeholder commit below.
    GuestFlatFault::ReportHardwareWindowFault(guest, isWrite);
  }

  ++g_countUnmapped;
  std::unique_lock lock(g_stateMutex);
  const uint32_t block = guest & ~0xFFFFu;
  // Another thread may have committed the block between this fault and the lock. The page's own
  // state then decides: the access is retried if the page now allows it and declined otherwise.
  // Guest 0x12345678 checks block 0x12340000 and page 0x12345. The first page can stand for the
  // block because reserved space is replaced only in 64 KiB units.
  if (g_pageState[block >> 12] != kReserved) {
    const PageState s = static_cast<PageState>(g_pageState[page]);
    return isWrite ? s == kReadWrite : s != kNoAccess;
  }
  if (!CommitPlaceholder(block, kGranularity, kReadWrite)) return false;
  lock.unlock();
  const uint32_t n = ++g_countUnmappedRegions;
  GuestFlatFault::ReportUnmappedCommit(guest, isWrite, block, n);
  return true;
}

void LogFaultSummary() {
  // exchange makes the test and the set one step, so two threads shutting down together cannot
  // both print.
  if (g_summaryPrinted.exchange(true)) return;
  const FaultCounters c = Counters();
  if (c.unmapped != 0) {
    std::fprintf(stderr,
                 "[memory] WARNING shutdown summary: %u unmapped guest touches across %u distinct 64 KiB regions "
                 "were absorbed by on-demand commits. Each one is a guest pointer that addressed nothing; search "
                 "the log for '[memory] WARNING unmapped guest touch' for the faulting addresses.\n",
                 c.unmapped, c.unmappedRegions);
    std::fprintf(stderr, "[memory] shutdown summary: efb=%u xguard=%u mmio=%u\n", c.efb, c.xguard, c.mmio);
  } else {
    std::fprintf(stderr, "[memory] shutdown summary: no unmapped guest touches (efb=%u xguard=%u mmio=%u)\n", c.efb,
                 c.xguard, c.mmio);
  }
  std::fflush(stderr);
}

void InstallHooks(const Hooks& hooks) { g_hooks = hooks; }
const Hooks& InstalledHooks() { return g_hooks; }

}  // namespace GuestFlat
